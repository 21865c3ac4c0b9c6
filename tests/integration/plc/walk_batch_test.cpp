// The batched catalogue walk against the node-opcua test server: for each fixture, failures
// included, the walk with grouped requests gives the same catalogue and the same lines as the
// walk with one request per question, and no request carries more nodes than allowed.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <functional>
#include <sstream>
#include <thread>

#include "opcua/client.hpp"
#include "services/plc/tag_catalogue.hpp"
#include "stdout_capture.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using services::plc::TagCatalogue;
using services::plc::WalkLimits;

std::string fixture(const std::string& name) {
  return (edge_test::source_dir() / "tests/fixtures/opcua" / name).string();
}

// What one walk gave: the catalogue, every line, and how it ended.
struct Outcome {
  std::vector<TagCatalogue::Entry> entries;
  std::vector<std::string> lines;
  std::string failure;  // empty when the walk completed

  std::string dump() const {
    std::ostringstream out;
    for (const auto& [key, node] : entries) out << "  " << key << "  ->  " << node.to_string() << "\n";
    for (const auto& l : lines) out << "  | " << l << "\n";
    if (!failure.empty()) out << "  failed: " << failure << "\n";
    return out.str();
  }
};

Outcome walk(std::uint16_t port, WalkLimits limits) {
  Outcome out;
  asio::io_context ctx;
  TagCatalogue catalogue;
  bool done = false;
  edge_test::StdoutCapture capture;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        opcua::Client client(ctx.get_executor());
        co_await client.connect("127.0.0.1", port);
        std::exception_ptr failure;
        try {
          co_await services::plc::browse_variables_recursive(client, opcua::Client::objects_folder(),
                                                             catalogue, "[test] ", limits);
        } catch (const std::exception& e) {
          out.failure = e.what();
          if (out.failure.empty()) out.failure = "(failed)";
        }
        co_await client.disconnect();
      },
      [&](std::exception_ptr e) {
        done = true;
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            out.failure = std::string("session: ") + x.what();
          }
        }
      });
  ctx.run_for(120s);
  out.lines = capture.lines();
  if (!done) out.failure = "the walk did not finish within 120 s";
  out.entries = catalogue.entries();
  return out;
}

// The server's count of requests of one service and the most nodes one of them held.
std::pair<int, int> requests(edge_test::OpcuaPeer& server, const std::string& service) {
  const std::string answer = server.command("requests " + service);
  std::istringstream in(answer);
  std::string ok, word;
  int count = -1, largest = -1;
  in >> ok >> word >> count >> largest;
  return {count, largest};
}

struct Case {
  std::string name;
  std::string fixture;
  std::vector<std::string> server_args;
  WalkLimits limits;  // the batch varies; the ceilings are the same for both walks
  std::vector<std::size_t> batches;
};

// Both walks on one server; the server's request counters tell what each walk sent.
void compare(const Case& c) {
  std::vector<std::string> args{"--fixture", fixture(c.fixture), "--host", "127.0.0.1"};
  args.insert(args.end(), c.server_args.begin(), c.server_args.end());
  edge_test::OpcuaPeer server("opcua_server.js", args);
  WalkLimits one = c.limits;
  one.batch = 1;
  const Outcome reference = walk(server.port(), one);
  const auto [reads_one, read_largest_one] = requests(server, "Read");
  EXPECT_EQ(read_largest_one, 1) << c.name;
  for (std::size_t batch : c.batches) {
    WalkLimits grouped = c.limits;
    grouped.batch = batch;
    const auto [reads_before, _] = requests(server, "Read");
    const Outcome got = walk(server.port(), grouped);
    const auto [reads_after, read_largest] = requests(server, "Read");
    const std::string what = c.name + ", batch " + std::to_string(batch);
    EXPECT_EQ(got.entries, reference.entries) << what << "\none at a time:\n"
                                              << reference.dump() << "batched:\n"
                                              << got.dump();
    EXPECT_EQ(got.lines, reference.lines) << what;
    EXPECT_EQ(got.failure, reference.failure) << what;
    EXPECT_LT(reads_after - reads_before, reads_one) << what;
    EXPECT_LE(read_largest, static_cast<int>(std::max<std::size_t>(batch, 1))) << what;
  }
}

