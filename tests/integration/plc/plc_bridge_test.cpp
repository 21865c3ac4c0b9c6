// The PLC bridge end to end: plc_service (test build, subnet and timers from the environment)
// against the node-opcua test server and a Socket.IO peer that records events as written on
// the wire. Everything stays on 127.0.0.1. Each scenario ends by asking the PLC how many
// sessions the service left open on it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "event_sink.hpp"
#include "plc_view.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using edge_test::ChildProcess;
using edge_test::TempDir;
using Json = nlohmann::json;

const std::string PREFIX = "[127.0.0.1] ";

std::string fixture(const std::string& name) {
  return (edge_test::source_dir() / "tests/fixtures/opcua" / name).string();
}

// The node-opcua test server on 127.0.0.1 with one of the shared fixtures; commands on stdin.
class OpcuaServer : public edge_test::OpcuaPeer {
 public:
  explicit OpcuaServer(const std::string& fixture_name, std::vector<std::string> extra = {})
      : OpcuaPeer("opcua_server.js", options(fixture_name, std::move(extra))) {}

 private:
  static std::vector<std::string> options(const std::string& fixture_name, std::vector<std::string> extra) {
    std::vector<std::string> args{"--fixture", fixture(fixture_name), "--host", "127.0.0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

using Sink = edge_test::EventSink;

struct Timings {
  int sync_ms = 60'000;
  int retry_second_ms = 1'000;
  std::vector<std::string> env = {};  // further variables, such as the walk's ceilings
};

// plc_service (test build) with its own configuration file.
class Bridge {
 public:
  Bridge(const Sink& sink, Json extra_config, Timings t = {}, std::string subnet = "127.0.0.1/32") {
    Json cfg = {{"server_url", sink.url()}, {"ioControllerId", "plc-test"}};
    for (auto& [k, v] : extra_config.items()) cfg[k] = v;
    std::ofstream(dir_ / "ioconfig.json") << cfg.dump();
    std::vector<std::string> env{"EDGE_PLC_SUBNET=" + subnet, "EDGE_PLC_SYNC_MS=" + std::to_string(t.sync_ms),
                                 "EDGE_PLC_RETRY_SECOND_MS=" + std::to_string(t.retry_second_ms)};
    env.insert(env.end(), t.env.begin(), t.env.end());
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{PLC_PROBE_PATH, "--config", (dir_ / "ioconfig.json").string()}, env);
  }
  ChildProcess& proc() { return *proc_; }
  bool wait_line(const std::string& rest, std::chrono::milliseconds timeout = 60s) {
    return proc_->wait_for_line(PREFIX + rest, timeout).has_value();
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(proc_->stdout_text());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.starts_with(prefix);
    return n;
  }
  // SIGINT, then the exit status.
  std::optional<int> interrupt() {
    proc_->signal(SIGINT);
    return proc_->wait(30s);
  }
  std::string dump() const {
    return "stdout:\n" + proc_->stdout_text() + "\nstderr:\n" + proc_->stderr_text();
  }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> proc_;
};

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The value text of the first plcEvent for `key`, as written on the wire.
std::optional<std::string> wire_value(const std::vector<std::string>& events, const std::string& key) {
  const std::string head = "{\"key\":\"" + key + "\",\"value\":";
  for (const auto& e : events)
    if (e.starts_with(head) && e.ends_with("}")) return e.substr(head.size(), e.size() - head.size() - 1);
  return std::nullopt;
}

TEST(PlcBridge, CatalogueOrderAndSyncPeriod) {
  OpcuaServer server("catalogue_order.json");
  Sink sink;
  Bridge bridge(sink, {{"port", server.port()}}, {.sync_ms = 400});
  ASSERT_TRUE(bridge.wait_line("Subscription active. Monitoring...")) << bridge.dump();
  ASSERT_TRUE(sink.wait_events("ioController:plcSync", 3, 20s)) << bridge.dump();

  const std::vector<std::string> tags = {
      "ns=2;s=A/qorvan/Int32/qorvan/A",
      "ns=2;s=C/qorvan/Int32/qorvan/C",
      "ns=2;s=B/qorvan/Int32/qorvan/B",
      "ns=12;s=Line 1/Speed/qorvan/Double/qorvan/Line 1 Speed",
      "ns=2;s=Shared/qorvan/Int32/qorvan/Shared",
      "ns=2;s=D/qorvan/Int32/qorvan/D",
      "ns=2;s=WithProps/qorvan/Double/qorvan/WithProps",
  };
  const auto syncs = sink.events("ioController:plcSync");
  const Json first = Json::parse(syncs[0]);
  EXPECT_EQ(first["tags"].get<std::vector<std::string>>(), tags);
  EXPECT_EQ(first["plcId"], "urn:edge-test:catalogue:127.0.0.1");
  EXPECT_EQ(syncs[0].find("{\"tags\":"), 0u);          // members in order
  for (const auto& s : syncs) EXPECT_EQ(s, syncs[0]);  // every sync of an attempt is the same
  EXPECT_EQ(bridge.count(PREFIX + "Found 7 variable(s)."), 1u);
  EXPECT_EQ(bridge.count(PREFIX + "Error accessing node "), 0u);

  // Value changes carry the bare NodeId as key.
  ASSERT_TRUE(sink.wait_events("ioController:plcEvent", 7, 10s));
  EXPECT_EQ(wire_value(sink.events("ioController:plcEvent"), "ns=12;s=Line 1/Speed"), "2.5");

  // With a short sync period the interrupt may meet a sync while the link is being closed;
  // either way the task ends with its registry line (cancel while watching: next test).
  EXPECT_EQ(bridge.interrupt(), 130);
  EXPECT_EQ(bridge.lines().back(), PREFIX + "Task removed from registry.") << bridge.dump();
  EXPECT_EQ(bridge.count(PREFIX + "Task removed from registry."), 1u);
  EXPECT_EQ(bridge.count("Scanning subnet: 127.0.0.1/32..."), 1u);
  EXPECT_TRUE(edge_test::plc_holds_sessions(server, 0));
}

// With opcua_walk_batch the service syncs the same tags, in the same order (the walk itself is
// compared request by request in walk_batch_test.cpp).
TEST(PlcBridge, WalkBatchKeySyncsTheSameTags) {
  OpcuaServer server("catalogue_order.json");
  Sink sink;
  Bridge bridge(sink, {{"port", server.port()}, {"opcua_walk_batch", 100}});
  ASSERT_TRUE(sink.wait_events("ioController:plcSync", 1, 60s)) << bridge.dump();
  const Json first = Json::parse(sink.events("ioController:plcSync")[0]);
  EXPECT_EQ(first["tags"].get<std::vector<std::string>>(),
            (std::vector<std::string>{
                "ns=2;s=A/qorvan/Int32/qorvan/A", "ns=2;s=C/qorvan/Int32/qorvan/C",
                "ns=2;s=B/qorvan/Int32/qorvan/B", "ns=12;s=Line 1/Speed/qorvan/Double/qorvan/Line 1 Speed",
                "ns=2;s=Shared/qorvan/Int32/qorvan/Shared", "ns=2;s=D/qorvan/Int32/qorvan/D",
                "ns=2;s=WithProps/qorvan/Double/qorvan/WithProps"}));
  EXPECT_EQ(bridge.count(PREFIX + "Error accessing node "), 0u);
  EXPECT_EQ(bridge.interrupt(), 130);
  EXPECT_TRUE(edge_test::plc_holds_sessions(server, 0));
}

TEST(PlcBridge, ValuesOnTheWireBrowseFailuresAndCancelWhileWatching) {
  OpcuaServer server("basic.json");
  Sink sink;
  Bridge bridge(sink, {{"port", std::to_string(server.port())}});  // the port as text works too
  ASSERT_TRUE(bridge.wait_line("Subscription active. Monitoring...")) << bridge.dump();
  ASSERT_TRUE(sink.wait_events("ioController:plcSync", 1, 20s)) << bridge.dump();
  std::this_thread::sleep_for(1500ms);  // initial values of every monitored item
  const auto events = sink.events("ioController:plcEvent");
  const std::map<std::string, std::string> expected = {
      {"ns=2;s=Scalars.Boolean", "true"},
      {"ns=2;s=Scalars.Int32Zero", "0"},
      {"ns=2;s=Scalars.SByte", "-128"},
      {"ns=2;s=Scalars.Int64", "-9223372036854775808"},
      {"ns=2;s=Scalars.UInt64", "18446744073709551615"},
      {"ns=2;s=Scalars.Double", "2.0"},
      {"ns=2;s=Scalars.Float", "0.10000000149011612"},
      {"ns=2;s=Scalars.StringEmpty", "\"\""},
      {"ns=2;s=Scalars.String", "\"hello, plant\""},
      {"ns=2;s=Typed.Temperature", "21.5"},
      {"ns=2;s=Typed.Mode", "1"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(wire_value(events, key), value) << key;
  for (const char* key : {"ns=2;s=Scalars.DateTime", "ns=2;s=Scalars.ByteString", "ns=2;s=Scalars.Null",
                          "ns=2;s=Scalars.Int32Array", "ns=2;s=Scalars.EmptyArray", "ns=2;s=Typed.Range",
                          "ns=2;s=Scalars.LocalizedText", "ns=2;s=Scalars.Guid"})
    EXPECT_EQ(wire_value(events, key), std::nullopt) << key;

  const Json sync = Json::parse(sink.events("ioController:plcSync").front());
  const auto tags = sync["tags"].get<std::vector<std::string>>();
  auto has = [&](const std::string& key) { return std::count(tags.begin(), tags.end(), key); };
  EXPECT_EQ(has("ns=2;s=Machine.Speed/qorvan/Double/qorvan/Speed"), 1);
  EXPECT_EQ(has("ns=2;s=Shared.Value/qorvan/Int32/qorvan/Value"), 1);  // reached by two paths
  EXPECT_EQ(has("ns=2;s=Faults.After/qorvan/Int32/qorvan/After"), 1);
  EXPECT_EQ(has("ns=2;s=Typed.ProcessTemperature/qorvan/Double/qorvan/ProcessTemperature"), 1);
  for (const auto& t : tags) {
    EXPECT_EQ(t.find("Machine.Speed."), std::string::npos) << t;  // properties are not entered
    EXPECT_EQ(t.find("Faults.TypeDenied"), std::string::npos) << t;
    EXPECT_EQ(t.find("Faults.Locked.Hidden"), std::string::npos) << t;
  }
  EXPECT_EQ(bridge.count(PREFIX + "Found " + std::to_string(tags.size()) + " variable(s)."), 1u);
  // The lines of a node that cannot be read carry the device task's prefix.
  EXPECT_EQ(bridge.count(PREFIX + "Error accessing node ns=2;s=Faults.TypeDenied: "), 1u) << bridge.dump();
  EXPECT_EQ(bridge.count(PREFIX + "Error accessing node ns=2;s=Faults.Locked: "), 1u) << bridge.dump();
  EXPECT_EQ(bridge.count("Error accessing node "), 0u);

  EXPECT_EQ(bridge.interrupt(), 130);
  const auto lines = bridge.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], PREFIX + "Task cancelled.") << bridge.dump();
  EXPECT_EQ(lines.back(), PREFIX + "Task removed from registry.");
  EXPECT_TRUE(edge_test::plc_holds_sessions(server, 0));
}

TEST(PlcBridge, BackoffAgainstAPortWithNothingListening) {
  Sink sink;
  Bridge bridge(sink, {{"port", closed_port()}}, {.retry_second_ms = 20});
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(bridge.wait_line("Connection error: ", 20s)) << bridge.dump();
  std::vector<int> waits;
  const std::regex re(R"(^\[127\.0\.0\.1\] Connection error: .+\. Reconnecting in (\d+)s\.\.\.$)");
  for (const auto& l : bridge.lines()) {
    std::smatch m;
    if (std::regex_match(l, m, re)) {
      waits.push_back(std::stoi(m[1]));
      EXPECT_NE(l.find("Connection refused. Reconnecting"), std::string::npos) << l;  // no source locations
    }
  }
  ASSERT_GE(waits.size(), 7u) << bridge.dump();
  waits.resize(7);
  EXPECT_EQ(waits, (std::vector<int>{5, 10, 20, 40, 60, 60, 60}));
  EXPECT_EQ(bridge.count(PREFIX + "Connected successfully."), 0u);

  // Interrupted during the 1.2 s back-off wait that follows the seventh line.
  EXPECT_EQ(bridge.interrupt(), 130);
  EXPECT_EQ(bridge.count(PREFIX + "Task cancelled."), 0u) << bridge.dump();
  EXPECT_EQ(bridge.lines().back(), PREFIX + "Task removed from registry.") << bridge.dump();
}

TEST(PlcBridge, ServerWithoutUrnNamespaceNeverSyncs) {
  OpcuaServer server("no_urn.json");
  Sink sink;
  Bridge bridge(sink, {{"port", server.port()}}, {.retry_second_ms = 40});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(bridge.wait_line("Connection error: ", 60s)) << bridge.dump();
  const auto lines = bridge.lines();
  std::vector<std::string> attempt;
  for (const auto& l : lines)
    if (l.starts_with(PREFIX)) attempt.push_back(l.substr(PREFIX.size()));
  ASSERT_GE(attempt.size(), 5u);
  EXPECT_EQ(attempt[0], "Connected successfully.");
  EXPECT_EQ(attempt[1], "Browsing address space for variables...");
  EXPECT_EQ(attempt[2], "Found 2 variable(s).");
  EXPECT_EQ(attempt[3], "Subscription active. Monitoring...");
  EXPECT_TRUE(attempt[4].starts_with("Connection error: ")) << attempt[4];
  EXPECT_NE(attempt[4].find("index out of range"), std::string::npos) << attempt[4];
  EXPECT_TRUE(attempt[4].ends_with(". Reconnecting in 5s...")) << attempt[4];
  for (const auto& l : lines)
    if (l.starts_with(PREFIX + "Connection error: ")) {
      EXPECT_TRUE(l.ends_with("Reconnecting in 5s...")) << l;
    }
  EXPECT_TRUE(sink.events("ioController:plcSync").empty());
  EXPECT_EQ(bridge.interrupt(), 130);
  EXPECT_TRUE(edge_test::plc_holds_sessions(server, 0));
}

TEST(PlcBridge, SessionRebuiltAfterTheServerWasKilledAndRestarted) {
  OpcuaServer server("plc_a.json");
  Sink sink;
  Bridge bridge(sink, {{"port", server.port()}}, {.retry_second_ms = 100});
  ASSERT_TRUE(sink.wait_events("ioController:plcSync", 1, 60s)) << bridge.dump();
  server.kill();
  ASSERT_TRUE(bridge.wait_line("Reconnect signal received, restarting connection...", 30s)) << bridge.dump();
  ASSERT_TRUE(bridge.wait_line("Connection error: ", 30s)) << bridge.dump();
  server.restart();
  ASSERT_TRUE(sink.wait_events("ioController:plcSync", 2, 90s)) << bridge.dump();
  EXPECT_EQ(bridge.count(PREFIX + "Connected successfully."), 2u);
  const auto syncs = sink.events("ioController:plcSync");
  EXPECT_EQ(syncs[0], syncs[1]);
  // The first failure after an opened session waits 5 s.
  for (const auto& l : bridge.lines())
    if (l.starts_with(PREFIX + "Connection error: ")) {
      EXPECT_TRUE(l.ends_with("Reconnecting in 5s...")) << l;
      break;
    }
  // The restarted server holds only the session of the running attempt, then none.
  EXPECT_TRUE(edge_test::plc_holds_sessions(server, 1, "running"));
  EXPECT_EQ(bridge.interrupt(), 130);
  EXPECT_TRUE(edge_test::plc_holds_sessions(server, 0));
}

// The PLC dies in the middle of a long walk: the attempt ends with one connection error (not
// a status error), and the nodes left over do not each print a failure of their own.
TEST(PlcBridge, PlcKilledDuringTheWalkIsOneConnectionError) {
  OpcuaServer server("many.json");
  Sink sink;
  Bridge bridge(sink, {{"port", server.port()}});
  ASSERT_TRUE(bridge.wait_line("Browsing address space for variables...", 60s)) << bridge.dump();
  std::this_thread::sleep_for(300ms);
  server.kill();
  ASSERT_TRUE(bridge.wait_line("Connection error: ", 30s)) << bridge.dump();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(bridge.count(PREFIX + "Found "), 0u) << "the walk ended before the kill; " << bridge.dump();
  EXPECT_EQ(bridge.count(PREFIX + "Connection error: "), 1u) << bridge.dump();
  EXPECT_EQ(bridge.count(PREFIX + "OPC UA status error: "), 0u) << bridge.dump();
  std::size_t node_errors = 0;
  for (const auto& l : bridge.lines()) node_errors += l.find("Error accessing node ") != std::string::npos;
  EXPECT_LE(node_errors, 3u) << bridge.dump();
}

// Resident memory of a process in KiB (0 when it cannot be read): now, or with "VmHWM:" its
// peak since it started.
long resident_kib(int pid, std::string_view field = "VmRSS:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return 0;
}

// The service's own watchdog keep-alive as a loop-lag probe: the service is told that a service
// manager listens on an abstract datagram socket and expects WATCHDOG=1 every 100 ms, so the loop
// sends one every 50 ms. How much later than that one comes is how long a step of the loop held it.
class LoopLagProbe {
 public:
  static constexpr auto PERIOD = 50ms;
  LoopLagProbe() {
    static std::atomic<int> serial{0};
    name_ = "@edge-lag-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len) != 0) return;
    thread_ = std::thread([this] {
      std::optional<std::chrono::steady_clock::time_point> last;
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        char buf[64];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0 || std::string_view(buf, static_cast<std::size_t>(n)) != "WATCHDOG=1") continue;
        const auto now = std::chrono::steady_clock::now();
        if (last && measuring_) {
          const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last - PERIOD);
          if (late.count() > worst_ms_) worst_ms_ = late.count();
        }
        last = now;
        ++beats_;
      }
    });
  }
  ~LoopLagProbe() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::vector<std::string> env() const { return {"NOTIFY_SOCKET=" + name_, "WATCHDOG_USEC=100000"}; }
  void start() {
    worst_ms_ = 0;
    measuring_ = true;
  }
  // The latest keep-alive since start(), beyond its period.
  std::chrono::milliseconds worst() const { return std::chrono::milliseconds(worst_ms_.load()); }
  int beats() const { return beats_; }

 private:
  std::string name_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false}, measuring_{false};
  std::atomic<long> worst_ms_{0};
  std::atomic<int> beats_{0};
};

