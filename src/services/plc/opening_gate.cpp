#include "services/plc/opening_gate.hpp"

#include <algorithm>
#include <exception>

namespace services::plc {

namespace asio = boost::asio;

asio::awaitable<OpeningGate::Turn> OpeningGate::acquire() {
  if (in_use_ < limit_ && waiters_.empty()) {
    ++in_use_;
    co_return Turn(this);
  }
  auto turn = std::make_shared<core::Event>(co_await asio::this_coro::executor);
  waiters_.push_back(turn);
  std::exception_ptr failure;
  try {
    co_await turn->wait();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (turn->is_set())
      release();  // the turn was handed to us just as the wait was cancelled: pass it on
    else
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), turn));
    std::rethrow_exception(failure);
  }
  co_return Turn(this);  // release() handed its turn over, counted as in use
}

void OpeningGate::release() {
  if (!waiters_.empty()) {
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->set();
    return;
  }
  if (in_use_ > 0) --in_use_;
}

}  // namespace services::plc
