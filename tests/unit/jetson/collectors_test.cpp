// The two collectors on fixture readings and fixture trees.
#include <gtest/gtest.h>

#include <optional>

#include "fixture_tree.hpp"
#include "services/jetson/generic_collector.hpp"
#include "services/jetson/jetson_monitor.hpp"
#include "services/jetson/native_collector.hpp"
#include "snapshot_keys.hpp"
#include "stdout_capture.hpp"
using edge_test::StdoutCapture;
#include "sysinfo/files.hpp"

namespace {

using core::Json;
namespace fs = std::filesystem;

// Telemetry readings given as JSON; an absent reading fails like a client that cannot give it.
struct FakeReadings : sysinfo::TelemetryReadings {
  // One slot per reading, in the order of the enum below, which the indices 0 to 5 in the
  // overrides must follow too. An empty slot is a reading that fails, so a default-built
  // FakeReadings fails in all six.
  std::optional<Json> r[6];
  // The index in the message ends up in the collector's error line, which is how a test tells the
  // failed readings apart. The reference returned points into this object, so the object must
  // outlive its use.
  const Json& at(int i) const {
    if (!r[i]) throw std::runtime_error("reading " + std::to_string(i) + " unavailable");
    return *r[i];
  }
  const Json& cpu() const override { return at(0); }
  const Json& gpu() const override { return at(1); }
  const Json& memory() const override { return at(2); }
  const Json& temperature() const override { return at(3); }
  const Json& power() const override { return at(4); }
  const Json& fan() const override { return at(5); }
};

enum { CPU, GPU, MEM, TEMP, POWER, FAN };

// A base set in which every reading gives a non-empty section. Tests replace one slot and can then
// put a change in the snapshot down to that slot; they also rely on the other sections staying
// filled.
FakeReadings good_readings() {
  FakeReadings f;
  // The snapshot shows the complement of idle, so idle 50.0 gives a core at 50.0. The clock is in
  // kHz and comes from the first core that has one: 1984000 gives 1984 MHz.
  f.r[CPU] = Json::parse(R"({"cpu": [{"idle": 50.0, "freq": {"cur": 1984000}}, {"idle": null, "freq": {}}],
                            "total": {"idle": 87.65}})");
  f.r[GPU] = Json::parse(
      R"({"gpu": {"status": {"load": 34.5}, "freq": {"cur": 612000, "max": 1300500, "min": 306000}}})");
  // The KiB figures are so small that whole MiB lose almost everything: 560 rounds to 1 and 161 to
  // 0. The percentage therefore has to come from the KiB figures, not from the rounded ones.
  f.r[MEM] =
      Json::parse(R"({"RAM": {"tot": 560, "used": 161, "free": 399}, "SWAP": {"tot": 2048, "used": 512}})");
  f.r[TEMP] = Json::parse(R"({"cpu": {"temp": 45.56}, "board": 7, "gpu": {"temp": 40}})");
  f.r[POWER] = Json::parse(
      R"({"tot": {"power": 6000}, "rail": {"VDD_SOC": {"power": 1500}, "junk": 3, "VDD_CPU": {}}})");
  // Only the first fan counts; the second has different figures, so a mix-up would show.
  f.r[FAN] = Json::parse(R"({"fan": [{"speed": 40.0, "rpm": 2150}, {"speed": 99, "rpm": 1}]})");
  return f;
}

struct Collected {
  Json snapshot;
  std::vector<std::string> lines;
};

// Runs the native collector with standard output captured, so that a test can check both the
// snapshot and the error lines. The disk section has no fake: it reads the file system of the
// given path, by default the real root, so its exact numbers cannot be compared.
Collected collect(const FakeReadings& f, const fs::path& disk = "/") {
  StdoutCapture cap;
  Collected c{services::jetson::collect_native_metrics(f, disk), {}};
  c.lines = cap.lines();
  return c;
}

