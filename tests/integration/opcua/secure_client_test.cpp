// The OPC UA client over Sign and SignAndEncrypt channels against the node-opcua test server
// (tests/peers/opcua_server.js): every policy and mode, token renewals under a strict server, a
// server that refuses our certificate until it is trusted, a server that does not offer what is
// asked, and the bytes on the wire through the recording relay (tests/peers/tcp_recorder.js).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "coroutine.hpp"
#include "opcua/client.hpp"
#include "opcua/pki.hpp"
#include "opcua/subscription.hpp"
#include "plc_view.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using edge_test::ChildProcess;
using edge_test::OpcuaPeer;
using edge_test::run_coroutine;
using edge_test::TempDir;
using opcua::awaitable;
using opcua::NodeId;
using opcua::SecurityMode;

namespace {

const std::string BASIC = std::string(EDGE_SOURCE_DIR) + "/tests/fixtures/opcua/basic.json";
const std::string ALL_POLICIES = "Basic256Sha256,Aes128_Sha256_RsaOaep,Aes256_Sha256_RsaPss";
const NodeId STRING_NODE(2, "Scalars.String");                        // basic.json: "hello, plant"
const std::vector<NodeId> COUNT_NODE = {NodeId(2, "Machine.Count")};  // UInt32, +1 per step

#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

awaitable<std::string> read_string(opcua::Client& client) {
  auto value = co_await client.read_attribute(STRING_NODE, opcua::AttributeId::Value);
  const std::string* text = value.value ? value.value->get_if<std::string>() : nullptr;
  co_return text ? *text : "<not a String>";
}

// An application certificate made by our own store in a folder of its own, as the service makes
// its certificate; `file` is its DER file, to hand to the server's trust list.
struct OwnCertificate {
  TempDir dir{"secure-client-pki"};
  std::shared_ptr<const opcua::ApplicationCertificate> certificate;
  std::filesystem::path file;

  explicit OwnCertificate(const std::string& name) {
    opcua::CertificateStore store(dir.path());
    auto own = store.own(name, "urn:edge-test:" + name, host_name());
    certificate = std::make_shared<opcua::ApplicationCertificate>(opcua::ApplicationCertificate{
        own.der, opcua::crypto::PrivateKey::from_file(own.key_file), own.application_uri});
    file = own.certificate_file;
  }
};

// The server's certificate as its `certificate` command names it; the check passes that one
// only, so a session that opens has encrypted for this server's key.
std::function<void(const opcua::EndpointDescription&)> trust_only(OpcuaPeer& server) {
  const std::string answer = server.command("certificate");
  std::istringstream in(answer);
  std::string ok, word, file;
  in >> ok >> word >> file;
  const std::string der = read_file(file);
  EXPECT_FALSE(der.empty()) << answer;
  return [der](const opcua::EndpointDescription& endpoint) {
    if (endpoint.server_certificate.data != der)
      throw opcua::StatusError(opcua::status::BadCertificateUntrusted, "not the test server's certificate");
  };
}

opcua::ClientSettings secured(const OwnCertificate& own, SecurityMode mode, std::string policy,
                              std::function<void(const opcua::EndpointDescription&)> check) {
  opcua::ClientSettings settings;
  settings.security.mode = mode;
  settings.security.policy = std::move(policy);
  settings.security.certificate = own.certificate;
  settings.security.check_server = std::move(check);
  settings.application_uri = own.certificate->application_uri;
  return settings;
}

// Polls the peer until `command` answers `want` (a closed channel goes a moment after its close).
bool peer_answers(OpcuaPeer& peer, const std::string& command, const std::string& want,
                  std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (peer.command(command) == want) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// A PLC that offers the three policies, Sign and SignAndEncrypt only (node-opcua's own None
// endpoint serves discovery, no session), user names, a token floor of 1 s and strict token
// lifetimes, and a trust list that holds only what a test trusts. The main certificate is
// trusted at the start; a test that needs a refused certificate makes its own.
class SecureServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trust_ = new TempDir("secure-client-trust");
    own_ = new OwnCertificate("secure-client");
    server_ =
        new OpcuaPeer("opcua_server.js",
                      {"--fixture", BASIC, "--host", "127.0.0.1", "--security-policies", ALL_POLICIES,
                       "--security-modes", "Sign,SignAndEncrypt", "--users", "u:p", "--trust-clients",
                       trust_->path().string(), "--min-token-lifetime", "1000", "--strict-token-lifetime"});
    ASSERT_EQ(server_->command("trust-client " + own_->file.string()),
              "OK trust-client " + own_->file.string());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete own_;
    delete trust_;
  }
  static TempDir* trust_;
  static OwnCertificate* own_;
  static OpcuaPeer* server_;
};
TempDir* SecureServer::trust_ = nullptr;
OwnCertificate* SecureServer::own_ = nullptr;
OpcuaPeer* SecureServer::server_ = nullptr;

