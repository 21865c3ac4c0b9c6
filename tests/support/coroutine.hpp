#pragma once
// Running a test's coroutine on a loop of its own, and waiting inside one.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <exception>
#include <type_traits>

namespace edge_test {

// Runs `body` on a fresh io_context until it ends or `limit` passes, then stops the context,
// so that what the body leaves behind is destroyed with the loop stopped, as in a real stop.
// `body` takes the io_context or its executor and returns an awaitable; what it throws is
// rethrown here, and a body that does not end in time fails the test.
template <class Body>
void run_coroutine(Body body, std::chrono::seconds limit = std::chrono::seconds(60)) {
  boost::asio::io_context ctx;
  std::exception_ptr error;
  bool done = false;
  auto finish = [&](std::exception_ptr e) {
    error = e;
    done = true;
    ctx.stop();
  };
  if constexpr (std::is_invocable_v<Body, boost::asio::io_context&>)
    boost::asio::co_spawn(ctx, body(ctx), finish);
  else
    boost::asio::co_spawn(ctx, body(ctx.get_executor()), finish);
  ctx.run_for(limit);
  ASSERT_TRUE(done) << "test body did not finish in time";
  if (error) std::rethrow_exception(error);
}

// Waits `d` on the calling coroutine's executor.
inline boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace edge_test
