/*
 * Each next() call hands out a delay based on the current step and doubles that step for the
 * following call, until reset() returns it to the start.
 */
#include "sio/backoff.hpp"

#include <algorithm>

namespace sio {

Backoff::Backoff(std::chrono::milliseconds initial, std::chrono::milliseconds max, double jitter,
                 std::uint64_t seed)
    : initial_(std::max(initial, std::chrono::milliseconds{1})),
      max_(std::max(max, initial_)),
      current_(initial_),
      jitter_(std::clamp(jitter, 0.0, 1.0)),
      state_(seed) {}

double Backoff::uniform() {
  // splitmix64: jitter needs spread, not secrecy.
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

std::chrono::milliseconds Backoff::next() {
  const auto base = current_;
  current_ = std::min(current_ * 2, max_);
  // With jitter 0.5, a 1000 ms base gives 500 to 1000 ms; with jitter near 1 the product can
  // truncate to 0, hence the 1 ms floor.
  const double factor = 1.0 - jitter_ * uniform();
  return std::max(
      std::chrono::milliseconds{1},
      std::chrono::milliseconds{static_cast<std::int64_t>(static_cast<double>(base.count()) * factor)});
}

}  // namespace sio
