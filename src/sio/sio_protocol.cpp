/*
 * Turns the text packets of one connection into lists of SioEvent for the caller to carry out; it
 * does no socket work itself and takes the time from its `now` arguments. The phase goes from
 * opening through connecting to open, and can become ended from each of these. on_text() drives
 * it, while on_tick() checks the deadline that arm() last stored. Once ended, both return an empty
 * list, so a connection reports its end only once.
 */
#include "sio/sio_protocol.hpp"

#include "core/console.hpp"
#include "sio/engine_packet.hpp"

namespace sio {

std::string seconds_text(std::chrono::milliseconds d) {
  // Whole seconds are shortened: 45000 ms gives "45 s", but 1500 ms stays "1500 ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

SioProtocol::SioProtocol(std::string authority, std::string connect_packet)
    : authority_(std::move(authority)), connect_packet_(std::move(connect_packet)) {}

std::vector<SioEvent> SioProtocol::end(SioEvent::Kind kind, std::string why) {
  phase_ = Phase::ended;
  std::vector<SioEvent> out;
  out.push_back(SioEvent{kind, std::move(why)});
  return out;
}

SioEvent SioProtocol::arm(Clock::time_point now) {
  deadline_ = now + ping_limit();
  SioEvent e{SioEvent::Kind::arm_watchdog};
  e.deadline = deadline_;
  return e;
}

std::vector<SioEvent> SioProtocol::on_text(std::string_view text, Clock::time_point now) {
  using K = eio::Packet::Kind;
  std::vector<SioEvent> out;
  if (phase_ == Phase::ended) return out;
  const eio::Packet p = eio::parse_packet(text);

  if (phase_ == Phase::opening) {
    if (p.kind == K::malformed)
      return end(SioEvent::Kind::malformed,
                 "server at " + authority_ + " did not open an Engine.IO session (" + p.message + ")");
    if (p.kind != K::open)
      return end(SioEvent::Kind::closed, "server at " + authority_ + " did not open an Engine.IO session");
    // Kept from the open packet because later steps need them: the limit is reported only with the
    // connected event.
    ping_interval_ = p.ping_interval;
    ping_timeout_ = p.ping_timeout;
    max_payload_ = p.max_payload;
    phase_ = Phase::connecting;
    out.push_back(SioEvent{SioEvent::Kind::send, connect_packet_});
    return out;
  }

  if (phase_ == Phase::connecting) {
    switch (p.kind) {
      case K::sio_connect: {
        phase_ = Phase::open;
        SioEvent e{SioEvent::Kind::connected, p.sid};
        e.max_payload = max_payload_;
        out.push_back(std::move(e));
        // The server pings within its interval from now on.
        out.push_back(arm(now));
        return out;
      }
      case K::sio_connect_error:
        return end(SioEvent::Kind::closed,
                   p.message.empty() ? "connection refused by the server" : core::peer_text(p.message));
      // Answered without arming the watchdog: on_tick() ignores the deadline until the phase is
      // open, so the caller must bound the handshake's time.
      case K::ping:
        out.push_back(SioEvent{SioEvent::Kind::pong, std::string(eio::PONG)});
        return out;
      case K::close:
      case K::sio_disconnect:
        return end(SioEvent::Kind::closed,
                   "server at " + authority_ + " closed the session during the handshake");
      case K::malformed:
        return end(SioEvent::Kind::malformed, "malformed packet from " + authority_ + ": " + p.message);
      default:
        return out;
    }
  }

  switch (p.kind) {
    case K::ping:
      // Only a ping moves the deadline; other packets, even a steady flow of them, do not extend
      // it.
      out.push_back(arm(now));
      out.push_back(SioEvent{SioEvent::Kind::pong, std::string(eio::PONG)});
      return out;
    case K::close:
      return end(SioEvent::Kind::closed, "the server closed the session");
    case K::sio_disconnect:
      return end(SioEvent::Kind::closed, "the server disconnected this client");
    case K::sio_connect_error:
      return end(SioEvent::Kind::closed, "the server refused the session: " + core::peer_text(p.message));
    case K::malformed:
      return end(SioEvent::Kind::malformed, "malformed packet from the server (" + p.message + ")");
    default:
      return out;
  }
}

std::vector<SioEvent> SioProtocol::on_tick(Clock::time_point now) {
  // A tick from an older timer is harmless: with a 45 s limit and pings at 0 s and 25 s, a tick at
  // 45 s finds the deadline at 70 s.
  if (phase_ != Phase::open || now < deadline_) return {};
  return end(SioEvent::Kind::closed, "no ping from the server for " + seconds_text(ping_limit()));
}

}  // namespace sio
