// The publish loop's decisions on a fake clock: what each fault code does to the outstanding
// requests, the subscriptions and the session, how fast a faulting server gets its next
// Publish, the keep-alive watchdog, and the clamping of a server's revised timing.
#include "opcua/publish_policy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "opcua/status.hpp"
#include "opcua/subscription.hpp"

namespace {

using namespace std::chrono_literals;
using opcua::detail::PublishPolicy;
using opcua::detail::RevisedTiming;
namespace status = opcua::status;

const PublishPolicy::time_point t0{std::chrono::hours(1000)};

PublishPolicy two_subscriptions(std::chrono::milliseconds interval = 500ms) {
  PublishPolicy p(2);
  RevisedTiming t{static_cast<double>(interval.count()), 10};
  p.add(1, t, 2s, t0);
  p.add(2, t, 2s, t0);
  return p;
}

TEST(PublishPolicy, EachFaultCodeGetsItsDecision) {
  struct Case {
    std::uint32_t code;
    int outstanding;
    std::optional<std::uint32_t> end_all;
    bool rebuild;
  };
  const Case cases[] = {
      {status::BadTooManyPublishRequests, 1, {}, false},
      {status::BadNoSubscription, 0, status::BadNoSubscription, false},
      {status::BadSessionIdInvalid, 0, status::BadSessionIdInvalid, true},
      {status::BadSessionClosed, 0, status::BadSessionClosed, true},
      {status::BadSecureChannelIdInvalid, 0, status::BadSecureChannelIdInvalid, true},
      {status::BadDecodingError, 0, status::BadDecodingError, true},
      {status::BadConnectionClosed, 0, status::BadConnectionClosed, true},
      {status::BadTimeout, 2, {}, false},
      {status::BadInternalError, 2, {}, false},
      {status::BadUnknownResponse, 2, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(opcua::status_name(c.code)));
    auto p = two_subscriptions();
    auto d = p.on_fault(t0, c.code);
    EXPECT_EQ(d.outstanding, c.outstanding);
    EXPECT_EQ(d.end_all, c.end_all);
    EXPECT_EQ(d.rebuild, c.rebuild);
    EXPECT_FALSE(d.deliver);
    EXPECT_FALSE(d.acknowledge);
    // Never straight back: at least one publishing interval before this slot's next request.
    EXPECT_GE(d.next_publish - t0, 500ms);
  }
}

TEST(PublishPolicy, TooManyPublishRequestsStepsDownToOneAndAFaultingServerIsPaced) {
  auto p = two_subscriptions(1000ms);
  EXPECT_EQ(p.on_fault(t0, status::BadTooManyPublishRequests).outstanding, 1);
  EXPECT_EQ(p.on_fault(t0, status::BadTooManyPublishRequests).outstanding, 1);
  // A server that faults every Publish at once: one slot sends at most one per interval.
  auto now = t0;
  int sent = 0;
  while (now < t0 + 10s) {
    ++sent;
    now = p.on_fault(now, status::BadInternalError).next_publish;
  }
  EXPECT_LE(sent, 10);
  // A short interval still leaves a floor between retries.
  auto fast = two_subscriptions(10ms);
  EXPECT_GE(fast.on_fault(t0, status::BadTimeout).next_publish - t0, 100ms);
}

TEST(PublishPolicy, ResponsesAcknowledgeDeliverAndEndOnABadStatusChange) {
  auto p = two_subscriptions();
  auto keep_alive = p.on_response(t0, 1, false, {});
  EXPECT_FALSE(keep_alive.acknowledge);
  EXPECT_FALSE(keep_alive.deliver);
  auto data = p.on_response(t0, 1, true, {});
  EXPECT_TRUE(data.acknowledge);
  EXPECT_TRUE(data.deliver);
  EXPECT_FALSE(data.end_subscription);
  auto ended = p.on_response(t0, 2, true, status::BadTimeout);
  EXPECT_TRUE(ended.deliver);
  EXPECT_EQ(ended.end_subscription, status::BadTimeout);
  EXPECT_EQ(p.window(2), 0ms);  // no longer watched
  auto unknown = p.on_response(t0, 99, true, {});
  EXPECT_FALSE(unknown.deliver);
  EXPECT_FALSE(unknown.acknowledge);
}

TEST(PublishPolicy, KeepAlivesAndStrayAnswersArePacedDataChangesAreNot) {
  struct Case {
    const char* what;
    std::uint32_t subscription;
    bool has_notifications;
    std::optional<std::uint32_t> bad_status;
    std::chrono::milliseconds pause;
  };
  PublishPolicy p(2);
  p.add(1, RevisedTiming{500, 10}, 2s, t0);
  p.add(2, RevisedTiming{2000, 10}, 2s, t0);
  const Case cases[] = {
      {"keep-alive", 1, false, {}, 250ms},
      {"keep-alive, slower subscription", 2, false, {}, 1000ms},
      {"data change", 1, true, {}, 0ms},
      {"unknown subscription", 99, false, {}, 1000ms},  // half the longest interval held
      {"unknown subscription with data", 99, true, {}, 1000ms},
      {"bad status change", 1, true, status::BadTimeout, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(p.on_response(t0, c.subscription, c.has_notifications, c.bad_status).next_publish - t0,
              c.pause);
  }
  // A server that answers every Publish at once with a keep-alive: one slot sends at most two
  // per publishing interval, however fast it answers.
  auto fast = two_subscriptions(1000ms);
  auto now = t0;
  int sent = 0;
  while (now < t0 + 10s) {
    ++sent;
    now = fast.on_response(now, 1, false, {}).next_publish;
  }
  EXPECT_LE(sent, 20);
  // With nothing held any more, a stray answer still waits.
  PublishPolicy none;
  EXPECT_GE(none.on_response(t0, 5, false, {}).next_publish - t0, 100ms);
}

TEST(PublishPolicy, WatchdogEndsOnlyTheSilentSubscriptionOnce) {
  auto p = two_subscriptions();  // window: 500 ms x 10 + 2 s = 7 s
  EXPECT_EQ(p.window(1), 7s);
  EXPECT_EQ(p.tick_period(), 700ms);
  p.on_response(t0 + 6s, 2, false, {});
  EXPECT_TRUE(p.on_tick(t0 + 7s).timed_out.empty());
  auto d = p.on_tick(t0 + 7s + 1ms);
  EXPECT_EQ(d.timed_out, std::vector<std::uint32_t>{1});
  EXPECT_TRUE(p.on_tick(t0 + 8s).timed_out.empty());
  // Holding back for a slow handler is not the server's silence.
  p.idle(t0 + 12s);
  EXPECT_TRUE(p.on_tick(t0 + 19s).timed_out.empty());
  EXPECT_EQ(p.on_tick(t0 + 19s + 1ms).timed_out, std::vector<std::uint32_t>{2});
}

TEST(PublishPolicy, ATimedOutSubscriptionComesWithTheWindowItMissed) {
  PublishPolicy p(2);
  p.add(1, RevisedTiming{500, 10}, 2s, t0);   // 7 s
  p.add(2, RevisedTiming{1000, 10}, 1s, t0);  // 11 s
  auto d = p.on_tick(t0 + 12s);
  EXPECT_EQ(d.timed_out, (std::vector<std::uint32_t>{1, 2}));
  // The policy stops watching them, so the window the session reports travels with the decision.
  EXPECT_EQ(d.timed_out_windows, (std::vector<std::chrono::milliseconds>{7s, 11s}));
  EXPECT_EQ(p.window(1), 0ms);
}

TEST(PublishPolicy, RevisedTimingIsClampedAndTheWindowBounded) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double revised_ms;
    std::uint32_t revised_keep_alive;
    double interval_ms;
    std::uint32_t keep_alive;
  };
  const Case cases[] = {
      {250, 5, 250, 5},         // taken as revised
      {0, 0, 1000, 10},         // zero: the requested values
      {-5, 0, 1000, 10},        // negative
      {nan, 10, 1000, 10},      // not a number
      {inf, 10, 1000, 10},      // infinite
      {1e300, 10, 600000, 10},  // absurdly long
      {0.001, 10, 10, 10},      // absurdly short
      {1000, 0xFFFFFFFF, 1000, 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revised_ms);
    auto t = opcua::detail::revise_timing(1000, 10, c.revised_ms, c.revised_keep_alive);
    EXPECT_EQ(t.interval_ms, c.interval_ms);
    EXPECT_EQ(t.keep_alive_count, c.keep_alive);
    PublishPolicy p;
    p.add(7, t, 2s, t0);
    EXPECT_LE(p.window(7), opcua::detail::MAX_KEEP_ALIVE_WINDOW);
    EXPECT_GT(p.window(7), 0ms);
  }
}

