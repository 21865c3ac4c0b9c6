// The programs on loopback under faults of the server and under interrupts:
// - a server that kicks its clients again and again, then refuses them after a restart: the
//   reconnections never come in a tight loop, the lines say what happens, and what was made
//   while refused arrives once the server takes the clients again;
// - SIGINT at random moments of plc_service with live PLCs and of jetson_service in both modes:
//   every run ends with the documented lines and status 130, no task left behind, and no session
//   left open on the PLCs.
// Waits end on what they wait for; their deadlines only guard against a hang. Figures that are
// goals of speed or memory (resident memory over the kicks, the time an orderly stop takes) are
// printed, not asserted: the benches hold them.
#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <set>

#include "faults_support.hpp"
#include "fixture_tree.hpp"

namespace {

using namespace faults;

const std::string LOST = "Server connection lost: ";
const std::string RECONNECTED = "Reconnected to server.";
const std::string CLOSING = "Disconnected. Stopping all processes...";
const std::string REFUSAL = "controller not authorised";

std::string dump(const ChildProcess& p, const std::string& what) {
  std::string out = p.stdout_text();
  if (out.size() > 12000) out = "...\n" + out.substr(out.size() - 12000);
  return "--- " + what + " stdout:\n" + out + "\n--- " + what + " stderr:\n" + p.stderr_text();
}

std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// Times (ms since the epoch) of the records of `type` whose auth names `id`.
std::vector<double> times_of(const SioRecorder& sink, const std::string& type, const std::string& id) {
  std::vector<double> out;
  for (const auto& r : sink.records(type))
    if (r.contains("auth") && r["auth"].value("ioControllerId", "") == id)
      out.push_back(r["t"].get<double>());
  return out;
}

double smallest_spacing(const std::vector<double>& t) {
  double out = 1e12;
  for (std::size_t i = 1; i < t.size(); ++i) out = std::min(out, t[i] - t[i - 1]);
  return out;
}

// -------------------------------------------------------------------------------------------

TEST(ServerFaults, KickedAgainAndAgainThenRefusedAfterARestart) {
  PeerProcess plc_server("", "opcua_server.js",
                         {"--fixture", opcua_fixture("plc_a.json"), "--host", "127.0.0.1", "--port", "0"});
  ASSERT_TRUE(plc_server.ready()) << plc_server.process().stderr_text();
  const auto listening = plc_server.process().stdout_text();
  const int opcua_port = std::stoi(listening.substr(listening.find("LISTENING ") + 10));
  SioRecorder sink;
  sink.start({"--kick-after-ms", "300"});

  TempDir plc_dir, jetson_dir;
  ChildProcess plc(
      {PLC_PROBE, "--config",
       write_config(plc_dir,
                    {{"server_url", sink.url()}, {"ioControllerId", "kick-plc"}, {"port", opcua_port}})},
      {"EDGE_PLC_SUBNET=127.0.0.1/32"});
  ChildProcess jetson({JETSON_SERVICE, "--config",
                       write_config(jetson_dir, {{"server_url", sink.url()},
                                                 {"ioControllerId", "kick-jetson"},
                                                 {"jetsonMonitorInterval", 0.2}})});
  ASSERT_TRUE(wait_until([&] { return !sink.events("ioController:plcSync").empty(); }, 60s))
      << dump(plc, "plc_service");

  // Phase 1: every connection is kicked 300 ms after it was made. The PLC counter moves on
  // until both programs have been kicked 8 times and came back each time.
  const std::string key = "ns=2;s=PlcA.Count";
  std::int64_t produced = 0;
  auto tick = [&] {
    if (plc_server.command("tick").starts_with("OK tick")) ++produced;
    std::this_thread::sleep_for(700ms);
  };
  auto tick_for = [&](std::chrono::milliseconds d) {
    for (const auto until = Clock::now() + d; Clock::now() < until;) tick();
  };
  auto kicks = [&](const ChildProcess& p) {
    return count_prefix(split_lines(p.stdout_text()), LOST + "the server disconnected this client");
  };
  const auto kicked_from = Clock::now();
  tick_for(5s);
  const long plc_rss_early = rss_kib(plc.pid()), jetson_rss_early = rss_kib(jetson.pid());
  ASSERT_TRUE(wait_until(
      [&] {
        tick();
        return kicks(plc) >= 8 && kicks(jetson) >= 8;
      },
      180s, 0ms))
      << dump(plc, "plc_service") << dump(jetson, "jetson_service");
  const long plc_rss_late = rss_kib(plc.pid()), jetson_rss_late = rss_kib(jetson.pid());
  const double kicked_s = std::chrono::duration<double>(Clock::now() - kicked_from).count();
  for (const char* id : {"kick-plc", "kick-jetson"}) {
    const auto connects = times_of(sink, "connect", id);
    const double spacing = smallest_spacing(connects);
    std::cout << "[ kicked   ] " << id << ": " << connects.size() << " connections in " << kicked_s
              << " s, closest " << spacing / 1000.0 << " s apart\n";
    EXPECT_GE(spacing, 500.0) << id;  // never a tight loop: a kick at 300 ms plus a reconnect delay
  }
  // A leak per reconnection would show here; the figure is the bench's to hold.
  std::cout << "[ memory   ] over the kicks: plc_service " << plc_rss_early << " -> " << plc_rss_late
            << " KiB, jetson_service " << jetson_rss_early << " -> " << jetson_rss_late << " KiB\n";

  // Phase 2: the counter rests (nothing in flight), the server restarts refusing every client,
  // and values made while refused wait in the links' queues.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto v = counter_values(sink.events("ioController:plcEvent"), key);
        return !v.empty() && v.back() >= produced;
      },
      20s))
      << dump(plc, "plc_service");
  const std::int64_t before_refusal = counter_values(sink.events("ioController:plcEvent"), key).back();
  sink.kill();
  sink.start({"--refuse", REFUSAL});
  const auto refused_from =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  tick_for(15s);
  const std::int64_t last_while_refused = produced;  // the counter starts at 0 and only the test steps it
  for (const char* id : {"kick-plc", "kick-jetson"}) {
    const auto refused = times_of(sink, "refused", id);
    std::cout << "[ refused  ] " << id << ": " << refused.size() << " attempts in 15 s";
    for (std::size_t i = 1; i < refused.size(); ++i)
      std::cout << (i == 1 ? ", gaps " : " ") << (refused[i] - refused[i - 1]) / 1000.0;
    std::cout << " s\n";
    EXPECT_GE(refused.size(), 2u) << id;
    // The waits double from 1 s towards 5 s, each cut by up to half at random: never a hot loop.
    EXPECT_LE(refused.size(), 10u) << id;
    if (refused.size() >= 4) {
      EXPECT_GT(refused.back() - refused[refused.size() - 2], 1900.0) << id;
    }
  }
  const long plc_rss_refused = rss_kib(plc.pid());

  // Phase 3: the server takes clients again; both come back by themselves and deliver the queue.
  sink.kill();
  sink.start();
  ASSERT_TRUE(wait_until(
      [&] {
        const auto v = counter_values(sink.events("ioController:plcEvent"), key);
        return !v.empty() && v.back() >= last_while_refused;
      },
      45s))
      << dump(plc, "plc_service");
  ASSERT_TRUE(wait_until(
      [&] {
        return !times_of(sink, "connect", "kick-jetson").empty() &&
               times_of(sink, "connect", "kick-jetson").back() > refused_from + 15000;
      },
      45s))
      << dump(jetson, "jetson_service");

  const auto values = counter_values(sink.events("ioController:plcEvent"), key);
  for (std::size_t i = 1; i < values.size(); ++i)
    ASSERT_GT(values[i], values[i - 1]) << "out of order or twice at " << i;
  const auto from = std::find(values.begin(), values.end(), before_refusal);
  ASSERT_NE(from, values.end());
  EXPECT_EQ(sequence_faults(std::vector<std::int64_t>(from, values.end())), "")
      << "values made while the server refused were lost";
  std::int64_t lost_to_kicks = 0;
  for (auto it = values.begin(); it + 1 <= from; ++it) lost_to_kicks += *(it + 1) - *it - 1;
  std::cout << "[ counter  ] " << values.size() << " values; " << lost_to_kicks
            << " lost in flight at kicks (no acknowledgements), none lost while refused\n";
  std::cout << "[ memory   ] plc_service after 15 s refused: " << plc_rss_refused << " KiB\n";

  for (ChildProcess* p : {&plc, &jetson}) {
    const auto lines = split_lines(p->stdout_text());
    // One line per drop and per return; the refusal told once, with the server's own words.
    EXPECT_EQ(count_prefix(lines, LOST), count_prefix(lines, RECONNECTED)) << dump(*p, "service");
    EXPECT_EQ(count_prefix(lines, "Reconnect failed: " + REFUSAL), 1u) << dump(*p, "service");
    EXPECT_GE(count_prefix(lines, LOST + "the server disconnected this client"), 8u) << dump(*p, "service");
  }
  plc.signal(SIGINT);
  jetson.signal(SIGINT);
  EXPECT_EQ(plc.wait(60s), 130);
  EXPECT_EQ(jetson.wait(60s), 130);
  // The PLC's view: the one session, rebuilt never, closed by the orderly stop.
  EXPECT_TRUE(plc_holds_sessions(plc_server, 0));
}

