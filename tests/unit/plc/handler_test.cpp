// DataChangeHandler: what reaches the server for each kind of value, and the status rows.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "core/json_text.hpp"
#include "fake_clock.hpp"
#include "opcua/codec.hpp"
#include "services/plc/data_change_handler.hpp"
#include "stdout_capture.hpp"

namespace {

namespace asio = boost::asio;
using namespace services::plc;
using opcua::Variant;

struct FakeSink final : EventSink {
  std::vector<std::pair<std::string, std::string>> events;
  bool fail = false;
  bool take_now = true;          // false: like a link whose queue is full, only the waiting emit takes events
  std::size_t limit = SIZE_MAX;  // max_payload_bytes
  std::chrono::microseconds busy{0};  // time each taken event costs, spent on the loop
  std::size_t max_payload_bytes(std::string_view) override { return limit; }
  asio::awaitable<void> emit_text(std::string_view event, std::string_view payload) override {
    if (fail) throw sio::LinkError("link down");
    events.emplace_back(std::string(event), std::string(payload));
    co_return;
  }
  bool try_emit_text(std::string_view event, std::string_view payload) override {
    if (!take_now) return false;
    if (fail) throw sio::LinkError("link down");
    for (auto end = std::chrono::steady_clock::now() + busy; std::chrono::steady_clock::now() < end;) {
    }
    events.emplace_back(std::string(event), std::string(payload));
    return true;
  }
};

struct HandlerFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
  std::shared_ptr<core::Event> signal = std::make_shared<core::Event>(io.get_executor());
  DataChangeHandler handler{"10.0.0.7", sink, signal};

  // Runs one data change through the handler as the OPC UA client does (at once where the
  // handler can, else through the coroutine); the failure it ended with, if any.
  std::optional<std::string> notify(const opcua::NodeId& node, const Variant& value) {
    return notify(handler, node, value);
  }
  std::optional<std::string> notify(DataChangeHandler& handler, const opcua::NodeId& node,
                                    const Variant& value) {
    std::optional<std::string> failure;
    try {
      if (handler.datachange_now(node, value)) return failure;
    } catch (const std::exception& ex) {
      return ex.what();
    }
    // The coroutine reads its arguments when it runs, after co_spawn has returned: they must
    // outlive this statement.
    const opcua::MonitoredItemNotification data{};
    asio::co_spawn(io, handler.datachange_notification(node, value, data), [&](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        failure = ex.what();
      }
    });
    io.run();
    io.restart();
    return failure;
  }
};

