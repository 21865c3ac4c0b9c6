// The gate that bounds how many sessions are being opened at once.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "services/plc/opening_gate.hpp"

namespace {

namespace asio = boost::asio;
using services::plc::OpeningGate;

asio::awaitable<void> hold(OpeningGate& gate, int id, std::vector<int>& order,
                           std::chrono::milliseconds how_long) {
  OpeningGate::Turn turn = co_await gate.acquire();
  order.push_back(id);
  asio::steady_timer t(co_await asio::this_coro::executor, how_long);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

TEST(OpeningGate, BoundsTurnsAndServesWaitersInOrder) {
  asio::io_context io;
  OpeningGate gate(2);
  std::vector<int> order;
  for (int id = 1; id <= 5; ++id)
    asio::co_spawn(io, hold(gate, id, order, std::chrono::milliseconds(300)), asio::detached);
  io.poll();
  EXPECT_EQ(gate.in_use(), 2u);
  EXPECT_EQ(gate.waiting(), 3u);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(gate.in_use(), 0u);
}

TEST(OpeningGate, CancelledWaiterLeavesTheQueue) {
  asio::io_context io;
  OpeningGate gate(1);
  std::vector<int> order;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, hold(gate, 1, order, std::chrono::milliseconds(300)), asio::detached);
  bool aborted = false;
  asio::co_spawn(
      io, hold(gate, 2, order, std::chrono::milliseconds(1)),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { aborted = e != nullptr; }));
  asio::co_spawn(io, hold(gate, 3, order, std::chrono::milliseconds(1)), asio::detached);
  io.poll();
  EXPECT_EQ(gate.waiting(), 2u);
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(aborted);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(gate.in_use(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

}  // namespace
