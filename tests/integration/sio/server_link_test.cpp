// ServerLink against the real Socket.IO v4 test peer (tests/peers/sio_server.js) on loopback.
#include "sio/server_link.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fstream>
#include <map>
#include <thread>

#include "core/console.hpp"
#include "core/json_text.hpp"
#include "coroutine.hpp"
#include "sio/outbox.hpp"
#include "sio/websocket_codec.hpp"
#include "test_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using edge_test::SioPeer;
using edge_test::TempDir;
using Json = core::Json;

using edge_test::run_coroutine;
using edge_test::sleep;

// Deadlines of the waits below only guard against a hang: a loaded machine may be slow, never
// this slow.
constexpr auto HANG = 30s;

// Waits (polling) until `cond` holds or `limit` passes; returns cond().
template <class Cond>
asio::awaitable<bool> eventually(Cond cond, std::chrono::milliseconds limit = HANG) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond() && std::chrono::steady_clock::now() < until) co_await sleep(10ms);
  co_return cond();
}

// The same outside the loop (records written by the peer).
template <class Cond>
bool wait_until(Cond cond, std::chrono::milliseconds limit = HANG) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return cond();
}

struct Log {
  std::vector<std::string> lines;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  bool has(std::string_view text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

std::vector<Json> records_of(const std::filesystem::path& file, const std::string& type) {
  std::vector<Json> out;
  for (auto& j : edge_test::read_json_lines(file))
    if (j.value("type", "") == type) out.push_back(j);
  return out;
}

std::vector<std::int64_t> event_indices(const std::filesystem::path& file) {
  std::vector<std::int64_t> out;
  for (auto& j : records_of(file, "event")) out.push_back(j["args"][0]["i"].get<std::int64_t>());
  return out;
}

// Payloads are built outside coroutines: GCC 12 mishandles brace-initialised temporaries
// that hold string literals inside a co_await expression.
Json auth(const std::string& id) {
  Json j = Json::object();
  j["ioControllerId"] = id;
  return j;
}
Json indexed(std::int64_t i) {
  Json j = Json::object();
  j["i"] = i;
  return j;
}

std::string url_of(const SioPeer& peer, const std::string& rest = "") {
  return "http://127.0.0.1:" + std::to_string(peer.port()) + rest;
}

sio::LinkOptions fast_options(Log& log) {
  sio::LinkOptions o;
  o.reconnect_initial = 100ms;
  o.reconnect_max = 400ms;
  o.connect_timeout = 3s;
  o.close_timeout = 3s;
  o.log = log.sink();
  return o;
}

std::string failure_of(asio::any_io_executor ex, std::string url, sio::LinkOptions opt = {}) {
  std::string text;
  (void)ex;
  run_coroutine([&](asio::any_io_executor loop) -> asio::awaitable<void> {
    sio::ServerLink link(loop, opt);
    try {
      co_await link.connect(url, auth("x"));
      text = "<connected>";
    } catch (const sio::LinkError& e) {
      text = e.what();
    }
    co_await link.close();
  });
  return text;
}

TEST(ServerLink, SendsAuthKeepsPathAndQueryAndReportsTheSessionId) {
  TempDir dir;
  SioPeer peer(
      {"--record", (dir / "rec.jsonl").string(), "--path", "/edge/socket.io", "--max-payload", "4000"});
  Log log;
  std::string sid;
  run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto opt = fast_options(log);
    opt.close_timeout = 1h;  // a close that waited for it would not end within the test's limit
    sio::ServerLink link(ex, opt);
    EXPECT_FALSE(link.connected());
    EXPECT_TRUE(link.sid().empty());
    EXPECT_THROW(co_await link.emit("early", Json::object()), sio::LinkError);

    co_await link.connect(url_of(peer, "/edge/?site=north"), auth("PLC-7"));
    EXPECT_TRUE(link.connected());
    EXPECT_FALSE(link.sid().empty());
    sid = link.sid();
    Json payload = indexed(0);
    payload["v"] = 2.0;
    co_await link.emit("ioController:test", payload);
    co_await link.emit_text("ioController:text", R"({"k":[1,2.5,"x"]})");
    // Events the server could not take are refused at once instead of breaking the link.
    try {
      co_await link.emit_text("ioController:text", R"({"k":)");
      ADD_FAILURE() << "invalid JSON accepted";
    } catch (const sio::LinkError& e) {
      EXPECT_STREQ(e.what(), "event 'ioController:text' payload is not valid JSON");
    }
    // The server's announced limit counts the whole message: 42["ioController:big",{...}].
    payload["big"] = std::string(4000 - 47, 'b');
    co_await link.emit("ioController:big", payload);  // 4000 bytes
    payload["big"] = std::string(4000 - 47 + 1, 'b');
    try {
      co_await link.emit("ioController:big", payload);
      ADD_FAILURE() << "oversized event accepted";
    } catch (const sio::OversizeEvent& e) {
      EXPECT_EQ(e.size(), 4001u);
      EXPECT_EQ(e.limit(), 4000u);
      EXPECT_EQ(e.source(), sio::OversizeEvent::Source::announced);
      EXPECT_STREQ(e.what(),
                   "event 'ioController:big' of 4001 bytes is larger than the server's limit of 4000 bytes");
    }
    // A healthy server answers the WebSocket close at once: the close does not wait for
    // its time-out (an hour).
    co_await link.close();
    co_await link.close();  // idempotent
    EXPECT_FALSE(link.connected());
    try {
      co_await link.emit("late", Json::object());
      ADD_FAILURE() << "emit after close accepted";
    } catch (const sio::LinkError& e) {
      EXPECT_STREQ(e.what(), "link closed");
    }
  });
  const auto rec = dir / "rec.jsonl";
  EXPECT_TRUE(wait_until([&] { return !records_of(rec, "disconnect").empty(); }));
  const auto connects = records_of(rec, "connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["auth"], Json::parse(R"({"ioControllerId":"PLC-7"})"));
  EXPECT_EQ(connects[0]["query"]["site"], "north");
  EXPECT_EQ(connects[0]["id"], sid);
  const auto events = records_of(rec, "event");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["name"], "ioController:test");
  EXPECT_EQ(events[0]["args"], Json::parse(R"([{"i":0,"v":2.0}])"));
  EXPECT_EQ(events[1]["name"], "ioController:text");
  EXPECT_EQ(events[1]["args"], Json::parse(R"([{"k":[1,2.5,"x"]}])"));
  EXPECT_EQ(events[2]["name"], "ioController:big");
  // The orderly close ends the session with the WebSocket close.
  EXPECT_EQ(records_of(rec, "disconnect")[0]["reason"], "transport close");
  EXPECT_TRUE(log.lines.empty()) << log.all();
}

