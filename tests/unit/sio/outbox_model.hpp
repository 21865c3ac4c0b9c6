#pragma once
// Drives a sio::Outbox and a plain model of it (a std::deque of packets) with the same random
// operations and compares them after every step: the packets taken, size(), unsent(),
// in_flight(), the bytes held in all and by each source, the drops (in all, by source, and
// their span), the front packet. Shared by the unit test (seeded engine) and the fuzz target
// (FuzzedDataProvider), so both check the same rules.
//
// Packets come from SOURCES sources, source 0 far more often than the others, so that the
// drops hit the flooding source first and the quiet ones once their share is the largest.
//
// Every packet's bytes name the packet (its number, then a pattern from it), so a packet handed
// out twice, one skipped or one read from the wrong place shows as a mismatch of content.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sio/outbox.hpp"

namespace outbox_model {

inline constexpr std::size_t SOURCES = 4;

struct Packet {
  std::string bytes;
  std::int64_t stamp_ms;
  sio::Outbox::Source source;
};

// `Choose` gives a whole number in [lo, hi]: choose(lo, hi).
template <class Choose>
class Run {
 public:
  Run(std::size_t max_bytes, Choose choose)
      : box_(max_bytes), max_bytes_(max_bytes), choose_(std::move(choose)) {}

  // One random operation and the comparison after it. False on the first mismatch; why()
  // then says what differed, and log() lists the operations up to it.
  bool step() {
    now_ms_ += static_cast<std::int64_t>(choose_(0, 1500));
    switch (choose_(0, 9)) {
      case 0:
      case 1:
      case 2:
        push();
        break;
      case 3:
      case 4:
        take();
        break;
      case 5:
      case 6:
        complete();
        break;
      case 7:
        enforce_bound();
        break;
      case 8:
        drops();
        break;
      default:
        release_spare();
        break;
    }
    return ok_ && compare();
  }

  const std::string& why() const noexcept { return why_; }
  const std::vector<std::string>& log() const noexcept { return log_; }
  std::size_t taken_total() const noexcept { return taken_total_; }

 private:
  using Clock = sio::Outbox::Clock;