struct HostileCase {
  std::string name;
  std::string mode;                      // opcua_hostile.js relay mode; "" for a node-opcua server
  std::vector<std::string> server_args;  // the node-opcua server's extra options
  std::string hostile_line;              // a line that the fault earns, after "[127.0.0.2] "
  bool memory;
  bool lag = false;             // the loop is never held for 100 ms or more
  std::string peer_count = {};  // a count command of opcua_hostile.js and its ceiling
  int peer_count_max = 0;
  std::vector<std::string> relay_args = {};  // the relay's extra options
  std::size_t max_status_lines = SIZE_MAX;   // "StatusChangeNotification: code=" lines allowed
  bool hostile_events = false;               // the misbehaving PLC's values reach the server too
};

// A misbehaving peer at 127.0.0.2 beside a well-behaved PLC at 127.0.0.1 on the same service
// (one event loop): each case ends in the line its fault earns, while the good PLC's values
// keep flowing, with no gap of 2 s or more; where the case is about memory, the service's
// resident memory stays bounded; where it is about the loop, no step of the loop holds it for
// 100 ms or more (LoopLagProbe) and the peer's count of what it did (a command on its stdin)
// stays under a ceiling.
void beside_a_good_plc(const std::vector<HostileCase>& cases) {
  // EDGE_HOSTILE_CASES: only the cases whose name holds this text.
  const char* only = std::getenv("EDGE_HOSTILE_CASES");
  const std::string hostile_prefix = "[127.0.0.2] ";
  for (const auto& c : cases) {
    if (only && *only && c.name.find(only) == std::string::npos) continue;
    SCOPED_TRACE(c.name);
    OpcuaServer good("plc_a.json", {"--change-every-ms", "100"});
    std::vector<std::string> server_args{"--fixture", fixture("plc_b.json"), "--no-stdin",
                                         "--change-every-ms", "100"};
    server_args.insert(server_args.end(), c.server_args.begin(), c.server_args.end());
    std::unique_ptr<edge_test::OpcuaPeer> upstream, hostile;
    if (c.mode.empty()) {
      server_args.erase(server_args.begin() + 2);  // commands on stdin: the fault count
      server_args.insert(server_args.end(), {"--host", "127.0.0.2"});
      hostile = std::make_unique<edge_test::OpcuaPeer>("opcua_server.js", server_args, good.port());
    } else {
      server_args.insert(server_args.end(), {"--host", "127.0.0.1"});
      upstream = std::make_unique<edge_test::OpcuaPeer>("opcua_server.js", server_args);
      std::vector<std::string> relay_args{"--mode",     c.mode,
                                          "--host",     "127.0.0.2",
                                          "--upstream", "127.0.0.1:" + std::to_string(upstream->port())};
      relay_args.insert(relay_args.end(), c.relay_args.begin(), c.relay_args.end());
      hostile = std::make_unique<edge_test::OpcuaPeer>("opcua_hostile.js", relay_args, good.port());
    }
    Sink sink;
    LoopLagProbe lag;
    Bridge bridge(sink, {{"port", good.port()}}, {.env = lag.env()}, "127.0.0.0/30");
    // Read on from the last look: a flooding PLC grows the record by megabytes a second, and
    // reading it whole at every look took longer than the gaps it is to measure.
    std::size_t good_so_far = 0, hostile_so_far = 0;
    auto good_events = [&] {
      const auto n = sink.count_new("ioController:plcEvent", std::vector<std::string>{"PlcA.", "Line2."});
      hostile_so_far += n[1];
      return good_so_far += n[0];
    };
    const auto start = std::chrono::steady_clock::now();
    while (good_events() == 0 && std::chrono::steady_clock::now() - start < 60s)
      std::this_thread::sleep_for(50ms);
    ASSERT_GT(good_events(), 0u) << bridge.dump();
    // Watch the good PLC for 10 s while the other one misbehaves.
    auto last_change = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
    std::size_t seen = good_events();
    long peak_kib = 0;
    const int publish_faults_before =
        c.mode.empty() ? std::stoi(hostile->command("faults Publish").substr(10)) : 0;
    auto peer_count = [&] {
      const auto answer = hostile->command(c.peer_count);
      return answer.starts_with(c.peer_count + " ") ? std::stoi(answer.substr(c.peer_count.size() + 1)) : -1;
    };
    const int peer_count_before = c.peer_count.empty() ? 0 : peer_count();
    lag.start();
    const auto watch_start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - watch_start < 10s) {
      std::this_thread::sleep_for(50ms);
      const auto now = std::chrono::steady_clock::now();
      if (auto n = good_events(); n > seen) {
        seen = n;
        longest = std::max(longest, now - last_change);
        last_change = now;
      }
      peak_kib = std::max(peak_kib, resident_kib(bridge.proc().pid()));
    }
    longest = std::max(longest, std::chrono::steady_clock::now() - last_change);
    peak_kib = std::max(peak_kib, resident_kib(bridge.proc().pid(), "VmHWM:"));
    EXPECT_LT(longest, 2s) << "longest gap "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                           << " ms; " << bridge.dump();
    if (!c.hostile_line.empty()) {
      std::size_t n = 0;
      for (const auto& l : bridge.lines()) n += l.starts_with(hostile_prefix + c.hostile_line);
      EXPECT_GE(n, 1u) << bridge.dump();
    }
    if (!c.peer_count.empty()) {
      const int done = peer_count() - peer_count_before;
      EXPECT_GE(done, 1) << c.peer_count;
      EXPECT_LE(done, c.peer_count_max) << c.peer_count;
    }
    if (c.mode.empty()) {
      // Two slots, each at most one Publish per publishing interval after a fault.
      const int faults = std::stoi(hostile->command("faults Publish").substr(10)) - publish_faults_before;
      EXPECT_LE(faults, 2 * 10000 / 550 + 4);
    }
    if (c.hostile_events) {
      // Counted as the record grows: a flood makes it too large to read whole.
      good_events();
      EXPECT_GT(hostile_so_far, 0u) << bridge.dump();
    }
    if (c.max_status_lines != SIZE_MAX) {
      EXPECT_LE(bridge.count(hostile_prefix + "StatusChangeNotification: code="), c.max_status_lines)
          << bridge.dump();
    }
    std::cout << c.name << ": longest gap of the good PLC "
              << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms, peak "
              << peak_kib << " KiB, longest loop stall " << lag.worst().count() << " ms over " << lag.beats()
              << " keep-alives\n";
#if !defined(__SANITIZE_ADDRESS__)
    if (c.memory) {
      EXPECT_LT(peak_kib, 200 * 1024) << "peak resident memory " << peak_kib << " KiB";
    }
    // The sanitizers' build runs unoptimised and several times slower: its stalls are no figure.
    if (c.lag) {
      EXPECT_GT(lag.beats(), 0) << "no keep-alive from the service's loop";
      EXPECT_LT(lag.worst(), 100ms) << "the loop was held " << lag.worst().count() << " ms";
    }
#endif
    EXPECT_EQ(bridge.interrupt(), 130) << bridge.dump();
    EXPECT_TRUE(edge_test::plc_holds_sessions(good, 0, c.name + ", good PLC"));
    if (c.mode.empty()) {
      EXPECT_TRUE(edge_test::plc_holds_sessions(*hostile, 0, c.name));
    }
  }
}

