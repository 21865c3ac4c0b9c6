#include "opcua/subscription.hpp"

#include <algorithm>
#include <cmath>

#include "opcua/session.hpp"

namespace opcua {

using detail::Session;
using detail::SubscriptionState;

namespace {

std::shared_ptr<Session> live_session(const std::weak_ptr<Session>& w) {
  auto s = w.lock();
  if (!s || !s->open()) throw ConnectionLost("the session is closed");
  return s;
}

// Calls the handler for each queued item in order until the subscription ends.
awaitable<void> dispatch_loop(std::shared_ptr<SubscriptionState> st) {
  for (;;) {
    if (st->stopped) co_return;
    if (st->queue.empty()) {
      if (st->finished) {
        st->stopped = true;
        st->handler.reset();
        co_return;
      }
      st->wake.expires_at(std::chrono::steady_clock::time_point::max());
      co_await st->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    SubscriptionState::Item item = std::move(st->queue.front());
    st->queue.pop_front();
    // The message counts against the backlog until its handler is done with it: a handler that
    // waits on its way out keeps publishing paused.
    struct Delivered {
      SubscriptionState& st;
      std::size_t bytes;
      ~Delivered() { st.queued_bytes -= std::min(st.queued_bytes, bytes); }
    } delivered{*st, item.bytes};
    auto handler = st->handler;
    if (!handler) co_return;
    std::function<void(std::string_view)> log;
    if (auto s = st->session.lock()) log = s->settings().log;
    if (item.status) {
      handler->status_change_notification(*item.status);
    } else if (item.message) {
      co_await deliver_notifications(*handler, st->nodes, *item.message, log, [&st] { return st->stopped; });
    }
  }
}

}  // namespace

awaitable<void> deliver_notifications(SubscriptionHandler& handler, const std::vector<NodeId>& nodes,
                                      const NotificationMessage& message,
                                      const std::function<void(std::string_view)>& log,
                                      const std::function<bool()>& stopped) {
  using steady = std::chrono::steady_clock;
  steady::time_point slice_end = steady::now() + DELIVERY_SLICE;
  // After a suspension the subscription may have ended: no handler call follows then.
  auto ended = [&] { return stopped && stopped(); };
  for (const auto& part : message.order) {
    switch (part.kind) {
      case NotificationMessage::PartKind::data_changes:
        for (std::size_t i = part.begin; i < part.end; ++i) {
          // A response holds up to a million changes: the loop gets its turn between slices.
          if (steady::now() >= slice_end) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            if (ended()) co_return;
            slice_end = steady::now() + DELIVERY_SLICE;
          }
          const auto& item = message.data_changes[i];
          std::size_t index = item.client_handle - 1u;
          if (item.client_handle == 0 || index >= nodes.size() || nodes[index].is_null()) continue;
          static const Variant NULL_VALUE;
          const Variant& value = item.value.value ? *item.value.value : NULL_VALUE;
          try {
            if (!handler.datachange_now(nodes[index], value, item)) {
              co_await handler.datachange_notification(nodes[index], value, item);
              if (ended()) co_return;
              slice_end = steady::now() + DELIVERY_SLICE;
            }
          } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) throw;
            if (log) log(std::string("data change handler failed: ") + e.what());
          } catch (const std::exception& e) {
            if (log) log(std::string("data change handler failed: ") + e.what());
          }
        }
        break;
      case NotificationMessage::PartKind::events:
        for (std::size_t i = part.begin; i < part.end; ++i) handler.event_notification(message.events[i]);
        break;
      case NotificationMessage::PartKind::status_change:
        for (std::size_t i = part.begin; i < part.end; ++i)
          handler.status_change_notification(message.status_changes[i]);
        break;
    }
  }
}

Subscription::Subscription(std::shared_ptr<SubscriptionState> state) : state_(std::move(state)) {}

Subscription::~Subscription() = default;

std::uint32_t Subscription::id() const noexcept { return state_->id; }
std::chrono::milliseconds Subscription::revised_interval() const noexcept {
  return std::chrono::milliseconds(static_cast<std::int64_t>(state_->interval_ms));
}
std::uint32_t Subscription::revised_keep_alive_count() const noexcept { return state_->keep_alive_count; }
std::optional<double> Subscription::revised_sampling_interval() const noexcept {
  return state_->revised_sampling_ms;
}

std::uint32_t sampled_queue_size(double publishing_ms, double sampling_ms) noexcept {
  constexpr std::uint32_t cap = 100;
  if (!(sampling_ms > 0) || !(publishing_ms >= 0)) return cap;
  const double n = std::ceil(publishing_ms / sampling_ms) + 1;
  return n >= cap ? cap : static_cast<std::uint32_t>(n);
}

