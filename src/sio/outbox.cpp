#include "sio/outbox.hpp"

#include <time.h>

#include <algorithm>
#include <cassert>
#include <iterator>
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

Outbox::Pos Outbox::advance(Pos p, std::size_t n) const noexcept {
  for (;;) {
    const Block& b = blocks_[p.block];
    const std::size_t k = std::min(n, b.end - p.off);
    p.off += k;
    n -= k;
    if (n == 0) break;
    ++p.block;
    assert(p.block < blocks_.size());
    p.off = blocks_[p.block].begin;
  }
  normalize(p);
  return p;
}

void Outbox::copy_out(Pos p, char* out, std::size_t n) const noexcept {
  for (;;) {
    const Block& b = blocks_[p.block];
    const std::size_t k = std::min(n, b.end - p.off);
    std::memcpy(out, b.data.get() + p.off, k);
    out += k;
    n -= k;
    if (n == 0) return;
    ++p.block;
    assert(p.block < blocks_.size());
    p.off = blocks_[p.block].begin;
  }
}

void Outbox::copy_in(Pos p, const char* in, std::size_t n) noexcept {
  for (;;) {
    Block& b = blocks_[p.block];
    const std::size_t k = std::min(n, b.end - p.off);
    std::memcpy(b.data.get() + p.off, in, k);
    in += k;
    n -= k;
    if (n == 0) return;
    ++p.block;
    assert(p.block < blocks_.size());
    p.off = blocks_[p.block].begin;
  }
}

Outbox::Pos Outbox::place(Mark m) const noexcept {
  if (blocks_.empty()) return Pos{};
  const Block& f = blocks_.front();
  if (m.serial < f.serial || (m.serial == f.serial && m.off < f.begin)) return front_pos();
  const std::uint64_t i = m.serial - f.serial;
  if (i >= blocks_.size()) return Pos{blocks_.size() - 1, blocks_.back().end};
  Pos p{static_cast<std::size_t>(i), m.off};
  normalize(p);
  return p;
}

void Outbox::new_block() {
  assert(!spares_.empty());
  Block b;
  b.data = std::move(spares_.back());
  spares_.pop_back();
  b.serial = next_serial_++;
  blocks_.push_back(std::move(b));
}

void Outbox::append(const char* in, std::size_t n) {
  while (n > 0) {
    if (blocks_.empty() || blocks_.back().end == BLOCK_BYTES) new_block();
    Block& b = blocks_.back();
    const std::size_t k = std::min(n, BLOCK_BYTES - b.end);
    std::memcpy(b.data.get() + b.end, in, k);
    b.end += k;
    in += k;
    n -= k;
  }
}

void Outbox::recycle_front() {
  spares_.push_back(std::move(blocks_.front().data));
  blocks_.pop_front();
}

void Outbox::push_parts(std::initializer_list<std::string_view> parts, Clock::time_point now, Source source) {
  std::size_t len = 0;
  for (std::string_view p : parts) len += p.size();
  if (len > MAX_PACKET_BYTES) throw std::length_error("packet too large for the queue");
  if (source > MAX_SOURCE) throw std::out_of_range("queue source out of range");
  const std::size_t need = stored_size(len);
  const Record r{static_cast<std::uint32_t>(len), stamp(now), source};
  if (!blocks_.empty() && BLOCK_BYTES - blocks_.back().end >= need && source < sources_.size()) {
    // The usual case: the record fits in the last block.
    Block& b = blocks_.back();
    char* out = b.data.get() + b.end;
    std::memcpy(out, &r, sizeof r);
    out += sizeof r;
    for (std::string_view p : parts) {
      if (p.empty()) continue;
      std::memcpy(out, p.data(), p.size());
      out += p.size();
    }
    b.end += need;
  } else {
    push_spanning(parts, r);
  }
  ++count_;
  bytes_ += need;
  sources_[source].bytes += need;
  ++sources_[source].count;
}