using snapshot_keys::GENERIC_ORDER;
using snapshot_keys::keys;
using snapshot_keys::NATIVE_ORDER;

// Sections are compared as text, since 50.0 and 50 are equal as Json numbers but not the same
// output.
TEST(NativeCollector, FullSnapshotWithItsNumberTypes) {
  const Collected c = collect(good_readings());
  EXPECT_TRUE(c.lines.empty());
  EXPECT_EQ(keys(c.snapshot), NATIVE_ORDER);
  const Json& s = c.snapshot;
  // 87.65 is just below in binary, so 100 - 87.65 rounds to 12.3; a null core idle gives 0.0.
  EXPECT_EQ(core::to_json_text(s["cpu"]), R"({"usage_percent":12.3,"cores":[50.0,0.0],"freq_mhz":1984})");
  EXPECT_EQ(core::to_json_text(s["gpu"]),
            R"({"usage_percent":34.5,"freq_mhz":612,"freq_max_mhz":1300,"freq_min_mhz":306})");
  // 161 of 560: divided first, 28.7 (multiplying first would give 28.8).
  EXPECT_EQ(core::to_json_text(s["ram"]), R"({"total_mb":1,"used_mb":0,"free_mb":0,"usage_percent":28.7})");
  EXPECT_EQ(core::to_json_text(s["swap"]), R"({"total_mb":2,"used_mb":0,"usage_percent":25.0})");
  // The plain-number member is skipped; an integer temperature stays an integer.
  EXPECT_EQ(core::to_json_text(s["temperatures"]), R"({"cpu":45.6,"gpu":40})");
  EXPECT_EQ(core::to_json_text(s["power"]), R"({"total_mw":6000,"rails":{"VDD_SOC":1500,"VDD_CPU":0}})");
  EXPECT_EQ(core::to_json_text(s["fan"]), R"({"speed_percent":40.0,"rpm":2150})");
  EXPECT_EQ(keys(s["disk"]), (std::vector<std::string>{"total_gb", "used_gb", "free_gb", "usage_percent"}));
  EXPECT_TRUE(s["disk"]["total_gb"].is_number_float());
  EXPECT_GT(s["disk"]["total_gb"].get<double>(), 0.0);
}

