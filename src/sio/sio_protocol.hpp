#pragma once
// The Engine.IO / Socket.IO packet sequence of one connection, socket-free.
//
// It is fed the text messages the server sends and clock readings, and answers with what the
// connection has to do: send the CONNECT packet, answer a ping, move the ping watchdog's
// deadline, report the session accepted, or end the connection with a reason. It owns no socket
// and reads no clock: the caller passes `now`, so a test drives it with made-up times.
//
// Phases: awaiting the Engine.IO open packet, awaiting the Socket.IO CONNECT answer, open,
// ended. Once ended it answers nothing more. One object per connection; not thread-safe.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sio {

// "5 s" for whole seconds, "1500 ms" otherwise: how the link's lines state durations.
std::string seconds_text(std::chrono::milliseconds d);

struct SioEvent {
  using Clock = std::chrono::steady_clock;
  enum class Kind {
    send,          // write `text` as one text message now (the CONNECT packet)
    pong,          // answer the server's ping with `text`
    arm_watchdog,  // the connection counts as dead unless the next ping comes before `deadline`
    connected,     // the server accepted the session: `text` is its id, `max_payload` its limit
    closed,        // the session is over; `text` says why
    malformed,     // the server sent what cannot be read; `text` says why; drop the connection
  };
  SioEvent(Kind k, std::string t = {}) : kind(k), text(std::move(t)) {}
  Kind kind;
  std::string text;
  Clock::time_point deadline{};
  std::size_t max_payload = 0;  // the server's limit for one message, 0 = unknown
};

class SioProtocol {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Phase { opening, connecting, open, ended };

  // `authority` (host:port) names the server in handshake failures; `connect_packet` is sent
  // once the Engine.IO session is open (40 and the auth payload).
  SioProtocol(std::string authority, std::string connect_packet);

  // One text message from the server, received at `now`.
  std::vector<SioEvent> on_text(std::string_view text, Clock::time_point now);
  // A clock reading while open: ends the session when no ping came before the deadline.
  std::vector<SioEvent> on_tick(Clock::time_point now);

  Phase phase() const noexcept { return phase_; }
  // While open: the watchdog's deadline and the silence it allows (ping interval plus timeout).
  Clock::time_point ping_deadline() const noexcept { return deadline_; }
  std::chrono::milliseconds ping_limit() const noexcept { return ping_interval_ + ping_timeout_; }

 private:
  std::vector<SioEvent> end(SioEvent::Kind kind, std::string why);
  SioEvent arm(Clock::time_point now);

  std::string authority_;
  std::string connect_packet_;
  Phase phase_ = Phase::opening;
  std::chrono::milliseconds ping_interval_{25'000};
  std::chrono::milliseconds ping_timeout_{20'000};
  std::size_t max_payload_ = 0;
  Clock::time_point deadline_{};
};

}  // namespace sio
