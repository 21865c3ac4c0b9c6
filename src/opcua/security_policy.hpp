#pragma once
// The security policies this client speaks (RSA with SHA-256; the SHA-1 policies are left out),
// the message security modes, and the derivation of a channel's symmetric keys from the nonces
// of an open exchange. Plain constant data and pure functions.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "opcua/crypto.hpp"
#include "opcua/security_mode.hpp"

namespace opcua {

inline constexpr std::string_view SECURITY_POLICY_URI_PREFIX = "http://opcfoundation.org/UA/SecurityPolicy#";
inline constexpr std::string_view SECURITY_POLICY_NONE_URI =
    "http://opcfoundation.org/UA/SecurityPolicy#None";

// What one policy asks of a channel. Sizes are bytes.
struct SecurityPolicy {
  std::string_view uri;
  std::string_view name;                 // the URI's part after '#'
  std::size_t symmetric_signature_size;  // HMAC-SHA256
  std::size_t signing_key_size;
  std::size_t encrypting_key_size;  // AES-128-CBC or AES-256-CBC
  std::size_t block_size;           // the AES block and IV
  std::size_t nonce_size;
  crypto::SignatureScheme asymmetric_signature;
  std::string_view asymmetric_signature_uri;
  crypto::OaepHash asymmetric_encryption;
  std::string_view asymmetric_encryption_uri;
  int min_key_bits, max_key_bits;
};

// Every policy of the table, strongest first.
std::span<const SecurityPolicy> security_policies() noexcept;
// A policy by URI or short name ("Basic256Sha256"); nullptr for None and for any policy this
// client does not speak.
const SecurityPolicy* find_policy(std::string_view uri_or_short_name) noexcept;
// The None policy by URI, short name or an empty string.
bool is_none_policy(std::string_view uri_or_short_name) noexcept;


// One direction's keys of a channel token. The key bytes are wiped when they end.
struct ChannelKeys {
  crypto::Bytes signing_key, encrypting_key, iv;
  ChannelKeys() = default;
  ChannelKeys(ChannelKeys&&) noexcept = default;
  ChannelKeys& operator=(ChannelKeys&&) noexcept = default;
  ChannelKeys(const ChannelKeys&) = delete;
  ChannelKeys& operator=(const ChannelKeys&) = delete;
  ~ChannelKeys();
};
// P_SHA256(secret, seed) split as signing key || encrypting key || IV, sized by the policy.
ChannelKeys derive_keys(const SecurityPolicy& policy, crypto::ByteView secret, crypto::ByteView seed);

// The client sends with keys from (secret = server nonce, seed = client nonce) and the server
// with keys from (secret = client nonce, seed = server nonce).
struct ChannelKeyPair {
  ChannelKeys client, server;
};
ChannelKeyPair derive_channel_keys(const SecurityPolicy& policy, crypto::ByteView client_nonce,
                                   crypto::ByteView server_nonce);

}  // namespace opcua
