// The system metrics reader on fixture trees, and once on this machine.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture_tree.hpp"
#include "sysinfo/files.hpp"
#include "sysinfo/system_reader.hpp"

namespace {

namespace fs = std::filesystem;
using fixture::put;
using sysinfo::ReadError;

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ReadError& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(CpuUsage, FirstReadingMeasuresFromBootThenFromThePreviousReading) {
  fixture::TempDir dir("cpu");
  fixture::write_generic_tree(dir.path());
  sysinfo::SystemReader reader(dir.path());

  const auto first = reader.cpu_usage();
  EXPECT_EQ(first.overall, 20.0);
  EXPECT_EQ(first.per_cpu, (std::vector<double>{20.0, 20.0}));

  // cpu0: 50 busy of 100; cpu1: 20 of 60 (33.33..); cpu2 just came online: from zero.
  fixture::put_proc_stat(dir.path(),
                         "cpu  200 0 150 900 0 0 0 0 0 0\n"
                         "cpu0 100 0 50 450 0 0 0 0 0 0\n"
                         "cpu1 60 0 60 440 0 0 0 0 0 0\n"
                         "cpu2 10 0 0 30 0 0 0 0 0 0\n");
  const auto second = reader.cpu_usage();
  EXPECT_EQ(second.overall, 60.0);
  EXPECT_EQ(second.per_cpu, (std::vector<double>{50.0, 33.3, 25.0}));

  // No time passed: nothing measured, nothing busy.
  EXPECT_EQ(reader.cpu_usage().overall, 0.0);
}

TEST(CpuUsage, CountersThatStepBackOrIowaitCountAsIdle) {
  const sysinfo::CpuTimes a{100, 0, 100, 100, 0, 0, 0, 0};
  EXPECT_EQ(sysinfo::busy_percent(a, sysinfo::CpuTimes{50, 0, 100, 200, 0, 0, 0, 0}), 0.0);
  EXPECT_EQ(sysinfo::busy_percent(a, sysinfo::CpuTimes{100, 0, 150, 100, 50, 0, 0, 0}), 50.0);
}

TEST(CpuClock, MeanOfCpufreqThenCpuinfoThenNone) {
  fixture::TempDir dir("freq");
  fixture::write_generic_tree(dir.path());
  EXPECT_EQ(sysinfo::read_cpu_freq_mhz(fixture::fresh(), dir.path()), 2000.5);

  fs::remove_all(dir.path() / "sys/devices/system/cpu");
  EXPECT_EQ(sysinfo::read_cpu_freq_mhz(fixture::fresh(), dir.path()), std::nullopt);

  put(dir.path(), "proc/cpuinfo",
      "processor\t: 0\ncpu MHz\t\t: 2095.952\n\nprocessor\t: 1\ncpu MHz\t\t: 2095.952\n");
  EXPECT_EQ(sysinfo::read_cpu_freq_mhz(fixture::fresh(), dir.path()), 2095.952);
}

TEST(CpuLists, KernelRangeListsAndTheirFallback) {
  EXPECT_EQ(sysinfo::parse_cpu_list("0-3,6,8-9\n", "online"),
            (std::vector<std::uint32_t>{0, 1, 2, 3, 6, 8, 9}));
  EXPECT_EQ(sysinfo::parse_cpu_list("0", "online"), (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(sysinfo::parse_cpu_list("\n", "online").empty());
  // Found by fuzzing: the largest 64-bit number counted past its end (overflow, an endless
  // list); numbers beyond 32 bits were cut short to another CPU's number.
  for (const char* bad : {"3-1", "a", "0-", "-1", "0-99999999", "9223372036854775807",
                          "9223372036854775800-9223372036854775807", "4294967296", "4294967295-4294967296"})
    EXPECT_THROW(sysinfo::parse_cpu_list(bad, "online"), ReadError) << bad;
  EXPECT_EQ(sysinfo::parse_cpu_list("4294967295", "online"), (std::vector<std::uint32_t>{4294967295u}));

  fixture::TempDir dir("cpulist");
  fixture::write_generic_tree(dir.path());
  EXPECT_EQ(sysinfo::list_online_cpus(fixture::fresh(), dir.path()), (std::vector<std::uint32_t>{0, 1}));  // from the cpuN dirs
  put(dir.path(), "sys/devices/system/cpu/online", "1\n");
  EXPECT_EQ(sysinfo::list_online_cpus(fixture::fresh(), dir.path()), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(sysinfo::read_cpu_freq_mhz(fixture::fresh(), dir.path()), 2501.0);  // only the online CPU counts
}

TEST(Memory, UsedIsTotalLessAvailable) {
  fixture::TempDir dir("mem");
  fixture::write_generic_tree(dir.path());
  sysinfo::SystemReader reader(dir.path());
  const auto m = reader.memory();
  EXPECT_EQ(m.total, 8ull << 30);
  EXPECT_EQ(m.available, 4ull << 30);
  EXPECT_EQ(m.used, 4ull << 30);
  EXPECT_EQ(m.free, 1ull << 30);
  EXPECT_EQ(m.percent, 50.0);
  const auto s = reader.swap();
  EXPECT_EQ(s.total, 2560u * 1024);
  EXPECT_EQ(s.used, 1536u * 1024);
  EXPECT_EQ(s.percent, 60.0);

  // Older kernels without MemAvailable: free + buffers + cached.
  put(dir.path(), "proc/meminfo",
      "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 150 kB\nSReclaimable: 33 kB\n"
      "SwapTotal: 0 kB\nSwapFree: 0 kB\n");
  EXPECT_EQ(reader.memory().available, 333u * 1024);
  EXPECT_EQ(reader.memory().percent, 66.7);
  EXPECT_EQ(reader.swap().percent, 0.0);
}

// Found by fuzzing: counts of KiB beyond 2^64 bytes wrapped round when turned into bytes, so
// that used came out above total; values beyond 64 bits were skipped as if absent.
TEST(Memory, CountsBeyondTheByteRangeAreRefusedByName) {
  const std::string fits = "MemTotal: 18014398509481983 kB\nMemFree: 0 kB\nMemAvailable: 1 kB\n";
  const auto m = sysinfo::memory_usage(sysinfo::parse_meminfo(fits, "meminfo"));
  EXPECT_EQ(m.total, 18014398509481983ull * 1024);
  EXPECT_EQ(m.used, m.total - 1024);
  for (const char* line : {"MemTotal: 18014398509481984 kB\n", "MemTotal: 18446744073709551616 kB\n"}) {
    EXPECT_EQ(failure_of([&] { sysinfo::parse_meminfo(std::string("MemFree: 1 kB\n") + line, "meminfo"); }),
              "meminfo: MemTotal is out of range")
        << line;
  }
}

TEST(Temperatures, GroupedByMonitorNameInMonitorOrder) {
  fixture::TempDir dir("temp");
  fixture::write_generic_tree(dir.path());
  const auto groups = sysinfo::read_temperatures(fixture::fresh(), dir.path());
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].name, "coretemp");
  ASSERT_EQ(groups[0].readings.size(), 3u);
  EXPECT_EQ(groups[0].readings[0].label, "Package id 0");
  EXPECT_EQ(groups[0].readings[0].celsius, 45.0);
  EXPECT_EQ(groups[0].readings[1].label, "");
  EXPECT_EQ(groups[0].readings[1].celsius, 47.125);
  EXPECT_EQ(groups[0].readings[2].celsius, 51.0);  // hwmon10, merged after hwmon1
  EXPECT_EQ(groups[1].name, "nvme");
  ASSERT_EQ(groups[1].readings.size(), 1u);  // the unreadable temp2 is left out
  EXPECT_EQ(groups[1].readings[0].celsius, 38.85);

  // Without hardware monitors the thermal zones stand in; without either: no groups.
  fs::remove_all(dir.path() / "sys/class/hwmon");
  EXPECT_TRUE(sysinfo::read_temperatures(fixture::fresh(), dir.path()).empty());
  put(dir.path(), "sys/class/thermal/thermal_zone0/type", "x86_pkg_temp\n");
  put(dir.path(), "sys/class/thermal/thermal_zone0/temp", "52000\n");
  const auto zones = sysinfo::read_temperatures(fixture::fresh(), dir.path());
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].name, "x86_pkg_temp");
  EXPECT_EQ(zones[0].readings[0].label, "");
  EXPECT_EQ(zones[0].readings[0].celsius, 52.0);
}

