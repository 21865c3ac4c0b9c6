// The session's opening with no peer: the answers of a server are encoded here and fed in, and
// the actions are checked. Anonymous and user-name logins, GetEndpoints only when CreateSession
// names no endpoints, the clear-text refusal and the once-per-host warning, no usable policy, a
// fault, a bad result, a wrong answer, a failed call and a cancellation at each step, that every
// session created and not activated is closed once before the failure, and that nothing of the
// password is left behind after the answer or a failure.
#include "opcua/session_opening.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "opcua/messages.hpp"
#include "opcua/status.hpp"
#include "opcua_responses.hpp"
#include "test_certificate.hpp"

namespace {

using opcua::ByteString;
using opcua::EndpointDescription;
using opcua::Identity;
using opcua::StatusError;
using opcua::UserTokenPolicy;
using opcua::detail::SessionOpening;
using opcua::detail::WarnedHosts;
using Kind = SessionOpening::Action::Kind;
using State = SessionOpening::State;
namespace status = opcua::status;
namespace enc = opcua::enc;

constexpr std::string_view PASSWORD = "s3cr3t-Passw0rd!";
const std::string BASIC256SHA256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";

const ByteString& server_certificate() { return edge_test::rsa_key().certificate; }

// One endpoint (security mode None) offering the given user token policies.
EndpointDescription endpoint(std::vector<UserTokenPolicy> policies) {
  EndpointDescription e;
  e.endpoint_url = "opc.tcp://plc:4840/";
  e.security_mode = 1;
  e.security_policy_uri = "http://opcfoundation.org/UA/SecurityPolicy#None";
  e.user_identity_tokens = std::move(policies);
  return e;
}
const UserTokenPolicy ANONYMOUS{"anon", 0, "", "", ""};
const UserTokenPolicy USER_CLEAR{"user-clear", 1, "", "", ""};
const UserTokenPolicy USER_ENCRYPTED{"user-rsa", 1, "", "", BASIC256SHA256};
const UserTokenPolicy CERTIFICATE{"cert", 2, "", "", ""};

const opcua::NodeId TOKEN = opcua::NodeId::numeric(4711, 1);

template <class M, class F>
std::vector<std::uint8_t> encoded(const M& m, F encode) {
  std::vector<std::uint8_t> b;
  opcua::Writer w(b);
  encode(w, m);
  return b;
}

std::vector<std::uint8_t> create_session_answer(std::vector<EndpointDescription> endpoints) {
  opcua::CreateSessionResponse m;
  m.session_id = opcua::NodeId::numeric(99, 1);
  m.authentication_token = TOKEN;
  m.revised_session_timeout = 60'000;
  m.server_nonce = ByteString{std::string(32, 'n')};
  m.server_certificate = server_certificate();
  m.server_endpoints = std::move(endpoints);
  return encoded(m, edge_test::encode_create_session_response);
}
std::vector<std::uint8_t> get_endpoints_answer(std::vector<EndpointDescription> endpoints) {
  opcua::GetEndpointsResponse m;
  m.endpoints = std::move(endpoints);
  return encoded(m, edge_test::encode_get_endpoints_response);
}
std::vector<std::uint8_t> activate_answer() {
  opcua::ActivateSessionResponse m;
  m.server_nonce = ByteString{std::string(32, 'm')};
  return encoded(m, edge_test::encode_activate_session_response);
}

// The ways an answer can say no, each for the expected response type `type`.
enum class Bad { fault, bad_result, wrong_type };
std::vector<std::uint8_t> bad_answer(Bad how, std::uint32_t type) {
  opcua::ResponseHeader h;
  h.service_result = opcua::StatusCode{status::BadSessionIdInvalid};
  std::vector<std::uint8_t> b;
  opcua::Writer w(b);
  if (how == Bad::fault) {
    edge_test::encode_service_fault(w, h);
  } else {
    w.node_id(opcua::NodeId::numeric(how == Bad::wrong_type ? enc::ReadResponse : type));
    if (how == Bad::wrong_type) h.service_result = {};
    edge_test::encode_response_header(w, h);
  }
  return b;
}

std::vector<Kind> kinds(const SessionOpening::Actions& actions) {
  std::vector<Kind> k;
  for (const auto& a : actions) k.push_back(a.kind);
  return k;
}

// The status code a fail action carries; 0 when it is no StatusError.
std::uint32_t code_of(const SessionOpening::Action& a) {
  try {
    std::rethrow_exception(a.error);
  } catch (const StatusError& e) {
    return e.code();
  } catch (...) {
    return 0;
  }
}

// The bytes the driver would send for the current request.
std::string request_bytes(SessionOpening& opening) {
  std::vector<std::uint8_t> b;
  opcua::Writer w(b);
  std::visit([&](const auto& r) { encode(w, r); }, opening.request());
  return {b.begin(), b.end()};
}

struct Opening {
  explicit Opening(Identity id, bool allow_plaintext = true, std::string host = "plc", bool warnings = true,
                   WarnedHosts* shared = nullptr)
      : identity(std::move(id)) {
    SessionOpening::Settings s;
    s.endpoint_url = "opc.tcp://" + host + ":4840/";
    s.host = std::move(host);
    s.allow_plaintext_password = allow_plaintext;
    s.warnings = warnings;
    s.warned = shared ? shared : &warned;
    opening.emplace(std::move(s), identity);
  }
  Identity identity;
  WarnedHosts warned;
  std::optional<SessionOpening> opening;
  SessionOpening& operator*() { return *opening; }
  SessionOpening* operator->() { return &*opening; }
};

Identity user() { return Identity{"operator", std::string(PASSWORD)}; }

TEST(SessionOpening, AnonymousWithTheEndpointsInTheCreateSessionAnswer) {
  Opening o(Identity{});
  auto a = o->start();
  ASSERT_EQ(kinds(a), std::vector{Kind::send});
  EXPECT_FALSE(a[0].secret);
  const auto& cs = std::get<opcua::CreateSessionRequest>(o->request());
  EXPECT_EQ(cs.endpoint_url, "opc.tcp://plc:4840/");
  EXPECT_EQ(cs.client_nonce.data.size(), 32u);
  EXPECT_EQ(o->state(), State::creating);

  a = o->on_response(create_session_answer({endpoint({CERTIFICATE, ANONYMOUS})}));
  ASSERT_EQ(kinds(a), (std::vector{Kind::created, Kind::send}));
  EXPECT_EQ(a[0].token, TOKEN);
  EXPECT_FALSE(a[1].secret);
  const auto& as = std::get<opcua::ActivateSessionRequest>(o->request());
  EXPECT_EQ(as.user_identity_token, opcua::anonymous_identity_token("anon"));
  EXPECT_FALSE(o->holds_secret());

  a = o->on_response(activate_answer());
  ASSERT_EQ(kinds(a), std::vector{Kind::activated});
  EXPECT_EQ(a[0].token, TOKEN);
  EXPECT_EQ(o->state(), State::activated);
}

TEST(SessionOpening, NoEndpointsInTheAnswerAsksGetEndpoints) {
  Opening o(Identity{});
  o->start();
  auto a = o->on_response(create_session_answer({}));
  ASSERT_EQ(kinds(a), (std::vector{Kind::created, Kind::send}));
  EXPECT_EQ(std::get<opcua::GetEndpointsRequest>(o->request()).endpoint_url, "opc.tcp://plc:4840/");
  EXPECT_EQ(o->state(), State::getting_endpoints);

  a = o->on_response(get_endpoints_answer({endpoint({ANONYMOUS})}));
  ASSERT_EQ(kinds(a), std::vector{Kind::send});
  EXPECT_TRUE(std::holds_alternative<opcua::ActivateSessionRequest>(o->request()));
  EXPECT_EQ(kinds(o->on_response(activate_answer())), std::vector{Kind::activated});
}

TEST(SessionOpening, AnEncryptedPasswordIsSentAsASecretAndCleansedAfterTheAnswer) {
  Opening o(user(), /*allow_plaintext=*/false);
  o->start();
  auto a = o->on_response(create_session_answer({endpoint({USER_CLEAR, USER_ENCRYPTED})}));
  ASSERT_EQ(kinds(a), (std::vector{Kind::created, Kind::send}));
  EXPECT_TRUE(a[1].secret);
  EXPECT_TRUE(o->holds_secret());
  std::string sent = request_bytes(*o);
  EXPECT_EQ(sent.find(PASSWORD), std::string::npos);
  EXPECT_NE(sent.find("user-rsa"), std::string::npos);
  EXPECT_NE(sent.find("http://www.w3.org/2001/04/xmlenc#rsa-oaep"), std::string::npos);

  EXPECT_EQ(kinds(o->on_response(activate_answer())), std::vector{Kind::activated});
  EXPECT_FALSE(o->holds_secret());
  EXPECT_TRUE(std::get<opcua::ActivateSessionRequest>(o->request()).user_identity_token.body.empty());
}

TEST(SessionOpening, AClearTextOnlyServerIsRefusedBeforeAnythingIsSent) {
  Opening o(user(), /*allow_plaintext=*/false);
  o->start();
  auto a = o->on_response(create_session_answer({endpoint({USER_CLEAR})}));
  // The session exists on the server: it is closed before the refusal is reported.
  ASSERT_EQ(kinds(a), (std::vector{Kind::created, Kind::close, Kind::fail}));
  EXPECT_THROW(std::rethrow_exception(a[2].error), opcua::PlaintextPasswordRefused);
  EXPECT_EQ(code_of(a[2]), status::BadIdentityTokenRejected);
  EXPECT_EQ(a[1].token, TOKEN);
  EXPECT_TRUE(std::holds_alternative<opcua::CloseSessionRequest>(o->request()));
  EXPECT_EQ(request_bytes(*o).find(PASSWORD), std::string::npos);
  EXPECT_FALSE(o->holds_secret());
  EXPECT_EQ(o->state(), State::failed);
}

TEST(SessionOpening, AClearTextPasswordIsWarnedAboutOncePerHost) {
  WarnedHosts warned;
  // One clear-text login to `host`; its warning line, "" for none.
  auto warning_of = [&](const std::string& host, bool warnings = true) {
    Opening o(user(), /*allow_plaintext=*/true, host, warnings, &warned);
    o->start();
    auto a = o->on_response(create_session_answer({endpoint({USER_CLEAR})}));
    // The clear-text password goes out, as a secret all the same.
    EXPECT_TRUE(a.back().kind == Kind::send && a.back().secret);
    EXPECT_NE(request_bytes(*o).find(PASSWORD), std::string::npos);
    EXPECT_EQ(kinds(o->on_response(activate_answer())), std::vector{Kind::activated});
    EXPECT_FALSE(o->holds_secret());
    return a.size() == 3 && a[1].kind == Kind::warn ? a[1].text : std::string();
  };
  EXPECT_EQ(warning_of("plc-a"),
            "warning: opc.tcp://plc-a:4840/ offers only a clear-text user-name login; the password is sent "
            "unencrypted");
  EXPECT_EQ(warning_of("plc-a"), "");
  EXPECT_EQ(warning_of("plc-b", /*warnings=*/false), "");  // nobody reads warnings: the host stays unwarned
  EXPECT_NE(warning_of("plc-b"), "");
  EXPECT_EQ(warning_of("plc-b"), "");
}

TEST(SessionOpening, NoUsablePolicyFailsBeforeActivating) {
  for (const auto& [identity, policies] : std::vector<std::pair<Identity, std::vector<UserTokenPolicy>>>{
           {Identity{}, {USER_CLEAR, CERTIFICATE}},
           {user(), {ANONYMOUS, CERTIFICATE}},
       }) {
    SCOPED_TRACE(identity.user);
    Opening o(identity);
    o->start();
    auto a = o->on_response(create_session_answer({endpoint(policies)}));
    ASSERT_EQ(kinds(a), (std::vector{Kind::created, Kind::close, Kind::fail}));
    EXPECT_EQ(code_of(a[2]), status::BadIdentityTokenInvalid);
    EXPECT_FALSE(o->holds_secret());
  }
}

// Each step, with an encrypting user login so that the last one holds a secret: a ServiceFault,
// a bad service result, an answer of another type, a failed call and a cancellation all end the
// opening with their own error, and nothing of the password stays. From the step after
// CreateSession on, the server holds a session: it is closed first (CloseSession with
// DeleteSubscriptions, under the token CreateSession gave), once, whatever follows.
TEST(SessionOpening, EveryStepFailsOnAFaultABadResultAWrongAnswerAFailedCallOrACancellation) {
  enum class Step { create, endpoints, activate };
  enum class Call { answered, lost, cancelled };  // how the step's call ended
  struct Case {
    Step step;
    std::optional<Bad> bad;  // the answer when the call was answered
    Call call;
    std::uint32_t code;  // 0: the failure passed in is a cancellation
  };
  const std::vector<Case> cases = {
      {Step::create, Bad::fault, Call::answered, status::BadSessionIdInvalid},
      {Step::create, Bad::bad_result, Call::answered, status::BadSessionIdInvalid},
      {Step::create, Bad::wrong_type, Call::answered, status::BadUnknownResponse},
      {Step::create, std::nullopt, Call::lost, status::BadConnectionClosed},
      {Step::create, std::nullopt, Call::cancelled, 0},
      {Step::endpoints, Bad::fault, Call::answered, status::BadSessionIdInvalid},
      {Step::endpoints, Bad::bad_result, Call::answered, status::BadSessionIdInvalid},
      {Step::endpoints, Bad::wrong_type, Call::answered, status::BadUnknownResponse},
      {Step::endpoints, std::nullopt, Call::lost, status::BadConnectionClosed},
      {Step::endpoints, std::nullopt, Call::cancelled, 0},
      {Step::activate, Bad::fault, Call::answered, status::BadSessionIdInvalid},
      {Step::activate, Bad::bad_result, Call::answered, status::BadSessionIdInvalid},
      {Step::activate, Bad::wrong_type, Call::answered, status::BadUnknownResponse},
      {Step::activate, std::nullopt, Call::lost, status::BadConnectionClosed},
      {Step::activate, std::nullopt, Call::cancelled, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "step " << static_cast<int>(c.step) << " bad "
                                    << (c.bad ? static_cast<int>(*c.bad) : -1) << " call "
                                    << static_cast<int>(c.call));
    Opening o(user(), /*allow_plaintext=*/false);
    o->start();
    std::uint32_t type = enc::CreateSessionResponse;
    if (c.step != Step::create) {
      o->on_response(create_session_answer({}));
      type = enc::GetEndpointsResponse;
    }
    if (c.step == Step::activate) {
      o->on_response(get_endpoints_answer({endpoint({USER_ENCRYPTED})}));
      ASSERT_TRUE(o->holds_secret());
      type = enc::ActivateSessionResponse;
    }
    SessionOpening::Actions a;
    switch (c.call) {
      case Call::answered:
        a = o->on_response(bad_answer(*c.bad, type));
        break;
      case Call::lost:
        a = o->on_failure(std::make_exception_ptr(opcua::ConnectionLost("connection reset")));
        break;
      case Call::cancelled:
        a = o->on_failure(
            std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)));
        break;
    }
    const bool created = c.step != Step::create;
    const std::vector<Kind> expected =
        created ? std::vector{Kind::close, Kind::fail} : std::vector{Kind::fail};
    ASSERT_EQ(kinds(a), expected);
    if (created) {
      EXPECT_EQ(a[0].token, TOKEN);
      const auto* close = std::get_if<opcua::CloseSessionRequest>(&o->request());
      ASSERT_NE(close, nullptr);
      EXPECT_TRUE(close->delete_subscriptions);
    }
    if (c.code) {
      EXPECT_EQ(code_of(a.back()), c.code);
    } else {
      try {
        std::rethrow_exception(a.back().error);
      } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
      } catch (...) {
        ADD_FAILURE() << "the cancellation did not come through as itself";
      }
    }
    EXPECT_EQ(o->state(), State::failed);
    EXPECT_FALSE(o->holds_secret());
    // An answer after the end is refused, not taken for the next step, and closes nothing again.
    EXPECT_EQ(kinds(o->on_response(activate_answer())), std::vector{Kind::fail});
    EXPECT_EQ(kinds(o->on_failure(std::make_exception_ptr(opcua::ConnectionLost("late")))),
              std::vector{Kind::fail});
  }
}

// Once activated, the session is no longer the opening's to close (the session's own close
// does it): a stray answer or failure afterwards closes nothing.
TEST(SessionOpening, AnActivatedSessionIsNotClosedByTheOpening) {
  Opening o(Identity{});
  o->start();
  o->on_response(create_session_answer({endpoint({ANONYMOUS})}));
  ASSERT_EQ(kinds(o->on_response(activate_answer())), std::vector{Kind::activated});
  EXPECT_EQ(kinds(o->on_failure(std::make_exception_ptr(opcua::ConnectionLost("late")))),
            std::vector{Kind::fail});
  EXPECT_FALSE(std::holds_alternative<opcua::CloseSessionRequest>(o->request()));
}

}  // namespace
