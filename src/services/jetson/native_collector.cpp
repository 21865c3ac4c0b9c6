#include "services/jetson/native_collector.hpp"

#include <exception>
#include <stdexcept>
#include <string>

#include "core/console.hpp"
#include "core/failure.hpp"
#include "sysinfo/disk.hpp"

namespace services::jetson {

namespace {

using core::Json;
using reading::member;
using reading::number;
using reading::present;

const Json NULL_VALUE;
// Stand-ins for missing members; built on first use so that no static initialiser can throw.
const Json& empty_object() {
  static const Json EMPTY = Json::object();
  return EMPTY;
}
const Json& empty_array() {
  static const Json EMPTY = Json::array();
  return EMPTY;
}
const Json ZERO = 0;
const Json ZERO_FLOAT = 0.0;
const Json HUNDRED = 100.0;

double round1(double v) { return core::round_half_even(v, 1); }

// kHz to whole MHz, or 0 when the clock is not present.
std::int64_t khz_to_mhz(const Json& khz, std::string_view what) {
  if (!present(khz)) return 0;
  return static_cast<std::int64_t>(core::round_half_even(number(khz, what) / 1000.0));
}

double usage_percent(const Json& used, const Json& tot) {
  const double t = number(tot, "tot");
  if (!(t > 0)) return 0.0;
  return round1(number(used, "used") / t * 100.0);  // divide first, then scale
}

Json cpu_section(const Json& r) {
  const Json& cores_in = member(r, "cpu", empty_array(), "the CPU reading");
  const Json& total = member(r, "total", empty_object(), "the CPU reading");
  if (!cores_in.is_array())
    throw std::runtime_error(std::string("'cpu' is ") + cores_in.type_name() + ", not an array");
  Json out = Json::object();
  out["usage_percent"] =
      round1(100.0 - number(member(total, "idle", HUNDRED, "'total'"), "'idle' of 'total'"));
  Json cores = Json::array();
  for (const Json& core : cores_in) {
    const Json& idle = member(core, "idle", HUNDRED, "a core of 'cpu'");
    cores.push_back(idle.is_null() ? 0.0 : round1(100.0 - number(idle, "'idle' of a core")));
  }
  out["cores"] = std::move(cores);
  std::int64_t mhz = 0;
  for (const Json& core : cores_in) {
    const Json& freq = member(core, "freq", NULL_VALUE, "a core of 'cpu'");
    if (!present(freq)) continue;
    const Json& cur = member(freq, "cur", NULL_VALUE, "'freq' of a core");
    if (!present(cur)) continue;
    mhz = khz_to_mhz(cur, "'cur' of a core");
    break;
  }
  out["freq_mhz"] = mhz;
  return out;
}

Json gpu_section(const Json& r) {
  const Json& gpu = member(r, "gpu", empty_object(), "the GPU reading");
  const Json& status = member(gpu, "status", empty_object(), "'gpu'");
  const Json& freq = member(gpu, "freq", empty_object(), "'gpu'");
  Json out = Json::object();
  out["usage_percent"] = member(status, "load", ZERO_FLOAT, "'status'");
  out["freq_mhz"] = khz_to_mhz(member(freq, "cur", NULL_VALUE, "'freq'"), "'cur' of 'freq'");
  out["freq_max_mhz"] = khz_to_mhz(member(freq, "max", NULL_VALUE, "'freq'"), "'max' of 'freq'");
  out["freq_min_mhz"] = khz_to_mhz(member(freq, "min", NULL_VALUE, "'freq'"), "'min' of 'freq'");
  return out;
}

Json ram_section(const Json& r) {
  const Json& ram = member(r, "RAM", empty_object(), "the memory reading");
  const Json& tot = member(ram, "tot", ZERO, "'RAM'");
  const Json& used = member(ram, "used", ZERO, "'RAM'");
  const Json& free = member(ram, "free", ZERO, "'RAM'");
  Json out = Json::object();
  out["total_mb"] = _kb_to_mb(tot);
  out["used_mb"] = _kb_to_mb(used);
  out["free_mb"] = _kb_to_mb(free);
  out["usage_percent"] = usage_percent(used, tot);
  return out;
}

Json swap_section(const Json& r) {
  const Json& swap = member(r, "SWAP", empty_object(), "the memory reading");
  const Json& tot = member(swap, "tot", ZERO, "'SWAP'");
  const Json& used = member(swap, "used", ZERO, "'SWAP'");
  Json out = Json::object();
  out["total_mb"] = _kb_to_mb(tot);
  out["used_mb"] = _kb_to_mb(used);
  out["usage_percent"] = usage_percent(used, tot);
  return out;
}

Json temperatures_section(const Json& r) {
  if (!r.is_object())
    throw std::runtime_error(std::string("the temperature reading is ") + r.type_name() + ", not an object");
  Json out = Json::object();
  for (const auto& [name, sensor] : r.items()) {
    if (!sensor.is_object()) continue;
    const Json& t = member(sensor, "temp", ZERO_FLOAT, "a sensor");
    if (t.is_number_integer()) {
      out[name] = t;  // an integer reading stays that integer
    } else if (t.is_boolean()) {
      out[name] = t.get<bool>() ? 1 : 0;
    } else {
      out[name] = round1(number(t, "'temp' of sensor '" + name + "'"));
    }
  }
  return out;
}

Json power_section(const Json& r) {
  const Json& tot = member(r, "tot", empty_object(), "the power reading");
  const Json& rail = member(r, "rail", empty_object(), "the power reading");
  if (!rail.is_object())
    throw std::runtime_error(std::string("'rail' is ") + rail.type_name() + ", not an object");
  Json out = Json::object();
  out["total_mw"] = member(tot, "power", ZERO, "'tot'");
  Json rails = Json::object();
  for (const auto& [name, v] : rail.items()) {
    if (!v.is_object()) continue;
    rails[name] = member(v, "power", ZERO, "a rail");
  }
  out["rails"] = std::move(rails);
  return out;
}

Json fan_section(const Json& r) {
  const Json& fans = member(r, "fan", empty_array(), "the fan reading");
  Json out = Json::object();
  if (!present(fans)) {
    out["speed_percent"] = 0.0;
    out["rpm"] = 0;
    return out;
  }
  if (!fans.is_array())
    throw std::runtime_error(std::string("'fan' is ") + fans.type_name() + ", not an array");
  const Json& first = fans.front();
  out["speed_percent"] = member(first, "speed", ZERO_FLOAT, "the first fan");
  out["rpm"] = member(first, "rpm", ZERO, "the first fan");
  return out;
}

Json disk_section(const std::filesystem::path& path) {
  const sysinfo::DiskUsage d = sysinfo::disk_usage(path);
  Json out = Json::object();
  out["total_gb"] = core::round_half_even(static_cast<double>(d.total) / BYTES_PER_GIB, 2);
  out["used_gb"] = core::round_half_even(static_cast<double>(d.used) / BYTES_PER_GIB, 2);
  out["free_gb"] = core::round_half_even(static_cast<double>(d.free) / BYTES_PER_GIB, 2);
  out["usage_percent"] = d.percent;
  return out;
}

// Runs one guarded step: on failure prints "[JetsonMonitor] <label> metrics error: ..."
// and reports false, so that the caller leaves the step's sections empty.
template <class F>
bool guarded(std::string_view label, F&& step) {
  try {
    step();
    return true;
  } catch (...) {
    core::print_line("[JetsonMonitor] " + std::string(label) +
                     " metrics error: " + core::failure_text(std::current_exception()));
    return false;
  }
}

}  // namespace

MetricsSnapshot collect_native_metrics(const sysinfo::TelemetryReadings& jetson,
                                       const std::filesystem::path& disk_path) {
  MetricsSnapshot s = Json::object();
  // Every section is inserted empty first, so that the order stays fixed whatever fails.
  for (const char* key : {"cpu", "gpu", "ram", "swap", "temperatures", "power", "fan", "disk"})
    s[key] = Json::object();

  guarded("CPU", [&] { s["cpu"] = cpu_section(jetson.cpu()); });
  guarded("GPU", [&] { s["gpu"] = gpu_section(jetson.gpu()); });
  guarded("Memory", [&] {
    const Json& r = jetson.memory();
    Json ram = ram_section(r);
    Json swap = swap_section(r);
    s["ram"] = std::move(ram);
    s["swap"] = std::move(swap);
  });
  guarded("Temperature", [&] { s["temperatures"] = temperatures_section(jetson.temperature()); });
  guarded("Power", [&] { s["power"] = power_section(jetson.power()); });
  guarded("Fan", [&] { s["fan"] = fan_section(jetson.fan()); });
  guarded("Disk", [&] { s["disk"] = disk_section(disk_path); });
  s["timestamp"] = utc_timestamp_now();
  return s;
}

}  // namespace services::jetson
