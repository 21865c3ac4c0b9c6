#pragma once
// collect_native_metrics: one MetricsSnapshot from an open board telemetry client, with its
// members in the native order cpu, gpu, ram, swap, temperatures, power, fan, disk,
// timestamp. Each of the seven readings (CPU, GPU, memory, temperature, power, fan, disk) is
// a guarded step of its own: a failure costs only its own section(s), which become the
// empty object, and prints one "[JetsonMonitor] <Step> metrics error: <failure>" line.
// Never throws. Keeps no state; runs on the sampling thread.
#include <filesystem>

#include "services/jetson/metrics_snapshot.hpp"
#include "sysinfo/jetson_telemetry.hpp"

namespace services::jetson {

// `disk_path` is the path whose file system the disk section reports ("/" on the board).
MetricsSnapshot collect_native_metrics(const sysinfo::TelemetryReadings& jetson,
                                       const std::filesystem::path& disk_path = "/");

}  // namespace services::jetson
