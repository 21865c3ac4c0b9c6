#pragma once
// Temperature sensors, grouped by hardware-monitor device.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sysinfo {

class OpenFiles;

struct TemperatureReading {
  std::string label;  // tempN_label, empty when the driver gives none
  double celsius = 0.0;
};

struct SensorGroup {
  std::string name;  // the device's hwmon "name" (or the thermal zone's type)
  std::vector<TemperatureReading> readings;
};

// One hardware monitor: <dir>/name and every tempN_input (millidegrees) with its optional
// tempN_label, in N order. A tempN_input that cannot be read (a sensor whose unit sleeps)
// is left out. Fails when `name` cannot be read.
SensorGroup read_hwmon_temperatures(OpenFiles& files, const std::filesystem::path& dir);

// One thermal zone: <dir>/type and <dir>/temp (millidegrees); no value when temp cannot
// be read.
std::optional<std::pair<std::string, double>> read_thermal_zone(OpenFiles& files,
                                                                const std::filesystem::path& dir);

// Every hardware monitor under <root>/sys/class/hwmon, in hwmonN order, with at least one
// reading (a monitor whose name cannot be read is passed over); monitors with the same name are merged into
// one group in the order they come. When no monitor gives a temperature, the thermal zones under
// <root>/sys/class/thermal stand in, one group per zone type with unlabelled readings. An empty list means
// that the machine has no readable temperature sensor.
std::vector<SensorGroup> read_temperatures(OpenFiles& files, const std::filesystem::path& root);

}  // namespace sysinfo