TEST(ServerLink, FailedConnectsCarryAReadableText) {
  asio::io_context unused;
  {
    SioPeer refusing({"--refuse", "controller PLC-7 is not registered"});
    EXPECT_EQ(failure_of(unused.get_executor(), url_of(refusing)), "controller PLC-7 is not registered");
  }
  // Nothing listening: take a free port and release it.
  std::uint16_t free_port;
  {
    asio::ip::tcp::acceptor a(unused, {asio::ip::make_address("127.0.0.1"), 0});
    free_port = a.local_endpoint().port();
  }
  const std::string refused =
      failure_of(unused.get_executor(), "ws://127.0.0.1:" + std::to_string(free_port));
  EXPECT_EQ(refused, "cannot connect to 127.0.0.1:" + std::to_string(free_port) + ": Connection refused");
  EXPECT_NE(failure_of(unused.get_executor(), "gopher://127.0.0.1").find("unusable server URL"),
            std::string::npos);

  // The server under another path: it drops the upgrade request without an answer.
  SioPeer other_path({"--path", "/elsewhere"});
  EXPECT_EQ(failure_of(unused.get_executor(), url_of(other_path)),
            "server at 127.0.0.1:" + std::to_string(other_path.port()) +
                " closed the connection without answering the WebSocket upgrade");
}

// A listener that accepts connections but never answers.
struct SilentServer {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor{ctx, {asio::ip::make_address("127.0.0.1"), 0}};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

TEST(ServerLink, AnAttemptIsBoundedAndCancellable) {
  SilentServer silent;  // the kernel completes the TCP handshake; nothing more comes
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port());
  sio::LinkOptions opt;
  opt.connect_timeout = 300ms;
  EXPECT_EQ(failure_of(silent.ctx.get_executor(), url, opt),
            "no connection to 127.0.0.1:" + std::to_string(silent.port()) + " within 300 ms");

  // A terminal cancellation of the caller abandons the attempt and comes back as such.
  bool aborted = false;
  run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    sio::ServerLink link(ex);  // default 10 s attempt
    asio::cancellation_signal cancel;
    bool finished = false;
    asio::co_spawn(ex, link.connect(url, Json::object()),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                     finished = true;
                     try {
                       if (e) std::rethrow_exception(e);
                     } catch (const boost::system::system_error& se) {
                       aborted = se.code() == asio::error::operation_aborted;
                     } catch (...) {
                     }
                   }));
    co_await sleep(100ms);  // under way, most likely; any moment of the attempt will do
    cancel.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await eventually([&] { return finished; }));
    co_await link.close();
  });
  EXPECT_TRUE(aborted);
}

TEST(ServerLink, ConcurrentEmitsArriveWholeAndInCallOrderInFewWrites) {
  TempDir dir;
  SioPeer peer({"--record", (dir / "rec.jsonl").string(), "--quiet"});
  Log log;
  constexpr int EVENTS = 1000;
  sio::ServerLink::Stats stats;
  run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    sio::ServerLink link(ex, fast_options(log));
    co_await link.connect(url_of(peer), auth("1"));
    int finished = 0;
    const std::string pad(200, 'p');
    for (int i = 0; i < EVENTS; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            Json payload = indexed(i);
            payload["pad"] = pad;
            payload["x"] = 0.1 * i;
            co_await link.emit(i % 3 == 0 ? "bulk-a" : "bulk-b", payload);
          },
          [&](std::exception_ptr e) {
            EXPECT_FALSE(e);
            ++finished;
          });
    }
    EXPECT_TRUE(co_await eventually([&] { return finished == EVENTS; }));
    co_await link.close();
    stats = link.stats();
  });
  const auto rec = dir / "rec.jsonl";
  wait_until([&] { return records_of(rec, "event").size() >= EVENTS; });
  const auto events = records_of(rec, "event");
  ASSERT_EQ(events.size(), static_cast<std::size_t>(EVENTS)) << log.all();
  for (int i = 0; i < EVENTS; ++i) {
    ASSERT_EQ(events[i]["args"][0]["i"], i);
    ASSERT_EQ(events[i]["name"], i % 3 == 0 ? "bulk-a" : "bulk-b");
    ASSERT_EQ(events[i]["args"][0]["pad"].get<std::string>().size(), 200u);
  }
  EXPECT_EQ(stats.events_sent, static_cast<std::size_t>(EVENTS));
  EXPECT_LT(stats.writes, 50u) << "events should leave coalesced";
}