// Each case replaces one reading and checks the section built from it. No case may print a line,
// so what is absent here takes a default and is not a failure.
TEST(NativeCollector, SectionsFromEdgeCaseReadings) {
  struct Case {
    int reading;
    const char* input;
    const char* section;
    const char* expected;
  };
  // Idle 20 gives a core 80.0, but without total the overall usage is 0.0. Idle 99.95 leaves
  // slightly less than 0.05 in binary, so 0.0. A GPU load of 7 stays the integer 7. Clocks of 1500
  // and 2500 kHz are 1.5 and 2.5 MHz, and both round to the even 2. Temperature 40.25 is an exact
  // tie and goes to 40.2. Power values are neither rounded nor converted, so 5.5 and even null
  // pass through.
  const Case cases[] = {
      // CPU: without total; clocks searched past empty, zero and null cur; 0.5 MHz rounds to 0.
      {CPU, R"({"cpu": [{"idle": 20}]})", "cpu", R"({"usage_percent":0.0,"cores":[80.0],"freq_mhz":0})"},
      {CPU, R"({"cpu": [{"freq": {}}, {"freq": {"cur": 0}}, {"freq": {"cur": null}}, {"freq": {"cur": 500}}],
               "total": {"idle": 100}})",
       "cpu", R"({"usage_percent":0.0,"cores":[0.0,0.0,0.0,0.0],"freq_mhz":0})"},
      {CPU,
       R"({"cpu": [{"idle": 100, "freq": null}, {"idle": 100, "freq": {"cur": 700}}], "total": {"idle": 99.95}})",
       "cpu", R"({"usage_percent":0.0,"cores":[0.0,0.0],"freq_mhz":1})"},
      {CPU, R"({})", "cpu", R"({"usage_percent":0.0,"cores":[],"freq_mhz":0})"},
      // GPU without freq, without load.
      {GPU, R"({"gpu": {"status": {}}})", "gpu",
       R"({"usage_percent":0.0,"freq_mhz":0,"freq_max_mhz":0,"freq_min_mhz":0})"},
      {GPU, R"({"gpu": {"status": {"load": 7}, "freq": {"cur": 1500, "max": 2500, "min": null}}})", "gpu",
       R"({"usage_percent":7,"freq_mhz":2,"freq_max_mhz":2,"freq_min_mhz":0})"},
      // Memory: tot 0 is no failure; 512 KiB -> 0 and 768 KiB -> 1 MiB; 1.5 and 2.5 MiB -> 2.
      {MEM, R"({"RAM": {"tot": 0, "used": 0, "free": 0}, "SWAP": {}})", "ram",
       R"({"total_mb":0,"used_mb":0,"free_mb":0,"usage_percent":0.0})"},
      {MEM, R"({"RAM": {"tot": 1536, "used": 768, "free": 512}})", "ram",
       R"({"total_mb":2,"used_mb":1,"free_mb":0,"usage_percent":50.0})"},
      {MEM, R"({"RAM": {}, "SWAP": {"tot": 2560, "used": 1536}})", "swap",
       R"({"total_mb":2,"used_mb":2,"usage_percent":60.0})"},
      // Temperatures: only plain members gives the empty object; an integer stays an integer.
      {TEMP, R"({"a": 1, "b": "x"})", "temperatures", R"({})"},
      {TEMP, R"({"a": {}, "b": {"temp": 40.25}, "c": {"temp": 40.35}})", "temperatures",
       R"({"a":0.0,"b":40.2,"c":40.4})"},
      // Power: absent parts take their defaults, values pass as read.
      {POWER, R"({})", "power", R"({"total_mw":0,"rails":{}})"},
      {POWER, R"({"tot": {"power": 5.5}, "rail": {"A": {"power": null}}})", "power",
       R"({"total_mw":5.5,"rails":{"A":null}})"},
      // Fan: an empty array, a missing member, a fan without figures.
      {FAN, R"({"fan": []})", "fan", R"({"speed_percent":0.0,"rpm":0})"},
      {FAN, R"({})", "fan", R"({"speed_percent":0.0,"rpm":0})"},
      {FAN, R"({"fan": [{}]})", "fan", R"({"speed_percent":0.0,"rpm":0})"},
  };
  for (const auto& c : cases) {
    FakeReadings f = good_readings();
    f.r[c.reading] = Json::parse(c.input);
    const Collected out = collect(f);
    EXPECT_TRUE(out.lines.empty()) << c.input << "\n" << (out.lines.empty() ? "" : out.lines[0]);
    EXPECT_EQ(core::to_json_text(out.snapshot[c.section]), c.expected) << c.input;
    EXPECT_EQ(keys(out.snapshot), NATIVE_ORDER);
  }
}