void Outbox::push_spanning(std::initializer_list<std::string_view> parts, const Record& r) {
  const std::size_t need = stored_size(r.len);
  // Everything that may fail comes first: the blocks the record needs, room among the spares
  // for every block (so that blocks come back without allocating), the source's counters.
  const std::size_t room = blocks_.empty() ? 0 : BLOCK_BYTES - blocks_.back().end;
  if (need > room) {
    const std::size_t more = (need - room + BLOCK_BYTES - 1) / BLOCK_BYTES;
    spares_.reserve(blocks_.size() + std::max(spares_.size(), more));
    while (spares_.size() < more) {
      spares_.push_back(std::make_unique_for_overwrite<char[]>(BLOCK_BYTES));
      memory_ += BLOCK_BYTES;
    }
  }
  if (r.source >= sources_.size()) sources_.resize(r.source + 1);
  append(reinterpret_cast<const char*>(&r), sizeof r);
  for (std::string_view p : parts) append(p.data(), p.size());
}

bool Outbox::next_live(Cursor& c) const {
  const std::size_t blocks = blocks_.size();
  while (c.pos.block < blocks) {
    const Block& b = blocks_[c.pos.block];
    const std::size_t left = b.end - c.pos.off;
    if (left == 0) {
      if (c.pos.block + 1 == blocks) return false;
      ++c.pos.block;
      c.pos.off = blocks_[c.pos.block].begin;
      continue;
    }
    if (left >= HEADER_BYTES) {
      std::memcpy(&c.rec, b.data.get() + c.pos.off, HEADER_BYTES);
      const std::size_t len = c.rec.len & ~DEAD;
      if (left >= stored_size(len)) {  // the usual case: the record lies in one block
        const char* data = b.data.get() + c.pos.off + HEADER_BYTES;
        c.pos.off += stored_size(len);
        if (c.rec.len & DEAD) continue;
        c.packet = std::string_view(data, len);
        return true;
      }
    }
    if (next_spanning(c)) return true;
  }
  return false;
}

bool Outbox::next_spanning(Cursor& c) const {
  c.rec = read(c.pos);
  const std::size_t len = c.rec.len & ~DEAD;
  const Pos data = advance(c.pos, HEADER_BYTES);
  c.pos = advance(data, len);
  if (c.rec.len & DEAD) return false;
  const Block& b = blocks_[data.block];
  if (b.end - data.off >= len) {
    c.packet = std::string_view(b.data.get() + data.off, len);
  } else {
    // The packet goes on in the next block: its reader gets it in one piece.
    joined_.resize(len);
    copy_out(data, joined_.data(), len);
    c.packet = joined_;
  }
  return true;
}

Outbox::Cursor Outbox::first_unsent() const {
  Cursor c;
  c.pos = front_pos();
  for (std::size_t i = 0; i < in_flight_; ++i) next_live(c);
  return c;
}

Outbox::Record Outbox::pop_record() noexcept {
  assert(!blocks_.empty());
  const Record r = read(front_pos());
  std::size_t n = stored_size(r.len & ~DEAD);
  if (Block& b = blocks_.front(); b.end - b.begin > n) {  // the usual case: the block goes on
    b.begin += n;
    return r;
  }
  while (n > 0) {
    // A drained block leaves the queue at once, the last one too: every block in blocks_ holds
    // a byte at least, and the front one starts with a record's header.
    Block& b = blocks_.front();
    const std::size_t k = std::min(n, b.end - b.begin);
    b.begin += k;
    n -= k;
    if (b.begin == b.end) recycle_front();
  }
  return r;
}

void Outbox::skip_dead() noexcept {
  while (dead_bytes_ > 0 && !blocks_.empty()) {
    const Record r = read(front_pos());
    if (!(r.len & DEAD)) return;
    pop_record();
    assert(dead_bytes_ >= stored_size(r.len & ~DEAD));
    dead_bytes_ -= stored_size(r.len & ~DEAD);
  }
}

void Outbox::account_removed(const Record& r) noexcept {
  const std::size_t n = stored_size(r.len & ~DEAD);
  SourceState& s = sources_[r.source];
  assert(count_ > 0 && bytes_ >= n && s.count > 0 && s.bytes >= n);
  --count_;
  bytes_ -= n;
  --s.count;
  s.bytes -= n;
}