TEST(WalkBatch, SameCatalogueAndLinesAsOneAtATime) {
  WalkLimits plain;
  WalkLimits few_tags;
  few_tags.max_tags = 9;
  WalkLimits shallow;
  shallow.max_depth = 1;
  WalkLimits few_objects;
  few_objects.max_objects = 4;
  const Case cases[] = {
      // Every value kind, a second path to an Object, a data type that points nowhere, a denied
      // data type read and a denied listing among healthy siblings; ten references per answer,
      // so that most listings continue through BrowseNext.
      {"basic, paged", "basic.json", {"--max-browse", "10"}, plain, {2, 3, 7, 1000}},
      {"catalogue order and filter", "catalogue_order.json", {}, plain, {2, 1000}},
      {"tag ceiling", "basic.json", {}, few_tags, {4, 1000}},
      {"depth ceiling", "basic.json", {}, shallow, {5, 1000}},
      {"object ceiling", "basic.json", {"--max-browse", "10"}, few_objects, {3, 1000}},
  };
  for (const auto& c : cases) compare(c);
}

TEST(WalkBatch, EveryReadFailingGivesTheSameLines) {
  // A server whose every Read is refused: each child's node-class read fails, in a batch as alone.
  edge_test::OpcuaPeer server("opcua_server.js",
                              {"--fixture", fixture("catalogue_order.json"), "--host", "127.0.0.1"});
  WalkLimits one, grouped;
  grouped.batch = 50;
  ASSERT_EQ(server.command("fail-service Read BadTooManyOperations"),
            "OK fail-service Read BadTooManyOperations");
  const Outcome reference = walk(server.port(), one);
  const Outcome got = walk(server.port(), grouped);
  EXPECT_TRUE(reference.entries.empty());
  EXPECT_FALSE(reference.lines.empty());
  EXPECT_EQ(got.lines, reference.lines) << got.dump();
  EXPECT_EQ(got.failure, reference.failure);

  // The start node's listing refused: the same failure reaches the caller, with no line.
  ASSERT_EQ(server.command("fail-service Read off"), "OK fail-service Read off");
  ASSERT_EQ(server.command("deny-browse i=85"), "OK deny-browse i=85");
  const Outcome denied_one = walk(server.port(), one);
  const Outcome denied_grouped = walk(server.port(), grouped);
  EXPECT_FALSE(denied_one.failure.empty());
  EXPECT_EQ(denied_grouped.failure, denied_one.failure);
  EXPECT_TRUE(denied_grouped.lines.empty()) << denied_grouped.dump();
  EXPECT_TRUE(denied_grouped.entries.empty());
}

TEST(WalkBatch, RequestsStayWithinTheServersOperationLimits) {
  edge_test::OpcuaPeer server(
      "opcua_server.js", {"--fixture", fixture("basic.json"), "--host", "127.0.0.1", "--max-browse", "10",
                          "--max-nodes-per-read", "5", "--max-nodes-per-browse", "3"});
  WalkLimits one, grouped;
  grouped.batch = 1000;
  const Outcome reference = walk(server.port(), one);
  const Outcome got = walk(server.port(), grouped);
  EXPECT_EQ(got.entries, reference.entries) << got.dump();
  EXPECT_EQ(got.lines, reference.lines);
  EXPECT_GT(got.entries.size(), 50u);
  EXPECT_LE(requests(server, "Read").second, 5);
  EXPECT_LE(requests(server, "Browse").second, 3);
  EXPECT_LE(requests(server, "BrowseNext").second, 3);
  EXPECT_GT(requests(server, "BrowseNext").first, 0);
  EXPECT_EQ(server.command("faults Read"), "OK faults 0");
}

TEST(WalkBatch, PlcKilledDuringTheWalkEndsItWithoutALinePerNode) {
  // 6 000 variables in pairs: thousands of requests, so the kill lands inside the walk.
  edge_test::OpcuaPeer server("opcua_server.js", {"--fixture", fixture("many.json"), "--host", "127.0.0.1"});
  WalkLimits grouped;
  grouped.batch = 2;
  std::thread killer([&] {
    std::this_thread::sleep_for(1500ms);
    server.kill();
  });
  const Outcome got = walk(server.port(), grouped);
  killer.join();
  EXPECT_FALSE(got.failure.empty()) << "the walk ended before the kill; " << got.dump();
  EXPECT_LT(got.entries.size(), 6000u);
  std::size_t node_errors = 0;
  for (const auto& l : got.lines) node_errors += l.find("Error accessing node ") != std::string::npos;
  EXPECT_LE(node_errors, 3u) << got.dump();
}

}  // namespace
