// The sampling loops with a real event loop, and the worker under the real runtime with an
// emitter in place of the server link.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/runtime.hpp"
#include "fixture_tree.hpp"
#include "services/jetson/jetson_monitor.hpp"
#include "services/jetson/snapshot_mailbox.hpp"
#include "snapshot_keys.hpp"
#include "stdout_capture.hpp"
using edge_test::StdoutCapture;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

using snapshot_keys::GENERIC_ORDER;
using snapshot_keys::keys;
using snapshot_keys::NATIVE_ORDER;

const std::string NOT_INSTALLED =
    "[JetsonMonitor] jetson-telemetry not installed \u2014 falling back to sysinfo monitor.";
const std::string AVAILABLE =
    "[JetsonMonitor] jetson-telemetry available \u2014 starting Jetson Orin native monitor...";
const std::string GENERIC_START = "[JetsonMonitor] Starting sysinfo-based resource monitor...";

// An event loop on its own thread that receives the snapshots handed over.
class Loop {
 public:
  Loop() : thread_([this] { ctx_.run(); }) {}
  ~Loop() {
    guard_.reset();
    thread_.join();
  }
  asio::any_io_executor executor() { return ctx_.get_executor(); }
  services::jetson::MetricsCallback callback() {
    return [this](services::jetson::MetricsSnapshot s) {
      std::lock_guard lock(m_);
      on_loop_thread_ = on_loop_thread_ && std::this_thread::get_id() == thread_.get_id();
      snapshots_.push_back(std::move(s));
      cv_.notify_all();
    };
  }
  bool wait_for(std::size_t n, std::chrono::seconds timeout = 60s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return snapshots_.size() >= n; });
  }
  std::vector<Json> snapshots() {
    std::lock_guard lock(m_);
    return snapshots_;
  }
  bool all_on_loop_thread() {
    std::lock_guard lock(m_);
    return on_loop_thread_;
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ctx_.get_executor()};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Json> snapshots_;
  bool on_loop_thread_ = true;
  std::thread thread_;
};

TEST(SamplingLoops, WithoutTheBoardTheGenericLoopRunsOnOneSnapshotPerCycle) {
  fixture::TempDir dir("loop-generic");
  fixture::write_generic_tree(dir.path());
  StdoutCapture cap;
  Loop loop;
  std::stop_source stop;
  std::thread sampler([&] {
    services::jetson::run_native_loop(loop.callback(), loop.executor(), 0.02, {dir.path(), stop.get_token()});
  });
  ASSERT_TRUE(loop.wait_for(3));
  stop.request_stop();
  sampler.join();
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{NOT_INSTALLED, GENERIC_START}));
  for (const auto& s : loop.snapshots()) EXPECT_EQ(keys(s), GENERIC_ORDER);
  EXPECT_TRUE(loop.all_on_loop_thread());
}

// The fixture's CPU counters stand still: a figure measured over an interval is 0, while one
// measured since boot is the counters' own busy share.
TEST(SamplingLoops, AFirstSampleMeasuredOverAnIntervalIsNotTheAverageSinceBoot) {
  fixture::TempDir dir("loop-first-cpu");
  fixture::write_generic_tree(dir.path());
  for (const bool measure_first : {false, true}) {
    StdoutCapture cap;
    Loop loop;
    std::stop_source stop;
    services::jetson::MonitorOptions options{dir.path(), stop.get_token()};
    options.measure_first_cpu = measure_first;
    std::thread sampler(
        [&] { services::jetson::run_generic_loop(loop.callback(), loop.executor(), 0.05, options); });
    ASSERT_TRUE(loop.wait_for(1));
    stop.request_stop();
    sampler.join();
    const Json cpu = loop.snapshots().front()["cpu"];
    if (measure_first) {
      EXPECT_EQ(cpu["usage_percent"], 0.0);
      for (const auto& core : cpu["cores"]) EXPECT_EQ(core, 0.0);
    } else {
      EXPECT_GT(cpu["usage_percent"].get<double>(), 0.0) << cpu;
    }
  }
}