void Outbox::note_drop(const Record& r) noexcept {
  // Drops of one source follow the queue's order, but not those of several, and a packet whose
  // write ended before the socket took it goes back in front of packets dropped earlier: keep
  // the oldest and newest stamp, as offsets from the first drop's (stamps wrap at 2^32 ms;
  // packets of one window are far closer).
  if (dropped_ == 0) {
    first_drop_ = r.stamp_ms;
    drop_lo_ = drop_hi_ = 0;
  } else {
    const auto offset = static_cast<std::int32_t>(r.stamp_ms - first_drop_);
    drop_lo_ = std::min(drop_lo_, offset);
    drop_hi_ = std::max(drop_hi_, offset);
  }
  ++dropped_;
  ++sources_[r.source].dropped;
}

void Outbox::drop_oldest_of(Source s) {
  skip_dead();
  SourceState& st = sources_[s];
  assert(st.count > st.in_flight);
  if (in_flight_ == 0) {
    // The usual case: the front packet is the source's own oldest.
    const Record r = read(front_pos());
    if (r.source == s) {
      note_drop(r);
      account_removed(r);
      pop_record();
      return;
    }
  }
  // From where the source's packets begin, past those of other sources and its own in flight
  // (the oldest ones: packets in flight are at the front of the queue).
  Pos p = place(st.scan);
  std::size_t skip = st.in_flight;
  bool seen = false;
  Pos first{};
  for (;;) {
    assert(!at_end(p));
    const Record r = read(p);
    const Pos next = advance(p, stored_size(r.len & ~DEAD));
    if (!(r.len & DEAD) && r.source == s) {
      if (!seen) first = p;
      seen = true;
      if (skip == 0) {
        st.scan = mark(st.in_flight > 0 ? first : next);
        note_drop(r);
        account_removed(r);
        if (in_flight_ == 0 && p.block == 0 && p.off == blocks_.front().begin) {
          pop_record();
        } else {
          // Behind packets that stay: marked dropped in place, its bytes reclaimed later.
          const std::uint32_t dead = r.len | DEAD;
          copy_in(p, reinterpret_cast<const char*>(&dead), sizeof dead);
          dead_bytes_ += stored_size(r.len);
          last_dead_ = std::max(last_dead_, mark(p));
        }
        return;
      }
      --skip;
    }
    p = next;
  }
}

std::size_t Outbox::enforce_bound() {
  std::size_t dropped = 0;
  while (over_bound() && unsent() > 0) {
    Source victim = 0;
    bool found = false;
    for (Source s = 0; s < sources_.size(); ++s) {
      const SourceState& st = sources_[s];
      if (st.count > st.in_flight && (!found || st.bytes > sources_[victim].bytes)) {
        victim = s;
        found = true;
      }
    }
    assert(found);
    drop_oldest_of(victim);
    ++dropped;
  }
  skip_dead();
  if (dead_bytes_ > 0 && dead_bytes_ >= std::max<std::size_t>(max_bytes_ / 16, 1)) compact();
  return dropped;
}

