// Takes the input twice: as a run of ARP packets (each preceded by one length byte) whose
// senders go into a live set of 8 entries on 10.80.0.0/16, and whole as a neighbour-table
// listing. The set never outgrows its bound, holds only addresses that count, and every address
// it reports as new is live right after.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "services/plc/live_hosts.hpp"

namespace plc = services::plc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  plc::LiveHosts live(services::utils::parse_ipv4_network("10.80.0.0/16"), 0x0a500001, 8, 600s);
  auto now = plc::LiveHosts::Clock::time_point{} + 1h;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
    const std::span<const std::uint8_t> packet(data + at + 1, length);
    at += 1 + length;
    if (const auto sender = plc::arp_sender(packet)) {
      const bool fresh = live.note(*sender, now, plc::arp_announcement(packet));
      if (fresh && !live.is_live(*sender, now)) std::abort();
      if (fresh && !live.counts(*sender)) std::abort();
    }
    if (live.size() > 8) std::abort();
    now += 7s;
  }
  const std::string_view listing(reinterpret_cast<const char*>(data), size);
  const auto neighbours = plc::complete_neighbours(listing, 16);
  if (neighbours.size() > 16) std::abort();
  for (std::uint32_t a : neighbours) live.note(a, now);
  if (live.size() > 8) std::abort();
  return 0;
}
