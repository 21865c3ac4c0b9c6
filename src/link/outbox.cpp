#include "link/outbox.hpp"

#include <cassert>

namespace sio {

void Outbox::pop_front_packets(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    head_ += lens_.front();
    lens_.pop_front();
  }
  if (lens_.empty()) {
    data_.clear();
    head_ = 0;
  } else if (head_ > (64u << 10) && head_ * 2 > data_.size()) {
    data_.erase(0, head_);
    head_ = 0;
  }
}

bool Outbox::release_spare() {
  if (!lens_.empty() || data_.capacity() <= kSpareBytes) return false;
  std::string().swap(data_);
  std::deque<std::uint32_t>().swap(lens_);
  head_ = 0;
  return true;
}

std::size_t Outbox::enforce_bound() {
  std::size_t dropped = 0;
  while (over_bound() && unsent() > 0) {
    // Only packets not in flight may go; they sit after the in-flight ones, so the oldest
    // droppable one is at index in_flight_.
    if (in_flight_ == 0) {
      pop_front_packets(1);
    } else {
      const std::size_t at = head_ + flight_bytes_;
      const std::size_t len = lens_[in_flight_];
      data_.erase(at, len);
      lens_.erase(lens_.begin() + static_cast<std::ptrdiff_t>(in_flight_));
    }
    ++dropped;
  }
  return dropped;
}

void Outbox::complete(std::size_t n) {
  assert(n <= in_flight_);
  pop_front_packets(n);
  in_flight_ = 0;
  flight_bytes_ = 0;
}

void Outbox::pop_back() {
  assert(unsent() > 0);
  data_.erase(data_.size() - lens_.back());
  lens_.pop_back();
  if (lens_.empty()) {
    data_.clear();
    head_ = 0;
  }
}

void Outbox::drop_front() {
  assert(in_flight_ == 0 && !lens_.empty());
  pop_front_packets(1);
}

}  // namespace sio
