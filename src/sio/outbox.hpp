#pragma once
// The link's queue of outgoing Socket.IO packets, socket-free, bounded by bytes, fair between
// the sources that fill it.
//
// Packets are stored back to back in blocks of 64 KiB, each behind a 12-byte record header (its
// length, the millisecond it was queued and its source), so the memory a queued packet holds is
// its own size plus those 12 bytes. A record that does not fit in the rest of a block goes on in
// the next one, so blocks are filled whole whatever the packets' sizes. Drained blocks are
// reused, so a flow allocates nothing and touches no fresh pages; once the queue is empty, all
// but 1 MiB of them are freed.
//
// Sources: each packet belongs to a source, a small integer the caller chooses (0 when it does
// not care). When the bound must be kept by dropping, the packet dropped is the oldest one of the
// source that holds the most bytes, so a source that floods the queue loses its own events
// before a quieter one loses any. The order of the packets that stay is the order of their
// pushes.
//
// The oldest packets may be "in flight": handed to the current socket write. When the write
// ends, complete() removes those that the socket took whole; the others stay at the front and
// are sent again, first, on the next connection. Packets in flight are never dropped.
//
// A packet dropped from the middle of the queue is marked in place; its bytes are reclaimed
// when the front reaches it, or, once such holes add up to a sixteenth of the bound, by moving
// the packets before the last hole up. The blocks in use then stay within the bound plus a
// sixteenth plus three blocks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sio {

class Outbox {
 public:
  using Clock = std::chrono::steady_clock;
  using Source = std::uint32_t;
  static constexpr Source SHARED_SOURCE = 0;
  static constexpr Source MAX_SOURCE = 0xFFFF;  // larger ones are refused
  static constexpr std::size_t HEADER_BYTES = 12;
  static constexpr std::size_t BLOCK_BYTES = 64u << 10;
  static constexpr std::size_t MAX_PACKET_BYTES = (1u << 31) - 1;  // larger ones are refused
  // Drained blocks kept once the queue is empty.
  static constexpr std::size_t SPARE_BYTES = 1u << 20;

  // `max_bytes` bounds the stored bytes: packets plus their headers.
  explicit Outbox(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // The monotonic clock at a few milliseconds' resolution, at a fraction of the cost of
  // Clock::now(): good enough to say how many seconds of data a drop was.
  static Clock::time_point coarse_now() noexcept;

  // Appends one packet of `source`, queued at `now` (its age is what a drop reports).
  void push_text(std::string_view packet, Clock::time_point now = coarse_now(),
                 Source source = SHARED_SOURCE) {
    push_parts({packet}, now, source);
  }
  // Appends one packet made of these parts, in order.
  void push_parts(std::initializer_list<std::string_view> parts, Clock::time_point now,
                  Source source = SHARED_SOURCE);

  std::size_t size() const noexcept { return count_; }
  std::size_t bytes() const noexcept { return bytes_; }
  std::size_t unsent() const noexcept { return count_ - in_flight_; }
  std::size_t in_flight() const noexcept { return in_flight_; }
  bool over_bound() const noexcept { return bytes_ > max_bytes_; }
  // Whether a packet of `len` bytes fits within the bound now.
  bool has_room(std::size_t len) const noexcept { return bytes_ + stored_size(len) <= max_bytes_; }
  std::size_t max_bytes() const noexcept { return max_bytes_; }
  // Packets and stored bytes of one source.
  std::size_t size_of(Source s) const noexcept { return s < sources_.size() ? sources_[s].count : 0; }
  std::size_t bytes_of(Source s) const noexcept { return s < sources_.size() ? sources_[s].bytes : 0; }
  // Bytes stored for a packet of `len` bytes.
  static constexpr std::size_t stored_size(std::size_t len) noexcept { return HEADER_BYTES + len; }
  // Bytes allocated for the blocks, the kept ones included.
  std::size_t memory() const noexcept { return memory_; }
  // Bytes of the blocks that hold packets now (the kept ones left out).
  std::size_t memory_in_use() const noexcept { return blocks_.size() * BLOCK_BYTES; }

  // Drops packets not in flight until the bound holds, each the oldest of the source holding
  // the most bytes among those with packets not in flight (of equal ones, the lower source);
  // returns how many. The drops add up (count, the span of their queueing times and the count
  // of each source) until take_drops().
  std::size_t enforce_bound();
  struct SourceDrops {
    Source source;
    std::size_t events;
    bool operator==(const SourceDrops&) const = default;
  };
  struct Drops {
    std::size_t events = 0;
    std::chrono::milliseconds span{0};   // from the oldest to the newest dropped packet's queueing
    std::vector<SourceDrops> by_source;  // most first, then by source
  };
  Drops take_drops();
  bool has_drops() const noexcept { return dropped_ > 0; }
  // Forgets the sources' counters; only while the queue is empty and no drop is pending (a
  // caller that names its sources may then number them afresh).
  bool forget_sources();

  // Calls fn(packet) for up to `max_events` / about `max_bytes` unsent packets in order and
  // marks them in flight; returns how many. At least one packet is taken when any is unsent.
  // A packet's view is valid during its call only.
  template <class Fn>
  std::size_t take(std::size_t max_events, std::size_t max_bytes, Fn&& fn) {
    Cursor c = first_unsent();
    std::size_t n = 0, total = 0;
    Source run_source = 0;  // counted per run of packets of one source
    std::size_t run = 0;
    while (n < max_events && (n == 0 || total < max_bytes) && next_live(c)) {
      fn(c.packet);
      if (c.rec.source != run_source) {
        if (run > 0) sources_[run_source].in_flight += run;
        run_source = c.rec.source;
        run = 0;
      }
      ++run;
      total += c.packet.size();
      ++n;
    }
    if (run > 0) sources_[run_source].in_flight += run;
    in_flight_ += n;
    return n;
  }

  // The first `n` in-flight packets left whole; the remaining in-flight ones go back to
  // unsent (they will be taken again first).
  void complete(std::size_t n);
  // Once the queue is empty, frees the drained blocks beyond SPARE_BYTES; true when it did, so
  // that the caller can hand the freed pages back to the system.
  bool release_spare();

  // The oldest packet; empty when none. Valid until the next call on the queue.
  std::string_view front() const;

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t begin = 0;     // first byte not yet removed
    std::size_t end = 0;       // where the next byte goes
    std::uint64_t serial = 0;  // consecutive along blocks_
  };
  struct Record {
    std::uint32_t len;  // top bit: dropped in place
    std::uint32_t stamp_ms;
    std::uint32_t source;
  };
  static_assert(sizeof(Record) == HEADER_BYTES);
  static constexpr std::uint32_t DEAD = 0x8000'0000u;
  // A place in the queue: a block's index in blocks_ and an offset in it.
  struct Pos {
    std::size_t block = 0;
    std::size_t off = 0;
  };
  // A place that outlives changes at the front: a block's serial and an offset in it.
  struct Mark {
    std::uint64_t serial = 0;
    std::size_t off = 0;
    auto operator<=>(const Mark&) const = default;
  };
  struct Cursor {
    Pos pos;
    Record rec{};
    std::string_view packet;
  };
  struct SourceState {
    std::size_t bytes = 0;
    std::size_t count = 0;
    std::size_t in_flight = 0;
    std::size_t dropped = 0;  // since take_drops()
    Mark scan;                // no packet of this source lies before it
  };