TEST(PlcBridge, HostilePeerBesideAGoodPlc) {
  const std::vector<HostileCase> cases = {
      {"publish faults", "", {"--fail-service", "Publish=BadTooManyPublishRequests"}, "", false},
      {"chunk for an unknown request", "unknown-id", {}, "OPC UA status error: BadUnknownResponse", false},
      {"intermediate chunks without end",
       "endless-chunks",
       {},
       "OPC UA status error: BadTcpMessageTooLarge",
       true},
      // Two Publish slots, each waiting half the 550 ms publishing interval after a keep-alive.
      {"keep-alives at once", "keepalive-storm", {}, "", false, true, "publishes", 2 * 10000 / 275 + 4},
      {"answers for a subscription not held",
       "stray-publish-storm",
       {},
       "",
       false,
       true,
       "publishes",
       2 * 10000 / 275 + 4},
      // Received in chunks, one step of the loop each; the nonce refused from its length.
      {"CreateSession answered with 15 MiB",
       "huge-create-session",
       {},
       "OPC UA status error: BadNonceInvalid",
       true,
       true},
      // Half a million status changes (7 MB) in one message: refused at the second.
      {"status changes without end",
       "status-flood",
       {},
       "Received bad StatusChangeNotification (code=0x80070000) \u2014 triggering reconnect.",
       true,
       true,
       "",
       0,
       {"--count", "500000"}},
      {"events never asked for",
       "event-flood",
       {},
       "Received bad StatusChangeNotification (code=0x80070000) \u2014 triggering reconnect.",
       true,
       true,
       "",
       0,
       {"--count", "500000"}},
      // One status change per message at round-trip speed: one line a second.
      {"status changes at round-trip speed",
       "status-trickle",
       {},
       "StatusChangeNotification: code=0x00000000",
       false,
       true,
       "",
       0,
       {},
       12},
      // A message of about the maximum size in 2 054 chunks of 8 KiB, one step of the loop each.
      {"CreateSession answered with 16 MiB in 8 KiB chunks",
       "huge-create-session",
       {},
       "OPC UA status error: BadNonceInvalid",
       true,
       true,
       "sessions",
       3,
       {"--nonce-bytes", std::to_string((16u << 20) - 4096), "--chunk-bytes", "8192"}},
  };
  beside_a_good_plc(cases);
}

