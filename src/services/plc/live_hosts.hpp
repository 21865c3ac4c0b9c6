#pragma once
// Which addresses of the scanned subnet have shown life lately, and the readers of the signs:
// ARP packets that hosts send, and the kernel's neighbour table. Pure logic, no sockets: the
// watch (live_host_watch.hpp) feeds it what it reads.
//
// Everything here takes peer-controlled bytes: every frame and line is bounds-checked, the
// set is bounded (least recently seen address dropped first), and each call is constant time
// or linear in its own input.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "services/utils/utils.hpp"

namespace services::plc {

class LiveHosts {
 public:
  using Clock = std::chrono::steady_clock;

  // `subnet`: only its host addresses count (not the network or broadcast address of a
  // subnet wider than /31); `own_address` (0: none) never counts. At most `capacity` entries;
  // a sign of life lasts `ttl`.
  LiveHosts(services::utils::Ipv4Network subnet, std::uint32_t own_address, std::size_t capacity,
            Clock::duration ttl);

  // Records a sign of life of `address` at `now`. True when the address was not live until
  // now (never seen, or its last sign is older than ttl): the caller moves it ahead. False for
  // an address that does not count, and for one that was live already, except for an
  // `announcement` (the host announced its own address, as it does when it comes up) at least
  // ANNOUNCEMENT_GAP after the last one that counted: a PLC that restarts is news again.
  static constexpr Clock::duration ANNOUNCEMENT_GAP = std::chrono::seconds(10);
  bool note(std::uint32_t address, Clock::time_point now, bool announcement = false);
  bool is_live(std::uint32_t address, Clock::time_point now) const;
  bool counts(std::uint32_t address) const noexcept;
  std::size_t size() const noexcept { return by_address_.size(); }

 private:
  struct Seen {
    std::uint32_t address;
    Clock::time_point at;
    std::optional<Clock::time_point> announced;  // the last announcement that counted
  };
  std::uint32_t network_;
  std::uint32_t mask_;
  std::uint32_t own_;
  bool edges_are_hosts_;  // a /31 or /32: its first and last addresses are hosts
  std::size_t capacity_;
  Clock::duration ttl_;
  std::list<Seen> recent_;  // most recently seen first
  std::unordered_map<std::uint32_t, std::list<Seen>::iterator> by_address_;
};

// The sender address of an ARP request or reply for IPv4 over Ethernet, given the ARP packet
// without its link-layer header. None for anything else: a short or malformed packet, another
// hardware or protocol type, another operation, or the sender 0.0.0.0 of an address probe.
std::optional<std::uint32_t> arp_sender(std::span<const std::uint8_t> packet) noexcept;
// True for such a packet whose sender announces its own address: sender and target address the
// same (a gratuitous request or reply).
bool arp_announcement(std::span<const std::uint8_t> packet) noexcept;

// The addresses of the complete entries (a known hardware address) of a neighbour table as
// /proc/net/arp lists it, at most `max`, in listing order. Lines that do not read as an entry
// are skipped.
std::vector<std::uint32_t> complete_neighbours(std::string_view listing, std::size_t max);

}  // namespace services::plc
