#pragma once
// CPU time counters (/proc/stat), utilisation between two readings, and the CPU clock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sysinfo {

// Jiffies of one CPU line of /proc/stat. Guest time is already counted in user and nice.
struct CpuTimes {
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;

  std::uint64_t total() const noexcept {
    return user + nice + system + idle + iowait + irq + softirq + steal;
  }
  // Time in which the CPU did nothing (waiting for I/O included).
  std::uint64_t idle_all() const noexcept { return idle + iowait; }
};

struct ProcStat {
  CpuTimes all;  // the "cpu" line
  // The "cpuN" lines: only online CPUs are listed, so the numbers may have gaps.
  std::vector<std::pair<std::uint32_t, CpuTimes>> per_cpu;
};

class OpenFiles;

// Reads <root>/proc/stat.
ProcStat read_proc_stat(OpenFiles& files, const std::filesystem::path& root);
// The text of /proc/stat; `source` names the file in failures.
ProcStat parse_proc_stat(std::string_view text, const std::string& source);

// Share of busy time between two readings of the same CPU, in percent (0..100), rounded
// to one decimal place; 0.0 when no time has passed.
double busy_percent(const CpuTimes& before, const CpuTimes& after);
// The same, unrounded.
double busy_percent_unrounded(const CpuTimes& before, const CpuTimes& after);

// Utilisation since the previous reading, without a measuring pause.
struct CpuUsage {
  double overall = 0.0;
  std::vector<double> per_cpu;  // in CPU order of the current reading
};

// Keeps the previous /proc/stat reading explicitly. The first reading measures from boot
// (all counters from zero), so it gives the average utilisation since the machine started.
// A CPU that was not listed in the previous reading (it just came online) is measured from
// zero too. Not thread-safe: one owner thread.
class CpuUsageMeter {
 public:
  CpuUsage update(const ProcStat& now);

 private:
  std::optional<ProcStat> previous_;
};

// <root>/sys/devices/system/cpu/cpuN/cpufreq/scaling_cur_freq in kHz, for one CPU.
std::int64_t read_scaling_cur_freq_khz(const std::filesystem::path& root, std::uint32_t cpu);

// Current CPU clock in MHz: the mean of the online CPUs' scaling_cur_freq; without cpufreq
// the mean of the "cpu MHz" lines of /proc/cpuinfo; no value when neither gives one.
std::optional<double> read_cpu_freq_mhz(OpenFiles& files, const std::filesystem::path& root);

// Mean of the "cpu MHz" lines of <root>/proc/cpuinfo, or no value when there are none.
std::optional<double> read_cpuinfo_mhz(const std::filesystem::path& root);
// The same over the text of /proc/cpuinfo.
std::optional<double> parse_cpuinfo_mhz(std::string_view text);

// The CPUs that are present (<root>/sys/devices/system/cpu/present) or online (.../online),
// sorted. Without the file, the cpuN directories under <root>/sys/devices/system/cpu.
std::vector<std::uint32_t> list_cpus(OpenFiles& files, const std::filesystem::path& root);
std::vector<std::uint32_t> list_online_cpus(OpenFiles& files, const std::filesystem::path& root);

// <root>/sys/devices/system/cpu/cpuN/online; a CPU without the file (cpu0) is online.
bool read_cpu_online(OpenFiles& files, const std::filesystem::path& root, std::uint32_t cpu);

}  // namespace sysinfo