// -------------------------------------------------------------------------------------------
// Interrupts at random moments. The seed is printed; EDGE_FAULTS_SEED replays a run.

unsigned seed() {
  if (const char* s = std::getenv("EDGE_FAULTS_SEED"); s && *s) return static_cast<unsigned>(std::stoul(s));
  return 20240501u;
}

struct InterruptRun {
  int index = 0;
  std::chrono::milliseconds delay{0};
  bool server_refuses = false;           // the first connection never succeeds: stage "connecting"
  std::string problem;                   // empty when the run ended as documented
  std::string stage;                     // start-up, connecting, or where the program was once connected
  std::vector<std::string> task_stages;  // where each device task was when the interrupt came
  Clock::duration stop{};                // from the interrupt to the exit
};

// Runs `runs` with `parallel` at a time; `one` runs one and fills in problem and stage.
void run_all(std::vector<InterruptRun>& runs, int parallel, const std::function<void(InterruptRun&)>& one) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w)
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < runs.size();) one(runs[i]);
    });
  for (auto& t : workers) t.join();
}

void report(const std::vector<InterruptRun>& runs, const char* what) {
  std::map<std::string, int> stages;
  for (const auto& r : runs) {
    ++stages[r.stage];
    for (const auto& t : r.task_stages) ++stages["task " + t];
  }
  std::cout << "[ stages   ] " << what << ":";
  for (const auto& [stage, n] : stages) std::cout << " " << stage << " " << n << ";";
  std::cout << "\n";
  Clock::duration longest{};
  for (const auto& r : runs) longest = std::max(longest, r.stop);
  std::cout << "[ stop     ] " << what << ": the longest orderly stop took "
            << std::chrono::duration<double>(longest).count() << " s\n";
  for (const auto& r : runs)
    EXPECT_EQ(r.problem, "") << what << " run " << r.index << " (interrupt after " << r.delay.count()
                             << " ms, refusing server " << r.server_refuses << ")";
}

