#pragma once
// The blocking sampling loops of the board monitor. They run on one sampling thread, never
// touch the server link, and hand every snapshot to the event loop by posting (or through
// MonitorOptions::mailbox, as the service does): the hand-over never waits for the loop or
// learns the outcome of the send.
//
// Source names in the console lines: the native source, our reader of the Jetson board's
// own sysfs/procfs telemetry, is "jetson-telemetry"; the generic source, the system metrics
// reader, is "sysinfo".
//
// Stopping: neither loop has an end of its own except the native loop when the telemetry
// client stops. Both watch `MonitorOptions::stop` (the runtime's stop token in the
// service): every wait (the generic pause, the telemetry client's wait for its next
// sample) is interrupted at once when it is requested, and the loop then returns.
#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <stop_token>
#include <string_view>
#include <utility>

#include "services/jetson/metrics_snapshot.hpp"

namespace services::jetson {

inline constexpr std::string_view NATIVE_SOURCE_NAME = "jetson-telemetry";
inline constexpr std::string_view GENERIC_SOURCE_NAME = "sysinfo";

// Called on the event loop's thread with each snapshot (through a post); must not block.
using MetricsCallback = std::function<void(MetricsSnapshot)>;

class SnapshotMailbox;

struct MonitorOptions {
  MonitorOptions(std::filesystem::path root = "/", std::stop_token stop_token = {})
      : sysroot(std::move(root)), stop(std::move(stop_token)) {}

  // Root of the procfs/sysfs tree that both readers use; "/" on a real machine. The disk
  // figures are those of the file system holding this directory.
  std::filesystem::path sysroot;
  // Ends the loops when requested.
  std::stop_token stop;
  // When set, snapshots are handed over through it (the loop runs deliver_snapshots with
  // the same callback) instead of by a post to the loop.
  std::shared_ptr<SnapshotMailbox> mailbox;
  // The generic loop's first snapshot: when set, it reads the CPU counters, waits one interval
  // and only then samples, so that its CPU figures cover that interval instead of the time
  // since boot. (A single sample for commissioning; the service sends its first one at once.)
  bool measure_first_cpu = false;
  // The longest interval used, whatever the configuration says (a single sample should not
  // keep its caller waiting a configured minute).
  double max_interval = std::numeric_limits<double>::infinity();
};

// Posts `on_metrics_cb(snapshot)` onto `loop`; safe from any thread; never waits.
void hand_over(const boost::asio::any_io_executor& loop, const MetricsCallback& on_metrics_cb,
               MetricsSnapshot snapshot);
// The same through `options.mailbox` when it is set.
void hand_over(const boost::asio::any_io_executor& loop, const MetricsCallback& on_metrics_cb,
               MetricsSnapshot snapshot, const MonitorOptions& options);

// Prefers the Jetson telemetry client: one snapshot per new sample of the client, until it
// stops running (then returns). Falls back to run_generic_loop for good when the client is
// not available or opening it, a running check or closing it fails.
void run_native_loop(const MetricsCallback& on_metrics_cb, const boost::asio::any_io_executor& loop,
                     double interval, const MonitorOptions& options = {});

// One snapshot per cycle from the system metrics reader, then a pause of `interval`
// seconds (after a failure as after a success). Returns only when the stop is requested.
void run_generic_loop(const MetricsCallback& on_metrics_cb, const boost::asio::any_io_executor& loop,
                      double interval, const MonitorOptions& options = {});

// Waits `seconds` (taken as at most about 31 years); false when `stop` was requested first.
bool pause_for(double seconds, const std::stop_token& stop);

}  // namespace services::jetson
