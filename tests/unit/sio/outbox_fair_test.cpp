// The queue during an outage with two sources, one of them flooding: the quiet source loses
// nothing until the flooding one has come down to its share, and what stays keeps its order.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "sio/outbox.hpp"

namespace {

using sio::Outbox;

struct Case {
  const char* name;
  std::size_t bound;
  std::size_t flood_len, flood_per_round, flood_from;  // packets of the flooding source each round
  std::size_t quiet_len, quiet_every;                  // one packet of the quiet source every n rounds
  std::size_t rounds;
  bool quiet_loses;  // its packets outgrow half the bound
};

constexpr Outbox::Source FLOOD = 1, QUIET = 2;

// A packet that names its source and number, padded to `len`.
std::string packet(char source, std::size_t n, std::size_t len) {
  std::string p = std::string(1, source) + std::to_string(n) + ":";
  p.resize(std::max(len, p.size()), '.');
  return p;
}

TEST(OutboxFairness, AQuietSourceLosesNothingUntilTheFloodHasLostItsShare) {
  const Case cases[] = {
      {"small flood beside a quiet PLC", 256 << 10, 100, 50, 0, 100, 2, 1000, false},
      {"flood of packets over half a block", 1 << 20, 40'000, 1, 0, 150, 1, 2000, false},
      {"the flood starts once the quiet source has queued for a while", 256 << 10, 120, 40, 300, 90, 1, 800,
       false},
      {"the quiet source sends large packets and outgrows its half", 1 << 20, 60, 200, 0, 20'000, 5, 500,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outbox box(c.bound);
    const auto t0 = Outbox::Clock::now();
    std::size_t flood_n = 0, quiet_n = 0, quiet_lost = 0;
    auto check = [&] {
      box.enforce_bound();
      const std::size_t lost = quiet_n - box.size_of(QUIET);
      if (lost > quiet_lost) {
        // The quiet source lost a packet only while it held at least as much as the flood.
        EXPECT_LE(box.bytes_of(FLOOD), box.bytes_of(QUIET) + Outbox::stored_size(c.quiet_len))
            << "after " << flood_n << " flood packets";
        quiet_lost = lost;
      }
      EXPECT_LE(box.bytes(), c.bound);
    };
    for (std::size_t round = 0; round < c.rounds; ++round) {
      const auto now = t0 + std::chrono::milliseconds(round);
      if (round % c.quiet_every == 0) {
        box.push_text(packet('q', quiet_n++, c.quiet_len), now, QUIET);
        check();
      }
      for (std::size_t i = 0; round >= c.flood_from && i < c.flood_per_round; ++i) {
        box.push_text(packet('f', flood_n++, c.flood_len), now, FLOOD);
        check();
      }
    }
    EXPECT_EQ(quiet_lost > 0, c.quiet_loses) << quiet_lost << " of " << quiet_n << " quiet packets lost";
    if (c.quiet_loses) {  // both hold about half the bound
      const std::size_t most = Outbox::stored_size(std::max(c.flood_len, c.quiet_len));
      EXPECT_LE(box.bytes_of(QUIET), box.bytes_of(FLOOD) + most);
      EXPECT_LE(box.bytes_of(FLOOD), box.bytes_of(QUIET) + most);
    }
    const Outbox::Drops d = box.take_drops();
    EXPECT_EQ(d.events, flood_n + quiet_n - box.size());
    ASSERT_FALSE(d.by_source.empty());
    EXPECT_EQ(d.by_source.front().source, FLOOD);

    // What stays: the newest packets of each source, each source's in order, all of them in
    // the order they were queued.
    std::vector<std::string> kept;
    box.take(SIZE_MAX, SIZE_MAX, [&](std::string_view p) { kept.emplace_back(p); });
    std::size_t next_flood = flood_n - box.size_of(FLOOD), next_quiet = quiet_n - box.size_of(QUIET);
    for (const std::string& p : kept) {
      if (p[0] == 'f') {
        ASSERT_EQ(p, packet('f', next_flood++, c.flood_len));
      } else {
        ASSERT_EQ(p, packet('q', next_quiet++, c.quiet_len));
      }
    }
    EXPECT_EQ(next_flood, flood_n);
    EXPECT_EQ(next_quiet, quiet_n);
  }
}

// Blocks are filled whole whatever the packets' sizes: packets just over half a block, during
// an outage with drops from the middle of the queue, keep the memory within 1.25 times the bound.
TEST(OutboxFairness, MemoryStaysWithinAQuarterOverTheBound) {
  constexpr std::size_t bound = 8u << 20;
  Outbox box(bound);
  const auto t0 = Outbox::Clock::now();
  const std::string big(Outbox::BLOCK_BYTES / 2 + 100, 'b'), small(80, 's');
  for (std::size_t i = 0; i < 3000; ++i) {
    box.push_text(big, t0, FLOOD);
    box.enforce_bound();
    if (i % 3 == 0) {
      box.push_text(small, t0, QUIET);
      box.enforce_bound();
    }
    ASSERT_LE(box.memory(), bound + bound / 4) << "after " << i << " packets";
  }
  EXPECT_EQ(box.size_of(QUIET), 1000u);  // the quiet source lost nothing
}

}  // namespace