// The way a producer with many events at once uses the link: take each at once while the
// queue has room, wait for room otherwise. The queue bound holds, and order and count too.
TEST(ServerLink, ImmediateEmitsDeclineAtTheBoundAndKeepTheOrder) {
  TempDir dir;
  SioPeer peer({"--record", (dir / "rec.jsonl").string(), "--quiet"});
  Log log;
  constexpr int EVENTS = 500;
  int declined = 0;
  std::size_t most_queued = 0;
  run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto opt = fast_options(log);
    opt.queue_max_bytes = 600;  // about 22 of these events with their headers
    sio::ServerLink link(ex, opt);
    EXPECT_THROW(link.try_emit_written("early", "{}"), sio::LinkError);
    co_await link.connect(url_of(peer), auth("1"));
    for (int i = 0; i < EVENTS; ++i) {
      const std::string payload = "{\"i\":" + std::to_string(i) + "}";
      if (!link.try_emit_written("bulk", payload)) {
        ++declined;
        co_await link.emit_written("bulk", payload);
      }
      most_queued = std::max(most_queued, link.stats().queued);
    }
    co_await link.close();
    EXPECT_THROW(link.try_emit_written("late", "{}"), sio::LinkError);
  });
  EXPECT_GT(declined, 0);
  EXPECT_LE(most_queued, 600u / sio::Outbox::stored_size(18));  // events wait before they are queued
  const auto rec = dir / "rec.jsonl";
  wait_until([&] { return records_of(rec, "event").size() >= EVENTS; });
  const auto events = records_of(rec, "event");
  ASSERT_EQ(events.size(), static_cast<std::size_t>(EVENTS)) << log.all();
  for (int i = 0; i < EVENTS; ++i) ASSERT_EQ(events[i]["args"][0]["i"], i);
}

// The server is stopped while 2 000 events a second are emitted, then comes back: every event
// made while it was down arrives once and in order, and with the link's own reconnection waits
// (1 s growing to 5 s) the link is back within about 5 s of the server's return. The outage
// lasts LINK_OUTAGE_SECONDS (6 unless set; LINK_OUTAGE_SECONDS=30 runs the full case).
TEST(ServerLink, EventsEmittedDuringAnOutageArriveAfterTheReconnectionInOrderOnce) {
  const char* env = std::getenv("LINK_OUTAGE_SECONDS");
  const auto outage = std::chrono::seconds(env ? std::atoi(env) : 6);
  constexpr double RATE = 2000.0;  // events per second
  TempDir dir;
  const auto rec = dir / "rec.jsonl";
  SioPeer peer({"--record", rec.string(), "--quiet"});
  Log log;
  std::int64_t first_while_down = -1, last = -1;
  std::chrono::milliseconds back_after{-1};
  run_coroutine(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        sio::LinkOptions opt;  // the default reconnection waits and queue bound
        opt.log = log.sink();
        opt.close_timeout = 20s;
        sio::ServerLink link(ex, opt);
        co_await link.connect(url_of(peer), auth("PLC-7"));
        std::int64_t i = 0;
        const auto t0 = std::chrono::steady_clock::now();
        auto emit_until = [&](auto done) -> asio::awaitable<void> {
          while (!done()) {
            const auto due = static_cast<std::int64_t>(
                RATE * std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            while (i < due) {
              if (!link.connected() && first_while_down < 0) first_while_down = i;
              co_await link.emit("seq", indexed(i++));
            }
            co_await sleep(5ms);
          }
        };
        auto for_ = [](std::chrono::milliseconds d) {
          const auto until = std::chrono::steady_clock::now() + d;
          return [until] { return std::chrono::steady_clock::now() >= until; };
        };
        co_await emit_until(for_(500ms));
        peer.kill();
        co_await emit_until([&] { return !link.connected(); });
        co_await emit_until(for_(outage));
        peer.restart();
        const auto back = std::chrono::steady_clock::now();
        co_await emit_until(
            [&] { return link.connected() || std::chrono::steady_clock::now() - back > 15s; });
        back_after =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
        co_await emit_until(for_(500ms));
        last = i - 1;
        co_await link.close();
      },
      outage + 60s);
  std::printf("outage %lld s: %lld events emitted, reconnected %lld ms after the server's return\n",
              static_cast<long long>(outage.count()), static_cast<long long>(last + 1),
              static_cast<long long>(back_after.count()));
  ASSERT_GE(first_while_down, 0);
  EXPECT_GE(back_after.count(), 0);  // how soon is a figure (printed); the waits' cap is link_fsm_test's
  wait_until(
      [&] {
        const auto g = event_indices(rec);
        return !g.empty() && g.back() == last;
      },
      60s);
  const auto got = event_indices(rec);
  ASSERT_FALSE(got.empty());
  for (std::size_t k = 1; k < got.size(); ++k)
    ASSERT_LT(got[k - 1], got[k]) << "out of order or twice at " << k;
  // Everything from the first event emitted while down to the last one arrived.
  const auto from = std::find(got.begin(), got.end(), first_while_down);
  ASSERT_NE(from, got.end()) << "first event of the outage missing";
  EXPECT_EQ(got.end() - from, last - first_while_down + 1) << log.all();
  EXPECT_EQ(got.back(), last) << log.all();
  EXPECT_TRUE(log.has("Server connection lost: ")) << log.all();
  EXPECT_TRUE(log.has("Reconnected to server.")) << log.all();
  EXPECT_FALSE(log.has("dropped")) << log.all();
  EXPECT_EQ(records_of(rec, "connect").size(), 2u);
  for (auto& c : records_of(rec, "connect")) EXPECT_EQ(c["auth"]["ioControllerId"], "PLC-7");
}

TEST(ServerLink, AKickedClientReconnectsAndAFullQueueDropsTheOldestWithOneLine) {
  TempDir dir;
  const auto rec = dir / "rec.jsonl";
  SioPeer peer({"--record", rec.string()});
  Log log;
  run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto opt = fast_options(log);
    opt.queue_max_bytes = 10 * sio::Outbox::stored_size(16);  // ten of the last events
    opt.reconnect_initial = 1000ms;                           // room to queue before the first attempt
    opt.reconnect_jitter = 0.0;
    sio::ServerLink link(ex, opt);
    co_await link.connect(url_of(peer), auth("PLC-7"));
    const std::string first_sid = link.sid();
    peer.process().signal(SIGUSR2);  // the server disconnects every client
    EXPECT_TRUE(co_await eventually([&] { return !link.connected(); }));
    for (int i = 0; i < 50; ++i) co_await link.emit("q", indexed(i));
    EXPECT_TRUE(co_await eventually([&] { return link.connected(); }));
    EXPECT_NE(link.sid(), first_sid);
    EXPECT_EQ(link.stats().events_dropped, 40u);
    co_await link.close();
  });
  wait_until([&] { return event_indices(rec).size() >= 10; });
  const auto got = event_indices(rec);
  EXPECT_EQ(got, (std::vector<std::int64_t>{40, 41, 42, 43, 44, 45, 46, 47, 48, 49})) << log.all();
  EXPECT_TRUE(log.has("the server disconnected this client")) << log.all();
  EXPECT_TRUE(log.has("40 queued events were dropped")) << log.all();
  const auto connects = records_of(rec, "connect");
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[1]["auth"], connects[0]["auth"]);
}