void Outbox::compact() {
  // Copies the packets from the front to the newest dropped one into blocks of their own,
  // packed, and hands each block it has read back to the spares; the packets after it stay
  // where they are. Reading runs ahead of writing, so the spares recycled on the way and one
  // more always have room for what has been written.
  spares_.reserve(blocks_.size() + spares_.size() + 1);  // every block may come back here
  if (spares_.empty()) {
    spares_.push_back(std::make_unique_for_overwrite<char[]>(BLOCK_BYTES));
    memory_ += BLOCK_BYTES;
  }
  std::vector<Block> chain;
  chain.reserve(blocks_.size() + 1);
  auto put = [&](const char* in, std::size_t n) {
    while (n > 0) {
      if (chain.empty() || chain.back().end == BLOCK_BYTES) {
        assert(!spares_.empty());
        Block b;
        b.data = std::move(spares_.back());
        spares_.pop_back();
        chain.push_back(std::move(b));
      }
      Block& b = chain.back();
      const std::size_t k = std::min(n, BLOCK_BYTES - b.end);
      std::memcpy(b.data.get() + b.end, in, k);
      b.end += k;
      in += k;
      n -= k;
    }
  };
  Pos p = front_pos();
  while (!at_end(p) && mark(p) <= last_dead_) {
    const Record r = read(p);
    std::size_t n = stored_size(r.len & ~DEAD);
    const bool dead = (r.len & DEAD) != 0;
    if (dead) dead_bytes_ -= n;
    for (;;) {
      const Block& b = blocks_[p.block];
      const std::size_t k = std::min(n, b.end - p.off);
      if (!dead) put(b.data.get() + p.off, k);
      p.off += k;
      n -= k;
      normalize(p);
      while (p.block > 0) {
        recycle_front();
        --p.block;
      }
      if (n == 0) break;
    }
  }
  assert(dead_bytes_ == 0);
  if (at_end(p)) {
    while (!blocks_.empty()) recycle_front();
  } else {
    blocks_.front().begin = p.off;
  }
  std::uint64_t serial = blocks_.empty() ? next_serial_ : blocks_.front().serial - chain.size();
  for (Block& b : chain) b.serial = serial++;
  blocks_.insert(blocks_.begin(), std::make_move_iterator(chain.begin()),
                 std::make_move_iterator(chain.end()));
  if (!blocks_.empty()) next_serial_ = blocks_.back().serial + 1;
  for (SourceState& s : sources_) s.scan = Mark{};  // the front: places in moved blocks are gone
  last_dead_ = Mark{};
}

Outbox::Drops Outbox::take_drops() {
  Drops d;
  d.events = dropped_;
  if (dropped_ > 0) d.span = std::chrono::milliseconds{static_cast<std::int64_t>(drop_hi_) - drop_lo_};
  for (Source s = 0; s < sources_.size(); ++s) {
    if (sources_[s].dropped == 0) continue;
    d.by_source.push_back({s, sources_[s].dropped});
    sources_[s].dropped = 0;
  }
  std::stable_sort(d.by_source.begin(), d.by_source.end(),
                   [](const SourceDrops& a, const SourceDrops& b) { return a.events > b.events; });
  dropped_ = 0;
  return d;
}

bool Outbox::forget_sources() {
  if (count_ > 0 || dropped_ > 0) return false;
  sources_.clear();
  sources_.shrink_to_fit();
  return true;
}

void Outbox::complete(std::size_t n) {
  assert(n <= in_flight_ && in_flight_ <= count_);
  n = std::min(n, in_flight_);
  // Counted per run of packets of one source: a flow is mostly one source's.
  Source run_source = 0;
  std::size_t run_count = 0, run_bytes = 0, total_bytes = 0;
  auto flush = [&] {
    if (run_count == 0) return;
    SourceState& st = sources_[run_source];
    assert(st.count >= run_count && st.in_flight >= run_count && st.bytes >= run_bytes);
    st.count -= run_count;
    st.in_flight -= run_count;
    st.bytes -= run_bytes;
  };
  for (std::size_t i = 0; i < n; ++i) {
    skip_dead();
    const Record r = pop_record();
    assert(!(r.len & DEAD));
    if (r.source != run_source) {
      flush();
      run_source = r.source;
      run_count = run_bytes = 0;
    }
    ++run_count;
    run_bytes += stored_size(r.len);
    total_bytes += stored_size(r.len);
  }
  flush();
  assert(count_ >= n && bytes_ >= total_bytes);
  count_ -= n;
  bytes_ -= total_bytes;
  skip_dead();
  if (in_flight_ > n)
    for (SourceState& s : sources_) s.in_flight = 0;
  in_flight_ = 0;
  if (joined_.capacity() > BLOCK_BYTES) std::string().swap(joined_);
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

std::string_view Outbox::front() const {
  Cursor c;
  c.pos = front_pos();
  return next_live(c) ? c.packet : std::string_view{};
}

}  // namespace sio