// A PLC that lists a variable whose NodeId is far too long for any event and floods every
// Publish answer with changes, beside a good PLC (as above; a test of its own for its time).
TEST(PlcBridge, FloodingPlcWithAHugeNodeIdBesideAGoodPlc) {
  const std::vector<HostileCase> cases = {
      // A variable whose NodeId is too long for any event, listed at each connection (cut after
      // 3 s, so that a walk falls in the watch), and 300 000 changes (2 MB) in every Publish
      // answer: the variable is left out, the changes of the listed ones flow.
      {"a NodeId of 1 MiB and 300 000 changes a message",
       "long-node-id",
       {},
       "1 variable(s) left out of the catalogue: NodeId or display name longer than 4096 bytes",
       true,
       true,
       "listings",
       3,
       {"--count", "300000", "--max-connection-ms", "3000"},
       SIZE_MAX,
       true},
      // The longest NodeId whose listing fits in a message of the maximum size.
      {"a NodeId of 16 MiB and 300 000 changes a message",
       "long-node-id",
       {},
       "1 variable(s) left out of the catalogue: NodeId or display name longer than 4096 bytes",
       true,
       true,
       "listings",
       3,
       {"--count", "300000", "--max-connection-ms", "3000", "--node-id-bytes",
        std::to_string((16u << 20) - 4096)},
       SIZE_MAX,
       true},
  };
  beside_a_good_plc(cases);
}

