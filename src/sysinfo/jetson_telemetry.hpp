#pragma once
// Telemetry of an NVIDIA Jetson board (Orin layout; Xavier and Nano where the files are the
// same), read directly from the board's procfs and sysfs under `root`.
//
// Readings are nested JSON structures (objects with text keys, arrays, numbers, nulls):
//   cpu:         {"total": {"idle": %}, "cpu": [{"online": bool, "idle": % or null,
//                 "freq": {"cur": kHz, "min": kHz, "max": kHz} or {}}, ...]}   one per present CPU
//   gpu:         {"gpu": {"status": {"load": %}, "freq": {"name": text, "cur": kHz, "max": kHz,
//                 "min": kHz}}}
//   memory:      {"RAM": {"tot", "used", "free", "buffers", "cached"} KiB,
//                 "SWAP": {"tot", "used", "cached"} KiB}
//   temperature: {"<zone>": {"temp": °C}, ...}      one per readable thermal zone, zone order
//   power:       {"rail": {"<rail>": {"volt": mV, "curr": mA, "power": mW}, ...},
//                 "tot": {"name": text, "power": mW}}
//   fan:         {"fan": [{"name": text, "pwm": 0..255, "speed": %, "rpm": n}, ...]}
// How each figure is found is told in jetson_sources.hpp.
//
// Life cycle: available() says whether the machine is a Jetson at all; open(interval) takes
// the first CPU counters and arms the sampling clock; every running() waits until the next
// sample is due (about one interval after the previous one), reads it and answers true, so
// that the readings then hold a sample newer than the one last read. running() answers
// false, without waiting, once the client has stopped: it was closed, its stop token was
// requested (the wait is interrupted at once), or the board no longer identifies itself as
// a Jetson (its telemetry source has gone). close() ends it; it may be called more than once.
// A reading whose files could not be read throws that failure (a ReadError naming the
// file) when it is asked for; the other readings of the sample are unaffected.
// One owner thread; only the stop token may be requested from elsewhere.
#include <chrono>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stop_token>

#include "sysinfo/cpu.hpp"
#include "sysinfo/files.hpp"

namespace sysinfo {

using Reading = nlohmann::ordered_json;

// The six readings of a board telemetry source.
class TelemetryReadings {
 public:
  virtual ~TelemetryReadings() = default;
  virtual const Reading& cpu() const = 0;
  virtual const Reading& gpu() const = 0;
  virtual const Reading& memory() const = 0;
  virtual const Reading& temperature() const = 0;
  virtual const Reading& power() const = 0;
  virtual const Reading& fan() const = 0;
};

class JetsonTelemetry final : public TelemetryReadings {
 public:
  explicit JetsonTelemetry(std::filesystem::path root = "/", std::stop_token stop = {});
  ~JetsonTelemetry() override;
  JetsonTelemetry(const JetsonTelemetry&) = delete;
  JetsonTelemetry& operator=(const JetsonTelemetry&) = delete;

  // True when <root>/proc/device-tree/compatible names an nvidia,tegra... board.
  static bool available(const std::filesystem::path& root = "/");

  // Starts sampling every `interval_seconds` (finite and greater than zero). Fails with the
  // reason when the interval is unusable, the board does not identify as a Jetson, or the
  // CPU counters cannot be read.
  void open(double interval_seconds);
  bool running();
  void close() noexcept;
  bool is_open() const noexcept { return open_; }

  const Reading& cpu() const override { return get(0); }
  const Reading& gpu() const override { return get(1); }
  const Reading& memory() const override { return get(2); }
  const Reading& temperature() const override { return get(3); }
  const Reading& power() const override { return get(4); }
  const Reading& fan() const override { return get(5); }

 private:
  struct Slot {
    Reading value;
    std::exception_ptr error;
  };
  const Reading& get(int i) const;
  // available() through the kept descriptors.
  bool still_a_jetson();
  void take_sample();
  // Waits until `deadline`; false when the stop token was requested first.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

  std::filesystem::path root_;
  std::stop_token stop_;
  OpenFiles files_;  // descriptors of the board files read every sample, not their figures
  bool open_ = false;
  bool sampled_ = false;
  std::chrono::steady_clock::duration interval_{};
  std::chrono::steady_clock::time_point next_due_{};
  ProcStat previous_stat_;
  Slot slots_[6];
};

}  // namespace sysinfo
