// The live-host set against a reference LRU (live_hosts_model.hpp), from fixed seeds; the fuzz
// target tests/fuzz/live_hosts_model runs the same driver on the fuzzer's bytes.
#include "live_hosts_model.hpp"

#include <gtest/gtest.h>

#include "model_picks.hpp"

namespace {

TEST(LiveHostsModel, NotesAndLookupsAgreeWithAReferenceLru) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    const std::string failure = edge_test::run_seeded(
        seed, 5000, [](auto& picks, edge_test::Trace& trace) { live_hosts_model::drive(picks, trace); });
    if (!failure.empty()) ADD_FAILURE() << failure;
  }
}

}  // namespace
