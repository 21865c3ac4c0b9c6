#include "opcua/endpoint_choice.hpp"

#include <algorithm>

#include "core/console.hpp"
#include "opcua/status.hpp"

namespace opcua {

namespace {

constexpr std::string_view POLICY_PREFIX = "http://opcfoundation.org/UA/SecurityPolicy#";

std::string mode_text(std::int32_t mode) {
  if (mode >= 1 && mode <= 3) return std::string(to_string(static_cast<SecurityMode>(mode)));
  return "mode " + std::to_string(mode);
}

}  // namespace

std::string policy_short_name(std::string_view uri) {
  if (uri.starts_with(POLICY_PREFIX)) return std::string(uri.substr(POLICY_PREFIX.size()));
  if (uri.empty()) return "None";
  return std::string(uri);
}

std::string policy_uri(std::string_view name_or_uri) {
  if (name_or_uri.find(':') != std::string_view::npos) return std::string(name_or_uri);
  return std::string(POLICY_PREFIX) + std::string(name_or_uri);
}

std::string describe_security(const EndpointDescription& ep) {
  if (ep.security_mode == static_cast<std::int32_t>(SecurityMode::None)) return "None";
  return core::peer_text(policy_short_name(ep.security_policy_uri), 80) + " " + mode_text(ep.security_mode);
}

std::string describe_offer(const std::vector<EndpointDescription>& endpoints) {
  std::vector<std::string> seen;
  for (const auto& ep : endpoints) {
    std::string d = describe_security(ep);
    if (std::find(seen.begin(), seen.end(), d) == seen.end()) seen.push_back(std::move(d));
    if (seen.size() >= 20) break;
  }
  if (seen.empty()) return "no endpoints";
  std::string out;
  for (const auto& d : seen) out += (out.empty() ? "" : "; ") + d;
  return out;
}

std::string describe_tokens(const EndpointDescription& ep) {
  std::string out;
  for (const auto& p : ep.user_identity_tokens) {
    std::string t;
    switch (p.token_type) {
      case 0:
        t = "Anonymous";
        break;
      case 1:
        t = "UserName";
        break;
      case 2:
        t = "Certificate";
        break;
      case 3:
        t = "IssuedToken";
        break;
      default:
        t = "token type " + std::to_string(p.token_type);
    }
    if (p.token_type != 0 && !p.security_policy_uri.empty())
      t += " (" + core::peer_text(policy_short_name(p.security_policy_uri), 80) + ")";
    if (out.find(t) == std::string::npos) out += (out.empty() ? "" : ", ") + t;
    if (out.size() > 400) break;
  }
  return out.empty() ? "none" : out;
}

EndpointChoice choose_endpoint(const std::vector<EndpointDescription>& endpoints, SecurityMode mode,
                               std::string_view policy) {
  const std::string wanted = policy.empty() ? std::string() : policy_short_name(policy_uri(policy));
  const std::string offer = describe_offer(endpoints);
  if (mode == SecurityMode::None)
    throw StatusError(status::BadSecurityModeRejected, "no secured endpoint is chosen for mode None");
  const bool mode_offered = std::any_of(endpoints.begin(), endpoints.end(), [&](const auto& ep) {
    return ep.security_mode == static_cast<std::int32_t>(mode);
  });
  if (!mode_offered)
    throw StatusError(status::BadSecurityModeRejected,
                      "the PLC offers no " + std::string(to_string(mode)) + " endpoint; it offers " + offer);
  for (std::string_view name : SECURE_POLICIES) {
    if (!wanted.empty() && name != wanted) continue;
    for (const auto& ep : endpoints) {
      if (ep.security_mode != static_cast<std::int32_t>(mode) ||
          policy_short_name(ep.security_policy_uri) != name || ep.server_certificate.data.empty())
        continue;
      EndpointChoice c{ep, std::string(name), {}};
      c.reason = wanted.empty() ? "the strongest policy the PLC offers for " + std::string(to_string(mode))
                                : "the policy and mode asked for";
      return c;
    }
  }
  const bool supported = wanted.empty() || std::find(std::begin(SECURE_POLICIES), std::end(SECURE_POLICIES),
                                                     wanted) != std::end(SECURE_POLICIES);
  std::string text = "the PLC offers no " + std::string(to_string(mode)) + " endpoint with ";
  text += wanted.empty()
              ? "a policy this client supports (Aes256_Sha256_RsaPss, Basic256Sha256, "
                "Aes128_Sha256_RsaOaep)"
              : core::peer_text(wanted, 80) + (supported ? "" : ", which this client does not support");
  throw StatusError(status::BadSecurityPolicyRejected, text + "; it offers " + offer);
}

}  // namespace opcua