// Three sources during an outage, two of them flooding: the quiet one keeps every event, the
// floods share what is left, and the drop line says whose events went.
TEST(ServerLink, AFullQueueDropsTheFloodingSourcesEventsAndNamesThem) {
  TempDir dir;
  const auto rec = dir / "rec.jsonl";
  SioPeer peer({"--record", rec.string()});
  Log log;
  std::vector<std::int64_t> emitted;  // in call order
  run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto opt = fast_options(log);
    opt.queue_max_bytes = 25 * sio::Outbox::stored_size(17);  // 25 events of 42["q",{"i":NNN}]
    opt.reconnect_initial = 1000ms;                           // room to queue before the first attempt
    opt.reconnect_jitter = 0.0;
    sio::ServerLink link(ex, opt);
    co_await link.connect(url_of(peer), auth("PLC-7"));
    peer.process().signal(SIGUSR2);  // the server disconnects every client
    EXPECT_TRUE(co_await eventually([&] { return !link.connected(); }));
    for (int k = 0; k < 40; ++k) {
      if (k % 8 == 0) {
        emitted.push_back(500 + k);
        co_await link.emit("q", indexed(500 + k), "10.0.0.9");
      }
      emitted.push_back(100 + k);
      co_await link.emit("q", indexed(100 + k), "10.0.0.7");
      emitted.push_back(300 + k);
      co_await link.emit("q", indexed(300 + k), "10.0.0.8");
    }
    EXPECT_TRUE(co_await eventually([&] { return link.connected(); }));
    EXPECT_EQ(link.stats().events_dropped, 60u);
    co_await link.close();
  });
  // Kept: all five quiet events and the last ten of each flood, in the order they were emitted.
  std::vector<std::int64_t> want;
  for (std::int64_t i : emitted)
    if (i >= 500 || (i >= 130 && i < 140) || i >= 330) want.push_back(i);
  wait_until([&] { return event_indices(rec).size() >= want.size(); });
  EXPECT_EQ(event_indices(rec), want) << log.all();
  EXPECT_TRUE(log.has("60 queued events were dropped while the server was unreachable (queue full: "))
      << log.all();
  EXPECT_TRUE(log.has(" s of data; 30 from 10.0.0.7, 30 from 10.0.0.8).")) << log.all();
}

// (That each ping moves the watchdog's deadline is link_fsm_test's, on made-up times.)
TEST(ServerLink, MissingPingsMeanADeadConnectionAndCloseStaysBounded) {
  SioPeer peer({"--ping-interval", "200", "--ping-timeout", "200"});
  Log log;
  run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto opt = fast_options(log);
    opt.connect_timeout = 1h;  // reconnect attempts hang against a stopped server
    opt.close_timeout = 1h;    // nothing to send on a dropped link: the close does not wait
    sio::ServerLink link(ex, opt);
    co_await link.connect(url_of(peer), Json::object());
    peer.process().signal(SIGSTOP);
    EXPECT_TRUE(co_await eventually([&] { return !link.connected(); }));
    EXPECT_TRUE(log.has("no ping from the server for 400 ms")) << log.all();
    co_await link.emit("while-down", Json::object());
    co_await link.close();
  });
  peer.process().signal(SIGCONT);
  EXPECT_TRUE(log.has("Server link closed with 1 events not sent.")) << log.all();
}

TEST(ServerLink, CloseOnAFrozenServerReturnsWithinItsBound) {
  SioPeer peer({});
  Log log;
  run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto opt = fast_options(log);
    opt.close_timeout = 300ms;
    sio::ServerLink link(ex, opt);
    co_await link.connect(url_of(peer), Json::object());
    peer.process().signal(SIGSTOP);
    co_await link.emit("last", Json::object());
    co_await link.close();  // ends after close_timeout; never waiting would fail the test's limit
    EXPECT_FALSE(link.connected());
  });
  peer.process().signal(SIGCONT);
}

TEST(ServerLink, DestroyedWithoutCloseWhileTheLoopIsStopped) {
  SioPeer peer({});
  asio::io_context ctx;
  auto link = std::make_unique<sio::ServerLink>(ctx.get_executor());
  bool connected = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await link->connect(url_of(peer), Json::object());
        connected = true;
        co_await link->emit("x", Json::object());
      },
      [&](std::exception_ptr) { ctx.stop(); });
  ctx.run_for(HANG);
  ASSERT_TRUE(connected);
  link.reset();  // context stopped: nothing runs
  ctx.restart();
  ctx.run_for(HANG);  // returns once the background work has ended by itself
  EXPECT_TRUE(ctx.stopped());

  // The same, then the context itself goes without running again.
  {
    asio::io_context ctx2;
    auto link2 = std::make_unique<sio::ServerLink>(ctx2.get_executor());
    asio::co_spawn(
        ctx2, [&]() -> asio::awaitable<void> { co_await link2->connect(url_of(peer), Json::object()); },
        [&](std::exception_ptr) { ctx2.stop(); });
    ctx2.run_for(HANG);
    EXPECT_TRUE(link2->connected());
    link2.reset();
  }
}

// --- TLS -------------------------------------------------------------------------------

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  edge_test::ChildProcess p(argv);
  ASSERT_EQ(p.wait(30s), 0) << p.stderr_text();
}

