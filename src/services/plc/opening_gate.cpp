#include "services/plc/opening_gate.hpp"

namespace services::plc {

OpeningGate::~OpeningGate() {
  // Detached first: dropping a waiter's handler may drop a Turn of this gate, which must then
  // not hand itself to another waiter.
  Waiter* w = head_;
  head_ = tail_ = nullptr;
  waiting_ = 0;
  while (w) {
    Waiter* next = w->next;
    w->destroy();
    w = next;
  }
}

void OpeningGate::link(Waiter* w) noexcept {
  w->prev = tail_;
  w->next = nullptr;
  if (tail_)
    tail_->next = w;
  else
    head_ = w;
  tail_ = w;
  ++waiting_;
}

void OpeningGate::unlink(Waiter* w) noexcept {
  if (w->prev)
    w->prev->next = w->next;
  else
    head_ = w->next;
  if (w->next)
    w->next->prev = w->prev;
  else
    tail_ = w->prev;
  w->prev = w->next = nullptr;
  --waiting_;
}

void OpeningGate::release() {
  if (head_) {
    // The turn passes straight to the first waiter and stays counted as in use.
    Waiter* next = head_;
    unlink(next);
    next->complete({}, Turn(this));
    return;
  }
  if (in_use_ > 0) --in_use_;
}

}  // namespace services::plc
