#include "sio/outbox.hpp"

#include <time.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <stdexcept>

namespace sio {

std::uint32_t Outbox::stamp(Clock::time_point now) noexcept {
  if (!epoch_set_) {
    epoch_ = now;
    epoch_set_ = true;
  }
  // Milliseconds modulo 2^32 (49 days): only differences between queued packets are used.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch_).count();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

void Outbox::push_parts(std::initializer_list<std::string_view> parts, Clock::time_point now) {
  std::size_t len = 0;
  for (std::string_view p : parts) len += p.size();
  if (len > MAX_PACKET_BYTES) throw std::length_error("packet too large for the queue");
  const std::size_t need = stored_size(len);
  if (blocks_.empty() || blocks_.back().cap - blocks_.back().end < need) {
    assert(blocks_.empty() || blocks_.back().begin < blocks_.back().end);
    Block b;
    if (need <= BLOCK_BYTES && !spares_.empty()) {
      b.data = std::move(spares_.back());
      b.cap = BLOCK_BYTES;
      spares_.pop_back();
    } else {
      b.cap = std::max(need, BLOCK_BYTES);
      b.data = std::make_unique_for_overwrite<char[]>(b.cap);
      memory_ += b.cap;
    }
    b.begin = b.end = 0;
    blocks_.push_back(std::move(b));
  }
  Block& b = blocks_.back();
  const Record r{static_cast<std::uint32_t>(len), stamp(now)};
  std::memcpy(b.data.get() + b.end, &r, sizeof r);
  char* out = b.data.get() + b.end + HEADER_BYTES;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    std::memcpy(out, p.data(), p.size());
    out += p.size();
  }
  b.end += need;
  ++count_;
  bytes_ += need;
}

Outbox::Record Outbox::read(const Block& b, std::size_t off) const noexcept {
  Record r;
  std::memcpy(&r, b.data.get() + off, sizeof r);
  return r;
}

bool Outbox::next_live(Cursor& c) const noexcept {
  while (c.block < blocks_.size()) {
    const Block& b = blocks_[c.block];
    if (c.off >= b.end) {
      ++c.block;
      c.off = c.block < blocks_.size() ? blocks_[c.block].begin : 0;
      continue;
    }
    c.rec = read(b, c.off);
    c.at = b.data.get() + c.off;
    const std::size_t len = c.rec.len & ~DEAD;
    c.off += stored_size(len);
    if (c.rec.len & DEAD) continue;
    c.packet = std::string_view(c.at + HEADER_BYTES, len);
    return true;
  }
  return false;
}

Outbox::Cursor Outbox::first_unsent() const noexcept {
  Cursor c;
  c.off = blocks_.empty() ? 0 : blocks_.front().begin;
  for (std::size_t i = 0; i < in_flight_; ++i) next_live(c);
  return c;
}

Outbox::Record Outbox::pop_record() noexcept {
  assert(!blocks_.empty() && blocks_.front().begin < blocks_.front().end);
  Block& b = blocks_.front();
  const Record r = read(b, b.begin);
  b.begin += stored_size(r.len & ~DEAD);
  assert(b.begin <= b.end);
  if (b.begin >= b.end) {
    // A drained block leaves the queue at once, the last one too: every block in blocks_ holds
    // at least one record, so the front block always starts with a real record header. Blocks
    // of the usual size wait among the spares and come back for the next packet.
    if (b.cap == BLOCK_BYTES)
      spares_.push_back(std::move(b.data));
    else
      memory_ -= b.cap;
    blocks_.pop_front();
  }
  return r;
}

void Outbox::skip_dead() noexcept {
  while (!blocks_.empty() && blocks_.front().begin < blocks_.front().end &&
         (read(blocks_.front(), blocks_.front().begin).len & DEAD))
    pop_record();
}

void Outbox::note_drop(std::uint32_t stamp) noexcept {
  // Drops follow the queue's order, but a packet whose write ended before the socket took it
  // goes back in front of packets dropped earlier: keep the oldest and newest stamp, as offsets
  // from the first drop's (stamps wrap at 2^32 ms; packets of one window are far closer).
  if (dropped_ == 0) {
    first_drop_ = stamp;
    drop_lo_ = drop_hi_ = 0;
  } else {
    const auto offset = static_cast<std::int32_t>(stamp - first_drop_);
    drop_lo_ = std::min(drop_lo_, offset);
    drop_hi_ = std::max(drop_hi_, offset);
  }
  ++dropped_;
}

std::size_t Outbox::enforce_bound() {
  std::size_t dropped = 0;
  while (over_bound() && unsent() > 0) {
    if (in_flight_ == 0) {
      skip_dead();
      const Record r = pop_record();
      assert(!(r.len & DEAD) && bytes_ >= stored_size(r.len));
      bytes_ -= stored_size(r.len);
      note_drop(r.stamp_ms);
    } else {
      // The oldest droppable packet sits behind those being written: mark it dropped in place;
      // its bytes are freed once the write has ended and the front reaches it.
      Cursor c = first_unsent();
      next_live(c);
      const std::uint32_t dead = c.rec.len | DEAD;
      std::memcpy(c.at, &dead, sizeof dead);
      assert(bytes_ >= stored_size(c.packet.size()));
      bytes_ -= stored_size(c.packet.size());
      note_drop(c.rec.stamp_ms);
    }
    assert(count_ > 0);
    --count_;
    ++dropped;
  }
  return dropped;
}

Outbox::Drops Outbox::take_drops() noexcept {
  Drops d;
  d.events = dropped_;
  if (dropped_ > 0) d.span = std::chrono::milliseconds{static_cast<std::int64_t>(drop_hi_) - drop_lo_};
  dropped_ = 0;
  return d;
}

void Outbox::complete(std::size_t n) {
  assert(n <= in_flight_ && in_flight_ <= count_);
  n = std::min(n, in_flight_);
  for (std::size_t i = 0; i < n; ++i) {
    skip_dead();
    const Record r = pop_record();
    assert(!(r.len & DEAD) && count_ > 0 && bytes_ >= stored_size(r.len));
    bytes_ -= stored_size(r.len);
    --count_;
  }
  skip_dead();
  in_flight_ = 0;
}

bool Outbox::release_spare() {
  constexpr std::size_t keep = SPARE_BYTES / BLOCK_BYTES;
  if (count_ > 0 || spares_.size() <= keep) return false;
  memory_ -= (spares_.size() - keep) * BLOCK_BYTES;
  spares_.resize(keep);
  spares_.shrink_to_fit();
  return true;
}

Outbox::Clock::time_point Outbox::coarse_now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                       std::chrono::nanoseconds(ts.tv_nsec)));
}

std::string_view Outbox::front() const noexcept {
  Cursor c;
  c.off = blocks_.empty() ? 0 : blocks_.front().begin;
  return next_live(c) ? c.packet : std::string_view{};
}

}  // namespace sio
