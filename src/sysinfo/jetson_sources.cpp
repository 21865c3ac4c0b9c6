/*
 * Turns the board's procfs and sysfs files into JSON readings, one function per group of files.
 * Each function finds its devices under `root`, reads their values and returns a newly built
 * object. Values a reading cannot do without go through the throwing reads, so one failure fails
 * that whole reading; optional ones go through the try_ forms and are skipped or given a default.
 * Nothing is remembered here between calls: the caller supplies the two ProcStat readings that the
 * CPU shares are computed from, and kept descriptors live in the OpenFiles object.
 */
#include "sysinfo/jetson_sources.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "sysinfo/files.hpp"
#include "sysinfo/memory.hpp"

namespace sysinfo::jetson {

namespace fs = std::filesystem;

namespace {

std::string cpu_dir(std::uint32_t cpu) { return "/sys/devices/system/cpu/cpu" + std::to_string(cpu); }

// Device-tree strings end in NUL; sysfs values in a line feed.
std::string without_nul(std::string s) {
  // Cut at the NUL before trimming: trim does not count NUL as white space, so a name with its
  // terminator would never equal a plain literal.
  const auto nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return std::string(trim(s));
}

// Idle share in percent between two readings; 100.0 when no time has passed.
double idle_percent(const CpuTimes& a, const CpuTimes& b) { return 100.0 - busy_percent_unrounded(a, b); }

// mV × mA / 1000 in whole mW. Figures whose product leaves the 64-bit range are not a
// reading of any rail.
std::int64_t rail_power_mw(std::int64_t mv, std::int64_t ma, const fs::path& input) {
  // Multiplied as doubles because the product of two 64-bit integers could overflow. 5000 mV at
  // 1234 mA gives 6170 mW.
  const double mw = core::round_half_even(static_cast<double>(mv) * static_cast<double>(ma) / 1000.0);
  // The upper bound is exclusive: 2^63 is one more than the largest int64, and casting a double
  // outside the range is undefined.
  if (!(mw >= -0x1p63 && mw < 0x1p63))
    throw ReadError(input.string() + ": " + std::to_string(mv) + " mV at " + std::to_string(ma) +
                    " mA is out of range");
  return static_cast<std::int64_t>(mw);
}

// Case matters but position does not: "NC" counts anywhere in the label, "nc" does not.
bool is_unconnected(std::string_view label) { return label.find("NC") != std::string_view::npos; }

bool is_sum_channel(std::string_view label) {
  std::string lower(label.substr(0, 3));
  // The cast to unsigned char is needed because tolower is undefined for negative char values
  // other than EOF.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "sum";
}

// Sorted entry paths of a directory; empty when it does not exist.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
    // The cap applies before sorting, so in a larger directory the entries kept depend on the
    // order in which the system lists them.
    if (out.size() > 4096) break;
  }
  // Directory order is unspecified. Sorting gives the callers that take the first matching device
  // the same choice on every call.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<std::string> read_compatible(const fs::path& root) {
  const auto path = under_root(root, "/proc/device-tree/compatible");
  std::error_code ec;
  // An error while checking counts as absent, but a file that exists and cannot be read still
  // throws from read_file.
  if (!fs::exists(path, ec)) return {};
  return parse_compatible(read_file(path, 64u << 10));
}

std::vector<std::string> parse_compatible(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    // The last string may lack its NUL and then runs to the end of the text; `start` moves past
    // the end and the loop stops. "a", NUL, "b" gives two items, and empty items are dropped.
    if (end == std::string_view::npos) end = text.size();
    std::string item(trim(text.substr(start, end - start)));
    if (!item.empty()) out.push_back(std::move(item));
    start = end + 1;
  }
  return out;
}


Reading cpu_reading(OpenFiles& files, const fs::path& root, const ProcStat& before, const ProcStat& after) {
  Reading out = Reading::object();
  Reading total = Reading::object();
  total["idle"] = idle_percent(before.all, after.all);
  std::vector<std::uint32_t> cpus = list_cpus(files, root);
  // Without a CPU list, the cores are those of the later /proc/stat reading.
  if (cpus.empty())
    for (const auto& [num, t] : after.per_cpu) cpus.push_back(num);
  Reading cores = Reading::array();
  for (std::uint32_t cpu : cpus) {
    Reading core = Reading::object();
    const bool online = read_cpu_online(files, root, cpu);
    core["online"] = online;
    const CpuTimes* a = nullptr;
    const CpuTimes* b = nullptr;
    for (const auto& [num, t] : before.per_cpu)
      if (num == cpu) a = &t;
    for (const auto& [num, t] : after.per_cpu)
      if (num == cpu) b = &t;
    // A core missing from either reading, such as one brought online in between, has no interval
    // to measure. It gets null, which cannot be mistaken for a real share of 0 or 100.
    if (online && a && b)
      core["idle"] = idle_percent(*a, *b);
    else
      core["idle"] = nullptr;
    Reading freq = Reading::object();
    if (online) {
      const auto dir = under_root(root, cpu_dir(cpu) + "/cpufreq");
      std::error_code ec;
      if (fs::exists(dir, ec)) {
        // Once the cpufreq directory exists the current clock is required, and failing to read it
        // fails the whole CPU reading. The limits are merely left out.
        freq["cur"] = files.read_integer(dir / "scaling_cur_freq");
        if (auto v = files.try_read_integer(dir / "scaling_min_freq")) freq["min"] = *v;
        if (auto v = files.try_read_integer(dir / "scaling_max_freq")) freq["max"] = *v;
      }
    }
    core["freq"] = std::move(freq);
    cores.push_back(std::move(core));
  }
  out["total"] = std::move(total);
  out["cpu"] = std::move(cores);
  return out;
}