TEST(Failures, NameTheFileOrCall) {
  fixture::TempDir dir("fail");
  const std::string root = dir.path().string();
  EXPECT_EQ(failure_of([&] { sysinfo::read_proc_stat(fixture::fresh(), dir.path()); }),
            "cannot open " + root + "/proc/stat: No such file or directory");
  put(dir.path(), "proc/stat", "intr 1\n");
  EXPECT_EQ(failure_of([&] { sysinfo::read_proc_stat(fixture::fresh(), dir.path()); }), root + "/proc/stat: no cpu line");
  put(dir.path(), "proc/stat", "cpu  1 2 x\n");
  EXPECT_EQ(failure_of([&] { sysinfo::read_proc_stat(fixture::fresh(), dir.path()); }),
            root + "/proc/stat: malformed counters");
  put(dir.path(), "proc/meminfo", "MemFree: 1 kB\n");
  EXPECT_EQ(failure_of([&] { sysinfo::SystemReader(dir.path()).memory(); }),
            root + "/proc/meminfo has no MemTotal line");
  EXPECT_EQ(failure_of([&] { sysinfo::disk_usage(dir.path() / "missing"); }),
            "statvfs(" + root + "/missing): No such file or directory");
  fixture::put_unreadable(dir.path(), "value");
  EXPECT_EQ(failure_of([&] { sysinfo::read_integer(dir.path() / "value"); }),
            "cannot read " + root + "/value: Is a directory");
  put(dir.path(), "number", "12a\n");
  EXPECT_EQ(failure_of([&] { sysinfo::read_integer(dir.path() / "number"); }),
            root + "/number: not an integer: '12a'");
}

