#pragma once
// The system metrics reader: CPU utilisation and clock, memory, swap, file system usage and
// temperature sensors of the machine whose procfs and sysfs live under `root` ("/" on a
// real machine, a fixture tree in tests).
//
// Its one piece of state is the previous /proc/stat reading, kept so that CPU utilisation
// is measured since the previous call without a measuring pause; the first call measures
// since boot. Nothing else is remembered between calls: every figure is read afresh. It
// keeps the procfs and sysfs files it reads open (OpenFiles), which holds descriptors, not
// figures. Not thread-safe: one owner thread.
#include <filesystem>
#include <optional>
#include <vector>

#include "sysinfo/cpu.hpp"
#include "sysinfo/disk.hpp"
#include "sysinfo/files.hpp"
#include "sysinfo/memory.hpp"
#include "sysinfo/sensors.hpp"

namespace sysinfo {

class SystemReader {
 public:
  explicit SystemReader(std::filesystem::path root = "/") : root_(std::move(root)) {}

  const std::filesystem::path& root() const noexcept { return root_; }

  // Utilisation of the whole machine and of each CPU since the previous call, in percent
  // rounded to one decimal place.
  CpuUsage cpu_usage() { return meter_.update(read_proc_stat(files_, root_)); }
  std::optional<double> cpu_freq_mhz() { return read_cpu_freq_mhz(files_, root_); }
  MemoryUsage memory() { return memory_usage(read_meminfo(files_, root_)); }
  SwapUsage swap() { return swap_usage(read_meminfo(files_, root_)); }
  // Both from one reading of /proc/meminfo.
  std::pair<MemoryUsage, SwapUsage> memory_and_swap() {
    const MemInfo info = read_meminfo(files_, root_);
    return {memory_usage(info), swap_usage(info)};
  }
  // `path` is taken as it is, not placed under root.
  DiskUsage disk(const std::filesystem::path& path) const { return disk_usage(path); }
  std::vector<SensorGroup> temperatures() { return read_temperatures(files_, root_); }

 private:
  std::filesystem::path root_;
  OpenFiles files_;
  CpuUsageMeter meter_;
};

}  // namespace sysinfo