// A test CA and a server certificate for the name "localhost" only.
struct TestPki {
  TempDir dir;
  TestPki() {
    const auto d = [&](const char* n) { return (dir / n).string(); };
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
             "-subj", "/CN=Edge Test CA", "-keyout", d("ca.key"), "-out", d("ca.pem")});
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
             "-subj", "/CN=Other CA", "-keyout", d("other.key"), "-out", d("other.pem")});
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
             "/CN=localhost", "-keyout", d("server.key"), "-out", d("server.csr")});
    {
      std::ofstream ext(d("ext.cnf"));
      ext << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    }
    openssl({"x509", "-req", "-in", d("server.csr"), "-CA", d("ca.pem"), "-CAkey", d("ca.key"),
             "-CAcreateserial", "-days", "2", "-extfile", d("ext.cnf"), "-out", d("server.pem")});
  }
};

TEST(ServerLink, WssVerifiesTheChainAndTheHostName) {
  TestPki pki;
  SioPeer peer({"--tls-key", (pki.dir / "server.key").string(), "--tls-cert",
                (pki.dir / "server.pem").string(), "--record", (pki.dir / "rec.jsonl").string()});
  const std::string port = std::to_string(peer.port());
  asio::io_context unused;
  const std::string empty_dir = pki.dir.path().string();  // no hashed CA files: system store unused

  ::setenv("SSL_CERT_DIR", empty_dir.c_str(), 1);
  ::setenv("SSL_CERT_FILE", (pki.dir / "ca.pem").c_str(), 1);
  EXPECT_EQ(failure_of(unused.get_executor(), "wss://localhost:" + port + "/"), "<connected>");
  EXPECT_EQ(failure_of(unused.get_executor(), "https://localhost:" + port), "<connected>");
  // The certificate names localhost only.
  EXPECT_EQ(failure_of(unused.get_executor(), "wss://127.0.0.1:" + port),
            "TLS certificate of 127.0.0.1:" + port + " not accepted: IP address mismatch");

  ::setenv("SSL_CERT_FILE", (pki.dir / "other.pem").c_str(), 1);
  EXPECT_EQ(failure_of(unused.get_executor(), "wss://localhost:" + port),
            "TLS certificate of localhost:" + port + " not accepted: unable to get local issuer certificate");
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");

  EXPECT_EQ(records_of(pki.dir / "rec.jsonl", "connect").size(), 2u);
}

}  // namespace

// --- hostile server ------------------------------------------------------------------------

// A minimal Engine.IO/Socket.IO server speaking raw WebSocket. Later connections behave; the
// first one can misbehave: another open packet, HTTP answer or CONNECT answer, `bad` bytes right
// after the handshake, Engine.IO pings at a fixed pace, and reading nothing (for a while).
struct HostileServer : std::enable_shared_from_this<HostileServer> {
  static constexpr const char* OPEN =
      R"(0{"sid":"e","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":100000000})";
  asio::ip::tcp::acceptor acceptor;
  std::string bad;
  // First connection only.
  std::string http_answer;    // in place of the WebSocket upgrade
  std::string open = OPEN;    // the Engine.IO open packet
  std::string connect_reply;  // in place of the CONNECT answer
  std::chrono::milliseconds ping_every{0};
  // The pings start once the client's data has stopped coming in (the server not reading).
  bool ping_once_stalled = false;
  std::chrono::milliseconds ping_for{std::chrono::hours(1)};  // and go on for this long
  bool never_read = false;
  bool read_after_pings = false;  // reads nothing until the pings have ended
  std::string first_connect;      // the client's CONNECT packet
  // Counted over all connections.
  int connections = 0;
  std::size_t pongs_first = 0;  // Engine.IO pongs on the first connection
  std::size_t events_first = 0, events_later = 0;

