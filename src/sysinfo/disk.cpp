/*
 * Turns one statvfs call into byte counts and a usage percentage; a failed call becomes a
 * ReadError carrying the errno text.
 */
#include "sysinfo/disk.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

#include "core/json_text.hpp"
#include "sysinfo/files.hpp"

namespace sysinfo {

DiskUsage disk_usage(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0)
    throw ReadError("statvfs(" + path.string() + "): " + std::generic_category().message(errno));
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  DiskUsage d;
  d.total = static_cast<std::uint64_t>(st.f_blocks) * unit;
  // Capped at the block count, since the unsigned subtraction below would otherwise wrap to a huge
  // figure.
  const std::uint64_t bfree = st.f_bfree > st.f_blocks ? st.f_blocks : st.f_bfree;
  d.used = (static_cast<std::uint64_t>(st.f_blocks) - bfree) * unit;
  d.free = static_cast<std::uint64_t>(st.f_bavail) * unit;
  // With 100 blocks, 30 free and 25 available, used is 70 and the share is 70 / 95, 73.7.
  const std::uint64_t denom = d.used + d.free;
  d.percent =
      denom == 0 ? 0.0
                 : core::round_half_even(static_cast<double>(d.used) / static_cast<double>(denom) * 100.0, 1);
  return d;
}

}  // namespace sysinfo
