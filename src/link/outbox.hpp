#pragma once
// The link's queue of outgoing Socket.IO packets, socket-free.
//
// Packets are stored back to back in one buffer (no allocation per event once the buffer
// has grown). The oldest packets may be "in flight": handed to the current socket write.
// When the write ends, complete() removes those that the socket took whole; the others
// stay at the front and are sent again, first, on the next connection.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace sio {

class Outbox {
 public:
  Outbox(std::size_t max_events, std::size_t max_bytes) : max_events_(max_events), max_bytes_(max_bytes) {}

  // Appends one packet: `build` appends its text to the string it is given.
  template <class Build>
  void push(Build&& build) {
    const std::size_t before = data_.size();
    try {
      build(data_);
    } catch (...) {
      data_.resize(before);
      throw;
    }
    lens_.push_back(static_cast<std::uint32_t>(data_.size() - before));
  }
  void push_text(std::string_view packet) {
    push([&](std::string& s) { s += packet; });
  }

  std::size_t size() const noexcept { return lens_.size(); }
  std::size_t bytes() const noexcept { return data_.size() - head_; }
  std::size_t unsent() const noexcept { return lens_.size() - in_flight_; }
  std::size_t in_flight() const noexcept { return in_flight_; }
  bool over_bound() const noexcept { return size() > max_events_ || bytes() > max_bytes_; }
  std::size_t max_bytes() const noexcept { return max_bytes_; }

  // Drops the oldest packets not in flight until the bounds hold; returns how many.
  std::size_t enforce_bound();

  // Calls fn(packet) for up to `max_events` / about `max_bytes` unsent packets in order and
  // marks them in flight; returns how many. At least one packet is taken when any is unsent.
  template <class Fn>
  std::size_t take(std::size_t max_events, std::size_t max_bytes, Fn&& fn) {
    std::size_t n = 0, total = 0;
    std::size_t off = head_ + flight_bytes_;
    while (in_flight_ + n < lens_.size() && n < max_events && (n == 0 || total < max_bytes)) {
      const std::size_t len = lens_[in_flight_ + n];
      fn(std::string_view(data_.data() + off, len));
      off += len;
      total += len;
      ++n;
    }
    in_flight_ += n;
    flight_bytes_ += total;
    return n;
  }

  // The first `n` in-flight packets left whole; the remaining in-flight ones go back to
  // unsent (they will be taken again first).
  void complete(std::size_t n);
  // Removes the newest packet (not in flight); used when it turns out unsendable.
  void pop_back();
  std::size_t back_size() const noexcept { return lens_.empty() ? 0 : lens_.back(); }
  // Removes the oldest packet outright (it cannot be sent); it must not be in flight.
  void drop_front();
  // Once the queue is empty, gives back a buffer that an outage grew beyond its everyday size
  // (otherwise the high-water mark of the worst outage stays resident for good); true when it
  // did, so that the caller can hand the freed pages back to the system.
  bool release_spare();
  std::size_t capacity() const noexcept { return data_.capacity(); }
  static constexpr std::size_t kSpareBytes = 1u << 20;

  std::string_view front() const noexcept {
    return {data_.data() + head_, lens_.empty() ? 0 : lens_.front()};
  }

 private:
  void pop_front_packets(std::size_t n);
  std::size_t max_events_;
  std::size_t max_bytes_;
  std::string data_;
  std::size_t head_ = 0;
  std::deque<std::uint32_t> lens_;
  std::size_t in_flight_ = 0;
  std::size_t flight_bytes_ = 0;
};

}  // namespace sio
