#include "services/plc/opening_gate.hpp"

namespace services::plc {

OpeningGate::~OpeningGate() {
  // Detached first: dropping a waiter's handler may drop a Turn of this gate, which must then
  // not hand itself to another waiter.
  Waiter* lists[2] = {first_head_, head_};
  first_head_ = first_tail_ = head_ = tail_ = nullptr;
  waiting_ = waiting_first_ = 0;
  by_key_.clear();
  for (Waiter* w : lists) {
    while (w) {
      Waiter* next = w->next;
      w->destroy();
      w = next;
    }
  }
}

void OpeningGate::link(Waiter* w) noexcept {
  Waiter*& head = w->place.first ? first_head_ : head_;
  Waiter*& tail = w->place.first ? first_tail_ : tail_;
  w->prev = tail;
  w->next = nullptr;
  if (tail)
    tail->next = w;
  else
    head = w;
  tail = w;
  ++waiting_;
  if (w->place.first) {
    ++waiting_first_;
  } else if (w->place.keyed) {
    // A key already queued (not expected: one task per host) keeps its first waiter findable.
    try {
      by_key_.try_emplace(w->place.key, w);
    } catch (...) {  // out of memory: this waiter only loses its promotion
    }
  }
}

void OpeningGate::unlink(Waiter* w) noexcept {
  Waiter*& head = w->place.first ? first_head_ : head_;
  Waiter*& tail = w->place.first ? first_tail_ : tail_;
  if (w->prev)
    w->prev->next = w->next;
  else
    head = w->next;
  if (w->next)
    w->next->prev = w->prev;
  else
    tail = w->prev;
  w->prev = w->next = nullptr;
  --waiting_;
  if (w->place.first) {
    --waiting_first_;
  } else if (w->place.keyed) {
    auto it = by_key_.find(w->place.key);
    if (it != by_key_.end() && it->second == w) by_key_.erase(it);
  }
}

bool OpeningGate::promote(std::uint32_t key) {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return false;
  Waiter* w = it->second;
  unlink(w);
  w->place.first = true;
  link(w);
  return true;
}

void OpeningGate::release() {
  if (Waiter* next = first_head_ ? first_head_ : head_) {
    // The turn passes straight to the first waiter and stays counted as in use.
    unlink(next);
    next->complete({}, Turn(this));
    return;
  }
  if (in_use_ > 0) --in_use_;
}

}  // namespace services::plc