TEST(PlcBridge, UserNameLoginAndAnonymousFallback) {
  OpcuaServer server("plc_b.json", {"--users", "operator:s3cret", "--no-anonymous"});
  Sink sink;
  Bridge with_user(sink, {{"port", server.port()}, {"opcua_user", "operator"}, {"opcua_password", "s3cret"}});
  Bridge anonymous(sink, {{"port", server.port()}, {"opcua_user", nullptr}, {"opcua_password", "s3cret"}},
                   {.retry_second_ms = 50});
  ASSERT_TRUE(with_user.wait_line("Subscription active. Monitoring...")) << with_user.dump();
  ASSERT_TRUE(anonymous.wait_line("OPC UA status error: ", 60s)) << anonymous.dump();
  EXPECT_EQ(anonymous.count(PREFIX + "Connected successfully."), 0u);
  EXPECT_EQ(with_user.proc().stdout_text().find("s3cret"), std::string::npos);
  EXPECT_EQ(anonymous.proc().stdout_text().find("s3cret"), std::string::npos);
  // The refused anonymous sessions are closed: the PLC holds the logged-in one only.
  ASSERT_TRUE(anonymous.wait_line("OPC UA status error: ", 60s)) << anonymous.dump();
  EXPECT_TRUE(edge_test::plc_holds_sessions(server, 1, "logged in, anonymous refused twice"));
  EXPECT_EQ(with_user.interrupt(), 130);
  EXPECT_EQ(anonymous.interrupt(), 130);
  EXPECT_TRUE(edge_test::plc_holds_sessions(server, 0));
}

