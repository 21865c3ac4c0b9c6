#pragma once
// The live-host set against a reference LRU: a plain list, most recently seen first, searched
// from end to end.
//
// Subnets of several widths (a /16, a /24, a /30, a /31, a /32), an own address inside or
// outside them, capacities of 1 to 8, a time to live of 1 s, 10 s or 10 min, and addresses near
// the subnet's edges (network, broadcast, own, the first hosts, neighbours outside). The steps:
// notes (plain, or announcements), lookups, and a clock that moves by nothing, by one tick, by
// the time to live and the announcement gap and one tick either side, or by a random amount.
// After every step size(), and is_live() and counts() of every address of the pool, must be
// the model's.
//
// Shared by the unit test (seeded) and the fuzz target (the fuzzer's bytes).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model_picks.hpp"
#include "services/plc/live_hosts.hpp"
#include "services/utils/utils.hpp"

namespace live_hosts_model {

using services::plc::LiveHosts;
using Clock = LiveHosts::Clock;
using namespace std::chrono_literals;

inline std::string dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) +
         "." + std::to_string(a & 255);
}

template <class Picks>
class Driver {
 public:
  Driver(Picks& in, edge_test::Trace& trace) : in_(in), trace_(trace) {
    static constexpr unsigned PREFIXES[] = {16, 24, 30, 31, 32};
    prefix_ = PREFIXES[in_.range(0, std::size(PREFIXES) - 1)];
    mask_ = prefix_ == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix_);
    network_ = 0x0A500000u & mask_;  // 10.80.0.0
    if (prefix_ >= 24) network_ = 0x0A500700u & mask_;
    const std::uint32_t last = network_ | ~mask_;
    // The pool: edges of the subnet, its first hosts, the own address, neighbours outside.
    for (std::uint32_t a : {network_, network_ + 1, network_ + 2, network_ + 3, network_ + 4, network_ + 5,
                            last, last - 1, last - 2, network_ - 1, last + 1, 0x0A510000u, 0xC0A80105u})
      add(a);
    switch (in_.range(0, 2)) {
      case 0:
        own_ = 0;
        break;
      case 1:
        own_ = pool_[in_.range(0, pool_.size() - 1)];
        break;
      default:
        own_ = network_ + 1;
    }
    capacity_ = in_.range(1, 8);
    static constexpr Clock::duration TTLS[] = {1s, 10s, 600s};
    ttl_ = TTLS[in_.range(0, 2)];
    services::utils::Ipv4Network subnet;
    subnet.address = network_ | (in_.chance(50) ? 0 : (1 & ~mask_));  // host bits in the text are allowed
    subnet.prefix = static_cast<int>(prefix_);
    live_.emplace(subnet, own_, capacity_, ttl_);
    now_ = Clock::time_point{} + 1h;
    trace_.note(dotted(network_), "/", prefix_, ", own ", dotted(own_), ", capacity ", capacity_, ", ttl ",
                std::chrono::duration_cast<std::chrono::milliseconds>(ttl_).count(), " ms");
  }

  void run() {
    while (in_.next_step()) {
      step();
      check();
    }
  }

 private:
  struct Seen {
    std::uint32_t address;
    Clock::time_point at;
    std::optional<Clock::time_point> announced;
  };

  void add(std::uint32_t a) {
    for (std::uint32_t p : pool_)
      if (p == a) return;
    pool_.push_back(a);
  }

  // Only host addresses of the subnet count, never our own; a /31 or /32 has no network or
  // broadcast address.
  bool counts(std::uint32_t a) const {
    if ((a & mask_) != network_) return false;
    if (own_ != 0 && a == own_) return false;
    if (prefix_ < 31 && (a == network_ || a == (network_ | ~mask_))) return false;
    return true;
  }

  typename std::vector<Seen>::iterator find(std::uint32_t a) {
    for (auto it = recent_.begin(); it != recent_.end(); ++it)
      if (it->address == a) return it;
    return recent_.end();
  }

  bool model_is_live(std::uint32_t a) {
    auto it = find(a);
    return it != recent_.end() && now_ - it->at < ttl_;
  }

  // A note is news for an address not live until now, and for an announcement once the gap
  // has passed since the last one that counted (or none counted yet).
  bool model_note(std::uint32_t a, bool announcement) {
    if (!counts(a)) return false;
    auto it = find(a);
    if (it == recent_.end()) {
      if (recent_.size() == capacity_) recent_.pop_back();  // the least recently seen
      recent_.insert(recent_.begin(), Seen{a, now_, announcement ? std::optional(now_) : std::nullopt});
      return true;
    }
    Seen seen = *it;
    bool news = now_ - seen.at >= ttl_;
    if (announcement && (news || !seen.announced || now_ - *seen.announced >= LiveHosts::ANNOUNCEMENT_GAP)) {
      seen.announced = now_;
      news = true;
    }
    seen.at = now_;
    recent_.erase(it);
    recent_.insert(recent_.begin(), seen);
    return news;
  }

  void check() {
    edge_test::expect(live_->size() == recent_.size(), [&] {
      return "size " + std::to_string(live_->size()) + ", model " + std::to_string(recent_.size());
    });
    for (std::uint32_t a : pool_) {
      edge_test::expect(live_->counts(a) == counts(a), [&] { return dotted(a) + ": counts() disagrees"; });
      const bool live = live_->is_live(a, now_);
      edge_test::expect(live == model_is_live(a), [&] {
        return dotted(a) + (live ? " is live" : " is not live") + ", not so in the model";
      });
    }
  }

  Clock::duration pick_advance() {
    const Clock::duration tick = 1ms;
    switch (in_.range(0, 9)) {
      case 0:
        return 0s;
      case 1:
        return tick;
      case 2:
      case 3:
        return ttl_ - tick + in_.range(0, 2) * tick;
      case 4:
      case 5:
        return LiveHosts::ANNOUNCEMENT_GAP - tick + in_.range(0, 2) * tick;
      default:
        return in_.range(0, 20'000) * tick;
    }
  }

  void step() {
    const auto op = in_.range(0, 9);
    if (op < 5) {
      const std::uint32_t a = pool_[in_.range(0, pool_.size() - 1)];
      const bool announcement = in_.chance(30);
      const bool want = model_note(a, announcement);
      const bool got = live_->note(a, now_, announcement);
      if (trace_.on())
        trace_.note(announcement ? "announcement of " : "note ", dotted(a), want ? ": news" : "");
      edge_test::expect(got == want,
                        [&] { return "note of " + dotted(a) + (got ? " was news" : " was no news"); });
    } else if (op < 6) {
      const std::uint32_t a = pool_[in_.range(0, pool_.size() - 1)];
      if (trace_.on()) trace_.note("lookup of ", dotted(a));
      edge_test::expect(live_->is_live(a, now_) == model_is_live(a),
                        [&] { return "lookup of " + dotted(a); });
    } else {
      const Clock::duration d = pick_advance();
      now_ += d;
      trace_.note("clock +", std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), " ms");
    }
  }

  Picks& in_;
  edge_test::Trace& trace_;
  unsigned prefix_ = 24;
  std::uint32_t mask_ = 0, network_ = 0, own_ = 0;
  std::size_t capacity_ = 1;
  Clock::duration ttl_{};
  Clock::time_point now_;
  std::vector<std::uint32_t> pool_;
  std::optional<LiveHosts> live_;
  // The model, most recently seen first.
  std::vector<Seen> recent_;
};

template <class Picks>
void drive(Picks& in, edge_test::Trace& trace) {
  Driver<Picks>(in, trace).run();
}

}  // namespace live_hosts_model
