#include "sysinfo/stop_wait.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#else
#include <condition_variable>
#include <mutex>
#endif

namespace sysinfo {

#ifdef __linux__

namespace {
long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t val, const timespec* t,
           std::uint32_t mask) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, val, t, nullptr, mask);
}
}  // namespace

bool sleep_until(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
  // libstdc++'s steady_clock is CLOCK_MONOTONIC, the clock of FUTEX_WAIT_BITSET.
  const auto since_epoch = deadline.time_since_epoch();
  if (since_epoch.count() < 0) return !stop.stop_requested();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const timespec abs{
      static_cast<time_t>(secs.count()),
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count())};
  std::atomic<std::uint32_t> stopped{0};
  // The callback runs at once when the stop was already requested; a callback running on
  // another thread is waited for by its destructor, so `stopped` outlives it.
  std::stop_callback on_stop(stop, [&stopped] {
    stopped.store(1);
    futex(&stopped, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, 0);
  });
  while (stopped.load() == 0) {
    const long r = futex(&stopped, FUTEX_WAIT_BITSET_PRIVATE, 0, &abs, FUTEX_BITSET_MATCH_ANY);
    if (r == -1 && errno == ETIMEDOUT) break;
  }
  return !stop.stop_requested();
}

#else

bool sleep_until(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

#endif

}  // namespace sysinfo