Reading gpu_reading(OpenFiles& files, const fs::path& root) {
  const auto base = under_root(root, "/sys/class/devfreq");
  for (const auto& dev : entries(base)) {
    auto node = files.try_read_value(dev / "device/of_node/name");
    // Devices without a readable device-tree name are passed over; the first one in path order
    // with a known name is the only one reported.
    if (!node) continue;
    const std::string name = without_nul(*node);
    if (name != "ga10b" && name != "gv11b" && name != "gp10b" && name != "gpu") continue;
    Reading status = Reading::object();
    status["load"] = static_cast<double>(files.read_integer(dev / "device/load")) / 10.0;
    Reading freq = Reading::object();
    freq["name"] = name;
    // Integer division drops the part below 1 kHz: 305999999 Hz becomes 305999.
    freq["cur"] = files.read_integer(dev / "cur_freq") / 1000;
    freq["max"] = files.read_integer(dev / "max_freq") / 1000;
    freq["min"] = files.read_integer(dev / "min_freq") / 1000;
    Reading gpu = Reading::object();
    gpu["status"] = std::move(status);
    gpu["freq"] = std::move(freq);
    Reading out = Reading::object();
    out["gpu"] = std::move(gpu);
    return out;
  }
  throw ReadError("no GPU devfreq device (ga10b, gv11b, gp10b, gpu) under " + base.string());
}


Reading memory_reading(OpenFiles& files, const fs::path& root) {
  return memory_reading(read_meminfo(files, root));
}

Reading memory_reading(const MemInfo& info) {
  const std::uint64_t total = info.at("MemTotal");
  const std::uint64_t free = info.at("MemFree");
  const std::uint64_t buffers = info.find("Buffers").value_or(0);
  const std::uint64_t cached = info.find("Cached").value_or(0) + info.find("SReclaimable").value_or(0);
  const std::uint64_t taken = free + buffers + cached;
  Reading ram = Reading::object();
  ram["tot"] = total;
  // Guarded because the counters are unsigned: a sum at or above the total gives 0 instead of
  // wrapping. With total 8000, free 1000, buffers 200 and cached 3000, used is 3800.
  ram["used"] = taken < total ? total - taken : 0;
  ram["free"] = free;
  ram["buffers"] = buffers;
  ram["cached"] = cached;
  const std::uint64_t swap_total = info.at("SwapTotal");
  // Limited to the total so that the subtraction for "used" cannot wrap.
  const std::uint64_t swap_free = std::min(info.at("SwapFree"), swap_total);
  Reading swap = Reading::object();
  swap["tot"] = swap_total;
  swap["used"] = swap_total - swap_free;
  swap["cached"] = info.find("SwapCached").value_or(0);
  Reading out = Reading::object();
  out["RAM"] = std::move(ram);
  out["SWAP"] = std::move(swap);
  return out;
}


Reading temperature_reading(OpenFiles& files, const fs::path& root) {
  Reading out = Reading::object();
  for (const auto& [num, dir] :
       numbered_entries(under_root(root, "/sys/devices/virtual/thermal"), "thermal_zone")) {
    auto milli = files.try_read_integer(dir / "temp");
    if (!milli) continue;  // a zone whose unit sleeps has no reading now
    std::string name = files.read_value(dir / "type");
    constexpr std::string_view suffix = "-thermal";
    // Strictly longer, so a type that is just "-thermal" keeps its text and does not become an
    // empty key.
    if (name.size() > suffix.size() && std::string_view(name).substr(name.size() - suffix.size()) == suffix)
      name.resize(name.size() - suffix.size());
    // Zones arrive in numeric order, so the lowest number keeps the plain name. If zones 0 and 5
    // are both "CPU-thermal", they become "CPU" and "CPU_5".
    if (out.contains(name)) name += "_" + std::to_string(num);
    Reading zone = Reading::object();
    zone["temp"] = static_cast<double>(*milli) / 1000.0;
    out[name] = std::move(zone);
  }
  return out;
}


