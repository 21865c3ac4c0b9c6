/*
 * Tests a coroutine runtime on Boost.Asio: run takes a function that returns the main coroutine,
 * drives it, drains the tasks it spawned and returns a status. The free coroutines are the bodies
 * the tests run; they report through references to locals of the test, which are still alive
 * because run returns only after pending tasks have ended. The one-hour waits are there to be
 * interrupted: if a cancellation were lost, the test would hang rather than pass.
 */
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Spawned bodies are free coroutines: a lambda coroutine's captures would die with the
// temporary closure while the coroutine is still suspended.
core::awaitable<void> wait_then_clean_up(std::vector<std::string>& log) {
  // co_await is not allowed inside a catch handler, so the exception is kept here, the clean-up
  // waits outside the handler, and the rethrow at the end lets the task still count as cancelled.
  std::exception_ptr caught;
  try {
    co_await core::sleep_for(1h);
  } catch (...) {
    caught = std::current_exception();
  }
  // Read before the reset, which would wipe the record of the cancellation.
  log.push_back(core::is_cancelled(co_await asio::this_coro::cancellation_state) ? "cancelled" : "failed");
  co_await asio::this_coro::reset_cancellation_state();
  co_await core::sleep_for(10ms);  // the clean-up's own wait is not interrupted
  log.push_back("cleaned up");
  std::rethrow_exception(caught);
}

core::awaitable<void> clean_up_forever(std::vector<std::string>& log) {
  try {
    co_await core::sleep_for(1h);
  } catch (...) {
  }
  // The reset lets the coroutine wait again, but also lets it receive the next cancellation, which
  // then ends the second wait.
  co_await asio::this_coro::reset_cancellation_state();
  try {
    co_await core::sleep_for(1h);
    log.push_back("cleanup finished");
  } catch (...) {
    log.push_back("cleanup interrupted");
  }
}

core::awaitable<void> count_when_ended(int& ended) {
  try {
    co_await core::sleep_for(1h);
  } catch (...) {
  }
  co_await asio::this_coro::reset_cancellation_state();
  // The count goes up only after a wait in the clean-up, so a stop that cancelled the tasks
  // without waiting for them would leave it short.
  co_await core::sleep_for(1ms);
  ++ended;
}

core::awaitable<void> wake_on(core::Event& ev, int& woke) {
  co_await ev.wait();
  ++woke;
}

TEST(Runtime, CancellationInterruptsTheWaitOnceAndCleanupMayStillWait) {
  core::Runtime rt;
  std::vector<std::string> log;
  const int status = rt.run([&]() -> core::awaitable<void> {
    auto task = core::Runtime::current().tasks().spawn(wait_then_clean_up(log), "worker");
    // Gives the worker time to reach its long wait, so that cancel interrupts that wait.
    co_await core::sleep_for(5ms);
    task->cancel();
    co_await task->join();
    EXPECT_TRUE(task->was_cancelled());
    EXPECT_FALSE(task->error());
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"cancelled", "cleaned up"}));
}

TEST(Runtime, SecondCancellationInterruptsTheCleanup) {
  core::Runtime rt;
  std::vector<std::string> log;
  rt.run([&]() -> core::awaitable<void> {
    auto task = core::Runtime::current().tasks().spawn(clean_up_forever(log), "worker");
    co_await core::sleep_for(5ms);
    task->cancel();
    co_await core::sleep_for(5ms);
    // The worker now sits in the clean-up's own one-hour wait; this second cancel interrupts it,
    // and join can return.
    task->cancel();
    co_await task->join();
  });
  EXPECT_EQ(log, (std::vector<std::string>{"cleanup interrupted"}));
}

TEST(Runtime, OrderlyStopCancelsAndDrainsEveryPendingTask) {
  core::Runtime rt;
  int ended = 0;
  std::vector<core::TaskPtr> tasks;
  const int status = rt.run([&]() -> core::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      tasks.push_back(core::Runtime::current().tasks().spawn(count_when_ended(ended), "t"));
    }
    co_return;  // the main task ends at once; the stop must drain the 50 others
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ended, 50);
  for (auto& t : tasks) EXPECT_TRUE(t->done());
  EXPECT_EQ(rt.tasks().pending(), 0u);
  EXPECT_TRUE(rt.stop_token().stop_requested());
}