TEST(PlcBridge, CredentialsGoOnlyWhereTheOperatorAllows) {
  OpcuaServer server("plc_b.json", {"--users", "operator:s3cret", "--no-anonymous"});
  const Json login = {{"opcua_user", "operator"}, {"opcua_password", "s3cret"}};
  struct Case {
    const char* name;
    Json hosts;
    const char* line;  // the first line of the attempt's outcome
  };
  const Case cases[] = {
      {"the host listed", Json::array({"10.0.0.20", "127.0.0.1"}), "Subscription active. Monitoring..."},
      {"a block that holds it", Json::array({"127.0.0.0/8"}), "Subscription active. Monitoring..."},
      // Outside the list: anonymous, which this server refuses.
      {"other hosts only", Json::array({"10.0.0.0/8", "127.0.0.2"}), "OPC UA status error: "},
      {"an empty list", Json::array(), "OPC UA status error: "},
      {"a malformed entry", Json::array({"127.0.0.1", "127.0.0.300"}),
       "Connection error: the configured opcua_credential_hosts entry \"127.0.0.300\" is not an IPv4 "
       "network: "
       "octet 300 is above 255. Reconnecting in 5s..."},
      {"an entry that is not text", Json::array({"127.0.0.1", 7}),
       "Connection error: the configured opcua_credential_hosts entry 7 is not text (an IPv4 address or CIDR "
       "block)"},
      {"not a list", "127.0.0.1", "Connection error: the configured opcua_credential_hosts is not a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    Json cfg = login;
    cfg["port"] = server.port();
    cfg["opcua_credential_hosts"] = c.hosts;
    Bridge bridge(sink, cfg);
    ASSERT_TRUE(bridge.wait_line(c.line, 60s)) << bridge.dump();
    EXPECT_EQ(bridge.proc().stdout_text().find("s3cret"), std::string::npos);
    EXPECT_EQ(bridge.interrupt(), 130);
    EXPECT_TRUE(edge_test::plc_holds_sessions(server, 0, c.name));
  }
}

TEST(PlcBridge, ClearTextPasswordOnlyWhenAllowed) {
  // The server's only user-name policy sends the password unencrypted.
  OpcuaServer server("plc_b.json",
                     {"--users", "operator:s3cret", "--no-anonymous", "--user-token-policies", "none"});
  const Json login = {{"port", server.port()}, {"opcua_user", "operator"}, {"opcua_password", "s3cret"}};
  {
    Sink sink;
    Json cfg = login;
    cfg["opcua_allow_plaintext_password"] = true;
    Bridge bridge(sink, cfg);
    ASSERT_TRUE(bridge.wait_line("Subscription active. Monitoring...")) << bridge.dump();
    EXPECT_EQ(bridge.count(PREFIX + "warning"), 1u) << bridge.dump();
    EXPECT_EQ(bridge.interrupt(), 130);
    EXPECT_TRUE(edge_test::plc_holds_sessions(server, 0, "allowed"));
  }
  {
    Sink sink;
    Json cfg = login;
    cfg["opcua_allow_plaintext_password"] = "yes";
    Bridge bridge(sink, cfg);
    ASSERT_TRUE(bridge.wait_line(
        "Connection error: the configured opcua_allow_plaintext_password is not true or false"))
        << bridge.dump();
    EXPECT_EQ(bridge.interrupt(), 130);
    EXPECT_TRUE(edge_test::plc_holds_sessions(server, 0, "malformed key"));
  }
  for (const Json& allow : {Json(), Json(false)}) {
    SCOPED_TRACE(allow.dump());
    Sink sink;
    Json cfg = login;
    if (!allow.is_null()) cfg["opcua_allow_plaintext_password"] = allow;
    Bridge bridge(sink, cfg);
    const auto outcome = [&] {
      return bridge.count(PREFIX + "Connected successfully.") +
             bridge.count(PREFIX + "OPC UA status error: ");
    };
    for (int i = 0; i < 1200 && outcome() == 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GT(outcome(), 0u) << bridge.dump();
    EXPECT_EQ(bridge.count(PREFIX + "Connected successfully."), 0u) << bridge.dump();
    const auto lines = bridge.lines();
    const auto it = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with(PREFIX + "OPC UA status error: ");
    });
    ASSERT_NE(it, lines.end());
    EXPECT_NE(it->find("BadIdentityTokenRejected"), std::string::npos) << *it;
    EXPECT_NE(it->find("opcua_allow_plaintext_password"), std::string::npos) << *it;
    // Refused after CreateSession, before the password went out: that session is closed.
    EXPECT_EQ(bridge.interrupt(), 130);
    EXPECT_TRUE(edge_test::plc_holds_sessions(server, 0, "refused, " + allow.dump()));
  }
}

// A PLC with room for 2 sessions, which keeps a created session in its table until it is
// closed or times out (as PLCs do), and a password with a typo: each refused attempt closes its
// session, so after more refusals than the PLC has room for, the service with the right password
// gets in at its first attempt and syncs, and nothing is left behind once it stops.
TEST(PlcBridge, WrongPasswordAgainstATwoSessionPlcLeavesRoomForTheRightOne) {
  OpcuaServer server("plc_b.json", {"--users", "operator:s3cret", "--no-anonymous", "--max-sessions", "2"});
  Sink sink;
  const Json login = {{"port", server.port()}, {"opcua_user", "operator"}};
  {
    Json cfg = login;
    cfg["opcua_password"] = "s3cre7";
    Bridge typo(sink, cfg, {.retry_second_ms = 20});
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(typo.wait_line("OPC UA status error: ", 60s)) << typo.dump();
    for (const auto& l : typo.lines())
      if (l.starts_with(PREFIX + "OPC UA status error: ")) {
        EXPECT_NE(l.find("BadUserAccessDenied"), std::string::npos) << l;
      }
    EXPECT_EQ(typo.count(PREFIX + "Connected successfully."), 0u);
    EXPECT_EQ(typo.interrupt(), 130);
    EXPECT_TRUE(edge_test::plc_holds_sessions(server, 0, "after the typo"));
  }
  Json cfg = login;
  cfg["opcua_password"] = "s3cret";
  Bridge right(sink, cfg);
  ASSERT_TRUE(sink.wait_events("ioController:plcSync", 1, 60s)) << right.dump();
  EXPECT_EQ(right.count(PREFIX + "Connected successfully."), 1u) << right.dump();
  EXPECT_EQ(right.count(PREFIX + "OPC UA status error: "), 0u) << right.dump();
  EXPECT_TRUE(edge_test::plc_holds_sessions(server, 1, "right password, running"));
  EXPECT_EQ(right.interrupt(), 130);
  EXPECT_TRUE(edge_test::plc_holds_sessions(server, 0));
}

