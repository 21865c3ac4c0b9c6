#pragma once
// Reconnection delays: from `initial` doubling up to `max`, each shortened by a random share
// of up to `jitter` (0..1) so that many clients restarted together do not call in step.
#include <chrono>
#include <cstdint>

namespace sio {

class Backoff {
 public:
  Backoff(std::chrono::milliseconds initial, std::chrono::milliseconds max, double jitter,
          std::uint64_t seed);
  // The delay before the next attempt.
  std::chrono::milliseconds next();
  void reset() noexcept { current_ = initial_; }

 private:
  double uniform();  // [0, 1)
  std::chrono::milliseconds initial_, max_, current_;
  double jitter_;
  std::uint64_t state_;
};

}  // namespace sio