  HostileServer(asio::any_io_executor ex, std::string bad_bytes = {})
      : acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0}), bad(std::move(bad_bytes)) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

  static std::string frame(std::string_view text) {
    std::string f;
    f.push_back(static_cast<char>(0x81));
    if (text.size() < 126) {
      f.push_back(static_cast<char>(text.size()));
    } else if (text.size() < 65536) {
      f.push_back(126);
      f.push_back(static_cast<char>(text.size() >> 8));
      f.push_back(static_cast<char>(text.size() & 0xFF));
    } else {
      f.push_back(127);
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((text.size() >> (8 * i)) & 0xFF));
    }
    f += text;
    return f;
  }

  // Takes the whole client frames at the front of `buf`: their unmasked payloads.
  static std::vector<std::string> take_frames(std::string& buf) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buf[pos + i]); };
    while (buf.size() - pos >= 2) {
      std::size_t len = byte(1) & 0x7F, hdr = 2;
      if (len == 126) {
        if (buf.size() - pos < 4) break;
        len = (std::size_t{byte(2)} << 8) | byte(3);
        hdr = 4;
      } else if (len == 127) {
        if (buf.size() - pos < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | byte(2 + i);
        hdr = 10;
      }
      hdr += 4;  // client frames are masked
      if (buf.size() - pos < hdr + len) break;
      std::string p = buf.substr(pos + hdr, len);
      for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<char>(p[i] ^ buf[pos + hdr - 4 + i % 4]);
      out.push_back(std::move(p));
      pos += hdr + len;
    }
    buf.erase(0, pos);
    return out;
  }

  asio::awaitable<void> pinger(std::shared_ptr<asio::ip::tcp::socket> s, std::shared_ptr<bool> alive) {
    auto self = shared_from_this();
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Stalled: data unread and no more of it for 100 ms, while this same loop runs the client. Its
    // writes complete as soon as the kernel takes bytes, so only full buffers keep them away.
    for (int still = 0, last = 0; ping_once_stalled && still < 5;) {
      t.expires_after(20ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      boost::system::error_code ec;
      const int unread = static_cast<int>(s->available(ec));
      if (ec || !*alive) break;
      still = unread > 0 && unread == last ? still + 1 : 0;
      last = unread;
    }
    const std::string ping = frame("2");
    const auto until = std::chrono::steady_clock::now() + ping_for;
    while (*alive && std::chrono::steady_clock::now() < until) {
      auto [ec, n] = co_await asio::async_write(*s, asio::buffer(ping), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      t.expires_after(ping_every);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    *alive = false;
  }

  asio::awaitable<void> serve(std::shared_ptr<asio::ip::tcp::socket> sp, int n) {
    auto self = shared_from_this();
    auto& s = *sp;
    const bool first = n == 1;
    std::string in;
    co_await asio::async_read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", asio::use_awaitable);
    if (first && !http_answer.empty()) {
      co_await asio::async_write(s, asio::buffer(http_answer), asio::use_awaitable);
      co_return;
    }
    const auto at = in.find("Sec-WebSocket-Key: ") + 19;
    const std::string key = in.substr(at, in.find("\r\n", at) - at);
    in.erase(0, in.find("\r\n\r\n") + 4);
    std::string out =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        sio::ws::accept_key(key) + "\r\n\r\n";
    out += frame(first ? open : OPEN);
    co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
    char tmp[65536];
    std::vector<std::string> frames;
    while (frames.empty()) {
      auto [ec, got] = co_await s.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      in.append(tmp, got);
      frames = take_frames(in);
    }
    if (first) first_connect = frames.front();
    out = first && !connect_reply.empty() ? frame(connect_reply)
                                          : frame(R"(40{"sid":"s)" + std::to_string(n) + R"("})");
    if (first) out += bad;
    co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
    auto alive = std::make_shared<bool>(true);
    if (first && ping_every.count() > 0)
      asio::co_spawn(acceptor.get_executor(), pinger(sp, alive), asio::detached);
    asio::steady_timer t(co_await asio::this_coro::executor);
    if (first && never_read) {
      while (*alive) {  // until the client goes and the pings fail
        t.expires_after(20ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      co_return;
    }
    while (first && read_after_pings && *alive) {
      t.expires_after(20ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    for (;;) {
      auto [ec, k] = co_await s.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      in.append(tmp, k);
      for (const auto& f : take_frames(in)) {
        if (f == "3" && first) ++pongs_first;
        if (f.starts_with("42")) ++(first ? events_first : events_later);
      }
    }
    *alive = false;
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(),
                     serve(std::make_shared<asio::ip::tcp::socket>(std::move(s)), ++connections),
                     asio::detached);
    }
  }
};

// Answers a server must never be able to turn into a crash, a stall, unbounded memory or a
// forged console line: each fails the attempt with a readable, escaped text.
TEST(ServerLink, HostileHandshakeAnswersFailTheAttemptWithAnEscapedText) {
  const std::string deep(1'000'000, '[');
  struct Case {
    const char* name;
    std::string HostileServer::*field;
    std::string value;
    std::string expected;  // after "<url authority>" where the text has it
  };
  const Case cases[] = {
      {"open packet nested a million levels deep", &HostileServer::open, "0" + deep,
       "server at @ did not open an Engine.IO session (Engine.IO open packet larger than 4096 bytes)"},
      {"CONNECT nested beyond the protocol", &HostileServer::connect_reply, "40" + std::string(3000, '{'),
       "malformed packet from @: CONNECT packet without a JSON object"},
      {"oversized CONNECT", &HostileServer::connect_reply,
       R"(40{"sid":")" + std::string(100'000, 's') + R"("})",
       "malformed packet from @: CONNECT packet larger than 4096 bytes"},
      {"oversized CONNECT_ERROR", &HostileServer::connect_reply,
       R"(44{"message":")" + std::string(100'000, 'm') + R"("})",
       "malformed packet from @: CONNECT_ERROR packet larger than 4096 bytes"},
      {"CONNECT_ERROR forging lines", &HostileServer::connect_reply,
       R"(44{"message":"no\r\nConnected! SID: x\u001b[2J"})",
       core::peer_text("no\r\nConnected! SID: x\x1b[2J")},
      {"HTTP refusal forging lines", &HostileServer::http_answer,
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 20\r\nConnection: close\r\n\r\nno\nReconnected\x1b[2Jxx",
       "server at @ refused the WebSocket upgrade (HTTP 403 Forbidden: " +
           core::peer_text("no\nReconnected\x1b[2Jxx") + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string failure, authority;
    run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto server = std::make_shared<HostileServer>(ex);
      (*server).*c.field = c.value;
      asio::co_spawn(ex, server->run(), asio::detached);
      authority = "127.0.0.1:" + std::to_string(server->acceptor.local_endpoint().port());
      Log log;
      sio::ServerLink link(ex, fast_options(log));
      try {
        co_await link.connect(server->url(), Json::object());
      } catch (const sio::LinkError& e) {
        failure = e.what();
      }
      co_await link.close();
      server->acceptor.close();
    });
    std::string expected = c.expected;
    if (auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, authority);
    EXPECT_EQ(failure, expected);
    EXPECT_EQ(failure.find_first_of("\r\n\x1b"), std::string::npos);
  }
}

// A server that pings but reads nothing: pongs do not pile up behind the stalled write (at most
// one is owed), and a write that moves nothing for the ping interval plus timeout drops the
// connection; the link then reconnects as usual and the events not taken follow.
TEST(ServerLink, AServerThatPingsButNeverReadsIsDroppedAndPongsDoNotPileUp) {
  const std::string payload = "{\"pad\":\"" + std::string(8 << 10, 'p') + "\"}";
  constexpr int EVENTS = 3000;  // 24 MiB: more than loopback's socket buffers hold
  {
    SCOPED_TRACE("the server reads again after a pause");
    Log log;
    std::size_t pongs = 0, events = 0;
    run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto server = std::make_shared<HostileServer>(ex);
      server->ping_once_stalled = true;  // once the link's write is stuck
      server->ping_for = 800ms;
      server->ping_every = 1ms;
      server->read_after_pings = true;
      asio::co_spawn(ex, server->run(), asio::detached);
      sio::ServerLink link(ex, fast_options(log));
      co_await link.connect(server->url(), Json::object());
      for (int i = 0; i < EVENTS; ++i) EXPECT_TRUE(link.try_emit_written("bulk", payload));
      EXPECT_TRUE(co_await eventually([&] { return server->events_first == EVENTS; }));
      pongs = server->pongs_first;
      events = server->events_first;
      co_await link.close();
      server->acceptor.close();
    });
    EXPECT_EQ(events, static_cast<std::size_t>(EVENTS));
    EXPECT_GE(pongs, 1u);
    EXPECT_LE(pongs, 2u) << "pongs queued behind a stalled write";
    EXPECT_TRUE(log.lines.empty()) << log.all();
  }
  {
    SCOPED_TRACE("the server never reads");
    Log log;
    std::size_t later = 0;
    run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto server = std::make_shared<HostileServer>(ex);
      server->open =
          R"(0{"sid":"e","upgrades":[],"pingInterval":300,"pingTimeout":300,"maxPayload":100000000})";
      server->never_read = true;
      server->ping_every = 100ms;  // pings keep coming: only the stuck write tells
      asio::co_spawn(ex, server->run(), asio::detached);
      sio::ServerLink link(ex, fast_options(log));
      co_await link.connect(server->url(), Json::object());
      for (int i = 0; i < EVENTS; ++i) EXPECT_TRUE(link.try_emit_written("bulk", payload));
      EXPECT_TRUE(co_await eventually([&] { return link.sid() == "s2"; }));
      EXPECT_TRUE(co_await eventually([&] { return server->events_later > 0 && link.stats().queued == 0; }));
      later = server->events_later;
      co_await link.close();
      server->acceptor.close();
    });
    EXPECT_TRUE(log.has("Server connection lost: the server took no data for 600 ms. Reconnecting..."))
        << log.all();
    EXPECT_TRUE(log.has("Reconnected to server.")) << log.all();
    EXPECT_GT(later, 0u);
  }
}

// Emits `payload` from `source` while the link takes it at once (counted in `taken`), then
// once more after waiting for room; `waiting` is true from just before that wait to its end.
asio::awaitable<void> emit_until_waiting(sio::ServerLink& link, const std::string& payload,
                                         std::string source, bool& waiting, int& taken) {
  while (link.try_emit_written("bulk", payload, source)) {
    ++taken;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  waiting = true;
  co_await link.emit_written("bulk", payload, source);
  waiting = false;
}

// The link may be destroyed while an emit waits for room: the emit ends instead of touching
// the gone link.
TEST(ServerLink, AnEmitWaitingForRoomOutlivesTheLink) {
  Log log;
  bool emit_ended = false;
  run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = std::make_shared<HostileServer>(ex);
    server->never_read = true;
    server->ping_every = 1s;
    asio::co_spawn(ex, server->run(), asio::detached);
    auto opt = fast_options(log);
    opt.queue_max_bytes = 1 << 20;
    auto link = std::make_unique<sio::ServerLink>(ex, opt);
    co_await link->connect(server->url(), Json::object());
    const std::string payload = "{\"pad\":\"" + std::string(8 << 10, 'p') + "\"}";
    bool waiting = false;
    int taken = 0;
    asio::co_spawn(ex, emit_until_waiting(*link, payload, "", waiting, taken),
                   [&](std::exception_ptr) { emit_ended = true; });
    // Set just before the emit, which waits for room in the same step.
    EXPECT_TRUE(co_await eventually([&] { return waiting; }));
    link.reset();
    EXPECT_TRUE(co_await eventually([&] { return emit_ended; }));
    server->acceptor.close();
  });
  EXPECT_TRUE(emit_ended);
}

