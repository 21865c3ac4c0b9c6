// The Jetson telemetry reader on a small Orin-like fixture tree.
#include "sysinfo/jetson_telemetry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "fixture_tree.hpp"
#include "sysinfo/files.hpp"
#include "sysinfo/jetson_sources.hpp"

namespace {

namespace fs = std::filesystem;
using Json = sysinfo::Reading;

// Shared by the JetsonTelemetryTest cases. Googletest builds a new object for each test, so each
// one gets its own directory with a full Orin tree and may delete or rewrite files without
// touching the others.
class JetsonTelemetryTest : public testing::Test {
 protected:
  void SetUp() override { fixture::write_orin_tree(dir_.path()); }
  // The counters one interval later (see the expected idle shares below).
  void advance_counters() {
    // There is no cpu3 line, in keeping with the fourth CPU that the sample test expects to be
    // offline.
    fixture::put_proc_stat(dir_.path(),
                           "cpu  500 0 150 1850 0 0 0 0 0 0\n"
                           "cpu0 125 0 25 450 0 0 0 0 0 0\n"
                           "cpu1 150 0 50 400 0 0 0 0 0 0\n"
                           "cpu2 200 0 50 350 0 0 0 0 0 0\n");
  }
  fixture::TempDir dir_{"orin"};
};

TEST_F(JetsonTelemetryTest, AvailableOnlyWhenTheDeviceTreeNamesATegra) {
  EXPECT_TRUE(sysinfo::JetsonTelemetry::available(dir_.path()));
  // Neither name in this list is a Tegra, so the file being present is not enough. The removal
  // below covers the absent file.
  fixture::put(dir_.path(), "proc/device-tree/compatible", "raspberrypi,4-model-b\0brcm,bcm2711\0");
  EXPECT_FALSE(sysinfo::JetsonTelemetry::available(dir_.path()));
  fs::remove(dir_.path() / "proc/device-tree/compatible");
  EXPECT_FALSE(sysinfo::JetsonTelemetry::available(dir_.path()));
}

TEST_F(JetsonTelemetryTest, OpenRefusesUnusableIntervalsAndOtherBoards) {
  // NaN needs its own case because every ordered comparison with it is false, so a plain test for
  // "zero or less" would let it through. Each value gets a new client on an intact tree, which
  // leaves the interval as the only reason to refuse.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    sysinfo::JetsonTelemetry client(dir_.path());
    EXPECT_THROW(client.open(bad), std::invalid_argument) << bad;
    EXPECT_FALSE(client.running());
  }
  // The board still identifies itself here, so the ReadError comes from the missing counters:
  // open() needs them itself and does not leave that to the first sample.
  fs::remove(dir_.path() / "proc/stat");
  sysinfo::JetsonTelemetry no_stat(dir_.path());
  EXPECT_THROW(no_stat.open(1.0), sysinfo::ReadError);

  fixture::TempDir plain("plain");
  sysinfo::JetsonTelemetry client(plain.path());
  try {
    client.open(1.0);
    FAIL() << "opened on a machine that is no Jetson";
  } catch (const sysinfo::ReadError& e) {
    EXPECT_EQ(std::string(e.what()), (plain.path() / "proc/device-tree/compatible").string() +
                                         " does not name an NVIDIA Tegra board");
  }
}