TEST(SamplingLoops, NativeLoopRunsUntilTheClientStops) {
  fixture::TempDir dir("loop-native");
  fixture::write_orin_tree(dir.path());
  StdoutCapture cap;
  Loop loop;
  std::thread sampler([&] {
    services::jetson::run_native_loop(loop.callback(), loop.executor(), 0.02, {dir.path(), {}});
  });
  ASSERT_TRUE(loop.wait_for(2));
  fs::remove(dir.path() / "proc/device-tree/compatible");  // the board's telemetry source goes away
  sampler.join();                                          // returns by itself, no fallback
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{AVAILABLE}));
  const auto snapshots = loop.snapshots();
  ASSERT_GE(snapshots.size(), 2u);
  for (const auto& s : snapshots) {
    EXPECT_EQ(keys(s), NATIVE_ORDER);
    EXPECT_EQ(s["cpu"]["cores"].size(), 4u);
    EXPECT_EQ(core::to_json_text(s["power"]),
              R"({"total_mw":6000,"rails":{"VDD_CPU_GPU_CV":2000,"VDD_SOC":1500}})");
    EXPECT_EQ(core::to_json_text(s["fan"]), R"({"speed_percent":40.0,"rpm":2150})");
  }
}

TEST(SamplingLoops, ClientThatCannotOpenFallsBackAndFailuresArePaced) {
  fixture::TempDir dir("loop-openfail");
  fixture::write_orin_tree(dir.path());
  fs::remove(dir.path() / "proc/stat");
  StdoutCapture cap;
  Loop loop;
  std::stop_source stop;
  std::thread sampler([&] {
    services::jetson::run_native_loop(loop.callback(), loop.executor(), 0.25, {dir.path(), stop.get_token()});
  });
  std::this_thread::sleep_for(600ms);
  stop.request_stop();
  sampler.join();
  const auto lines = cap.lines();
  const std::string missing =
      "cannot open " + (dir.path() / "proc/stat").string() + ": No such file or directory";
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], AVAILABLE);
  EXPECT_EQ(lines[1], "[JetsonMonitor] jetson-telemetry failed (" + missing +
                          ") \u2014 falling back to sysinfo monitor.");
  EXPECT_EQ(lines[2], GENERIC_START);
  // Each failed collection is followed by the full pause: at most one attempt per 0.25 s.
  EXPECT_LE(lines.size(), 3u + 3u);
  for (std::size_t i = 3; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], "[JetsonMonitor] sysinfo collection error: " + missing);
  EXPECT_TRUE(loop.snapshots().empty());
}

TEST(SamplingLoops, TheStopEndsALongPause) {
  fixture::TempDir dir("loop-stop");
  fixture::write_generic_tree(dir.path());
  StdoutCapture cap;
  Loop loop;
  std::stop_source stop;
  std::thread sampler([&] {
    services::jetson::run_generic_loop(loop.callback(), loop.executor(), 3600,
                                       {dir.path(), stop.get_token()});
  });
  ASSERT_TRUE(loop.wait_for(1));
  stop.request_stop();
  sampler.join();  // would hang for an hour if the pause ignored the stop
  EXPECT_EQ(loop.snapshots().size(), 1u);
}

// The worker under the runtime, with an emitter that records the events.
struct Recorder {
  std::vector<std::pair<std::string, Json>> events;
  std::function<void()> after_each;
  bool fail = false;
  // A send that takes this long, and fails once `closed` is set (a link being closed under it).
  std::chrono::milliseconds send_time{0};
  bool closed = false;
  int closed_under_send = 0;
  services::jetson::Emitter emitter() {
    return [this](std::string_view event, const Json& payload) -> asio::awaitable<void> {
      events.emplace_back(std::string(event), payload);
      if (after_each) after_each();
      if (fail) throw std::runtime_error("link closed");
      if (send_time.count() > 0) {
        co_await core::sleep_for(send_time);
        if (closed) {
          ++closed_under_send;
          throw std::runtime_error("link closed");
        }
      }
      co_return;
    };
  }
};

