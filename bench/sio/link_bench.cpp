// Emits bursts of small events over a ServerLink to the Socket.IO test peer on loopback and
// reports the CPU time of this process per event, the event rate and socket writes per event.
//
//   link_bench [events=100000] [burst=1000] [queue bound in bytes=the link's default, 64 MiB]
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <string>

#include "core/json_text.hpp"
#include "sio/server_link.hpp"
#include "test_support.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// User and system seconds are kept apart so that the time spent in the kernel, such as in socket
// writes, can be printed on its own line.
struct Cpu {
  double user = 0, sys = 0;
};
Cpu cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return {static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6,
          static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6};
}

// The JSON text of one payload alone, to tell serialisation from the link's own work.
double json_us_per_event(core::Json payload, long n) {
  // Reused for every payload: clear() keeps the capacity, so after the first rounds the loop
  // measures writing text and not allocation. The payload is a copy, so the caller's object keeps
  // its value.
  std::string out;
  const Cpu c0 = cpu_seconds();
  for (long i = 0; i < n; ++i) {
    out.clear();
    // The same series of values as in the send loop, so the numbers have the same lengths in both
    // measurements.
    payload["value"] = static_cast<double>(i) * 0.5;
    core::append_json_text(out, payload);
  }
  const Cpu c1 = cpu_seconds();
  return (c1.user - c0.user + c1.sys - c0.sys) * 1e6 / static_cast<double>(n);
}

// Yields to the io_context instead of blocking its only thread, which the link needs in order to
// write.
asio::awaitable<void> sleep(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

int main(int argc, char** argv) {
  const long total = argc > 1 ? std::stol(argv[1]) : 100'000;
  const long burst = argc > 2 ? std::stol(argv[2]) : 1'000;
  sio::LinkOptions options;
  // Given in bytes, so 1048576 sets a bound of 1 MiB; without the argument the link's default
  // stays.
  if (argc > 3) options.queue_max_bytes = std::stoul(argv[3]);
  // Must outlive the link, hence its place before the io_context: locals are destroyed in reverse
  // order.
  edge_test::SioPeer peer({"--quiet"});
  asio::io_context ctx(1);
  // The exit code if the coroutine ends with an exception.
  int status = 1;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        sio::ServerLink link(ctx.get_executor(), options);
        core::Json auth = core::Json::object();
        auth["ioControllerId"] = "bench";
        co_await link.connect("http://127.0.0.1:" + std::to_string(peer.port()), auth);
        core::Json payload = core::Json::object();
        payload["key"] = "ns=2;s=Line1.Station4.Temperature";
        payload["value"] = 23.5;
        payload["ts"] = "2024-05-01T12:00:00.000000Z";

        // Runs to its end before cpu0 is read, so its own cost stays out of the link's figures. It
        // is not subtracted from them either, only printed beside them.
        const double json_us = json_us_per_event(payload, total);
        const Cpu cpu0 = cpu_seconds();
        const auto wall0 = std::chrono::steady_clock::now();
        // Has no step of its own, as the inner loop counts sent up and stops at total even in the
        // middle of a burst.
        for (long sent = 0; sent < total;) {
          for (long k = 0; k < burst && sent < total; ++k, ++sent) {
            payload["value"] = static_cast<double>(sent) * 0.5;
            co_await link.emit("ioController:plcEvent", payload);
          }
          co_await sleep(100us);  // let the burst leave before the next one comes
        }
        while (link.stats().queued > 0) co_await sleep(100us);
        // Taken once the queue is empty and before any report is requested, so it covers the
        // events alone. The link's counters are copied here too, before the report event can add
        // to them.
        const Cpu cpu1 = cpu_seconds();
        const double user = cpu1.user - cpu0.user, sys = cpu1.sys - cpu0.sys;
        const auto stats = link.stats();
        // Wait until the peer has counted every event, for the rate.
        co_await link.emit("peer:report", core::Json::object());
        long counted = 0;
        // Ends as soon as the count reaches total, or after 3000 waits of 10 ms, about 30 s, with
        // whatever was counted.
        for (int i = 0; i < 3000 && counted < total; ++i) {
          while (auto line = peer.process().take_line("EVENTS ")) counted = std::stol(line->substr(7));
          if (counted < total) {
            co_await sleep(10ms);
            // The peer answers with its count so far, which may still be short, so the request is
            // repeated about every 100 ms.
            if (i % 10 == 0) co_await link.emit("peer:report", core::Json::object());
          }
        }
        // Includes the wait for the peer's report, so with few events the polling step of 10 ms
        // weighs on the rate.
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        std::printf("%-28s %12s\n", "figure", "value");
        std::printf("%-28s %12ld\n", "events", total);
        std::printf("%-28s %12ld\n", "burst", burst);
        const double n = static_cast<double>(total);
        // With 0.4 s user and 0.1 s system over 100000 events this prints 5 us, split below into 4
        // and 1.
        std::printf("%-28s %12.3f\n", "cpu us per event", (user + sys) * 1e6 / n);
        std::printf("%-28s %12.3f\n", "  of which user", user * 1e6 / n);
        std::printf("%-28s %12.3f\n", "  of which system", sys * 1e6 / n);
        std::printf("%-28s %12.3f\n", "  payload JSON text alone", json_us);
        // Uses the peer's count and not total, so events that never arrived do not raise the rate.
        std::printf("%-28s %12.0f\n", "events per second", static_cast<double>(counted) / wall);
        std::printf("%-28s %12.4f\n", "writes per event",
                    static_cast<double>(stats.writes) / static_cast<double>(stats.events_sent));
        std::printf("%-28s %12ld\n", "events counted by the peer", counted);
        co_await link.close();
        // A count that differs from total gives 2, after the figures have been printed.
        status = counted == total ? 0 : 2;
      },
      [&](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            std::fprintf(stderr, "bench failed: %s\n", ex.what());
          }
        }
        // Makes run() return even if other work is still pending on the context.
        ctx.stop();
      });
  ctx.run();
  return status;
}