TEST(Runtime, BlockingWorkRunsOnThePoolAndResumesOnTheLoop) {
  core::Runtime rt;
  std::thread::id loop_id, pool_id, after_id;
  rt.run([&]() -> core::awaitable<void> {
    loop_id = std::this_thread::get_id();
    int v = co_await core::run_blocking([&] {
      pool_id = std::this_thread::get_id();
      return 42;
    });
    after_id = std::this_thread::get_id();
    EXPECT_EQ(v, 42);
    EXPECT_THROW(co_await core::run_blocking([]() -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
  });
  EXPECT_NE(loop_id, pool_id);
  EXPECT_EQ(loop_id, after_id);
}

core::awaitable<void> expand_on_pool(std::string text, std::vector<std::string>& out) {
  // The captured string allocates: a closure destroyed twice shows as a double free. The
  // closure is named: GCC 12 destroys a capturing lambda that is a temporary inside a
  // co_await expression twice.
  auto expand = [range = text] { return std::vector<std::string>{range, range}; };
  out = co_await core::run_blocking(std::move(expand));
}

TEST(Runtime, BlockingWorkMayCaptureWhatItNeeds) {
  core::Runtime rt;
  std::vector<std::string> out;
  // This lambda is no coroutine; it passes on the one from expand_on_pool, which holds text by
  // value in its own frame, so nothing refers back to the lambda.
  rt.run([&]() { return expand_on_pool("a text long enough to live on the heap, not inline", out); });
  EXPECT_EQ(out, (std::vector<std::string>(2, "a text long enough to live on the heap, not inline")));
}

// Pool work that would notice a cancellation passed on to it: it ends as soon as one arrives
// (or after 200 ms), the very moment at which Asio used to throw out of the pool thread.
core::awaitable<int> work_until_cancelled(bool& saw_cancellation) {
  for (int i = 0; i < 200; ++i) {
    if (core::is_cancelled(co_await asio::this_coro::cancellation_state)) {
      saw_cancellation = true;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  co_return 7;
}

core::awaitable<void> pool_work_then_wait(bool& saw_cancellation, int& result) {
  // The result is stored although the cancel came during the pool work; the cancellation then
  // takes effect in the long wait below.
  result = co_await core::on_pool(work_until_cancelled(saw_cancellation));
  co_await core::sleep_for(1h);
}

core::awaitable<void> cancel_during_pool_work(bool& saw_cancellation, int& result, bool& ended_cancelled) {
  core::TaskPtr task = core::Runtime::current().tasks().spawn(pool_work_then_wait(saw_cancellation, result));
  // 20 ms falls inside the 200 ms or more of pool work, so the cancel arrives while the task is
  // waiting for the pool.
  co_await core::sleep_for(20ms);
  task->cancel();
  co_await task->join();
  ended_cancelled = task->was_cancelled();
}

TEST(Runtime, CancellationDuringPoolWorkWaitsForItsResult) {
  core::Runtime rt;
  bool saw_cancellation = false, ended_cancelled = false;
  int result = 0;
  EXPECT_EQ(rt.run([&]() { return cancel_during_pool_work(saw_cancellation, result, ended_cancelled); }), 0);
  EXPECT_FALSE(saw_cancellation);
  EXPECT_EQ(result, 7);
  EXPECT_TRUE(ended_cancelled);
}

TEST(Runtime, FailureOfMainGivesStatusOne) {
  core::Runtime rt;
  EXPECT_EQ(rt.run([]() -> core::awaitable<void> {
    throw std::runtime_error("main failed");
    // Not reached, but a co_return is what makes the lambda a coroutine; without it the body would
    // be a plain function.
    co_return;
  }),
            1);
}

TEST(Event, WaitersWakeOnSetAndWaitForTimesOut) {
  core::Runtime rt;
  rt.run([&]() -> core::awaitable<void> {
    core::Event ev(co_await asio::this_coro::executor);
    EXPECT_FALSE(co_await ev.wait_for(5ms));
    int woke = 0;
    for (int i = 0; i < 3; ++i) core::Runtime::current().tasks().spawn(wake_on(ev, woke), "waiter");
    co_await core::sleep_for(2ms);
    ev.set();
    // The loop needs this turn to run the waiters before the count is checked. They hold
    // references to ev and woke in this frame, so they must be through before it ends.
    co_await core::sleep_for(2ms);
    EXPECT_EQ(woke, 3);
    EXPECT_TRUE(co_await ev.wait_for(1h));  // already set: returns at once
  });
}

}  // namespace
