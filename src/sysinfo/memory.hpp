#pragma once
// Main memory and swap from /proc/meminfo.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sysinfo {

// The "Name:  value kB" lines of /proc/meminfo, values in KiB, in file order.
struct MemInfo {
  std::string source = "/proc/meminfo";  // the file read, for failure texts
  std::vector<std::pair<std::string, std::uint64_t>> fields;
  std::optional<std::uint64_t> find(std::string_view name) const;
  // The field's value; a ReadError naming the field when it is missing.
  std::uint64_t at(std::string_view name) const;
};

class OpenFiles;

// Reads <root>/proc/meminfo.
MemInfo read_meminfo(OpenFiles& files, const std::filesystem::path& root);
// The text of /proc/meminfo; `source` names the file in failures.
MemInfo parse_meminfo(std::string_view text, std::string source);

// Main memory in bytes. used = total - available; percent = used / total * 100 rounded to
// one decimal place. Available is MemAvailable, or on kernels without it
// MemFree + Buffers + Cached + SReclaimable.
struct MemoryUsage {
  std::uint64_t total = 0, available = 0, used = 0, free = 0;
  double percent = 0.0;
};
MemoryUsage memory_usage(const MemInfo& info);

// Swap in bytes. used = SwapTotal - SwapFree; percent as above, 0.0 without swap.
struct SwapUsage {
  std::uint64_t total = 0, used = 0, free = 0;
  double percent = 0.0;
};
SwapUsage swap_usage(const MemInfo& info);

}  // namespace sysinfo
