#include "opcua/session.hpp"

#include <openssl/rand.h>

#include <mutex>
#include <set>

namespace opcua::detail {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)) != 1)
    throw StatusError(status::BadInternalError, "no random bytes available");
  return s;
}

// Hosts already warned about a clear-text password (one line per host for the process).
bool first_clear_text_warning(const std::string& host) {
  static std::mutex m;
  static std::set<std::string> warned;
  std::lock_guard lock(m);
  return warned.insert(host).second;
}

// Closes the socket when the deadline passes; tells afterwards whether that happened.
class Deadline {
 public:
  Deadline(asio::any_io_executor ex, asio::ip::tcp::socket& s, std::chrono::milliseconds t)
      : timer_(ex), expired_(std::make_shared<bool>(false)) {
    timer_.expires_after(t);
    timer_.async_wait([flag = expired_, &s](boost::system::error_code ec) {
      if (!ec) {
        *flag = true;
        boost::system::error_code ignored;
        s.close(ignored);
      }
    });
  }
  ~Deadline() { timer_.cancel(); }
  bool expired() const { return *expired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> expired_;
};

}  // namespace

// ------------------------------------------------------------------ SubscriptionState

std::chrono::milliseconds SubscriptionState::keep_alive_window() const {
  auto ms = static_cast<std::int64_t>(interval_ms * std::max<std::uint32_t>(1, keep_alive_count));
  return std::chrono::milliseconds(ms) + settings.keep_alive_margin;
}

void SubscriptionState::push(Item item) {
  queue.push_back(std::move(item));
  wake.cancel();
}

void SubscriptionState::stop() {
  stopped = true;
  queue.clear();
  wake.cancel();
  watchdog.cancel();
}

void SubscriptionState::end_with(std::uint32_t code) {
  if (!active()) return;
  StatusChangeNotification s;
  s.status = StatusCode{code};
  push(Item{std::nullopt, std::move(s)});
  finished = true;
  watchdog.cancel();
}

// ------------------------------------------------------------------ Session

