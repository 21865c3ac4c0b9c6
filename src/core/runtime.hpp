#pragma once
// The event-loop runtime shared by both programs.
//
// One io_context runs on the main thread and every coroutine runs there; data owned by
// the loop takes no lock. Blocking work goes to the runtime's thread pool (run_blocking)
// and resumes on the loop.
//
// Cancellation: every spawned Task has its own cancellation signal. Task::cancel() emits
// a terminal cancellation, which makes the task's pending wait throw operation_aborted;
// after that every further co_await of the task throws at once until it calls
// `co_await asio::this_coro::reset_cancellation_state()`. A second cancel() then
// interrupts the clean-up's wait. Tell a cancellation from a failure with
// `core::is_cancelled(co_await asio::this_coro::cancellation_state)`, never by the error
// code alone (a closed socket also gives operation_aborted). Note that co_await of any
// awaitable, a helper coroutine included, throws at once in a cancelled task.
#include <boost/asio.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/blocking.hpp"

namespace core {

namespace asio = boost::asio;
template <class T = void>
using awaitable = asio::awaitable<T>;

// A one-shot event on the loop: set() wakes every waiter, now and later. Loop thread only.
class Event {
 public:
  explicit Event(asio::any_io_executor ex);
  void set();
  bool is_set() const noexcept { return set_; }
  // Returns once set; throws operation_aborted when the waiting task is cancelled.
  awaitable<void> wait();
  // True when set within `timeout`, false when the time ran out.
  awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

// Handle of one spawned task. Loop thread only.
class Task {
 public:
  Task(asio::any_io_executor ex, std::string name);
  const std::string& name() const noexcept { return name_; }
  // Interrupts the task's current wait once (terminal cancellation). No effect once done.
  void cancel();
  bool done() const noexcept { return done_.is_set(); }
  // The failure that ended the task, if any (a cancellation is not recorded here).
  std::exception_ptr error() const noexcept { return error_; }
  bool was_cancelled() const noexcept { return cancelled_end_; }
  // Waits until the task has ended. Never rethrows the task's failure.
  awaitable<void> join() { return done_.wait(); }

 private:
  friend class TaskRegistry;
  std::string name_;
  asio::cancellation_signal signal_;
  Event done_;
  std::exception_ptr error_;
  bool cancelled_end_ = false;
  bool cancel_requested_ = false;
};
using TaskPtr = std::shared_ptr<Task>;

// Every task spawned through the registry is kept until it ends, so that the orderly stop
// can cancel all pending tasks and wait for each of them.
class TaskRegistry {
 public:
  explicit TaskRegistry(asio::any_io_executor ex);
  TaskPtr spawn(awaitable<void> body, std::string name = {});
  void cancel_all();
  awaitable<void> join_all();
  std::size_t pending() const noexcept { return tasks_.size(); }
  // Called with a task's failure that escaped its body (not for cancellations).
  std::function<void(const Task&, std::exception_ptr)> on_failure;

 private:
  asio::any_io_executor ex_;
  std::list<TaskPtr> tasks_;
};

class Runtime {
 public:
  explicit Runtime(std::size_t pool_threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime of this process (the one most recently constructed and not yet destroyed).
  static Runtime& current();
  // The same, or null where no runtime runs (a test that drives an io_context of its own).
  static Runtime* running() noexcept;

  asio::io_context& context() noexcept { return ctx_; }
  asio::any_io_executor executor() { return ctx_.get_executor(); }
  asio::thread_pool& pool() noexcept { return pool_; }
  TaskRegistry& tasks() noexcept { return tasks_; }
  // Requested when the orderly stop begins; blocking loops on pool threads watch it.
  std::stop_token stop_token() const noexcept { return stop_.get_token(); }

  // Runs `main` as the main task until it ends. The first SIGINT cancels it. Then every
  // task still in the registry is cancelled and awaited (a further SIGINT cancels their
  // clean-up again), the stop token is requested and the pool joined.
  // Returns the exit status: 130 after an interrupt, 1 when `main` failed, otherwise 0.
  // Under a service manager with a watchdog, the loop itself sends WATCHDOG=1 at half the
  // interval until the orderly stop has ended, so a stalled loop gets the process restarted;
  // STOPPING=1 goes out when the orderly stop begins.
  int run(std::function<awaitable<void>()> main);

 private:
  asio::io_context ctx_;
  asio::thread_pool pool_;
  TaskRegistry tasks_;
  std::stop_source stop_;
};

// Tells the service manager about the process (its notification protocol: one datagram of
// "KEY=VALUE" lines to the Unix socket named by $NOTIFY_SOCKET, an abstract socket when the
// name starts with '@'). Without NOTIFY_SOCKET nothing is sent. Never blocks; returns true when
// the datagram went out. Any thread.
bool notify_service_manager(std::string_view state);

// The watchdog interval the service manager expects of this process ($WATCHDOG_USEC, when
// $WATCHDOG_PID is unset or names this process), or nothing.
std::optional<std::chrono::microseconds> service_watchdog_interval();

// Sleeps on the loop; throws operation_aborted when the task is cancelled.
awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// True when the task whose cancellation state this is has been asked to cancel:
//   if (core::is_cancelled(co_await asio::this_coro::cancellation_state)) ...
inline bool is_cancelled(const asio::cancellation_state& cs) noexcept {
  return cs.cancelled() != asio::cancellation_type::none;
}

// Runs the coroutine `work` on the runtime's pool and resumes the caller on its own executor
// with the result (or the exception). A cancellation of the caller is not passed on: the work
// runs to its end (keep it short), and the caller meets its cancellation at its next wait.
// (Passed on, Asio delivers it on another pool thread, and a value-returning coroutine that
// it reaches just as the work ends throws out of the pool thread, which ends the process.)
template <class T>
awaitable<T> on_pool(awaitable<T> work) {
  co_return co_await asio::co_spawn(
      Runtime::current().pool().get_executor(), std::move(work),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Runs a blocking call on the runtime's pool (run_blocking_on, core/blocking.hpp).
template <class F>
auto run_blocking(F fn) -> awaitable<std::invoke_result_t<F>> {
  co_return co_await run_blocking_on(Runtime::current().pool().get_executor(), std::move(fn));
}

}  // namespace core
