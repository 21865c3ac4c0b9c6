// The catalogue walk's ceilings against a reference walk (walk_model.hpp), from fixed seeds;
// the fuzz target tests/fuzz/walk_ceilings runs the same driver on the fuzzer's bytes.
#include "walk_model.hpp"

#include <gtest/gtest.h>

#include "model_picks.hpp"

namespace {

using namespace walk_model;

TEST(WalkModel, CeilingsAtTheirSizeAndOneEitherSideAgreeWithAReferenceWalk) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    const std::string failure = edge_test::run_seeded(seed, 150, [](auto& picks, edge_test::Trace& trace) {
      LineCapture lines;
      drive(picks, trace, [&] { return lines.take(); });
    });
    if (!failure.empty()) ADD_FAILURE() << failure;
  }
}

// Found by the model: a variable met a second time (listed by two Objects, or found again by
// the next attempt's walk) counted against the ceilings as a new tag. A catalogue exactly at
// its tag ceiling was cut on the repeat, and its key bytes were counted once per encounter.
TEST(WalkModel, AKeyMetAgainCountsOnceAgainstTheCeilings) {
  Tree tree;
  auto add = [&](NodeId id, NodeClass cls, std::string name = {}) {
    tree.index.emplace(id, tree.nodes.size());
    Node n;
    n.id = std::move(id);
    n.cls = cls;
    n.type_name = "Double";
    n.display_name = std::move(name);
    tree.nodes.push_back(std::move(n));
    return tree.nodes.size() - 1;
  };
  const auto root = add(NodeId(0, 85u), NodeClass::Object);
  const auto line = add(NodeId(2, "Line"), NodeClass::Object);
  const auto speed = add(NodeId(2, "Speed"), NodeClass::Variable, "Speed");
  const auto count = add(NodeId(2, "Count"), NodeClass::Variable, "Count");
  tree.nodes[line].children = {speed, count};
  tree.nodes[root].children = {line, speed};  // Speed has two parents
  const std::size_t key_bytes = services::plc::make_tag_key("ns=2;s=Speed", "Double", "Speed").size() +
                                services::plc::make_tag_key("ns=2;s=Count", "Double", "Count").size();
  WalkLimits exact_tags, exact_bytes;
  exact_tags.max_tags = 2;
  exact_bytes.max_key_bytes = key_bytes;
  std::vector<Outcome> outcomes;  // each ceiling exactly at the size: first walk, next walk
  {
    LineCapture capture;
    for (const WalkLimits& limits : {exact_tags, exact_bytes}) {
      TagCatalogue catalogue;
      for (int attempt = 0; attempt < 2; ++attempt)
        outcomes.push_back(walk(tree, limits, catalogue, [&] { return capture.take(); }));
    }
  }
  for (const Outcome& got : outcomes) {
    EXPECT_EQ(got.entries.size(), 2u) << describe(got);
    EXPECT_TRUE(got.lines.empty()) << describe(got);
  }
}

}  // namespace
