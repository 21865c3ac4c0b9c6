// CPU time of one collection: the generic collector on this machine, and one native sample
// (the telemetry reader's sample of the six readings plus the collector) on an Orin fixture
// tree. Thread CPU time (user + system), so the figures hold on a busy machine too.
#include <time.h>

#include <cstdio>
#include <filesystem>

#include "fixture_tree.hpp"
#include "services/jetson/generic_collector.hpp"
#include "services/jetson/native_collector.hpp"

namespace {

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

template <class F>
double per_call_us(int n, F&& f) {
  for (int i = 0; i < 10; ++i) f();  // warm the page cache and the allocator
  const double t0 = thread_cpu_us();
  for (int i = 0; i < n; ++i) f();
  return (thread_cpu_us() - t0) / n;
}

}  // namespace

int main() {
  const int n = 2000;
  sysinfo::SystemReader reader;
  std::size_t bytes = 0;
  const double generic = per_call_us(
      n, [&] { bytes += core::to_json_text(services::jetson::collect_generic_metrics(reader)).size(); });

  fixture::TempDir dir("collect-bench");
  fixture::write_orin_tree(dir.path());
  sysinfo::JetsonTelemetry client(dir.path());
  client.open(1e-9);  // no wait between samples: only the reads are timed
  const double native = per_call_us(n, [&] {
    client.running();
    bytes += core::to_json_text(services::jetson::collect_native_metrics(client, dir.path())).size();
  });

  std::printf("| collection | calls | CPU per call |\n|---|---|---|\n");
  std::printf("| generic, this machine (/proc, /sys, statvfs) | %d | %.1f us |\n", n, generic);
  std::printf("| native sample + collector, Orin fixture tree | %d | %.1f us |\n", n, native);
  std::fprintf(stderr, "(%zu bytes of JSON produced)\n", bytes);
  return 0;
}