// While connected, a source over its share waits and the other sources' events go on: against
// a server that reads nothing, the flooding source is held at its share while a quiet one still
// queues at once, until it too holds its share. A second call of the waiting source queues
// behind the first, not past it.
TEST(ServerLink, ASourceOverItsShareWaitsWhileTheOthersGoOn) {
  Log log;
  int flood_taken = 0, quiet_taken = 0, shared_taken = 0;
  bool second_flood_waits = false;
  run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = std::make_shared<HostileServer>(ex);
    server->never_read = true;
    server->ping_every = 1s;
    asio::co_spawn(ex, server->run(), asio::detached);
    auto opt = fast_options(log);
    opt.queue_max_bytes = 4 << 20;
    opt.source_max_bytes = 64 << 10;
    sio::ServerLink link(ex, opt);
    co_await link.connect(server->url(), Json::object());
    const std::string big = "{\"pad\":\"" + std::string(8 << 10, 'p') + "\"}";
    // The socket's buffers take megabytes before the writes stall: fill them first.
    bool flood_waiting = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          for (;;) co_await emit_until_waiting(link, big, "flood", flood_waiting, flood_taken);
        },
        asio::detached);
    // The flood waits for good once the socket no longer moves.
    std::size_t queued = 0;
    EXPECT_TRUE(co_await eventually([&] {
      if (!flood_waiting) return false;
      const std::size_t now = link.stats().queued;
      const bool still = now == queued;
      queued = now;
      return still;
    }));
    const std::string small = "{\"i\":1}";
    second_flood_waits = !link.try_emit_written("bulk", small, "flood");
    while (quiet_taken < 10000 && link.try_emit_written("bulk", big, "quiet")) ++quiet_taken;
    shared_taken = link.try_emit_written("bulk", small) ? 1 : 0;
    server->acceptor.close();
  });
  EXPECT_GT(flood_taken, 8);  // what the socket took, then the share
  EXPECT_TRUE(second_flood_waits);
  // The quiet source's own share: 64 KiB of events of about 8 KiB each.
  EXPECT_GE(quiet_taken, 7);
  EXPECT_LE(quiet_taken, 8);
  EXPECT_EQ(shared_taken, 1);
}

