#include "opcua/secure_channel.hpp"

#include <algorithm>

#include "opcua/messages.hpp"

namespace opcua::detail {

namespace {

using namespace std::chrono_literals;

// A StatusError's text names its code first; the detail is what follows.
std::string detail_of(const StatusError& e) {
  std::string text = e.what();
  auto pos = text.find("): ");
  return pos == std::string::npos ? std::string() : text.substr(pos + 3);
}

RequestHeader open_header(std::uint32_t request_id, std::chrono::milliseconds timeout) {
  RequestHeader h;
  h.timestamp = DateTime::now();
  h.request_handle = request_id;
  h.timeout_hint = static_cast<std::uint32_t>(timeout.count());
  return h;
}

}  // namespace

std::uint32_t SecureChannel::next_request_id() noexcept {
  std::uint32_t id = next_request_id_++;
  if (next_request_id_ == 0) next_request_id_ = 1;
  return id;
}

std::optional<SecureChannel::time_point> SecureChannel::wakeup() const noexcept {
  if (opening_) return opening_->requested_at + settings_.request_timeout;
  if (state_ == State::open) return retire_at_ ? std::min(renew_at_, *retire_at_) : renew_at_;
  return std::nullopt;
}

SecureChannel::Actions SecureChannel::fail(std::uint32_t code, std::string detail) {
  end();
  Action a{Action::Kind::fail};
  a.code = code;
  a.detail = std::move(detail);
  a.error = std::make_exception_ptr(StatusError(a.code, a.detail));
  Actions out;
  out.push_back(std::move(a));
  return out;
}

SecureChannel::Actions SecureChannel::open_failed(std::exception_ptr error) {
  bool renewal = opening_ && opening_->renew;
  end();
  Action a{Action::Kind::open_failed};
  a.error = error;
  try {
    std::rethrow_exception(error);
  } catch (const StatusError& e) {
    a.code = e.code();
    a.detail = renewal ? std::string("secure channel renewal failed: ") + e.what() : detail_of(e);
  } catch (const std::exception& e) {
    a.code = status::BadSecureChannelClosed;
    a.detail = std::string(renewal ? "secure channel renewal failed: " : "") + e.what();
  }
  Actions out;
  out.push_back(std::move(a));
  return out;
}

SecureChannel::Actions SecureChannel::hello(std::string_view endpoint_url) {
  if (state_ != State::fresh) return fail(status::BadInvalidState, "hello on a channel already started");
  state_ = State::hello_sent;
  Actions out;
  out.push_back(Action{Action::Kind::send, encode_hello(settings_.transport, endpoint_url)});
  return out;
}

SecureChannel::Actions SecureChannel::on_transport(const ChunkHeader& h, std::span<const std::uint8_t> body) {
  if (state_ == State::closed) return {};
  if (h.is("ERR")) {
    auto e = decode_error_message(body);
    return fail(e.code(), detail_of(e));
  }
  if (state_ != State::hello_sent)
    return fail(status::BadTcpMessageTypeInvalid, "unexpected message type from the server");
  if (!h.is("ACK")) return fail(status::BadTcpMessageTypeInvalid, "server did not acknowledge");
  Acknowledge ack;
  try {
    ack = decode_acknowledge(body);
  } catch (const StatusError& e) {
    return fail(e.code(), detail_of(e));
  }
  // The server's receive buffer caps our chunks; never above our own send buffer.
  send_limits_.max_chunk_size = std::min(ack.receive_buffer_size, settings_.transport.send_buffer_size);
  send_limits_.max_message_size = ack.max_message_size;
  send_limits_.max_chunk_count = ack.max_chunk_count;
  if (ack.send_buffer_size > settings_.transport.receive_buffer_size)
    return fail(status::BadTcpInternalError, "server chunk size above our receive buffer");
  state_ = State::acknowledged;
  return {};
}

std::vector<std::uint8_t> SecureChannel::open_request(time_point now, bool renew) {
  OpenSecureChannelRequest req;
  req.request_type = renew ? 1 : 0;
  req.security_mode = static_cast<std::uint32_t>(security_.mode());
  req.requested_lifetime = settings_.requested_lifetime_ms;
  if (security_.secured()) {
    // Each token's keys come from a fresh pair of nonces.
    client_nonce_ = crypto::random_bytes(security_.policy()->nonce_size);
    req.client_nonce.data.assign(client_nonce_.begin(), client_nonce_.end());
  }
  std::uint32_t id = next_request_id();
  req.header = open_header(id, settings_.request_timeout);
  std::vector<std::uint8_t> body;
  Writer w(body);
  encode(w, req);
  auto bytes = security_.build_chunks("OPN", channel_id_, token_id_, sequence_, id, body, send_limits_);
  // The server starts the token's lifetime when it answers, which is after this moment.
  opening_ = Opening{id, renew, now};
  return bytes;
}

SecureChannel::Actions SecureChannel::open(time_point now) {
  if (state_ != State::acknowledged)
    return fail(status::BadInvalidState, "open before the server acknowledged");
  Actions out;
  try {
    out.push_back(Action{Action::Kind::send, open_request(now, false)});
  } catch (...) {
    return open_failed(std::current_exception());
  }
  state_ = State::open_requested;
  return out;
}

SecureChannel::Actions SecureChannel::on_message(time_point now, Assembled&& m) {
  switch (state_) {
    case State::fresh:
    case State::hello_sent:
    case State::acknowledged:
      return fail(status::BadTcpMessageTypeInvalid, "message before the secure channel was opened");
    case State::closed:
      return {};
    default:
      break;
  }
  if (m.type != "OPN" && m.channel_id != channel_id_)
    return fail(status::BadTcpSecureChannelUnknown, "message for another secure channel");
  if (awaiting(m.request_id)) return on_open_answer(now, std::move(m));
  Actions out;
  Action a{Action::Kind::deliver};
  a.message.emplace(std::move(m));
  out.push_back(std::move(a));
  return out;
}

SecureChannel::Actions SecureChannel::on_open_answer(time_point now, Assembled&& m) {
  OpenSecureChannelResponse resp;
  try {
    if (m.aborted) throw std::move(*m.abort);
    Reader r(m.body, settings_.decode);
    begin_response(r, enc::OpenSecureChannelResponse);
    resp = decode_open_secure_channel_response(r);
    if (opening_->renew && resp.token.channel_id != channel_id_)
      throw StatusError(status::BadSecureChannelIdInvalid, "the renewed token names another secure channel");
    if (security_.secured()) {
      const auto& nonce = resp.server_nonce.data;
      if (nonce.size() != security_.policy()->nonce_size)
        throw StatusError(status::BadNonceInvalid, "the server's channel nonce has " +
                                                       std::to_string(nonce.size()) + " bytes, not " +
                                                       std::to_string(security_.policy()->nonce_size));
      security_.set_token(
          resp.token.token_id, client_nonce_,
          crypto::ByteView(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()));
      crypto::cleanse(client_nonce_);
    }
  } catch (...) {
    return open_failed(std::current_exception());
  }
  Opening done = *opening_;
  opening_.reset();
  // Late answers under the token just replaced arrive for a while yet; the server refuses it
  // after its lifetime, and network delays get a quarter more.
  if (done.renew && security_.secured())
    retire_at_ = token_answered_at_ + std::chrono::milliseconds(revised_lifetime_ms_) * 5 / 4;
  token_answered_at_ = now;
  channel_id_ = resp.token.channel_id;
  token_id_ = resp.token.token_id;
  revised_lifetime_ms_ =
      resp.token.revised_lifetime ? resp.token.revised_lifetime : settings_.requested_lifetime_ms;
  // At 75 % of the granted lifetime, counted from the request; a pause of 10 ms at least, so
  // that a server granting next to nothing cannot keep the channel renewing back to back.
  auto lifetime = std::chrono::milliseconds(revised_lifetime_ms_);
  renew_at_ = std::max(done.requested_at + lifetime * 3 / 4, now + 10ms);
  Actions out;
  if (done.renew) {
    ++renewals_;
  } else {
    state_ = State::open;
    out.push_back(Action{Action::Kind::opened});
  }
  Action at{Action::Kind::renew_at};
  at.at = renew_at_;
  out.push_back(std::move(at));
  return out;
}

SecureChannel::Actions SecureChannel::on_tick(time_point now) {
  if (retire_at_ && now >= *retire_at_) {
    security_.retire_previous();
    retire_at_.reset();
  }
  if (opening_) {
    if (now < opening_->requested_at + settings_.request_timeout) return {};
    return open_failed(std::make_exception_ptr(
        RequestTimeout("no response within " + std::to_string(settings_.request_timeout.count()) + " ms")));
  }
  if (state_ != State::open || now < renew_at_) return {};
  Actions out;
  try {
    out.push_back(Action{Action::Kind::send, open_request(now, true)});
  } catch (...) {
    opening_ = Opening{0, true, now};
    return open_failed(std::current_exception());
  }
  return out;
}

SecureChannel::Actions SecureChannel::close(const RequestHeader& h) {
  if (state_ == State::closing) return {};
  if (state_ != State::open) {
    end();
    return {};
  }
  // A renewal still awaited is abandoned with the channel.
  opening_.reset();
  state_ = State::closing;
  std::vector<std::uint8_t> body;
  Writer w(body);
  encode_close_secure_channel(w, h);
  Actions out;
  try {
    out.push_back(Action{Action::Kind::send, security_.build_chunks("CLO", channel_id_, token_id_, sequence_,
                                                                    h.request_handle, body, send_limits_)});
  } catch (const StatusError&) {
  }
  return out;
}

void SecureChannel::end() noexcept {
  state_ = State::closed;
  opening_.reset();
}

std::vector<std::uint8_t> SecureChannel::frame(std::uint32_t request_id, std::span<const std::uint8_t> body) {
  if (state_ != State::open)
    throw StatusError(status::BadSecureChannelClosed, "the secure channel is not open");
  return security_.build_chunks("MSG", channel_id_, token_id_, sequence_, request_id, body, send_limits_);
}

// ------------------------------------------------------------------ SessionState

void SessionState::created(NodeId authentication_token) {
  if (state_ != State::none) throw StatusError(status::BadInvalidState, "the session was already created");
  token_ = std::move(authentication_token);
  state_ = State::created;
}

void SessionState::activate() {
  if (state_ != State::created) throw StatusError(status::BadInvalidState, "no created session to activate");
  state_ = State::activated;
}

bool SessionState::close() noexcept {
  bool active = state_ == State::activated;
  state_ = State::closed;
  return active;
}

}  // namespace opcua::detail