TEST_F(JetsonTelemetryTest, OneSampleHoldsTheSixReadings) {
  sysinfo::JetsonTelemetry client(dir_.path());
  // A short interval, because running() waits for the next sample before it returns.
  client.open(0.01);
  EXPECT_THROW(client.cpu(), std::logic_error);  // nothing sampled yet
  // The counters must move between open() and running(), since idle is the share of the time
  // passed between the two. Taken from boot, the new total line would give 1850 of 2500, or 74,
  // and cpu1 400 of 600, or 66.7; the expected 70 and 25 come only from the differences.
  advance_counters();
  ASSERT_TRUE(client.running());

  // An offline CPU keeps its place in the list with a null idle and an empty freq, so that
  // position still equals CPU number and nobody reads it as 0 % idle.
  EXPECT_EQ(client.cpu(), Json::parse(R"({"total": {"idle": 70.0}, "cpu": [
      {"online": true, "idle": 75.0, "freq": {"cur": 1984000, "min": 115200, "max": 2201600}},
      {"online": true, "idle": 25.0, "freq": {"cur": 729600, "min": 115200, "max": 2201600}},
      {"online": true, "idle": 100.0, "freq": {"cur": 729600, "min": 115200, "max": 2201600}},
      {"online": false, "idle": null, "freq": {}}]})"));
  EXPECT_EQ(client.gpu(), Json::parse(R"({"gpu": {"status": {"load": 34.5},
      "freq": {"name": "ga10b", "cur": 612000, "max": 1300500, "min": 306000}}})"));
  // Used is what remains after free, buffers and cached: 31002144 - 20000000 - 10000 - 3200000 =
  // 7792144.
  EXPECT_EQ(client.memory(), Json::parse(R"({
      "RAM": {"tot": 31002144, "used": 7792144, "free": 20000000, "buffers": 10000, "cached": 3200000},
      "SWAP": {"tot": 15501056, "used": 1024, "cached": 0}})"));
  // The sleeping GPU zone is left out, not reported as a failure.
  EXPECT_EQ(client.temperature().dump(),
            R"({"cpu":{"temp":45.5},"soc0":{"temp":43.968},"tj":{"temp":46.0}})");
  // VDD_IN is the total, not a rail; the unconnected channel and the shunt sum are no rails.
  EXPECT_EQ(client.power().dump(), Json::parse(R"({"rail": {
      "VDD_CPU_GPU_CV": {"volt": 5000, "curr": 400, "power": 2000},
      "VDD_SOC": {"volt": 5000, "curr": 300, "power": 1500}},
      "tot": {"name": "VDD_IN", "power": 6000}})")
                                       .dump());
  // Speed is the duty cycle as a percentage of the hwmon maximum of 255: 102 / 255 = 40.0.
  EXPECT_EQ(client.fan(),
            Json::parse(R"({"fan": [{"name": "pwmfan", "pwm": 102, "speed": 40.0, "rpm": 2150}]})"));
}

TEST_F(JetsonTelemetryTest, AReadingThatFailsFailsAloneNamingItsFile) {
  fs::remove_all(dir_.path() / "sys/class/devfreq/17000000.ga10b");
  fs::remove_all(dir_.path() / "sys/bus/i2c/devices");
  fs::remove_all(dir_.path() / "sys/class/hwmon");
  // MemTotal stays, so the reader gets past it and must name MemFree as the missing line.
  fixture::put(dir_.path(), "proc/meminfo", "MemTotal: 1 kB\n");
  sysinfo::JetsonTelemetry client(dir_.path());
  client.open(0.01);
  // Sampling goes on with three sources broken; each error waits for the call that asks for that
  // reading.
  ASSERT_TRUE(client.running());
  const std::string root = dir_.path().string();
  // Returns the error text, or a marker that matches no expected message, so a read that wrongly
  // succeeds shows up as a mismatch. Other exception types pass through and fail the test.
  auto failure = [](auto&& read) {
    try {
      read();
    } catch (const sysinfo::ReadError& e) {
      return std::string(e.what());
    }
    return std::string("(no failure)");
  };
  EXPECT_EQ(failure([&] { client.gpu(); }),
            "no GPU devfreq device (ga10b, gv11b, gp10b, gpu) under " + root + "/sys/class/devfreq");
  EXPECT_EQ(failure([&] { client.power(); }),
            "no ina3221 power monitor under " + root + "/sys/bus/i2c/devices");
  EXPECT_EQ(failure([&] { client.memory(); }), root + "/proc/meminfo has no MemFree line");
  EXPECT_EQ(client.fan(), Json::parse(R"({"fan": []})"));  // no fan is no failure
  // These two do not depend on anything removed above, so the failures of their neighbours must
  // not reach them.
  EXPECT_NO_THROW(client.cpu());
  EXPECT_NO_THROW(client.temperature());
}

