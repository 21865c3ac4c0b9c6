// The heap the upstream queue holds during a long outage of many small events, against its byte
// bound: the queue counts each event's packet and header, and the heap (malloc's own count of
// bytes in use) should stay close to that, not a multiple of it.
//
//   outbox_memory [bound in MiB=8] [events=2000000]
#include <malloc.h>

#include <cstdio>
#include <string>

#include "sio/outbox.hpp"

int main(int argc, char** argv) {
  const std::size_t bound = (argc > 1 ? std::stoul(argv[1]) : 8) << 20;
  const std::size_t events = argc > 2 ? std::stoul(argv[2]) : 2'000'000;
  const std::size_t heap_before = ::mallinfo2().uordblks;
  sio::Outbox box(bound);
  std::string packet = R"(42["e",{"key":"k","value":)";
  const std::size_t base = packet.size();
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < events; ++i) {
    packet.resize(base);
    packet += std::to_string(i % 1000);
    packet += "}]";
    box.push_text(packet);
    dropped += box.enforce_bound();
  }
  const std::size_t heap = ::mallinfo2().uordblks - heap_before;
  std::printf("bound            %zu bytes\n", bound);
  std::printf("events pushed    %zu, dropped %zu, queued %zu\n", events, dropped, box.size());
  std::printf("queue bytes      %zu (packets and headers)\n", box.bytes());
  std::printf("queue memory     %zu (its blocks)\n", box.memory());
  std::printf("heap in use      %zu, %.3f of the bound (goal: at most 1.031)\n", heap,
              static_cast<double>(heap) / static_cast<double>(bound));
  return 0;
}
