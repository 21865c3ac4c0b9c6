#pragma once
// A counting gate that bounds how many device tasks open a session at the same moment.
//
// Thread: event loop only. A task waits its turn in arrival order, except that waiters placed
// "first" (hosts known to be on the network) are served before all others, and a waiting host
// can be moved there later by its key (promote). A waiter is one small
// queued record holding the waiting task's completion handler (no coroutine frame, no timer),
// linked into an intrusive list so that a cancelled waiter leaves the queue in constant time.
// A cancellation of the wait completes it with operation_aborted; a turn handed to a waiter
// whose task is cancelled before it resumes is given back when that task drops it, so turns
// never leak.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

namespace services::plc {

class OpeningGate {
 public:
  explicit OpeningGate(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}
  OpeningGate(const OpeningGate&) = delete;
  OpeningGate& operator=(const OpeningGate&) = delete;
  // Waiters still queued are dropped without being resumed.
  ~OpeningGate();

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
    explicit operator bool() const noexcept { return gate_ != nullptr; }
    void reset() {
      if (gate_) gate_->release();
      gate_ = nullptr;
    }

   private:
    OpeningGate* gate_ = nullptr;
  };

  // Where a waiter queues: `first` puts it ahead of every waiter that is not; `key` (a host
  // address) lets promote() move it there while it waits. Unkeyed waiters cannot be promoted.
  struct Place {
    std::uint32_t key = 0;
    bool keyed = false;
    bool first = false;
  };

  // Waits for a turn. Completes with (error_code, Turn): operation_aborted and an empty Turn
  // when the wait was cancelled (the waiter has left the queue). The completion is always
  // posted to the handler's executor, never run inside this call.
  template <class Token>
  auto async_acquire(Token&& token) {
    return async_acquire(Place{}, std::forward<Token>(token));
  }
  template <class Token>
  auto async_acquire(Place place, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Turn)>(
        [this, place](auto handler) { this->start(std::move(handler), place); }, token);
  }

  // Moves the waiter queued under `key` among the first, behind those already there. False
  // when no waiter of that key waits among the others. Constant time.
  bool promote(std::uint32_t key);

  // The same as a coroutine step; throws operation_aborted when the waiting task is cancelled.
  boost::asio::awaitable<Turn> acquire() { return async_acquire(boost::asio::use_awaitable); }

  std::size_t in_use() const noexcept { return in_use_; }
  std::size_t waiting() const noexcept { return waiting_; }
  std::size_t waiting_first() const noexcept { return waiting_first_; }

 private:
  // A queued waiter; the concrete record owns the handler.
  struct Waiter {
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    Place place;
    // Hands the result to the handler (posted) and frees the record.
    virtual void complete(boost::system::error_code ec, Turn turn) = 0;
    // Frees the record without resuming anyone.
    virtual void destroy() = 0;

   protected:
    ~Waiter() = default;
  };

  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)) {}

    struct OnCancel {
      OpeningGate* gate;
      WaiterFor* waiter;
      void operator()(boost::asio::cancellation_type type) const {
        if (type == boost::asio::cancellation_type::none) return;
        gate->unlink(waiter);
        waiter->complete(boost::asio::error::operation_aborted, Turn());
      }
    };

    void complete(boost::system::error_code ec, Turn turn) override {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      Handler h = std::move(handler);
      delete this;
      // Clearing the slot destroys OnCancel, which may be what is running now: nothing of it
      // is touched after this line.
      if (slot.is_connected()) slot.clear();
      deliver(std::move(h), ec, std::move(turn));
    }
    void destroy() override {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      delete this;
    }

    Handler handler;
  };

  template <class Handler>
  static void deliver(Handler h, boost::system::error_code ec, Turn turn) {
    auto ex = boost::asio::get_associated_executor(h);
    boost::asio::post(
        ex, [h = std::move(h), ec, turn = std::move(turn)]() mutable { std::move(h)(ec, std::move(turn)); });
  }

  template <class Handler>
  void start(Handler handler, Place place) {
    if (in_use_ < limit_ && waiting_ == 0) {
      ++in_use_;
      deliver(std::move(handler), {}, Turn(this));
      return;
    }
    auto* waiter = new WaiterFor<Handler>(std::move(handler));
    waiter->place = place;
    auto slot = boost::asio::get_associated_cancellation_slot(waiter->handler);
    if (slot.is_connected())
      slot.template emplace<typename WaiterFor<Handler>::OnCancel>(
          typename WaiterFor<Handler>::OnCancel{this, waiter});
    link(waiter);
  }

  void link(Waiter* w) noexcept;
  void unlink(Waiter* w) noexcept;
  void release();

  std::size_t limit_;
  std::size_t in_use_ = 0;
  std::size_t waiting_ = 0;
  std::size_t waiting_first_ = 0;
  // Two queues in arrival order: the first, served before the others.
  Waiter* first_head_ = nullptr;
  Waiter* first_tail_ = nullptr;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  // The keyed waiters of the second queue, for promote().
  std::unordered_map<std::uint32_t, Waiter*> by_key_;
};

}  // namespace services::plc
