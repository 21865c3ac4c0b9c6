// The heap the upstream queue holds during a long outage, against its byte bound: the queue
// counts each event's packet and header, and the heap (malloc's own count of bytes in use)
// should stay close to that, not a multiple of it, whatever the packets' sizes and however the
// drops fall between sources. Also the number of events the bound holds (the outage figures).
//
//   outbox_memory [bound in MiB=8] [events=2000000] [packet bytes=35] [sources=1]
//
// With 2 sources or more, every tenth event comes from a quiet source and the others from a
// flooding one: drops then fall behind the quiet source's events, in the middle of the queue.
#include <malloc.h>

#include <cstdio>
#include <string>

#include "sio/outbox.hpp"

int main(int argc, char** argv) {
  const std::size_t bound = (argc > 1 ? std::stoul(argv[1]) : 8) << 20;
  const std::size_t events = argc > 2 ? std::stoul(argv[2]) : 2'000'000;
  const std::size_t size = argc > 3 ? std::stoul(argv[3]) : 35;
  const std::size_t sources = argc > 4 ? std::stoul(argv[4]) : 1;
  const std::size_t heap_before = ::mallinfo2().uordblks;
  std::size_t peak_memory = 0, quiet_pushed = 0;
  {
    sio::Outbox box(bound);
    // A Socket.IO event packet of about `size` bytes.
    std::string packet = R"(42["e",{"key":"k","value":)";
    const std::size_t base = packet.size();
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < events; ++i) {
      packet.resize(base);
      packet += std::to_string(i % 1000);
      packet += "}]";
      if (packet.size() < size) packet.insert(base - 1, size - packet.size(), 'k');  // a longer key
      const bool quiet = sources > 1 && i % 10 == 0;
      const auto source = static_cast<sio::Outbox::Source>(quiet ? 2 : 1);
      quiet_pushed += quiet;
      box.push_text(packet, sio::Outbox::coarse_now(), source);
      dropped += box.enforce_bound();
      if (box.memory() > peak_memory) peak_memory = box.memory();
    }
    const std::size_t heap = ::mallinfo2().uordblks - heap_before;
    std::printf("bound            %zu bytes\n", bound);
    std::printf("packet           %zu bytes (%zu stored)\n", packet.size(),
                sio::Outbox::stored_size(packet.size()));
    std::printf("events pushed    %zu, dropped %zu, queued %zu\n", events, dropped, box.size());
    if (sources > 1) std::printf("quiet source     %zu pushed, %zu queued\n", quiet_pushed, box.size_of(2));
    std::printf("queue bytes      %zu (packets and headers)\n", box.bytes());
    std::printf("queue memory     %zu (its blocks), peak %zu: %.3f of the bound (goal: at most 1.25)\n",
                box.memory(), peak_memory, static_cast<double>(peak_memory) / static_cast<double>(bound));
    std::printf("heap in use      %zu, %.3f of the bound\n", heap,
                static_cast<double>(heap) / static_cast<double>(bound));
  }
  return 0;
}