TEST(PlcBridge, CatalogueCeilingsCutTheWalkWithALine) {
  OpcuaServer server("catalogue_order.json");
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* line;
    std::vector<std::string> tags;  // the names, in catalogue order
  };
  const Case cases[] = {
      {"tags",
       {"EDGE_PLC_MAX_TAGS=3"},
       "Tag catalogue cut at 3 variable(s): more than 3 tags; ",
       {"A", "C", "B"}},
      {"key bytes",
       {"EDGE_PLC_MAX_KEY_BYTES=80"},
       "Tag catalogue cut at 2 variable(s): tag keys beyond 80 bytes; ",
       {"A", "C"}},
      // The server lists its own Server object first, and its subtree holds more than 2 objects.
      {"objects",
       {"EDGE_PLC_MAX_OBJECTS=2"},
       "Tag catalogue cut at 0 variable(s): more than 2 objects; ",
       {}},
      // Depth 0: no Object below the Objects folder is listed, only its own variables count.
      {"depth", {"EDGE_PLC_MAX_DEPTH=0"}, "Address space deeper than 0 levels at ", {"A", "B", "WithProps"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    Bridge bridge(sink, {{"port", server.port()}}, {.env = c.env});
    ASSERT_TRUE(bridge.wait_line(c.line)) << bridge.dump();
    ASSERT_TRUE(sink.wait_events("ioController:plcSync", 1, 30s)) << bridge.dump();
    const Json sync = Json::parse(sink.events("ioController:plcSync")[0]);
    std::vector<std::string> names;
    for (const auto& key : sync["tags"]) {
      const auto text = key.get<std::string>();
      names.push_back(text.substr(text.rfind('/') + 1));
    }
    EXPECT_EQ(names, c.tags);
    EXPECT_EQ(bridge.count(PREFIX + "Found " + std::to_string(c.tags.size()) + " variable(s)."), 1u)
        << bridge.dump();
    EXPECT_EQ(bridge.interrupt(), 130);
    EXPECT_EQ(bridge.count(PREFIX + "Tag catalogue cut") + bridge.count(PREFIX + "Address space deeper"), 1u);
    EXPECT_TRUE(edge_test::plc_holds_sessions(server, 0, c.name));
  }
}

// The orderly stop while a PLC streams value changes and plcSync repeats quickly: sends that the
// closing link cuts short print nothing, and the task ends inside its session. The server stops
// reading first, so that the link's close takes its whole time-out while the PLC goes on
// sending: every change and sync in that time meets a closed link.
TEST(PlcBridge, InterruptWhileValuesStreamPrintsNoClosedLinkLines) {
  OpcuaServer server("plc_a.json", {"--change-every-ms", "10"});
  for (const bool slow_close : {true, false}) {
    SCOPED_TRACE(slow_close ? "slow close" : "prompt close");
    Sink sink;
    Bridge bridge(sink, {{"port", server.port()}}, {.sync_ms = 2});
    ASSERT_TRUE(bridge.wait_line("Subscription active. Monitoring...")) << bridge.dump();
    ASSERT_TRUE(sink.wait_events("ioController:plcEvent", 30, 30s)) << bridge.dump();
    if (slow_close) {
      ASSERT_TRUE(sink.stop_reading());
    }
    EXPECT_EQ(bridge.interrupt(), 130);
    const std::string out = bridge.proc().stdout_text();
    for (const char* text :
         {"link closed", "data change handler failed", "Connection error", "Error emitting"})
      EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << bridge.dump();
    const auto lines = bridge.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], PREFIX + "Task cancelled.") << bridge.dump();
    EXPECT_EQ(lines.back(), PREFIX + "Task removed from registry.");
    EXPECT_TRUE(edge_test::plc_holds_sessions(server, 0, slow_close ? "slow close" : "prompt close"));
  }
}

// Two identical machines (same program, same NodeIds) at 127.0.0.1 and 127.0.0.2. With
// opcua_event_plc_id every event names its PLC with the text of that PLC's plcSync; without it
// the payload is {"key","value"} alone.
TEST(PlcBridge, IdenticalPlcsAreToldApartOnlyWhenConfigured) {
  OpcuaServer first("plc_a.json", {"--change-every-ms", "100"});
  // The second peer takes the first one's port on its own address.
  edge_test::OpcuaPeer twin(
      "opcua_server.js",
      {"--fixture", fixture("plc_a.json"), "--change-every-ms", "100", "--host", "127.0.0.2"}, first.port());
  const std::set<std::string> plc_ids = {"urn:edge-test:plc-a:127.0.0.1", "urn:edge-test:plc-a:127.0.0.2"};
  for (const bool with_id : {true, false}) {
    SCOPED_TRACE(with_id ? "with plcId" : "without");
    Sink sink;
    Json config = {{"port", first.port()}};
    if (with_id) config["opcua_event_plc_id"] = true;
    Bridge bridge(sink, config, {}, "127.0.0.0/30");
    ASSERT_TRUE(sink.wait_events("ioController:plcSync", 2, 60s)) << bridge.dump();
    ASSERT_TRUE(sink.wait_events("ioController:plcEvent", 60, 30s)) << bridge.dump();
    std::set<std::string> synced;
    for (const auto& s : sink.events("ioController:plcSync")) synced.insert(Json::parse(s)["plcId"]);
    EXPECT_EQ(synced, plc_ids);
    std::map<std::string, std::set<std::string>> keys_by_plc;
    for (const auto& e : sink.events("ioController:plcEvent")) {
      const Json j = Json::parse(e);
      const std::string key = j["key"];
      if (with_id) {
        ASSERT_EQ(j.size(), 3u) << e;
        // Members in order: key, value, plcId.
        EXPECT_EQ(e.find("{\"key\":"), 0u) << e;
        EXPECT_TRUE(e.ends_with(",\"plcId\":\"" + j["plcId"].get<std::string>() + "\"}")) << e;
        EXPECT_TRUE(plc_ids.contains(j["plcId"])) << e;
        keys_by_plc[j["plcId"]].insert(key);
      } else {
        ASSERT_EQ(j.size(), 2u) << e;
        EXPECT_EQ(e, "{\"key\":" + Json(key).dump() + ",\"value\":" + j["value"].dump() + "}");
      }
    }
    if (with_id) {
      // Both PLCs are heard, with the same keys.
      ASSERT_EQ(keys_by_plc.size(), 2u);
      EXPECT_EQ(keys_by_plc.begin()->second, keys_by_plc.rbegin()->second);
    }
    EXPECT_EQ(bridge.interrupt(), 130) << bridge.dump();
    EXPECT_TRUE(edge_test::plc_holds_sessions(first, 0, with_id ? "with plcId, first" : "without, first"));
    EXPECT_TRUE(edge_test::plc_holds_sessions(twin, 0, with_id ? "with plcId, twin" : "without, twin"));
  }
}

