#include "sysinfo/cpu.hpp"

#include <charconv>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "sysinfo/files.hpp"

namespace sysinfo {

namespace {

std::string cpu_dir(std::uint32_t cpu) { return "/sys/devices/system/cpu/cpu" + std::to_string(cpu); }

// Parses the counters after the line's name; needs at least user, nice, system, idle.
CpuTimes parse_times(std::string_view rest, const std::string& where) {
  std::uint64_t v[8] = {};
  int n = 0;
  while (n < 8) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v[n]);
    if (ec != std::errc{}) throw ReadError(where + ": malformed counters");
    rest.remove_prefix(static_cast<std::size_t>(ptr - rest.data()));
    ++n;
  }
  if (n < 4) throw ReadError(where + ": fewer than four counters");
  return CpuTimes{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
}

}  // namespace


ProcStat read_proc_stat(OpenFiles& files, const std::filesystem::path& root) {
  const auto path = under_root(root, "/proc/stat");
  return parse_proc_stat(files.read(path), path.string());
}

ProcStat parse_proc_stat(std::string_view text, const std::string& source) {
  ProcStat out;
  bool have_all = false;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    if (line.substr(0, 3) != "cpu") continue;
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, sp);
    if (name == "cpu") {
      out.all = parse_times(line.substr(sp), source);
      have_all = true;
      continue;
    }
    std::uint32_t num = 0;
    auto [ptr, ec] = std::from_chars(name.data() + 3, name.data() + name.size(), num);
    if (ec != std::errc{} || ptr != name.data() + name.size()) continue;
    out.per_cpu.emplace_back(num, parse_times(line.substr(sp), source));
  }
  if (!have_all) throw ReadError(source + ": no cpu line");
  return out;
}

double busy_percent_unrounded(const CpuTimes& before, const CpuTimes& after) {
  // Counters may step back (a CPU hot-plugged, a virtual machine's steal accounting): a
  // negative difference counts as zero.
  auto diff = [](std::uint64_t a, std::uint64_t b) { return b > a ? static_cast<double>(b - a) : 0.0; };
  const double total = diff(before.user, after.user) + diff(before.nice, after.nice) +
                       diff(before.system, after.system) + diff(before.idle, after.idle) +
                       diff(before.iowait, after.iowait) + diff(before.irq, after.irq) +
                       diff(before.softirq, after.softirq) + diff(before.steal, after.steal);
  if (total <= 0) return 0.0;
  const double idle = diff(before.idle, after.idle) + diff(before.iowait, after.iowait);
  double pct = (total - idle) / total * 100.0;
  if (pct < 0) pct = 0;
  if (pct > 100) pct = 100;
  return pct;
}

double busy_percent(const CpuTimes& before, const CpuTimes& after) {
  return core::round_half_even(busy_percent_unrounded(before, after), 1);
}

CpuUsage CpuUsageMeter::update(const ProcStat& now) {
  CpuUsage out;
  const CpuTimes zero{};
  out.overall = busy_percent(previous_ ? previous_->all : zero, now.all);
  out.per_cpu.reserve(now.per_cpu.size());
  for (const auto& [num, times] : now.per_cpu) {
    const CpuTimes* before = &zero;
    if (previous_) {
      for (const auto& [pnum, ptimes] : previous_->per_cpu)
        if (pnum == num) {
          before = &ptimes;
          break;
        }
    }
    out.per_cpu.push_back(busy_percent(*before, times));
  }
  previous_ = now;
  return out;
}

namespace {
std::vector<std::uint32_t> cpus_from(OpenFiles& files, const std::filesystem::path& root,
                                     std::string_view list_file) {
  const auto path = under_root(root, list_file);
  if (auto text = files.try_read_value(path)) return parse_cpu_list(*text, path.string());
  std::vector<std::uint32_t> out;
  for (const auto& [num, dir] : numbered_entries(under_root(root, "/sys/devices/system/cpu"), "cpu"))
    out.push_back(num);
  return out;
}
}  // namespace

std::vector<std::uint32_t> list_cpus(OpenFiles& files, const std::filesystem::path& root) {
  return cpus_from(files, root, "/sys/devices/system/cpu/present");
}

std::vector<std::uint32_t> list_online_cpus(OpenFiles& files, const std::filesystem::path& root) {
  return cpus_from(files, root, "/sys/devices/system/cpu/online");
}




bool read_cpu_online(OpenFiles& files, const std::filesystem::path& root, std::uint32_t cpu) {
  const auto path = under_root(root, cpu_dir(cpu) + "/online");
  const auto text = files.read_if_present(path, 64u << 10);
  return !text || parse_integer(*text, path.string()) != 0;  // cpu0 has no online file
}

std::int64_t read_scaling_cur_freq_khz(const std::filesystem::path& root, std::uint32_t cpu) {
  return read_integer(under_root(root, cpu_dir(cpu) + "/cpufreq/scaling_cur_freq"));
}

std::optional<double> read_cpuinfo_mhz(const std::filesystem::path& root) {
  return parse_cpuinfo_mhz(read_file(under_root(root, "/proc/cpuinfo"), 4u << 20));
}

std::optional<double> parse_cpuinfo_mhz(std::string_view text) {
  double sum = 0;
  int n = 0;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    if (line.substr(0, 7) != "cpu MHz") continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view num = trim(line.substr(colon + 1));
    double v = 0;
    auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (ec != std::errc{} || ptr != num.data() + num.size()) continue;
    sum += v;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return sum / n;
}


std::optional<double> read_cpu_freq_mhz(OpenFiles& files, const std::filesystem::path& root) {
  double sum = 0;
  int n = 0;
  for (std::uint32_t cpu : list_online_cpus(files, root)) {
    if (auto khz = files.try_read_integer(under_root(root, cpu_dir(cpu) + "/cpufreq/scaling_cur_freq"))) {
      sum += static_cast<double>(*khz) / 1000.0;
      ++n;
    }
  }
  if (n > 0) return sum / n;
  // Without cpufreq (virtual machines) the clock is in /proc/cpuinfo; a machine without
  // that file reports no clock, one whose file cannot be read fails naming it.
  const auto text = files.read_if_present(under_root(root, "/proc/cpuinfo"), 4u << 20);
  if (!text) return std::nullopt;
  return parse_cpuinfo_mhz(*text);
}

}  // namespace sysinfo
