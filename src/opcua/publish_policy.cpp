#include "opcua/publish_policy.hpp"

#include <algorithm>
#include <cmath>

#include "opcua/status.hpp"

namespace opcua::detail {

using std::chrono::milliseconds;

RevisedTiming revise_timing(double requested_ms, std::uint32_t requested_keep_alive, double revised_ms,
                            std::uint32_t revised_keep_alive) noexcept {
  RevisedTiming t;
  double interval = std::isfinite(revised_ms) && revised_ms > 0 ? revised_ms : requested_ms;
  if (!std::isfinite(interval)) interval = MIN_PUBLISHING_INTERVAL_MS;
  t.interval_ms = std::clamp(interval, MIN_PUBLISHING_INTERVAL_MS, MAX_PUBLISHING_INTERVAL_MS);
  std::uint32_t count = revised_keep_alive ? revised_keep_alive : requested_keep_alive;
  t.keep_alive_count = std::clamp<std::uint32_t>(count, 1, MAX_KEEP_ALIVE_COUNT);
  return t;
}

void PublishPolicy::add(std::uint32_t id, RevisedTiming timing, milliseconds margin, time_point now) {
  // Both factors are clamped, so the product is far inside the range of a 64-bit count.
  auto base = milliseconds(static_cast<std::int64_t>(timing.interval_ms * timing.keep_alive_count));
  auto window =
      std::min(base + std::clamp(margin, milliseconds(0), MAX_KEEP_ALIVE_WINDOW), MAX_KEEP_ALIVE_WINDOW);
  if (outstanding_ == 0) outstanding_ = 1;  // publishing had stopped; this one needs it again
  subscriptions_[id] = Watched{window, milliseconds(static_cast<std::int64_t>(timing.interval_ms)), now};
}

void PublishPolicy::remove(std::uint32_t id) { subscriptions_.erase(id); }

void PublishPolicy::idle(time_point now) {
  for (auto& [id, w] : subscriptions_) w.last_activity = now;
}

PublishPolicy::Decision PublishPolicy::on_response(time_point now, std::uint32_t id, bool has_notifications,
                                                   std::optional<std::uint32_t> bad_status_change) {
  Decision d;
  d.outstanding = outstanding_;
  d.next_publish = now;
  auto it = subscriptions_.find(id);
  if (it == subscriptions_.end()) {
    // Not ours (any more): nothing to deliver, and no reason to ask again straight away.
    d.next_publish = now + keep_alive_pause(id);
    return d;
  }
  it->second.last_activity = now;
  if (!has_notifications && !bad_status_change) d.next_publish = now + keep_alive_pause(id);
  d.acknowledge = has_notifications;
  d.deliver = has_notifications;
  if (bad_status_change) {
    // The server ended the subscription; its own notification is the last one delivered.
    d.end_subscription = bad_status_change;
    subscriptions_.erase(it);
  }
  return d;
}

PublishPolicy::Decision PublishPolicy::on_fault(time_point now, std::uint32_t code) {
  Decision d;
  // Whatever the fault, this slot waits before its next request: a server that faults every
  // Publish at once must not get them back at round-trip speed.
  d.next_publish = now + fault_pause();
  switch (code) {
    case status::BadTooManyPublishRequests:
      outstanding_ = std::max(1, outstanding_ - 1);
      break;
    case status::BadNoSubscription:
      // The server holds none of our subscriptions (any more).
      d.end_all = code;
      outstanding_ = 0;
      break;
    case status::BadSessionIdInvalid:
    case status::BadSessionClosed:
    case status::BadSecureChannelIdInvalid:
    case status::BadSecureChannelClosed:
    case status::BadDecodingError:
    case status::BadConnectionClosed:
      d.end_all = code;
      d.rebuild = true;
      outstanding_ = 0;
      break;
    default:
      // BadTimeout and the rest: retry paced; the keep-alive watchdog decides on silence.
      break;
  }
  if (outstanding_ == 0) subscriptions_.clear();
  d.outstanding = outstanding_;
  return d;
}

PublishPolicy::Decision PublishPolicy::on_tick(time_point now) {
  Decision d;
  d.outstanding = outstanding_;
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    if (now - it->second.last_activity > it->second.window) {
      d.timed_out.push_back(it->first);
      d.timed_out_windows.push_back(it->second.window);
      it = subscriptions_.erase(it);
    } else {
      ++it;
    }
  }
  return d;
}

milliseconds PublishPolicy::window(std::uint32_t id) const {
  auto it = subscriptions_.find(id);
  return it == subscriptions_.end() ? milliseconds(0) : it->second.window;
}

milliseconds PublishPolicy::longest_window() const {
  milliseconds m{0};
  for (const auto& [id, w] : subscriptions_) m = std::max(m, w.window);
  return m;
}

milliseconds PublishPolicy::tick_period() const {
  milliseconds shortest = MAX_KEEP_ALIVE_WINDOW;
  for (const auto& [id, w] : subscriptions_) shortest = std::min(shortest, w.window);
  return std::max(milliseconds(100), shortest / 10);
}

milliseconds PublishPolicy::fault_pause() const {
  milliseconds longest{0};
  for (const auto& [id, w] : subscriptions_) longest = std::max(longest, w.interval);
  return std::max(milliseconds(200), longest);
}

milliseconds PublishPolicy::keep_alive_pause(std::uint32_t id) const {
  auto it = subscriptions_.find(id);
  if (it != subscriptions_.end()) return it->second.interval / 2;
  milliseconds longest{0};
  for (const auto& [sid, w] : subscriptions_) longest = std::max(longest, w.interval);
  return subscriptions_.empty() ? fault_pause() / 2 : longest / 2;
}

}  // namespace opcua::detail
