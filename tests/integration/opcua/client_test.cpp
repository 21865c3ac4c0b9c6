// The OPC UA client against a real node-opcua server (tests/peers/opcua_server.js) and against
// misbehaving TCP peers (tests/peers/opcua_hostile.js).
#include "opcua/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "coroutine.hpp"
#include "opcua/subscription.hpp"
#include "plc_view.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using edge_test::OpcuaPeer;
using opcua::awaitable;
using opcua::NodeId;

namespace {

const std::string FIXTURES = std::string(EDGE_SOURCE_DIR) + "/tests/fixtures/opcua/";
const std::string OWN_FIXTURES = std::string(EDGE_SOURCE_DIR) + "/tests/integration/opcua/";

using edge_test::run_coroutine;
using edge_test::sleep;

NodeId s2(const std::string& id) { return NodeId(2, id); }
std::vector<NodeId> one(NodeId n) {
  std::vector<NodeId> v;
  v.push_back(std::move(n));
  return v;
}

// gtest's ASSERT_* return from the function, which a coroutine cannot do.
#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

// Records every call, in order.
class Recorder : public opcua::SubscriptionHandler {
 public:
  struct Change {
    NodeId node;
    opcua::Variant value;
  };
  std::vector<Change> changes;
  std::vector<std::uint32_t> statuses;
  std::vector<std::string> events;

  awaitable<void> datachange_notification(const NodeId& node, const opcua::Variant& value,
                                          const opcua::MonitoredItemNotification&) override {
    changes.push_back({node, value});
    co_return;
  }
  void event_notification(const opcua::EventFieldList& e) override { events.push_back(e.to_string()); }
  void status_change_notification(const opcua::StatusChangeNotification& s) override {
    statuses.push_back(s.status.value);
  }
  const opcua::Variant* last(const NodeId& n) const {
    for (auto it = changes.rbegin(); it != changes.rend(); ++it)
      if (it->node == n) return &it->value;
    return nullptr;
  }
};

template <class Pred>
awaitable<bool> wait_until(Pred pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await sleep(20ms);
  }
  co_return true;
}

// Constant tables live outside the coroutines (GCC 12 mishandles initializer lists in them).
const std::map<std::string, std::string> TYPES = {
    {"Scalars.UInt64", "UInt64"},
    {"Scalars.Float", "Float"},
    {"Scalars.LocalizedText", "LocalizedText"},
    {"Typed.Temperature", "Double"},
    {"Typed.ProcessTemperature", "Double"},
    {"Typed.PartCount", "UInt32"},
    {"Typed.Duration", "Double"},
    {"Typed.Counter", "UInt32"},
    {"Typed.Mode", "Int32"},
    {"Typed.ServerState", "Int32"},
    {"Typed.Range", "ExtensionObject"},
    {"Typed.Number", "Variant"},
};
const std::vector<std::string> FAULTY_TYPES = {"Faults.UnknownType", "Faults.TypeDenied"};
const std::vector<std::string> SCALAR_IDS = {"Boolean",     "UInt64",   "Float",      "Double",
                                             "StringEmpty", "DateTime", "Int32Array", "Null",
                                             "Int64",       "SByte",    "EmptyArray", "StringArray"};

class BasicServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new OpcuaPeer("opcua_server.js", {"--fixture", FIXTURES + "basic.json", "--host", "127.0.0.1",
                                                "--max-browse", "7", "--users", "operator:s3cret-pw"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static OpcuaPeer* server_;
};
OpcuaPeer* BasicServer::server_ = nullptr;

TEST_F(BasicServer, AnonymousSessionReadsAndBrowses) {
  run_coroutine([&](asio::io_context& ctx) -> awaitable<void> {
    opcua::Client client(ctx.get_executor());
    co_await client.connect("127.0.0.1", server_->port());
    EXPECT_TRUE(client.connected());

    auto ns = co_await client.read_namespace_array();
    EXPECT_NE(std::find(ns.begin(), ns.end(), "urn:edge-test:basic:plc"), ns.end());

    // Continuation points: at most 7 references per answer, 60 children in the server's order.
    auto many = co_await client.browse_children(s2("Many"));
    EXPECT_EQ(many.size(), 60u);
    for (std::size_t i = 0; i < many.size(); ++i) {
      char want[48];
      std::snprintf(want, sizeof want, "ns=2;s=Many.%02zu", i + 1);
      EXPECT_EQ(many[i].node_id.node.to_string(), want);
    }

    auto top = co_await client.browse_children(opcua::Client::objects_folder());
    std::vector<std::string> names;
    for (auto& r : top) names.push_back(r.node_id.node.to_string());
    auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(at("i=2253"), at("ns=2;s=Scalars"));  // the Server object comes first
    EXPECT_LT(at("ns=2;s=Scalars"), at("ns=2;s=Machine"));

    EXPECT_EQ(co_await client.read_node_class(s2("Machine")), opcua::NodeClass::Object);
    EXPECT_EQ(co_await client.read_node_class(s2("Machine.Speed")), opcua::NodeClass::Variable);
    EXPECT_EQ(co_await client.read_node_class(s2("Machine.Reset")), opcua::NodeClass::Method);
    auto dn = co_await client.read_display_name(s2("Machine"));
    EXPECT_EQ(dn.text, "Machine 1");
    EXPECT_EQ(dn.locale, "en");

    // Data types: built-in, subtypes, enumerations, structures, abstract types.
    for (auto& [node, want] : TYPES) {
      auto info = co_await client.read_data_type_builtin(s2(node));
      EXPECT_EQ(info.name, want) << node;
    }
    // Failures of one node are status failures and leave the session usable.
    for (const auto& node : FAULTY_TYPES) {
      try {
        co_await client.read_data_type_builtin(s2(node));
        ADD_FAILURE() << node << " mapped";
      } catch (const opcua::StatusError& e) {
        EXPECT_TRUE(e.code() & 0x80000000u) << e.what();
      }
    }
    try {
      co_await client.browse_children(s2("Faults.Locked"));
      ADD_FAILURE() << "denied browse succeeded";
    } catch (const opcua::StatusError& e) {
      EXPECT_NE(std::string(e.what()).find("0x"), std::string::npos);
    }
    try {
      co_await client.read_node_class(s2("NoSuchNode"));
      ADD_FAILURE();
    } catch (const opcua::StatusError& e) {
      EXPECT_EQ(e.code(), opcua::status::BadNodeIdUnknown);
      EXPECT_EQ(std::string(e.what()), "BadNodeIdUnknown (0x80340000)");
    }
    EXPECT_EQ(server_->command("sessions"), "OK sessions 1");
    co_await client.disconnect();
    EXPECT_FALSE(client.connected());
    co_await client.disconnect();  // a second close is harmless
  });
  EXPECT_EQ(server_->command("sessions"), "OK sessions 0");
}

TEST_F(BasicServer, UserNameLoginEncryptsAndWrongPasswordIsStatusFailure) {
  run_coroutine([&](asio::io_context& ctx) -> awaitable<void> {
    std::vector<std::string> logs;
    opcua::ClientSettings settings;
    settings.identity = {"operator", "s3cret-pw"};
    settings.log = [&](std::string_view l) { logs.emplace_back(l); };
    {
      opcua::Client client(ctx.get_executor(), settings);
      co_await client.connect("127.0.0.1", server_->port());
      EXPECT_TRUE(client.connected());
      co_await client.disconnect();
    }
    EXPECT_TRUE(logs.empty()) << logs.front();  // encrypted: no clear-text warning
    settings.identity = {"operator", "wrong-password"};
    opcua::Client bad(ctx.get_executor(), settings);
    try {
      co_await bad.connect("127.0.0.1", server_->port());
      ADD_FAILURE() << "wrong password accepted";
    } catch (const opcua::StatusError& e) {
      std::string text = e.what();
      EXPECT_TRUE(e.code() == opcua::status::BadUserAccessDenied ||
                  e.code() == opcua::status::BadIdentityTokenRejected ||
                  e.code() == opcua::status::BadIdentityTokenInvalid)
          << text;
      EXPECT_EQ(text.find("wrong-password"), std::string::npos);
    }
    EXPECT_FALSE(bad.connected());
    // The refused session was closed, not left to its time-out.
    EXPECT_TRUE(edge_test::plc_holds_sessions(*server_, 0));
  });
}

// A server with room for 2 sessions that keeps a created, unactivated session in its table (as
// PLCs do): refused logins, more of them than it has room for, each leave no session behind, so
// the right login still gets in.
TEST(OpcuaSessionTable, RefusedLoginsLeaveNoSessionSoTheRightOneStillGetsIn) {
  OpcuaPeer server("opcua_server.js", {"--host", "127.0.0.1", "--users", "operator:right-pw",
                                       "--no-anonymous", "--max-sessions", "2"});
  run_coroutine([&](asio::io_context& ctx) -> awaitable<void> {
    // A wrong password (refused by ActivateSession) and an anonymous login (no policy for it:
    // refused by the client after CreateSession), each more often than the table has room.
    const std::vector<opcua::Identity> refused = {
        {"operator", "wrong-pw"}, {}, {"operator", "wrong-pw"}, {}, {"operator", "wrong-pw"}};
    for (const auto& identity : refused) {
      SCOPED_TRACE(identity.user.empty() ? "anonymous" : "wrong password");
      opcua::ClientSettings settings;
      settings.identity = identity;
      opcua::Client client(ctx.get_executor(), settings);
      try {
        co_await client.connect("127.0.0.1", server.port());
        ADD_FAILURE() << "login accepted";
      } catch (const opcua::StatusError& e) {
        // The opening's own failure is reported, not that of the close.
        if (identity.user.empty()) {
          EXPECT_EQ(e.code(), opcua::status::BadIdentityTokenInvalid) << e.what();
        } else {
          EXPECT_EQ(e.code(), opcua::status::BadUserAccessDenied) << e.what();
        }
      }
      EXPECT_TRUE(edge_test::plc_holds_sessions(server, 0));
    }
    opcua::ClientSettings settings;
    settings.identity = {"operator", "right-pw"};
    opcua::Client client(ctx.get_executor(), settings);
    co_await client.connect("127.0.0.1", server.port());
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(server.command("sessions"), "OK sessions 1");
    co_await client.disconnect();
  });
  EXPECT_TRUE(edge_test::plc_holds_sessions(server, 0));
}

// A listing's budget in bytes, references and continuation points (60 children, 7 per answer,
// so 8 BrowseNext calls): crossing any fails the listing with a status, and the session goes
// on. Each ceiling holds its own size; the last answer (56 references to 60) counts too.
TEST_F(BasicServer, BrowseListingIsBoundedInBytesAndContinuations) {
  struct Case {
    std::size_t bytes, references, continuations;
    bool fits;
  };
  const Case cases[] = {{64u << 20, 1u << 20, 10'000, true}, {4096, 1u << 20, 10'000, false},
                        {64u << 20, 1u << 20, 8, true},      {64u << 20, 1u << 20, 7, false},
                        {64u << 20, 60, 10'000, true},       {64u << 20, 59, 10'000, false},
                        {64u << 20, 61, 10'000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes, " + std::to_string(c.references) + " references, " +
                 std::to_string(c.continuations) + " continuations");
    run_coroutine([&](asio::io_context& ctx) -> awaitable<void> {
      opcua::ClientSettings settings;
      settings.max_browse_bytes = c.bytes;
      settings.max_browse_references = c.references;
      settings.max_browse_continuations = c.continuations;
      opcua::Client client(ctx.get_executor(), settings);
      co_await client.connect("127.0.0.1", server_->port());
      try {
        auto many = co_await client.browse_children(s2("Many"));
        EXPECT_TRUE(c.fits);
        EXPECT_EQ(many.size(), 60u);
      } catch (const opcua::StatusError& e) {
        EXPECT_FALSE(c.fits) << e.what();
        EXPECT_EQ(e.code(), opcua::status::BadEncodingLimitsExceeded);
      }
      EXPECT_EQ((co_await client.browse_children(s2("Machine"))).empty(), false);
      co_await client.disconnect();
    });
  }
}

TEST(OpcuaUserTokens, EachPasswordPolicyAndClearTextWarnsOncePerHost) {
  // Basic256Sha256 (OAEP-SHA1, like Basic256) is the default of the shared server above; the
  // others: OAEP-SHA1, OAEP-SHA256, PKCS#1 v1.5, clear text.
  for (std::string policy : {"Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss", "Basic128Rsa15", "none"}) {
    OpcuaPeer server("opcua_server.js", {"--host", "127.0.0.1", "--users", "u:p", "--no-anonymous",
                                         "--user-token-policies", policy});
    std::vector<std::string> logs;
    run_coroutine([&](asio::io_context& ctx) -> awaitable<void> {
      opcua::ClientSettings settings;
      settings.identity = {"u", "p"};
      settings.log = [&](std::string_view l) { logs.emplace_back(l); };
      for (int i = 0; i < 2; ++i) {
        opcua::Client client(ctx.get_executor(), settings);
        co_await client.connect("127.0.0.1", server.port());
        co_await client.disconnect();
      }
      // Not allowed to send the password in clear: refused before ActivateSession for the
      // clear-text policy, no change for an encrypting one.
      settings.allow_plaintext_password = false;
      opcua::Client strict(ctx.get_executor(), settings);
      try {
        co_await strict.connect("127.0.0.1", server.port());
        EXPECT_NE(policy, "none") << "the password went out in clear";
        co_await strict.disconnect();
      } catch (const opcua::PlaintextPasswordRefused& e) {
        EXPECT_EQ(policy, "none") << e.what();
        EXPECT_EQ(e.code(), opcua::status::BadIdentityTokenRejected);
      }
      EXPECT_FALSE(strict.connected());
      // Anonymous is refused by this server.
      opcua::Client anon(ctx.get_executor());
      try {
        co_await anon.connect("127.0.0.1", server.port());
        ADD_FAILURE() << "anonymous accepted";
      } catch (const opcua::StatusError&) {
      }
    });
    if (policy == "none") {
      // One warning for the host over both sessions (and over the whole process).
      ASSERT_EQ(logs.size(), 1u) << policy;
      EXPECT_NE(logs[0].find("clear-text"), std::string::npos);
      EXPECT_EQ(logs[0].find("p\""), std::string::npos);
    } else {
      EXPECT_TRUE(logs.empty()) << policy << ": " << logs.front();
    }
  }
}

TEST_F(BasicServer, SubscriptionDeliversExactValues) {
  run_coroutine([&](asio::io_context& ctx) -> awaitable<void> {
    opcua::Client client(ctx.get_executor());
    co_await client.connect("127.0.0.1", server_->port());
    auto rec = std::make_shared<Recorder>();
    auto sub = co_await opcua::Subscription::create(client, 100ms, rec);
    const auto& ids = SCALAR_IDS;
    std::vector<NodeId> nodes;
    for (auto& i : ids) nodes.push_back(s2("Scalars." + i));
    nodes.push_back(s2("NoSuchNode"));
    auto results = co_await sub->subscribe_data_changes(nodes);
    CO_ASSERT((results.size()) == (nodes.size()));
    EXPECT_TRUE(results.back().is_bad());
    EXPECT_TRUE(co_await wait_until([&] { return rec->changes.size() >= ids.size(); }, 60s));
    auto v = [&](const std::string& i) { return rec->last(s2("Scalars." + i)); };
    CO_ASSERT(v("Boolean") && v("UInt64") && v("Float") && v("Double") && v("StringEmpty") && v("DateTime") &&
              v("Int32Array") && v("Null") && v("Int64"));
    EXPECT_EQ(*v("Boolean")->get_if<bool>(), true);
    EXPECT_EQ(*v("UInt64")->get_if<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(*v("Int64")->get_if<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(*v("SByte")->get_if<std::int8_t>(), -128);
    CO_ASSERT(v("Float")->get_if<float>() != nullptr);
    EXPECT_EQ(*v("Float")->get_if<float>(), 0.1f);
    EXPECT_EQ(*v("Double")->get_if<double>(), 2.0);
    EXPECT_EQ(*v("StringEmpty")->get_if<std::string>(), "");
    EXPECT_EQ(v("DateTime")->get_if<opcua::DateTime>()->to_unix_ms(), 1704164645678);
    EXPECT_TRUE(v("Int32Array")->is_array());
    EXPECT_EQ(v("Int32Array")->type(), opcua::BuiltinType::Int32);
    CO_ASSERT((v("Int32Array")->elements().size()) == (3u));
    EXPECT_EQ(std::get<std::int32_t>(v("Int32Array")->elements()[2]), 3);
    EXPECT_TRUE(v("EmptyArray")->is_array());
    EXPECT_TRUE(v("Null")->is_null());
    EXPECT_EQ(std::get<std::string>(v("StringArray")->elements()[1]), "");

    // Changes made on the server arrive in order.
    EXPECT_EQ(server_->command("set ns=2;s=Scalars.Double 3.25"), "OK set ns=2;s=Scalars.Double");
    EXPECT_EQ(server_->command("set ns=2;s=Scalars.Double 4.5"), "OK set ns=2;s=Scalars.Double");
    EXPECT_TRUE(co_await wait_until([&] { return *v("Double")->get_if<double>() == 4.5; }, 60s));

    // A status change from the server reaches the handler; a Good one keeps the subscription.
    EXPECT_EQ(server_->command("status-change 0"), "OK status-change 1");
    EXPECT_TRUE(co_await wait_until([&] { return !rec->statuses.empty(); }, 60s));
    EXPECT_EQ(rec->statuses.front(), 0u);
    // No calls after deletion: a second subscription on the same value shows when the change
    // has been published.
    auto witness = std::make_shared<Recorder>();
    auto watching = co_await opcua::Subscription::create(client, 100ms, witness);
    co_await watching->subscribe_data_changes(one(s2("Scalars.Double")));
    EXPECT_TRUE(co_await wait_until([&] { return witness->last(s2("Scalars.Double")) != nullptr; }, 60s));
    co_await sub->delete_subscription();
    auto count = rec->changes.size();
    server_->command("set ns=2;s=Scalars.Double 5.5");
    EXPECT_TRUE(co_await wait_until(
        [&] {
          const auto* v = witness->last(s2("Scalars.Double"));
          return v && v->get_if<double>() && *v->get_if<double>() == 5.5;
        },
        60s));
    EXPECT_EQ(rec->changes.size(), count);
    co_await watching->delete_subscription();
    co_await client.disconnect();
  });
}

TEST_F(BasicServer, ServerEndedSubscriptionGivesBadStatusOnce) {
  run_coroutine([&](asio::io_context& ctx) -> awaitable<void> {
    opcua::Client client(ctx.get_executor());
    co_await client.connect("127.0.0.1", server_->port());
    auto rec = std::make_shared<Recorder>();
    auto sub = co_await opcua::Subscription::create(client, 100ms, rec);
    co_await sub->subscribe_data_changes(one(s2("Machine.Speed")));
    EXPECT_TRUE(co_await wait_until([&] { return !rec->changes.empty(); }, 60s));
    EXPECT_EQ(server_->command("expire-subscriptions"), "OK expire-subscriptions 1");
    EXPECT_TRUE(co_await wait_until([&] { return !rec->statuses.empty(); }, 60s));
    EXPECT_EQ(rec->statuses.front(), opcua::status::BadTimeout);
    co_await sleep(300ms);
    EXPECT_EQ(rec->statuses.size(), 1u);
    co_await client.disconnect();
  });
}

// A server that answers every Publish with a ServiceFault: each code gets its decision (the
// subscription ended with that status, the session dropped where it is unusable), and the
// client never loops: at most one Publish per slot per pause, not one per round trip.
TEST(OpcuaPublishFaults, EachCodeGetsItsDecisionAndPublishingIsPaced) {
  struct Case {
    const char* code;
    std::uint32_t status;  // the status change the handler gets; 0: none
    bool connected;        // the session still open afterwards
  };
  const Case cases[] = {
      {"BadTooManyPublishRequests", 0, true},
      {"BadTimeout", 0, true},
      {"BadInternalError", 0, true},
      {"BadNoSubscription", opcua::status::BadNoSubscription, true},
      {"BadSessionIdInvalid", opcua::status::BadSessionIdInvalid, false},
      {"BadSessionClosed", opcua::status::BadSessionClosed, false},
      {"BadSecureChannelIdInvalid", opcua::status::BadSecureChannelIdInvalid, false},
  };
  OpcuaPeer server("opcua_server.js",
                   {"--fixture", FIXTURES + "basic.json", "--host", "127.0.0.1", "--change-every-ms", "100"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    run_coroutine([&](asio::io_context& ctx) -> awaitable<void> {
      opcua::Client client(ctx.get_executor());
      co_await client.connect("127.0.0.1", server.port());
      auto rec = std::make_shared<Recorder>();
      auto sub = co_await opcua::Subscription::create(client, 100ms, rec);
      co_await sub->subscribe_data_changes(one(s2("Machine.Speed")));
      EXPECT_TRUE(co_await wait_until([&] { return !rec->changes.empty(); }, 60s));
      auto faults = [&] { return std::stoi(server.command("faults Publish").substr(10)); };
      const int before = faults();
      EXPECT_EQ(server.command(std::string("fail-service Publish ") + c.code),
                std::string("OK fail-service Publish ") + c.code);
      co_await sleep(2s);  // the window in which the Publish requests are counted
      // Two slots, a pause of at least 200 ms each: about 20 in 2 s (a loop would send thousands).
      EXPECT_LE(faults() - before, 25);
      if (c.status) {
        EXPECT_TRUE(co_await wait_until([&] { return !rec->statuses.empty(); }, 60s));
        CO_ASSERT(!rec->statuses.empty());
        EXPECT_EQ(rec->statuses.back(), c.status);
        EXPECT_EQ(rec->statuses.size(), 1u);
      } else {
        EXPECT_TRUE(rec->statuses.empty());
      }
      EXPECT_EQ(client.connected(), c.connected);
      server.command("fail-service Publish off");
      co_await sub->delete_subscription();
      co_await client.disconnect();
    });
  }
}

TEST(OpcuaConnectionLoss, FrozenThenKilledServerGivesBadStatusChange) {
  OpcuaPeer server("opcua_server.js", {"--fixture", FIXTURES + "basic.json", "--host", "127.0.0.1"});
  run_coroutine([&](asio::io_context& ctx) -> awaitable<void> {
    opcua::ClientSettings cs;
    cs.request_timeout = 2s;
    cs.close_timeout = 500ms;
    opcua::Client client(ctx.get_executor(), cs);
    co_await client.connect("127.0.0.1", server.port());
    auto rec = std::make_shared<Recorder>();
    opcua::SubscriptionSettings ss;
    ss.max_keep_alive_count = 3;
    ss.keep_alive_margin = 500ms;
    auto sub = co_await opcua::Subscription::create(client, 200ms, rec, ss);
    co_await sub->subscribe_data_changes(one(s2("Scalars.Double")));
    EXPECT_TRUE(co_await wait_until([&] { return !rec->changes.empty(); }, 60s));
    co_await sleep(1500ms);  // keep-alives pass: no false alarm
    EXPECT_TRUE(rec->statuses.empty());
    server.signal(SIGSTOP);
    // The keep-alive watchdog notices the silence (its window is about 2 s here).
    EXPECT_TRUE(co_await wait_until([&] { return !rec->statuses.empty(); }, 60s));
    CO_ASSERT((rec->statuses.size()) == (1u));
    EXPECT_EQ(rec->statuses[0], opcua::status::BadTimeout);
    // Bounded by the close time-out, against a server that does not answer.
    try {
      co_await client.disconnect();
    } catch (const opcua::StatusError& e) {
      EXPECT_EQ(e.code(), opcua::status::BadTimeout);
    }
    EXPECT_FALSE(client.connected());
    server.signal(SIGCONT);
  });
  // The same server, thawed, then killed: the socket closes and the handler hears of it.
  run_coroutine([&](asio::io_context& ctx) -> awaitable<void> {
    opcua::Client client(ctx.get_executor());
    co_await client.connect("127.0.0.1", server.port());
    auto rec = std::make_shared<Recorder>();
    auto sub = co_await opcua::Subscription::create(client, 100ms, rec);
    co_await sub->subscribe_data_changes(one(s2("Scalars.Double")));
    EXPECT_TRUE(co_await wait_until([&] { return !rec->changes.empty(); }, 60s));
    server.kill();
    EXPECT_TRUE(co_await wait_until([&] { return !rec->statuses.empty(); }, 60s));
    CO_ASSERT((rec->statuses.size()) == (1u));
    EXPECT_EQ(rec->statuses[0], opcua::status::BadConnectionClosed);
    EXPECT_FALSE(client.connected());
    try {
      co_await client.read_node_class(s2("Scalars.Double"));
      ADD_FAILURE();
    } catch (const opcua::StatusError& e) {
      EXPECT_EQ(e.code(), opcua::status::BadConnectionClosed);
    }
    co_await sub->delete_subscription();  // quiet on a dead session
    co_await client.disconnect();         // bounded and quiet on a dead session
  });
}

// A server that grants a 2 s token and closes the channel on any message sent under an expired
// token: a subscription and reads carry on over several renewals; a client held past the
// lifetime is refused, which shows that the server's check bites.
TEST(OpcuaSecureChannel, RenewsTokenBeforeItExpires) {
  OpcuaPeer server("opcua_server.js",
                   {"--fixture", FIXTURES + "basic.json", "--host", "127.0.0.1", "--change-every-ms", "100",
                    "--min-token-lifetime", "500", "--strict-token-lifetime"});
  run_coroutine([&](asio::io_context& ctx) -> awaitable<void> {
    opcua::ClientSettings cs;
    cs.secure_channel_lifetime_ms = 2000;
    opcua::Client client(ctx.get_executor(), cs);
    co_await client.connect("127.0.0.1", server.port());
    const auto first = client.secure_channel();
    EXPECT_EQ(first.revised_lifetime_ms, 2000u);
    EXPECT_EQ(first.renewals, 0u);
    auto rec = std::make_shared<Recorder>();
    auto sub = co_await opcua::Subscription::create(client, 100ms, rec);
    co_await sub->subscribe_data_changes(one(s2("Machine.Count")));
    std::set<std::uint32_t> tokens{first.token_id};
    int reads = 0;
    auto until = std::chrono::steady_clock::now() + 5s;  // renewals at 1.5, 3 and 4.5 s
    while (std::chrono::steady_clock::now() < until) {
      auto dv = co_await client.read_attribute(s2("Machine.Speed"), opcua::AttributeId::Value);
      EXPECT_TRUE(dv.value.has_value());
      ++reads;
      tokens.insert(client.secure_channel().token_id);
      co_await sleep(50ms);
    }
    auto info = client.secure_channel();
    tokens.insert(info.token_id);
    EXPECT_GE(info.renewals, 3u);
    EXPECT_EQ(tokens.size(), info.renewals + 1);  // every renewal brought a new token
    EXPECT_EQ(info.channel_id, first.channel_id);
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(rec->statuses.empty());
    auto changes = rec->changes.size();
    EXPECT_GE(changes, 20u);
    EXPECT_GE(reads, 20);
    EXPECT_TRUE(co_await wait_until([&] { return rec->changes.size() > changes; }, 60s));
    co_await client.disconnect();
    // The server saw every renewal (and perhaps one more whose answer came after the count
    // above) and refused no message.
    unsigned issued = 0, refused = 99;
    auto answer = server.command("tokens");
    EXPECT_EQ(std::sscanf(answer.c_str(), "OK tokens %u %u", &issued, &refused), 2) << answer;
    EXPECT_GE(issued, info.renewals + 1);
    EXPECT_EQ(refused, 0u);
  });
  run_coroutine([&](asio::io_context& ctx) -> awaitable<void> {
    opcua::ClientSettings cs;
    cs.secure_channel_lifetime_ms = 2000;
    opcua::Client client(ctx.get_executor(), cs);
    co_await client.connect("127.0.0.1", server.port());
    std::this_thread::sleep_for(2300ms);  // the loop is held: no renewal can go out
    try {
      co_await client.read_attribute(s2("Machine.Speed"), opcua::AttributeId::Value);
      ADD_FAILURE() << "read under an expired token accepted";
    } catch (const opcua::StatusError& e) {
      EXPECT_NE(e.code(), opcua::status::BadTimeout) << e.what();
    }
    EXPECT_FALSE(client.connected());
  });
  auto answer = server.command("tokens");
  EXPECT_EQ(answer.substr(answer.rfind(' ')), " 1") << answer;
}

// Once as it is, and once with every answer decoded on a thread pool.
TEST(OpcuaLargeMessages, ChunkedBothWays) {
  OpcuaPeer server("opcua_server.js", {"--fixture", OWN_FIXTURES + "large.json", "--host", "127.0.0.1",
                                       "--max-monitored-per-call", "120"});
  asio::thread_pool pool(2);
  for (const bool on_pool : {false, true})
    run_coroutine([&](asio::io_context& ctx) -> awaitable<void> {
      SCOPED_TRACE(on_pool ? "decoded on a pool" : "decoded on the loop");
      opcua::ClientSettings cs;
      cs.transport.receive_buffer_size = 8192;  // the protocol minimum: many chunks each way
      cs.transport.send_buffer_size = 8192;
      if (on_pool) {
        cs.decode_executor = pool.get_executor();
        cs.pool_decode_bytes = 1;
      }
      opcua::Client client(ctx.get_executor(), cs);
      co_await client.connect("127.0.0.1", server.port());
      const auto namespaces = co_await client.read_namespace_array();
      EXPECT_FALSE(namespaces.empty());
      auto refs = co_await client.browse_children(s2("Large"));  // a ~50 kB answer
      CO_ASSERT((refs.size()) == (300u));
      std::vector<NodeId> nodes;
      for (auto& r : refs) nodes.push_back(r.node_id.node);
      auto rec = std::make_shared<Recorder>();
      auto sub = co_await opcua::Subscription::create(client, 100ms, rec);
      auto results = co_await sub->subscribe_data_changes(nodes);  // 3 calls of ~11 kB requests
      CO_ASSERT((results.size()) == (300u));
      for (auto& r : results) EXPECT_FALSE(r.is_bad());
      EXPECT_TRUE(co_await wait_until([&] { return rec->changes.size() >= 300; }, 60s));
      EXPECT_EQ(*rec->last(nodes[299])->get_if<std::int32_t>(), 300);
      co_await client.disconnect();
    });
}

// Misbehaving peers: each attempt fails with a clear text, without a crash, and ends by itself
// (the test body's own deadline only guards against a hang).
TEST(OpcuaHostilePeers, FailCleanly) {
  struct Case {
    std::string mode, stage;
    bool status;  // a status failure (else any failure)
  };
  std::vector<Case> cases = {
      {"garbage", "hello", true},         {"truncated", "hello", false}, {"oversized", "hello", true},
      {"drop-mid-chunk", "hello", false}, {"bad-ack", "hello", true},    {"err", "hello", true},
      {"close", "hello", false},          {"reset", "hello", false},     {"silent", "hello", true},
      {"silent", "open", true},           {"garbage", "open", true},     {"oversized", "open", true},
      {"truncated", "open", true},        {"err", "open", true},
  };
  for (const auto& c : cases) {
    OpcuaPeer peer("opcua_hostile.js", {"--mode", c.mode, "--stage", c.stage, "--host", "127.0.0.1"});
    run_coroutine([&](asio::io_context& ctx) -> awaitable<void> {
      opcua::ClientSettings cs;
      cs.request_timeout = 1500ms;
      opcua::Client client(ctx.get_executor(), cs);
      try {
        co_await client.connect("127.0.0.1", peer.port());
        ADD_FAILURE() << c.mode << "/" << c.stage << " connected";
      } catch (const opcua::StatusError& e) {
        EXPECT_FALSE(std::string(e.what()).empty());
        // Silence is the client's own time-out; every other status came from the peer.
        EXPECT_EQ(dynamic_cast<const opcua::RequestTimeout*>(&e) != nullptr, c.mode == "silent")
            << c.mode << "/" << c.stage << ": " << e.what();
      } catch (const std::exception& e) {
        EXPECT_FALSE(c.status) << c.mode << "/" << c.stage << ": " << e.what();
      }
      EXPECT_FALSE(client.connected());
    });
  }
}

TEST(OpcuaCancellation, CancelledConnectEndsAtOnce) {
  OpcuaPeer peer("opcua_hostile.js", {"--mode", "silent", "--stage", "open", "--host", "127.0.0.1"});
  run_coroutine([&](asio::io_context& ctx) -> awaitable<void> {
    // Only the cancellation can end this connect: the peer never answers and the time-outs are
    // longer than the test's own deadline.
    opcua::ClientSettings cs;
    cs.request_timeout = 10min;
    opcua::Client client(ctx.get_executor(), cs);
    asio::cancellation_signal cancel;
    bool finished = false;
    std::exception_ptr outcome;
    asio::co_spawn(ctx, client.connect("127.0.0.1", peer.port()),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                     finished = true;
                     outcome = e;
                   }));
    co_await sleep(300ms);  // a moment into the opening
    cancel.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await wait_until([&] { return finished; }, 60s));
    try {
      if (outcome) std::rethrow_exception(outcome);
      ADD_FAILURE() << "connect finished";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
  });
}

// A cancellation between CreateSession and the end of ActivateSession: the created session is
// closed all the same, and the task still reads as cancelled afterwards. The server offers only
// a clear-text password, so that the client's warning line marks the moment the session exists:
// the cancellation comes from there, while the ActivateSession answer is awaited. With the
// server frozen from that moment on, the close waits in turn, and a second cancellation ends it.
// Each case has a host of its own: the warning comes once per host.
TEST(OpcuaCancellation, CancelledDuringActivationClosesTheCreatedSession) {
  for (const bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "frozen server, second cancellation" : "one cancellation");
    const std::string host = frozen ? "127.0.0.4" : "127.0.0.3";
    OpcuaPeer server("opcua_server.js",
                     {"--host", host, "--users", "u:p", "--no-anonymous", "--user-token-policies", "none"});
    run_coroutine([&](asio::io_context& ctx) -> awaitable<void> {
      asio::cancellation_signal cancel;
      bool warned = false, finished = false, still_cancelled = false;
      std::exception_ptr outcome;
      opcua::ClientSettings cs;
      cs.identity = {"u", "p"};
      cs.request_timeout = 10min;  // only a cancellation ends a wait here
      cs.close_timeout = 10min;
      cs.log = [&](std::string_view line) {
        if (!line.starts_with("warning")) return;
        warned = true;
        if (frozen) server.signal(SIGSTOP);
        asio::post(ctx, [&] { cancel.emit(asio::cancellation_type::terminal); });
      };
      opcua::Client client(ctx.get_executor(), cs);
      auto attempt = [&]() -> awaitable<void> {
        std::exception_ptr failure;
        try {
          co_await client.connect(host, server.port());
        } catch (...) {
          failure = std::current_exception();
        }
        still_cancelled =
            (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
        if (failure) std::rethrow_exception(failure);
      };
      asio::co_spawn(ctx, attempt(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       finished = true;
                       outcome = e;
                     }));
      if (frozen) {
        // Cancelled again until it ends: the close of the created session is what it waits for.
        EXPECT_TRUE(co_await wait_until([&] { return warned; }, 60s));
        for (auto until = std::chrono::steady_clock::now() + 60s;
             !finished && std::chrono::steady_clock::now() < until;) {
          co_await sleep(50ms);
          cancel.emit(asio::cancellation_type::terminal);
        }
        server.signal(SIGCONT);
      }
      EXPECT_TRUE(co_await wait_until([&] { return finished; }, 60s));
      EXPECT_TRUE(warned);
      EXPECT_TRUE(still_cancelled);
      EXPECT_FALSE(client.connected());
      try {
        if (outcome) std::rethrow_exception(outcome);
        ADD_FAILURE() << "connect finished";
      } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
      }
    });
    if (!frozen) {
      EXPECT_TRUE(edge_test::plc_holds_sessions(server, 0));
    }
  }
}

