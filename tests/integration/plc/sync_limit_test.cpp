// A tag list larger than the server takes, end to end: plc_service (test build) against the
// node-opcua test server and the Socket.IO test peer with a small maxHttpBufferSize. The sync is
// left out with one line, while the PLC's values flow on the same session and connection.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using edge_test::ChildProcess;
using edge_test::TempDir;
using Json = nlohmann::json;

const std::string PREFIX = "[127.0.0.1] ";
constexpr int TAGS = 601;   // about 27 kB of tag list
constexpr auto HANG = 90s;  // waits only guard against a hang
const std::string SMALL_LIMIT = "10000";

// A PLC whose tag list is larger than SMALL_LIMIT: 600 still tags and a counter that steps every
// 500 ms.
class BigPlc {
 public:
  BigPlc() {
    const Json fixture = {{"applicationUri", "urn:edge-test:big"},
                          {"namespaces", {"urn:edge-test:big:tags"}},
                          {"objects",
                           {{{"kind", "object"},
                             {"nodeId", "ns=2;s=Big"},
                             {"name", "Big"},
                             {"children",
                              {{{"kind", "variable"},
                                {"nodeId", "ns=2;s=Counter"},
                                {"name", "Counter"},
                                {"dataType", "Int32"},
                                {"value", 0},
                                {"changing", true}},
                               {{"kind", "repeat"},
                                {"count", TAGS - 1},
                                {"node",
                                 {{"kind", "variable"},
                                  {"nodeId", "ns=2;s=Big.Tag{i}"},
                                  {"name", "Tag {i}"},
                                  {"dataType", "Int32"},
                                  {"value", 1}}}}}}}}}};
    std::ofstream(dir_ / "big.json") << fixture.dump();
    peer_ = std::make_unique<edge_test::OpcuaPeer>(
        "opcua_server.js", std::vector<std::string>{"--fixture", (dir_ / "big.json").string(), "--host",
                                                    "127.0.0.1", "--no-stdin", "--change-every-ms", "500"});
  }
  std::uint16_t port() const { return peer_->port(); }

 private:
  TempDir dir_;
  std::unique_ptr<edge_test::OpcuaPeer> peer_;
};

// The Socket.IO test peer recording every connection and event.
class Server {
 public:
  explicit Server(std::vector<std::string> extra = {}, std::uint16_t port = 0) {
    std::vector<std::string> args{"--record", record_.string(), "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    peer_ = std::make_unique<edge_test::SioPeer>(args, port);
  }
  std::uint16_t port() const { return peer_->port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  void kill() { peer_->kill(); }
  std::vector<Json> records(const std::string& type) const {
    std::vector<Json> out;
    for (auto& r : edge_test::read_json_lines(record_))
      if (r.value("type", "") == type) out.push_back(std::move(r));
    return out;
  }
  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> out;
    for (auto& r : records("event"))
      if (r.value("name", "") == name) out.push_back(std::move(r["args"][0]));
    return out;
  }
  std::size_t counter_events() const {
    std::size_t n = 0;
    for (const auto& e : events("ioController:plcEvent")) n += e.value("key", "") == "ns=2;s=Counter";
    return n;
  }

 private:
  TempDir dir_;
  std::filesystem::path record_ = dir_ / "record.jsonl";
  std::unique_ptr<edge_test::SioPeer> peer_;
};

// plc_service (test build) for 127.0.0.1 alone, its plcSync every `sync_ms`.
class Bridge {
 public:
  Bridge(const Server& server, const BigPlc& plc, int sync_ms, Json extra_config = Json::object()) {
    Json cfg = {{"server_url", server.url()}, {"ioControllerId", "plc-test"}, {"port", plc.port()}};
    for (auto& [k, v] : extra_config.items()) cfg[k] = v;
    std::ofstream(dir_ / "ioconfig.json") << cfg.dump();
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{PLC_PROBE_PATH, "--config", (dir_ / "ioconfig.json").string()},
        std::vector<std::string>{"EDGE_PLC_SUBNET=127.0.0.1/32",
                                 "EDGE_PLC_SYNC_MS=" + std::to_string(sync_ms)});
  }
  ChildProcess& proc() { return *proc_; }
  std::optional<std::string> wait_line(const std::string& prefix) {
    return proc_->wait_for_line(prefix, HANG);
  }
  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    std::istringstream in(proc_->stdout_text());
    for (std::string l; std::getline(in, l);) n += l.starts_with(prefix);
    return n;
  }
  std::string dump() const {
    return "stdout:\n" + proc_->stdout_text() + "\nstderr:\n" + proc_->stderr_text();
  }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> proc_;
};

template <class Cond>
bool wait_until(Cond cond, std::chrono::milliseconds timeout = HANG) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The size in the refusal line, after checking the line's text around it.
std::size_t refused_size(const std::string& line, const std::string& limit_text) {
  static const std::regex size_re("make ([0-9]+) bytes");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, size_re)) << line;
  if (m.empty()) return 0;
  EXPECT_EQ(line, PREFIX + "Tag list not sent: " + std::to_string(TAGS) + " tags make " + m[1].str() +
                      " bytes, more than " + limit_text);
  return std::stoul(m[1].str());
}

