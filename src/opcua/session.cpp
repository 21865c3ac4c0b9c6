#include "opcua/session.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <tuple>

#include "opcua/endpoint_choice.hpp"

namespace opcua::detail {

namespace {
crypto::ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Runs `on_expiry` when the deadline passes, unless the Deadline is gone by then: a handler
// that was already queued when the destructor cancelled the timer finds it disarmed, so it
// never touches a session that has moved on (or been destroyed). Tells afterwards whether the
// deadline passed.
class Deadline {
 public:
  Deadline(asio::any_io_executor ex, std::chrono::milliseconds t, std::function<void()> on_expiry)
      : timer_(ex), state_(std::make_shared<State>()) {
    timer_.expires_after(t);
    timer_.async_wait([state = state_, on_expiry = std::move(on_expiry)](boost::system::error_code ec) {
      if (ec || !state->armed) return;
      state->expired = true;
      on_expiry();
    });
  }
  ~Deadline() {
    state_->armed = false;
    timer_.cancel();
  }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool armed = true;
    bool expired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace

// ------------------------------------------------------------------ SubscriptionState

void SubscriptionState::push(Item item) {
  queued_bytes += item.bytes;
  queue.push_back(std::move(item));
  wake.cancel();
}

void SubscriptionState::stop() {
  stopped = true;
  queue.clear();
  queued_bytes = 0;
  wake.cancel();
}

void SubscriptionState::end_with(std::uint32_t code) {
  if (!active()) return;
  StatusChangeNotification s;
  s.status = StatusCode{code};
  push(Item{std::nullopt, std::move(s), 0});
  finished = true;
}

// ------------------------------------------------------------------ Session

struct Session::Pending {
  explicit Pending(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::optional<std::vector<std::uint8_t>> body;
  std::exception_ptr error;
};

Session::Session(asio::any_io_executor ex, ClientSettings settings)
    : ex_(ex),
      settings_(std::move(settings)),
      socket_(ex),
      renew_timer_(ex),
      channel_(SecureChannel::Settings{}),
      watchdog_(ex) {
  // What one decoded message may cost: a small multiple of what it may weigh on the wire.
  if (auto size = settings_.transport.max_message_size; size != 0)
    settings_.decode.max_allocation =
        std::min<std::size_t>(settings_.decode.max_allocation, DECODE_BUDGET_FACTOR * std::size_t{size});
}

Session::~Session() {
  for (auto& o : outbox_)
    if (o.secret) cleanse(o.bytes);
}

SecureChannel::Settings Session::channel_settings() const {
  return {settings_.transport, settings_.decode, settings_.secure_channel_lifetime_ms,
          settings_.request_timeout};
}

std::uint32_t Session::prepare_header(RequestHeader& h, std::chrono::milliseconds timeout) {
  std::uint32_t id = channel_.next_request_id();
  h.authentication_token = session_.authentication_token();
  h.timestamp = DateTime::now();
  h.request_handle = id;
  h.timeout_hint = static_cast<std::uint32_t>(timeout.count());
  return id;
}

void cleanse(std::vector<std::uint8_t>& bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void Session::enqueue(std::vector<std::uint8_t> bytes, bool secret) {
  outbox_.push_back(Outgoing{std::move(bytes), secret});
  if (!writing_) write_next();
}

void Session::write_next() {
  if (outbox_.empty() || !open_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(outbox_.front().bytes),
                    [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                      if (!self->outbox_.empty()) {
                        if (self->outbox_.front().secret) cleanse(self->outbox_.front().bytes);
                        self->outbox_.pop_front();
                      }
                      if (ec) {
                        self->writing_ = false;
                        self->lose("sending failed: " + ec.message());
                        return;
                      }
                      self->write_next();
                    });
}

awaitable<std::vector<std::uint8_t>> Session::transact(std::uint32_t request_id,
                                                       const std::vector<std::uint8_t>& body,
                                                       std::chrono::milliseconds timeout, bool secret,
                                                       std::chrono::milliseconds grace) {
  auto self = shared_from_this();
  if (!open_) {
    if (failure_) std::rethrow_exception(failure_ptr());
    throw ConnectionLost("not connected");
  }
  // Too large for the server: a failure of this request only.
  auto chunks = channel_.frame(request_id, body);
  Pending p(ex_);
  p.timer.expires_after(timeout);
  pending_[request_id] = &p;
  struct Unregister {
    Session& s;
    std::uint32_t id;
    ~Unregister() {
      if (s.pending_.erase(id) && s.open_) s.abandon(id);
    }
  } unregister{*this, request_id};
  enqueue(std::move(chunks), secret);
  auto [ec] = co_await p.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Cancelled: the timer was stopped with neither an answer nor a failure of the connection.
  const bool cancelled = !p.body && !p.error && ec == asio::error::operation_aborted;
  if (cancelled && grace.count() > 0 && open_) {
    // The answer is still wanted: the wait goes on for the grace, through the cancellation (a
    // second one ends it).
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    p.timer.expires_after(grace);
    co_await p.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await asio::this_coro::throw_if_cancelled(throws);
  }
  if (p.body) co_return std::move(*p.body);
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  if (p.error) std::rethrow_exception(p.error);
  throw RequestTimeout("no response within " + std::to_string(timeout.count()) + " ms");
}

void Session::abandon(std::uint32_t request_id) {
  // Bounded: the oldest abandoned request's answer, if it ever comes, then fails the connection.
  if (abandoned_.size() >= 256) abandoned_.pop_front();
  abandoned_.push_back(request_id);
  // What has come of its answer is dropped now, not kept for the life of the connection.
  if (assembler_) assembler_->abandon(request_id);
}

bool Session::expecting(std::uint32_t request_id) const {
  return pending_.contains(request_id) || channel_.awaiting(request_id) ||
         std::find(abandoned_.begin(), abandoned_.end(), request_id) != abandoned_.end();
}

void Session::handle(Assembled&& a) {
  auto it = pending_.find(a.request_id);
  if (it == pending_.end()) {
    // An abandoned request: its answer is dropped.
    if (auto ab = std::find(abandoned_.begin(), abandoned_.end(), a.request_id); ab != abandoned_.end())
      abandoned_.erase(ab);
    return;
  }
  Pending& p = *it->second;
  if (a.aborted)
    p.error = std::make_exception_ptr(std::move(*a.abort));
  else
    p.body = std::move(a.body);
  pending_.erase(it);
  p.timer.cancel();
}

awaitable<void> Session::read_loop([[maybe_unused]] std::shared_ptr<Session> self) {
  std::vector<std::uint8_t> chunk;
  std::uint32_t code = status::BadConnectionClosed;
  std::string detail;
  bool lost = false;
  try {
    for (;;) {
      std::array<std::uint8_t, 8> head;
      co_await asio::async_read(socket_, asio::buffer(head), asio::use_awaitable);
      auto h = parse_chunk_header(head, settings_.transport.receive_buffer_size);
      chunk.resize(h.size);
      std::copy(head.begin(), head.end(), chunk.begin());
      co_await asio::async_read(socket_, asio::buffer(chunk.data() + 8, h.size - 8), asio::use_awaitable);
      if (!h.is("MSG") && !h.is("OPN") && !h.is("CLO"))
        perform(channel_.on_transport(h, std::span(chunk).subspan(8)));
      else if (!assembler_)
        break;  // the connection was ended meanwhile
      else if (!channel_.secured()) {
        if (auto a = assembler_->feed(h, chunk)) perform(channel_.on_message(steady::now(), std::move(*a)));
      } else if (auto a = assembler_->feed(h, channel_.open_chunk(h, chunk))) {
        perform(channel_.on_message(steady::now(), std::move(*a)));
      }
    }
  } catch (const StatusError& e) {
    code = e.code();
    detail = e.what();
    // The text already names the code; keep only the detail after it.
    if (auto pos = detail.find("): "); pos != std::string::npos)
      detail = detail.substr(pos + 3);
    else
      detail.clear();
  } catch (const boost::system::system_error& e) {
    lost = true;
    detail = e.code() == asio::error::eof ? "connection closed by the server" : e.code().message();
  } catch (const std::exception& e) {
    code = status::BadInternalError;
    detail = e.what();
  }
  if (closing_) co_return;
  if (lost)
    lose(detail);
  else
    abort(code, detail);
}

void Session::lose(const std::string& detail, bool notify) {
  if (!failure_) failure_lost_ = true;
  abort(status::BadConnectionClosed, detail, notify);
}

std::exception_ptr Session::failure_ptr() const {
  if (!failure_) return std::make_exception_ptr(ConnectionLost("not connected"));
  if (!failure_lost_) return std::make_exception_ptr(*failure_);
  // The text already names the code; ConnectionLost adds it again.
  std::string detail = failure_->what();
  if (auto pos = detail.find("): "); pos != std::string::npos) detail = detail.substr(pos + 3);
  return std::make_exception_ptr(ConnectionLost(detail));
}

void Session::abort(std::uint32_t code, const std::string& detail, bool notify) {
  bool was_open = open_;
  open_ = false;
  channel_.end();
  session_.close();
  if (!failure_) failure_.emplace(code, detail);
  boost::system::error_code ignored;
  socket_.close(ignored);
  renew_timer_.cancel();
  watchdog_.cancel();
  drop_unsent();
  assembler_.reset();  // what had come of answers in progress goes back to the receive budget
  auto error = failure_ptr();
  for (auto& [id, p] : pending_) {
    p->error = error;
    p->timer.cancel();
  }
  pending_.clear();
  for (auto& [id, sub] : subscriptions) {
    // Told of the loss once when asked to, silenced otherwise.
    if (was_open && notify)
      sub->end_with(code);
    else if (!notify)
      sub->stop();
  }
  if (was_open && settings_.log && notify && !closing_)
    settings_.log("connection to " + endpoint_url_ + " lost: " + failure_->what());
}

void Session::drop_unsent() {
  // A write in progress still reads the front buffer until its handler runs.
  std::size_t keep = writing_ && !outbox_.empty() ? 1 : 0;
  for (std::size_t i = keep; i < outbox_.size(); ++i)
    if (outbox_[i].secret) cleanse(outbox_[i].bytes);
  outbox_.resize(keep);
}

void Session::release() {
  for (auto& [id, sub] : subscriptions) sub->stop();
  subscriptions.clear();
  open_ = false;
  channel_.end();
  session_.close();
  boost::system::error_code ignored;
  socket_.close(ignored);
  renew_timer_.cancel();
  watchdog_.cancel();
  drop_unsent();
  assembler_.reset();  // what had come of answers in progress goes back to the receive budget
  if (!failure_) failure_.emplace(status::BadSessionClosed, "the session was closed");
  auto error = failure_ptr();
  for (auto& [id, p] : pending_) {
    p->error = error;
    p->timer.cancel();
  }
  pending_.clear();
}

awaitable<void> Session::connect(std::string host, std::uint16_t port, std::string path) {
  auto self = shared_from_this();
  if (open_ || closing_) throw StatusError(status::BadInvalidState, "connect called twice");
  std::optional<ChannelSecurity> security;
  secured_endpoint_.reset();
  if (settings_.security.mode != SecurityMode::None) {
    const auto endpoints = co_await Client::get_endpoints(ex_, settings_, host, port, path);
    security = choose_security(endpoints);
  }
  co_await open_transport(host, port, path);
  if (security) channel_.secure(std::move(*security));
  try {
    co_await open_channel();
    co_await create_and_activate();
  } catch (...) {
    closing_ = true;
    release();
    closing_ = false;
    failure_.reset();
    failure_lost_ = false;
    throw;
  }
}

ChannelSecurity Session::choose_security(const std::vector<EndpointDescription>& endpoints) {
  const ClientSecurity& wanted = settings_.security;
  EndpointChoice choice = choose_endpoint(endpoints, wanted.mode, wanted.policy);
  if (!wanted.certificate)
    throw StatusError(status::BadNoValidCertificates, "no application certificate for a secured channel");
  if (!wanted.check_server)
    throw StatusError(status::BadCertificateUntrusted,
                      "no trust list to check the server's certificate against");
  wanted.check_server(choice.endpoint);
  const SecurityPolicy* policy = find_policy(choice.policy);
  if (!policy) throw StatusError(status::BadSecurityPolicyRejected, "unsupported policy " + choice.policy);
  const auto& cert = choice.endpoint.server_certificate.data;
  ChannelSecurity security(*policy, wanted.mode, wanted.certificate->der, wanted.certificate->key.share(),
                           crypto::Bytes(cert.begin(), cert.end()));
  secured_endpoint_ = std::move(choice.endpoint);
  return security;
}

awaitable<std::vector<EndpointDescription>> Session::get_endpoints(std::string host, std::uint16_t port,
                                                                   std::string path) {
  auto self = shared_from_this();
  if (open_ || closing_) throw StatusError(status::BadInvalidState, "connect called twice");
  co_await open_transport(host, port, path);
  std::vector<EndpointDescription> endpoints;
  std::exception_ptr failure;
  try {
    co_await open_channel();
    GetEndpointsRequest request;
    request.endpoint_url = endpoint_url_;
    auto body = co_await call(request);
    Reader r = reader(body);
    begin_response(r, enc::GetEndpointsResponse);
    endpoints = decode_get_endpoints_response(r).endpoints;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // At once, without a wait that a cancellation would interrupt: there is no session to close.
    closing_ = true;
    release();
    std::rethrow_exception(failure);
  }
  co_await close();
  co_return endpoints;
}

awaitable<void> Session::open_transport(const std::string& host, std::uint16_t port, std::string path) {
  auto self = shared_from_this();
  host_ = host;
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  bool v6 = host.find(':') != std::string::npos;
  endpoint_url_ = "opc.tcp://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + path;
  channel_ = SecureChannel(channel_settings());
  session_ = SessionState();

  {
    Deadline deadline(ex_, settings_.request_timeout, [weak = weak_from_this()] {
      if (auto s = weak.lock()) {
        boost::system::error_code ignored;
        s->socket_.close(ignored);
      }
    });
    try {
      asio::ip::tcp::resolver resolver(ex_);
      auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
      co_await asio::async_connect(socket_, endpoints, asio::use_awaitable);
      socket_.set_option(asio::ip::tcp::no_delay(true));
      // Before the channel's messages, the exchange is one Hello and its answer.
      for (auto& a : channel_.hello(endpoint_url_))
        co_await asio::async_write(socket_, asio::buffer(a.bytes), asio::use_awaitable);
      std::array<std::uint8_t, 8> head;
      co_await asio::async_read(socket_, asio::buffer(head), asio::use_awaitable);
      auto h = parse_chunk_header(head, 8192);
      std::vector<std::uint8_t> body(h.size - 8);
      co_await asio::async_read(socket_, asio::buffer(body), asio::use_awaitable);
      for (auto& a : channel_.on_transport(h, body))
        if (a.error) std::rethrow_exception(a.error);
    } catch (const boost::system::system_error& e) {
      boost::system::error_code ignored;
      socket_.close(ignored);
      if (deadline.expired())
        throw RequestTimeout("no answer from " + endpoint_url_ + " within " +
                             std::to_string(settings_.request_timeout.count()) + " ms");
      throw;
    } catch (...) {
      boost::system::error_code ignored;
      socket_.close(ignored);
      throw;
    }
    if (deadline.expired()) throw RequestTimeout("no answer from " + endpoint_url_);
  }

  abandoned_.clear();
  assembler_.emplace(
      settings_.transport, settings_.decode, [this](std::uint32_t id) { return expecting(id); },
      receive_budget());
  open_ = true;
  failure_.reset();
  failure_lost_ = false;
  ++generation_;
  asio::co_spawn(ex_, read_loop(self), asio::detached);
  asio::co_spawn(ex_, channel_loop(self, generation_), asio::detached);
}

awaitable<void> Session::open_channel() {
  auto actions = channel_.open(steady::now());
  for (auto& a : actions)
    if (a.error) std::rethrow_exception(a.error);
  open_request_id_ = *channel_.awaited();
  Pending p(ex_);
  p.timer.expires_at(steady::time_point::max());  // the channel's clock decides the time-out
  pending_[open_request_id_] = &p;
  struct Unregister {
    Session& s;
    std::uint32_t id;
    ~Unregister() {
      if (s.pending_.erase(id) && s.open_) s.abandon(id);
    }
  } unregister{*this, open_request_id_};
  perform(std::move(actions));
  renew_timer_.cancel();  // the channel loop now watches the answer's deadline
  co_await p.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (p.body) co_return;
  if (p.error) std::rethrow_exception(p.error);
  throw boost::system::system_error(asio::error::operation_aborted);
}

void Session::perform(SecureChannel::Actions actions) {
  using Kind = SecureChannel::Action::Kind;
  for (auto& a : actions) {
    switch (a.kind) {
      case Kind::send:
        enqueue(std::move(a.bytes));
        break;
      case Kind::renew_at:
        renew_timer_.cancel();  // the channel loop arms itself anew
        break;
      case Kind::deliver:
        handle(std::move(*a.message));
        break;
      case Kind::opened:
      case Kind::open_failed:
        if (auto it = open_request_id_ ? pending_.find(open_request_id_) : pending_.end();
            it != pending_.end()) {
          // The first open: its caller is waiting.
          Pending& p = *it->second;
          if (a.kind == Kind::opened)
            p.body.emplace();
          else
            p.error = a.error;
          pending_.erase(it);
          open_request_id_ = 0;
          p.timer.cancel();
        } else if (a.kind == Kind::open_failed && open_) {
          abort(a.code, a.detail);  // a renewal
        }
        break;
      case Kind::fail:
        // Raised where the message was read, so that it ends the connection like any other
        // fault of the server's.
        throw StatusError(a.code, a.detail);
    }
  }
}

awaitable<void> Session::channel_loop([[maybe_unused]] std::shared_ptr<Session> self,
                                      std::uint64_t generation) {
  auto current = [&] { return open_ && !closing_ && generation == generation_; };
  while (current()) {
    auto at = channel_.wakeup();
    renew_timer_.expires_at(at ? *at : steady::time_point::max());
    co_await renew_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!current()) co_return;
    perform(channel_.on_tick(steady::now()));
  }
}

SessionOpening::Settings Session::opening_settings() const {
  SessionOpening::Settings s;
  s.endpoint_url = endpoint_url_;
  s.host = host_;
  s.application_uri = settings_.application_uri;
  s.application_name = settings_.application_name;
  s.session_name = settings_.session_name;
  s.session_timeout = settings_.session_timeout;
  s.max_response_message_size = settings_.transport.max_message_size;
  s.decode = settings_.decode;
  s.allow_plaintext_password = settings_.allow_plaintext_password;
  s.warnings = static_cast<bool>(settings_.log);
  if (secured_endpoint_ && channel_.secured()) {
    const SecurityPolicy& policy = *channel_.security().policy();
    auto own = settings_.security.certificate;
    s.application_uri = own->application_uri;
    SessionOpening::Settings::Secured sec;
    sec.endpoint = *secured_endpoint_;
    sec.client_certificate.data.assign(own->der.begin(), own->der.end());
    sec.sign = [own, &policy](std::string_view data) {
      const auto signature = crypto::rsa_sign(own->key, policy.asymmetric_signature, as_bytes(data));
      return SignatureData{std::string(policy.asymmetric_signature_uri),
                           ByteString{std::string(signature.begin(), signature.end())}};
    };
    sec.verify = [&policy, server = secured_endpoint_->server_certificate.data](
                     std::string_view data, const SignatureData& signature) {
      const auto key = crypto::PublicKey::from_certificate(as_bytes(server));
      if (signature.algorithm != policy.asymmetric_signature_uri ||
          !crypto::rsa_verify(key, policy.asymmetric_signature, as_bytes(data),
                              as_bytes(signature.signature.data)))
        throw StatusError(status::BadApplicationSignatureInvalid,
                          "the PLC's session signature does not verify with its certificate");
    };
    s.secured = std::move(sec);
  }
  return s;
}

awaitable<void> Session::create_and_activate() {
  SessionOpening opening(opening_settings(), settings_.identity);
  using Kind = SessionOpening::Action::Kind;
  auto actions = opening.start();
  for (;;) {
    std::optional<bool> send;  // the request to send, secret or not
    bool close = false;
    std::exception_ptr failure;
    for (auto& a : actions) {
      switch (a.kind) {
        case Kind::send:
          send = a.secret;
          break;
        case Kind::warn:
          if (settings_.log) settings_.log(a.text);
          break;
        case Kind::created:
          session_.created(a.token);
          break;
        case Kind::activated:
          session_.activate();
          break;
        case Kind::close:
          close = true;
          break;
        case Kind::fail:
          failure = a.error;
          break;
      }
    }
    if (close) {
      // The server created a session that will not be activated: closed now, it does not hold
      // one of the server's places until its time-out. Also after a cancellation, which would
      // fail this wait at once. Resetting the task's cancellation state would hide the
      // cancellation from the caller, who tells it from a failure by that state, so the waits
      // are let through instead while the state stays cancelled: a second cancellation still
      // interrupts the close. Its outcome is dropped; the opening's failure is what counts.
      const bool cancelled =
          (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
      const bool throws = co_await asio::this_coro::throw_if_cancelled();
      if (cancelled) co_await asio::this_coro::throw_if_cancelled(false);
      try {
        co_await call(std::get<CloseSessionRequest>(opening.request()), settings_.close_timeout);
      } catch (...) {
      }
      if (cancelled) co_await asio::this_coro::throw_if_cancelled(throws);
    }
    if (failure) std::rethrow_exception(failure);
    if (!send) co_return;
    // A cancelled CreateSession still waits a while for its answer: the server makes the session
    // whether or not the answer is read, and only the answer names it, so that it can be closed.
    const bool creating = std::holds_alternative<CreateSessionRequest>(opening.request());
    std::vector<std::uint8_t> body;
    try {
      body = co_await std::visit(
          [&](auto& request) {
            return call(request, std::nullopt, *send, creating ? settings_.close_timeout : 0ms);
          },
          opening.request());
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      actions = opening.on_failure(failure);
      continue;
    }
    actions = opening.on_response(body);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none &&
        opening.state() != SessionOpening::State::failed &&
        opening.state() != SessionOpening::State::activated) {
      // The answer came after a cancellation: what it says is taken (the session it made), and
      // the opening ends there, with the cancellation.
      std::erase_if(actions, [](const SessionOpening::Action& a) { return a.kind == Kind::send; });
      for (auto& a : opening.on_failure(
               std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted))))
        actions.push_back(std::move(a));
    }
  }
}

awaitable<void> Session::close() {
  auto self = shared_from_this();
  if (closing_) co_return;
  closing_ = true;
  for (auto& [id, sub] : subscriptions) sub->stop();
  subscriptions.clear();
  std::exception_ptr failure;
  if (open_ && session_.activated()) {
    try {
      CloseSessionRequest req;
      req.delete_subscriptions = true;
      auto body = co_await call(req, settings_.close_timeout);
      Reader r = reader(body);
      begin_response(r, enc::CloseSessionResponse);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  session_.close();
  if (open_) {
    // CloseSecureChannel has no answer: send it and give the write a bounded moment.
    RequestHeader h;
    prepare_header(h, settings_.close_timeout);
    perform(channel_.close(h));
    asio::steady_timer t(ex_);
    auto until = steady::now() + std::min<std::chrono::milliseconds>(settings_.close_timeout, 500ms);
    bool cancelled = false;
    while (writing_ && open_ && steady::now() < until && !cancelled) {
      t.expires_after(5ms);
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      cancelled = ec == asio::error::operation_aborted;
    }
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  failure_.emplace(status::BadSessionClosed, "the session was closed");
  release();
  if (failure) {
    // A lost or closing connection is no failure of the closing itself.
    try {
      std::rethrow_exception(failure);
    } catch (const StatusError& e) {
      if (e.code() == status::BadConnectionClosed || e.code() == status::BadSessionClosed ||
          e.code() == status::BadSecureChannelClosed)
        co_return;
      throw;
    }
  }
}

// ------------------------------------------------------------------ publishing

void Session::start_publishing(const SubscriptionState& sub) {
  policy_.add(sub.id, RevisedTiming{sub.interval_ms, sub.keep_alive_count}, sub.settings.keep_alive_margin,
              steady::now());
  while (publishers_ < policy_.outstanding()) {
    ++publishers_;
    asio::co_spawn(ex_, publish_loop(shared_from_this()), asio::detached);
  }
  if (!watching_) {
    watching_ = true;
    asio::co_spawn(ex_, watchdog_loop(shared_from_this()), asio::detached);
  } else {
    watchdog_.cancel();  // the new subscription may need a shorter tick
  }
}

void Session::carry_out(const PublishPolicy::Decision& d, std::string_view what) {
  if (d.end_all)
    for (auto& [id, s] : subscriptions) s->end_with(*d.end_all);
  for (std::size_t i = 0; i < d.timed_out.size(); ++i) {
    auto it = subscriptions.find(d.timed_out[i]);
    if (it == subscriptions.end() || !it->second->active()) continue;
    // The policy no longer watches it: the window comes with the decision.
    if (settings_.log)
      settings_.log("no publish response from " + endpoint_url_ + " within " +
                    std::to_string(d.timed_out_windows[i].count()) + " ms");
    it->second->end_with(status::BadTimeout);
  }
  if (d.rebuild && open_) abort(*d.end_all, std::string(what));
}

awaitable<void> Session::watchdog_loop([[maybe_unused]] std::shared_ptr<Session> self) {
  struct Flag {
    Session& s;
    ~Flag() { s.watching_ = false; }
  } flag{*this};
  while (open_ && !policy_.empty()) {
    watchdog_.expires_after(policy_.tick_period());
    co_await watchdog_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!open_) co_return;
    carry_out(policy_.on_tick(steady::now()), {});
  }
}

awaitable<void> Session::publish_loop([[maybe_unused]] std::shared_ptr<Session> self) {
  struct Count {
    Session& s;
    ~Count() { --s.publishers_; }
  } count{*this};
  asio::steady_timer pause(ex_);
  auto any_active = [&] {
    for (auto& [id, s] : subscriptions)
      if (s->active()) return true;
    return false;
  };
  auto wait_until = [&](steady::time_point t) -> awaitable<void> {
    if (t <= steady::now()) co_return;
    pause.expires_at(t);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  while (open_ && session_.activated() && any_active() && publishers_ <= policy_.outstanding()) {
    // Back-pressure: while a handler is behind, ask for nothing more. The answers already asked
    // for count too, each at the size of the last one: once one message takes the whole budget
    // in memory, one at a time is asked for.
    std::size_t backlog = 0, backlog_bytes = 0;
    for (auto& [id, s] : subscriptions) {
      backlog = std::max(backlog, s->queue.size());
      backlog_bytes += s->queued_bytes;
    }
    // Until the first answer, one is asked for at a time.
    const std::size_t each = last_message_bytes_.value_or(MAX_BACKLOG_BYTES);
    const std::size_t expected = backlog_bytes + (publishes_in_flight_ + 1) * each;
    if (backlog > MAX_BACKLOG_MESSAGES ||
        ((backlog_bytes > 0 || publishes_in_flight_ > 0) && expected > MAX_BACKLOG_BYTES)) {
      // With nothing asked for, the silence is ours; a request out is the server's to answer
      // within its keep-alive window, and the watchdog keeps counting.
      if (publishes_in_flight_ == 0) policy_.idle(steady::now());
      co_await wait_until(steady::now() + 20ms);
      continue;
    }
    PublishRequest req;
    req.acknowledgements.swap(acks_);
    std::optional<std::uint32_t> fault;
    std::string fault_text;
    PublishResponse resp;
    std::size_t held_bytes = 0;  // what the decoded message holds
    try {
      struct InFlight {
        std::size_t& n;
        explicit InFlight(std::size_t& c) : n(c) { ++n; }
        ~InFlight() { --n; }
      } in_flight{publishes_in_flight_};
      auto body = co_await call(req, policy_.longest_window() + settings_.request_timeout);
      // A ServiceFault and a bad service result in the response throw alike.
      auto decode = [size = body.size()](Reader& r) {
        begin_response(r, enc::PublishResponse);
        PublishResponse decoded = decode_publish_response(r);
        return std::pair{std::move(decoded), std::max(size, r.charged())};
      };
      // Hundreds of thousands of changes take tens of milliseconds to decode: off the loop.
      std::tie(resp, held_bytes) = co_await this->decode(body, std::move(decode));
      last_message_bytes_ = held_bytes;
    } catch (const StatusError& e) {
      fault = e.code();
      fault_text = e.what();
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) co_return;
      fault = status::BadInternalError;
    } catch (const std::exception&) {
      fault = status::BadInternalError;
    }
    if (!open_) co_return;
    if (fault) {
      // The acknowledgements may not have arrived: keep them for the next request.
      acks_.insert(acks_.end(), req.acknowledgements.begin(), req.acknowledgements.end());
      auto d = policy_.on_fault(steady::now(), *fault);
      carry_out(d, "publish failed: " + fault_text);
      if (!open_ || publishers_ > d.outstanding) co_return;
      co_await wait_until(d.next_publish);
      continue;
    }
    auto it = subscriptions.find(resp.subscription_id);
    std::optional<std::uint32_t> bad_status;
    for (const auto& sc : resp.message.status_changes)
      if (sc.status.is_bad()) bad_status = sc.status.value;
    bool has_notifications = !resp.message.order.empty() || !resp.message.other.empty();
    auto d = policy_.on_response(steady::now(), resp.subscription_id, has_notifications, bad_status);
    if (d.acknowledge) acks_.push_back({resp.subscription_id, resp.message.sequence_number});
    if (it != subscriptions.end() && it->second->active()) {
      auto& sub = it->second;
      if (d.deliver && !resp.message.order.empty()) {
        // Queued for its handler, the message counts against the receive budget of the process.
        BudgetCharge charge(receive_budget());
        try {
          charge.add(held_bytes);
        } catch (const StatusError& e) {
          abort(e.code(), e.what());
          co_return;
        }
        sub->push(
            SubscriptionState::Item{std::move(resp.message), std::nullopt, held_bytes, std::move(charge)});
      }
      if (d.end_subscription) sub->finished = true;
    }
    // A keep-alive or a stray answer: this slot's next Publish waits (data changes do not).
    co_await wait_until(d.next_publish);
  }
}

}  // namespace opcua::detail
