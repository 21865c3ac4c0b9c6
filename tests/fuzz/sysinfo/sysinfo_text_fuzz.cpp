// libFuzzer target over the text parsers of the system metrics and board telemetry readers.
// The input is split at its first form feed: the part before it is taken as the earlier and
// the part after it as the later text of every file, so that the figures between two
// readings are computed too. Each part goes through the /proc/stat, /proc/meminfo,
// /proc/cpuinfo, device-tree and CPU-list parsers and the single-value sysfs parser. A
// refusal must be a ReadError; the figures must stay in their ranges (shares 0..100, used
// never above total).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "sysinfo/cpu.hpp"
#include "sysinfo/files.hpp"
#include "sysinfo/jetson_sources.hpp"
#include "sysinfo/memory.hpp"

using namespace sysinfo;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_share(double v) { return std::isfinite(v) && v >= 0.0 && v <= 100.0; }

std::optional<ProcStat> proc_stat(std::string_view text) {
  try {
    return parse_proc_stat(text, "/proc/stat");
  } catch (const ReadError&) {
    return std::nullopt;
  }
}

void memory(std::string_view text) {
  const MemInfo info = [&] {
    try {
      return parse_meminfo(text, "/proc/meminfo");
    } catch (const ReadError&) {
      return MemInfo{};
    }
  }();
  try {
    const MemoryUsage m = memory_usage(info);
    check(m.used <= m.total && m.available <= m.total && is_share(m.percent));
  } catch (const ReadError&) {
  }
  try {
    const SwapUsage s = swap_usage(info);
    check(s.used <= s.total && s.free <= s.total && is_share(s.percent));
  } catch (const ReadError&) {
  }
  try {
    const jetson::Reading r = jetson::memory_reading(info);
    check(r["RAM"]["used"].get<std::uint64_t>() <= r["RAM"]["tot"].get<std::uint64_t>());
    check(r["SWAP"]["used"].get<std::uint64_t>() <= r["SWAP"]["tot"].get<std::uint64_t>());
  } catch (const ReadError&) {
  }
}

void single_values(std::string_view text) {
  try {
    (void)parse_integer(text, "value");
  } catch (const ReadError&) {
  }
  try {
    const auto cpus = parse_cpu_list(text, "cpu list");
    check(cpus.size() <= 2 * 65536 + 2);
  } catch (const ReadError&) {
  }
  for (const auto& s : jetson::parse_compatible(text)) check(!s.empty() && s.size() <= text.size());
  if (auto mhz = parse_cpuinfo_mhz(text)) check(!std::isnan(*mhz));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t ff = input.find('\f');
  const std::string_view before = input.substr(0, ff);
  const std::string_view after = ff == std::string_view::npos ? before : input.substr(ff + 1);

  const auto earlier = proc_stat(before);
  const auto later = proc_stat(after);
  if (earlier && later) {
    check(is_share(busy_percent(earlier->all, later->all)));
    CpuUsageMeter meter;
    for (const auto* reading : {&*earlier, &*later}) {
      const CpuUsage u = meter.update(*reading);
      check(is_share(u.overall) && u.per_cpu.size() == reading->per_cpu.size());
      for (double v : u.per_cpu) check(is_share(v));
    }
  }
  memory(before);
  single_values(before);
  if (ff != std::string_view::npos) {
    memory(after);
    single_values(after);
  }
  return 0;
}
