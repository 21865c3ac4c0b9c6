// The real programs in plant networks of namespaces, under faults of the server and of the PLCs:
// a Socket.IO server restart while three PLCs stream, a PLC killed and restarted, a pulled cable,
// and PLCs that never answer, answer too late or break off in the middle of a chunked message,
// next to a healthy PLC whose events must keep flowing. Each scenario ends by asking the PLCs
// how many sessions were left open on them. Waits end on what they wait for; their deadlines
// only guard against a hang. The times a fault takes to be noticed and the healthy PLC's
// longest pause are printed, not asserted: the benches hold such figures. Needs root; skipped
// elsewhere.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <iostream>

#include "faults_support.hpp"

namespace {

using namespace faults;

const std::string LOST = "Server connection lost: ";
const std::string RECONNECTED = "Reconnected to server.";

class PlantFaults : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Plant::unavailable()) GTEST_SKIP() << *why;
  }
};

std::string dump(const ChildProcess& p, const std::string& what) {
  // The silent addresses of the /24 say the same each: left out, so that the PLCs' lines fit.
  std::string out;
  std::size_t silent = 0;
  for (const auto& l : split_lines(p.stdout_text())) {
    if (l.find("] Connection error: No route to host.") != std::string::npos) {
      ++silent;
      continue;
    }
    out += l + "\n";
  }
  if (out.size() > 12000) out = "...\n" + out.substr(out.size() - 12000);
  out += "(" + std::to_string(silent) + " lines \"No route to host\" left out)\n";
  return "--- " + what + " stdout:\n" + out + "\n--- " + what + " stderr:\n" + p.stderr_text();
}

// Seconds since the epoch of a snapshot time stamp (2024-05-01T10:00:00.250000+00:00).
double timestamp_seconds(const std::string& text) {
  std::tm tm{};
  int frac_chars = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec) != 6)
    return NAN;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  double s = static_cast<double>(timegm(&tm));
  if (text.size() > 19 && text[19] == '.') {
    frac_chars = 6;
    s += std::stod("0" + text.substr(19, 1 + frac_chars));
  }
  return s;
}

double system_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// An integer in the opcua_server's JSON form (64-bit integers come as decimal text).
std::int64_t json_integer(const std::string& answer) {
  const Json j = Json::parse(answer.substr(3));  // after "OK "
  return j.is_string() ? std::stoll(j.get<std::string>()) : j.get<std::int64_t>();
}

// -------------------------------------------------------------------------------------------
// Server restart: three PLCs stream value changes (each a counter stepped by the test), the
// Socket.IO server is killed for 5 s and started again on the same port. Both programs
// reconnect by themselves; every event, those made during the outage included, arrives once
// and in order; no PLC session is rebuilt.

struct CounterPlc {
  const char* fixture;
  const char* key;
};
const CounterPlc COUNTER_PLCS[] = {
    {"plc_a.json", "ns=2;s=PlcA.Count"},
    {"plc_b.json", "ns=3;s=Line2.Pieces"},
    {"plc_c.json", "ns=3;s=Packaging.Wrapper.Batch"},
};