// Kept descriptors: a procfs file read again shows its current content, and one whose
// process has gone fails naming the file; files of ordinary file systems are never kept, so
// a replaced file shows its new content and a removed one fails.
TEST(OpenFiles, KeptProcfsFilesAreReadFreshAndFailByNameWhenGone) {
  sysinfo::OpenFiles files;
  const std::string comm =
      "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::gettid()) + "/comm";
  ASSERT_EQ(pthread_setname_np(pthread_self(), "first-name"), 0);
  EXPECT_EQ(files.read_value(comm), "first-name");
  ASSERT_EQ(pthread_setname_np(pthread_self(), "second-name"), 0);
  EXPECT_EQ(files.read_value(comm), "second-name");
  EXPECT_EQ(files.kept(), 1u);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string child_comm = "/proc/" + std::to_string(child) + "/comm";
  EXPECT_FALSE(files.read_value(child_comm).empty());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(failure_of([&] { files.read_value(child_comm); }),
            "cannot open " + child_comm + ": No such file or directory");
  EXPECT_EQ(files.try_read_value(child_comm), std::nullopt);
  EXPECT_EQ(files.kept(), 1u);  // the gone file's descriptor is closed
}

TEST(OpenFiles, FixtureFilesAreOpenedForEveryRead) {
  fixture::TempDir dir("openfiles");
  sysinfo::OpenFiles files;
  put(dir.path(), "value", "1\n");
  EXPECT_EQ(files.read_integer(dir.path() / "value"), 1);
  put(dir.path(), "next", "2\n");
  fs::rename(dir.path() / "next", dir.path() / "value");  // replaced, as a tree is rewritten
  EXPECT_EQ(files.read_integer(dir.path() / "value"), 2);
  fs::remove(dir.path() / "value");
  EXPECT_EQ(files.try_read_integer(dir.path() / "value"), std::nullopt);
  EXPECT_EQ(failure_of([&] { files.read_integer(dir.path() / "value"); }),
            "cannot open " + (dir.path() / "value").string() + ": No such file or directory");
  EXPECT_EQ(files.kept(), 0u);

  // Larger than the first buffer, and beyond a limit.
  const std::string big(10000, 'x');
  put(dir.path(), "big", big);
  EXPECT_EQ(files.read(dir.path() / "big"), big);
  EXPECT_EQ(failure_of([&] { files.read(dir.path() / "big", 9999); }),
            (dir.path() / "big").string() + " is larger than 9999 bytes");
}

// /proc/cpuinfo is made of one record per CPU, so a read of it may end short of the end; a
// reader must go on to the end through the kept descriptor every time.
TEST(OpenFiles, MultiRecordProcfsFileIsReadWholeEveryTime) {
  sysinfo::OpenFiles files;
  const std::string once = std::string(files.read("/proc/cpuinfo", 4u << 20));
  const std::string twice = std::string(files.read("/proc/cpuinfo", 4u << 20));
  EXPECT_EQ(sysinfo::read_file("/proc/cpuinfo", 4u << 20).size(), once.size());
  EXPECT_EQ(once.size(), twice.size());
  EXPECT_EQ(files.kept(), 1u);
}

TEST(RealMachine, FiguresAreSane) {
  sysinfo::SystemReader reader;
  reader.cpu_usage();
  const auto cpu = reader.cpu_usage();
  EXPECT_GE(cpu.overall, 0.0);
  EXPECT_LE(cpu.overall, 100.0);
  EXPECT_EQ(cpu.per_cpu.size(), static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  for (double c : cpu.per_cpu) {
    EXPECT_GE(c, 0.0);
    EXPECT_LE(c, 100.0);
  }
  if (auto mhz = reader.cpu_freq_mhz()) {
    EXPECT_GT(*mhz, 0.0);
  }
  const auto m = reader.memory();
  EXPECT_GT(m.total, 0u);
  EXPECT_LE(m.used, m.total);
  EXPECT_GE(m.percent, 0.0);
  EXPECT_LE(m.percent, 100.0);
  const auto s = reader.swap();
  EXPECT_LE(s.used, s.total);
  EXPECT_LE(s.percent, 100.0);
  const auto d = reader.disk("/");
  EXPECT_GT(d.total, 0u);
  EXPECT_LE(d.used + d.free, d.total);
  EXPECT_GE(d.percent, 0.0);
  EXPECT_LE(d.percent, 100.0);
  for (const auto& g : reader.temperatures()) EXPECT_FALSE(g.readings.empty()) << g.name;
}

}  // namespace
