#include "sysinfo/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace sysinfo {

namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

fs::path under_root(const fs::path& root, std::string_view absolute) {
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  return root / fs::path(absolute);
}

namespace {

constexpr int TOO_LARGE = -1;
constexpr int OPEN_FAILED = 1 << 20;  // added to the errno of a failed open()

// Reads the whole file into `out`; 0, an errno value (plus OPEN_FAILED when open() failed),
// or TOO_LARGE. Throws nothing, so that
// the optional readers (a sensor that sleeps, a file a driver does not offer) cost no
// exception on every sample.
int read_into(const fs::path& path, std::string& out, std::size_t limit) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return OPEN_FAILED + errno;
  out.clear();
  // procfs files report size 0: read in chunks until the end.
  std::size_t chunk = 4096;
  for (;;) {
    const std::size_t old = out.size();
    out.resize(old + chunk);
    const ssize_t n = ::read(f.fd, out.data() + old, chunk);
    if (n < 0) {
      out.resize(old);
      if (errno == EINTR) continue;
      return errno;
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) return 0;
    if (out.size() > limit) return TOO_LARGE;
    if (chunk < 65536) chunk *= 2;
  }
}

std::optional<std::int64_t> integer_of(std::string_view text) {
  const std::string_view t = trim(text);
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (first != last && *first == '+') ++first;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (t.empty() || ec != std::errc{} || ptr != last) return std::nullopt;
  return v;
}

}  // namespace