TEST(OpcuaConnect, RefusedIsSystemFailure) {
  run_coroutine([&](asio::io_context& ctx) -> awaitable<void> {
    opcua::Client client(ctx.get_executor());
    try {
      co_await client.connect("127.0.0.1", 1);
      ADD_FAILURE();
    } catch (const opcua::StatusError& e) {
      ADD_FAILURE() << e.what();
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::connection_refused);
    }
  });
}

}  // namespace

// Two sessions share a small receive budget: the one whose answer would take it past the budget
// fails with a status naming it and gives back what it held; the other goes on.
TEST(OpcuaReceiveBudget, TheSessionThatWouldPassItFailsAloneAndGivesItBack) {
  OpcuaPeer server("opcua_server.js", {"--fixture", OWN_FIXTURES + "large.json", "--host", "127.0.0.1"});
  opcua::ReceiveBudget budget(24u << 10);
  run_coroutine([&](asio::io_context& ctx) -> awaitable<void> {
    opcua::ClientSettings cs;
    cs.transport.receive_buffer_size = 8192;  // the ~50 kB listing comes in chunks
    cs.transport.send_buffer_size = 8192;
    cs.receive_budget = &budget;
    opcua::Client greedy(ctx.get_executor(), cs), other(ctx.get_executor(), cs);
    co_await greedy.connect("127.0.0.1", server.port());
    co_await other.connect("127.0.0.1", server.port());
    EXPECT_EQ(budget.used(), 0u);
    try {
      co_await greedy.browse_children(s2("Large"));
      ADD_FAILURE() << "a 50 kB answer passed a 24 KiB budget";
    } catch (const opcua::StatusError& e) {
      EXPECT_EQ(e.code(), opcua::status::BadResourceUnavailable) << e.what();
      EXPECT_NE(std::string(e.what()).find("receive budget"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(greedy.connected());
    EXPECT_EQ(budget.used(), 0u);
    auto refs = co_await other.browse_children(opcua::Client::objects_folder());
    EXPECT_FALSE(refs.empty());
    EXPECT_TRUE(other.connected());
    co_await other.disconnect();
  });
}