TEST_F(PlantFaults, ServerRestartWhileThreePlcsStream) {
  Plant plant('r', "10.79.1", 3);
  std::vector<std::unique_ptr<PeerProcess>> plcs;
  for (int k = 0; k < 3; ++k)
    plcs.push_back(std::make_unique<PeerProcess>(
        plant.host_ns(k + 1), "opcua_server.js",
        std::vector<std::string>{"--fixture", opcua_fixture(COUNTER_PLCS[k].fixture), "--host",
                                 plant.host_ip(k + 1), "--port", "4840"}));
  for (auto& p : plcs) ASSERT_TRUE(p->ready()) << p->process().stderr_text();
  SioRecorder sink(plant.gw());
  sink.start();

  TempDir dir;
  const std::string cfg = write_config(
      dir, {{"server_url", sink.url()}, {"ioControllerId", "restart-test"}, {"jetsonMonitorInterval", 1.0}});
  ChildProcess plc(Plant::in(plant.gw(), {PLC_SERVICE, "--config", cfg}));
  ChildProcess jetson(Plant::in(plant.gw(), {JETSON_SERVICE, "--config", cfg}));
  ASSERT_TRUE(wait_until([&] { return sink.events("ioController:plcSync").size() >= 3; }, 120s))
      << dump(plc, "plc_service");
  ASSERT_TRUE(wait_until([&] { return !sink.events("ioController:metrics").empty(); }, 30s))
      << dump(jetson, "jetson_service");

  // Each counter's initial value arrives with its subscription; from then on the test steps it.
  std::vector<std::int64_t> expected(3);
  for (int k = 0; k < 3; ++k)
    expected[k] = json_integer(plcs[k]->command(std::string("get ") + COUNTER_PLCS[k].key));
  auto tick_for = [&](std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
      for (int k = 0; k < 3; ++k)
        if (plcs[k]->command("tick").starts_with("OK tick")) ++expected[k];
      std::this_thread::sleep_for(700ms);  // slower than the 550 ms sampling: no step is skipped
    }
  };
  auto all_arrived = [&] {
    const auto events = sink.events("ioController:plcEvent");
    for (int k = 0; k < 3; ++k) {
      const auto v = counter_values(events, COUNTER_PLCS[k].key);
      if (v.empty() || v.back() != expected[k]) return false;
    }
    return true;
  };

  tick_for(3s);
  // The counters rest while the server goes, so no value is in flight on the wire when it dies
  // (a value that the socket took but the server never read cannot be told lost without
  // acknowledgements); the outage itself then queues.
  ASSERT_TRUE(wait_until(all_arrived, 20s)) << dump(plc, "plc_service");
  const std::size_t metrics_before = sink.events("ioController:metrics").size();
  ASSERT_TRUE(
      wait_until([&] { return sink.events("ioController:metrics").size() > metrics_before; }, 10s, 5ms));
  sink.kill();
  const auto down_at = std::chrono::system_clock::now();
  tick_for(5s);
  const auto up_at = std::chrono::system_clock::now();
  sink.start();
  tick_for(3s);

  ASSERT_TRUE(wait_until(all_arrived, 60s)) << dump(plc, "plc_service");
  ASSERT_TRUE(wait_until([&] { return sink.records("connect").size() >= 4; }, 30s))
      << dump(jetson, "jetson_service");
  const double reconnected_at = sink.records("connect").back()["t"].get<double>() / 1000.0;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto m = sink.events("ioController:metrics");
        return !m.empty() && timestamp_seconds(m.back()["data"]["timestamp"]) > reconnected_at + 1.5;
      },
      30s));

  const auto events = sink.events("ioController:plcEvent");
  for (int k = 0; k < 3; ++k) {
    const auto v = counter_values(events, COUNTER_PLCS[k].key);
    ASSERT_FALSE(v.empty()) << COUNTER_PLCS[k].key;
    EXPECT_EQ(sequence_faults(v), "") << COUNTER_PLCS[k].key;
    EXPECT_EQ(v.back(), expected[k]) << COUNTER_PLCS[k].key;
    std::cout << "[ counter  ] " << COUNTER_PLCS[k].key << ": " << v.size() << " values " << v.front() << ".."
              << v.back() << ", in order, none twice\n";
    const std::string prefix = "[" + plant.host_ip(k + 1) + "] ";
    const auto lines = split_lines(plc.stdout_text());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), prefix + "Connected successfully."), 1) << prefix;
    for (const auto& l : lines) {
      EXPECT_FALSE(l.starts_with(prefix + "Reconnect signal")) << l;
      EXPECT_FALSE(l.starts_with(prefix + "Connection error")) << l;
    }
  }
  // One sync per PLC unless a sync period has passed.
  EXPECT_GE(sink.events("ioController:plcSync").size(), 3u);

  // The board monitor's samples: in order, none twice, none missing across the outage.
  const auto metrics = sink.events("ioController:metrics");
  double max_gap = 0;
  int during_outage = 0;
  for (std::size_t i = 0; i < metrics.size(); ++i) {
    const double t = timestamp_seconds(metrics[i]["data"]["timestamp"]);
    if (t > system_seconds(down_at) && t < system_seconds(up_at)) ++during_outage;
    if (i == 0) continue;
    const double gap = t - timestamp_seconds(metrics[i - 1]["data"]["timestamp"]);
    EXPECT_GT(gap, 0.0) << "sample " << i << " out of order or twice";
    max_gap = std::max(max_gap, gap);
  }
  std::cout << "[ metrics  ] " << metrics.size() << " samples, " << during_outage
            << " taken during the outage, largest gap " << max_gap << " s\n";
  EXPECT_GE(during_outage, 3);
  EXPECT_LT(max_gap, 1.9) << "a sample is missing (interval 1 s)";

  // Both reconnected by themselves with their auth; each says so in one line per event.
  const auto connects = sink.records("connect");
  EXPECT_EQ(connects.size(), 4u);
  for (const auto& c : connects) EXPECT_EQ(c["auth"], Json({{"ioControllerId", "restart-test"}}));
  for (ChildProcess* p : {&plc, &jetson}) {
    const auto lines = split_lines(p->stdout_text());
    auto count = [&](const std::string& prefix) {
      return std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.starts_with(prefix); });
    };
    EXPECT_EQ(count(LOST), 1) << dump(*p, "service");
    EXPECT_EQ(count(RECONNECTED), 1) << dump(*p, "service");
    EXPECT_EQ(count("Reconnect failed: "), 1) << dump(*p, "service");  // refused while the server was down
    EXPECT_EQ(p->stdout_text().find("dropped"), std::string::npos);
  }

  plc.signal(SIGINT);
  jetson.signal(SIGINT);
  EXPECT_EQ(plc.wait(60s), 130);
  EXPECT_EQ(jetson.wait(60s), 130);
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(plc_holds_sessions(*plcs[k], 0, plant.host_ip(k + 1)));
}