// Each case expects exactly one printed line and only the sections of that step emptied. They are
// emptied whole: the readable cpu temperature of 40 is lost because the gpu sensor beside it is
// null.
TEST(NativeCollector, AFailedStepEmptiesOnlyItsSectionsWithOneLine) {
  struct Case {
    int reading;
    const char* input;
    std::vector<std::string> empty_sections;
    const char* line;
  };
  // Null is treated differently from place to place: as idle of a core it gives 0.0, but as idle
  // of total it fails; as a GPU clock it gives 0, but as a RAM figure it fails. An absent temp
  // gives 0.0, while a null one fails. A change to number handling shared by the steps can shift
  // these outcomes.
  const Case cases[] = {
      {CPU,
       R"({"total": {"idle": null}})",
       {"cpu"},
       "[JetsonMonitor] CPU metrics error: 'idle' of 'total' is null, not a number"},
      {CPU,
       R"({"cpu": {"idle": 3}})",
       {"cpu"},
       "[JetsonMonitor] CPU metrics error: 'cpu' is object, not an array"},
      {CPU,
       R"({"cpu": [{"idle": "high"}]})",
       {"cpu"},
       "[JetsonMonitor] CPU metrics error: 'idle' of a core is string, not a number"},
      {GPU,
       R"({"gpu": {"freq": {"cur": "fast"}}})",
       {"gpu"},
       "[JetsonMonitor] GPU metrics error: 'cur' of 'freq' is string, not a number"},
      {MEM,
       R"({"RAM": {"tot": 560, "used": null, "free": 1}})",
       {"ram", "swap"},
       "[JetsonMonitor] Memory metrics error: a KiB figure is null, not a number"},
      // A failure in the swap half also empties ram, which keeps its place.
      {MEM,
       R"({"RAM": {"tot": 560, "used": 1, "free": 1}, "SWAP": {"tot": null}})",
       {"ram", "swap"},
       "[JetsonMonitor] Memory metrics error: a KiB figure is null, not a number"},
      {TEMP,
       R"({"cpu": {"temp": 40}, "gpu": {"temp": null}})",
       {"temperatures"},
       "[JetsonMonitor] Temperature metrics error: 'temp' of sensor 'gpu' is null, not a number"},
      {TEMP,
       R"([1, 2])",
       {"temperatures"},
       "[JetsonMonitor] Temperature metrics error: the temperature reading is array, not an object"},
      {POWER,
       R"({"rail": [1]})",
       {"power"},
       "[JetsonMonitor] Power metrics error: 'rail' is array, not an object"},
      {FAN,
       R"({"fan": [3]})",
       {"fan"},
       "[JetsonMonitor] Fan metrics error: the first fan is number, not an object (looking for 'speed')"},
  };
  for (const auto& c : cases) {
    FakeReadings f = good_readings();
    f.r[c.reading] = Json::parse(c.input);
    const Collected out = collect(f);
    EXPECT_EQ(out.lines, std::vector<std::string>{c.line}) << c.input;
    EXPECT_EQ(keys(out.snapshot), NATIVE_ORDER);
    for (const auto& [k, v] : out.snapshot.items()) {
      const bool should_be_empty =
          std::find(c.empty_sections.begin(), c.empty_sections.end(), k) != c.empty_sections.end();
      if (k != "timestamp") {
        // Checked in both directions: the named sections must be empty, and the others must still
        // hold data.
        EXPECT_EQ(v.empty(), should_be_empty) << c.input << " section " << k;
      }
    }
  }
}

// Seven lines for eight sections, because ram and swap come from the same memory reading and fail
// together.
TEST(NativeCollector, EveryStepFailingGivesSevenLinesAndEightEmptySections) {
  fixture::TempDir dir("nodisk");
  const Collected out = collect(FakeReadings{}, dir.path() / "missing");
  const std::string d = (dir.path() / "missing").string();
  EXPECT_EQ(out.lines,
            (std::vector<std::string>{
                "[JetsonMonitor] CPU metrics error: reading 0 unavailable",
                "[JetsonMonitor] GPU metrics error: reading 1 unavailable",
                "[JetsonMonitor] Memory metrics error: reading 2 unavailable",
                "[JetsonMonitor] Temperature metrics error: reading 3 unavailable",
                "[JetsonMonitor] Power metrics error: reading 4 unavailable",
                "[JetsonMonitor] Fan metrics error: reading 5 unavailable",
                "[JetsonMonitor] Disk metrics error: statvfs(" + d + "): No such file or directory",
            }));
  EXPECT_EQ(keys(out.snapshot), NATIVE_ORDER);
  std::string text = core::to_json_text(out.snapshot);
  // The timestamp changes from run to run, so the text is cut before it; the expected text thus
  // has no closing brace.
  text = text.substr(0, text.find(",\"timestamp\""));
  EXPECT_EQ(text, R"({"cpu":{},"gpu":{},"ram":{},"swap":{},"temperatures":{},"power":{},"fan":{},"disk":{})");
}

