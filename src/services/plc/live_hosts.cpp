/*
 * Remembers which hosts of a subnet have lately shown life, and extracts such signs from ARP
 * packets and from the kernel's neighbour listing. The parsers yield addresses in host byte order;
 * LiveHosts::note filters and dates them, and is_live compares that date with the ttl. A list
 * ordered by last sighting and a map from address to list node change together, so neither lookup
 * nor eviction searches the list.
 */
#include "services/plc/live_hosts.hpp"

#include <charconv>

namespace services::plc {

// A capacity of 0 becomes 1, since note would otherwise evict from an empty list.
LiveHosts::LiveHosts(services::utils::Ipv4Network subnet, std::uint32_t own_address, std::size_t capacity,
                     Clock::duration ttl)
    : network_(subnet.address & subnet.mask()),
      mask_(subnet.mask()),
      own_(own_address),
      edges_are_hosts_(subnet.prefix >= 31),
      capacity_(capacity == 0 ? 1 : capacity),
      ttl_(ttl) {}

bool LiveHosts::counts(std::uint32_t address) const noexcept {
  if ((address & mask_) != network_) return false;
  if (own_ != 0 && address == own_) return false;
  // In a /24 this rejects host parts 0 and 255; a /31 or /32 has no such reserved edges.
  if (!edges_are_hosts_ && (address == network_ || address == (network_ | ~mask_))) return false;
  return true;
}

bool LiveHosts::note(std::uint32_t address, Clock::time_point now, bool announcement) {
  if (!counts(address)) return false;
  if (auto it = by_address_.find(address); it != by_address_.end()) {
    Seen& seen = *it->second;
    // An expired entry may still be stored; at an age of exactly ttl_ it is news here and no
    // longer live in is_live.
    bool news = now - seen.at >= ttl_;
    // An announcement repeated within ANNOUNCEMENT_GAP is not news, yet still renews the sighting
    // below.
    if (announcement && (news || !seen.announced || now - *seen.announced >= ANNOUNCEMENT_GAP)) {
      seen.announced = now;
      news = true;
    }
    seen.at = now;
    // Splicing moves the node without invalidating the iterator that the map holds.
    recent_.splice(recent_.begin(), recent_, it->second);
    return news;
  }
  if (by_address_.size() >= capacity_) {
    // The key is read from the oldest node, so the map entry must go before the node does.
    by_address_.erase(recent_.back().address);
    recent_.pop_back();
  }
  recent_.push_front(Seen{address, now, announcement ? std::optional(now) : std::nullopt});
  by_address_.emplace(address, recent_.begin());
  return true;
}

bool LiveHosts::is_live(std::uint32_t address, Clock::time_point now) const {
  auto it = by_address_.find(address);
  return it != by_address_.end() && now - it->second->at < ttl_;
}

std::optional<std::uint32_t> arp_sender(std::span<const std::uint8_t> p) noexcept {
  // htype(2) ptype(2) hlen(1) plen(1) oper(2) sha(6) spa(4) tha(6) tpa(4)
  constexpr std::size_t ARP_IPV4_ETHERNET = 28;
  if (p.size() < ARP_IPV4_ETHERNET) return std::nullopt;
  auto u16 = [&](std::size_t at) { return static_cast<unsigned>(p[at] << 8 | p[at + 1]); };
  if (u16(0) != 1 || u16(2) != 0x0800 || p[4] != 6 || p[5] != 4) return std::nullopt;
  const unsigned oper = u16(6);
  if (oper != 1 && oper != 2) return std::nullopt;
  const std::uint32_t spa = std::uint32_t{p[14]} << 24 | std::uint32_t{p[15]} << 16 |
                            std::uint32_t{p[16]} << 8 | std::uint32_t{p[17]};
  // A zero sender address is an ARP probe: the host does not hold the address yet.
  if (spa == 0) return std::nullopt;
  return spa;
}

bool arp_announcement(std::span<const std::uint8_t> p) noexcept {
  // arp_sender comes first because it guarantees the 28 bytes that these indexes need.
  return arp_sender(p) && p[14] == p[24] && p[15] == p[25] && p[16] == p[26] && p[17] == p[27];
}

namespace {

// The next blank-separated field of `line` from `pos`.
std::string_view next_field(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
  return line.substr(start, pos - start);
}

}  // namespace

std::vector<std::uint32_t> complete_neighbours(std::string_view listing, std::size_t max) {
  // IP address, HW type, Flags, HW address, Mask, Device; Flags holds 0x2 once complete.
  constexpr unsigned COMPLETE = 0x2;
  std::vector<std::uint32_t> out;
  std::size_t line_start = 0;
  while (line_start < listing.size() && out.size() < max) {
    std::size_t end = listing.find('\n', line_start);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view line = listing.substr(line_start, end - line_start);
    line_start = end + 1;
    std::size_t pos = 0;
    const std::string_view ip = next_field(line, pos);
    const std::string_view hw_type = next_field(line, pos);
    const std::string_view flags = next_field(line, pos);
    const std::optional<std::uint32_t> address = services::utils::parse_ipv4_address(ip);
    // Ten characters are 0x plus eight hex digits, which fit 32 bits.
    if (!address || hw_type.empty() || !flags.starts_with("0x") || flags.size() > 10) continue;
    unsigned value = 0;
    auto [p, ec] = std::from_chars(flags.data() + 2, flags.data() + flags.size(), value, 16);
    if (ec != std::errc() || p != flags.data() + flags.size()) continue;
    // Flags 0x6 pass, as bit 0x2 is set; 0x0 does not.
    if (value & COMPLETE) out.push_back(*address);
  }
  return out;
}

}  // namespace services::plc
