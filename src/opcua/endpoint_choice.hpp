#pragma once
// Which of a server's endpoints a secured connection uses, from what the operator asks: a mode
// (Sign or SignAndEncrypt) and, optionally, a policy. Never a weaker mode or another policy than
// asked: with no endpoint that matches, the choice fails and says what the server offers. Pure
// functions over the GetEndpoints answer.
#include <string>
#include <string_view>
#include <vector>

#include "opcua/messages.hpp"
#include "opcua/security_mode.hpp"

namespace opcua {

// The policies a secured channel may use, strongest first: the order in which one is picked
// when the operator names none (servers often give every secure endpoint the same
// securityLevel, so the server's ranking decides nothing).
inline constexpr std::string_view SECURE_POLICIES[] = {"Aes256_Sha256_RsaPss", "Basic256Sha256",
                                                       "Aes128_Sha256_RsaOaep"};

// "Basic256Sha256" for its URI; the URI itself for one that is not a standard policy.
std::string policy_short_name(std::string_view uri);
// The standard URI of a short name (or a URI, returned as it is).
std::string policy_uri(std::string_view name_or_uri);

struct EndpointChoice {
  EndpointDescription endpoint;
  std::string policy;  // short name
  std::string reason;  // why this one, for the commissioning probe
};

// `policy` empty: the strongest of SECURE_POLICIES offered with `mode`. Throws
// StatusError(BadSecurityModeRejected) when no endpoint has `mode`, or
// StatusError(BadSecurityPolicyRejected) when none has `mode` with a policy we support (the one
// asked, when asked); the text lists what the server offers. `mode` None is not a choice this
// makes (the unsecured connection needs none): BadSecurityModeRejected.
EndpointChoice choose_endpoint(const std::vector<EndpointDescription>& endpoints, SecurityMode mode,
                               std::string_view policy = {});

// "Basic256Sha256 SignAndEncrypt" of one endpoint; and of all, "; "-separated without
// repeats, in the server's order. Peer text escaped and capped.
std::string describe_security(const EndpointDescription& endpoint);
std::string describe_offer(const std::vector<EndpointDescription>& endpoints);
// "Anonymous, UserName (Basic256Sha256)" of an endpoint's token policies.
std::string describe_tokens(const EndpointDescription& endpoint);

}  // namespace opcua
