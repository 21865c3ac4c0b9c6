/*
 * Turns the millidegree files of sysfs into named groups of Celsius readings. read_temperatures
 * walks the hardware monitors first and falls back to the thermal zones when these yield nothing.
 * Both paths feed add_to_group, which merges equal names, and share one count that bounds the
 * whole list.
 */
#include "sysinfo/sensors.hpp"

#include "sysinfo/files.hpp"

namespace sysinfo {

namespace {

void add_to_group(std::vector<SensorGroup>& groups, std::string name, TemperatureReading r) {
  for (auto& g : groups)
    if (g.name == name) {
      g.readings.push_back(std::move(r));
      return;
    }
  // A group is created together with its first reading, so no group in the list is ever empty.
  groups.push_back(SensorGroup{std::move(name), {std::move(r)}});
}

// Hardware monitors and thermal zones are bounded by what the kernel offers; still, a
// hostile tree must not make the list grow without end.
constexpr std::size_t MAX_READINGS = 4096;

}  // namespace

SensorGroup read_hwmon_temperatures(OpenFiles& files, const std::filesystem::path& dir) {
  SensorGroup g;
  // Read first, so a monitor without a name fails before its sensors are touched.
  g.name = files.read_value(dir / "name");
  for (std::uint32_t k : numbered_files(dir, "temp", "_input")) {
    const std::string base = "temp" + std::to_string(k);
    auto milli = files.try_read_integer(dir / (base + "_input"));
    if (!milli) continue;
    // A missing label becomes empty text and the reading stays; 45500 is stored as 45.5.
    g.readings.push_back(TemperatureReading{files.try_read_value(dir / (base + "_label")).value_or(""),
                                            static_cast<double>(*milli) / 1000.0});
    if (g.readings.size() >= MAX_READINGS) break;
  }
  return g;
}

std::optional<std::pair<std::string, double>> read_thermal_zone(OpenFiles& files,
                                                                const std::filesystem::path& dir) {
  auto milli = files.try_read_integer(dir / "temp");
  if (!milli) return std::nullopt;
  return std::make_pair(files.read_value(dir / "type"), static_cast<double>(*milli) / 1000.0);
}

std::vector<SensorGroup> read_temperatures(OpenFiles& files, const std::filesystem::path& root) {
  std::vector<SensorGroup> groups;
  std::size_t count = 0;
  for (const auto& [num, dir] : numbered_entries(under_root(root, "/sys/class/hwmon"), "hwmon")) {
    SensorGroup g;
    try {
      g = read_hwmon_temperatures(files, dir);
    } catch (const ReadError&) {
      continue;  // a monitor without a readable name is not one we can report
    }
    for (auto& r : g.readings) {
      // Counts across monitors: two with 3000 readings each give 3000 + 1096.
      if (++count > MAX_READINGS) break;
      // The name is copied, not moved, because the next reading needs it again.
      add_to_group(groups, g.name, std::move(r));
    }
  }
  // Also empty when monitors exist but none gave a reading.
  if (!groups.empty()) return groups;
  for (const auto& [num, dir] : numbered_entries(under_root(root, "/sys/class/thermal"), "thermal_zone")) {
    auto zone = read_thermal_zone(files, dir);
    if (!zone) continue;
    if (++count > MAX_READINGS) break;
    add_to_group(groups, zone->first, TemperatureReading{"", zone->second});
  }
  return groups;
}

}  // namespace sysinfo
