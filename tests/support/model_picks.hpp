#pragma once
// What the model-based tests run on: a source of choices and a record of the steps taken.
// The unit suite takes its choices from a seeded generator for a fixed number of steps; a fuzz
// target takes them from the fuzzer's bytes (any provider with remaining_bytes() and
// ConsumeIntegralInRange, such as FuzzedDataProvider). A driver written against `Picks` runs
// under both, so the two cannot drift apart.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace edge_test {

// The structure under test and its model disagree.
class Mismatch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `describe` (a callable giving the text) runs only on a mismatch: the checks run after every
// step, and the fuzz targets must stay fast.
template <class Describe>
void expect(bool ok, Describe&& describe) {
  if (!ok) throw Mismatch(std::string(describe()));
}

// Choices from a seed: splitmix64, the same sequence on every platform.
class SeededPicks {
 public:
  SeededPicks(std::uint64_t seed, std::size_t steps) : state_(seed), steps_(steps) {}
  // Begins the next step; false once all steps are taken.
  bool next_step() {
    if (taken_ == steps_) return false;
    ++taken_;
    return true;
  }
  // A number in [lo, hi].
  std::uint64_t range(std::uint64_t lo, std::uint64_t hi) {
    const std::uint64_t span = hi - lo + 1;
    return span == 0 ? next() : lo + next() % span;
  }
  bool chance(unsigned percent) { return range(0, 99) < percent; }
  // Steps begun so far.
  std::size_t step() const { return taken_; }

 private:
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  std::uint64_t state_;
  std::size_t steps_;
  std::size_t taken_ = 0;
};

// Choices from the fuzzer's bytes; the run ends when they do (or after `max_steps`).
template <class Provider>
class ProviderPicks {
 public:
  explicit ProviderPicks(Provider& provider, std::size_t max_steps = 100'000)
      : provider_(provider), max_steps_(max_steps) {}
  bool next_step() {
    if (provider_.remaining_bytes() == 0 || taken_ == max_steps_) return false;
    ++taken_;
    return true;
  }
  std::uint64_t range(std::uint64_t lo, std::uint64_t hi) {
    return provider_.template ConsumeIntegralInRange<std::uint64_t>(lo, hi);
  }
  bool chance(unsigned percent) { return range(0, 99) < percent; }
  std::size_t step() const { return taken_; }

 private:
  Provider& provider_;
  std::size_t max_steps_;
  std::size_t taken_ = 0;
};

// The operations of one run, one line each, for the report of a mismatch. Off (nothing kept)
// in the fuzz targets.
class Trace {
 public:
  explicit Trace(bool on = true) : on_(on) {}
  bool on() const { return on_; }
  template <class... Parts>
  void note(const Parts&... parts) {
    if (!on_) return;
    std::ostringstream line;
    (line << ... << parts);
    lines_.push_back(line.str());
  }
  const std::vector<std::string>& lines() const { return lines_; }
  // The last `n` lines, numbered.
  std::string tail(std::size_t n = 60) const {
    std::ostringstream out;
    const std::size_t from = lines_.size() > n ? lines_.size() - n : 0;
    if (from > 0) out << "  (" << from << " earlier operations left out)\n";
    for (std::size_t i = from; i < lines_.size(); ++i) out << "  " << i + 1 << ": " << lines_[i] << '\n';
    return out.str();
  }

 private:
  bool on_;
  std::vector<std::string> lines_;
};

// Runs `drive(picks, trace)` for `steps` steps from `seed`. Returns an empty string when the
// structure agreed with its model throughout, or else the seed, the failing step and the
// operations up to it: each step is checked as it ends, so they are the shortest failing prefix
// of this seed's sequence.
template <class Drive>
std::string run_seeded(std::uint64_t seed, std::size_t steps, Drive&& drive) {
  SeededPicks picks(seed, steps);
  Trace trace;
  try {
    drive(picks, trace);
    return {};
  } catch (const Mismatch& e) {
    std::ostringstream out;
    out << "seed " << seed << ", step " << picks.step() << ": " << e.what() << "\nshortest failing prefix ("
        << trace.lines().size() << " operations):\n"
        << trace.tail();
    return out.str();
  }
}

}  // namespace edge_test
