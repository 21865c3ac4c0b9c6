#pragma once
// The secure channel (security policy None) and the session's life as explicit states, free of
// sockets, timers and coroutines. The channel is fed the server's answer to the Hello, assembled
// messages and clock ticks, and answers with actions: send these bytes, renew at time t, the
// channel is open, hand this message on, fail with a status. The session's driver carries the
// actions out; time comes in as arguments, so a test drives renewals with a fake clock. Plain
// values; event-loop thread only.
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "opcua/chunk_security.hpp"
#include "opcua/framing.hpp"
#include "opcua/messages.hpp"

namespace opcua::detail {

class SecureChannel {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // fresh -> hello_sent -> acknowledged -> open_requested -> open -> closing -> closed; any state
  // ends in closed when the transport goes or a fault is met.
  enum class State { fresh, hello_sent, acknowledged, open_requested, open, closing, closed };

  struct Settings {
    TransportLimits transport;
    DecodeLimits decode;
    std::uint32_t requested_lifetime_ms = 3'600'000;
    std::chrono::milliseconds request_timeout{10'000};
  };

  struct Action {
    enum class Kind {
      send,         // write `bytes`, in order with every other send
      renew_at,     // the next renewal is due at `at` (the wake-up time changed)
      opened,       // the first token arrived: the channel carries messages now
      deliver,      // `message` answers a request of the session's: route it by its request id
      open_failed,  // the open (or a renewal) request failed: `error` for the caller waiting on
                    // the first open; `code` and `detail` end a channel that was already open
      fail,         // the channel is unusable: end the connection with `code` and `detail`
    };
    explicit Action(Kind k, std::vector<std::uint8_t> b = {}) : kind(k), bytes(std::move(b)) {}
    Kind kind;
    std::vector<std::uint8_t> bytes;
    time_point at{};
    std::optional<Assembled> message;
    std::exception_ptr error;
    std::uint32_t code = 0;
    std::string detail;
  };
  using Actions = std::vector<Action>;

  explicit SecureChannel(const Settings& settings) : settings_(settings) {}

  State state() const noexcept { return state_; }
  // Request ids are the channel's: one counter for the open requests and the session's.
  std::uint32_t next_request_id() noexcept;
  // True for the id of an open or renewal request whose answer is still awaited.
  bool awaiting(std::uint32_t request_id) const noexcept {
    return opening_ && opening_->request_id == request_id;
  }
  std::optional<std::uint32_t> awaited() const noexcept {
    return opening_ ? std::optional(opening_->request_id) : std::nullopt;
  }
  // When on_tick next has something to do: an answer's deadline or the renewal; none otherwise.
  std::optional<time_point> wakeup() const noexcept;

  // fresh -> hello_sent: the Hello to send.
  Actions hello(std::string_view endpoint_url);
  // A transport-level message (ACK, ERR or another non-chunk type) with its body after the
  // 8-byte header. In hello_sent an ACK moves on to acknowledged; an ERR fails in every state.
  Actions on_transport(const ChunkHeader& header, std::span<const std::uint8_t> body);
  // acknowledged -> open_requested: the first OpenSecureChannel request, sent at `now`.
  Actions open(time_point now);
  // One assembled message from the server.
  Actions on_message(time_point now, Assembled&& message);
  // The clock: fails an overdue open or renewal, sends a renewal when its time has come.
  Actions on_tick(time_point now);
  // open -> closing: the CloseSecureChannel message (no answer comes) with `header`, whose
  // request handle is its request id. Before the channel is open there is nothing to close on
  // the wire, so the channel is closed at once.
  Actions close(const RequestHeader& header);
  // The transport is gone (or the connection was ended): closed, from any state.
  void end() noexcept;

  // Before the open: from the open request on, chunks are signed (and encrypted) as `security`
  // says, and the open exchange's nonces give the keys of each token.
  void secure(ChannelSecurity security) { security_ = std::move(security); }
  bool secured() const noexcept { return security_.secured(); }
  const ChannelSecurity& security() const noexcept { return security_; }
  // A received OPN, MSG or CLO chunk checked and, on a secured channel, decrypted, in the layout
  // the Assembler reads. Throws StatusError (see ChannelSecurity::open_chunk).
  std::vector<std::uint8_t> open_chunk(const ChunkHeader& header, std::span<const std::uint8_t> chunk) {
    return security_.open_chunk(header, chunk);
  }

  // Frames a session message (MSG) for the open channel. Throws StatusError: BadSecureChannelClosed
  // when the channel is not open, BadRequestTooLarge beyond the server's limits.
  std::vector<std::uint8_t> frame(std::uint32_t request_id, std::span<const std::uint8_t> body);

  const SendLimits& send_limits() const noexcept { return send_limits_; }
  std::uint32_t channel_id() const noexcept { return channel_id_; }
  std::uint32_t token_id() const noexcept { return token_id_; }
  std::uint32_t revised_lifetime_ms() const noexcept { return revised_lifetime_ms_; }
  std::uint64_t renewals() const noexcept { return renewals_; }

 private:
  struct Opening {
    std::uint32_t request_id = 0;
    bool renew = false;
    time_point requested_at{};
  };
  std::vector<std::uint8_t> open_request(time_point now, bool renew);
  Actions on_open_answer(time_point now, Assembled&& message);
  Actions open_failed(std::exception_ptr error);
  Actions fail(std::uint32_t code, std::string detail);

  Settings settings_;
  State state_ = State::fresh;
  SendLimits send_limits_;
  std::uint32_t channel_id_ = 0, token_id_ = 0, revised_lifetime_ms_ = 0;
  std::uint32_t sequence_ = 1;
  std::uint32_t next_request_id_ = 1;
  std::uint64_t renewals_ = 0;
  std::optional<Opening> opening_;  // an open or renewal request awaiting its answer
  time_point renew_at_{};
  // When the token before the newest one has lived 125 % of its lifetime, counted from its
  // answer: chunks under it are refused from then on.
  std::optional<time_point> retire_at_;
  time_point token_answered_at_{};
  ChannelSecurity security_;    // policy None unless secured
  crypto::Bytes client_nonce_;  // of the open or renewal request awaiting its answer
};

// The session on an open channel: created (CreateSession answered) -> activated -> closed.
// Holds the authentication token that every request of the session carries.
class SessionState {
 public:
  enum class State { none, created, activated, closed };

  State state() const noexcept { return state_; }
  bool activated() const noexcept { return state_ == State::activated; }
  const NodeId& authentication_token() const noexcept { return token_; }

  // none -> created. Throws StatusError(BadInvalidState) from any other state.
  void created(NodeId authentication_token);
  // created -> activated. Throws StatusError(BadInvalidState) from any other state.
  void activate();
  // -> closed from any state; true when the server holds an active session that a
  // CloseSession request should end.
  bool close() noexcept;

 private:
  State state_ = State::none;
  NodeId token_;
};

}  // namespace opcua::detail
