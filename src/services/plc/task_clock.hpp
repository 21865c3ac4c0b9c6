#pragma once
// The console and the clock that the PLC bridge's tasks are given: device tasks, the live-host
// watch and the network monitor write their lines to a ConsoleSink and take their time and
// their timed waits from a TaskClock. The process's own are standard output and the loop's
// steady clock; tests put a console that keeps its lines and a clock that they move.
//
// Thread: event loop only.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <string_view>

#include "core/runtime.hpp"

namespace services::plc {

// Where a task's console lines go: one whole line per call.
class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  virtual void line(std::string_view text) = 0;
};
// Standard output, a line at a time (core::print_line). Never destroyed.
ConsoleSink& process_console();

// The clock of a task's timed waits and of its sense of "now". arm() sets `timer` to end its
// wait `d` from now; once that wait has completed with `ec`, elapsed() tells whether the time
// ran out, as opposed to a wait that was cut short or cancelled. Every armed timer is asked
// once.
class TaskClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~TaskClock() = default;
  virtual time_point now() const = 0;
  virtual void arm(boost::asio::steady_timer& timer, std::chrono::steady_clock::duration d) = 0;
  virtual bool elapsed(boost::asio::steady_timer& timer, boost::system::error_code ec) = 0;
};
// The loop's steady clock. Never destroyed.
TaskClock& steady_task_clock();

// Sleeps `d` on `clock`; throws operation_aborted when the task is cancelled meanwhile.
boost::asio::awaitable<void> sleep_on(TaskClock& clock, std::chrono::steady_clock::duration d);
// Event::wait_for on `clock`: true once `event` is set (at once when it already is), false when
// `d` ran out first; throws operation_aborted when the task is cancelled meanwhile.
boost::asio::awaitable<bool> wait_on(TaskClock& clock, core::Event& event,
                                     std::chrono::steady_clock::duration d);

}  // namespace services::plc
