#include "services/jetson/sampling_loops.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "core/console.hpp"
#include "core/failure.hpp"
#include "services/jetson/generic_collector.hpp"
#include "services/jetson/native_collector.hpp"
#include "services/jetson/snapshot_mailbox.hpp"
#include "sysinfo/jetson_telemetry.hpp"
#include "sysinfo/stop_wait.hpp"

namespace services::jetson {

namespace {

// Built on first use so that no static initialiser can throw.
const std::string& prefix() {
  static const std::string PREFIX = "[JetsonMonitor] ";
  return PREFIX;
}

}  // namespace

void hand_over(const boost::asio::any_io_executor& loop, const MetricsCallback& on_metrics_cb,
               MetricsSnapshot snapshot) {
  boost::asio::post(loop, [cb = on_metrics_cb, s = std::move(snapshot)]() mutable { cb(std::move(s)); });
}

void hand_over(const boost::asio::any_io_executor& loop, const MetricsCallback& on_metrics_cb,
               MetricsSnapshot snapshot, const MonitorOptions& options) {
  if (options.mailbox)
    options.mailbox->put(std::move(snapshot));
  else
    hand_over(loop, on_metrics_cb, std::move(snapshot));
}

bool pause_for(double seconds, const std::stop_token& stop) {
  const double s = std::clamp(seconds, 0.0, 1e9);
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
  return sysinfo::sleep_until(deadline, stop);
}

void run_generic_loop(const MetricsCallback& on_metrics_cb, const boost::asio::any_io_executor& loop,
                      double interval, const MonitorOptions& options) {
  core::print_line(prefix() + "Starting " + std::string(GENERIC_SOURCE_NAME) + "-based resource monitor...");
  sysinfo::SystemReader reader(options.sysroot);
  const std::filesystem::path disk_path = options.sysroot == "/" ? default_disk_path() : options.sysroot;
  if (options.measure_first_cpu) {
    try {
      reader.cpu_usage();
    } catch (...) {
      // The sample below reads the same file and reports its failure.
    }
    if (!pause_for(interval, options.stop)) return;
  }
  while (!options.stop.stop_requested()) {
    try {
      hand_over(loop, on_metrics_cb, collect_generic_metrics(reader, disk_path), options);
    } catch (...) {
      core::print_line(prefix() + std::string(GENERIC_SOURCE_NAME) +
                       " collection error: " + core::failure_text(std::current_exception()));
    }
    if (!pause_for(interval, options.stop)) return;
  }
}

void run_native_loop(const MetricsCallback& on_metrics_cb, const boost::asio::any_io_executor& loop,
                     double interval, const MonitorOptions& options) {
  const std::string native(NATIVE_SOURCE_NAME);
  const std::string generic(GENERIC_SOURCE_NAME);
  if (!sysinfo::JetsonTelemetry::available(options.sysroot)) {
    core::print_line(prefix() + native + " not installed \u2014 falling back to " + generic + " monitor.");
    run_generic_loop(on_metrics_cb, loop, interval, options);
    return;
  }
  core::print_line(prefix() + native + " available \u2014 starting Jetson Orin native monitor...");
  const std::filesystem::path disk_path =
      options.sysroot == "/" ? std::filesystem::path("/") : options.sysroot;
  std::string failure;
  {
    sysinfo::JetsonTelemetry client(options.sysroot, options.stop);
    try {
      client.open(interval);
      while (client.running()) {
        try {
          hand_over(loop, on_metrics_cb, collect_native_metrics(client, disk_path), options);
        } catch (...) {
          std::string line(prefix());
          line.append("Error collecting ").append(native).append(" metrics: ");
          line.append(core::failure_text(std::current_exception()));
          core::print_line(line);
        }
      }
      client.close();
      return;
    } catch (...) {
      failure = core::failure_text(std::current_exception());
    }
    client.close();
  }
  core::print_line(prefix() + native + " failed (" + failure + ") \u2014 falling back to " + generic +
                   " monitor.");
  run_generic_loop(on_metrics_cb, loop, interval, options);
}

}  // namespace services::jetson