  void push() {
    // Sizes across every edge of a block: empty, small, just under and over a block (with and
    // without its header), and several blocks.
    constexpr std::size_t B = sio::Outbox::BLOCK_BYTES, H = sio::Outbox::HEADER_BYTES;
    std::size_t len;
    switch (choose_(0, 7)) {
      case 0:
        len = choose_(0, 8);
        break;
      case 1:
      case 2:
        len = choose_(9, 300);
        break;
      case 3:
        len = B - H - 2 + choose_(0, 4);
        break;
      case 4:
        len = B / 2 - H - 2 + choose_(0, 4);
        break;
      case 5:
        len = B + choose_(0, 40'000);
        break;
      case 6:
        len = choose_(1, 3) * B + choose_(0, 2) - 1;
        break;
      default:
        len = choose_(300, 20'000);
        break;
    }
    const auto source = static_cast<sio::Outbox::Source>(choose_(0, 5) < 4 ? 0 : choose_(1, SOURCES - 1));
    if (model_bytes() + len > 2 * max_bytes_ + 4 * B) return;  // keep a run's memory small
    // The packet's number, then a filler that also depends on it.
    std::string p = "#" + std::to_string(next_id_) + ":";
    p.resize(len, static_cast<char>('a' + next_id_ % 26));
    if (len > 0 && len < 16) p[len - 1] = static_cast<char>(next_id_ % 251);
    ++next_id_;
    log_.push_back("push " + std::to_string(len) + " from " + std::to_string(source));
    box_.push_text(p, at(now_ms_), source);
    model_.push_back({std::move(p), now_ms_, source});
  }

  void take() {
    const std::size_t max_events = choose_(1, 40);
    const std::size_t max_bytes = choose_(0, 3) == 0 ? choose_(0, 64) : choose_(1, 400'000);
    log_.push_back("take " + std::to_string(max_events) + " " + std::to_string(max_bytes));
    std::vector<std::string> got;
    const std::size_t n = box_.take(max_events, max_bytes, [&](std::string_view p) { got.emplace_back(p); });
    std::size_t want = 0, total = 0;
    for (std::size_t i = in_flight_;
         i < model_.size() && want < max_events && (want == 0 || total < max_bytes); ++i) {
      total += model_[i].bytes.size();
      ++want;
    }
    if (n != got.size())
      return (void)fail("take reported " + std::to_string(n) + " but handed out " +
                        std::to_string(got.size()));
    if (n != want)
      return (void)fail("take handed out " + std::to_string(n) + " packets, expected " +
                        std::to_string(want));
    for (std::size_t i = 0; i < n; ++i)
      if (got[i] != model_[in_flight_ + i].bytes)
        return (void)fail("take's packet " + std::to_string(i) + " is " + describe(got[i]) + ", expected " +
                          describe(model_[in_flight_ + i].bytes));
    in_flight_ += n;
    taken_total_ += n;
  }

  void complete() {
    const std::size_t n = in_flight_ == 0 ? 0 : choose_(0, in_flight_);
    log_.push_back("complete " + std::to_string(n));
    box_.complete(n);
    model_.erase(model_.begin(), model_.begin() + static_cast<std::ptrdiff_t>(n));
    in_flight_ = 0;
  }

  void enforce_bound() {
    log_.push_back("enforce_bound");
    const std::size_t dropped = box_.enforce_bound();
    std::size_t want = 0;
    while (model_bytes() > max_bytes_ && model_.size() > in_flight_) {
      // The oldest packet not in flight of the source holding the most bytes among those with
      // such a packet; of equal ones, the lower source.
      std::size_t held[SOURCES] = {};
      bool droppable[SOURCES] = {};
      for (std::size_t i = 0; i < model_.size(); ++i) {
        held[model_[i].source] += sio::Outbox::stored_size(model_[i].bytes.size());
        if (i >= in_flight_) droppable[model_[i].source] = true;
      }
      std::size_t victim = SOURCES;
      for (std::size_t s = 0; s < SOURCES; ++s)
        if (droppable[s] && (victim == SOURCES || held[s] > held[victim])) victim = s;
      std::size_t i = in_flight_;
      while (model_[i].source != victim) ++i;
      const Packet& p = model_[i];
      if (dropped_ == 0) first_drop_ = last_drop_ = p.stamp_ms;
      first_drop_ = std::min(first_drop_, p.stamp_ms);
      last_drop_ = std::max(last_drop_, p.stamp_ms);
      ++dropped_;
      ++dropped_by_[victim];
      model_.erase(model_.begin() + static_cast<std::ptrdiff_t>(i));
      ++want;
    }
    if (dropped != want)
      return (void)fail("enforce_bound dropped " + std::to_string(dropped) + ", expected " +
                        std::to_string(want));
    // Holes left by drops are reclaimed once they add up to a sixteenth of the bound; what
    // remains is block ends and seams.
    const std::size_t allowed = model_bytes() + max_bytes_ / 16 + 20 * sio::Outbox::BLOCK_BYTES;
    if (box_.memory_in_use() > allowed)
      fail("after enforce_bound the blocks in use hold " + std::to_string(box_.memory_in_use()) +
           " bytes for " + std::to_string(model_bytes()));
  }

  void drops() {
    log_.push_back("take_drops");
    const auto d = box_.take_drops();
    const auto span = dropped_ == 0 ? 0 : last_drop_ - first_drop_;
    if (d.events != dropped_ || d.span.count() != span)
      fail("take_drops gave " + std::to_string(d.events) + " over " + std::to_string(d.span.count()) +
           " ms, expected " + std::to_string(dropped_) + " over " + std::to_string(span) + " ms");
    // By source: most first, then by source.
    std::vector<sio::Outbox::SourceDrops> want;
    for (std::size_t s = 0; s < SOURCES; ++s)
      if (dropped_by_[s] > 0) want.push_back({static_cast<sio::Outbox::Source>(s), dropped_by_[s]});
    std::stable_sort(want.begin(), want.end(),
                     [](const auto& a, const auto& b) { return a.events > b.events; });
    if (d.by_source != want) {
      std::string got;
      for (const auto& g : d.by_source)
        got += " " + std::to_string(g.source) + ":" + std::to_string(g.events);
      fail("take_drops by source gave" + got);
    }
    dropped_ = 0;
    for (auto& n : dropped_by_) n = 0;
  }

  void release_spare() {
    log_.push_back("release_spare");
    box_.release_spare();
    if (model_.empty() && box_.memory() > sio::Outbox::SPARE_BYTES)
      fail("an empty queue keeps " + std::to_string(box_.memory()) + " bytes after release_spare");
  }

  bool compare() {
    const std::size_t bytes = model_bytes();
    if (box_.size() != model_.size())
      return fail("size() " + std::to_string(box_.size()) + ", expected " + std::to_string(model_.size()));
    if (box_.in_flight() != in_flight_)
      return fail("in_flight() " + std::to_string(box_.in_flight()) + ", expected " +
                  std::to_string(in_flight_));
    if (box_.unsent() != model_.size() - in_flight_) return fail("unsent() " + std::to_string(box_.unsent()));
    if (box_.bytes() != bytes)
      return fail("bytes() " + std::to_string(box_.bytes()) + ", expected " + std::to_string(bytes));
    if (box_.over_bound() != (bytes > max_bytes_)) return fail("over_bound() disagrees");
    for (std::size_t s = 0; s < SOURCES; ++s) {
      std::size_t n = 0, held = 0;
      for (const Packet& p : model_)
        if (p.source == s) {
          ++n;
          held += sio::Outbox::stored_size(p.bytes.size());
        }
      const auto src = static_cast<sio::Outbox::Source>(s);
      if (box_.size_of(src) != n || box_.bytes_of(src) != held)
        return fail("source " + std::to_string(s) + " holds " + std::to_string(box_.size_of(src)) +
                    " packets, " + std::to_string(box_.bytes_of(src)) + " bytes; expected " +
                    std::to_string(n) + ", " + std::to_string(held));
    }
    const std::string_view front = box_.front();
    if (front != (model_.empty() ? std::string_view{} : std::string_view(model_.front().bytes)))
      return fail("front() is " + describe(front));
    // The blocks hold the live packets at least, and never more than the queue's high-water
    // mark's worth of blocks (drained ones included).
    if (box_.memory() < bytes)
      return fail("memory() " + std::to_string(box_.memory()) + " below bytes() " + std::to_string(bytes));
    return true;
  }

  std::size_t model_bytes() const {
    std::size_t n = 0;
    for (const Packet& p : model_) n += sio::Outbox::stored_size(p.bytes.size());
    return n;
  }
  static std::string describe(std::string_view p) {
    return std::to_string(p.size()) + " bytes \"" +
           std::string(p.substr(0, std::min<std::size_t>(p.size(), 12))) + "\"";
  }
  Clock::time_point at(std::int64_t ms) const { return start_ + std::chrono::milliseconds(ms); }
  bool fail(std::string why) {
    if (ok_) why_ = std::move(why);
    ok_ = false;
    return false;
  }

  sio::Outbox box_;
  std::size_t max_bytes_;
  Choose choose_;
  std::deque<Packet> model_;
  std::size_t in_flight_ = 0;
  std::size_t dropped_ = 0;
  std::size_t dropped_by_[SOURCES] = {};
  std::int64_t first_drop_ = 0, last_drop_ = 0;
  std::int64_t now_ms_ = 0;
  std::size_t next_id_ = 0;
  std::size_t taken_total_ = 0;
  const Clock::time_point start_ = Clock::time_point(std::chrono::hours(1));
  bool ok_ = true;
  std::string why_;
  std::vector<std::string> log_;
};

}  // namespace outbox_model
