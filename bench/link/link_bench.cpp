// Emits bursts of small events over a ServerLink to the Socket.IO test peer on loopback and
// reports the CPU time of this process per event, the event rate and socket writes per event.
//
//   link_bench [events=100000] [burst=1000]
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <string>

#include "core/json_text.hpp"
#include "link/server_link.hpp"
#include "test_support.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Adds user and system time of the whole process; RUSAGE_SELF leaves child processes out. Only
// differences between two calls are used: 1 s user plus 500000 us system reads as 1.5.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Suspends only the calling coroutine, so the single thread that runs the io_context can do the
// link's work meanwhile; a blocking sleep would hold the link up too. The timer lives in the
// coroutine frame until the wait ends.
asio::awaitable<void> sleep(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

int main(int argc, char** argv) {
  const long total = argc > 1 ? std::stol(argv[1]) : 100'000;
  const long burst = argc > 2 ? std::stol(argv[2]) : 1'000;
  // Declared before the io_context, so it is destroyed after it and outlives the link that talks
  // to it.
  edge_test::SioPeer peer({"--quiet"});
  asio::io_context ctx(1);
  // Stays 1 if the coroutine throws before its last statement.
  int status = 1;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        sio::ServerLink link(ctx.get_executor());
        core::Json auth = core::Json::object();
        auth["ioControllerId"] = "bench";
        co_await link.connect("http://127.0.0.1:" + std::to_string(peer.port()), auth);
        core::Json payload = core::Json::object();
        payload["key"] = "ns=2;s=Line1.Station4.Temperature";
        payload["value"] = 23.5;
        payload["ts"] = "2024-05-01T12:00:00.000000Z";

        const double cpu0 = cpu_seconds();
        const auto wall0 = std::chrono::steady_clock::now();
        // The inner loop advances sent, so the last burst may be short: 2500 events in bursts of
        // 1000 go out as 1000, 1000 and 500.
        for (long sent = 0; sent < total;) {
          for (long k = 0; k < burst && sent < total; ++k, ++sent) {
            payload["value"] = static_cast<double>(sent) * 0.5;
            co_await link.emit("ioController:plcEvent", payload);
          }
          co_await sleep(100us);  // let the burst leave before the next one comes
        }
        while (link.stats().queued > 0) co_await sleep(100us);
        // Read before the report requests below, so the polling adds nothing to the CPU figure;
        // the link's counters are copied at the same point for the same reason.
        const double cpu = cpu_seconds() - cpu0;
        const auto stats = link.stats();
        // Wait until the peer has counted every event, for the rate.
        co_await link.emit("peer:report", core::Json::object());
        long counted = 0;
        // Gives up after 3000 rounds of 10 ms, about 30 s. When several reports are waiting, the
        // last one read wins.
        for (int i = 0; i < 3000 && counted < total; ++i) {
          while (auto line = peer.process().take_line("EVENTS ")) counted = std::stol(line->substr(7));
          if (counted < total) {
            co_await sleep(10ms);
            // A report can arrive before the peer has seen the last event, so a new one is
            // requested every tenth round, about every 100 ms.
            if (i % 10 == 0) co_await link.emit("peer:report", core::Json::object());
          }
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        std::printf("%-28s %12s\n", "figure", "value");
        std::printf("%-28s %12ld\n", "events", total);
        std::printf("%-28s %12ld\n", "burst", burst);
        std::printf("%-28s %12.3f\n", "cpu us per event", cpu * 1e6 / static_cast<double>(total));
        std::printf("%-28s %12.0f\n", "events per second", static_cast<double>(counted) / wall);
        std::printf("%-28s %12.4f\n", "writes per event",
                    static_cast<double>(stats.writes) / static_cast<double>(stats.events_sent));
        std::printf("%-28s %12ld\n", "events counted by the peer", counted);
        co_await link.close();
        // 0 means every event was counted, 2 that the count does not match.
        status = counted == total ? 0 : 2;
      },
      [&](std::exception_ptr e) {
        // The handler also runs on normal completion, with a null pointer.
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            std::fprintf(stderr, "bench failed: %s\n", ex.what());
          }
        }
        ctx.stop();
      });
  ctx.run();
  return status;
}
