// Every input is cut at its record separators (0x1E) into the contents of the files listed
// in FILES, in that order; files beyond the last record are absent. Then the readers run
// over the tree as they do on a machine: the system metrics reader (CPU use, clock, memory,
// swap, temperatures) and the six board telemetry readings. A failure must be a ReadError;
// any other exception, a crash or a sanitizer report (an overflow in the arithmetic on the
// values read, for one) is a finding.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sysinfo/files.hpp"
#include "sysinfo/jetson_sources.hpp"
#include "sysinfo/system_reader.hpp"

namespace fs = std::filesystem;
using namespace sysinfo;

namespace {

// The first record is the earlier /proc/stat: the board's CPU reading needs two.
constexpr std::array<std::string_view, 38> FILES = {
    "(earlier /proc/stat)",
    "proc/stat",
    "proc/meminfo",
    "proc/cpuinfo",
    "proc/device-tree/compatible",
    "sys/devices/system/cpu/present",
    "sys/devices/system/cpu/online",
    "sys/devices/system/cpu/cpu1/online",
    "sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq",
    "sys/devices/system/cpu/cpu1/cpufreq/scaling_cur_freq",
    "sys/devices/system/cpu/cpu1/cpufreq/scaling_min_freq",
    "sys/devices/system/cpu/cpu1/cpufreq/scaling_max_freq",
    "sys/class/devfreq/17000000.gpu/device/of_node/name",
    "sys/class/devfreq/17000000.gpu/device/load",
    "sys/class/devfreq/17000000.gpu/cur_freq",
    "sys/class/devfreq/17000000.gpu/max_freq",
    "sys/class/devfreq/17000000.gpu/min_freq",
    "sys/devices/virtual/thermal/thermal_zone0/type",
    "sys/devices/virtual/thermal/thermal_zone0/temp",
    "sys/devices/virtual/thermal/thermal_zone1/type",
    "sys/devices/virtual/thermal/thermal_zone1/temp",
    "sys/bus/i2c/devices/1-0040/name",
    "sys/bus/i2c/devices/1-0040/hwmon/hwmon3/in1_label",
    "sys/bus/i2c/devices/1-0040/hwmon/hwmon3/in1_input",
    "sys/bus/i2c/devices/1-0040/hwmon/hwmon3/curr1_input",
    "sys/bus/i2c/devices/1-0040/hwmon/hwmon3/in2_label",
    "sys/bus/i2c/devices/1-0040/hwmon/hwmon3/in2_input",
    "sys/bus/i2c/devices/1-0040/hwmon/hwmon3/curr2_input",
    "sys/class/hwmon/hwmon0/name",
    "sys/class/hwmon/hwmon0/pwm1",
    "sys/class/hwmon/hwmon0/fan1_input",
    "sys/class/hwmon/hwmon0/temp1_input",
    "sys/class/hwmon/hwmon0/temp1_label",
    "sys/class/hwmon/hwmon1/name",
    "sys/class/hwmon/hwmon1/rpm",
    "sys/class/hwmon/hwmon1/temp1_input",
    "sys/class/thermal/thermal_zone0/type",
    "sys/class/thermal/thermal_zone0/temp",
};

fs::path g_root;

void write_file(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) std::abort();
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

template <class F>
void expect_read_error_only(F&& f) {
  try {
    f();
  } catch (const ReadError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::error_code ec;
  const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  constexpr std::string_view PREFIX = "edge-sysinfo-fuzz-";
  // Trees of runs that were killed (a crash, a time-out) are left behind: remove those whose
  // process has gone.
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(PREFIX) && !fs::exists("/proc/" + name.substr(PREFIX.size()), ec))
      fs::remove_all(it->path(), ec);
  }
  g_root = base / (std::string(PREFIX) + std::to_string(::getpid()));
  fs::remove_all(g_root, ec);
  for (std::size_t i = 1; i < FILES.size(); ++i) fs::create_directories((g_root / FILES[i]).parent_path());
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(g_root, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::array<std::optional<std::string_view>, FILES.size()> records;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::size_t sep = input.find('\x1e');
    records[i] = input.substr(0, sep);
    if (sep == std::string_view::npos) break;
    input.remove_prefix(sep + 1);
  }
  for (std::size_t i = 1; i < FILES.size(); ++i) {
    const fs::path path = g_root / FILES[i];
    if (records[i])
      write_file(path, *records[i]);
    else
      ::unlink(path.c_str());
  }

  SystemReader reader(g_root);
  expect_read_error_only([&] { (void)reader.cpu_usage(); });
  expect_read_error_only([&] { (void)reader.cpu_usage(); });
  expect_read_error_only([&] { (void)reader.cpu_freq_mhz(); });
  expect_read_error_only([&] { (void)reader.memory_and_swap(); });
  expect_read_error_only([&] { (void)reader.temperatures(); });

  expect_read_error_only([&] { (void)jetson::read_compatible(g_root); });
  // One OpenFiles for the board readers, as the telemetry reader keeps them.
  OpenFiles files;
  expect_read_error_only([&] {
    const ProcStat before = parse_proc_stat(records[0].value_or(""), "earlier /proc/stat");
    (void)jetson::cpu_reading(files, g_root, before, read_proc_stat(files, g_root));
  });
  expect_read_error_only([&] { (void)jetson::gpu_reading(files, g_root); });
  expect_read_error_only([&] { (void)jetson::memory_reading(files, g_root); });
  expect_read_error_only([&] { (void)jetson::temperature_reading(files, g_root); });
  expect_read_error_only([&] { (void)jetson::power_reading(files, g_root); });
  expect_read_error_only([&] { (void)jetson::fan_reading(files, g_root); });
  return 0;
}