// A counter and a Boolean that move every 200 ms, well within the 550 ms publishing interval.
// Sampled at 100 ms, every value reaches the server in order: the counter without a gap, the
// Boolean toggling at every step. Sampled at the publishing interval (no key), the counter moves
// in steps. A sampling interval that the PLC raises is told once per attempt. The PLC samples
// on its own timer, so the test samples twice as fast as the values move: at the very rate of
// change, a late tick of either timer would see two steps or none.
TEST(PlcBridge, SamplingIntervalDeliversEveryChange) {
  struct Case {
    std::optional<double> sampling_ms;
    bool every_value;
    std::string revised_line;  // "" when the PLC keeps the interval
  };
  const std::vector<Case> cases = {
      {100, true, ""},
      {10, true, "The PLC revised the sampling interval from 10 ms to 50 ms."},
      {0, true, ""},  // the fastest the PLC offers: its 50 ms is what was asked for
      {std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sampling_ms ? std::to_string(*c.sampling_ms) : "no key");
    OpcuaServer server("plc_a.json", {"--change-every-ms", "200"});
    Sink sink;
    Json config = {{"port", server.port()}};
    if (c.sampling_ms) config["opcua_sampling_interval_ms"] = *c.sampling_ms;
    Bridge bridge(sink, config);
    ASSERT_TRUE(bridge.wait_line("Subscription active. Monitoring...")) << bridge.dump();
    std::this_thread::sleep_for(6s);
    std::vector<std::int64_t> counts;
    std::vector<bool> running;
    for (const auto& e : sink.events("ioController:plcEvent")) {
      const Json j = Json::parse(e);
      if (j["key"] == "ns=2;s=PlcA.Count") counts.push_back(j["value"].get<std::int64_t>());
      if (j["key"] == "ns=2;s=PlcA.Running") running.push_back(j["value"].get<bool>());
    }
    ASSERT_GE(counts.size(), 5u) << bridge.dump();
    std::size_t gaps = 0;
    for (std::size_t i = 1; i < counts.size(); ++i) {
      ASSERT_GT(counts[i], counts[i - 1]) << "out of order";
      gaps += counts[i] != counts[i - 1] + 1;
    }
    if (c.every_value) {
      EXPECT_EQ(gaps, 0u) << bridge.dump();
      EXPECT_GE(counts.size(), 25u);
      ASSERT_GE(running.size(), 25u);
      for (std::size_t i = 1; i < running.size(); ++i) ASSERT_NE(running[i], running[i - 1]) << i;
    } else {
      EXPECT_GT(gaps, 0u);
    }
    EXPECT_EQ(bridge.count(PREFIX + "The PLC revised the sampling interval"),
              c.revised_line.empty() ? 0u : 1u)
        << bridge.dump();
    if (!c.revised_line.empty()) {
      EXPECT_EQ(bridge.count(PREFIX + c.revised_line), 1u) << bridge.dump();
    }
    EXPECT_EQ(bridge.interrupt(), 130) << bridge.dump();
    EXPECT_TRUE(edge_test::plc_holds_sessions(server, 0));
  }
}

// A malformed value of the two plant keys fails each attempt with a line that names the key,
// before any session is opened.
TEST(PlcBridge, MalformedPlantKeysFailTheAttemptWithTheirLine) {
  OpcuaServer server("plc_a.json");
  struct Case {
    const char* key;
    Json value;
    const char* line;
  };
  const Case cases[] = {
      {"opcua_event_plc_id", "yes",
       "Connection error: the configured opcua_event_plc_id is not true or false"},
      {"opcua_sampling_interval_ms", "100",
       "Connection error: the configured opcua_sampling_interval_ms \"100\" is not a number of milliseconds"},
      {"opcua_sampling_interval_ms", -5,
       "Connection error: the configured opcua_sampling_interval_ms -5 is not a number of milliseconds"},
      {"opcua_walk_batch", 0,
       "Connection error: the configured opcua_walk_batch 0 is not a whole number from 1 to 100000"},
      {"opcua_walk_batch", "500",
       "Connection error: the configured opcua_walk_batch \"500\" is not a whole number from 1 to 100000"},
      {"opcua_walk_batch", 2.5,
       "Connection error: the configured opcua_walk_batch 2.5 is not a whole number from 1 to 100000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Sink sink;
    Bridge bridge(sink, {{"port", server.port()}, {c.key, c.value}});
    ASSERT_TRUE(bridge.wait_line(c.line, 60s)) << bridge.dump();
    EXPECT_EQ(bridge.count(PREFIX + "Connected successfully."), 0u);
    EXPECT_EQ(bridge.interrupt(), 130);
    EXPECT_TRUE(edge_test::plc_holds_sessions(server, 0, c.line));
  }
}

TEST(PlcBridge, CancelWhileTheSessionIsBeingOpened) {
  // A listener that never answers: the OPC UA Hello waits for its acknowledgement.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Sink sink;
  Bridge bridge(sink, {{"port", ntohs(a.sin_port)}});
  ASSERT_TRUE(bridge.proc().wait_for_line("[+] Found 1 IPs in range", 30s)) << bridge.dump();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(bridge.interrupt(), 130);
  ::close(fd);
  std::vector<std::string> own;
  for (const auto& l : bridge.lines())
    if (l.starts_with(PREFIX)) own.push_back(l.substr(PREFIX.size()));
  EXPECT_EQ(own, (std::vector<std::string>{"Task cancelled.", "Task removed from registry."}))
      << bridge.dump();
}

TEST(PlcBridge, NetworkMonitorStartsOneTaskPerHostAndScansOnce) {
  Sink sink;
  Bridge bridge(sink, {{"port", closed_port()}}, {.retry_second_ms = 50}, "127.0.0.9/29");
  ASSERT_TRUE(bridge.proc().wait_for_line("[+] Found 6 IPs in range", 30s)) << bridge.dump();
  for (int host = 9; host <= 14; ++host)
    ASSERT_TRUE(bridge.proc().wait_for_line("[127.0.0." + std::to_string(host) + "] Connection error: ", 30s))
        << bridge.dump();
  EXPECT_EQ(bridge.interrupt(), 130);
  EXPECT_EQ(bridge.count("Scanning subnet: "), 1u);
  for (int host = 9; host <= 14; ++host)
    EXPECT_EQ(bridge.count("[127.0.0." + std::to_string(host) + "] Task removed from registry."), 1u) << host;
  EXPECT_EQ(bridge.count("[127.0.0.8] "), 0u);  // network and broadcast addresses get no task
  EXPECT_EQ(bridge.count("[127.0.0.15] "), 0u);
}

TEST(PlcBridge, UnparsableSubnetLeavesNoDeviceTask) {
  Sink sink;
  Bridge bridge(sink, {}, {}, "999.1.1.1/24");
  ASSERT_TRUE(bridge.proc().wait_for_line("Error parsing IP range: ", 30s)) << bridge.dump();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(bridge.interrupt(), 130);
  EXPECT_EQ(bridge.count("Scanning subnet: "), 1u);
  EXPECT_EQ(bridge.count("["), 0u) << bridge.dump();
}

}  // namespace
