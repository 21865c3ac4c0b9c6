// Which endpoint a secured connection takes: the mode asked and never a weaker one, the policy
// asked or the strongest in our order whatever the server's securityLevel says, and a refusal
// that lists what the server offers.
#include "opcua/endpoint_choice.hpp"

#include <gtest/gtest.h>

#include "opcua/status.hpp"

using namespace opcua;

namespace {

EndpointDescription endpoint(std::string_view policy, SecurityMode mode, std::uint8_t level = 0,
                             bool certificate = true) {
  EndpointDescription ep;
  ep.security_policy_uri = policy_uri(policy);
  ep.security_mode = static_cast<std::int32_t>(mode);
  ep.security_level = level;
  if (certificate) ep.server_certificate.data = "DER";
  return ep;
}

struct Case {
  const char* name;
  std::vector<EndpointDescription> offered;
  SecurityMode mode;
  std::string_view policy;
  std::string chosen;         // short name; empty: refused
  std::uint32_t refusal = 0;  // the status of a refusal
  std::string refusal_text;   // a part of its text
};

TEST(EndpointChoice, ModeAndPolicyAreNeverWeakened) {
  using M = SecurityMode;
  const auto none = endpoint("None", M::None);
  const std::vector<Case> cases = {
      {"strongest of three, whatever the levels",
       {none, endpoint("Basic256Sha256", M::SignAndEncrypt, 255),
        endpoint("Aes128_Sha256_RsaOaep", M::SignAndEncrypt, 200),
        endpoint("Aes256_Sha256_RsaPss", M::SignAndEncrypt, 1)},
       M::SignAndEncrypt,
       {},
       "Aes256_Sha256_RsaPss",
       0,
       ""},
      {"Basic256Sha256 before Aes128",
       {endpoint("Aes128_Sha256_RsaOaep", M::Sign), endpoint("Basic256Sha256", M::Sign)},
       M::Sign,
       {},
       "Basic256Sha256",
       0,
       ""},
      {"the policy asked, by name",
       {endpoint("Basic256Sha256", M::Sign), endpoint("Aes128_Sha256_RsaOaep", M::Sign)},
       M::Sign,
       "Aes128_Sha256_RsaOaep",
       "Aes128_Sha256_RsaOaep",
       0,
       ""},
      {"the policy asked, by URI",
       {endpoint("Basic256Sha256", M::Sign)},
       M::Sign,
       "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
       "Basic256Sha256",
       0,
       ""},
      {"Sign asked, only SignAndEncrypt offered: no upgrade either",
       {none, endpoint("Basic256Sha256", M::SignAndEncrypt)},
       M::Sign,
       {},
       "",
       status::BadSecurityModeRejected,
       "the PLC offers no Sign endpoint; it offers None; Basic256Sha256 SignAndEncrypt"},
      {"SignAndEncrypt asked of a None-only PLC",
       {none},
       M::SignAndEncrypt,
       {},
       "",
       status::BadSecurityModeRejected,
       "it offers None"},
      {"no endpoints at all", {}, M::Sign, {}, "", status::BadSecurityModeRejected, "it offers no endpoints"},
      {"only deprecated policies",
       {endpoint("Basic256", M::SignAndEncrypt), endpoint("Basic128Rsa15", M::SignAndEncrypt)},
       M::SignAndEncrypt,
       {},
       "",
       status::BadSecurityPolicyRejected,
       "no SignAndEncrypt endpoint with a policy this client supports"},
      {"the asked policy only in the other mode",
       {endpoint("Basic256Sha256", M::Sign), endpoint("Aes256_Sha256_RsaPss", M::SignAndEncrypt)},
       M::SignAndEncrypt,
       "Basic256Sha256",
       "",
       status::BadSecurityPolicyRejected,
       "no SignAndEncrypt endpoint with Basic256Sha256; it offers Basic256Sha256 Sign; Aes256_Sha256_RsaPss "
       "SignAndEncrypt"},
      {"an unsupported policy asked",
       {endpoint("Basic256", M::Sign)},
       M::Sign,
       "Basic256",
       "",
       status::BadSecurityPolicyRejected,
       "Basic256, which this client does not support"},
      {"an endpoint without a certificate is no choice",
       {endpoint("Aes256_Sha256_RsaPss", M::Sign, 0, false), endpoint("Basic256Sha256", M::Sign)},
       M::Sign,
       {},
       "Basic256Sha256",
       0,
       ""},
      {"None is no secured choice", {none}, M::None, {}, "", status::BadSecurityModeRejected, "mode None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.chosen.empty()) {
      const EndpointChoice got = choose_endpoint(c.offered, c.mode, c.policy);
      EXPECT_EQ(got.policy, c.chosen);
      EXPECT_EQ(got.endpoint.security_mode, static_cast<std::int32_t>(c.mode));
      EXPECT_EQ(policy_short_name(got.endpoint.security_policy_uri), c.chosen);
      continue;
    }
    try {
      choose_endpoint(c.offered, c.mode, c.policy);
      ADD_FAILURE() << "chosen";
    } catch (const StatusError& e) {
      EXPECT_EQ(e.code(), c.refusal);
      EXPECT_NE(std::string(e.what()).find(c.refusal_text), std::string::npos) << e.what();
    }
  }
}

TEST(EndpointChoice, OfferAndTokensAreDescribedOnceEachAndEscaped) {
  auto a = endpoint("Basic256Sha256", SecurityMode::Sign);
  a.user_identity_tokens = {{"anon", 0, {}, {}, {}}, {"user", 1, {}, {}, policy_uri("Basic256Sha256")}};
  auto b = a;
  auto odd = endpoint("Evil\npolicy", SecurityMode::Sign);
  odd.security_policy_uri = "urn:x\x1b[31m";
  EXPECT_EQ(describe_offer({a, b}), "Basic256Sha256 Sign");
  EXPECT_EQ(describe_tokens(a), "Anonymous, UserName (Basic256Sha256)");
  const std::string text = describe_offer({a, odd});
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

}  // namespace