Reading power_reading(OpenFiles& files, const fs::path& root) {
  const auto base = under_root(root, "/sys/bus/i2c/devices");
  Reading rails = Reading::object();
  Reading total;
  std::optional<fs::path> found;  // the first monitor
  std::size_t channels = 0;       // channels whose label was read, rails or not
  for (const auto& dev : entries(base)) {
    auto name = files.try_read_value(dev / "name");
    if (!name || *name != "ina3221") continue;
    if (!found) found = dev;
    for (const auto& [hnum, hwmon] : numbered_entries(dev / "hwmon", "hwmon")) {
      for (std::uint32_t k : numbered_files(hwmon, "in", "_label")) {
        const std::string idx = std::to_string(k);
        const std::string label = files.read_value(hwmon / ("in" + idx + "_label"));
        // Counted before the label filter: a monitor whose channels are all skipped was still
        // readable, and must not trigger the failure below.
        ++channels;
        // Skipped before the value files are read, because those reads throw. A sum channel listed
        // as a rail would also be counted twice in a computed total.
        if (label.empty() || is_unconnected(label) || is_sum_channel(label)) continue;
        const fs::path volt_file = hwmon / ("in" + idx + "_input");
        const std::int64_t mv = files.read_integer(volt_file);
        const std::int64_t ma = files.read_integer(hwmon / ("curr" + idx + "_input"));
        Reading rail = Reading::object();
        rail["volt"] = mv;
        rail["curr"] = ma;
        rail["power"] = rail_power_mw(mv, ma, volt_file);
        // This channel already measures the whole board's input, so it is kept apart from the
        // rails it feeds.
        if (label == "VDD_IN" || label == "POM_5V_IN") {
          total = Reading::object();
          total["name"] = label;
          total["power"] = rail["power"];
        } else {
          // A label met again, on this monitor or another, replaces the earlier entry.
          rails[label] = std::move(rail);
        }
      }
    }
  }
  if (!found) throw ReadError("no ina3221 power monitor under " + base.string());
  // A monitor without channels (its driver not bound, hwmon missing) measured nothing: that is
  // a failed reading, not a board drawing 0 mW.
  if (channels == 0)
    throw ReadError("the ina3221 power monitor " + found->string() + " has no readable hwmon channel (" +
                    (*found / "hwmon/hwmon*/in*_label").string() + ")");
  // `total` stays null unless an input rail was found, which makes null the sign to add up the
  // rails: 2000 and 3500 mW give 5500.
  if (total.is_null()) {
    std::int64_t sum = 0;
    for (const auto& [k, v] : rails.items())
      if (__builtin_add_overflow(sum, v["power"].get<std::int64_t>(), &sum))
        throw ReadError("the sum of the rails under " + base.string() + " is out of range");
    total = Reading::object();
    total["name"] = "sum of rails";
    total["power"] = sum;
  }
  Reading out = Reading::object();
  out["rail"] = std::move(rails);
  out["tot"] = std::move(total);
  return out;
}


Reading fan_reading(OpenFiles& files, const fs::path& root) {
  const auto base = under_root(root, "/sys/class/hwmon");
  Reading fans = Reading::array();
  std::optional<std::int64_t> tacho_rpm;
  // Collected first and read in a second pass, because the tachometer may have a higher hwmon
  // number than the fan that needs its figure.
  std::vector<fs::path> pwmfans;
  for (const auto& [num, dir] : numbered_entries(base, "hwmon")) {
    auto name = files.try_read_value(dir / "name");
    if (!name) continue;
    if (*name == "pwmfan") pwmfans.push_back(dir);
    // A tachometer whose rpm cannot be read leaves this empty, so a later one is still tried.
    if (*name == "tachometer" && !tacho_rpm) tacho_rpm = files.try_read_integer(dir / "rpm");
  }
  for (const auto& dir : pwmfans) {
    const std::int64_t pwm = files.read_integer(dir / "pwm1");
    Reading fan = Reading::object();
    fan["name"] = "pwmfan";
    fan["pwm"] = pwm;
    // A pwm of 128 gives 50.2.
    fan["speed"] = core::round_half_even(static_cast<double>(pwm) / 255.0 * 100.0, 1);
    // The fan's own counter comes first, then the tachometer, then 0. Fans without a counter all
    // show the same tachometer figure.
    fan["rpm"] = files.try_read_integer(dir / "fan1_input").value_or(tacho_rpm.value_or(0));
    fans.push_back(std::move(fan));
  }
  Reading out = Reading::object();
  out["fan"] = std::move(fans);
  return out;
}

}  // namespace sysinfo::jetson
