#include "sio/url.hpp"

#include <algorithm>
#include <cctype>

#include "sio/server_link.hpp"

namespace sio {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

[[noreturn]] void bad(std::string_view url, std::string_view why) {
  throw LinkError("unusable server URL '" + std::string(url) + "': " + std::string(why));
}

bool is_host_char(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

bool has_control_or_space(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

}  // namespace

std::string ServerUrl::authority() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ServerUrl::host_header() const {
  const bool v6 = host.find(':') != std::string::npos;
  std::string h = v6 ? "[" + host + "]" : host;
  if (!default_port) h += ":" + std::to_string(port);
  return h;
}

std::string ServerUrl::websocket_target() const {
  std::string t = path_prefix + "/socket.io/?EIO=4&transport=websocket";
  if (!query.empty()) t += "&" + query;
  return t;
}

ServerUrl parse_server_url(std::string_view url) {
  ServerUrl out;
  if (url.empty()) bad(url, "empty");
  if (has_control_or_space(url)) bad(url, "contains blanks or control characters");
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) bad(url, "no scheme (expected http://, https://, ws:// or wss://)");
  const std::string scheme = lower(url.substr(0, colon));
  if (scheme == "http" || scheme == "ws") {
    out.secure = false;
    out.port = 80;
  } else if (scheme == "https" || scheme == "wss") {
    out.secure = true;
    out.port = 443;
  } else {
    bad(url, "unsupported scheme '" + scheme + "'");
  }
  std::string_view rest = url.substr(colon + 3);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view path_query =
      auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  if (authority.find('@') != std::string_view::npos)
    bad(url, "user credentials in the URL are not supported");
  if (authority.empty()) bad(url, "no host");

  std::string_view port_text;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) bad(url, "unterminated IPv6 address");
    out.host = std::string(authority.substr(1, close - 1));
    if (out.host.empty() || !std::all_of(out.host.begin(), out.host.end(), [](unsigned char c) {
          return std::isxdigit(c) || c == ':' || c == '.';
        }))
      bad(url, "invalid IPv6 address");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') bad(url, "invalid text after the IPv6 address");
      port_text = after.substr(1);
      if (port_text.empty()) bad(url, "empty port");
    }
  } else {
    const auto pc = authority.rfind(':');
    std::string_view host = authority;
    if (pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port_text = authority.substr(pc + 1);
      if (port_text.empty()) bad(url, "empty port");
    }
    if (host.empty()) bad(url, "no host");
    if (!std::all_of(host.begin(), host.end(), [](unsigned char c) { return is_host_char(c); }))
      bad(url, "invalid host name '" + std::string(host) + "'");
    out.host = lower(host);
  }
  if (!port_text.empty()) {
    if (port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](unsigned char c) { return std::isdigit(c); }))
      bad(url, "invalid port '" + std::string(port_text) + "'");
    const unsigned long p = std::stoul(std::string(port_text));
    if (p == 0 || p > 65535) bad(url, "port out of range '" + std::string(port_text) + "'");
    out.default_port = p == out.port;
    out.port = static_cast<std::uint16_t>(p);
  }

  std::string_view path = path_query;
  if (const auto q = path_query.find('?'); q != std::string_view::npos) {
    path = path_query.substr(0, q);
    out.query = std::string(path_query.substr(q + 1));
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  out.path_prefix = std::string(path);
  return out;
}

}  // namespace sio