// -------------------------------------------------------------------------------------------
// One plant, six PLC hosts, independent faults at once:
//   h1 a PLC killed and started again (a reboot)      h4 accepts TCP and never answers
//   h2 a PLC whose cable is pulled for 30 s            h5 answers the Hello after 15 s
//   h3 a healthy PLC whose events must keep flowing    h6 breaks off inside a chunked answer
// The keep-alive window of a subscription is 10 x 550 ms plus a 2 s margin.

constexpr double KEEP_ALIVE_WINDOW_S = 7.5;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Arrival times (ms since the epoch) of the plcEvents whose key starts with `key_prefix`.
std::vector<double> arrivals(const SioRecorder& sink, const std::string& key_prefix) {
  std::vector<double> out;
  for (const auto& r : sink.records("event"))
    if (r.value("name", "") == "ioController:plcEvent" &&
        Json::parse(r["text"].get<std::string>()).value("key", "").starts_with(key_prefix))
      out.push_back(r["t"].get<double>());
  return out;
}

std::size_t syncs_of(const SioRecorder& sink, const std::string& ip) {
  std::size_t n = 0;
  for (const auto& s : sink.events("ioController:plcSync")) n += s.value("plcId", "").ends_with(":" + ip);
  return n;
}

// The back-off waits (seconds) of the failure lines of one host, in order.
std::vector<int> backoff_waits(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<int> out;
  const std::regex re(R"(^(OPC UA status error|Connection error): .*\. Reconnecting in (\d+)s\.\.\.$)");
  for (const auto& l : lines) {
    std::smatch m;
    const std::string rest = l.starts_with(prefix) ? l.substr(prefix.size()) : "";
    if (std::regex_match(rest, m, re)) out.push_back(std::stoi(m[2]));
  }
  return out;
}

