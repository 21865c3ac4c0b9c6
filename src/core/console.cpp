#include "core/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace core {
namespace {

std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

void write_all(int fd, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard lock(console_mutex());
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed console must not take the service down
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void print_line(std::string_view line) { write_all(STDOUT_FILENO, line); }
void print_error_line(std::string_view line) { write_all(STDERR_FILENO, line); }

}  // namespace core
