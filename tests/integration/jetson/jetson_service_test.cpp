// jetson_service end to end against the Socket.IO test peer on loopback: on this machine (no
// Jetson: the generic reader), and on an Orin fixture tree named by EDGE_SYSROOT.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "core/json_text.hpp"
#include "fixture_tree.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;

const std::string NOT_INSTALLED =
    "[JetsonMonitor] jetson-telemetry not installed \u2014 falling back to sysinfo monitor.";
const std::string AVAILABLE =
    "[JetsonMonitor] jetson-telemetry available \u2014 starting Jetson Orin native monitor...";
const std::string GENERIC_START = "[JetsonMonitor] Starting sysinfo-based resource monitor...";
const std::string CLOSING = "Disconnected. Stopping all processes...";

const std::vector<std::string> NATIVE_ORDER = {"cpu",   "gpu", "ram",  "swap",     "temperatures",
                                               "power", "fan", "disk", "timestamp"};
const std::vector<std::string> GENERIC_ORDER = {"cpu", "ram",   "swap", "disk",     "temperatures",
                                                "gpu", "power", "fan",  "timestamp"};

std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

template <class Cond>
bool wait_until(Cond cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return cond();
}

class JetsonService : public testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<edge_test::SioPeer>(
        std::vector<std::string>{"--quiet", "--record", record_.string()});
  }

  // Starts the service with `interval` as the value of jetsonMonitorInterval (JSON text).
  std::unique_ptr<edge_test::ChildProcess> start(const std::string& interval_json,
                                                 const fs::path& sysroot = {}) {
    const fs::path cfg = dir_ / "ioconfig.json";
    std::ofstream(cfg) << R"({"server_url": "http://127.0.0.1:)" << peer_->port()
                       << R"(", "ioControllerId": "jetson-e2e", "jetsonMonitorInterval": )" << interval_json
                       << "}";
    std::vector<std::string> env;
    if (!sysroot.empty()) env.push_back("EDGE_SYSROOT=" + sysroot.string());
    return std::make_unique<edge_test::ChildProcess>(
        std::vector<std::string>{JETSON_SERVICE, "--config", cfg.string()}, env);
  }

  // The metrics events the peer recorded, with their member order kept.
  std::vector<Json> events() {
    std::vector<Json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_discarded() || j["type"] != "event") continue;
      EXPECT_EQ(j["name"], "ioController:metrics");
      EXPECT_EQ(j["args"].size(), 1u);
      out.push_back(j["args"][0]);
    }
    return out;
  }

  // How many connections the peer has seen end.
  std::size_t disconnects() {
    std::size_t n = 0;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_discarded() && j["type"] == "disconnect") ++n;
    }
    return n;
  }

  // Stdout lines after the connection lines (those of the monitor and the closing line).
  static std::vector<std::string> monitor_lines(const edge_test::ChildProcess& p) {
    auto lines = split_lines(p.stdout_text());
    EXPECT_GE(lines.size(), 2u);
    if (lines.size() < 2) return lines;
    EXPECT_EQ(lines[0], "Attempting initial connection...");
    EXPECT_EQ(lines[1].rfind("Connected! SID: ", 0), 0u) << lines[1];
    return std::vector<std::string>(lines.begin() + 2, lines.end());
  }

  edge_test::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  fs::path record_ = tmp_ / "events.jsonl";
  std::unique_ptr<edge_test::SioPeer> peer_;
};

TEST_F(JetsonService, OnThisMachineTheGenericMonitorSendsOneEventPerInterval) {
  auto p = start("0.2");
  ASSERT_TRUE(wait_until([&] { return events().size() >= 4; }, 30s)) << p->stdout_text() << p->stderr_text();
  const auto t0 = std::chrono::steady_clock::now();
  const std::size_t n0 = events().size();
  std::this_thread::sleep_for(1s);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::size_t n1 = events().size();
  // The generic loop pauses a whole interval after every sample: never more than one event
  // per interval (and on a quiet machine about one).
  EXPECT_LE(n1 - n0, static_cast<std::size_t>(elapsed / 0.2) + 1);

  p->signal(SIGINT);
  const auto status = p->wait(10s);  // the sampling thread must not hold the process up
  ASSERT_TRUE(status.has_value()) << "no exit after the interrupt";
  EXPECT_EQ(*status, 130);
  const auto lines = monitor_lines(*p);
  EXPECT_EQ(lines, (std::vector<std::string>{"[JetsonMonitor] Monitor starting (interval=0.2s)...",
                                             NOT_INSTALLED, GENERIC_START, CLOSING}));
  for (const Json& e : events()) {
    EXPECT_EQ(keys(e), std::vector<std::string>{"data"});
    EXPECT_EQ(keys(e["data"]), GENERIC_ORDER);
    EXPECT_GT(e["data"]["ram"]["total_mb"].get<std::int64_t>(), 0);
  }
}

