#pragma once
// The link's queue of outgoing Socket.IO packets, socket-free, bounded by bytes.
//
// Packets are stored back to back in blocks of 64 KiB, each behind an 8-byte record header
// (its length and the millisecond it was queued), so the memory a queued packet holds is its
// own size plus those 8 bytes; one packet larger than a block gets a block of its own. Drained
// blocks are reused, so a flow allocates nothing and touches no fresh pages; once the queue is
// empty, all but 1 MiB of them are freed.
//
// The oldest packets may be "in flight": handed to the current socket write. When the write
// ends, complete() removes those that the socket took whole; the others stay at the front and
// are sent again, first, on the next connection. Packets in flight are never dropped.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

namespace sio {

class Outbox {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t HEADER_BYTES = 8;
  static constexpr std::size_t BLOCK_BYTES = 64u << 10;
  static constexpr std::size_t MAX_PACKET_BYTES = (1u << 31) - 1;  // larger ones are refused
  // Drained blocks kept once the queue is empty.
  static constexpr std::size_t SPARE_BYTES = 1u << 20;

  // `max_bytes` bounds the stored bytes: packets plus their headers.
  explicit Outbox(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // The monotonic clock at a few milliseconds' resolution, at a fraction of the cost of
  // Clock::now(): good enough to say how many seconds of data a drop was.
  static Clock::time_point coarse_now() noexcept;

  // Appends one packet, queued at `now` (its age is what a drop reports).
  void push_text(std::string_view packet, Clock::time_point now = coarse_now()) { push_parts({packet}, now); }
  // Appends one packet made of these parts, in order.
  void push_parts(std::initializer_list<std::string_view> parts, Clock::time_point now);

  std::size_t size() const noexcept { return count_; }
  std::size_t bytes() const noexcept { return bytes_; }
  std::size_t unsent() const noexcept { return count_ - in_flight_; }
  std::size_t in_flight() const noexcept { return in_flight_; }
  bool over_bound() const noexcept { return bytes_ > max_bytes_; }
  std::size_t max_bytes() const noexcept { return max_bytes_; }
  // Bytes stored for a packet of `len` bytes.
  static constexpr std::size_t stored_size(std::size_t len) noexcept { return HEADER_BYTES + len; }
  // Bytes allocated for the blocks, the kept ones included.
  std::size_t memory() const noexcept { return memory_; }

  // Drops the oldest packets not in flight until the bound holds; returns how many. The drops
  // add up (count and the span of their queueing times) until take_drops().
  std::size_t enforce_bound();
  struct Drops {
    std::size_t events = 0;
    std::chrono::milliseconds span{0};  // from the oldest to the newest dropped packet's queueing
  };
  Drops take_drops() noexcept;

  // Calls fn(packet) for up to `max_events` / about `max_bytes` unsent packets in order and
  // marks them in flight; returns how many. At least one packet is taken when any is unsent.
  template <class Fn>
  std::size_t take(std::size_t max_events, std::size_t max_bytes, Fn&& fn) {
    Cursor c = first_unsent();
    std::size_t n = 0, total = 0;
    while (n < max_events && (n == 0 || total < max_bytes) && next_live(c)) {
      fn(c.packet);
      total += c.packet.size();
      ++n;
    }
    in_flight_ += n;
    return n;
  }

  // The first `n` in-flight packets left whole; the remaining in-flight ones go back to
  // unsent (they will be taken again first).
  void complete(std::size_t n);
  // Once the queue is empty, frees the drained blocks beyond SPARE_BYTES; true when it did, so
  // that the caller can hand the freed pages back to the system.
  bool release_spare();

  // The oldest packet; empty when none.
  std::string_view front() const noexcept;

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t cap = 0;
    std::size_t begin = 0;  // first record not yet removed
    std::size_t end = 0;    // where the next record goes
  };
  struct Record {
    std::uint32_t len;  // top bit: dropped in place (behind packets in flight)
    std::uint32_t stamp_ms;
  };
  static constexpr std::uint32_t DEAD = 0x8000'0000u;
  struct Cursor {
    std::size_t block = 0;
    std::size_t off = 0;
    Record rec{};
    char* at = nullptr;  // the record's header
    std::string_view packet;
  };

  Record read(const Block& b, std::size_t off) const noexcept;
  // Moves `c` to the next record that is not dropped; false at the end.
  bool next_live(Cursor& c) const noexcept;
  Cursor first_unsent() const noexcept;
  // Removes the oldest record (live or dropped) and frees its block once drained.
  Record pop_record() noexcept;
  void skip_dead() noexcept;
  void note_drop(std::uint32_t stamp) noexcept;
  std::uint32_t stamp(Clock::time_point now) noexcept;

  std::size_t max_bytes_;
  std::deque<Block> blocks_;
  // Drained blocks kept for reuse: new blocks come from here first, so the queue's memory stays
  // at its high-water mark until it is empty, when all but SPARE_BYTES of them are freed.
  std::vector<std::unique_ptr<char[]>> spares_;
  std::size_t count_ = 0;  // live packets
  std::size_t bytes_ = 0;  // stored bytes of live packets
  std::size_t in_flight_ = 0;
  std::size_t memory_ = 0;
  bool epoch_set_ = false;
  Clock::time_point epoch_{};
  std::size_t dropped_ = 0;
  std::uint32_t first_drop_ = 0;
  std::int32_t drop_lo_ = 0, drop_hi_ = 0;  // oldest and newest dropped stamp - first_drop_
};

}  // namespace sio
