#include "services/jetson/jetson_monitor.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>

#include "core/console.hpp"
#include "core/failure.hpp"
#include "core/runtime.hpp"
#include "services/jetson/snapshot_mailbox.hpp"

namespace services::jetson {

namespace asio = boost::asio;

namespace {

double parse_decimal(const std::string& text) {
  std::string_view t(text);
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (first != last && *first == '+') ++first;
  double v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (t.empty() || ec != std::errc{} || ptr != last)
    throw std::invalid_argument("jetsonMonitorInterval is not a number: '" + text + "'");
  return v;
}

// What run_jetson_monitor shares with the posts of its sampling thread. Loop thread only;
// the sampling thread holds it only weakly (through the callback and its completion post),
// so that once the worker has ended every later hand-over finds it gone and is dropped.
struct MonitorState {
  MonitorState(asio::any_io_executor ex, Emitter e)
      : emit(std::make_shared<const Emitter>(std::move(e))), finished(ex) {}
  std::shared_ptr<const Emitter> emit;
  std::shared_ptr<std::size_t> pending = std::make_shared<std::size_t>(0);  // forwarding tasks alive
  // Set when the worker ends: the orderly stop closes the link next.
  std::shared_ptr<bool> stopping = std::make_shared<bool>(false);
  core::Event finished;
  std::exception_ptr failure;  // of the sampling loop
};

// Sets the flag when the scope that holds it ends, however it ends.
class SetOnExit {
 public:
  explicit SetOnExit(std::shared_ptr<bool> flag) : flag_(std::move(flag)) {}
  ~SetOnExit() { *flag_ = true; }
  SetOnExit(const SetOnExit&) = delete;
  SetOnExit& operator=(const SetOnExit&) = delete;

 private:
  std::shared_ptr<bool> flag_;
};

// One forwarding task: on_metrics, counted in `pending` for as long as it lives.
asio::awaitable<void> forward(std::shared_ptr<std::size_t> pending, std::shared_ptr<const Emitter> emit,
                              MetricsSnapshot snapshot, std::shared_ptr<const bool> stopping) {
  struct Count {
    std::shared_ptr<std::size_t> n;
    ~Count() { --*n; }
  } count{std::move(pending)};
  co_await on_metrics(std::move(emit), std::move(snapshot), std::move(stopping));
}

}  // namespace

double monitor_interval(const core::Json* config) {
  double v = MONITOR_INTERVAL;
  if (config && config->is_object()) {
    auto it = config->find("jetsonMonitorInterval");
    if (it != config->end()) {
      const core::Json& j = *it;
      if (j.is_boolean())
        v = j.get<bool>() ? 1.0 : 0.0;
      else if (j.is_number())
        v = j.get<double>();
      else if (j.is_string())
        v = parse_decimal(j.get<std::string>());
      else
        throw std::invalid_argument("jetsonMonitorInterval is not a number: " + core::to_json_text(j));
    }
  }
  if (!std::isfinite(v) || v <= 0) {
    const std::string shown = std::isnan(v)   ? "nan"
                              : std::isinf(v) ? (v > 0 ? "inf" : "-inf")
                                              : core::format_double(v);
    throw std::invalid_argument(
        "jetsonMonitorInterval must be a finite number of seconds greater than zero, not " + shown);
  }
  return v;
}

asio::awaitable<void> on_metrics(std::shared_ptr<const Emitter> emit, MetricsSnapshot snapshot,
                                 std::shared_ptr<const bool> stopping) {
  core::Json payload = core::Json::object();
  payload["data"] = std::move(snapshot);
  std::exception_ptr failure;
  try {
    co_await (*emit)(METRICS_EVENT, payload);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (core::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return;  // shutting down
  if (stopping && *stopping) co_return;  // the link closed under the send at the orderly stop
  core::print_line("[JetsonMonitor] Error emitting metrics: " + core::failure_text(failure));
}

asio::awaitable<void> run_jetson_monitor_with(Emitter emit, const core::Json* config,
                                              MonitorOptions options) {
  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  const double interval = std::min(monitor_interval(config), options.max_interval);
  if (!options.stop.stop_possible()) options.stop = core::Runtime::current().stop_token();

  auto state = std::make_shared<MonitorState>(loop, std::move(emit));
  const std::weak_ptr<MonitorState> weak = state;
  // However the worker ends (returned, failed, cancelled), the link is closed next.
  const SetOnExit mark_stopping(state->stopping);
  // Each snapshot is sent by a task of its own in the runtime's registry, so that the
  // orderly stop cancels and awaits the sends still under way.
  MetricsCallback on_metrics_cb = [weak](MetricsSnapshot snapshot) {
    auto st = weak.lock();
    if (!st) return;  // the worker has ended: nobody sends any more
    if (*st->pending >= MAX_PENDING_SENDS) {
      core::print_line("[JetsonMonitor] Error emitting metrics: " + std::to_string(*st->pending) +
                       " sends still waiting for the link; sample dropped");
      return;
    }
    ++*st->pending;
    core::Runtime::current().tasks().spawn(forward(st->pending, st->emit, std::move(snapshot), st->stopping),
                                           "on_metrics");
  };

  core::print_line("[JetsonMonitor] Monitor starting (interval=" + core::format_double(interval) + "s)...");

  // The snapshots come to the loop through a mailbox, taken by a task of the loop's own;
  // it ends with the worker.
  options.mailbox = std::make_shared<SnapshotMailbox>();
  const core::TaskPtr delivery = core::Runtime::current().tasks().spawn(
      deliver_snapshots(options.mailbox, on_metrics_cb), "deliver_snapshots");
  struct EndDelivery {
    core::TaskPtr task;
    ~EndDelivery() { task->cancel(); }
  } end_delivery{delivery};

  asio::post(core::Runtime::current().pool(), [on_metrics_cb, loop, interval, options, weak]() {
    std::exception_ptr failure;
    try {
      run_native_loop(on_metrics_cb, loop, interval, options);
    } catch (...) {
      failure = std::current_exception();
    }
    asio::post(loop, [weak, failure]() {
      if (auto st = weak.lock()) {
        st->failure = failure;
        st->finished.set();
      }
    });
  });

  // A cancellation ends this wait (and the worker) at once; the sampling thread goes on
  // until the runtime's stop, and what it hands over from now on is dropped. Sends already
  // handed to their tasks have given their events to the link by the time this returns.
  co_await state->finished.wait();
  if (state->failure) std::rethrow_exception(state->failure);
}

}  // namespace services::jetson