TEST_F(JetsonService, OnAnOrinBoardTheNativeMonitorRunsUntilTheTelemetryStops) {
  fixture::TempDir board("e2e-orin");
  fixture::write_orin_tree(board.path());
  auto p = start("\"0.2\"", board.path());
  ASSERT_TRUE(wait_until([&] { return events().size() >= 2; }, 30s)) << p->stdout_text() << p->stderr_text();
  fs::remove(board.path() / "proc/device-tree/compatible");
  const auto status = p->wait(10s);  // ends by itself, without an interrupt
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(
      monitor_lines(*p),
      (std::vector<std::string>{"[JetsonMonitor] Monitor starting (interval=0.2s)...", AVAILABLE, CLOSING}));
  const auto ev = events();
  ASSERT_GE(ev.size(), 2u);
  for (const Json& e : ev) {
    EXPECT_EQ(keys(e), std::vector<std::string>{"data"});
    EXPECT_EQ(keys(e["data"]), NATIVE_ORDER);
    EXPECT_EQ(core::to_json_text(e["data"]["gpu"]),
              R"({"usage_percent":34.5,"freq_mhz":612,"freq_max_mhz":1300,"freq_min_mhz":306})");
  }
}

TEST_F(JetsonService, ABoardWhoseTelemetryCannotOpenFallsBack) {
  fixture::TempDir board("e2e-broken");
  fixture::write_orin_tree(board.path());
  fs::remove(board.path() / "proc/stat");
  auto p = start("0.2", board.path());
  ASSERT_TRUE(p->wait_for_line("[JetsonMonitor] sysinfo collection error: ", 30s)) << p->stdout_text();
  p->signal(SIGINT);
  ASSERT_TRUE(p->wait(10s).has_value());
  const auto lines = monitor_lines(*p);
  ASSERT_GE(lines.size(), 5u);
  const std::string missing =
      "cannot open " + (board.path() / "proc/stat").string() + ": No such file or directory";
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{"[JetsonMonitor] Monitor starting (interval=0.2s)...", AVAILABLE,
                                      "[JetsonMonitor] jetson-telemetry failed (" + missing +
                                          ") \u2014 falling back to sysinfo monitor.",
                                      GENERIC_START}));
  EXPECT_EQ(lines[4], "[JetsonMonitor] sysinfo collection error: " + missing);
  // The sampling thread may print once more between the closing line and the stop.
  EXPECT_NE(std::find(lines.begin(), lines.end(), CLOSING), lines.end());
  EXPECT_TRUE(events().empty());
}

TEST_F(JetsonService, IntervalFromTheConfiguration) {
  {
    auto p = start("5");
    ASSERT_TRUE(p->wait_for_line(GENERIC_START, 30s)) << p->stdout_text();
    p->signal(SIGINT);
    ASSERT_TRUE(p->wait(10s).has_value());  // a 5 s pause is cut short by the stop
    EXPECT_EQ(monitor_lines(*p).front(), "[JetsonMonitor] Monitor starting (interval=5.0s)...");
  }
  // The peer records a connection's events before its end: once the end is in, an event the
  // first run sent just before its stop is counted here, not taken for one of the second run.
  ASSERT_TRUE(wait_until([&] { return disconnects() == 1; }, 10s));
  const std::size_t before = events().size();
  {
    auto p = start("\"abc\"");
    const auto status = p->wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(monitor_lines(*p),
              (std::vector<std::string>{"Process interrupted: jetsonMonitorInterval is not a number: 'abc'",
                                        CLOSING}));
  }
  EXPECT_EQ(events().size(), before);  // nothing sampled, nothing sent
}

}  // namespace
