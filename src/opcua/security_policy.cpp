#include "opcua/security_policy.hpp"

#include <array>

namespace opcua {

namespace {

constexpr std::string_view RSA_SHA256_URI = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view RSA_PSS_SHA256_URI = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";
constexpr std::string_view RSA_OAEP_URI = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr std::string_view RSA_OAEP_SHA256_URI = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";

constexpr std::array<SecurityPolicy, 3> POLICIES = {{
    {"http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss", "Aes256_Sha256_RsaPss", 32, 32, 32,
     16, 32, crypto::SignatureScheme::pss_sha256, RSA_PSS_SHA256_URI, crypto::OaepHash::sha256,
     RSA_OAEP_SHA256_URI, 2048, 4096},
    {"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", "Basic256Sha256", 32, 32, 32, 16, 32,
     crypto::SignatureScheme::pkcs1_sha256, RSA_SHA256_URI, crypto::OaepHash::sha1, RSA_OAEP_URI, 2048, 4096},
    {"http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep", "Aes128_Sha256_RsaOaep", 32, 32, 16,
     16, 32, crypto::SignatureScheme::pkcs1_sha256, RSA_SHA256_URI, crypto::OaepHash::sha1, RSA_OAEP_URI,
     2048, 4096},
}};

}  // namespace

std::span<const SecurityPolicy> security_policies() noexcept { return POLICIES; }

const SecurityPolicy* find_policy(std::string_view s) noexcept {
  for (const auto& p : POLICIES)
    if (p.uri == s || p.name == s) return &p;
  return nullptr;
}

bool is_none_policy(std::string_view s) noexcept {
  return s.empty() || s == SECURITY_POLICY_NONE_URI || s == "None";
}


ChannelKeys::~ChannelKeys() {
  crypto::cleanse(signing_key);
  crypto::cleanse(encrypting_key);
  crypto::cleanse(iv);
}

ChannelKeys derive_keys(const SecurityPolicy& policy, crypto::ByteView secret, crypto::ByteView seed) {
  const std::size_t s = policy.signing_key_size, e = policy.encrypting_key_size, b = policy.block_size;
  crypto::Bytes material = crypto::p_sha256(secret, seed, s + e + b);
  ChannelKeys k;
  k.signing_key.assign(material.begin(), material.begin() + static_cast<std::ptrdiff_t>(s));
  k.encrypting_key.assign(material.begin() + static_cast<std::ptrdiff_t>(s),
                          material.begin() + static_cast<std::ptrdiff_t>(s + e));
  k.iv.assign(material.begin() + static_cast<std::ptrdiff_t>(s + e), material.end());
  crypto::cleanse(material);
  return k;
}

ChannelKeyPair derive_channel_keys(const SecurityPolicy& policy, crypto::ByteView client_nonce,
                                   crypto::ByteView server_nonce) {
  return {derive_keys(policy, server_nonce, client_nonce), derive_keys(policy, client_nonce, server_nonce)};
}

}  // namespace opcua