// Sends SIGINT after the run's delay; the program must end by itself with status 130 (the
// deadline only guards against a hang). Returns its stdout lines, or fills in the problem.
std::vector<std::string> interrupt(ChildProcess& p, InterruptRun& r) {
  std::this_thread::sleep_for(r.delay);
  p.signal(SIGINT);
  const auto sent = Clock::now();
  const auto status = p.wait(60s);
  r.stop = Clock::now() - sent;
  if (!status) {
    r.problem = "still running 60 s after the interrupt\n" + dump(p, "program");
    p.signal(SIGKILL);
    return {};
  }
  if (*status != 130) r.problem = "exit status " + std::to_string(*status) + "\n" + dump(p, "program");
  return split_lines(p.stdout_text());
}

// The start-up lines: nothing (stage 1), attempts (stage 3), or connected with the closing line.
std::string check_startup(const std::vector<std::string>& lines, std::string& stage) {
  const bool attempted = count_prefix(lines, "Attempting initial connection...") > 0;
  const bool connected = count_prefix(lines, "Connected! SID: ") == 1;
  const std::size_t closing = count_prefix(lines, CLOSING);
  if (!attempted)
    stage = "start-up";
  else if (!connected)
    stage = "connecting";
  if (connected && closing != 1) return "connected, but " + std::to_string(closing) + " closing lines";
  if (!connected && closing != 0) return "closing line without a connection";
  return "";
}

