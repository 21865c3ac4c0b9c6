/*
 * Gives tasks standard output and the steady clock, and builds the sleep and the event wait on
 * whichever TaskClock is passed in. Both waits arm a timer, await it and then let the clock's
 * elapsed() judge how the wait ended, instead of reading the error code themselves. A wait that
 * neither ran out nor saw its event ends as operation_aborted.
 */
#include "services/plc/task_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <variant>

#include "core/console.hpp"

namespace services::plc {

namespace asio = boost::asio;

namespace {

class StdoutConsole final : public ConsoleSink {
 public:
  void line(std::string_view text) override { core::print_line(text); }
};

class SteadyTaskClock final : public TaskClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void arm(asio::steady_timer& timer, std::chrono::steady_clock::duration d) override {
    timer.expires_after(d);
  }
  bool elapsed(asio::steady_timer&, boost::system::error_code ec) override { return !ec; }
};

}  // namespace

ConsoleSink& process_console() {
  // The object is left on the heap on purpose, so the reference still works while other statics
  // are being destroyed at exit.
  static ConsoleSink& console = *new StdoutConsole();
  return console;
}

TaskClock& steady_task_clock() {
  static TaskClock& clock = *new SteadyTaskClock();
  return clock;
}

asio::awaitable<void> sleep_on(TaskClock& clock, std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  clock.arm(timer, d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!clock.elapsed(timer, ec)) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<bool> wait_on(TaskClock& clock, core::Event& event, std::chrono::steady_clock::duration d) {
  if (event.is_set()) co_return true;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer end(co_await asio::this_coro::executor);
  clock.arm(end, d);
  // A cancellation ends both waits: the event's wait fails and the timer's ends without its
  // time having run out. The clock is asked about the timer in every case.
  boost::system::error_code ec = asio::error::operation_aborted;  // unless the timer's wait ended first
  std::exception_ptr failure;
  try {
    const auto first = co_await (event.wait() || end.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) ec = std::get<0>(std::get<1>(first));
  } catch (...) {
    failure = std::current_exception();
  }
  // Asked before the rethrow below, so that an armed timer is put to the clock even when the wait
  // failed.
  const bool ran_out = clock.elapsed(end, ec);
  if (failure) std::rethrow_exception(failure);
  // The event is looked at before the time: if it was set while the timer's end was still being
  // delivered, the caller gets true, not false.
  if (event.is_set()) co_return true;
  if (!ran_out) throw boost::system::system_error(asio::error::operation_aborted);
  co_return false;
}

}  // namespace services::plc
