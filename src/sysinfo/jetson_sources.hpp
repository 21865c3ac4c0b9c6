#pragma once
// Where the Jetson telemetry readings come from: one function per group of board files,
// each returning its reading's JSON structure (see jetson_telemetry.hpp) or failing with a
// ReadError that names the file. `root` is "/" on a board, a fixture tree in tests. The forms
// taking OpenFiles read through it (kept descriptors of the board's sysfs and procfs files);
// the others open every file afresh.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "sysinfo/cpu.hpp"
#include "sysinfo/files.hpp"
#include "sysinfo/memory.hpp"

namespace sysinfo::jetson {

using Reading = nlohmann::ordered_json;

// The strings of <root>/proc/device-tree/compatible (NUL-separated); empty when absent.
std::vector<std::string> read_compatible(const std::filesystem::path& root);
// The same over the file's bytes.
std::vector<std::string> parse_compatible(std::string_view text);

// CPU idle share per core and overall between two /proc/stat readings, with each present
// core's online state and clocks (cpuN/online, cpuN/cpufreq/scaling_{cur,min,max}_freq).
// An offline core has "idle": null and an empty "freq".
Reading cpu_reading(OpenFiles& files, const std::filesystem::path& root, const ProcStat& before,
                    const ProcStat& after);

// The GPU's devfreq device: the entry of <root>/sys/class/devfreq whose device/of_node/name
// is ga10b, gv11b, gp10b or gpu; load from device/load (tenths of a percent), clocks from
// cur_freq, max_freq, min_freq (Hz, given in kHz).
Reading gpu_reading(OpenFiles& files, const std::filesystem::path& root);

// /proc/meminfo: RAM used = MemTotal - MemFree - Buffers - Cached - SReclaimable,
// free = MemFree; SWAP used = SwapTotal - SwapFree, cached = SwapCached. KiB.
Reading memory_reading(OpenFiles& files, const std::filesystem::path& root);
Reading memory_reading(const MemInfo& info);

// Thermal zones <root>/sys/devices/virtual/thermal/thermal_zoneN: named by their type
// without the "-thermal" ending; a zone whose temp cannot be read (the GPU's while it
// sleeps) is left out; a repeated name gets "_N" (the zone number) added.
Reading temperature_reading(OpenFiles& files, const std::filesystem::path& root);

// INA3221 monitors (<root>/sys/bus/i2c/devices/*/name = ina3221) and their hwmon channels
// in<k>_label, in<k>_input (mV), curr<k>_input (mA); power = mV * mA / 1000, whole mW.
// Channels labelled with "NC" (unconnected) or "sum ..." (the sum of the shunts) are not
// rails. The rail VDD_IN (Orin) or POM_5V_IN (older boards) is the board's total and is
// not listed among the rails; without one, the total is the sum of the rails.
// Fails when the board has no INA3221 monitor.
Reading power_reading(OpenFiles& files, const std::filesystem::path& root);

// Hardware monitors named pwmfan under <root>/sys/class/hwmon: pwm1 (0..255), speed in
// percent (one decimal place) and rpm from fan1_input of the same monitor or the rpm file
// of a monitor named tachometer, else 0. No fan gives an empty array.
Reading fan_reading(OpenFiles& files, const std::filesystem::path& root);

}  // namespace sysinfo::jetson
