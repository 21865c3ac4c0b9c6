// Time to open a session and browse a plant's address space, our client side by side with
// node-opcua's OPCUAClient against the same node-opcua server in the same run.
//
// One run, for either client: connect (security None), create and activate an anonymous
// session, browse the Objects folder recursively (forward hierarchical references with
// subtypes, continuation points followed with BrowseNext, one request at a time, each node
// browsed once, descending into Objects and Variables outside namespace 0), close the session
// and the connection. The two clients take turns, run by run, so both see the same machine load.
// Wall time and process CPU time are taken per run; the table gives median and 90th percentile.
//
// Usage: opcua_browse_bench [runs=15] [max references per Browse answer=10]
#include <time.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "opcua/client.hpp"
#include "test_support.hpp"

namespace asio = boost::asio;
using opcua::awaitable;
using opcua::NodeId;

namespace {

double cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

struct Run {
  double wall_us = 0, cpu_us = 0;
  std::size_t references = 0, browsed = 0;
};

awaitable<void> visit(opcua::Client& client, NodeId node, std::set<NodeId>& seen, Run& run) {
  ++run.browsed;
  auto refs = co_await client.browse_children(node);
  run.references += refs.size();
  for (auto& r : refs) {
    const NodeId& target = r.node_id.node;
    if (r.node_id.server_index != 0 || target.ns == 0) continue;
    if (r.node_class != opcua::NodeClass::Object && r.node_class != opcua::NodeClass::Variable) continue;
    if (!seen.insert(target).second) continue;
    co_await visit(client, target, seen, run);
  }
}

awaitable<void> one_run(asio::io_context& ctx, std::uint16_t port, Run& run) {
  opcua::Client client(ctx.get_executor());
  co_await client.connect("127.0.0.1", port);
  std::set<NodeId> seen;
  co_await visit(client, opcua::Client::objects_folder(), seen, run);
  co_await client.disconnect();
}

Run ours(std::uint16_t port) {
  Run run;
  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpu_us();
  asio::io_context ctx;
  std::exception_ptr error;
  asio::co_spawn(ctx, one_run(ctx, port, run), [&](std::exception_ptr e) { error = e; });
  ctx.run_for(std::chrono::minutes(2));
  if (error) std::rethrow_exception(error);
  if (!ctx.stopped()) throw std::runtime_error("our run did not finish within 2 minutes");
  run.cpu_us = cpu_us() - c0;
  run.wall_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  return run;
}

Run theirs(edge_test::ChildProcess& node) {
  if (!node.write_stdin("run\n")) throw std::runtime_error("the node-opcua client has gone");
  auto line = node.wait_for_line("", std::chrono::minutes(2));
  if (!line || line->rfind("ERR", 0) == 0)
    throw std::runtime_error("node-opcua run failed: " + line.value_or("no answer"));
  auto j = nlohmann::json::parse(*line);
  return Run{j.at("wall_us").get<double>(), j.at("cpu_us").get<double>(),
             j.at("references").get<std::size_t>(), j.at("browsed").get<std::size_t>()};
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void print_row(const char* name, const std::vector<Run>& runs) {
  std::vector<double> wall, cpu;
  for (const auto& r : runs) {
    wall.push_back(r.wall_us / 1000);
    cpu.push_back(r.cpu_us / 1000);
  }
  std::printf("%-22s %5zu %10.1f %10.1f %10.1f %10.1f %8zu %8zu\n", name, runs.size(), percentile(wall, 0.5),
              percentile(wall, 0.9), percentile(cpu, 0.5), percentile(cpu, 0.9), runs.front().browsed,
              runs.front().references);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  std::string max_browse = argc > 2 ? argv[2] : "10";
  if (runs < 1 || runs > 1000) {
    std::fprintf(stderr, "usage: opcua_browse_bench [runs 1..1000] [max references per Browse answer]\n");
    return 2;
  }
  try {
    auto src = edge_test::source_dir();
    edge_test::OpcuaPeer server("opcua_server.js", {"--fixture", (src / "bench/opcua/plant.json").string(),
                                                    "--host", "127.0.0.1", "--max-browse", max_browse});
    edge_test::ChildProcess node({"node", (src / "bench/opcua/browse_node.js").string(), "--host",
                                  "127.0.0.1", "--port", std::to_string(server.port())});
    if (!node.wait_for_line("READY", std::chrono::minutes(2)))
      throw std::runtime_error("the node-opcua client did not start: " + node.stderr_text());

    // One unmeasured run each: node-opcua makes its client certificate and both warm up.
    Run a = ours(server.port()), b = theirs(node);
    if (a.references != b.references || a.browsed != b.browsed) {
      std::fprintf(stderr,
                   "the clients disagree: ours browsed %zu nodes / %zu references, node-opcua %zu / %zu\n",
                   a.browsed, a.references, b.browsed, b.references);
      return 1;
    }
    std::vector<Run> our_runs, their_runs;
    for (int i = 0; i < runs; ++i) {
      our_runs.push_back(ours(server.port()));
      their_runs.push_back(theirs(node));
    }
    std::printf("open session + recursive browse + close, per run (max %s references per Browse answer)\n",
                max_browse.c_str());
    std::printf("%-22s %5s %10s %10s %10s %10s %8s %8s\n", "client", "runs", "wall p50", "wall p90",
                "cpu p50", "cpu p90", "browsed", "refs");
    std::printf("%-22s %5s %10s %10s %10s %10s %8s %8s\n", "", "", "ms", "ms", "ms", "ms", "nodes", "");
    print_row("ours (C++)", our_runs);
    print_row("node-opcua OPCUAClient", their_runs);
    node.write_stdin("quit\n");
    node.wait(std::chrono::seconds(10));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "opcua_browse_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
