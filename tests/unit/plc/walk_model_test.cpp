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

// The grouped walk over a client whose listings are large: what it holds read ahead, plus what
// one answer brings beyond the asked node's listing, stays within the budget and one listing
// (and a Read's worth of small values), and the catalogue and lines are the one-at-a-time walk's.
TEST(WalkModel, AGroupedWalkKeepsItsReadAheadWithinOneBudget) {
  struct Case {
    const char* what;
    std::size_t name_bytes;  // per reference
    std::size_t batch;
    std::size_t budget;
    bool groups;  // some listing must come beside the asked one
    bool cuts;    // some listing must be left out of its group for the budget
  };
  const Case cases[] = {
      {"small listings, a large budget", 16, 50, 16u << 20, true, false},
      {"large listings, a budget of a few", 64u << 10, 50, 512u << 10, true, true},
      {"large listings, a budget below one listing", 64u << 10, 50, 1u << 10, false, true},
      {"large listings, groups of two", 16u << 10, 2, 64u << 10, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t cut = 0, grouped = 0;
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
      Tree tree;
      edge_test::run_seeded(seed, 1, [&](auto& picks, edge_test::Trace&) { tree = generate(picks, 200); });
      for (Node& n : tree.nodes) n.class_fails = n.type_fails = n.name_fails = n.listing_fails = 0;
      WalkLimits limits;
      limits.batch = c.batch;
      TagCatalogue plain_catalogue, grouped_catalogue;
      TreeClient client(tree, c.name_bytes);
      services::plc::BatchLimits b{c.batch, c.batch, limits.max_depth, limits.max_objects, c.budget};
      auto source = services::plc::batched_source(client, b);
      client.watch(*source);
      const std::function<bool()> still = [] { return true; };
      Outcome want, got;
      {
        LineCapture capture;  // the lines are compared, not shown
        const std::function<std::string()> take = [&] { return capture.take(); };
        want = walk(tree, limits, plain_catalogue, take);
        got = walk_from(*source, still, tree, limits, grouped_catalogue, take);
      }
      EXPECT_TRUE(got.entries == want.entries && got.lines == want.lines && got.failure == want.failure)
          << "seed " << seed << ": the grouped walk gave\n"
          << describe(got) << "the one-at-a-time walk\n"
          << describe(want) << "tree:\n"
          << tree.dump();
      EXPECT_LE(client.peak(), c.budget + client.largest_listing() + c.batch * 512) << "seed " << seed;
      cut += client.cut();
      grouped += client.grouped();
    }
    EXPECT_EQ(grouped > 0, c.groups) << grouped << " listings beside the asked one";
    EXPECT_EQ(cut > 0, c.cuts) << cut << " listings left out of their group";
  }
}

}  // namespace
