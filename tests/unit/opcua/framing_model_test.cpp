// The chunk assembler against its model (framing_model.hpp), from fixed seeds; the fuzz target
// tests/fuzz/framing_model runs the same driver on the fuzzer's bytes.
#include "framing_model.hpp"

#include <gtest/gtest.h>

#include "model_picks.hpp"

namespace {

using namespace opcua;

TEST(FramingModel, InterleavedAnswersAgreeWithTheModel) {
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    const std::string failure = edge_test::run_seeded(
        seed, 3000, [](auto& picks, edge_test::Trace& trace) { framing_model::drive(picks, trace); });
    if (!failure.empty()) ADD_FAILURE() << failure;
  }
}

// Found by the model: a server whose numbers had just passed 2^32 - 1025 (at 0xFFFFFC00) and
// started again below 1024 was refused as out of sequence.
TEST(FramingModel, SequenceNumbersStartAgainOnlyOncePastTheirLimit) {
  struct Case {
    std::uint32_t last, next;
    bool taken;
  };
  const Case cases[] = {
      {0xFFFFFBFEu, 0xFFFFFBFFu, true},
      {0xFFFFFBFFu, 5, false},
      {0xFFFFFC00u, 5, true},
      {0xFFFFFC00u, 0, true},
      {0xFFFFFC00u, 1024, false},
      {0xFFFFFFFFu, 0, true},
      {0xFFFFFFFFu, 1023, true},
      {7, 8, true},
      {7, 7, false},
  };
  for (const Case& c : cases) {
    Assembler a(TransportLimits{});
    auto feed = [&](std::uint32_t seq) {
      std::uint32_t s = seq;
      auto chunk = build_chunks("MSG", 5, 1, s, 1, std::vector<std::uint8_t>(3, 1), SendLimits{8192, 0, 0});
      auto h = parse_chunk_header(std::span<const std::uint8_t, 8>(chunk.data(), 8), 65536);
      return a.feed(h, chunk);
    };
    ASSERT_TRUE(feed(c.last));
    if (c.taken) {
      EXPECT_NO_THROW(EXPECT_TRUE(feed(c.next))) << std::hex << c.last << " then " << c.next;
    } else {
      EXPECT_THROW(feed(c.next), StatusError) << std::hex << c.last << " then " << c.next;
    }
  }
}

}  // namespace
