#pragma once
// Usage of the file system that holds a path (statvfs).
#include <cstdint>
#include <filesystem>

namespace sysinfo {

// Bytes. `free` is what ordinary users may still use (blocks available to non-root);
// percent = used / (used + free) * 100 rounded to one decimal place, so that the share
// reserved for root does not count as free.
struct DiskUsage {
  std::uint64_t total = 0, used = 0, free = 0;
  double percent = 0.0;
};

DiskUsage disk_usage(const std::filesystem::path& path);

}  // namespace sysinfo