TEST(Interrupts, PlcServiceWithLivePlcs) {
  // Hosts of 127.0.0.0/29: .1 a changing PLC, .2 a larger address space (browsing takes a
  // while), .4 a peer that never answers (opening), .3 .5 .6 nothing (backing off).
  PeerProcess a("", "opcua_server.js",
                {"--fixture", opcua_fixture("plc_a.json"), "--host", "127.0.0.1", "--port", "0",
                 "--change-every-ms", "300"});
  ASSERT_TRUE(a.ready()) << a.process().stderr_text();
  const auto listening = a.process().stdout_text();
  const std::string port = std::to_string(std::stoi(listening.substr(listening.find("LISTENING ") + 10)));
  PeerProcess b("", "opcua_server.js",
                {"--fixture", opcua_fixture("basic.json"), "--host", "127.0.0.2", "--port", port});
  PeerProcess silent("", "opcua_hostile.js", {"--mode", "silent", "--host", "127.0.0.4", "--port", port});
  ASSERT_TRUE(b.ready()) << b.process().stderr_text();
  ASSERT_TRUE(silent.ready()) << silent.process().stderr_text();
  edge_test::SioPeer server({"--quiet"});
  TempDir dir;
  const std::string live_cfg = (dir / "live.json").string(), refused_cfg = (dir / "refused.json").string();
  std::ofstream(live_cfg) << Json({{"server_url", "http://127.0.0.1:" + std::to_string(server.port())},
                                   {"ioControllerId", "interrupts"},
                                   {"port", std::stoi(port)}})
                                 .dump();
  std::ofstream(refused_cfg)
      << Json({{"server_url", "http://127.0.0.1:1"}, {"ioControllerId", "interrupts"}}).dump();

  const unsigned s = seed();
  std::cout << "[ seed     ] " << s << " (EDGE_FAULTS_SEED replays it)\n";
  std::mt19937 rng(s);
  std::vector<InterruptRun> runs(50);
  for (int i = 0; i < 50; ++i) {
    runs[i].index = i;
    runs[i].server_refuses = i % 10 == 9;
    const bool early = std::uniform_int_distribution<int>(0, 9)(rng) < 2;
    runs[i].delay = std::chrono::milliseconds(early ? std::uniform_int_distribution<int>(0, 60)(rng)
                                                    : std::uniform_int_distribution<int>(60, 4000)(rng));
  }
  const std::vector<std::string> hosts = {"127.0.0.1", "127.0.0.2", "127.0.0.3",
                                          "127.0.0.4", "127.0.0.5", "127.0.0.6"};
  run_all(runs, 4, [&](InterruptRun& r) {
    ChildProcess p({PLC_PROBE, "--config", r.server_refuses ? refused_cfg : live_cfg},
                   {"EDGE_PLC_SUBNET=127.0.0.0/29", "EDGE_PLC_RETRY_SECOND_MS=100"});
    const auto lines = interrupt(p, r);
    if (!r.problem.empty()) return;
    r.problem = check_startup(lines, r.stage);
    if (!r.problem.empty() || !r.stage.empty()) return;
    // Every device task that ran ends with its registry line, after the closing line; one that
    // was cancelled inside an attempt says so just before.
    const auto closing = std::find(lines.begin(), lines.end(), CLOSING) - lines.begin();
    std::size_t ran = 0;
    for (const auto& ip : hosts) {
      const std::string pre = "[" + ip + "] ";
      std::vector<std::pair<std::ptrdiff_t, std::string>> own;
      for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].starts_with(pre)) own.emplace_back(i, lines[i].substr(pre.size()));
      if (own.empty()) continue;
      ++ran;
      const auto removed = std::count_if(own.begin(), own.end(),
                                         [](auto& l) { return l.second == "Task removed from registry."; });
      if (removed != 1 || own.back().second != "Task removed from registry.")
        r.problem += ip + " does not end with one registry line; ";
      if (own.back().first < closing) r.problem += ip + " ended before the closing line; ";
      for (std::size_t k = 0; k < own.size(); ++k)
        if (own[k].second == "Task cancelled." && k + 2 != own.size())
          r.problem += ip + " cancelled line misplaced; ";
      // Where the task was when the interrupt came: its last line before the closing one.
      std::string before;
      for (const auto& [at, text] : own)
        if (at < closing) before = text;
      r.task_stages.push_back(before.empty()                                  ? "opening"
                              : before.starts_with("Browsing")                ? "browsing"
                              : before.starts_with("Found")                   ? "subscribing"
                              : before.starts_with("Subscription active")     ? "subscribed"
                              : before.starts_with("Connected successfully.") ? "discovering"
                                                                              : "backing off");
    }
    if (ran != 0 && ran != hosts.size()) r.problem += std::to_string(ran) + " of 6 tasks have lines; ";
    r.stage = ran == 0 ? "scanning" : "running";
    if (!r.problem.empty()) r.problem += "\n" + dump(p, "plc_service");
  });
  report(runs, "plc_service");
  // The PLCs' view after 50 interrupts at every stage: no session left open.
  EXPECT_TRUE(plc_holds_sessions(a, 0, "127.0.0.1"));
  EXPECT_TRUE(plc_holds_sessions(b, 0, "127.0.0.2"));
}

