/*
 * Turns one text message from the server into a Packet, and builds the outgoing connect and event
 * texts. parse_packet() picks the Engine.IO type from the first character and hands messages of
 * type 4, without that digit, to parse_socketio(), which does the same one layer down. JSON is
 * parsed only for the handshake and the connection replies, after a size check; input that is
 * refused comes back as a malformed Packet with the reason in message. The functions share no
 * state.
 */
#include "sio/engine_packet.hpp"

namespace sio::eio {
namespace {

Packet malformed(std::string why) {
  Packet p;
  p.kind = Packet::Kind::malformed;
  p.message = std::move(why);
  return p;
}

// The server's JSON, or a discarded value when it is malformed or nested deeper than any packet
// of the protocol (refused before any value is built).
constexpr int MAX_NESTING = 32;
core::Json parse_json(std::string_view text) { return core::parse_json_within(text, MAX_NESTING); }

// The packets whose JSON the link parses (open, CONNECT, CONNECT_ERROR) are small; a larger one
// is refused unread.
Packet too_large(const char* what) {
  return malformed(std::string(what) + " larger than " + std::to_string(MAX_PARSED_PACKET) + " bytes");
}

// A JSON object or nothing; malformed text gives a discarded value.
core::Json parse_object(std::string_view text) {
  core::Json j = parse_json(text);
  if (j.is_discarded() || !j.is_object()) return core::Json(core::Json::value_t::discarded);
  return j;
}

// Clears ok when the key is missing, not an integer or outside 1 to 86,400,000 ms (a day), and
// leaves it alone otherwise, so one flag can gather several calls.
std::chrono::milliseconds positive_ms(const core::Json& j, const char* key, bool& ok) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer() || it->get<std::int64_t>() <= 0 ||
      it->get<std::int64_t>() > 24LL * 3600 * 1000) {
    ok = false;
    return std::chrono::milliseconds{0};
  }
  return std::chrono::milliseconds{it->get<std::int64_t>()};
}

Packet parse_socketio(std::string_view s) {
  if (s.empty()) return malformed("empty Socket.IO packet");
  const char type = s[0];
  if (type < '0' || type > '6') return malformed("unknown Socket.IO packet type");
  s.remove_prefix(1);
  // Binary packets carry an attachment count and a dash; the link takes none of them.
  if (type == '5' || type == '6') {
    Packet p;
    p.kind = Packet::Kind::sio_other;
    return p;
  }
  bool main_namespace = true;
  // For /admin,{} the namespace is /admin and the body {}; without a comma the rest is all
  // namespace and the body is empty. A packet with no leading slash belongs to the main namespace.
  if (!s.empty() && s[0] == '/') {
    const auto comma = s.find(',');
    const std::string_view nsp = s.substr(0, comma);
    main_namespace = nsp == "/";
    s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
  }
  Packet p;
  if (!main_namespace) {
    p.kind = Packet::Kind::sio_other;
    return p;
  }
  switch (type) {
    case '0': {
      if (s.size() > MAX_PARSED_PACKET) return too_large("CONNECT packet");
      const core::Json j = parse_object(s);
      if (j.is_discarded()) return malformed("CONNECT packet without a JSON object");
      auto it = j.find("sid");
      if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return malformed("CONNECT packet without a session id");
      p.kind = Packet::Kind::sio_connect;
      p.sid = it->get<std::string>();
      return p;
    }
    case '1':
      p.kind = Packet::Kind::sio_disconnect;
      return p;
    case '4': {
      if (s.size() > MAX_PARSED_PACKET) return too_large("CONNECT_ERROR packet");
      p.kind = Packet::Kind::sio_connect_error;
      // The refusal stands whatever the body holds: text that does not parse falls through to the
      // fixed message, and an object without a message key leaves it empty.
      const core::Json j = parse_json(s);
      if (j.is_object()) {
        auto it = j.find("message");
        if (it != j.end() && it->is_string())
          p.message = it->get<std::string>();
        else if (it != j.end())
          p.message = core::to_json_text(*it);
      } else if (j.is_string()) {
        p.message = j.get<std::string>();
      } else {
        p.message = "connection refused by the server";
      }
      return p;
    }
    // Types 2 and 3 end up here, so an event's payload is never parsed.
    default:
      p.kind = Packet::Kind::sio_other;
      return p;
  }
}

}  // namespace

Packet parse_packet(std::string_view text) {
  if (text.empty()) return malformed("empty Engine.IO packet");
  Packet p;
  switch (text[0]) {
    case '0': {
      if (text.size() - 1 > MAX_PARSED_PACKET) return too_large("Engine.IO open packet");
      const core::Json j = parse_object(text.substr(1));
      if (j.is_discarded()) return malformed("Engine.IO open packet without a JSON object");
      bool ok = true;
      // Both times are read before ok is tested; either one failing refuses the handshake, while
      // sid and maxPayload below are optional and keep their defaults of empty and 0.
      p.ping_interval = positive_ms(j, "pingInterval", ok);
      p.ping_timeout = positive_ms(j, "pingTimeout", ok);
      if (!ok) return malformed("Engine.IO open packet without valid ping times");
      if (auto it = j.find("sid"); it != j.end() && it->is_string()) p.sid = it->get<std::string>();
      if (auto it = j.find("maxPayload"); it != j.end() && it->is_number_unsigned())
        p.max_payload = it->get<std::size_t>();
      p.kind = Packet::Kind::open;
      return p;
    }
    case '1':
      p.kind = Packet::Kind::close;
      return p;
    case '2':
      p.kind = Packet::Kind::ping;
      return p;
    case '3':
      p.kind = Packet::Kind::pong;
      return p;
    case '4':
      return parse_socketio(text.substr(1));
    case '5':
    case '6':
      p.kind = Packet::Kind::noop;
      return p;
    default:
      return malformed("unknown Engine.IO packet type");
  }
}

std::string connect_packet(const core::Json& auth) {
  std::string out = "40";
  if (!auth.is_null()) core::append_json_text(out, auth);
  return out;
}

// Appends to what out already holds: event tick with payload {"a":1} adds 42["tick",{"a":1}].
void append_event_packet(std::string& out, std::string_view event, const core::Json& payload) {
  out += "42[";
  core::append_json_string(out, event);
  out += ',';
  core::append_json_text(out, payload);
  out += ']';
}

// The payload is copied in as it stands, so it must already be exactly one valid JSON value; only
// the event name is encoded here.
void append_event_packet_text(std::string& out, std::string_view event, std::string_view payload_json) {
  out += "42[";
  core::append_json_string(out, event);
  out += ',';
  out += payload_json;
  out += ']';
}

}  // namespace sio::eio
