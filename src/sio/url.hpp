#pragma once
// Server URL of the link: http, https, ws or wss, host (name, IPv4 or [IPv6]), optional port,
// optional path prefix and query. Pure text handling; no lookup.
#include <cstdint>
#include <string>
#include <string_view>

namespace sio {

struct ServerUrl {
  bool secure = false;     // https or wss
  std::string host;        // without brackets for IPv6 literals
  std::uint16_t port = 0;  // the scheme's default when the URL names none
  bool default_port = true;
  std::string path_prefix;  // "" or "/prefix" (no trailing slash)
  std::string query;        // without '?', possibly empty

  // "host:port" as written in errors (IPv6 in brackets).
  std::string authority() const;
  // The Host header: the port is left out when it is the scheme's default.
  std::string host_header() const;
  // Request target of the Engine.IO WebSocket endpoint, the URL's own query kept.
  std::string websocket_target() const;
};

// Throws sio::LinkError with a readable text when the URL cannot be used.
ServerUrl parse_server_url(std::string_view url);

}  // namespace sio
