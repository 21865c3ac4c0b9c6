#include "core/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <csignal>

#include "core/console.hpp"
#include "core/failure.hpp"

namespace core {

namespace {
Runtime* g_current = nullptr;
}

Event::Event(asio::any_io_executor ex) : timer_(ex, std::chrono::steady_clock::time_point::max()) {}

void Event::set() {
  if (set_) return;
  set_ = true;
  timer_.cancel();
}

awaitable<void> Event::wait() {
  while (!set_) {
    boost::system::error_code ec;  // set or cancelled: told apart below
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (set_) break;
    if (is_cancelled(co_await asio::this_coro::cancellation_state))
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

awaitable<bool> Event::wait_for(std::chrono::steady_clock::duration timeout) {
  if (set_) co_return true;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(timer_.get_executor(), timeout);
  co_await (wait() || deadline.async_wait(asio::use_awaitable));
  co_return set_;
}

Task::Task(asio::any_io_executor ex, std::string name) : name_(std::move(name)), done_(ex) {}

void Task::cancel() {
  if (done()) return;
  cancel_requested_ = true;
  signal_.emit(asio::cancellation_type::terminal);
}

TaskRegistry::TaskRegistry(asio::any_io_executor ex) : ex_(std::move(ex)) {}

TaskPtr TaskRegistry::spawn(awaitable<void> body, std::string name) {
  auto task = std::make_shared<Task>(ex_, std::move(name));
  tasks_.push_back(task);
  auto it = std::prev(tasks_.end());
  asio::co_spawn(ex_, std::move(body),
                 asio::bind_cancellation_slot(task->signal_.slot(), [this, task, it](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& se) {
                       if (task->cancel_requested_ && se.code() == asio::error::operation_aborted)
                         task->cancelled_end_ = true;
                       else
                         task->error_ = e;
                     } catch (...) {
                       task->error_ = e;
                     }
                     if (task->error_ && on_failure) on_failure(*task, task->error_);
                   }
                   tasks_.erase(it);
                   task->done_.set();
                 }));
  return task;
}

void TaskRegistry::cancel_all() {
  // Copy: cancelling may complete a task synchronously later and erase it from the list.
  std::vector<TaskPtr> snapshot(tasks_.begin(), tasks_.end());
  for (auto& t : snapshot) t->cancel();
}

awaitable<void> TaskRegistry::join_all() {
  while (!tasks_.empty()) {
    TaskPtr t = tasks_.front();
    co_await t->join();
  }
}

Runtime::Runtime(std::size_t pool_threads) : ctx_(1), pool_(pool_threads), tasks_(ctx_.get_executor()) {
  g_current = this;
  tasks_.on_failure = [](const Task& t, std::exception_ptr e) {
    print_error_line("Task " + t.name() + " failed: " + failure_text(e));
  };
}

Runtime::~Runtime() {
  pool_.stop();
  pool_.join();
  if (g_current == this) g_current = nullptr;
}

Runtime& Runtime::current() { return *g_current; }

int Runtime::run(std::function<awaitable<void>()> main) {
  bool interrupted = false;
  bool stopping = false;
  bool finished = false;
  int status = 0;

  asio::signal_set signals(ctx_, SIGINT);
  auto main_task = std::make_shared<Task>(ctx_.get_executor(), "main");
  TaskRegistry main_registry(ctx_.get_executor());
  main_registry.on_failure = [&status](const Task&, std::exception_ptr e) {
    status = 1;
    print_error_line("Fatal: " + failure_text(e));
  };
  TaskPtr main_handle = main_registry.spawn(main(), "main");

  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& ec, int) {
        if (ec || finished) return;
        if (!interrupted) {
          interrupted = true;
          main_handle->cancel();
        } else if (stopping) {
          tasks_.cancel_all();  // a further interrupt cuts the clean-up short
        }
        signals.async_wait(on_signal);
      };
  signals.async_wait(on_signal);

  asio::co_spawn(
      ctx_,
      [&]() -> awaitable<void> {
        co_await main_handle->join();
        stopping = true;
        stop_.request_stop();
        tasks_.cancel_all();
        co_await tasks_.join_all();
        finished = true;
        boost::system::error_code ignored;
        signals.cancel(ignored);
      },
      asio::detached);

  ctx_.run();
  pool_.join();
  if (interrupted) return 130;
  return status;
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace core
