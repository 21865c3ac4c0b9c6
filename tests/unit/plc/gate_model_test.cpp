// The opening gate against its model (gate_model.hpp), from fixed seeds; the fuzz target
// tests/fuzz/opening_gate runs the same driver on the fuzzer's bytes.
#include "gate_model.hpp"

#include <gtest/gtest.h>

#include "model_picks.hpp"

namespace {

TEST(OpeningGateModel, QueuesAndTurnsAgreeWithTheModel) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    const std::string failure = edge_test::run_seeded(
        seed, 5000, [](auto& picks, edge_test::Trace& trace) { gate_model::drive(picks, trace); });
    if (!failure.empty()) ADD_FAILURE() << failure;
  }
}

}  // namespace
