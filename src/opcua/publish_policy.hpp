#pragma once
// The decisions of the publish loop, free of sockets, timers and coroutines: how many Publish
// requests to keep outstanding, when a slot may send its next one, what an answer or a fault
// means for the subscriptions, and which subscriptions have been silent beyond their keep-alive
// window. The session carries the decisions out; time comes in as arguments, so a test drives
// it with a fake clock. Plain value; event-loop thread only.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace opcua::detail {

// A server's revised subscription parameters made safe to compute with: a non-finite, zero
// or negative interval falls back to the requested one, then both are clamped to a sane range.
struct RevisedTiming {
  double interval_ms = 0;
  std::uint32_t keep_alive_count = 0;
};
inline constexpr double MIN_PUBLISHING_INTERVAL_MS = 10;
inline constexpr double MAX_PUBLISHING_INTERVAL_MS = 600'000;
inline constexpr std::uint32_t MAX_KEEP_ALIVE_COUNT = 10'000;
// The keep-alive watchdog never waits longer than this for a sign of life.
inline constexpr std::chrono::milliseconds MAX_KEEP_ALIVE_WINDOW{180'000};
RevisedTiming revise_timing(double requested_ms, std::uint32_t requested_keep_alive, double revised_ms,
                            std::uint32_t revised_keep_alive) noexcept;

class PublishPolicy {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  struct Decision {
    bool acknowledge = false;   // acknowledge the message's sequence number
    bool deliver = false;       // hand the message to its subscription
    int outstanding = 0;        // Publish requests to keep outstanding from now on (0: none)
    time_point next_publish{};  // the answering slot sends its next Publish no earlier
    std::optional<std::uint32_t> end_subscription;  // the answering one ends after delivery
    std::optional<std::uint32_t> end_all;           // every subscription ends with this status
    bool rebuild = false;                  // the session is unusable: drop the connection so it is built anew
    std::vector<std::uint32_t> timed_out;  // silent beyond their window (end with BadTimeout)
    std::vector<std::chrono::milliseconds> timed_out_windows;  // each one's window, in that order
  };

  explicit PublishPolicy(int outstanding = 2) : outstanding_(outstanding) {}

  void add(std::uint32_t subscription_id, RevisedTiming timing, std::chrono::milliseconds margin,
           time_point now);
  void remove(std::uint32_t subscription_id);
  // The loop holds back while a handler is behind: silence then is ours, not the server's.
  void idle(time_point now);

  // A PublishResponse that decoded with a good service result. A keep-alive, or an answer for a
  // subscription that is not ours, holds the slot's next Publish back by half the publishing
  // interval (keep_alive_pause), so a server that answers at once does not get them back at
  // round-trip speed; an answer with notifications is followed by the next Publish at once.
  Decision on_response(time_point now, std::uint32_t subscription_id, bool has_notifications,
                       std::optional<std::uint32_t> bad_status_change);
  // A Publish that failed: a ServiceFault, a bad service result, a malformed answer or the
  // client's own time-out. Both kinds of bad result get the same decisions.
  Decision on_fault(time_point now, std::uint32_t code);
  // The keep-alive watchdog.
  Decision on_tick(time_point now);

  int outstanding() const noexcept { return outstanding_; }
  bool empty() const noexcept { return subscriptions_.empty(); }
  // The keep-alive window of one subscription; how long a Publish may stay unanswered.
  std::chrono::milliseconds window(std::uint32_t subscription_id) const;
  std::chrono::milliseconds longest_window() const;
  // When on_tick next has something to decide (a tenth of the shortest window, >= 100 ms).
  std::chrono::milliseconds tick_period() const;
  // The least pause between Publish requests of one slot after a fault.
  std::chrono::milliseconds fault_pause() const;
  // The least pause after a keep-alive of `subscription_id`, or after an answer for one that is
  // not watched (then half the longest interval held, or half the fault pause if none is).
  std::chrono::milliseconds keep_alive_pause(std::uint32_t subscription_id) const;

 private:
  struct Watched {
    std::chrono::milliseconds window{};
    std::chrono::milliseconds interval{};
    time_point last_activity{};
  };
  std::map<std::uint32_t, Watched> subscriptions_;
  int outstanding_;
};

}  // namespace opcua::detail