TEST_F(HandlerFixture, AdmittedValuesAreWrittenExactly) {
  const opcua::NodeId node(2, std::string("Line1.Speed"));
  struct Case {
    Variant value;
    const char* json;
  };
  const Case cases[] = {
      {Variant(true), "true"},
      {Variant(false), "false"},
      {Variant(std::int32_t{0}), "0"},
      {Variant(std::int8_t{-128}), "-128"},
      {Variant(std::uint8_t{255}), "255"},
      {Variant(std::int16_t{-32768}), "-32768"},
      {Variant(std::uint16_t{65535}), "65535"},
      {Variant(std::uint32_t{4294967295u}), "4294967295"},
      {Variant(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Variant(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Variant(2.0), "2.0"},
      {Variant(0.1f), "0.10000000149011612"},
      {Variant(1e16), "1e+16"},
      {Variant(1e-5), "1e-05"},
      {Variant(-0.5f), "-0.5"},
      // No JSON number holds these; null keeps the packet readable for the server.
      {Variant(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Variant(-std::numeric_limits<float>::infinity()), "null"},
      {Variant(std::string()), "\"\""},
      {Variant(std::string("say \"hi\"\n\u00e9")), "\"say \\\"hi\\\"\\n\u00e9\""},
  };
  for (bool at_once : {true, false}) {
    sink->take_now = at_once;
    for (const auto& c : cases) {
      sink->events.clear();
      EXPECT_FALSE(notify(node, c.value));
      ASSERT_EQ(sink->events.size(), 1u) << c.json;
      EXPECT_EQ(sink->events[0].first, "ioController:plcEvent");
      EXPECT_EQ(sink->events[0].second,
                std::string("{\"key\":\"ns=2;s=Line1.Speed\",\"value\":") + c.json + "}");
    }
  }
  EXPECT_FALSE(signal->is_set());
}

// The link sends this text without parsing it again: whatever bytes a PLC puts in a String
// value or a NodeId, the payload is one well-formed JSON object that gives the text back.
TEST_F(HandlerFixture, PayloadIsWellFormedJsonForAnyBytes) {
  const std::string hostile[] = {
      std::string("nul\0inside", 10),
      "\x01\x1f\x7f control",
      "quote \" backslash \\ slash /",
      "\xff\xfe invalid start bytes",
      "\xc0\xaf overlong",
      "\xed\xa0\x80 surrogate",
      "\xe2\x82 truncated",
      "\xf4\x90\x80\x80 beyond U+10FFFF",
      "\xe2\x80\xa8 line separator \xf0\x9f\x98\x80",
  };
  for (const std::string& text : hostile) {
    sink->events.clear();
    EXPECT_FALSE(notify(opcua::NodeId(2, text), Variant(text)));
    ASSERT_EQ(sink->events.size(), 1u);
    const std::string& payload = sink->events[0].second;
    ASSERT_TRUE(nlohmann::json::accept(payload)) << payload;
    const auto parsed = nlohmann::json::parse(payload);
    const std::string value = parsed["value"].get<std::string>();
    if (core::is_valid_utf8(text))
      EXPECT_EQ(value, text);
    else
      EXPECT_TRUE(core::is_valid_utf8(value)) << payload;  // each bad byte became U+FFFD
    EXPECT_TRUE(core::is_valid_utf8(parsed["key"].get<std::string>()));
  }
}

TEST_F(HandlerFixture, OtherValuesSendNothingAndPrintNothing) {
  const opcua::NodeId node(3, std::string("X"));
  const Variant dropped[] = {
      Variant(),                                                           // null
      Variant(opcua::DateTime::from_unix_ms(0)),                           // DateTime
      Variant(opcua::ByteString{"\x01\x02"}),                              // ByteString
      Variant(opcua::ExtensionObject{opcua::NodeId(0, 884u), 1, "body"}),  // structure
      Variant::array(opcua::BuiltinType::Int32, {std::int32_t{1}, std::int32_t{2}}),
      Variant::array(opcua::BuiltinType::String, {}),
      Variant(opcua::LocalizedText{"en", "Running"}),
      Variant(opcua::NodeId(2, 7u)),
      Variant(opcua::StatusCode{0}),
      Variant(opcua::Guid{}),
  };
  // Null String and ByteString values as they come off the wire (length -1).
  auto decoded = [](std::uint8_t type) {
    const std::uint8_t wire[] = {type, 0xFF, 0xFF, 0xFF, 0xFF};
    opcua::Reader r(wire);
    return r.variant();
  };
  edge_test::StdoutCapture out;
  for (const auto& v : dropped) EXPECT_FALSE(notify(node, v));
  EXPECT_FALSE(notify(node, decoded(12)));
  EXPECT_FALSE(notify(node, decoded(15)));
  EXPECT_TRUE(out.lines().empty());
  EXPECT_TRUE(sink->events.empty());
}

TEST_F(HandlerFixture, KeyIsTheBareNodeIdText) {
  EXPECT_FALSE(notify(opcua::NodeId(12, std::string("Line 1/Speed")), Variant(std::int32_t{42})));
  EXPECT_FALSE(notify(opcua::NodeId(2, 7u), Variant(std::int32_t{1})));  // not catalogued, but well formed
  ASSERT_EQ(sink->events.size(), 2u);
  EXPECT_EQ(sink->events[0].second, "{\"key\":\"ns=12;s=Line 1/Speed\",\"value\":42}");
  EXPECT_EQ(sink->events[1].second, "{\"key\":\"ns=2;i=7\",\"value\":1}");
}

// With the PLC's identity configured, every event names its PLC (escaped once, at the start);
// without it the payload stays exactly {"key","value"}.
TEST_F(HandlerFixture, PlcIdMemberIsAddedOnlyWhenConfigured) {
  const std::string plc_id = "urn:line \"A\"\\press\x01:10.0.0.7";
  DataChangeHandler with_id{"10.0.0.7", sink, signal, plc_id};
  const opcua::NodeId node(2, std::string("Press.Count"));
  for (bool at_once : {true, false}) {
    sink->take_now = at_once;
    sink->events.clear();
    EXPECT_FALSE(notify(with_id, node, Variant(std::int32_t{5})));
    EXPECT_FALSE(notify(with_id, node, Variant(std::string("x"))));
    EXPECT_FALSE(notify(with_id, node, Variant()));  // not admitted: still nothing
    EXPECT_FALSE(notify(node, Variant(std::int32_t{5})));
    ASSERT_EQ(sink->events.size(), 3u);
    EXPECT_EQ(sink->events[0].second,
              "{\"key\":\"ns=2;s=Press.Count\",\"value\":5,"
              "\"plcId\":\"urn:line \\\"A\\\"\\\\press\\u0001:10.0.0.7\"}");
    EXPECT_EQ(nlohmann::json::parse(sink->events[1].second),
              (nlohmann::json{{"key", "ns=2;s=Press.Count"}, {"value", "x"}, {"plcId", plc_id}}));
    EXPECT_EQ(sink->events[2].second, "{\"key\":\"ns=2;s=Press.Count\",\"value\":5}");
  }
}

TEST_F(HandlerFixture, EmitFailurePassesToTheCallerWithoutLineOrSignal) {
  sink->fail = true;
  edge_test::StdoutCapture out;
  EXPECT_EQ(notify(opcua::NodeId(2, std::string("A")), Variant(1.5)), "link down");
  EXPECT_TRUE(out.lines().empty());
  EXPECT_FALSE(signal->is_set());
}

TEST(ValidateType, KindsAreChosenBySet) {
  EXPECT_TRUE(validate_type(Variant(true), KIND_BOOLEAN));
  EXPECT_FALSE(validate_type(Variant(true), KIND_INTEGER));  // a Boolean is not an integer
  EXPECT_FALSE(validate_type(Variant(std::int32_t{0}), KIND_BOOLEAN));
  EXPECT_TRUE(validate_type(Variant(3.0f), KIND_FLOAT | KIND_TEXT));
  EXPECT_FALSE(validate_type(Variant(std::string("x")), KIND_INTEGER | KIND_FLOAT));
  EXPECT_FALSE(validate_type(Variant(), ADMITTED_KINDS));
}

struct StatusCase {
  std::uint32_t code;
  const char* line;
  bool sets_signal;
};

TEST_F(HandlerFixture, StatusRows) {
  const StatusCase cases[] = {
      {0x00000000, "[10.0.0.7] StatusChangeNotification: code=0x00000000", false},
      {0x40920000, "[10.0.0.7] StatusChangeNotification: code=0x40920000", false},  // Uncertain
      {0x002D0000, "[10.0.0.7] StatusChangeNotification: code=0x002D0000", false},
      {0xC0000000,
       "[10.0.0.7] Received bad StatusChangeNotification (code=0xC0000000) \u2014 triggering reconnect.",
       true},
      {0x80AE0000,
       "[10.0.0.7] Received bad StatusChangeNotification (code=0x80AE0000) \u2014 triggering reconnect.",
       true},
      {BAD_TIMEOUT,
       "[10.0.0.7] Session timed out on the server (BadTimeout). Subscriptions have been dropped \u2014 "
       "triggering "
       "reconnect.",
       true},
      {BAD_NO_SUBSCRIPTION,
       "[10.0.0.7] Subscription no longer exists on server (BadNoSubscription) \u2014 triggering reconnect.",
       true},
  };
  for (const auto& c : cases) {
    auto event = std::make_shared<core::Event>(io.get_executor());
    plc_test::CapturedConsole console;
    DataChangeHandler h("10.0.0.7", sink, event, {}, console);
    edge_test::StdoutCapture out;
    h.status_change_notification(opcua::StatusChangeNotification{opcua::StatusCode{c.code}, {}});
    EXPECT_EQ(console.lines, std::vector<std::string>{c.line});
    EXPECT_TRUE(out.lines().empty());  // the given console only
    EXPECT_EQ(event->is_set(), c.sets_signal) << std::hex << c.code;
  }
}

TEST_F(HandlerFixture, TwoBadNotificationsPrintTwoLinesAndTheSignalStaysSet) {
  edge_test::StdoutCapture out;
  handler.status_change_notification({opcua::StatusCode{0x80AB0000}, {}});
  handler.status_change_notification({opcua::StatusCode{BAD_TIMEOUT}, {}});
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("code=0x80AB0000"), std::string::npos);
  EXPECT_NE(lines[1].find("(BadTimeout)"), std::string::npos);
  EXPECT_TRUE(signal->is_set());
}

// A PLC that sends status changes without end gets one line a second, the first exactly as
// always, and a count of the ones left out; a bad code is never left out.
TEST_F(HandlerFixture, StatusLinesComeAtMostOnceASecond) {
  plc_test::CapturedConsole console;
  plc_test::MovedClock clock;
  {
    DataChangeHandler h("10.0.0.7", sink, signal, {}, console, clock);
    const opcua::StatusChangeNotification good{opcua::StatusCode{0x002D0000}, {}};
    for (int i = 0; i < 1000; ++i) h.status_change_notification(good);
    clock.advance(std::chrono::milliseconds(999));
    h.status_change_notification(good);
    EXPECT_EQ(console.lines,
              std::vector<std::string>{"[10.0.0.7] StatusChangeNotification: code=0x002D0000"});
    clock.advance(std::chrono::milliseconds(1));
    h.status_change_notification(good);
    h.status_change_notification(good);
    EXPECT_FALSE(signal->is_set());
    h.status_change_notification({opcua::StatusCode{0x80AB0000}, {}});
    EXPECT_TRUE(signal->is_set());
    h.status_change_notification(good);
  }
  EXPECT_EQ(
      console.lines,
      (std::vector<std::string>{
          "[10.0.0.7] StatusChangeNotification: code=0x002D0000",
          "[10.0.0.7] 1000 StatusChangeNotification line(s) left out (at most one a second).",
          "[10.0.0.7] StatusChangeNotification: code=0x002D0000",
          "[10.0.0.7] 1 StatusChangeNotification line(s) left out (at most one a second).",
          "[10.0.0.7] Received bad StatusChangeNotification (code=0x80AB0000) \u2014 triggering reconnect.",
          "[10.0.0.7] 1 StatusChangeNotification line(s) left out (at most one a second).",  // at the end
      }));
}

TEST_F(HandlerFixture, StaleHandlerDoesNotDisturbTheCurrentAttempt) {
  // The handler of the earlier attempt outlives it (the OPC UA client still holds it).
  auto current = std::make_shared<core::Event>(io.get_executor());
  DataChangeHandler current_handler("10.0.0.7", sink, current);
  edge_test::StdoutCapture out;
  handler.status_change_notification({opcua::StatusCode{BAD_NO_SUBSCRIPTION}, {}});
  EXPECT_EQ(out.lines().size(), 1u);
  EXPECT_TRUE(signal->is_set());
  EXPECT_FALSE(current->is_set());

  // The current attempt's wait is not woken by the stale signal.
  std::optional<bool> woken;
  asio::co_spawn(
      io,
      [](std::shared_ptr<core::Event> ev) -> asio::awaitable<bool> {
        co_return co_await ev->wait_for(std::chrono::milliseconds(50));
      }(current),
      [&](std::exception_ptr, bool r) { woken = r; });
  io.run();
  EXPECT_EQ(woken, false);
}

// A value whose event the link could never take is dropped before it is built, with one line
// per session; values that fit, up to the limit exactly, go out. The key text is made once per
// client handle.
TEST_F(HandlerFixture, EventsLargerThanTheLinkTakesAreDroppedWithOneLine) {
  plc_test::CapturedConsole console;
  DataChangeHandler h("10.0.0.7", sink, signal, {}, console);
  const opcua::NodeId node(2, std::string("Tank.Label"));
  const std::string prefix = R"({"key":"ns=2;s=Tank.Label","value":)";
  sink->limit = prefix.size() + 2 + 100 + 1;  // a String of 100 plain characters fits exactly
  struct Case {
    const char* name;
    std::string text;
    bool sent;
  };
  const Case cases[] = {
      {"at the limit", std::string(100, 'a'), true},
      {"one over", std::string(101, 'a'), false},
      {"far over, not even copied", std::string(1 << 20, 'a'), false},
      {"fits raw, not escaped", std::string(60, '"'), false},
  };
  for (const auto& c : cases) {
    sink->events.clear();
    EXPECT_TRUE(h.datachange_now(node, Variant(c.text), 1)) << c.name;
    EXPECT_EQ(sink->events.size(), c.sent ? 1u : 0u) << c.name;
    if (c.sent) {
      EXPECT_EQ(sink->events[0].second.size(), sink->limit) << c.name;
    }
  }
  ASSERT_EQ(console.lines.size(), 1u);
  EXPECT_EQ(
      console.lines[0],
      "[10.0.0.7] Value of ns=2;s=Tank.Label dropped: its event of at least 139 bytes is larger than the " +
          std::to_string(sink->limit) +
          " bytes the server takes (further ones of this session are not shown)");
  EXPECT_FALSE(signal->is_set());

  // Client handle 1 named Tank.Label for this subscription: its key text is not made again.
  sink->events.clear();
  EXPECT_TRUE(h.datachange_now(opcua::NodeId(2, std::string("Other")), Variant(true), 1));
  EXPECT_TRUE(h.datachange_now(opcua::NodeId(2, std::string("Other")), Variant(true), 2));
  ASSERT_EQ(sink->events.size(), 2u);
  EXPECT_EQ(sink->events[0].second, prefix + "true}");
  EXPECT_EQ(sink->events[1].second, R"({"key":"ns=2;s=Other","value":true})");
}

// One Publish response of many changes is handed over in slices: other work of the loop runs
// between them, and once the subscription has ended no further change reaches the handler.
TEST_F(HandlerFixture, DeliveryGivesTheLoopATurnBetweenSlices) {
  sink->busy = std::chrono::microseconds(500);
  auto binding = std::make_shared<HandlerBinding>(
      std::make_shared<DataChangeHandler>("10.0.0.7", sink, signal, std::string_view{}, process_console()));
  const std::vector<opcua::NodeId> nodes{opcua::NodeId(2, std::string("A"))};
  opcua::NotificationMessage message;
  message.data_changes.resize(400);  // 200 ms of work
  for (auto& c : message.data_changes) {
    c.client_handle = 1;
    c.value.value = Variant(std::int32_t{1});
  }
  message.order.push_back({opcua::NotificationMessage::PartKind::data_changes, 0, 400});
  for (const bool stop_midway : {false, true}) {
    sink->events.clear();
    bool stopped = false;
    std::size_t turns = 0, seen_at_first_turn = 0;
    // Another task of the loop, due every millisecond.
    asio::steady_timer tick(io);
    bool done = false;
    std::function<void()> arm = [&] {
      tick.expires_after(std::chrono::milliseconds(1));
      tick.async_wait([&](boost::system::error_code ec) {
        if (ec || done) return;  // a wait that had already ended when the delivery did
        if (turns++ == 0) seen_at_first_turn = sink->events.size();
        if (stop_midway) stopped = true;
        arm();
      });
    };
    arm();
    const std::function<void(std::string_view)> log;
    const std::function<bool()> ended = [&] { return stopped; };
    asio::co_spawn(io, opcua::deliver_notifications(*binding, nodes, message, log, ended),
                   [&](std::exception_ptr) {
                     done = true;
                     tick.cancel();
                   });
    io.run();
    io.restart();
    EXPECT_TRUE(done);
    if (stop_midway) {
      EXPECT_EQ(sink->events.size(), seen_at_first_turn);
      EXPECT_LT(sink->events.size(), 400u);
    } else {
      EXPECT_EQ(sink->events.size(), 400u);
      // A timer that is due is seen at the next yield but one: a turn every other 10 ms slice.
      EXPECT_GE(turns, 5u);
    }
    EXPECT_GT(seen_at_first_turn, 0u);
    EXPECT_LT(seen_at_first_turn, 400u);
  }
}

TEST_F(HandlerFixture, EventNotificationPrintsOneLine) {
  opcua::EventFieldList ev;
  ev.fields.push_back(Variant(std::string("Overheat")));
  edge_test::StdoutCapture out;
  handler.event_notification(ev);  // the default console: standard output
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[10.0.0.7] New event notification: " + ev.to_string());

  // The server's text cannot forge a line nor flood the journal.
  plc_test::CapturedConsole console;
  DataChangeHandler given("10.0.0.7", sink, signal, {}, console);
  opcua::EventFieldList hostile;
  hostile.fields.push_back(
      Variant("Overheat\n[10.0.0.8] Connected successfully.\x1b[2J" + std::string(5000, 'x')));
  edge_test::StdoutCapture out2;
  given.event_notification(hostile);
  EXPECT_TRUE(out2.lines().empty());
  ASSERT_EQ(console.lines.size(), 1u);
  const std::string& line = console.lines[0];
  EXPECT_TRUE(line.starts_with("[10.0.0.7] New event notification: ")) << line;
  EXPECT_NE(line.find("Overheat\\n[10.0.0.8]"), std::string::npos) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_LT(line.size(), 700u);
  EXPECT_FALSE(signal->is_set());
}

}  // namespace