TEST(Worker, NativeMonitorEndsWhenTheClientStops) {
  fixture::TempDir dir("worker-native");
  fixture::write_orin_tree(dir.path());
  Recorder rec;
  rec.after_each = [&] {
    if (rec.events.size() == 3) fs::remove(dir.path() / "proc/device-tree/compatible");
  };
  const Json cfg = Json::parse(R"({"server_url": "http://127.0.0.1:1", "jetsonMonitorInterval": "0.02"})");
  StdoutCapture cap;
  int status = -1;
  {
    core::Runtime rt;
    status = rt.run([&]() {
      return services::jetson::run_jetson_monitor_with(rec.emitter(), &cfg, {dir.path(), {}});
    });
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(cap.lines(),
            (std::vector<std::string>{"[JetsonMonitor] Monitor starting (interval=0.02s)...", AVAILABLE}));
  ASSERT_GE(rec.events.size(), 3u);
  for (const auto& [name, payload] : rec.events) {
    EXPECT_EQ(name, "ioController:metrics");
    EXPECT_EQ(keys(payload), std::vector<std::string>{"data"});
    EXPECT_EQ(keys(payload["data"]), NATIVE_ORDER);
  }
}

TEST(Worker, GenericMonitorSendsUntilCancelledAndTheProcessStopsPromptly) {
  fixture::TempDir dir("worker-generic");
  fixture::write_generic_tree(dir.path());
  for (bool failing : {false, true}) {
    Recorder rec;
    rec.fail = failing;
    const Json cfg = Json::parse(R"({"jetsonMonitorInterval": 0.02})");
    StdoutCapture cap;
    int status = -1;
    {
      core::Runtime rt;
      status = rt.run([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        core::Event enough(co_await asio::this_coro::executor);
        rec.after_each = [&] {
          if (rec.events.size() == 3) enough.set();
        };
        // Arguments as named values: GCC 12 destroys brace-initialised temporaries of a
        // co_await expression twice.
        services::jetson::MonitorOptions options{dir.path(), {}};
        services::jetson::Emitter emit = rec.emitter();
        co_await (services::jetson::run_jetson_monitor_with(std::move(emit), &cfg, std::move(options)) ||
                  enough.wait());
      });
    }  // the pool is joined here: the sampling thread has ended
    EXPECT_EQ(status, 0);
    const auto lines = cap.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"[JetsonMonitor] Monitor starting (interval=0.02s)...", NOT_INSTALLED,
                                        GENERIC_START}));
    // A failed emit costs its snapshot and one line; sampling goes on.
    const std::size_t error_lines = lines.size() - 3;
    if (failing) {
      EXPECT_GE(error_lines, 2u);
      for (std::size_t i = 3; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], "[JetsonMonitor] Error emitting metrics: link closed");
    } else {
      EXPECT_EQ(error_lines, 0u);
    }
    ASSERT_GE(rec.events.size(), 3u);
    for (const auto& [name, payload] : rec.events) {
      EXPECT_EQ(keys(payload), std::vector<std::string>{"data"});
      EXPECT_EQ(keys(payload["data"]), GENERIC_ORDER);
    }
  }
}

// As at the service's orderly stop: the worker ends, then the link is closed while sends are
// still under way (before the stop cancels them). Those sends fail, and print nothing.
TEST(Worker, SendsCutShortByTheOrderlyStopPrintNothing) {
  fixture::TempDir dir("worker-stop");
  fixture::write_generic_tree(dir.path());
  Recorder rec;
  rec.send_time = 100ms;
  const Json cfg = Json::parse(R"({"jetsonMonitorInterval": 0.01})");
  StdoutCapture cap;
  {
    core::Runtime rt;
    rt.run([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      core::Event enough(co_await asio::this_coro::executor);
      rec.after_each = [&] {
        if (rec.events.size() == 5) enough.set();
      };
      services::jetson::MonitorOptions options{dir.path(), {}};
      services::jetson::Emitter emit = rec.emitter();
      co_await (services::jetson::run_jetson_monitor_with(std::move(emit), &cfg, std::move(options)) ||
                enough.wait());
      rec.closed = true;                // the start-up closes the link ...
      co_await core::sleep_for(300ms);  // ... which takes a moment; the sends fail meanwhile
    });
  }
  const auto lines = cap.lines();
  ASSERT_GE(rec.events.size(), 5u);
  ASSERT_GT(rec.closed_under_send, 0);  // the case this test is about did happen
  EXPECT_EQ(lines, (std::vector<std::string>{"[JetsonMonitor] Monitor starting (interval=0.01s)...",
                                             NOT_INSTALLED, GENERIC_START}));
}