struct ChannelCase {
  std::string policy;
  SecurityMode mode;
  bool user;
};
const std::vector<ChannelCase> CHANNEL_CASES = [] {
  std::vector<ChannelCase> cases;
  for (const char* policy : {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"})
    for (auto mode : {SecurityMode::Sign, SecurityMode::SignAndEncrypt})
      for (bool user : {false, true}) cases.push_back({policy, mode, user});
  return cases;
}();

// Every policy in both modes, anonymous and with a user name: the session reads a value, the
// server holds exactly that channel while it is open, and nothing once it is closed (the
// discovery channel included).
TEST_F(SecureServer, EveryPolicyAndModeReadsOverTheChannelAsked) {
  for (const auto& c : CHANNEL_CASES) {
    const std::string channel = std::string(opcua::to_string(c.mode)) + ":" + c.policy;
    SCOPED_TRACE(channel + (c.user ? " user name" : " anonymous"));
    run_coroutine([&](asio::io_context& ctx) -> awaitable<void> {
      auto settings = secured(*own_, c.mode, c.policy, trust_only(*server_));
      if (c.user) settings.identity = {"u", "p"};
      opcua::Client client(ctx.get_executor(), settings);
      co_await client.connect("127.0.0.1", server_->port());
      EXPECT_EQ(co_await read_string(client), "hello, plant");
      EXPECT_TRUE(peer_answers(*server_, "channels", "OK channels 1 " + channel));
      EXPECT_EQ(server_->command("sessions"), "OK sessions 1");
      co_await client.disconnect();
    });
    EXPECT_TRUE(edge_test::plc_holds_sessions(*server_, 0));
    EXPECT_TRUE(peer_answers(*server_, "channels", "OK channels 0"));
  }
}

// Renewals of a 1 s token while a counter is subscribed and a value is read again and again:
// at least three renewals, every step of the counter delivered once and in order, no status
// change, no failed read, and the strict server refused no message under an expired token.
TEST_F(SecureServer, RenewalsKeepTheCounterWhole) {
  const std::string before = server_->command("tokens");
  run_coroutine(
      [&](asio::io_context& ctx) -> awaitable<void> {
        auto settings =
            secured(*own_, SecurityMode::SignAndEncrypt, "Aes256_Sha256_RsaPss", trust_only(*server_));
        settings.secure_channel_lifetime_ms = 1'000;
        opcua::Client client(ctx.get_executor(), settings);
        co_await client.connect("127.0.0.1", server_->port());
        const auto granted = client.secure_channel().revised_lifetime_ms;
        EXPECT_GE(granted, 1'000u);
        EXPECT_LT(granted, 2'500u);  // the server's floor was lowered for this test

        struct Counter : opcua::SubscriptionHandler {
          std::vector<std::uint64_t> values;
          std::vector<std::uint32_t> statuses;
          awaitable<void> datachange_notification(const NodeId&, const opcua::Variant& v,
                                                  const opcua::MonitoredItemNotification&) override {
            const auto* n = v.get_if<std::uint32_t>();
            values.push_back(n ? *n : 0);
            co_return;
          }
          void event_notification(const opcua::EventFieldList&) override {}
          void status_change_notification(const opcua::StatusChangeNotification& s) override {
            statuses.push_back(s.status.value);
          }
        };
        auto counter = std::make_shared<Counter>();
        opcua::SubscriptionSettings ss;
        ss.sampling_interval_ms = 0;  // every change, queued between publishes
        auto sub = co_await opcua::Subscription::create(client, 100ms, counter, ss);
        auto results = co_await sub->subscribe_data_changes(COUNT_NODE);
        CO_ASSERT(results.size() == 1 && results[0].is_good());
        EXPECT_EQ(server_->command("change-every-ms 200"), "OK change-every-ms 200");

        int reads = 0;
        const auto until = std::chrono::steady_clock::now() + 40s;
        while (client.secure_channel().renewals < 4 && std::chrono::steady_clock::now() < until) {
          EXPECT_EQ(co_await read_string(client), "hello, plant");
          ++reads;
          co_await edge_test::sleep(50ms);
        }
        const auto renewals = client.secure_channel().renewals;
        EXPECT_GE(renewals, 4u);
        const std::size_t seen = counter->values.size();
        // One more step after the last renewal must still arrive.
        const auto more_until = std::chrono::steady_clock::now() + 10s;
        while (counter->values.size() < seen + 3 && std::chrono::steady_clock::now() < more_until)
          co_await edge_test::sleep(50ms);
        EXPECT_EQ(server_->command("change-every-ms 0"), "OK change-every-ms 0");
        EXPECT_GE(counter->values.size(), seen + 3);

        EXPECT_TRUE(counter->statuses.empty());
        CO_ASSERT(counter->values.size() > 10);
        for (std::size_t i = 1; i < counter->values.size(); ++i)
          EXPECT_EQ(counter->values[i], counter->values[i - 1] + 1) << "at " << i;
        std::cout << "[ renewals ] " << renewals << " renewals of a " << granted << " ms token, " << reads
                  << " reads, " << counter->values.size() << " counter steps\n";
        co_await sub->delete_subscription();
        co_await client.disconnect();
      },
      90s);
  // Every renewal was a token issued by the server, and no message came under an expired one.
  const std::string after = server_->command("tokens");
  std::cout << "[ tokens ] before: " << before << ", after: " << after << "\n";
  EXPECT_TRUE(after.ends_with(" 0")) << after;
  auto issued = [](const std::string& answer) {
    return std::stoi(answer.substr(std::string("OK tokens ").size()));
  };
  EXPECT_GE(issued(after) - issued(before), 5);  // the open and at least four renewals
  EXPECT_TRUE(edge_test::plc_holds_sessions(*server_, 0));
}

// A certificate the server does not trust: the connection fails with the server's verdict and
// leaves nothing open; once the server trusts it (no restart), the next connection opens.
TEST_F(SecureServer, RefusedCertificateOpensOnceTrusted) {
  const OwnCertificate stranger("secure-client-stranger");
  run_coroutine(
      [&](asio::io_context& ctx) -> awaitable<void> {
        const auto settings =
            secured(stranger, SecurityMode::SignAndEncrypt, "Basic256Sha256", trust_only(*server_));
        {
          opcua::Client client(ctx.get_executor(), settings);
          try {
            co_await client.connect("127.0.0.1", server_->port());
            ADD_FAILURE() << "an untrusted certificate was let in";
          } catch (const opcua::StatusError& e) {
            EXPECT_TRUE(e.code() == opcua::status::BadSecurityChecksFailed ||
                        e.code() == opcua::status::BadCertificateUntrusted)
                << e.what();
          }
          EXPECT_FALSE(client.connected());
        }
        const std::string verdict = server_->command("rejected-clients");
        EXPECT_TRUE(verdict.ends_with(" BadCertificateUntrusted")) << verdict;
        EXPECT_TRUE(edge_test::plc_holds_sessions(*server_, 0));
        const std::string trust = "trust-client " + stranger.file.string();
        EXPECT_EQ(server_->command(trust), "OK " + trust);
        opcua::Client client(ctx.get_executor(), settings);
        co_await client.connect("127.0.0.1", server_->port());
        EXPECT_EQ(co_await read_string(client), "hello, plant");
        co_await client.disconnect();
      },
      60s);
  EXPECT_TRUE(edge_test::plc_holds_sessions(*server_, 0));
}

// The bytes of a session through the recording relay.
struct Wire {
  std::string c2s, s2c;
  bool shows(const std::string& text) const {
    return c2s.find(text) != std::string::npos || s2c.find(text) != std::string::npos;
  }
};

// A PLC that offers None and Basic256Sha256 SignAndEncrypt.
class MixedServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    own_ = new OwnCertificate("secure-client-wire");
    server_ =
        new OpcuaPeer("opcua_server.js", {"--fixture", BASIC, "--host", "127.0.0.1", "--security-policies",
                                          "None,Basic256Sha256", "--security-modes", "None,SignAndEncrypt"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete own_;
  }
  // One session through a fresh relay: read the String and the display name of its node.
  Wire recorded_session(const opcua::ClientSettings& settings) {
    TempDir dir("secure-wire");
    ChildProcess relay({"node", (edge_test::source_dir() / "tests/peers/tcp_recorder.js").string(),
                        "--listen-port", "0", "--target", "127.0.0.1:" + std::to_string(server_->port()),
                        "--out", (dir / "wire").string()});
    auto line = relay.wait_for_line("LISTENING ", 60s);
    EXPECT_TRUE(line.has_value()) << relay.stderr_text();
    if (!line) return {};
    const auto port = static_cast<std::uint16_t>(std::stoi(line->substr(10)));
    run_coroutine([&](asio::io_context& ctx) -> awaitable<void> {
      opcua::Client client(ctx.get_executor(), settings);
      co_await client.connect("127.0.0.1", port);
      EXPECT_EQ(co_await read_string(client), "hello, plant");
      auto name = co_await client.read_display_name(NodeId(2, "Machine"));
      EXPECT_EQ(name.text, "Machine 1");
      co_await client.disconnect();
    });
    return {read_file(dir / "wire.c2s"), read_file(dir / "wire.s2c")};
  }
  static OwnCertificate* own_;
  static OpcuaPeer* server_;
};
OwnCertificate* MixedServer::own_ = nullptr;
OpcuaPeer* MixedServer::server_ = nullptr;

// A value, a tag's NodeId and a display name are on the wire in a None session, in either
// direction, and nowhere in a SignAndEncrypt one.
TEST_F(MixedServer, SignAndEncryptHidesValuesAndNamesOnTheWire) {
  const Wire plain = recorded_session({});
  EXPECT_NE(plain.c2s.find("Scalars.String"), std::string::npos);
  EXPECT_NE(plain.s2c.find("hello, plant"), std::string::npos);
  EXPECT_NE(plain.s2c.find("Machine 1"), std::string::npos);

  const Wire sealed =
      recorded_session(secured(*own_, SecurityMode::SignAndEncrypt, "Basic256Sha256", trust_only(*server_)));
  EXPECT_GT(sealed.c2s.size(), 1000u);
  EXPECT_GT(sealed.s2c.size(), 1000u);
  for (const char* text : {"Scalars.String", "hello, plant", "Machine 1", "Machine"})
    EXPECT_FALSE(sealed.shows(text)) << text;
  EXPECT_TRUE(edge_test::plc_holds_sessions(*server_, 0));
}

// What the server does not offer is refused before any session, with a text that says what it
// offers: a mode it lacks, a policy it lacks for the mode asked, and its None endpoint never
// taken for a secured mode.
TEST_F(MixedServer, WhatThePlcDoesNotOfferIsRefusedWithItsOffer) {
  struct Case {
    SecurityMode mode;
    std::string policy;
    std::uint32_t code;
  };
  const std::vector<Case> cases = {
      {SecurityMode::Sign, "", opcua::status::BadSecurityModeRejected},
      {SecurityMode::Sign, "Basic256Sha256", opcua::status::BadSecurityModeRejected},
      {SecurityMode::SignAndEncrypt, "Aes128_Sha256_RsaOaep", opcua::status::BadSecurityPolicyRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(opcua::to_string(c.mode)) + " " + c.policy);
    run_coroutine([&](asio::io_context& ctx) -> awaitable<void> {
      opcua::Client client(ctx.get_executor(), secured(*own_, c.mode, c.policy, trust_only(*server_)));
      try {
        co_await client.connect("127.0.0.1", server_->port());
        ADD_FAILURE() << "connected";
      } catch (const opcua::StatusError& e) {
        const std::string text = e.what();
        EXPECT_EQ(e.code(), c.code) << text;
        EXPECT_NE(text.find("None"), std::string::npos) << text;
        EXPECT_NE(text.find("Basic256Sha256 SignAndEncrypt"), std::string::npos) << text;
      }
      EXPECT_FALSE(client.connected());
    });
    EXPECT_TRUE(edge_test::plc_holds_sessions(*server_, 0));
    EXPECT_TRUE(peer_answers(*server_, "channels", "OK channels 0"));
  }
}

// A PLC with only its None endpoint, asked for SignAndEncrypt: refused with what it offers, and
// no session left behind.
TEST(NoneOnlyServer, SignAndEncryptIsRefusedWithTheOffer) {
  OpcuaPeer server("opcua_server.js", {"--fixture", BASIC, "--host", "127.0.0.1"});
  const OwnCertificate own("secure-client-none");
  run_coroutine([&](asio::io_context& ctx) -> awaitable<void> {
    opcua::Client client(ctx.get_executor(),
                         secured(own, SecurityMode::SignAndEncrypt, "", trust_only(server)));
    try {
      co_await client.connect("127.0.0.1", server.port());
      ADD_FAILURE() << "connected";
    } catch (const opcua::StatusError& e) {
      const std::string text = e.what();
      EXPECT_EQ(e.code(), opcua::status::BadSecurityModeRejected) << text;
      EXPECT_NE(text.find("offers None"), std::string::npos) << text;
    }
  });
  EXPECT_TRUE(edge_test::plc_holds_sessions(server, 0));
  EXPECT_TRUE(peer_answers(server, "channels", "OK channels 0"));
}

}  // namespace
