#pragma once
// The board monitor, worker of jetson_service.
//
// run_jetson_monitor reads `jetsonMonitorInterval` (seconds, default MONITOR_INTERVAL) from
// the configuration, prints its start line, runs run_native_loop on one thread of the
// runtime's pool and waits for it without blocking the event loop. Every snapshot the
// sampling thread hands over is sent by its own forwarding task on the loop as
// "ioController:metrics" {"data": snapshot}. It returns when the telemetry client stops
// running, and fails when the interval is unusable or the sampling loop fails.
//
// The interval: a JSON number (true and false count as 1 and 0) or text holding a decimal
// number, blanks around it allowed. Anything else fails with a text naming the value; so
// does an interval that is zero, negative or not finite, since the loops need a real pause.
//
// Hand-over: the sampling thread puts each snapshot into a SnapshotMailbox (one eventfd
// write, no lock of the loop's); a delivery task on the loop takes them in order and ends
// with the worker.
//
// Forwarding: each snapshot is sent by a task of its own in the runtime's task registry
// (on_metrics bound to the emitter); emit only queues in the link, so these tasks end at
// once unless the link's queue is full. The orderly stop cancels and awaits those left.
//
// Shutdown: a cancellation of the worker stops its wait at once and passes on; snapshots
// handed over after the worker has ended are dropped. The sampling thread ends when the
// runtime's stop token is requested (at the orderly stop): every wait in it is
// interruptible, so the process ends within a moment of the stop.
//
// Test hook: the environment variable EDGE_SYSROOT, when set and not empty, names a
// directory that stands in for "/" for both readers (a fixture tree of procfs/sysfs).
// Unset, nothing changes.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "core/json_text.hpp"
#include "sio/server_link.hpp"
#include "services/jetson/metrics_snapshot.hpp"
#include "services/jetson/sampling_loops.hpp"

namespace services::jetson {

inline constexpr double MONITOR_INTERVAL = 2.0;
inline constexpr std::string_view METRICS_EVENT = "ioController:metrics";
// Forwarding tasks allowed to wait for the link at once; beyond this a snapshot is dropped
// with an "Error emitting metrics" line, so that a stuck link cannot grow memory.
inline constexpr std::size_t MAX_PENDING_SENDS = 64;

// Sends one event with one JSON object; the server link's emit in the service.
using Emitter =
    std::function<boost::asio::awaitable<void>(std::string_view event, const core::Json& payload)>;

// The interval from a configuration record (null: no configuration, the default applies).
double monitor_interval(const core::Json* config);

// Sends {"data": snapshot} as "ioController:metrics"; a failed send prints
// "[JetsonMonitor] Error emitting metrics: <failure>" and drops the snapshot; a send cut
// short by a cancellation, or by the orderly stop (`stopping` set when the send failed: the
// worker has ended and the link is being closed), prints nothing. Never throws.
boost::asio::awaitable<void> on_metrics(std::shared_ptr<const Emitter> emit, MetricsSnapshot snapshot,
                                        std::shared_ptr<const bool> stopping = nullptr);

// The worker with its inputs made explicit (tests use it with their own emitter and
// fixture tree). A default stop token means the runtime's.
boost::asio::awaitable<void> run_jetson_monitor_with(Emitter emit, const core::Json* config,
                                                     MonitorOptions options = {});

// The worker of jetson_service: the process-wide configuration, EDGE_SYSROOT, csio.emit.
boost::asio::awaitable<void> run_jetson_monitor(sio::ServerLink& csio);

}  // namespace services::jetson