TEST(Worker, UnusableIntervalFailsBeforeAnythingStarts) {
  for (const char* cfg_text : {R"({"jetsonMonitorInterval": "abc"})", R"({"jetsonMonitorInterval": -1})"}) {
    const Json cfg = Json::parse(cfg_text);
    Recorder rec;
    StdoutCapture cap;
    std::string failure;
    {
      core::Runtime rt;
      rt.run([&]() -> asio::awaitable<void> {
        services::jetson::Emitter emit = rec.emitter();
        try {
          co_await services::jetson::run_jetson_monitor_with(std::move(emit), &cfg,
                                                             services::jetson::MonitorOptions());
        } catch (const std::exception& e) {
          failure = e.what();
        }
      });
    }
    EXPECT_TRUE(cap.lines().empty()) << cfg_text;
    EXPECT_TRUE(rec.events.empty());
    EXPECT_NE(failure.find("jetsonMonitorInterval"), std::string::npos) << failure;
  }
}

}  // namespace

namespace {

asio::awaitable<void> deliver_then_stop(std::shared_ptr<services::jetson::SnapshotMailbox> box,
                                        services::jetson::MetricsCallback cb) {
  co_await services::jetson::deliver_snapshots(std::move(box), std::move(cb));
}

}  // namespace

// The mailbox hands snapshots to the loop in the order they were put, also those put while
// the loop was delivering; when the loop stops taking them, a put fails instead of growing.
TEST(SnapshotMailbox, DeliversInOrderOnTheLoopAndRefusesBeyondItsBound) {
  auto box = std::make_shared<services::jetson::SnapshotMailbox>();
  std::vector<Json> got;
  std::thread::id loop_thread;
  asio::io_context ctx;
  services::jetson::MetricsCallback cb = [&](services::jetson::MetricsSnapshot s) {
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    got.push_back(std::move(s));
    if (got.size() == 2) box->put(Json{{"extra", true}});  // put during a delivery
    if (got.size() == 201) ctx.stop();
  };
  asio::co_spawn(ctx, deliver_then_stop(box, cb), asio::detached);
  std::thread sampler([&] {
    for (int i = 0; i < 200; ++i) {
      for (;;) {
        try {
          box->put(Json{{"n", i}});
          break;
        } catch (const std::runtime_error&) {
          std::this_thread::sleep_for(1ms);  // the loop is behind: try again
        }
      }
    }
  });
  loop_thread = std::this_thread::get_id();
  ctx.run_for(60s);
  sampler.join();
  ASSERT_EQ(got.size(), 201u);
  std::vector<int> sampler_order;
  for (const auto& j : got)
    if (j.contains("n")) sampler_order.push_back(j["n"].get<int>());
  ASSERT_EQ(sampler_order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(sampler_order[static_cast<std::size_t>(i)], i);

  services::jetson::SnapshotMailbox idle;
  for (std::size_t i = 0; i < services::jetson::SnapshotMailbox::MAX_WAITING; ++i) idle.put(Json::object());
  EXPECT_THROW(idle.put(Json::object()), std::runtime_error);
  EXPECT_EQ(idle.take().size(), services::jetson::SnapshotMailbox::MAX_WAITING);
  idle.put(Json::object());  // room again once taken
}
