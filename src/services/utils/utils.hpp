#pragma once
// Local subnet discovery and host enumeration.
//
// Every operation here is a plain blocking call that keeps no state; any thread may call
// any of them. The subnet operations never throw: they print their own failure line
// (core::print_line) and give no subnet. arp_scan prints its progress lines and gives an
// empty list for text it cannot parse.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace services::utils {

// ---------------------------------------------------------------------------------------
// Subnet discovery

// The address the Windows variant connects its UDP socket to (a public DNS resolver). A UDP
// connect sends no datagram; it only makes the system pick the route and local address.
inline constexpr std::string_view DEFAULT_OUTBOUND_ADDRESS = "8.8.8.8";

// Windows: get_local_subnet_windows(); every other platform: get_local_subnet_iproute2().
std::optional<std::string> get_local_subnet();

// A subnet as discovery found it: the CIDR text exactly as the source wrote it, and this
// computer's own IPv4 address on it (dotted decimal; empty when it could not be told).
// Implicit from the text alone, so that a plain subnet text stands in for one.
struct LocalSubnet {
  LocalSubnet(std::string cidr_text, std::string own_address = {})  // NOLINT(google-explicit-constructor)
      : cidr(std::move(cidr_text)), local_address(std::move(own_address)) {}
  std::string cidr;
  std::string local_address;
  bool operator==(const LocalSubnet&) const = default;
};

// get_local_subnet() with the computer's own address on the subnet: for the routing table,
// the matching route's "src" address, or else the first IPv4 address of the interface that
// the route names (one inside the route's network when it has one). Prints and fails like
// get_local_subnet().
std::optional<LocalSubnet> find_local_subnet();
std::optional<LocalSubnet> find_local_subnet_iproute2(
    const std::optional<std::string>& search_path = std::nullopt);

// Runs `ip route` (the program `ip` found through the executable search path, started with
// an argument vector, never through a shell), waits for it without a time-out and takes
// the subnet from its listing (see RouteListingScanner). Its standard error is left alone
// and reaches ours. A program that cannot be found or started, a non-zero exit status or
// output that is not UTF-8 prints "Error retrieving subnet: <why>" and gives no subnet.
//
// `search_path` replaces the process's PATH for finding `ip` (same syntax: directories
// joined by ':'). Empty and relative entries are skipped, so the working directory is never
// searched. Without it: PATH, or the system's default path when PATH is unset.
std::optional<std::string> get_local_subnet_iproute2(
    const std::optional<std::string>& search_path = std::nullopt);

// Connects an IPv4 UDP socket to `outbound_address`, port 80 (nothing is sent), and builds
// the subnet from the local address the system chose (subnet_from_local_address). A failure
// prints "Error retrieving subnet (Windows): <why>" and gives no subnet. Portable: it runs
// on Linux too, where tests point it at a loopback or network-namespace address.
std::optional<std::string> get_local_subnet_windows(
    std::string_view outbound_address = DEFAULT_OUTBOUND_ADDRESS);

// The /24 guess of the Windows variant: "10.20.30.41" gives "10.20.30.0/24". Empty text,
// text beginning "127." or "169." (the whole first octet 169), and text without three dots
// give no subnet.
std::optional<std::string> subnet_from_local_address(std::string_view local_address);

// Finds the subnet in a routing-table listing as `ip route` prints it. The subnet is the
// first group of the first match, from the top, of
//   (\d{1,3}(?:\.\d{1,3}){3}/\d{1,2}) dev (?!docker)([^\s]+) .* scope link
// where a match never spans two lines: the listing is searched line by line (lines end at
// a line feed only; a carriage return or any other character inside a line is matched by
// "." like the rest). "\d" is 0-9 and "\s" the ASCII white space (space, \t, \n, \v, \f,
// \r); other bytes, those of multi-byte UTF-8 characters included, count as non-blank.
//
// Feed the listing in chunks of any size, then call finish(). Memory stays bounded by the
// longest line (at most MAX_LINE_BYTES) whatever the listing's length. feed() and finish()
// throw std::runtime_error for bytes that are not valid UTF-8 and for a line that is too
// long; the whole listing is always checked, also after a match was found.
class RouteListingScanner {
 public:
  static constexpr std::size_t MAX_LINE_BYTES = 1 << 20;

  void feed(std::string_view chunk);
  // The subnet text of the first matching line, or none when no line matched.
  std::optional<std::string> finish();
  // Of the first matching line (empty before finish() or without a match): the device name
  // (the second group), and the address after its "src" item, when the line has one that
  // is a dotted-decimal IPv4 address.
  const std::string& device() const noexcept { return device_; }
  const std::string& source_address() const noexcept { return source_address_; }

 private:
  void take_line(std::string_view line);

  std::string partial_;  // the current line, up to its line feed
  std::size_t line_number_ = 0;
  std::size_t offset_ = 0;  // bytes of the listing before partial_
  std::optional<std::string> subnet_;
  std::string device_;
  std::string source_address_;
};

// The whole listing at once; throws as RouteListingScanner does.
std::optional<std::string> find_subnet_in_route_listing(std::string_view listing);

// ---------------------------------------------------------------------------------------
// Host enumeration

// The widest network arp_scan expands in full. Every host address becomes one device task
// with its own OPC UA connection attempts, so a /8 (16,777,214 addresses) or a /0 would
// exhaust memory and flood the plant network. A wider network is narrowed to the /16 block
// that holds the computer's own address when the caller gives it (10.0.0.0/8 with the own
// address 10.20.30.41 scans 10.20.0.0 to 10.20.255.255), otherwise the address written in
// the text (its host bits, or the network's first /16 for a bare network address). A line
// names the chosen block before the count line.
inline constexpr int WIDEST_SCANNED_PREFIX = 16;

// Prints "Scanning subnet: <ip_range>...", parses `ip_range` as an IPv4 network (dotted
// decimal address of four octets 0..255 without leading zeros, "/", a prefix 0..32 of one
// or two digits; host bits are allowed and cleared) and returns its host addresses in
// ascending order: those strictly between network and broadcast address, both addresses of
// a /31, the one address of a /32. Then prints "\n[+] Found <n> IPs in range". Text that is
// not such a network prints "Error parsing IP range: <why>" instead and gives an empty list.
// Networks wider than `widest_prefix` are narrowed as told at WIDEST_SCANNED_PREFIX, and
// the narrowing is announced by "Subnet <network> is wider than /<widest_prefix>: scanning
// <block> only"; `widest_prefix` is clamped to 0..32. `own_address` (dotted decimal) picks
// the block when it is an address inside the network; otherwise it is not used.
std::vector<std::string> arp_scan(std::string_view ip_range, int widest_prefix = WIDEST_SCANNED_PREFIX,
                                  std::string_view own_address = {});

// An IPv4 network as arp_scan reads it: four octets 0..255 without leading zeros, "/", a
// prefix length 0..32 of one or two digits; host bits are kept in `address`. Text without
// "/" is read as a single address (/32) when `bare_address_is_host` is true. Throws
// std::invalid_argument with a readable text (the input quoted, escaped and shortened).
struct Ipv4Network {
  std::uint32_t address = 0;  // as written, host bits included
  int prefix = 0;
  std::uint32_t mask() const noexcept { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }
  bool contains(std::uint32_t a) const noexcept { return (a & mask()) == (address & mask()); }
};
Ipv4Network parse_ipv4_network(std::string_view text, bool bare_address_is_host = false);
// A dotted-decimal IPv4 address as a number; none for any other text.
std::optional<std::uint32_t> parse_ipv4_address(std::string_view text) noexcept;

}  // namespace services::utils
