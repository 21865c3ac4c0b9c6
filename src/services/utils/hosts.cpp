// Host enumeration: a CIDR text expanded into its host addresses. Nothing is sent.
#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "core/console.hpp"
#include "services/utils/utils.hpp"

namespace services::utils {
namespace {

// The text for a failure message: quoted, cut to a readable length, control characters
// escaped so that the message stays on one console line.
std::string quoted(std::string_view text) {
  constexpr std::size_t shown = 64;
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text.substr(0, shown)) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      out += "\\x";
      out += HEX_DIGITS[u >> 4];
      out += HEX_DIGITS[u & 0xF];
    } else {
      out += c;
    }
  }
  out += text.size() > shown ? "...\"" : "\"";
  return out;
}

// Reads a run of decimal digits of at most `max_digits` at the front of `text`.
std::optional<unsigned> take_number(std::string_view& text, std::size_t max_digits) {
  std::size_t n = 0;
  unsigned value = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    if (n == max_digits) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[n] - '0');
    ++n;
  }
  if (n == 0) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

std::uint32_t mask_of(int prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

std::string dotted(std::uint32_t a) {
  std::string s;
  s.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    s += std::to_string((a >> shift) & 0xFF);
    if (shift) s += '.';
  }
  return s;
}

}  // namespace

Ipv4Network parse_ipv4_network(std::string_view text, bool bare_address_is_host) {
  const auto fail = [&](const std::string& why) -> Ipv4Network {
    throw std::invalid_argument(quoted(text) + " is not an IPv4 network: " + why);
  };
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos && !bare_address_is_host) return fail("no \"/\" and prefix length");
  std::string_view address = text.substr(0, slash);
  std::string_view prefix = slash == std::string_view::npos ? std::string_view("32") : text.substr(slash + 1);

  Ipv4Network net;
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      if (address.empty() || address.front() != '.')
        return fail("the address needs four dot-separated octets");
      address.remove_prefix(1);
    }
    const std::string_view rest = address;
    const auto octet = take_number(address, 3);
    if (!octet) return fail("the address needs four octets of one to three decimal digits");
    if (rest.size() - address.size() > 1 && rest.front() == '0') {
      return fail("octet " + std::string(rest.substr(0, rest.size() - address.size())) +
                  " has a leading zero");
    }
    if (*octet > 255) return fail("octet " + std::to_string(*octet) + " is above 255");
    net.address = (net.address << 8) | *octet;
  }
  if (!address.empty()) return fail("unexpected text after the fourth octet");

  const auto length = take_number(prefix, 2);
  if (!length || !prefix.empty()) return fail("the prefix length must be one or two decimal digits");
  if (*length > 32) return fail("prefix length " + std::to_string(*length) + " is above 32");
  net.prefix = static_cast<int>(*length);
  return net;
}

std::optional<std::uint32_t> parse_ipv4_address(std::string_view text) noexcept {
  if (text.empty() || text.find('/') != std::string_view::npos) return std::nullopt;
  try {
    return parse_ipv4_network(text, true).address;
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<std::string> arp_scan(std::string_view ip_range, int widest_prefix,
                                  std::string_view own_address) {
  core::print_line("Scanning subnet: " + std::string(ip_range) + "...");
  Ipv4Network net;
  try {
    net = parse_ipv4_network(ip_range);
  } catch (const std::exception& e) {
    core::print_line(std::string("Error parsing IP range: ") + e.what());
    return {};
  }
  widest_prefix = std::clamp(widest_prefix, 0, 32);

  const std::uint64_t base = net.address & mask_of(net.prefix);
  const std::uint64_t last = base | ~mask_of(net.prefix);
  std::uint64_t first_host = base, last_host = last;
  if (net.prefix < 31) {
    ++first_host;
    --last_host;
  }
  if (net.prefix < widest_prefix) {
    // The block of the computer's own address when it lies in this network: that is where
    // this computer's neighbours, and so its PLCs, are.
    std::uint32_t anchor = net.address;
    if (const auto own = parse_ipv4_address(own_address); own && net.contains(*own)) anchor = *own;
    const std::uint64_t block = anchor & mask_of(widest_prefix);
    const std::uint64_t block_last = block | ~mask_of(widest_prefix);
    core::print_line("Subnet " + dotted(static_cast<std::uint32_t>(base)) + "/" + std::to_string(net.prefix) +
                     " is wider than /" + std::to_string(widest_prefix) + ": scanning " +
                     dotted(static_cast<std::uint32_t>(block)) + "/" + std::to_string(widest_prefix) +
                     " only");
    first_host = std::max(first_host, block);
    last_host = std::min(last_host, block_last);
  }

  std::vector<std::string> hosts;
  if (first_host <= last_host) {
    hosts.reserve(static_cast<std::size_t>(last_host - first_host + 1));
    for (std::uint64_t a = first_host; a <= last_host; ++a)
      hosts.push_back(dotted(static_cast<std::uint32_t>(a)));
  }
  core::print_line("\n[+] Found " + std::to_string(hosts.size()) + " IPs in range");
  return hosts;
}

}  // namespace services::utils