std::string read_file(const fs::path& path, std::size_t limit) {
  std::string out;
  const int err = read_into(path, out, limit);
  if (err == TOO_LARGE)
    throw ReadError(path.string() + " is larger than " + std::to_string(limit) + " bytes");
  if (err >= OPEN_FAILED)
    throw ReadError("cannot open " + path.string() + ": " + errno_text(err - OPEN_FAILED));
  if (err != 0) throw ReadError("cannot read " + path.string() + ": " + errno_text(err));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string read_value(const fs::path& path) { return std::string(trim(read_file(path, 64u << 10))); }

std::int64_t parse_integer(std::string_view text, std::string_view what) {
  if (auto v = integer_of(text)) return *v;
  throw ReadError(std::string(what) + ": not an integer: '" + std::string(trim(text).substr(0, 40)) + "'");
}

std::int64_t read_integer(const fs::path& path) { return parse_integer(read_value(path), path.string()); }

std::optional<std::int64_t> try_read_integer(const fs::path& path) {
  std::string text;
  if (read_into(path, text, 64u << 10) != 0) return std::nullopt;
  return integer_of(text);
}

std::optional<std::string> try_read_value(const fs::path& path) {
  std::string text;
  if (read_into(path, text, 64u << 10) != 0) return std::nullopt;
  return std::string(trim(text));
}

namespace {

std::optional<std::uint32_t> number_after(std::string_view name, std::string_view prefix,
                                          std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size()) return std::nullopt;
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  if (name.substr(name.size() - suffix.size()) != suffix) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

namespace {

// Names in a directory, read with readdir (std::filesystem's iterator costs several times
// more on sysfs, and these listings are made for every sample). A missing directory gives
// an empty list.
template <class F>
void for_each_name(const fs::path& dir, F&& f) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::size_t seen = 0;
  while (const dirent* e = ::readdir(d)) {
    if (++seen > 65536) break;  // a hostile tree must not make the walk endless
    f(std::string_view(e->d_name));
  }
  ::closedir(d);
}

}  // namespace

std::vector<std::pair<std::uint32_t, fs::path>> numbered_entries(const fs::path& dir,
                                                                 std::string_view prefix) {
  std::vector<std::pair<std::uint32_t, fs::path>> out;
  for_each_name(dir, [&](std::string_view name) {
    if (auto n = number_after(name, prefix, "")) out.emplace_back(*n, dir / name);
  });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::vector<std::uint32_t> numbered_files(const fs::path& dir, std::string_view prefix,
                                          std::string_view suffix) {
  std::vector<std::uint32_t> out;
  for_each_name(dir, [&](std::string_view name) {
    if (auto n = number_after(name, prefix, suffix)) out.push_back(*n);
  });
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::uint32_t> parse_cpu_list(std::string_view text, std::string_view what) {
  std::vector<std::uint32_t> out;
  text = trim(text);
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const std::size_t dash = item.find('-');
    const auto lo = parse_integer(item.substr(0, dash), what);
    const auto hi = dash == std::string_view::npos ? lo : parse_integer(item.substr(dash + 1), what);
    // CPU numbers are 32-bit; a larger one would be cut short, and counting up to the
    // largest 64-bit number would overflow.
    if (lo < 0 || hi < lo || hi > std::int64_t{UINT32_MAX} || hi - lo > 65535 || out.size() > 65536)
      throw ReadError(std::string(what) + ": bad CPU range '" + std::string(item) + "'");
    for (auto v = lo; v <= hi; ++v) out.push_back(static_cast<std::uint32_t>(v));
  }
  return out;
}

namespace {

// Reads `fd` from offset 0 to its end into `out` (whose memory is reused from call to call).
// `positional`: with pread, so that a kept descriptor needs no seek back to the start.
// Reads until a read gives 0: a short read of a procfs file made of several records (one per
// CPU in /proc/cpuinfo) is not its end.
int read_all(int fd, std::string& out, std::size_t limit, bool positional) {
  std::size_t len = 0;
  if (out.size() < 4096) out.resize(4096);
  for (;;) {
    if (len == out.size()) out.resize(std::min(out.size() * 2, limit + 1));  // len <= limit here
    const std::size_t room = out.size() - len;
    const ssize_t n = positional ? ::pread(fd, out.data() + len, room, static_cast<off_t>(len))
                                 : ::read(fd, out.data() + len, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out.resize(len);
      return err;
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
    if (len > limit) {
      out.resize(len);
      return TOO_LARGE;
    }
  }
  out.resize(len);
  return 0;
}

// The kernel makes the content of these files on every read from offset 0.
bool content_regenerated(int fd) {
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) return false;
  return st.f_type == PROC_SUPER_MAGIC || st.f_type == SYSFS_MAGIC;
}

// A read error that means the file itself is gone: a sysfs attribute of a removed device
// (ENODEV), a procfs file of a process that has ended (ESRCH).
bool file_gone(int err) { return err == ENODEV || err == ESRCH || err == ENOENT || err == ESTALE; }

[[noreturn]] void throw_read_error(const fs::path& path, int err, std::size_t limit) {
  if (err == TOO_LARGE)
    throw ReadError(path.string() + " is larger than " + std::to_string(limit) + " bytes");
  if (err >= OPEN_FAILED)
    throw ReadError("cannot open " + path.string() + ": " + errno_text(err - OPEN_FAILED));
  throw ReadError("cannot read " + path.string() + ": " + errno_text(err));
}

}  // namespace

OpenFiles::~OpenFiles() {
  for (const auto& [path, fd] : fds_) ::close(fd);
}

int OpenFiles::read_into(const fs::path& path, std::size_t limit) {
  if (auto it = fds_.find(path.native()); it != fds_.end()) {
    const int err = read_all(it->second, buf_, limit, true);
    if (!file_gone(err)) return err;
    ::close(it->second);  // opened again below: the file may have come back
    fds_.erase(it);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OPEN_FAILED + errno;
  const bool keep = fds_.size() < MAX_KEPT && content_regenerated(fd);
  const int err = read_all(fd, buf_, limit, keep);
  if (keep)
    fds_.emplace(path.native(), fd);
  else
    ::close(fd);
  return err;
}

std::string_view OpenFiles::read(const fs::path& path, std::size_t limit) {
  const int err = read_into(path, limit);
  if (err != 0) throw_read_error(path, err, limit);
  return buf_;
}

std::optional<std::string_view> OpenFiles::read_if_present(const fs::path& path, std::size_t limit) {
  const int err = read_into(path, limit);
  if (err == OPEN_FAILED + ENOENT) return std::nullopt;
  if (err != 0) throw_read_error(path, err, limit);
  return std::string_view(buf_);
}

std::string OpenFiles::read_value(const fs::path& path) { return std::string(trim(read(path, 64u << 10))); }

std::int64_t OpenFiles::read_integer(const fs::path& path) {
  return parse_integer(read(path, 64u << 10), path.string());
}

std::optional<std::int64_t> OpenFiles::try_read_integer(const fs::path& path) {
  if (read_into(path, 64u << 10) != 0) return std::nullopt;
  return integer_of(buf_);
}

std::optional<std::string> OpenFiles::try_read_value(const fs::path& path) {
  if (read_into(path, 64u << 10) != 0) return std::nullopt;
  return std::string(trim(buf_));
}

}  // namespace sysinfo