TEST(SnapshotParts, KbToMbAndTimestamp) {
  // Ties go to the even number: 512 KiB is 0.5 and gives 0, 1536 is 1.5 and gives 2, and 2560 is
  // 2.5 and gives 2 as well.
  const std::pair<Json, std::int64_t> mb[] = {{512, 0},  {768, 1},        {1536, 2},
                                              {2560, 2}, {1048576, 1024}, {0.0, 0}};
  for (const auto& [kb, expected] : mb) EXPECT_EQ(services::jetson::_kb_to_mb(kb), expected) << kb;
  EXPECT_THROW(services::jetson::_kb_to_mb(Json()), std::runtime_error);

  using namespace std::chrono;
  // A whole second is written without a fraction; otherwise the fraction has six digits padded
  // with zeros, so 7 microseconds give .000007. Whatever reads the text must accept both lengths.
  const sys_time<microseconds> whole = sys_days{2026y / 12 / 15} + 4h + 40min + 45s;
  EXPECT_EQ(services::jetson::utc_timestamp(whole), "2026-12-15T04:40:45+00:00");
  EXPECT_EQ(services::jetson::utc_timestamp(whole + 123456us), "2026-12-15T04:40:45.123456+00:00");
  EXPECT_EQ(services::jetson::utc_timestamp(whole + 7us), "2026-12-15T04:40:45.000007+00:00");
}

// The reader and the disk path both point into the temporary tree, so apart from the disk sizes
// the figures are fixed and can be compared as text.
TEST(GenericCollector, SnapshotFromTheGenericTree) {
  fixture::TempDir dir("generic");
  fixture::write_generic_tree(dir.path());
  sysinfo::SystemReader reader(dir.path());
  const Json s = services::jetson::collect_generic_metrics(reader, dir.path());
  EXPECT_EQ(keys(s), GENERIC_ORDER);
  // Clock 2000.5 MHz rounds to the even 2000; free_mb is the available memory (half of the
  // total here, whatever MemFree says); 2.5 and 1.5 MiB of swap both round to 2.
  EXPECT_EQ(core::to_json_text(s["cpu"]), R"({"usage_percent":20.0,"cores":[20.0,20.0],"freq_mhz":2000})");
  EXPECT_EQ(core::to_json_text(s["ram"]),
            R"({"total_mb":8192,"used_mb":4096,"free_mb":4096,"usage_percent":50.0})");
  // 60.0 is 1.5 of 2.5 MiB; the rounded 2 of 2 would give 100.
  EXPECT_EQ(core::to_json_text(s["swap"]), R"({"total_mb":2,"used_mb":2,"usage_percent":60.0})");
  EXPECT_EQ(keys(s["disk"]), (std::vector<std::string>{"total_gb", "used_gb", "free_gb", "usage_percent"}));
  for (const auto& [k, v] : s["disk"].items()) EXPECT_TRUE(v.is_number_float()) << k;
  // Unlike in the native snapshot, each chip holds a list of label and value pairs, and values are
  // not rounded: 47.125 stays. Because it is a list, two entries with an empty label do not
  // overwrite each other.
  EXPECT_EQ(core::to_json_text(s["temperatures"]),
            R"({"coretemp":[{"label":"Package id 0","value":45.0},{"label":"","value":47.125},)"
            R"({"label":"","value":51.0}],"nvme":[{"label":"Composite","value":38.85}]})");
  EXPECT_EQ(core::to_json_text(s["gpu"]) + core::to_json_text(s["power"]) + core::to_json_text(s["fan"]),
            "{}{}{}");

  // No clock and no sensors: freq_mhz 0 and empty temperatures, nothing else changes.
  fs::remove_all(dir.path() / "sys");
  // The same reader is used again after the removal, so it must look at the files anew and not
  // keep the clock or sensors it found before.
  const Json bare = services::jetson::collect_generic_metrics(reader, dir.path());
  EXPECT_EQ(bare["cpu"]["freq_mhz"], 0);
  EXPECT_EQ(core::to_json_text(bare["temperatures"]), "{}");
  EXPECT_EQ(keys(bare), GENERIC_ORDER);
}