TEST_F(PlantFaults, RebootCableAndStuckPlcsBesideAHealthyOne) {
  Plant plant('p', "10.79.2", 6);
  const auto opcua = [&](int k, const char* fixture, std::vector<std::string> extra) {
    std::vector<std::string> args{"--fixture", opcua_fixture(fixture), "--host", plant.host_ip(k), "--port",
                                  "4840"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<PeerProcess>(plant.host_ns(k), "opcua_server.js", args);
  };
  const auto hostile = [&](int k, std::vector<std::string> extra) {
    std::vector<std::string> args{"--host", plant.host_ip(k), "--port", "4840"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<PeerProcess>(plant.host_ns(k), "opcua_hostile.js", args);
  };
  auto reboot = opcua(1, "plc_a.json", {"--change-every-ms", "1000"});
  auto unplugged = opcua(2, "plc_b.json", {"--change-every-ms", "1000"});
  auto healthy = opcua(3, "plc_c.json", {"--change-every-ms", "700"});
  auto silent = hostile(4, {"--mode", "silent"});
  auto late = hostile(5, {"--mode", "slow", "--delay-ms", "15000"});
  auto wide = std::make_unique<PeerProcess>(
      plant.host_ns(6), "opcua_server.js",
      std::vector<std::string>{"--fixture",
                               (edge_test::source_dir() / "tests/integration/faults/wide_plc.json").string(),
                               "--host", "127.0.0.1", "--port", "4841"});
  auto cut = hostile(6, {"--mode", "cut-chunked", "--upstream", "127.0.0.1:4841"});
  for (auto* p :
       {reboot.get(), unplugged.get(), healthy.get(), silent.get(), late.get(), wide.get(), cut.get()})
    ASSERT_TRUE(p->ready()) << p->process().stderr_text();
  SioRecorder sink(plant.gw());
  sink.start();

  TempDir dir;
  const std::string cfg = write_config(dir, {{"server_url", sink.url()}, {"ioControllerId", "plant-faults"}});
  ChildProcess plc(Plant::in(plant.gw(), {PLC_SERVICE, "--config", cfg}));
  LineClock clock(plc);
  const auto scan = clock.wait("[+] Found 254 IPs in range", 60s);
  ASSERT_TRUE(scan) << dump(plc, "plc_service");
  std::vector<std::string> pre(7);
  for (int k = 1; k <= 6; ++k) pre[k] = "[" + plant.host_ip(k) + "] ";
  ASSERT_TRUE(wait_until(
      [&] {
        return syncs_of(sink, plant.host_ip(1)) && syncs_of(sink, plant.host_ip(2)) &&
               syncs_of(sink, plant.host_ip(3));
      },
      120s))
      << dump(plc, "plc_service");

  // The reboot and the pulled cable, at the same moment.
  const auto fault_at = Clock::now();
  reboot->kill();
  plant.cable(2, false);
  const auto h1_seen = clock.wait(pre[1] + "Reconnect signal received", 120s, fault_at);
  const auto h2_seen = clock.wait(pre[2] + "Reconnect signal received", 120s, fault_at);
  ASSERT_TRUE(h1_seen && h2_seen) << dump(plc, "plc_service");
  const double h1_detect = seconds(h1_seen->at - fault_at), h2_detect = seconds(h2_seen->at - fault_at);
  std::cout << "[ detect   ] killed PLC: " << h1_detect << " s, pulled cable: " << h2_detect
            << " s (keep-alive window " << KEEP_ALIVE_WINDOW_S << " s)\n";
  EXPECT_TRUE(clock.first(pre[1] + "Received bad StatusChangeNotification", fault_at) ||
              clock.first(pre[1] + "Session timed out", fault_at))
      << dump(plc, "plc_service");

  // The PLC comes back: the session is rebuilt, plcSync sent again, changes resume.
  reboot->restart();
  ASSERT_TRUE(reboot->ready()) << reboot->process().stderr_text();
  const double back_ms =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(wait_until([&] { return syncs_of(sink, plant.host_ip(1)) >= 2; }, 90s))
      << dump(plc, "plc_service");
  ASSERT_TRUE(wait_until(
      [&] {
        const auto a = arrivals(sink, "ns=2;s=PlcA.");
        return !a.empty() && a.back() > back_ms;
      },
      30s));
  double first_new = 0;
  for (double t : arrivals(sink, "ns=2;s=PlcA."))
    if (t > back_ms) {
      first_new = t;
      break;
    }
  std::cout << "[ reboot   ] PLC listening again -> first new plcEvent: " << (first_new - back_ms) / 1000.0
            << " s\n";
  EXPECT_EQ(clock.count(pre[1] + "Connected successfully."), 2u);

  // The cable goes back in 30 s after it was pulled; the session is rebuilt by the back-off.
  std::this_thread::sleep_until(fault_at + 30s);
  plant.cable(2, true);
  const auto plugged_at = Clock::now();
  const double plugged_ms =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(wait_until([&] { return syncs_of(sink, plant.host_ip(2)) >= 2; }, 90s))
      << dump(plc, "plc_service");
  ASSERT_TRUE(wait_until(
      [&] {
        const auto a = arrivals(sink, "ns=3;s=Line2.");
        return !a.empty() && a.back() > plugged_ms;
      },
      30s));
  std::cout << "[ cable    ] plugged in -> plcSync again: " << seconds(Clock::now() - plugged_at) << " s\n";
  EXPECT_EQ(clock.count(pre[2] + "Connected successfully."), 2u);

  // The stuck PLCs: time-outs fire, the back-off doubles; the cut one fails after each opening.
  ASSERT_TRUE(
      wait_until([&] { return backoff_waits(split_lines(plc.stdout_text()), pre[5]).size() >= 2; }, 60s))
      << dump(plc, "plc_service");
  const auto lines = split_lines(plc.stdout_text());
  for (int k : {4, 5}) {
    const auto waits = backoff_waits(lines, pre[k]);
    ASSERT_GE(waits.size(), 2u) << pre[k] << dump(plc, "plc_service");
    EXPECT_EQ(waits[0], 5) << pre[k];
    EXPECT_EQ(waits[1], 10) << pre[k];
    EXPECT_EQ(clock.count(pre[k] + "Connected successfully."), 0u);
  }
  const auto late_failure = clock.first(pre[5], scan->at);
  ASSERT_TRUE(late_failure);
  std::cout << "[ stuck    ] first failure of the late PLC " << seconds(late_failure->at - scan->at)
            << " s after the scan: " << late_failure->text << "\n";
  // The request time-out (10 s) fired before the answer that comes after 15 s.
  EXPECT_NE(late_failure->text.find("within 10000 ms"), std::string::npos) << late_failure->text;
  // A PLC that never answers in time is a connection error, not a status the PLC sent.
  for (int k : {4, 5})
    for (const auto& l : lines) EXPECT_FALSE(l.starts_with(pre[k] + "OPC UA status error")) << l;
  const auto cut_waits = backoff_waits(lines, pre[6]);
  ASSERT_GE(cut_waits.size(), 2u) << dump(plc, "plc_service");
  for (int w : cut_waits) EXPECT_EQ(w, 5);
  EXPECT_GE(clock.count(pre[6] + "Connected successfully."), 2u);
  EXPECT_NE(cut->process().stderr_text().find("cut "), std::string::npos) << "the answer was never chunked";

  // The healthy PLC was never disturbed and its events kept flowing.
  const auto healthy_values =
      counter_values(sink.events("ioController:plcEvent"), "ns=3;s=Packaging.Wrapper.Batch");
  EXPECT_EQ(sequence_faults(healthy_values), "");
  EXPECT_EQ(clock.count(pre[3] + "Connected successfully."), 1u);
  const auto healthy_arrivals = arrivals(sink, "ns=3;s=Packaging.Wrapper.Batch");
  double worst = 0;
  for (std::size_t i = 1; i < healthy_arrivals.size(); ++i)
    worst = std::max(worst, healthy_arrivals[i] - healthy_arrivals[i - 1]);
  std::cout << "[ healthy  ] " << healthy_values.size() << " counter values in order, largest pause "
            << worst / 1000.0 << " s (a change every 0.7 s)\n";

  plc.signal(SIGINT);
  EXPECT_EQ(plc.wait(60s), 130);
  const auto final_lines = split_lines(plc.stdout_text());
  for (int k = 1; k <= 6; ++k) {
    std::string last;
    for (const auto& l : final_lines)
      if (l.starts_with(pre[k])) last = l;
    EXPECT_EQ(last, pre[k] + "Task removed from registry.");
  }
  // The PLCs' view. The rebooted PLC (a new process) and the healthy one hold nothing. A session
  // whose connection was lost cannot be closed (CloseSession goes only on its own secure
  // channel): it stays until the server drops it, at the latest at its time-out. At most the
  // one cut off with the cable, and one per attempt that the relay of h6 broke off after the
  // opening.
  EXPECT_TRUE(plc_holds_sessions(*reboot, 0, "rebooted"));
  EXPECT_TRUE(plc_holds_sessions(*healthy, 0, "healthy"));
  EXPECT_TRUE(plc_holds_sessions(*unplugged, 1, "unplugged, at most the session cut off", true));
  const auto cut_off = static_cast<int>(backoff_waits(final_lines, pre[6]).size());
  EXPECT_TRUE(plc_holds_sessions(
      *wide, cut_off,
      "behind the cutting relay, at most one per cut attempt (" + std::to_string(cut_off) + ")", true));
}

}  // namespace