struct Session::Pending {
  explicit Pending(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::optional<std::vector<std::uint8_t>> body;
  std::optional<StatusError> error;
};

Session::Session(asio::any_io_executor ex, ClientSettings settings)
    : ex_(ex), settings_(std::move(settings)), socket_(ex), renew_timer_(ex) {}

Session::~Session() = default;

std::uint32_t Session::prepare_header(RequestHeader& h, std::chrono::milliseconds timeout) {
  std::uint32_t id = next_request_id_++;
  if (next_request_id_ == 0) next_request_id_ = 1;
  h.authentication_token = authentication_token_;
  h.timestamp = DateTime::now();
  h.request_handle = id;
  h.timeout_hint = static_cast<std::uint32_t>(timeout.count());
  return id;
}

void Session::enqueue(std::vector<std::uint8_t> bytes) {
  outbox_.push_back(std::move(bytes));
  if (!writing_) write_next();
}

void Session::write_next() {
  if (outbox_.empty() || !open_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(outbox_.front()),
                    [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                      if (!self->outbox_.empty()) self->outbox_.pop_front();
                      if (ec) {
                        self->writing_ = false;
                        self->abort(status::BadConnectionClosed, "sending failed: " + ec.message());
                        return;
                      }
                      self->write_next();
                    });
}

awaitable<std::vector<std::uint8_t>> Session::transact(std::string_view type, std::uint32_t request_id,
                                                       const std::vector<std::uint8_t>& body,
                                                       std::chrono::milliseconds timeout) {
  auto self = shared_from_this();
  if (!open_) {
    if (failure_) throw *failure_;
    throw StatusError(status::BadConnectionClosed, "not connected");
  }
  // Too large for the server: a failure of this request only.
  auto chunks = build_chunks(type, channel_id_, token_id_, sequence_, request_id, body, send_limits_);
  Pending p(ex_);
  p.timer.expires_after(timeout);
  pending_[request_id] = &p;
  struct Unregister {
    Session& s;
    std::uint32_t id;
    ~Unregister() { s.pending_.erase(id); }
  } unregister{*this, request_id};
  enqueue(std::move(chunks));
  auto [ec] = co_await p.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (p.body) co_return std::move(*p.body);
  if (p.error) throw *p.error;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(asio::error::operation_aborted);
  throw RequestTimeout("no response within " + std::to_string(timeout.count()) + " ms");
}

void Session::handle(Assembled&& a) {
  if (a.type != "OPN" && a.channel_id != channel_id_)
    throw StatusError(status::BadTcpSecureChannelUnknown, "message for another secure channel");
  auto it = pending_.find(a.request_id);
  if (it == pending_.end()) return;  // an abandoned request: its answer is dropped
  Pending& p = *it->second;
  if (a.aborted)
    p.error = std::move(a.abort);
  else
    p.body = std::move(a.body);
  pending_.erase(it);
  p.timer.cancel();
}

awaitable<void> Session::read_loop([[maybe_unused]] std::shared_ptr<Session> self) {
  std::vector<std::uint8_t> chunk;
  std::uint32_t code = status::BadConnectionClosed;
  std::string detail;
  try {
    for (;;) {
      std::array<std::uint8_t, 8> head;
      co_await asio::async_read(socket_, asio::buffer(head), asio::use_awaitable);
      auto h = parse_chunk_header(head, settings_.transport.receive_buffer_size);
      chunk.resize(h.size);
      std::copy(head.begin(), head.end(), chunk.begin());
      co_await asio::async_read(socket_, asio::buffer(chunk.data() + 8, h.size - 8), asio::use_awaitable);
      if (h.is("ERR")) throw decode_error_message(std::span(chunk).subspan(8));
      if (!h.is("MSG") && !h.is("OPN") && !h.is("CLO"))
        throw StatusError(status::BadTcpMessageTypeInvalid, "unexpected message type from the server");
      if (auto a = assembler_->feed(h, chunk)) handle(std::move(*a));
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
    detail = e.code() == asio::error::eof ? "connection closed by the server" : e.code().message();
  } catch (const std::exception& e) {
    code = status::BadInternalError;
    detail = e.what();
  }
  if (!closing_) abort(code, detail);
}

void Session::abort(std::uint32_t code, const std::string& detail, bool notify) {
  bool was_open = open_;
  open_ = false;
  activated_ = false;
  if (!failure_) failure_.emplace(code, detail);
  boost::system::error_code ignored;
  socket_.close(ignored);
  renew_timer_.cancel();
  drop_unsent();
  for (auto& [id, p] : pending_) {
    p->error = *failure_;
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
  if (writing_ && !outbox_.empty()) {
    auto front = std::move(outbox_.front());
    outbox_.clear();
    outbox_.push_back(std::move(front));
  } else {
    outbox_.clear();
  }
}

void Session::release() {
  for (auto& [id, sub] : subscriptions) sub->stop();
  subscriptions.clear();
  open_ = false;
  activated_ = false;
  boost::system::error_code ignored;
  socket_.close(ignored);
  renew_timer_.cancel();
  drop_unsent();
  if (!failure_) failure_.emplace(status::BadSessionClosed, "the session was closed");
  for (auto& [id, p] : pending_) {
    p->error = *failure_;
    p->timer.cancel();
  }
  pending_.clear();
}

awaitable<void> Session::connect(std::string host, std::uint16_t port, std::string path) {
  auto self = shared_from_this();
  if (open_ || closing_) throw StatusError(status::BadInvalidState, "connect called twice");
  host_ = host;
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  bool v6 = host.find(':') != std::string::npos;
  endpoint_url_ = "opc.tcp://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + path;

  {
    Deadline deadline(ex_, socket_, settings_.request_timeout);
    try {
      asio::ip::tcp::resolver resolver(ex_);
      auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
      co_await asio::async_connect(socket_, endpoints, asio::use_awaitable);
      socket_.set_option(asio::ip::tcp::no_delay(true));
      auto hello = encode_hello(settings_.transport, endpoint_url_);
      co_await asio::async_write(socket_, asio::buffer(hello), asio::use_awaitable);
      std::array<std::uint8_t, 8> head;
      co_await asio::async_read(socket_, asio::buffer(head), asio::use_awaitable);
      auto h = parse_chunk_header(head, 8192);
      std::vector<std::uint8_t> body(h.size - 8);
      co_await asio::async_read(socket_, asio::buffer(body), asio::use_awaitable);
      if (h.is("ERR")) throw decode_error_message(body);
      if (!h.is("ACK")) throw StatusError(status::BadTcpMessageTypeInvalid, "server did not acknowledge");
      auto ack = decode_acknowledge(body);
      // The server's receive buffer caps our chunks; never above our own send buffer.
      send_limits_.max_chunk_size = std::min(ack.receive_buffer_size, settings_.transport.send_buffer_size);
      send_limits_.max_message_size = ack.max_message_size;
      send_limits_.max_chunk_count = ack.max_chunk_count;
      if (ack.send_buffer_size > settings_.transport.receive_buffer_size)
        throw StatusError(status::BadTcpInternalError, "server chunk size above our receive buffer");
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

  assembler_.emplace(settings_.transport, settings_.decode);
  open_ = true;
  failure_.reset();
  asio::co_spawn(ex_, read_loop(self), asio::detached);
  try {
    co_await open_channel(false);
    co_await create_and_activate();
  } catch (...) {
    closing_ = true;
    release();
    closing_ = false;
    failure_.reset();
    throw;
  }
  activated_ = true;
  asio::co_spawn(ex_, renew_loop(self), asio::detached);
}

awaitable<void> Session::open_channel(bool renew) {
  OpenSecureChannelRequest req;
  req.request_type = renew ? 1 : 0;
  req.security_mode = 1;
  req.requested_lifetime = settings_.secure_channel_lifetime_ms;
  std::uint32_t id = prepare_header(req.header, settings_.request_timeout);
  req.header.authentication_token = NodeId{};
  std::vector<std::uint8_t> body;
  Writer w(body);
  encode(w, req);
  // The server starts the token's lifetime when it answers, which is after this moment.
  auto requested_at = steady::now();
  auto resp_body = co_await transact("OPN", id, body, settings_.request_timeout);
  Reader r = reader(resp_body);
  begin_response(r, enc::OpenSecureChannelResponse);
  auto resp = decode_open_secure_channel_response(r);
  if (renew && resp.token.channel_id != channel_id_)
    throw StatusError(status::BadSecureChannelIdInvalid, "the renewed token names another secure channel");
  channel_id_ = resp.token.channel_id;
  token_id_ = resp.token.token_id;
  revised_lifetime_ms_ =
      resp.token.revised_lifetime ? resp.token.revised_lifetime : settings_.secure_channel_lifetime_ms;
  token_requested_at_ = requested_at;
  if (renew) ++renewals_;
}

awaitable<void> Session::renew_loop([[maybe_unused]] std::shared_ptr<Session> self) {
  while (open_) {
    // At 75 % of the granted lifetime, counted from the request; a pause of 10 ms at least, so
    // that a server granting next to nothing cannot keep this loop renewing back to back.
    auto lifetime = std::chrono::milliseconds(revised_lifetime_ms_);
    renew_timer_.expires_at(std::max(token_requested_at_ + lifetime * 3 / 4, steady::now() + 10ms));
    auto [ec] = co_await renew_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || !open_ || closing_) co_return;
    try {
      co_await open_channel(true);
    } catch (const StatusError& e) {
      if (open_) abort(e.code(), std::string("secure channel renewal failed: ") + e.what());
      co_return;
    } catch (const std::exception& e) {
      if (open_)
        abort(status::BadSecureChannelClosed, std::string("secure channel renewal failed: ") + e.what());
      co_return;
    }
  }
}

awaitable<void> Session::create_and_activate() {
  CreateSessionRequest cs;
  cs.client_description.application_uri = settings_.application_uri;
  cs.client_description.product_uri = settings_.application_uri;
  cs.client_description.application_name.text = settings_.application_name;
  cs.client_description.application_type = 1;
  cs.endpoint_url = endpoint_url_;
  cs.session_name = settings_.session_name;
  cs.client_nonce = ByteString{random_bytes(32)};
  cs.requested_session_timeout = static_cast<double>(settings_.session_timeout.count());
  cs.max_response_message_size = settings_.transport.max_message_size;
  auto body = co_await call(cs);
  Reader r = reader(body);
  begin_response(r, enc::CreateSessionResponse);
  auto created = decode_create_session_response(r);
  authentication_token_ = created.authentication_token;

  // The endpoints in the answer name the token policies; fall back to GetEndpoints.
  std::vector<EndpointDescription> endpoints = created.server_endpoints;
  if (endpoints.empty()) {
    GetEndpointsRequest ge;
    ge.endpoint_url = endpoint_url_;
    auto gb = co_await call(ge);
    Reader gr = reader(gb);
    begin_response(gr, enc::GetEndpointsResponse);
    endpoints = decode_get_endpoints_response(gr).endpoints;
  }
  const auto& identity = settings_.identity;
  TokenChoice choice = choose_token_policy(endpoints, identity);

  ActivateSessionRequest as;
  if (identity.anonymous()) {
    as.user_identity_token = anonymous_identity_token(choice.policy.policy_id);
  } else {
    ByteString certificate = created.server_certificate;
    for (const auto& ep : endpoints)
      if (certificate.data.empty() && !ep.server_certificate.data.empty())
        certificate = ep.server_certificate;
    if (choice.clear_text() && settings_.log && first_clear_text_warning(host_))
      settings_.log("warning: " + endpoint_url_ +
                    " offers only a clear-text user-name login; the password is sent unencrypted");
    auto pw = encrypt_password(choice, identity.password, created.server_nonce, certificate);
    as.user_identity_token =
        user_name_identity_token(choice.policy.policy_id, identity.user, pw.data, pw.algorithm);
    OPENSSL_cleanse(pw.data.data.data(), pw.data.data.size());
  }
  auto ab = co_await call(as);
  OPENSSL_cleanse(as.user_identity_token.body.data(), as.user_identity_token.body.size());
  Reader ar = reader(ab);
  begin_response(ar, enc::ActivateSessionResponse);
}

awaitable<void> Session::close() {
  auto self = shared_from_this();
  if (closing_) co_return;
  closing_ = true;
  for (auto& [id, sub] : subscriptions) sub->stop();
  subscriptions.clear();
  std::exception_ptr failure;
  if (open_ && activated_) {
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
  activated_ = false;
  if (open_) {
    // CloseSecureChannel has no answer: send it and give the write a bounded moment.
    RequestHeader h;
    std::uint32_t id = prepare_header(h, settings_.close_timeout);
    std::vector<std::uint8_t> body;
    Writer w(body);
    encode_close_secure_channel(w, h);
    try {
      enqueue(build_chunks("CLO", channel_id_, token_id_, sequence_, id, body, send_limits_));
    } catch (const StatusError&) {
    }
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

void Session::start_publishing() {
  while (publishers_ < target_publishers_) {
    ++publishers_;
    asio::co_spawn(ex_, publish_loop(shared_from_this()), asio::detached);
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
  while (open_ && activated_ && any_active() && publishers_ <= target_publishers_) {
    // Back-pressure: while a handler is behind, ask for nothing more.
    std::size_t backlog = 0;
    std::chrono::milliseconds window{0};
    for (auto& [id, s] : subscriptions) {
      backlog = std::max(backlog, s->queue.size());
      window = std::max(window, s->keep_alive_window());
    }
    if (backlog > 64) {
      for (auto& [id, s] : subscriptions) s->last_activity = steady::now();
      pause.expires_after(20ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    PublishRequest req;
    req.acknowledgements.swap(acks_);
    std::vector<std::uint8_t> body;
    std::optional<std::uint32_t> error;
    try {
      body = co_await call(req, window + settings_.request_timeout);
    } catch (const StatusError& e) {
      error = e.code();
    } catch (const std::exception&) {
      error = status::BadInternalError;
    }
    if (error) {
      if (!open_) co_return;
      // The acknowledgements may not have arrived: keep them for the next request.
      acks_.insert(acks_.end(), req.acknowledgements.begin(), req.acknowledgements.end());
      if (*error == status::BadTooManyPublishRequests) {
        target_publishers_ = std::max(1, target_publishers_ - 1);
        if (publishers_ > target_publishers_) co_return;
      } else if (*error == status::BadNoSubscription) {
        if (!any_active()) co_return;
        // The server no longer holds our subscriptions.
        for (auto& [id, s] : subscriptions) s->end_with(status::BadNoSubscription);
        co_return;
      } else if (*error == status::BadSessionIdInvalid || *error == status::BadSessionClosed) {
        for (auto& [id, s] : subscriptions) s->end_with(*error);
        co_return;
      } else if (*error == status::BadTimeout) {
        continue;  // the keep-alive watchdog decides whether the server is lost
      }
      pause.expires_after(200ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    PublishResponse resp;
    try {
      Reader r = reader(body);
      begin_response(r, enc::PublishResponse);
      resp = decode_publish_response(r);
    } catch (const StatusError& e) {
      if (e.code() == status::BadDecodingError) {
        abort(e.code(), std::string("malformed publish response: ") + e.what());
        co_return;
      }
      continue;
    }
    auto it = subscriptions.find(resp.subscription_id);
    if (it == subscriptions.end()) continue;
    auto& sub = it->second;
    sub->last_activity = steady::now();
    if (!sub->active()) continue;
    const auto& msg = resp.message;
    bool has_notifications = !msg.order.empty() || !msg.other.empty();
    if (has_notifications) acks_.push_back({resp.subscription_id, msg.sequence_number});
    if (msg.order.empty()) continue;  // a keep-alive
    bool bad_status = false;
    std::uint32_t final_code = 0;
    for (const auto& s : msg.status_changes)
      if (s.status.is_bad()) {
        bad_status = true;
        final_code = s.status.value;
      }
    sub->push(SubscriptionState::Item{std::move(resp.message), std::nullopt});
    if (bad_status) {
      // The server ended the subscription; its own notification is the last one delivered.
      sub->finished = true;
      sub->watchdog.cancel();
      (void)final_code;
    }
  }
}

}  // namespace opcua::detail