// Where the native collector empties a section and goes on, this one throws and gives no snapshot.
// It prints nothing itself, so reporting is left to the caller.
TEST(GenericCollector, AFailedReadingAbandonsTheSnapshot) {
  fixture::TempDir dir("generic-fail");
  fixture::write_generic_tree(dir.path());
  sysinfo::SystemReader reader(dir.path());
  StdoutCapture cap;
  // The tree is still complete here, so the failure comes from the disk path. With meminfo removed
  // first, this check could no longer tell the two causes apart.
  EXPECT_THROW(services::jetson::collect_generic_metrics(reader, dir.path() / "missing"), sysinfo::ReadError);
  fs::remove(dir.path() / "proc/meminfo");
  EXPECT_THROW(services::jetson::collect_generic_metrics(reader, dir.path()), sysinfo::ReadError);
  EXPECT_TRUE(cap.lines().empty());
}

TEST(MonitorInterval, FromTheConfiguration) {
  // An absent member gives 2.0. Numbers may also come as text, with blanks around them or an
  // exponent, and true counts as 1.0.
  const std::pair<const char*, double> ok[] = {
      {R"({})", 2.0},
      {R"({"jetsonMonitorInterval": 5})", 5.0},
      {R"({"jetsonMonitorInterval": "0.5"})", 0.5},
      {R"({"jetsonMonitorInterval": " 1.5e0\n"})", 1.5},
      {R"({"jetsonMonitorInterval": true})", 1.0},
      {R"({"jetsonMonitorInterval": 0.05})", 0.05},
  };
  for (const auto& [cfg, expected] : ok) {
    const Json j = Json::parse(cfg);
    EXPECT_EQ(services::jetson::monitor_interval(&j), expected) << cfg;
  }
  EXPECT_EQ(services::jetson::monitor_interval(nullptr), services::jetson::MONITOR_INTERVAL);
  EXPECT_EQ(core::format_double(5.0), "5.0");  // as the start line shows it

  // There are two kinds of refusal. What cannot be read as a number is shown as it was configured;
  // what can, but is not finite and above zero, is shown as the number it became, so the text "-2"
  // appears as -2.0. Null is refused although an absent member is fine, and false fails as 0.0
  // rather than by its type.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"jetsonMonitorInterval": "abc"})", "jetsonMonitorInterval is not a number: 'abc'"},
      {R"({"jetsonMonitorInterval": "0x10"})", "jetsonMonitorInterval is not a number: '0x10'"},
      {R"({"jetsonMonitorInterval": null})", "jetsonMonitorInterval is not a number: null"},
      {R"({"jetsonMonitorInterval": [2]})", "jetsonMonitorInterval is not a number: [2]"},
      {R"({"jetsonMonitorInterval": 0})",
       "jetsonMonitorInterval must be a finite number of seconds greater than zero, not 0.0"},
      {R"({"jetsonMonitorInterval": "-2"})",
       "jetsonMonitorInterval must be a finite number of seconds greater than zero, not -2.0"},
      {R"({"jetsonMonitorInterval": "inf"})",
       "jetsonMonitorInterval must be a finite number of seconds greater than zero, not inf"},
      {R"({"jetsonMonitorInterval": false})",
       "jetsonMonitorInterval must be a finite number of seconds greater than zero, not 0.0"},
  };
  for (const auto& [cfg, text] : bad) {
    const Json j = Json::parse(cfg);
    try {
      services::jetson::monitor_interval(&j);
      // Reached only if nothing was thrown; an exception of another type is not caught here and
      // fails the test as well.
      ADD_FAILURE() << cfg;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

}  // namespace
