/*
 * Samples the Jetson readings at a steady interval and holds the latest result of each group.
 * open() checks the board and takes the first CPU counters; each running() call then waits until
 * the next sample is due, checks the board again and refills the slots, and get() hands out a
 * slot's value or rethrows its error. Callers open, loop while running() is true, and call get()
 * inside the loop.
 */
#include "sysinfo/jetson_telemetry.hpp"

#include <cmath>
#include <stdexcept>

#include "sysinfo/files.hpp"
#include "sysinfo/jetson_sources.hpp"
#include "sysinfo/stop_wait.hpp"

namespace sysinfo {

namespace {

// rfind with position 0 tests only the start of the string, so "nvidia,tegra234" matches.
bool names_tegra(const std::vector<std::string>& compatible) {
  for (const auto& c : compatible)
    if (c.rfind("nvidia,tegra", 0) == 0) return true;
  return false;
}

// Intervals beyond this are taken as this (about 31 years), so that clock arithmetic
// cannot overflow.
constexpr double MAX_INTERVAL_SECONDS = 1e9;

}  // namespace

JetsonTelemetry::JetsonTelemetry(std::filesystem::path root, std::stop_token stop)
    : root_(std::move(root)), stop_(std::move(stop)) {}

JetsonTelemetry::~JetsonTelemetry() { close(); }

bool JetsonTelemetry::still_a_jetson() {
  try {
    return names_tegra(
        jetson::parse_compatible(files_.read(under_root(root_, "/proc/device-tree/compatible"), 64u << 10)));
  } catch (const ReadError&) {
    return false;
  }
}

bool JetsonTelemetry::available(const std::filesystem::path& root) {
  try {
    return names_tegra(jetson::read_compatible(root));
  } catch (const ReadError&) {
    return false;
  }
}

void JetsonTelemetry::open(double interval_seconds) {
  if (!std::isfinite(interval_seconds) || interval_seconds <= 0)
    throw std::invalid_argument("the sampling interval must be a finite number of seconds greater than zero");
  if (!names_tegra(jetson::read_compatible(root_)))
    throw ReadError(under_root(root_, "/proc/device-tree/compatible").string() +
                    " does not name an NVIDIA Tegra board");
  // The baseline for the first sample, whose CPU shares cover the time since open().
  previous_stat_ = read_proc_stat(files_, root_);
  interval_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(interval_seconds, MAX_INTERVAL_SECONDS)));
  // An interval shorter than one clock tick is truncated to zero by the cast, which would leave
  // the schedule standing still.
  if (interval_ <= std::chrono::steady_clock::duration::zero()) interval_ = std::chrono::nanoseconds(1);
  next_due_ = std::chrono::steady_clock::now() + interval_;
  sampled_ = false;
  open_ = true;
}

bool JetsonTelemetry::wait_until(std::chrono::steady_clock::time_point deadline) {
  return sleep_until(deadline, stop_);
}

bool JetsonTelemetry::running() {
  if (!open_ || stop_.stop_requested()) return false;
  if (!wait_until(next_due_)) return false;
  if (!still_a_jetson()) {
    open_ = false;  // the board's telemetry source has gone: the client stops for good
    return false;
  }
  take_sample();
  // Keep the pace of the interval; after a stall, start again from now instead of
  // catching up with a burst of samples.
  const auto now = std::chrono::steady_clock::now();
  next_due_ += interval_;
  // With a 1 s interval and a sample due at 10 s, finishing at 10.3 makes the next due at 11;
  // finishing at 12.5 makes it 13.5.
  if (next_due_ < now) next_due_ = now + interval_;
  return true;
}

void JetsonTelemetry::take_sample() {
  // Each group's failure stays in its own slot, and the old value is cleared so that it cannot
  // pass for a current one.
  auto fill = [](Slot& slot, auto&& read) {
    try {
      slot.value = read();
      slot.error = nullptr;
    } catch (...) {
      slot.value = Reading();
      slot.error = std::current_exception();
    }
  };
  fill(slots_[0], [&] {
    ProcStat now = read_proc_stat(files_, root_);
    Reading r = jetson::cpu_reading(files_, root_, previous_stat_, now);
    // Moved on only after cpu_reading succeeds; after a failure the next sample measures from the
    // older baseline.
    previous_stat_ = std::move(now);
    return r;
  });
  fill(slots_[1], [&] { return jetson::gpu_reading(files_, root_); });
  fill(slots_[2], [&] { return jetson::memory_reading(files_, root_); });
  fill(slots_[3], [&] { return jetson::temperature_reading(files_, root_); });
  fill(slots_[4], [&] { return jetson::power_reading(files_, root_); });
  fill(slots_[5], [&] { return jetson::fan_reading(files_, root_); });
  sampled_ = true;
}

// `i` follows the order in take_sample, 0 for CPU to 5 for fans. The reference shows new content
// after the next sample.
const Reading& JetsonTelemetry::get(int i) const {
  if (!sampled_) throw std::logic_error("no telemetry sample has been taken yet");
  const Slot& slot = slots_[i];
  if (slot.error) std::rethrow_exception(slot.error);
  return slot.value;
}

void JetsonTelemetry::close() noexcept { open_ = false; }

}  // namespace sysinfo
