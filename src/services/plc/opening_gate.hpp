#pragma once
// A counting gate that bounds how many device tasks open a session at the same moment.
//
// Thread: event loop only. A task waits its turn in arrival order; a cancellation of the wait
// leaves the queue (or hands on a turn that was already given to it), so turns never leak.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>

#include "core/runtime.hpp"

namespace services::plc {

class OpeningGate {
 public:
  explicit OpeningGate(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}
  OpeningGate(const OpeningGate&) = delete;
  OpeningGate& operator=(const OpeningGate&) = delete;

  // One turn; given back when destroyed.
  class Turn {
   public:
    Turn() = default;
    explicit Turn(OpeningGate* gate) : gate_(gate) {}
    Turn(Turn&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Turn& operator=(Turn&& o) noexcept {
      if (this != &o) {
        reset();
        gate_ = o.gate_;
        o.gate_ = nullptr;
      }
      return *this;
    }
    ~Turn() { reset(); }
    void reset() {
      if (gate_) gate_->release();
      gate_ = nullptr;
    }

   private:
    OpeningGate* gate_ = nullptr;
  };

  // Waits for a turn; throws operation_aborted when the waiting task is cancelled.
  boost::asio::awaitable<Turn> acquire();
  std::size_t in_use() const noexcept { return in_use_; }
  std::size_t waiting() const noexcept { return waiters_.size(); }

 private:
  void release();
  std::size_t limit_;
  std::size_t in_use_ = 0;
  std::deque<std::shared_ptr<core::Event>> waiters_;
};

}  // namespace services::plc
