#pragma once
// Subscriptions with data-change monitored items, and the handler that receives their
// notifications.
//
// Thread: event-loop thread only, like Client. Ownership: the subscription keeps its handler
// (shared) for as long as it may call it, and calls it only on the event loop, one call at a
// time, in arrival order. The client stops calling a handler when delete_subscription() or
// Client::disconnect() has begun, when the Client is destroyed, or right after it has handed
// the handler one bad status change (connection lost, keep-alive missed, or the server's own
// bad StatusChangeNotification): that ends the subscription.
// Cancellation: as Client; a cancelled create/subscribe leaves the subscription in place.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "opcua/client.hpp"

namespace opcua {

class SubscriptionHandler {
 public:
  virtual ~SubscriptionHandler() = default;
  // One data change of `node` (the node given to subscribe_data_changes). `data.client_handle`
  // names that node for the life of the subscription: handles count up from 1 in the order
  // the nodes were given, over every subscribe_data_changes call, and are never reused. A
  // failure thrown here is written to the client's log and the next notification follows.
  virtual awaitable<void> datachange_notification(const NodeId& node, const Variant& value,
                                                  const MonitoredItemNotification& data) = 0;
  // The same data change handled at once, without suspending, where the handler can: true
  // when it is done, false (having done nothing) to have datachange_notification called for
  // it instead. A Publish response carries hundreds of changes; this spares each one a
  // coroutine. Fails like datachange_notification. The default always declines.
  virtual bool datachange_now(const NodeId& /*node*/, const Variant& /*value*/,
                              const MonitoredItemNotification& /*data*/) {
    return false;
  }
  virtual void event_notification(const EventFieldList& event) = 0;
  virtual void status_change_notification(const StatusChangeNotification& status) = 0;
};

struct SubscriptionSettings {
  std::uint32_t max_keep_alive_count = 10;
  std::uint32_t lifetime_count = 0;  // 0: three times the keep-alive count, at least 60 s
  std::uint32_t max_notifications_per_publish = 0;
  std::uint8_t priority = 0;
  // Requested sampling interval of each monitored item in ms; negative: the publishing interval.
  double sampling_interval_ms = -1;
  // Per monitored item; 0: sampled_queue_size(revised publishing interval, sampling_interval_ms).
  std::uint32_t queue_size = 10;
  // Added to interval x keep-alive count before a silent server counts as lost.
  std::chrono::milliseconds keep_alive_margin{2'000};
};

// The queue of a monitored item that holds every sample taken between two publishes: about
// publishing / sampling + 1, at most 100 (also for a sampling interval of 0, the fastest).
std::uint32_t sampled_queue_size(double publishing_ms, double sampling_ms) noexcept;

namespace detail {
struct SubscriptionState;
}

class Subscription {
 public:
  // CreateSubscription with the requested publishing interval; starts the publish loop.
  static awaitable<std::shared_ptr<Subscription>> create(Client& client, std::chrono::milliseconds interval,
                                                         std::shared_ptr<SubscriptionHandler> handler,
                                                         SubscriptionSettings settings = {});
  ~Subscription();

  // CreateMonitoredItems on Value for every node, split into calls of the server's
  // MaxMonitoredItemsPerCall (1 000 when it states none); an empty list sends nothing.
  // Returns one status per node, in order; nodes whose item failed get no notifications.
  awaitable<std::vector<StatusCode>> subscribe_data_changes(const std::vector<NodeId>& nodes);
  // DeleteSubscriptions. Stops the handler calls first. On a closed session it only stops them.
  awaitable<void> delete_subscription();

  std::uint32_t id() const noexcept;
  std::chrono::milliseconds revised_interval() const noexcept;
  std::uint32_t revised_keep_alive_count() const noexcept;
  // With a requested sampling interval (not negative): the interval the server gave the first
  // created item instead of it; none while every item kept the requested one.
  std::optional<double> revised_sampling_interval() const noexcept;

  explicit Subscription(std::shared_ptr<detail::SubscriptionState> state);

 private:
  std::shared_ptr<detail::SubscriptionState> state_;
};

// The longest stretch of handler calls that one delivery makes without giving the event loop a
// turn.
inline constexpr std::chrono::milliseconds DELIVERY_SLICE{10};

// Hands one notification message to a handler in order: data changes with the node of their
// client handle (`nodes[handle - 1]`; unknown handles are skipped), events and status changes.
// Yields to the event loop after every DELIVERY_SLICE of work, and once `stopped` (when given)
// holds after a suspension, calls the handler no more.
// Exposed for the benchmark and tests; the subscription uses it for every Publish response.
awaitable<void> deliver_notifications(SubscriptionHandler& handler, const std::vector<NodeId>& nodes,
                                      const NotificationMessage& message,
                                      const std::function<void(std::string_view)>& log,
                                      const std::function<bool()>& stopped = {});

}  // namespace opcua
