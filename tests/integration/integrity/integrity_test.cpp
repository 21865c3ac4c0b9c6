// What the PLC bridge forwards, checked value by value, end to end: plc_service (test build:
// subnet and plcSync period from the environment) against the node-opcua test server and a
// Socket.IO peer that records every event as the client wrote it. Everything stays on 127.0.0.1.
// - A plant-size PLC: 2 500 Int32 counters and four long Strings (20 000 to 100 000
//   characters), every tag stepped once a second for two minutes, every sample kept
//   (opcua_sampling_interval_ms 0). Each tag's values arrive in order, once each, without a gap;
//   the plcSync, larger than a block of the link's queue, arrives once per period; SIGINT ends
//   the service with 130 and leaves no session on the PLC. Over the default channel, and for
//   one minute over a signed and encrypted one.
// - A String of 70 000 characters changed a few times between small changes, each change sent
//   after the link's queue has drained: every value arrives once, in order, and the service
//   keeps running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plc_view.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using edge_test::ChildProcess;
using edge_test::TempDir;
using Json = nlohmann::json;

const std::string PLC_EVENT = "ioController:plcEvent";
const std::string PLC_SYNC = "ioController:plcSync";
const std::string CONNECTED = "[127.0.0.1] Connected successfully.";

std::string fixture(const std::string& name) {
  return (edge_test::source_dir() / "tests/fixtures/opcua" / name).string();
}

double epoch_ms() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
}

