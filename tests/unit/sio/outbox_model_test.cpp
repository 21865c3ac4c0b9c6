// The upstream queue against a plain model: random pushes (empty to several blocks), takes with
// random limits, completions of any part of what was taken, the bound enforced, drops counted
// and spare blocks released, compared after every step. Also run as a fuzz target
// (tests/fuzz/outbox).
#include "outbox_model.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

std::string tail(const std::vector<std::string>& log, std::size_t n) {
  std::string out;
  for (std::size_t i = log.size() > n ? log.size() - n : 0; i < log.size(); ++i) out += "  " + log[i] + "\n";
  return out;
}

TEST(OutboxModel, RandomSequencesAgreeWithAPlainQueue) {
  // Bounds below one block, between one and two, and roomy: drops then hit packets of every size.
  const std::size_t bounds[] = {20'000, 100'000, 1u << 20};
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    const std::size_t bound = bounds[seed % 3];
    std::mt19937_64 rng(seed);
    auto choose = [&rng](std::size_t lo, std::size_t hi) {
      return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    outbox_model::Run run(bound, choose);
    for (int step = 0; step < 3000; ++step)
      ASSERT_TRUE(run.step()) << "seed " << seed << ", bound " << bound << ", step " << step << ": "
                              << run.why() << "\nlast operations:\n"
                              << tail(run.log(), 12);
    EXPECT_GT(run.taken_total(), 500u) << "seed " << seed;
  }
}

// The sequence that duplicated a packet and then read outside a block: the queue drained to an
// empty block, then a packet larger than a block.
TEST(OutboxModel, LargePacketAfterTheQueueDrainedComesOutOnce) {
  sio::Outbox box(4u << 20);
  std::vector<std::string> sent;
  auto take_all = [&] {
    box.take(100, 1u << 30, [&](std::string_view p) { sent.emplace_back(p); });
    box.complete(box.in_flight());
  };
  box.push_text(std::string(60, 's'));
  take_all();
  box.push_text(std::string(90'000, 'L'));
  take_all();
  box.push_text(std::string(60, 't'));
  take_all();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], std::string(90'000, 'L'));
  EXPECT_EQ(sent[2], std::string(60, 't'));
  EXPECT_EQ(box.size(), 0u);
  EXPECT_EQ(box.bytes(), 0u);
}

}  // namespace
