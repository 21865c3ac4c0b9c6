#include "services/plc/task_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

}  // namespace services::plc