// CPU time a running process has used, in seconds (0 when it is gone).
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end_of_name + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The recording Socket.IO peer of this folder (integrity_sio_peer.js).
class Recorder {
 public:
  Recorder()
      : record_(dir_ / "record.jsonl"),
        proc_({"node",
               (edge_test::source_dir() / "tests/integration/integrity/integrity_sio_peer.js").string(),
               "--record", record_.string()}) {
    auto line = proc_.wait_for_line("LISTENING ", 60s);
    if (!line) throw std::runtime_error("the Socket.IO peer did not start: " + proc_.stderr_text());
    port_ = std::stoi(line->substr(10));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const fs::path& file() const { return record_; }

  struct Count {
    std::size_t events = 0;  // of the name asked for, or all
    std::size_t connections = 0;
    std::size_t disconnections = 0;
  };
  Count count(const std::string& name = {}) {
    proc_.write_stdin("count " + name + "\n");
    const auto line = proc_.wait_for_line("OK count ", 30s);
    if (!line) throw std::runtime_error("the Socket.IO peer does not answer: " + proc_.stderr_text());
    Count c;
    std::istringstream(line->substr(9)) >> c.events >> c.connections >> c.disconnections;
    return c;
  }

  // Waits until at least `n` events of `name` are recorded, for as long as their number keeps
  // growing: false once it has not grown for `stall` (a hang, or values lost on the way).
  bool wait_for(const std::string& name, std::size_t n, std::chrono::milliseconds stall = 30s) {
    std::size_t seen = 0;
    auto moved = Clock::now();
    for (;;) {
      const std::size_t now = count(name).events;
      if (now >= n) return true;
      if (now != seen) {
        seen = now;
        moved = Clock::now();
      } else if (Clock::now() - moved > stall) {
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  // Waits until the client's connection has ended: everything it sent before is recorded.
  bool wait_closed(std::chrono::milliseconds limit = 30s) {
    const auto until = Clock::now() + limit;
    while (count().disconnections == 0)
      if (Clock::now() >= until)
        return false;
      else
        std::this_thread::sleep_for(50ms);
    return true;
  }

 private:
  TempDir dir_;
  fs::path record_;
  ChildProcess proc_;
  int port_ = 0;
};

// The node-opcua test server on 127.0.0.1 with a fixture, commands on its stdin.
class Plc : public edge_test::OpcuaPeer {
 public:
  explicit Plc(const std::string& fixture_name, std::vector<std::string> extra = {})
      : OpcuaPeer("opcua_server.js", options(fixture_name, std::move(extra))) {}
  int sessions() {
    const std::string answer = command("sessions");
    return answer.starts_with("OK sessions ") ? std::stoi(answer.substr(12)) : -1;
  }

 private:
  static std::vector<std::string> options(const std::string& fixture_name, std::vector<std::string> extra) {
    std::vector<std::string> args{"--fixture", fixture(fixture_name), "--host", "127.0.0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

// plc_service (test build) with its own configuration file, on the loopback subnet.
class Service {
 public:
  Service(const Recorder& sink, std::uint16_t plc_port, Json extra, std::chrono::milliseconds sync_period) {
    Json cfg = {{"server_url", sink.url()}, {"ioControllerId", "integrity"}, {"port", plc_port}};
    for (auto& [k, v] : extra.items()) cfg[k] = v;
    std::ofstream(dir_ / "ioconfig.json") << cfg.dump();
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{PLC_PROBE, "--config", (dir_ / "ioconfig.json").string()},
        std::vector<std::string>{"EDGE_PLC_SUBNET=127.0.0.1/32",
                                 "EDGE_PLC_SYNC_MS=" + std::to_string(sync_period.count())});
  }
  ChildProcess& proc() { return *proc_; }
  std::size_t count(const std::string& line) const {
    std::istringstream in(proc_->stdout_text());
    std::size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }
  std::string dump() const {
    std::string out = proc_->stdout_text();
    if (out.size() > 8000) out = "...\n" + out.substr(out.size() - 8000);
    return "--- plc_service stdout:\n" + out + "\n--- stderr:\n" + proc_->stderr_text();
  }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> proc_;
};

// The value a changing String of the fixtures holds after step n: "tick <n>" padded with dots
// to the variable's length. Step 0 is the fixture's value, "tick 0" unpadded.
std::string string_step(long long n, std::size_t length) {
  std::string s = "tick " + std::to_string(n);
  if (n > 0 && s.size() < length) s.resize(length, '.');
  return s;
}

// The step a String's value stands for: the number of the step that writes exactly this text;
// -1 for anything else (a garbled or foreign value). A counter's step is its value.
long long text_step(std::string_view text, std::size_t string_length) {
  if (!text.starts_with("tick ")) return -1;
  long long n = -1;
  std::from_chars(text.data() + 5, text.data() + text.size(), n);
  return n >= 0 && text == string_step(n, string_length) ? n : -1;
}

long long step_of(const Json& value, std::size_t string_length) {
  if (string_length == 0) return value.is_number_integer() ? value.get<long long>() : -1;
  return value.is_string() ? text_step(value.get_ref<const std::string&>(), string_length) : -1;
}

// What arrived, read from the record: each tag's steps in arrival order, the plcSyncs, the rest.
struct Arrivals {
  std::map<std::string, std::vector<long long>, std::less<>> steps;  // key -> steps in arrival order
  std::vector<double> sync_times;                                    // arrival, ms since the epoch
  std::vector<std::string> sync_texts;
  std::size_t events = 0, connects = 0, disconnects = 0;
  std::vector<std::string> unreadable;  // plcEvent payloads without a key
};

// `string_lengths`: the changing Strings' keys and lengths; every other key is a counter.
using StringLengths = std::map<std::string, std::size_t, std::less<>>;
// A plcEvent's record line in the one form the peer writes for a key and a value free of
// escapes, an integer or a text:
//   {"t":T,"type":"event","name":"ioController:plcEvent","text":"{\"key\":\"K\",\"value\":V}"}
// read without a JSON parser, which takes most of a minute over the 300 000 lines and 30 MB of
// the plant run in the sanitizer build. False for any other line.
struct PlainEvent {
  std::string_view key;
  std::optional<std::string_view> text;  // the value when it is a text, else
  long long number = 0;                  // the value
};
bool read_plain_event(std::string_view line, PlainEvent& out) {
  static constexpr std::string_view START = R"({"t":)";
  static constexpr std::string_view HEAD =
      R"(,"type":"event","name":"ioController:plcEvent","text":"{\"key\":\")";
  static constexpr std::string_view MIDDLE = R"(\",\"value\":)";
  static constexpr std::string_view TAIL = R"(}"})";
  static constexpr std::string_view QUOTE = R"(\")";
  if (!line.starts_with(START)) return false;
  const auto head = line.find(HEAD);
  if (head == std::string_view::npos ||
      line.substr(START.size(), head - START.size()).find_first_not_of("0123456789") !=
          std::string_view::npos)
    return false;
  line.remove_prefix(head + HEAD.size());
  const auto key_end = line.find('\\');
  if (key_end == std::string_view::npos || !line.substr(key_end).starts_with(MIDDLE)) return false;
  out.key = line.substr(0, key_end);
  line.remove_prefix(key_end + MIDDLE.size());
  if (!line.ends_with(TAIL)) return false;
  line.remove_suffix(TAIL.size());
  if (line.size() >= 2 * QUOTE.size() && line.starts_with(QUOTE) && line.ends_with(QUOTE)) {
    line = line.substr(QUOTE.size(), line.size() - 2 * QUOTE.size());
    out.text = line;
    return line.find('\\') == std::string_view::npos;
  }
  out.text.reset();
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), out.number);
  return error == std::errc() && end == line.data() + line.size();
}

Arrivals read_record(const fs::path& file, const StringLengths& string_lengths) {
  Arrivals a;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (PlainEvent e; read_plain_event(line, e)) {
      ++a.events;
      auto it = a.steps.find(e.key);
      if (it == a.steps.end()) it = a.steps.emplace(std::string(e.key), std::vector<long long>{}).first;
      const auto length = string_lengths.find(e.key);
      if (length == string_lengths.end())
        it->second.push_back(e.text ? -1 : e.number);
      else
        it->second.push_back(e.text ? text_step(*e.text, length->second) : -1);
      continue;
    }
    const Json r = Json::parse(line, nullptr, false);
    if (r.is_discarded()) continue;
    const std::string type = r.value("type", "");
    a.connects += type == "connect";
    a.disconnects += type == "disconnect";
    if (type != "event") continue;
    ++a.events;
    const std::string name = r.value("name", "");
    const auto& text = r["text"].get_ref<const std::string&>();
    if (name == PLC_SYNC) {
      a.sync_times.push_back(r["t"].get<double>());
      a.sync_texts.push_back(text);
      continue;
    }
    if (name != PLC_EVENT) continue;
    const Json e = Json::parse(text, nullptr, false);
    if (e.is_discarded() || !e.is_object() || !e.contains("key") || !e["key"].is_string()) {
      a.unreadable.push_back(text.substr(0, 200));
      continue;
    }
    const std::string key = e["key"].get<std::string>();
    const auto length = string_lengths.find(key);
    a.steps[key].push_back(
        step_of(e.value("value", Json()), length == string_lengths.end() ? 0 : length->second));
  }
  return a;
}

// "" when `steps` is exactly first, first + 1, ..., last; else what is wrong (duplicates,
// gaps, disorder, garbled values), at most a few places.
std::string sequence_faults(const std::vector<long long>& steps, long long first, long long last) {
  std::string out;
  int shown = 0;
  auto note = [&](const std::string& s) {
    if (shown++ < 4) out += " " + s;
  };
  if (steps.empty()) return " nothing arrived";
  if (steps.front() != first) note("starts at " + std::to_string(steps.front()));
  for (std::size_t i = 1; i < steps.size(); ++i)
    if (steps[i] != steps[i - 1] + 1)
      note("[" + std::to_string(i) + "] " + std::to_string(steps[i - 1]) + " -> " + std::to_string(steps[i]));
  if (steps.back() != last) note("ends at " + std::to_string(steps.back()));
  if (shown > 4) out += " (" + std::to_string(shown) + " faults)";
  return out;
}

// -------------------------------------------------------------------------------------------

// plant_integrity.json: 2 500 counters and these Strings, every one of them changing.
const StringLengths PLANT_STRINGS = {{"ns=2;s=Plant.Recipe", 70'000},
                                     {"ns=2;s=Plant.BatchReport", 100'000},
                                     {"ns=2;s=Plant.AlarmText", 65'537},
                                     {"ns=2;s=Plant.OperatorNote", 20'000}};
constexpr std::size_t PLANT_COUNTERS = 2'500;
constexpr std::size_t PLANT_TAGS = PLANT_COUNTERS + 4;
constexpr auto SYNC_PERIOD = 30s;

// The channel the values take: the default one, and a secured one whose every chunk is signed
// and encrypted (the long Strings span several chunks), with the PLC's certificate taken on
// first use and ours taken by the PLC.
struct Channel {
  const char* name;
  std::vector<std::string> plc_options;
  Json settings;
  long long steps;       // at one step a second
  std::string channels;  // what the PLC says of the channel it holds
};
const Channel CHANNELS[] = {{"None", {}, Json::object(), 120, "None:None"},
                            {"SignAndEncrypt",
                             {"--security-policies", "Basic256Sha256", "--security-modes", "SignAndEncrypt"},
                             {{"opcua_security_mode", "SignAndEncrypt"}, {"opcua_trust_on_first_use", true}},
                             60,
                             "SignAndEncrypt:Basic256Sha256"}};

void PrintTo(const Channel& c, std::ostream* os) { *os << c.name; }

class PlantIntegrity : public testing::TestWithParam<Channel> {};
INSTANTIATE_TEST_SUITE_P(Channels, PlantIntegrity, testing::ValuesIn(CHANNELS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PlantIntegrity, EveryValueOfAPlantSizePlcArrivesOnceInOrder) {
  const Channel& channel = GetParam();
  const long long PLANT_STEPS = channel.steps;
  const auto started = Clock::now();
  Plc plc("plant_integrity.json", channel.plc_options);
  Recorder sink;
  Json settings = channel.settings;
  settings["opcua_sampling_interval_ms"] = 0;
  Service service(sink, plc.port(), settings, SYNC_PERIOD);

  // The first sync, then every tag's value at the time of the subscription (step 0).
  ASSERT_TRUE(sink.wait_for(PLC_SYNC, 1, 120s)) << service.dump();
  ASSERT_TRUE(sink.wait_for(PLC_EVENT, PLANT_TAGS)) << service.dump();
  ASSERT_EQ(plc.command("change-every-ms 1000 " + std::to_string(PLANT_STEPS)), "OK change-every-ms 1000");

  // The steps, then everything they made arrives, for as long as values keep coming (a service
  // that died ends the wait: the checks below say how far it got).
  long long steps = 0, span_ms = 0, slowest_ms = 0;
  auto moved = Clock::now();
  while (steps < PLANT_STEPS && service.proc().running()) {
    std::this_thread::sleep_for(1s);
    const std::string ticks = plc.command("ticks");
    long long now = 0;
    if (ticks.starts_with("OK ticks ")) std::istringstream(ticks.substr(9)) >> now >> span_ms >> slowest_ms;
    if (now != steps) moved = Clock::now();
    steps = now;
    ASSERT_LT(Clock::now() - moved, 30s) << "the PLC's steps stopped at " << steps;
  }
  const std::size_t expected_events = PLANT_TAGS * (PLANT_STEPS + 1);
  const bool all_arrived = service.proc().running() && sink.wait_for(PLC_EVENT, expected_events);
  EXPECT_TRUE(all_arrived) << "plcEvents stopped at " << sink.count(PLC_EVENT).events << " of "
                           << expected_events;

  // One session on the PLC while the service runs, over the channel asked; none once SIGINT has
  // stopped it.
  EXPECT_EQ(plc.sessions(), 1);
  const std::string held = plc.command("channels");
  EXPECT_NE(held.find(channel.channels), std::string::npos) << held;
  EXPECT_TRUE(service.proc().running()) << service.dump();
  const double service_cpu = cpu_seconds(service.proc().pid());
  const double interrupted_at = epoch_ms();
  service.proc().signal(SIGINT);
  EXPECT_EQ(service.proc().wait(30s), 130) << service.dump();
  EXPECT_TRUE(edge_test::plc_holds_sessions(plc, 0));
  EXPECT_TRUE(sink.wait_closed());
  const auto run_time = Clock::now() - started;

  const Arrivals got = read_record(sink.file(), PLANT_STRINGS);
  const auto read_time = Clock::now() - started - run_time;
  EXPECT_TRUE(got.unreadable.empty()) << got.unreadable.front();
  EXPECT_EQ(got.connects, 1u);
  EXPECT_EQ(service.count(CONNECTED), 1u) << service.dump();

  // Every tag of the sync, each with steps 0, 1, ..., PLANT_STEPS exactly once and in order.
  ASSERT_FALSE(got.sync_texts.empty());
  const Json sync = Json::parse(got.sync_texts.front(), nullptr, false);
  ASSERT_TRUE(sync.is_object() && sync.contains("tags")) << got.sync_texts.front().substr(0, 200);
  const auto& tags = sync["tags"];
  EXPECT_EQ(tags.size(), PLANT_TAGS);
  std::size_t faulty = 0, values = 0;
  std::string report;
  for (const auto& tag : tags) {
    // A tag of the sync is "<NodeId>/qorvan/<type>/qorvan/<name>"; a plcEvent's key is the NodeId.
    const std::string tag_text = tag.get<std::string>();
    const std::string key = tag_text.substr(0, tag_text.find("/qorvan/"));
    const auto it = got.steps.find(key);
    const auto faults =
        sequence_faults(it == got.steps.end() ? std::vector<long long>{} : it->second, 0, PLANT_STEPS);
    if (it != got.steps.end()) values += it->second.size();
    if (!faults.empty() && faulty++ < 10) report += "\n  " + key + ":" + faults;
  }
  EXPECT_EQ(faulty, 0u) << faulty << " of " << tags.size() << " tags arrived wrong:" << report;
  EXPECT_EQ(got.steps.size(), tags.size()) << "values of tags that are not in the sync";

  // One plcSync per period, the same each time: a copy arrives at once after the original, a
  // missed one leaves a gap of two periods.
  const double period_ms = std::chrono::duration<double, std::milli>(SYNC_PERIOD).count();
  std::string sync_faults;
  for (std::size_t i = 0; i < got.sync_times.size(); ++i) {
    const double next = i + 1 < got.sync_times.size() ? got.sync_times[i + 1] : interrupted_at;
    const double gap = next - got.sync_times[i];
    if ((i + 1 < got.sync_times.size() && gap < period_ms / 2) || gap > 2 * period_ms)
      sync_faults +=
          " " + std::to_string(static_cast<long long>(gap)) + " ms after sync " + std::to_string(i + 1);
    if (got.sync_texts[i] != got.sync_texts.front())
      sync_faults += " sync " + std::to_string(i + 1) + " differs";
  }
  EXPECT_EQ(sync_faults, "") << got.sync_times.size() << " syncs";

  std::cout << "[ figures  ] " << channel.name << ": " << tags.size() << " tags, " << values
            << " values checked (" << PLANT_STEPS + 1 << " per tag), " << got.events << " events, "
            << got.sync_times.size() << " plcSyncs of " << got.sync_texts.front().size() << " B\n"
            << "[ figures  ] the PLC made " << steps << " steps in " << span_ms / 1000.0 << " s ("
            << (span_ms > 0 ? static_cast<double>(steps - 1) * 1000.0 / static_cast<double>(span_ms) : 0.0)
            << " steps/s, slowest step " << slowest_ms << " ms); plc_service used " << service_cpu
            << " s of CPU; run time " << std::chrono::duration_cast<std::chrono::seconds>(run_time).count()
            << " s, the record read in " << std::chrono::duration<double>(read_time).count() << " s\n";
}

// long_string.json: Line.Long, a String stepped to 70 000 characters by "tick", and the small
// Line.Small, set by the test. Each change is sent once the one before has arrived, so the
// link's queue is empty whenever the long value comes.
TEST(Integrity, ALongStringBetweenSmallChangesArrivesOnceInOrder) {
  const std::string long_key = "ns=2;s=Line.Long", small_key = "ns=2;s=Line.Small";
  constexpr std::size_t LONG_LENGTH = 70'000;
  Plc plc("long_string.json");
  Recorder sink;
  Service service(sink, plc.port(), Json::object(), 60s);
  ASSERT_TRUE(sink.wait_for(PLC_SYNC, 1, 120s)) << service.dump();
  ASSERT_TRUE(sink.wait_for(PLC_EVENT, 2)) << service.dump();

  std::size_t expected = 2;
  constexpr long long LONG_STEPS = 4;
  // A change that does not arrive ends the changes; the checks below say what came instead.
  auto arrived = [&](const std::string& what) {
    const bool ok = sink.wait_for(PLC_EVENT, ++expected);
    EXPECT_TRUE(ok) << what << ": " << sink.count(PLC_EVENT).events << " plcEvents\n" << service.dump();
    return ok;
  };
  for (long long k = 1; k <= LONG_STEPS + 1; ++k) {
    ASSERT_EQ(plc.command("set " + small_key + " " + std::to_string(k)), "OK set " + small_key);
    if (!arrived("small change " + std::to_string(k)) || k > LONG_STEPS) break;
    ASSERT_EQ(plc.command("tick"), "OK tick 1");
    if (!arrived("long change " + std::to_string(k))) break;
  }
  // Stopped, and its connection closed: whatever it sent is in the record, a late copy too.
  EXPECT_TRUE(service.proc().running()) << service.dump();
  service.proc().signal(SIGINT);
  EXPECT_EQ(service.proc().wait(30s), 130) << service.dump();
  EXPECT_TRUE(edge_test::plc_holds_sessions(plc, 0));
  EXPECT_TRUE(sink.wait_closed());

  const Arrivals got = read_record(sink.file(), {{long_key, LONG_LENGTH}});
  EXPECT_EQ(got.steps.size(), 2u);
  EXPECT_EQ(
      sequence_faults(got.steps.contains(small_key) ? got.steps.at(small_key) : std::vector<long long>{}, 0,
                      LONG_STEPS + 1),
      "");
  EXPECT_EQ(sequence_faults(got.steps.contains(long_key) ? got.steps.at(long_key) : std::vector<long long>{},
                            0, LONG_STEPS),
            "");
  EXPECT_EQ(got.sync_times.size(), 1u);
  EXPECT_EQ(got.events, expected + 1) << "events recorded: the plcSync and each change once";
  EXPECT_EQ(got.connects, 1u);
}

}  // namespace