awaitable<std::shared_ptr<Subscription>> Subscription::create(Client& client,
                                                              std::chrono::milliseconds interval,
                                                              std::shared_ptr<SubscriptionHandler> handler,
                                                              SubscriptionSettings settings) {
  auto s = client.session();
  if (!s->open()) throw ConnectionLost("the session is closed");
  CreateSubscriptionRequest req;
  req.publishing_interval = static_cast<double>(interval.count());
  req.max_keep_alive_count = std::max<std::uint32_t>(1, settings.max_keep_alive_count);
  std::uint32_t lifetime = settings.lifetime_count;
  if (lifetime == 0) {
    auto per_minute =
        static_cast<std::uint32_t>(std::ceil(60000.0 / std::max<double>(1, req.publishing_interval)));
    lifetime = std::max(3 * req.max_keep_alive_count, per_minute);
  }
  req.lifetime_count = std::max(lifetime, 3 * req.max_keep_alive_count);
  req.max_notifications_per_publish = settings.max_notifications_per_publish;
  req.priority = settings.priority;
  req.publishing_enabled = true;
  auto body = co_await s->call(req);
  Reader r = s->reader(body);
  begin_response(r, enc::CreateSubscriptionResponse);
  auto resp = decode_create_subscription_response(r);

  auto st = std::make_shared<SubscriptionState>(s->executor());
  st->session = s;
  st->handler = std::move(handler);
  st->settings = settings;
  st->id = resp.subscription_id;
  auto timing = detail::revise_timing(req.publishing_interval, req.max_keep_alive_count,
                                      resp.revised_publishing_interval, resp.revised_max_keep_alive_count);
  st->interval_ms = timing.interval_ms;
  st->keep_alive_count = timing.keep_alive_count;
  if (!s->open()) throw ConnectionLost("the session is closed");
  s->subscriptions[st->id] = st;
  asio::co_spawn(s->executor(), dispatch_loop(st), asio::detached);
  s->start_publishing(*st);
  co_return std::make_shared<Subscription>(st);
}

awaitable<std::vector<StatusCode>> Subscription::subscribe_data_changes(const std::vector<NodeId>& nodes) {
  auto st = state_;
  std::vector<StatusCode> results;
  if (nodes.empty()) co_return results;
  auto s = live_session(st->session);
  if (!st->active()) throw StatusError(status::BadSubscriptionIdInvalid, "the subscription has ended");
  if (!s->max_monitored_items_per_call) {
    std::uint32_t limit = 0;
    ReadRequest rr;
    rr.nodes = {ReadValueId{NodeId::numeric(ids::MaxMonitoredItemsPerCall), AttributeId::Value}};
    try {
      auto body = co_await s->call(rr);
      Reader r = s->reader(body);
      begin_response(r, enc::ReadResponse);
      auto resp = decode_read_response(r);
      if (!resp.results.empty() && resp.results[0].value)
        if (auto p = resp.results[0].value->get_if<std::uint32_t>()) limit = *p;
    } catch (const StatusError& e) {
      if (e.code() == status::BadDecodingError || !s->open()) throw;
      // No stated limit.
    }
    s->max_monitored_items_per_call = limit;
  }
  std::size_t batch = *s->max_monitored_items_per_call ? *s->max_monitored_items_per_call : 1000;
  const double sampling = st->settings.sampling_interval_ms < 0 ? -1 : st->settings.sampling_interval_ms;
  const std::uint32_t queue_size =
      st->settings.queue_size != 0 ? st->settings.queue_size : sampled_queue_size(st->interval_ms, sampling);
  results.reserve(nodes.size());
  for (std::size_t off = 0; off < nodes.size(); off += batch) {
    std::size_t n = std::min(batch, nodes.size() - off);
    CreateMonitoredItemsRequest req;
    req.subscription_id = st->id;
    req.timestamps_to_return = 2;
    req.items.reserve(n);
    std::vector<std::uint32_t> handles;
    for (std::size_t i = 0; i < n; ++i) {
      // Handles index the node list; registered before the request so early changes find it.
      st->nodes.push_back(nodes[off + i]);
      auto handle = static_cast<std::uint32_t>(st->nodes.size());
      handles.push_back(handle);
      MonitoredItemCreateRequest item;
      item.item = ReadValueId{nodes[off + i], AttributeId::Value};
      item.client_handle = handle;
      item.sampling_interval = sampling;
      item.queue_size = queue_size;
      req.items.push_back(std::move(item));
    }
    CreateMonitoredItemsResponse resp;
    try {
      auto body = co_await s->call(req);
      Reader r = s->reader(body);
      begin_response(r, enc::CreateMonitoredItemsResponse);
      resp = decode_create_monitored_items_response(r);
    } catch (...) {
      for (auto h : handles) st->nodes[h - 1] = NodeId{};
      throw;
    }
    for (std::size_t i = 0; i < n; ++i) {
      StatusCode sc =
          i < resp.results.size() ? resp.results[i].status : StatusCode{status::BadUnknownResponse};
      if (sc.is_bad())
        st->nodes[handles[i] - 1] = NodeId{};
      else if (sampling >= 0 && !st->revised_sampling_ms &&
               resp.results[i].revised_sampling_interval != sampling)
        st->revised_sampling_ms = resp.results[i].revised_sampling_interval;
      results.push_back(sc);
    }
  }
  co_return results;
}

awaitable<void> Subscription::delete_subscription() {
  auto st = state_;
  bool was_listed = false;
  auto s = st->session.lock();
  if (s) {
    was_listed = s->subscriptions.erase(st->id) > 0;
    if (was_listed) s->publish_policy().remove(st->id);
  }
  st->stop();
  st->handler.reset();
  if (!s || !s->open() || !was_listed) co_return;
  DeleteSubscriptionsRequest req;
  req.subscription_ids = {st->id};
  auto body = co_await s->call(req);
  Reader r = s->reader(body);
  begin_response(r, enc::DeleteSubscriptionsResponse);
  auto resp = decode_delete_subscriptions_response(r);
  if (!resp.results.empty() && resp.results[0].is_bad()) throw StatusError(resp.results[0].value);
}

}  // namespace opcua
