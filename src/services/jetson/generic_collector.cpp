#include "services/jetson/generic_collector.hpp"

namespace services::jetson {

using core::Json;

std::filesystem::path default_disk_path() {
#ifdef _WIN32
  return "C:\\";
#else
  return "/";
#endif
}

namespace {
std::int64_t bytes_to_mb(std::uint64_t bytes) {
  return static_cast<std::int64_t>(core::round_half_even(static_cast<double>(bytes) / BYTES_PER_MIB));
}
double bytes_to_gb(std::uint64_t bytes) {
  return core::round_half_even(static_cast<double>(bytes) / BYTES_PER_GIB, 2);
}
}  // namespace

MetricsSnapshot collect_generic_metrics(sysinfo::SystemReader& reader,
                                        const std::filesystem::path& disk_path) {
  MetricsSnapshot s = Json::object();

  const sysinfo::CpuUsage usage = reader.cpu_usage();
  const std::optional<double> mhz = reader.cpu_freq_mhz();
  Json cpu = Json::object();
  cpu["usage_percent"] = usage.overall;
  cpu["cores"] = usage.per_cpu;
  cpu["freq_mhz"] = mhz ? static_cast<std::int64_t>(core::round_half_even(*mhz)) : std::int64_t{0};
  s["cpu"] = std::move(cpu);

  const auto [mem, sw] = reader.memory_and_swap();
  Json ram = Json::object();
  ram["total_mb"] = bytes_to_mb(mem.total);
  ram["used_mb"] = bytes_to_mb(mem.used);
  ram["free_mb"] = bytes_to_mb(mem.available);
  ram["usage_percent"] = mem.percent;
  s["ram"] = std::move(ram);

  Json swap = Json::object();
  swap["total_mb"] = bytes_to_mb(sw.total);
  swap["used_mb"] = bytes_to_mb(sw.used);
  swap["usage_percent"] = sw.percent;
  s["swap"] = std::move(swap);

  const sysinfo::DiskUsage d = reader.disk(disk_path);
  Json disk = Json::object();
  disk["total_gb"] = bytes_to_gb(d.total);
  disk["used_gb"] = bytes_to_gb(d.used);
  disk["free_gb"] = bytes_to_gb(d.free);
  disk["usage_percent"] = d.percent;
  s["disk"] = std::move(disk);

  Json temps = Json::object();
  try {
    for (const auto& group : reader.temperatures()) {
      Json list = Json::array();
      for (const auto& r : group.readings) {
        Json entry = Json::object();
        entry["label"] = r.label;
        entry["value"] = r.celsius;
        list.push_back(std::move(entry));
      }
      temps[group.name] = std::move(list);
    }
  } catch (...) {
    temps = Json::object();  // sensors are optional: no line, just no temperatures
  }
  s["temperatures"] = std::move(temps);

  s["gpu"] = Json::object();
  s["power"] = Json::object();
  s["fan"] = Json::object();
  s["timestamp"] = utc_timestamp_now();
  return s;
}

}  // namespace services::jetson