TEST(PublishPolicy, ANewSubscriptionRestartsPublishingAfterTheServerDroppedAll) {
  auto p = two_subscriptions();
  EXPECT_EQ(p.on_fault(t0, status::BadNoSubscription).outstanding, 0);
  EXPECT_TRUE(p.empty());
  p.add(3, RevisedTiming{500, 10}, 2s, t0);
  EXPECT_GE(p.outstanding(), 1);
}

// A monitored item's queue holds every sample between two publishes, within a cap.
TEST(SampledQueueSize, PublishingOverSamplingPlusOneCapped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double publishing_ms, sampling_ms;
    std::uint32_t queue;
  };
  const Case cases[] = {
      {550, 100, 7},                      // 5.5 samples per publish, rounded up, plus one
      {500, 100, 6},                      // exact division
      {550, 550, 2},                      // sampling at the publishing interval
      {550, 2000, 2},                     // slower sampling than publishing
      {550, 10, 56},      {550, 5, 100},  // capped
      {550, 0, 100},                      // the fastest the server offers
      {550, 1e-300, 100}, {0, 100, 1},   {nan, 100, 100}, {550, nan, 100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(opcua::sampled_queue_size(c.publishing_ms, c.sampling_ms), c.queue)
        << c.publishing_ms << " / " << c.sampling_ms;
}

}  // namespace
