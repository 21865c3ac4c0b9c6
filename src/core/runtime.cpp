/*
 * Runs a program's coroutines on one event loop and brings them to an orderly stop. Runtime::run
 * spawns the main task, waits for it to end, then cancels and joins what remains in the shared
 * registry before the loop runs dry and the pool is joined. Each Task carries a cancellation
 * signal and an Event that is set at its end, which is what joining waits for. The loop also
 * handles SIGINT and reports to the service manager. Events, tasks and registries use no locks, so
 * they belong to the loop thread.
 */
#include "core/runtime.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "core/console.hpp"
#include "core/failure.hpp"

namespace core {

namespace {
Runtime* g_current = nullptr;
}

// The timer serves only as something to wait on: it is set never to expire, and set() wakes the
// waiters by cancelling it.
Event::Event(asio::any_io_executor ex) : timer_(ex, std::chrono::steady_clock::time_point::max()) {}

void Event::set() {
  if (set_) return;
  set_ = true;
  timer_.cancel();
}

// The timer wait ends the same way for set() and for a cancelled task, so the flag is checked
// first and the cancellation state second. An event that is already set returns without waiting.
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
  // Whichever side finishes first cancels the other.
  co_await (wait() || deadline.async_wait(asio::use_awaitable));
  // Reads the flag, not which side won, so an event set just as the time runs out still counts.
  co_return set_;
}

Task::Task(asio::any_io_executor ex, std::string name) : name_(std::move(name)), done_(ex) {}

void Task::cancel() {
  if (done()) return;
  // Recorded before the signal goes out, because the completion handler in spawn needs it to
  // recognise a requested end.
  cancel_requested_ = true;
  signal_.emit(asio::cancellation_type::terminal);
}

TaskRegistry::TaskRegistry(asio::any_io_executor ex) : ex_(std::move(ex)) {}

// The completion handler holds the task pointer, so the task and its signal live until the body
// ends even if the caller drops the handle. It also captures this, so the registry must outlive
// its tasks.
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
                       // Both conditions are needed: operation_aborted without a cancel request,
                       // for instance from a closed socket, is recorded as a failure.
                       if (task->cancel_requested_ && se.code() == asio::error::operation_aborted)
                         task->cancelled_end_ = true;
                       else
                         task->error_ = e;
                     } catch (...) {
                       task->error_ = e;
                     }
                     if (task->error_ && on_failure) on_failure(*task, task->error_);
                   }
                   // The list entry goes before joiners are woken, so join_all finds the next task
                   // at the front when it resumes.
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
  // Looks at the front afresh each round, so tasks spawned during the wait are joined too. The
  // local pointer keeps the task alive after its entry is erased.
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
  // Drops pool work that has not started; join then waits for what is already running.
  pool_.stop();
  pool_.join();
  if (g_current == this) g_current = nullptr;
}

// Requires a living Runtime; running() is the variant that may return null.
Runtime& Runtime::current() { return *g_current; }
Runtime* Runtime::running() noexcept { return g_current; }

bool notify_service_manager(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t len = std::strlen(name);
  if (len >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, name, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // Non-blocking, so a full receiver makes the send fail instead of stalling the loop.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // Counts exactly the bytes of the name, since trailing zeros would become part of an abstract
  // name: "@svc" is sent as a zero byte and "svc", length 4.
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                    addr_len);
  } while (sent < 0 && errno == EINTR);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

std::optional<std::chrono::microseconds> service_watchdog_interval() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr || *usec == '\0') return std::nullopt;
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr && *pid != '\0') {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(pid, &end, 10);
    if (errno != 0 || *end != '\0' || value != static_cast<long long>(::getpid())) return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  // strtoull accepts a minus sign and wraps the value, hence the separate sign test below.
  const unsigned long long value = std::strtoull(usec, &end, 10);
  // A zero, malformed or absurd interval (over a day) is no watchdog.
  if (errno != 0 || *end != '\0' || usec[0] == '-' || value == 0 || value > 86'400'000'000ULL)
    return std::nullopt;
  return std::chrono::microseconds(value);
}

int Runtime::run(std::function<awaitable<void>()> main) {
  bool interrupted = false;
  bool stopping = false;
  bool finished = false;
  int status = 0;

  asio::signal_set signals(ctx_, SIGINT);
  auto main_task = std::make_shared<Task>(ctx_.get_executor(), "main");
  // Main has a registry of its own, so that cancelling and joining tasks_ during the stop leaves
  // it out.
  TaskRegistry main_registry(ctx_.get_executor());
  main_registry.on_failure = [&status](const Task&, std::exception_ptr e) {
    status = 1;
    print_error_line("Fatal: " + failure_text(e));
  };
  TaskPtr main_handle = main_registry.spawn(main(), "main");

  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& ec, int) {
        if (ec || finished) return;
        // The first interrupt cancels main. Another one while main is still winding down has no
        // effect; only once stopping is set does it reach the remaining tasks.
        if (!interrupted) {
          interrupted = true;
          main_handle->cancel();
        } else if (stopping) {
          tasks_.cancel_all();  // a further interrupt cuts the clean-up short
        }
        signals.async_wait(on_signal);
      };
  signals.async_wait(on_signal);

  // The watchdog's keep-alive comes from this loop: when a step of the loop stalls, it stops.
  asio::steady_timer watchdog(ctx_);
  std::function<void(const boost::system::error_code&)> on_watchdog;
  if (const auto interval = service_watchdog_interval();
      interval && std::getenv("NOTIFY_SOCKET") != nullptr) {
    // Half the interval leaves room for a late tick: 30 seconds gives one message every 15.
    const auto period = *interval / 2;
    on_watchdog = [&, period](const boost::system::error_code& ec) {
      if (ec || finished) return;
      notify_service_manager("WATCHDOG=1");
      watchdog.expires_after(period);
      watchdog.async_wait(on_watchdog);
    };
    // The direct call sends the first message and arms the timer.
    on_watchdog({});
  }

  // This coroutine drives the stop. Its order matters: main ends first, then the stop token and
  // the cancellations go out, and only after all tasks have ended are the signal and watchdog
  // waits released.
  asio::co_spawn(
      ctx_,
      [&]() -> awaitable<void> {
        co_await main_handle->join();
        stopping = true;
        notify_service_manager("STOPPING=1");
        stop_.request_stop();
        tasks_.cancel_all();
        co_await tasks_.join_all();
        // Set before the cancels, so a handler already queued without an error does not arm itself
        // again and keep the loop alive.
        finished = true;
        boost::system::error_code ignored;
        signals.cancel(ignored);
        watchdog.cancel();
      },
      asio::detached);

  // Returns once no work is left on the loop; until then the handlers use this function's locals
  // by reference.
  ctx_.run();
  pool_.join();
  // An interrupt takes precedence over a failure of main.
  if (interrupted) return 130;
  return status;
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace core