// The server announces 10 000 bytes: the tag list is left out with one line, the sync tried
// every period (5 s here) says nothing more, and for a full minute the counter's changes keep
// arriving on the first session and the first connection.
TEST(SyncLimit, ATagListOverTheServersLimitIsOneLineAndValuesFlowForAMinute) {
  BigPlc plc;
  Server server({"--max-payload", SMALL_LIMIT});
  Bridge bridge(server, plc, 5'000);
  const auto line = bridge.wait_line(PREFIX + "Tag list not sent: ");
  ASSERT_TRUE(line) << bridge.dump();
  EXPECT_GT(refused_size(*line,
                         "the server's limit of 10000 bytes; raise maxHttpBufferSize on the Socket.IO "
                         "server."),
            10'000u);

  const auto minute_end = std::chrono::steady_clock::now() + 60s;
  std::size_t seen = server.counter_events();
  int windows = 0;
  while (std::chrono::steady_clock::now() < minute_end) {
    // Each 10 s of the minute brings new changes (about 20 each).
    const auto window_end = std::min(minute_end, std::chrono::steady_clock::now() + 10s);
    std::this_thread::sleep_for(window_end - std::chrono::steady_clock::now());
    const std::size_t now = server.counter_events();
    EXPECT_GT(now, seen) << "no value change in window " << windows << "\n" << bridge.dump();
    seen = now;
    ++windows;
  }
  EXPECT_GE(windows, 6);
  EXPECT_EQ(bridge.count(PREFIX + "Tag list not sent: "), 1u) << bridge.dump();
  EXPECT_EQ(bridge.count(PREFIX + "Connected successfully."), 1u) << bridge.dump();
  EXPECT_EQ(bridge.count(PREFIX + "Connection error: "), 0u) << bridge.dump();
  EXPECT_EQ(bridge.count("Server connection lost: "), 0u) << bridge.dump();
  EXPECT_TRUE(server.events("ioController:plcSync").empty());
  EXPECT_EQ(server.records("connect").size(), 1u);
  EXPECT_TRUE(server.records("disconnect").empty());

  bridge.proc().signal(SIGINT);
  EXPECT_EQ(bridge.proc().wait(HANG), 130) << bridge.dump();
}

// The limit can change with a reconnection: once the server comes back with the default limit,
// the next period's sync goes out, on the same session, without a second line.
TEST(SyncLimit, TheSyncGoesOutOnceAReconnectionBringsALargerLimit) {
  BigPlc plc;
  auto server = std::make_unique<Server>(std::vector<std::string>{"--max-payload", SMALL_LIMIT});
  const std::uint16_t port = server->port();
  Bridge bridge(*server, plc, 2'000);
  ASSERT_TRUE(bridge.wait_line(PREFIX + "Tag list not sent: ")) << bridge.dump();
  server->kill();
  server = std::make_unique<Server>(std::vector<std::string>{}, port);  // maxHttpBufferSize 1e6
  ASSERT_TRUE(wait_until([&] { return !server->events("ioController:plcSync").empty(); })) << bridge.dump();
  const Json sync = server->events("ioController:plcSync").front();
  EXPECT_EQ(sync["tags"].size(), static_cast<std::size_t>(TAGS));
  EXPECT_EQ(sync["plcId"], "urn:edge-test:big:127.0.0.1");
  EXPECT_EQ(bridge.count("Reconnected to server."), 1u) << bridge.dump();
  EXPECT_EQ(bridge.count(PREFIX + "Tag list not sent: "), 1u) << bridge.dump();
  EXPECT_EQ(bridge.count(PREFIX + "Connected successfully."), 1u) << bridge.dump();

  bridge.proc().signal(SIGINT);
  EXPECT_EQ(bridge.proc().wait(HANG), 130) << bridge.dump();
}

// upstream_max_event_bytes below the server's announced limit: the setting counts, and the line
// names it; the values flow.
TEST(SyncLimit, TheConfiguredLimitCountsBelowTheAnnouncedOne) {
  BigPlc plc;
  Server server;  // announces 1 000 000 bytes
  Bridge bridge(server, plc, 60'000, {{"upstream_max_event_bytes", 10'000}});
  const auto line = bridge.wait_line(PREFIX + "Tag list not sent: ");
  ASSERT_TRUE(line) << bridge.dump();
  refused_size(*line,
               "the limit of 10000 bytes set by upstream_max_event_bytes; raise it with the server's limit "
               "(maxHttpBufferSize on a Socket.IO server).");
  const std::size_t seen = server.counter_events();
  ASSERT_TRUE(wait_until([&] { return server.counter_events() > seen + 2; })) << bridge.dump();
  EXPECT_TRUE(server.events("ioController:plcSync").empty());
  EXPECT_EQ(bridge.count(PREFIX + "Connected successfully."), 1u) << bridge.dump();

  bridge.proc().signal(SIGINT);
  EXPECT_EQ(bridge.proc().wait(HANG), 130) << bridge.dump();
}

}  // namespace