  Pos front_pos() const noexcept { return Pos{0, blocks_.empty() ? 0 : blocks_.front().begin}; }
  bool at_end(Pos p) const noexcept {
    return blocks_.empty() || (p.block + 1 >= blocks_.size() && p.off >= blocks_.back().end);
  }
  // Moves past the ends of blocks to where the next byte is (stops at the last block's end).
  [[gnu::always_inline]] void normalize(Pos& p) const noexcept {
    while (p.block + 1 < blocks_.size() && p.off >= blocks_[p.block].end) {
      ++p.block;
      p.off = blocks_[p.block].begin;
    }
  }
  Pos advance(Pos p, std::size_t n) const noexcept;
  void copy_out(Pos p, char* out, std::size_t n) const noexcept;
  void copy_in(Pos p, const char* in, std::size_t n) noexcept;
  Record read(Pos p) const noexcept {
    Record r;
    const Block& b = blocks_[p.block];
    if (b.end - p.off >= sizeof r)
      std::memcpy(&r, b.data.get() + p.off, sizeof r);
    else
      copy_out(p, reinterpret_cast<char*>(&r), sizeof r);
    return r;
  }
  Mark mark(Pos p) const noexcept {
    return blocks_.empty() ? Mark{next_serial_, 0} : Mark{blocks_[p.block].serial, p.off};
  }
  Pos place(Mark m) const noexcept;

  // Moves `c` to the next record that is not dropped; false at the end.
  bool next_live(Cursor& c) const;
  // next_live for a record that goes on in the next block: moves past it; true when it is live.
  bool next_spanning(Cursor& c) const;
  Cursor first_unsent() const;
  void append(const char* in, std::size_t n);
  // push_parts for a record that needs a new block: it may go on over several.
  void push_spanning(std::initializer_list<std::string_view> parts, const Record& r);
  void new_block();
  void recycle_front();
  // Removes the oldest record (live or dropped) and recycles the blocks it leaves.
  Record pop_record() noexcept;
  void skip_dead() noexcept;
  void account_removed(const Record& r) noexcept;
  void drop_oldest_of(Source s);
  void note_drop(const Record& r) noexcept;
  void compact();
  std::uint32_t stamp(Clock::time_point now) noexcept;

  std::size_t max_bytes_;
  std::deque<Block> blocks_;
  std::uint64_t next_serial_ = std::uint64_t{1}
                               << 32;  // of the next block appended (room below for compact())
  // Drained blocks kept for reuse: new blocks come from here first, so the queue's memory stays
  // at its high-water mark until it is empty, when all but SPARE_BYTES of them are freed.
  std::vector<std::unique_ptr<char[]>> spares_;
  std::vector<SourceState> sources_;
  std::size_t count_ = 0;  // live packets
  std::size_t bytes_ = 0;  // stored bytes of live packets
  std::size_t in_flight_ = 0;
  std::size_t memory_ = 0;
  std::size_t dead_bytes_ = 0;  // of records dropped in place, not yet removed
  Mark last_dead_;              // the newest of them
  mutable std::string joined_;  // a packet that spans blocks, put together for its reader
  bool epoch_set_ = false;
  Clock::time_point epoch_{};
  std::size_t dropped_ = 0;
  std::uint32_t first_drop_ = 0;
  std::int32_t drop_lo_ = 0, drop_hi_ = 0;  // oldest and newest dropped stamp - first_drop_
};

}  // namespace sio
