// Time to a complete tag catalogue on a slow PLC: the catalogue walk one request at a time and
// batched, through a TCP proxy that delays every client-to-server byte by a fixed time (5 ms by
// default), between our client and the node-opcua test server holding 10 000 variables.
//
// One run: connect (session open), walk the Objects folder into a fresh catalogue, close. The
// proxy counts the client's requests (final MSG chunks) during the walk alone. The round trip is
// measured on its own, before and after the walk one at a time: the mean of 500 single-attribute
// Reads through the proxy, each time. CPU is the bench process's (client and proxy together).
//
// Usage: walk_bench [batch=1000] [delay ms=5]
#include <time.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "opcua/client.hpp"
#include "services/plc/tag_catalogue.hpp"
#include "test_support.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Relays every connection to the server; what the client sends is held back `delay` from its
// arrival, in order; what the server sends passes at once. Counts the client's final MSG chunks.
class DelayProxy {
 public:
  DelayProxy(asio::io_context& ctx, std::uint16_t upstream, std::chrono::microseconds delay)
      : ctx_(ctx),
        acceptor_(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        upstream_(upstream),
        delay_(delay) {
    asio::co_spawn(ctx, accept_loop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::uint64_t requests() const { return requests_; }

 private:
  struct Held {
    Clock::time_point due;
    std::string bytes;
  };

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto client = std::make_shared<tcp::socket>(co_await acceptor_.async_accept(asio::use_awaitable));
      client->set_option(tcp::no_delay(true));
      auto server = std::make_shared<tcp::socket>(ctx_);
      co_await server->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream_),
                                     asio::use_awaitable);
      server->set_option(tcp::no_delay(true));
      auto queue = std::make_shared<std::deque<Held>>();
      auto wake = std::make_shared<asio::steady_timer>(ctx_, Clock::time_point::max());
      asio::co_spawn(ctx_, upward_read(client, server, queue, wake), asio::detached);
      asio::co_spawn(ctx_, upward_write(client, server, queue, wake), asio::detached);
      asio::co_spawn(ctx_, downward(server, client), asio::detached);
    }
  }

  // Counts final MSG chunks in the client's stream (8-byte headers: type, chunk kind, size).
  void scan(const char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (skip_ > 0) {
        std::size_t take = std::min<std::size_t>(skip_, n - i);
        skip_ -= take;
        i += take - 1;
        continue;
      }
      header_.push_back(data[i]);
      if (header_.size() == 8) {
        std::uint32_t size = static_cast<unsigned char>(header_[4]) |
                             static_cast<unsigned char>(header_[5]) << 8 |
                             static_cast<unsigned char>(header_[6]) << 16 |
                             static_cast<std::uint32_t>(static_cast<unsigned char>(header_[7])) << 24;
        if (header_.compare(0, 4, "MSGF") == 0) ++requests_;
        skip_ = size > 8 ? size - 8 : 0;
        header_.clear();
      }
    }
  }

  asio::awaitable<void> upward_read(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                                    std::shared_ptr<std::deque<Held>> queue,
                                    std::shared_ptr<asio::steady_timer> wake) {
    char buf[65536];
    try {
      for (;;) {
        std::size_t n = co_await from->async_read_some(asio::buffer(buf), asio::use_awaitable);
        scan(buf, n);
        queue->push_back(Held{Clock::now() + delay_, std::string(buf, n)});
        wake->cancel();
      }
    } catch (...) {
    }
    boost::system::error_code ec;
    to->shutdown(tcp::socket::shutdown_send, ec);
    queue->push_back(Held{Clock::time_point::min(), {}});  // end marker
    wake->cancel();
  }

  asio::awaitable<void> upward_write(std::shared_ptr<tcp::socket>, std::shared_ptr<tcp::socket> to,
                                     std::shared_ptr<std::deque<Held>> queue,
                                     std::shared_ptr<asio::steady_timer> wake) {
    try {
      for (;;) {
        while (queue->empty()) {
          wake->expires_at(Clock::time_point::max());
          boost::system::error_code ec;
          co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        Held& h = queue->front();
        if (h.due == Clock::time_point::min()) co_return;
        if (h.due > Clock::now()) {
          asio::steady_timer t(ctx_, h.due);
          co_await t.async_wait(asio::use_awaitable);
        }
        co_await asio::async_write(*to, asio::buffer(h.bytes), asio::use_awaitable);
        queue->pop_front();
      }
    } catch (...) {
    }
  }

  asio::awaitable<void> downward(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char buf[65536];
    try {
      for (;;) {
        std::size_t n = co_await from->async_read_some(asio::buffer(buf), asio::use_awaitable);
        co_await asio::async_write(*to, asio::buffer(buf, n), asio::use_awaitable);
      }
    } catch (...) {
    }
    boost::system::error_code ec;
    to->shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::io_context& ctx_;
  tcp::acceptor acceptor_;
  std::uint16_t upstream_;
  std::chrono::microseconds delay_;
  std::uint64_t requests_ = 0;
  std::string header_;
  std::size_t skip_ = 0;
};

// The plant: 100 folders of 100 variables (Double, Int32, Boolean, UInt16 by folder), 10 000 tags.
void write_plant(const std::filesystem::path& file) {
  static const char* const types[] = {"Double", "Int32", "Boolean", "UInt16"};
  nlohmann::json objects = nlohmann::json::array();
  for (int line = 1; line <= 100; ++line) {
    char name[16];
    std::snprintf(name, sizeof name, "Line%03d", line);
    const std::string type = types[line % 4];
    nlohmann::json value = type == "Double"    ? nlohmann::json(1.5)
                           : type == "Boolean" ? nlohmann::json(true)
                                               : nlohmann::json("{i}");
    nlohmann::json tag = {{"kind", "variable"},
                          {"nodeId", std::string("ns=2;s=") + name + ".Tag{i2}"},
                          {"name", "Tag{i2}"},
                          {"dataType", type},
                          {"value", value}};
    objects.push_back({{"kind", "folder"},
                       {"nodeId", std::string("ns=2;s=") + name},
                       {"name", name},
                       {"children", {{{"kind", "repeat"}, {"count", 100}, {"node", tag}}}}});
  }
  nlohmann::json fixture = {{"applicationUri", "urn:edge-bench:walk"},
                            {"namespaces", {"urn:edge-bench:walk:tags"}},
                            {"objects", objects}};
  std::ofstream(file) << fixture.dump();
}

double cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Result {
  double open_s = 0, walk_s = 0, cpu_s = 0;
  std::uint64_t requests = 0;
  std::size_t tags = 0;
};

// Runs `body` on the bench's loop, which carries the proxy too, until it ends; rethrows its failure.
template <class Body>
void run_on(asio::io_context& ctx, Body body) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(ctx, body(), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  while (!done) ctx.run_one_for(std::chrono::seconds(1));
  if (error) std::rethrow_exception(error);
}

Result run_walk(asio::io_context& ctx, DelayProxy& proxy, std::size_t batch) {
  Result r;
  run_on(ctx, [&]() -> asio::awaitable<void> {
    opcua::Client client(ctx.get_executor());
    const auto t0 = Clock::now();
    co_await client.connect("127.0.0.1", proxy.port());
    const auto t1 = Clock::now();
    const std::uint64_t before = proxy.requests();
    const double c0 = cpu_s();
    services::plc::TagCatalogue catalogue;
    services::plc::WalkLimits limits;
    limits.batch = batch;
    co_await services::plc::browse_variables_recursive(client, opcua::Client::objects_folder(), catalogue, "",
                                                       limits);
    const auto t2 = Clock::now();
    r.cpu_s = cpu_s() - c0;
    r.requests = proxy.requests() - before;
    r.tags = catalogue.size();
    r.open_s = std::chrono::duration<double>(t1 - t0).count();
    r.walk_s = std::chrono::duration<double>(t2 - t1).count();
    co_await client.disconnect();
  });
  return r;
}

double round_trip_ms(asio::io_context& ctx, DelayProxy& proxy, int reads) {
  double ms = 0;
  run_on(ctx, [&]() -> asio::awaitable<void> {
    opcua::Client client(ctx.get_executor());
    co_await client.connect("127.0.0.1", proxy.port());
    const auto t0 = Clock::now();
    for (int i = 0; i < reads; ++i) co_await client.read_node_class(opcua::Client::objects_folder());
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / reads;
    co_await client.disconnect();
  });
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t batch = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const double delay_ms = argc > 2 ? std::strtod(argv[2], nullptr) : 5.0;
  try {
    edge_test::TempDir dir;
    write_plant(dir / "plant.json");
    edge_test::OpcuaPeer server("opcua_server.js",
                                {"--fixture", (dir / "plant.json").string(), "--host", "127.0.0.1"});
    asio::io_context ctx;
    DelayProxy proxy(ctx, server.port(),
                     std::chrono::microseconds(static_cast<long long>(delay_ms * 1000.0)));
    // Warm-up: the server builds its caches on the first walk.
    run_walk(ctx, proxy, batch);
    // The round trip is taken before and after the long walk, and averaged, since the machine's
    // load can move while it runs.
    const Result grouped = run_walk(ctx, proxy, batch);
    const double rtt_before = round_trip_ms(ctx, proxy, 500);
    const Result single = run_walk(ctx, proxy, 1);
    const double rtt_after = round_trip_ms(ctx, proxy, 500);
    const double rtt = (rtt_before + rtt_after) / 2;
    std::printf(
        "catalogue walk of %zu variables, %.1f ms added per round trip; measured round trip %.2f ms (%.2f "
        "before, "
        "%.2f after the walk one at a time)\n",
        single.tags, delay_ms, rtt, rtt_before, rtt_after);
    std::printf("%-22s %8s %9s %8s %9s %12s %13s %12s\n", "walk", "tags", "requests", "open s", "walk s",
                "req x rtt s", "walk/(r*rtt)", "cpu us/req");
    auto row = [&](const char* name, const Result& r) {
      const double ideal = static_cast<double>(r.requests) * rtt / 1000.0;
      std::printf("%-22s %8zu %9llu %8.2f %9.2f %12.2f %13.2f %12.1f\n", name, r.tags,
                  static_cast<unsigned long long>(r.requests), r.open_s, r.walk_s, ideal, r.walk_s / ideal,
                  r.cpu_s * 1e6 / static_cast<double>(r.requests));
    };
    row("one at a time", single);
    std::string name = "batched (" + std::to_string(batch) + ")";
    row(name.c_str(), grouped);
    std::printf("speed-up, walk: %.1fx; start to catalogue complete: %.1fx\n", single.walk_s / grouped.walk_s,
                (single.open_s + single.walk_s) / (grouped.open_s + grouped.walk_s));
    if (single.tags != grouped.tags) {
      std::printf("catalogues differ: %zu and %zu tags\n", single.tags, grouped.tags);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "walk_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
