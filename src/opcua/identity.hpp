#pragma once
// User identity for ActivateSession: choosing the server's token policy and encrypting the
// password as that policy asks. Pure functions; OpenSSL is only used inside encrypt_password.
// The password never appears in any text these functions produce.
#include <optional>
#include <string>
#include <vector>

#include "opcua/messages.hpp"

namespace opcua {

struct Identity {
  std::string user;  // empty: anonymous
  std::string password;
  bool anonymous() const noexcept { return user.empty(); }
};

// The token policy to use and how the password travels.
struct TokenChoice {
  UserTokenPolicy policy;
  std::string security_policy_uri;  // "" or the None policy: the password itself is not encrypted
  bool channel_encrypted = false;   // the channel encrypts every message (SignAndEncrypt)
  // True when the password would cross the network readable: unencrypted inside a channel
  // that does not encrypt.
  bool clear_text() const;
};

// Picks the policy for `identity` among the endpoints' policies: the anonymous one, or for a
// user name an encrypting policy this client supports (preferred) before a clear-text one.
// Endpoints with security mode None are preferred (the channel is unsecured). Throws
// StatusError(BadIdentityTokenInvalid) when the server offers no usable policy.
TokenChoice choose_token_policy(const std::vector<EndpointDescription>& endpoints, const Identity& identity);
// The same among the policies of the one endpoint a secured channel was opened to: a policy with
// no URI of its own follows the endpoint's policy, and inside a SignAndEncrypt channel an
// unencrypted password is no clear text on the wire.
TokenChoice choose_token_policy(const EndpointDescription& endpoint, const Identity& identity);

// The password field of a UserNameIdentityToken and the encryption algorithm URI ("" when
// clear): length (4 bytes LE) + password + server nonce, RSA-encrypted with the server
// certificate's key, padding as the policy defines. Throws StatusError(BadIdentityTokenInvalid
// / BadCertificateInvalid) on any failure, with a text that never holds the password.
// What a server's nonce, certificate and key must be for the password to be encrypted for it
// (BadNonceInvalid, BadCertificateInvalid otherwise), and how many RSA blocks a password may
// take (BadIdentityTokenInvalid beyond).
inline constexpr std::size_t MIN_SERVER_NONCE = 32, MAX_SERVER_NONCE = 128;
inline constexpr std::size_t MAX_CERTIFICATE_SIZE = 64 * 1024;
inline constexpr int MIN_RSA_BITS = 2048, MAX_RSA_BITS = 4096;
inline constexpr std::size_t MAX_PASSWORD_BLOCKS = 4;
struct EncryptedPassword {
  ByteString data;
  std::string algorithm;
};
EncryptedPassword encrypt_password(const TokenChoice& choice, const std::string& password,
                                   const ByteString& server_nonce, const ByteString& server_certificate);

}  // namespace opcua