TEST(Interrupts, JetsonServiceInBothModes) {
  edge_test::SioPeer server({"--quiet"});
  fixture::TempDir board("faults-orin");
  fixture::write_orin_tree(board.path());
  TempDir dir;
  const std::string cfg = (dir / "ioconfig.json").string();
  std::ofstream(cfg) << Json({{"server_url", "http://127.0.0.1:" + std::to_string(server.port())},
                              {"ioControllerId", "interrupts"},
                              {"jetsonMonitorInterval", 0.2}})
                            .dump();
  const unsigned s = seed() + 1;
  std::cout << "[ seed     ] " << s << " (EDGE_FAULTS_SEED replays it, plus one)\n";
  std::mt19937 rng(s);
  std::vector<InterruptRun> runs(50);
  for (int i = 0; i < 50; ++i) {
    runs[i].index = i;
    runs[i].delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2000)(rng));
  }
  run_all(runs, 4, [&](InterruptRun& r) {
    const bool native = r.index % 2 == 1;
    std::vector<std::string> env;
    if (native) env.push_back("EDGE_SYSROOT=" + board.path().string());
    ChildProcess p({JETSON_SERVICE, "--config", cfg}, env);
    const auto lines = interrupt(p, r);
    if (!r.problem.empty()) return;
    r.problem = check_startup(lines, r.stage);
    if (r.problem.empty() && r.stage.empty()) {
      r.stage = native ? "native monitor" : "generic monitor";
      const std::string start = native ? "[JetsonMonitor] jetson-telemetry available"
                                       : "[JetsonMonitor] jetson-telemetry not installed";
      const bool started = count_prefix(lines, "[JetsonMonitor] Monitor starting") == 1;
      if (started && count_prefix(lines, start) > 1) r.problem = "the monitor started twice";
      for (const auto& l : lines)
        if (l.find("error") != std::string::npos || l.find("failed") != std::string::npos)
          r.problem += "line: " + l + "; ";
    }
    if (!r.problem.empty()) r.problem += "\n" + dump(p, "jetson_service");
  });
  report(runs, "jetson_service");
}

}  // namespace