// A monitor whose channels cannot be read measured nothing: a failure, not 0 mW.
TEST_F(JetsonTelemetryTest, PowerMonitorWithoutReadableChannelsFailsNamingIt) {
  // Ends in a slash because the expected message below is joined as plain text.
  const std::string devices = "sys/bus/i2c/devices/";
  const std::string root = dir_.path().string();
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"no hwmon directory", [&] { fs::remove_all(dir_.path() / devices / "1-0040/hwmon"); }},
      {"hwmon directories without channel labels",
       [&] {
         for (const auto& f : fs::directory_iterator(dir_.path() / devices / "1-0040/hwmon/hwmon3"))
           if (f.path().filename().string().ends_with("_label")) fs::remove(f.path());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case damaged the tree, so each one starts from a complete new copy.
    fs::remove_all(dir_.path());
    fixture::write_orin_tree(dir_.path());
    fs::remove_all(dir_.path() / devices / "1-0041");  // the second monitor: only an NC channel
    c.change();
    try {
      // Called directly, without a client, so neither open() nor a sample interval is involved.
      const auto r = sysinfo::jetson::power_reading(fixture::fresh(), dir_.path());
      FAIL() << "read " << r.dump();
    } catch (const sysinfo::ReadError& e) {
      EXPECT_EQ(std::string(e.what()), "the ina3221 power monitor " + root + "/" + devices +
                                           "1-0040 has no readable hwmon channel (" + root + "/" + devices +
                                           "1-0040/hwmon/hwmon*/in*_label)");
    }
  }
  // A monitor whose only channel is unconnected was read: no rails, no failure.
  fs::remove_all(dir_.path());
  fixture::write_orin_tree(dir_.path());
  fs::remove_all(dir_.path() / devices / "1-0040");
  // With no VDD_IN the total falls back to the sum of the rails, which is 0 for none.
  EXPECT_EQ(sysinfo::jetson::power_reading(fixture::fresh(), dir_.path()).dump(),
            R"({"rail":{},"tot":{"name":"sum of rails","power":0}})");
}

// Found by fuzzing: a rail's mV × mA beyond the 64-bit range was converted to an integer
// (undefined behaviour), and the sum of the rails could overflow.
TEST_F(JetsonTelemetryTest, PowerFiguresBeyondThe64BitRangeAreRefusedNamingTheFile) {
  const std::string hwmon = "sys/bus/i2c/devices/1-0040/hwmon/hwmon3/";
  const std::string root = dir_.path().string();
  // Reads the tree anew on each call, so it sees the files put in place between calls.
  auto failure = [&] {
    try {
      sysinfo::jetson::power_reading(fixture::fresh(), dir_.path());
    } catch (const sysinfo::ReadError& e) {
      return std::string(e.what());
    }
    return std::string("(no failure)");
  };
  // The largest signed 64-bit number: each file still parses as an integer, and only the product
  // of the two is out of range.
  fixture::put(dir_.path(), hwmon + "in2_input", "9223372036854775807\n");
  fixture::put(dir_.path(), hwmon + "curr2_input", "9223372036854775807\n");
  EXPECT_EQ(failure(), root + "/" + hwmon +
                           "in2_input: 9223372036854775807 mV at 9223372036854775807 mA is out of range");
  // Without VDD_IN the total is the sum of the rails: each fits, their sum does not.
  fixture::put(dir_.path(), hwmon + "in1_label", "VDD_GPU\n");
  // This rail now gives 7e18 mV × 400 mA / 1000 = 2.8e18 mW, which fits below the limit of about
  // 9.22e18 although the product before the division does not.
  fixture::put(dir_.path(), hwmon + "curr2_input", "400\n");
  for (const char* rail : {"in1_input", "in2_input", "in3_input"})
    fixture::put(dir_.path(), hwmon + rail, "7000000000000000000\n");
  EXPECT_EQ(failure(), "the sum of the rails under " + root + "/sys/bus/i2c/devices is out of range");
}

TEST_F(JetsonTelemetryTest, StopsWhenTheBoardStopsIdentifyingOrTheStopIsRequested) {
  {
    sysinfo::JetsonTelemetry client(dir_.path());
    client.open(0.01);
    // One good sample first, so that the false below can only come from the removed file.
    ASSERT_TRUE(client.running());
    fs::remove(dir_.path() / "proc/device-tree/compatible");
    EXPECT_FALSE(client.running());
    // The board is back, yet a stopped client must not resume.
    fixture::write_orin_tree(dir_.path());
    EXPECT_FALSE(client.running());  // stopped for good
  }
  {
    // A long wait for the next sample ends as soon as the stop is requested.
    std::stop_source stop;
    sysinfo::JetsonTelemetry client(dir_.path(), stop.get_token());
    // Without the stop request the wait would last for the whole interval and the test would hang.
    client.open(3600);
    std::thread stopper([&] {
      // Gives the main thread time to enter the wait. Should the request come first, running()
      // must still return false.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stop.request_stop();
    });
    // EXPECT rather than ASSERT: a fatal failure would return before the join, and destroying a
    // joinable thread ends the program.
    EXPECT_FALSE(client.running());
    stopper.join();
  }
  {
    sysinfo::JetsonTelemetry client(dir_.path());
    client.open(0.01);
    // Closed before any sample was taken; running() must then report the end.
    client.close();
    EXPECT_FALSE(client.running());
  }
}

}  // namespace
