#pragma once
// Sleeping on a blocking thread until a deadline, cut short when a stop token is requested.
#include <chrono>
#include <stop_token>

namespace sysinfo {

// Waits until `deadline` (steady clock); false when `stop` was requested first (at once if it
// already was). On Linux one futex wait per call and nothing else: a condition variable costs a
// further wake-up call after every time-out, and these waits come once per sample.
bool sleep_until(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop);

}  // namespace sysinfo
