// The gate that bounds how many sessions are being opened at once.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <optional>
#include <vector>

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

// Whichever waiter is cancelled, the others are served in their order and no turn is lost.
TEST(OpeningGate, CancelledWaiterAnywhereInTheQueue) {
  for (int cancelled_id : {2, 3, 4}) {
    asio::io_context io;
    OpeningGate gate(1);
    std::vector<int> order;
    asio::cancellation_signal cancel;
    asio::co_spawn(io, hold(gate, 1, order, std::chrono::milliseconds(50)), asio::detached);
    for (int id = 2; id <= 4; ++id) {
      if (id == cancelled_id)
        asio::co_spawn(io, hold(gate, id, order, std::chrono::milliseconds(1)),
                       asio::bind_cancellation_slot(cancel.slot(), asio::detached));
      else
        asio::co_spawn(io, hold(gate, id, order, std::chrono::milliseconds(1)), asio::detached);
    }
    io.poll();
    ASSERT_EQ(gate.waiting(), 3u);
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_EQ(gate.waiting(), 2u) << "cancelled " << cancelled_id;
    io.run();
    std::vector<int> expected{1, 2, 3, 4};
    std::erase(expected, cancelled_id);
    EXPECT_EQ(order, expected) << "cancelled " << cancelled_id;
    EXPECT_EQ(gate.in_use(), 0u);
    EXPECT_EQ(gate.waiting(), 0u);
  }
}

asio::awaitable<void> take(OpeningGate& gate, std::optional<OpeningGate::Turn>& turn) {
  turn = co_await gate.acquire();
}

asio::awaitable<void> acquire_and_note(OpeningGate& gate, bool& got_turn, bool& aborted) {
  auto [ec, turn] = co_await gate.async_acquire(asio::as_tuple(asio::use_awaitable));
  aborted = ec == asio::error::operation_aborted;
  got_turn = static_cast<bool>(turn);
}

// The holder gives its turn back and the waiter's task is cancelled in the same loop turn,
// before the waiter has resumed: the waiter owns the turn, and dropping it hands it on.
TEST(OpeningGate, TurnHandedOverAsTheWaitIsCancelledIsPassedOn) {
  asio::io_context io;
  OpeningGate gate(1);
  std::vector<int> order;
  std::optional<OpeningGate::Turn> holder;
  bool got_turn = false, aborted = false;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, take(gate, holder), asio::detached);
  io.poll();
  io.restart();  // waiting tasks hold no work of their own: the loop stops whenever it runs dry
  asio::co_spawn(io, acquire_and_note(gate, got_turn, aborted),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, hold(gate, 3, order, std::chrono::milliseconds(1)), asio::detached);
  io.poll();
  ASSERT_EQ(gate.waiting(), 2u);
  holder.reset();                                  // the turn goes to the first waiter...
  cancel.emit(asio::cancellation_type::terminal);  // ...whose task is cancelled before it runs
  io.restart();
  io.run();
  EXPECT_TRUE(got_turn);
  EXPECT_FALSE(aborted);
  EXPECT_EQ(order, (std::vector<int>{3}));
  EXPECT_EQ(gate.in_use(), 0u);
}

}  // namespace
