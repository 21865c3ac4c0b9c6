#pragma once
// collect_generic_metrics: one MetricsSnapshot from the system metrics reader alone, with its
// members in the generic order cpu, ram, swap, disk, temperatures, gpu, power, fan,
// timestamp; gpu, power and fan are always the empty object. A failure of the CPU, memory,
// swap or disk reading abandons the snapshot and is thrown to the caller; a failure of
// the temperature reading silently leaves `temperatures` empty.
// Runs on the sampling thread. The reader keeps the previous CPU counters, so the CPU
// figures cover the time since the previous call (the first call: since boot).
#include <filesystem>

#include "services/jetson/metrics_snapshot.hpp"
#include "sysinfo/system_reader.hpp"

namespace services::jetson {

// The path whose file system the disk section reports: "C:\" on Windows, "/" elsewhere.
std::filesystem::path default_disk_path();

MetricsSnapshot collect_generic_metrics(sysinfo::SystemReader& reader,
                                        const std::filesystem::path& disk_path = default_disk_path());

}  // namespace services::jetson
