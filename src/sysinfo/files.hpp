#pragma once
// Small, explicit access to procfs and sysfs files. Every failure is a ReadError whose text
// names the file (or the call) and the reason. Reads are bounded: a file larger than the
// limit is a failure, never an unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sysinfo {

namespace fs = std::filesystem;

class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `absolute` ("/proc/stat") placed under `root` ("/" or a fixture tree).
fs::path under_root(const fs::path& root, std::string_view absolute);

// Whole content of a file, at most `limit` bytes.
std::string read_file(const fs::path& path, std::size_t limit = 1u << 20);

// The file's text without trailing white space (sysfs values end in a line feed).
std::string read_value(const fs::path& path);

// The file's text as one signed decimal integer (white space around it allowed).
std::int64_t read_integer(const fs::path& path);

// The same, or no value when the file does not exist or cannot be read (a sensor whose
// unit is idle, an attribute the driver does not offer).
std::optional<std::int64_t> try_read_integer(const fs::path& path);
std::optional<std::string> try_read_value(const fs::path& path);

// Parses one decimal integer; `what` names the source in the failure text.
std::int64_t parse_integer(std::string_view text, std::string_view what);

// Entries of `dir` named `prefix` followed by a decimal number ("cpu3", "hwmon0",
// "thermal_zone12"), sorted by that number. A missing directory gives an empty list.
std::vector<std::pair<std::uint32_t, fs::path>> numbered_entries(const fs::path& dir,
                                                                 std::string_view prefix);

// Decimal numbers k of the files in `dir` named `prefix` k `suffix` ("temp3_input"), sorted.
std::vector<std::uint32_t> numbered_files(const fs::path& dir, std::string_view prefix,
                                          std::string_view suffix);

// A kernel CPU list ("0-3,6,8-9", as in /sys/devices/system/cpu/online), expanded.
std::vector<std::uint32_t> parse_cpu_list(std::string_view text, std::string_view what);

std::string_view trim(std::string_view s);

// Reads files that are read again and again (every sample), keeping the descriptors of
// procfs and sysfs files open between reads. Those files hold no stored content: the kernel
// generates their text anew on every read from offset 0, so a pread from 0 on a kept
// descriptor gives the current figures and saves the path walk, the open and the close.
// Nothing read is remembered: every call returns what the file holds now.
// Files on any other file system (a fixture tree) are opened for every read, since there a
// replaced or removed file would go on showing its old content through an old descriptor.
// A kept file that went away (a read fails with ENODEV, ESRCH, ENOENT or ESTALE: its device
// or process has gone) is opened again once; when that fails, the failure names the file.
// At most MAX_KEPT descriptors are kept; further files are opened for every read.
// Failures are ReadErrors naming the file, as those of the free functions above.
// One owner thread.
class OpenFiles {
 public:
  static constexpr std::size_t MAX_KEPT = 256;

  OpenFiles() = default;
  ~OpenFiles();
  OpenFiles(const OpenFiles&) = delete;
  OpenFiles& operator=(const OpenFiles&) = delete;

  // The whole content, at most `limit` bytes; valid until the next call on this object.
  std::string_view read(const fs::path& path, std::size_t limit = 1u << 20);
  // The same, or no value when the file does not exist; any other failure still throws.
  std::optional<std::string_view> read_if_present(const fs::path& path, std::size_t limit = 1u << 20);
  std::string read_value(const fs::path& path);
  std::int64_t read_integer(const fs::path& path);
  std::optional<std::int64_t> try_read_integer(const fs::path& path);
  std::optional<std::string> try_read_value(const fs::path& path);
  // Descriptors kept: for tests.
  std::size_t kept() const noexcept { return fds_.size(); }

 private:
  int read_into(const fs::path& path, std::size_t limit);

  std::unordered_map<std::string, int> fds_;
  std::string buf_;
};

}  // namespace sysinfo