// Two sources through a real server, one flooding with large events and one emitting small ones
// beside it, both over their share at times: every event arrives once, each source's in order.
TEST(ServerLink, SharesKeepEachSourcesOrderAndLoseNothing) {
  TempDir dir;
  SioPeer peer({"--record", (dir / "rec.jsonl").string(), "--quiet"});
  Log log;
  constexpr int FLOOD = 600, QUIET = 300;
  run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto opt = fast_options(log);
    opt.source_max_bytes = 32 << 10;
    sio::ServerLink link(ex, opt);
    co_await link.connect(url_of(peer), auth("1"));
    int done = 0;
    auto producer = [&](std::string source, int count, std::size_t pad) -> asio::awaitable<void> {
      for (int i = 0; i < count; ++i) {
        const std::string payload = "{\"s\":\"" + source + "\",\"i\":" + std::to_string(i) + ",\"pad\":\"" +
                                    std::string(pad, 'p') + "\"}";
        if (!link.try_emit_written("bulk", payload, source))
          co_await link.emit_written("bulk", payload, source);
        if (i % 16 == 0) co_await asio::post(ex, asio::use_awaitable);
      }
      ++done;
    };
    asio::co_spawn(ex, producer("flood", FLOOD, 20 << 10), asio::detached);
    asio::co_spawn(ex, producer("quiet", QUIET, 100), asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return done == 2; }));
    co_await link.close();
  });
  const auto rec = dir / "rec.jsonl";
  wait_until([&] { return records_of(rec, "event").size() >= FLOOD + QUIET; });
  std::map<std::string, std::int64_t> next;
  for (const auto& e : records_of(rec, "event")) {
    const auto& a = e["args"][0];
    ASSERT_EQ(a["i"].get<std::int64_t>(), next[a["s"].get<std::string>()]++) << a["s"];
  }
  EXPECT_EQ(next["flood"], FLOOD) << log.all();
  EXPECT_EQ(next["quiet"], QUIET) << log.all();
}

// An ioControllerId beyond 64 bits goes out with the digits it was written with.
TEST(ServerLink, AWrittenAuthPayloadGoesOutAsGiven) {
  std::string connect;
  run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = std::make_shared<HostileServer>(ex);
    asio::co_spawn(ex, server->run(), asio::detached);
    Log log;
    sio::ServerLink link(ex, fast_options(log));
    co_await link.connect_written(server->url(), R"({"ioControllerId":12345678901234567890123})");
    connect = server->first_connect;
    co_await link.close();
    server->acceptor.close();
  });
  EXPECT_EQ(connect, R"(40{"ioControllerId":12345678901234567890123})");
}

// The server's limit for one message: the one it announces, 1 000 000 bytes when it announces
// none, or max_event_bytes where that is smaller or nothing is announced. A message of the limit
// goes out; one byte more is refused with OversizeEvent, and the connection stays up.
TEST(ServerLink, TheServersLimitIsAnnouncedAssumedOrSet) {
  using Source = sio::OversizeEvent::Source;
  const std::string none = R"(0{"sid":"e","upgrades":[],"pingInterval":25000,"pingTimeout":20000})";
  const std::string announced = R"(0{"sid":"e","upgrades":[],"pingInterval":25000,"pingTimeout":20000,)"
                                R"("maxPayload":5000})";
  const struct {
    const std::string& open;
    std::size_t set;
    std::size_t limit;
    Source source;
  } cases[] = {
      {none, 0, 1'000'000, Source::assumed},      {none, 2'000'000, 2'000'000, Source::configured},
      {announced, 0, 5000, Source::announced},    {announced, 3000, 3000, Source::configured},
      {announced, 9000, 5000, Source::announced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open + " set " + std::to_string(c.set));
    Log log;
    std::size_t arrived = 0;
    run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto server = std::make_shared<HostileServer>(ex);
      server->open = c.open;
      asio::co_spawn(ex, server->run(), asio::detached);
      auto opt = fast_options(log);
      opt.max_event_bytes = c.set;
      sio::ServerLink link(ex, opt);
      co_await link.connect(server->url(), Json::object());
      // 42["e",<payload>]: 8 bytes around the payload.
      std::string payload = "\"" + std::string(c.limit - 8 - 2, 'x') + "\"";
      co_await link.emit_written("e", payload);
      payload.insert(1, "x");
      try {
        co_await link.emit_written("e", payload);
        ADD_FAILURE() << "refused nothing";
      } catch (const sio::OversizeEvent& e) {
        EXPECT_EQ(e.size(), c.limit + 1);
        EXPECT_EQ(e.limit(), c.limit);
        EXPECT_EQ(e.source(), c.source);
      }
      EXPECT_TRUE(co_await eventually([&] { return server->events_first == 1; }));
      arrived = server->events_first;
      EXPECT_TRUE(link.connected());
      co_await link.close();
      server->acceptor.close();
    });
    EXPECT_EQ(arrived, 1u);
    EXPECT_TRUE(log.lines.empty()) << log.all();
  }
}

TEST(ServerLink, MalformedOrOversizedFramesDropTheConnectionWithOneLineAndReconnect) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\x83\x01x", 3), "malformed data from the server (unknown WebSocket opcode 3)"},
      {std::string("\x81\x7F\x00\x00\x00\x00\x40\x00\x00\x00", 10),
       "malformed data from the server (WebSocket message larger than 65536 bytes)"},
      {HostileServer::frame("9oops"), "malformed packet from the server (unknown Engine.IO packet type)"},
  };
  for (const auto& [bad, reason] : cases) {
    SCOPED_TRACE(reason);
    Log log;
    run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto server = std::make_shared<HostileServer>(ex, bad);
      asio::co_spawn(ex, server->run(), asio::detached);
      auto opt = fast_options(log);
      opt.max_frame_bytes = 64 * 1024;
      sio::ServerLink link(ex, opt);
      co_await link.connect("http://127.0.0.1:" + std::to_string(server->acceptor.local_endpoint().port()),
                            Json::object());
      EXPECT_TRUE(co_await eventually([&] { return link.sid() == "s2"; }));
      co_await link.close();
      server->acceptor.close();
    });
    EXPECT_EQ(log.lines.size(), 2u) << log.all();
    EXPECT_TRUE(log.has("Server connection lost: " + reason + ". Reconnecting...")) << log.all();
    EXPECT_TRUE(log.has("Reconnected to server.")) << log.all();
  }
}
