#pragma once
// Engine.IO 4 and Socket.IO 5 packets as carried in WebSocket text messages, socket-free.
//
// parse_packet() classifies one message from the server; it never throws and never keeps
// references into its input beyond the returned value's lifetime of that input.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace sio::eio {

struct Packet {
  enum class Kind {
    open,   // Engine.IO handshake: sid, ping_interval, ping_timeout, max_payload
    close,  // Engine.IO close
    ping,   // Engine.IO ping: answer with pong
    pong,
    noop,
    sio_connect,        // Socket.IO CONNECT ack on the main namespace: sid
    sio_connect_error,  // Socket.IO CONNECT_ERROR: message
    sio_disconnect,     // the server disconnected this socket
    sio_other,          // events, acks, other namespaces: nothing for the link to do
    malformed,          // error holds why
  } kind = Kind::malformed;
  std::string sid;
  std::string message;  // CONNECT_ERROR text, or why the packet is malformed
  std::chrono::milliseconds ping_interval{0};
  std::chrono::milliseconds ping_timeout{0};
  std::size_t max_payload = 0;
};

// The open, CONNECT and CONNECT_ERROR packets are parsed up to this size; larger ones, and JSON
// nested deeper than the protocol needs, are malformed.
inline constexpr std::size_t MAX_PARSED_PACKET = 4096;
Packet parse_packet(std::string_view text);

// "40" followed by the auth payload (nothing for null).
std::string connect_packet(const core::Json& auth);
// Appends 42["event",<payload JSON>] with the payload in the system's number rules.
void append_event_packet(std::string& out, std::string_view event, const core::Json& payload);
void append_event_packet_text(std::string& out, std::string_view event, std::string_view payload_json);

inline constexpr std::string_view PONG = "3";

}  // namespace sio::eio
