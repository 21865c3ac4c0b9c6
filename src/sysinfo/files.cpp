#include "sysinfo/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

std::string read_file(const fs::path& path, std::size_t limit) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw ReadError("cannot open " + path.string() + ": " + errno_text(errno));
  std::string out;
  // procfs files report size 0: read in chunks until the end.
  std::size_t chunk = 4096;
  for (;;) {
    const std::size_t old = out.size();
    out.resize(old + chunk);
    const ssize_t n = ::read(f.fd, out.data() + old, chunk);
    if (n < 0) {
      if (errno == EINTR) {
        out.resize(old);
        continue;
      }
      throw ReadError("cannot read " + path.string() + ": " + errno_text(errno));
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
    if (out.size() > limit)
      throw ReadError(path.string() + " is larger than " + std::to_string(limit) + " bytes");
    if (chunk < 65536) chunk *= 2;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string read_value(const fs::path& path) { return std::string(trim(read_file(path, 64u << 10))); }

std::int64_t parse_integer(std::string_view text, std::string_view what) {
  const std::string_view t = trim(text);
  std::int64_t v = 0;
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc{} || ptr != last || t.empty())
    throw ReadError(std::string(what) + ": not an integer: '" + std::string(t.substr(0, 40)) + "'");
  return v;
}

std::int64_t read_integer(const fs::path& path) { return parse_integer(read_value(path), path.string()); }

std::optional<std::int64_t> try_read_integer(const fs::path& path) {
  try {
    return read_integer(path);
  } catch (const ReadError&) {
    return std::nullopt;
  }
}

std::optional<std::string> try_read_value(const fs::path& path) {
  try {
    return read_value(path);
  } catch (const ReadError&) {
    return std::nullopt;
  }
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

std::vector<std::pair<std::uint32_t, fs::path>> numbered_entries(const fs::path& dir,
                                                                 std::string_view prefix) {
  std::vector<std::pair<std::uint32_t, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (auto n = number_after(name, prefix, "")) out.emplace_back(*n, it->path());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::vector<std::uint32_t> numbered_files(const fs::path& dir, std::string_view prefix,
                                          std::string_view suffix) {
  std::vector<std::uint32_t> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto n = number_after(it->path().filename().string(), prefix, suffix)) out.push_back(*n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace sysinfo
