#include "opcua/identity.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <memory>

namespace opcua {

namespace {

constexpr std::string_view POLICY_PREFIX = "http://opcfoundation.org/UA/SecurityPolicy#";

enum class Padding { None, OaepSha1, OaepSha256, Pkcs1 };

struct PolicyInfo {
  std::string_view name;
  Padding padding;
  int preference;  // lower is better
};

constexpr std::array<PolicyInfo, 5> POLICIES = {{
    {"Basic256Sha256", Padding::OaepSha1, 0},
    {"Aes256_Sha256_RsaPss", Padding::OaepSha256, 1},
    {"Aes128_Sha256_RsaOaep", Padding::OaepSha1, 2},
    {"Basic256", Padding::OaepSha1, 3},
    {"Basic128Rsa15", Padding::Pkcs1, 4},
}};

constexpr std::string_view POLICY_NONE = "http://opcfoundation.org/UA/SecurityPolicy#None";

bool is_none(std::string_view uri) { return uri.empty() || uri == POLICY_NONE; }

const PolicyInfo* find_policy(std::string_view uri) {
  if (!uri.starts_with(POLICY_PREFIX)) return nullptr;
  auto name = uri.substr(POLICY_PREFIX.size());
  for (const auto& p : POLICIES)
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace

bool TokenChoice::clear_text() const { return is_none(security_policy_uri) && !channel_encrypted; }

TokenChoice choose_token_policy(const std::vector<EndpointDescription>& endpoints, const Identity& identity) {
  std::optional<TokenChoice> best;
  int best_rank = 1 << 30;
  for (int pass = 0; pass < 2 && !best; ++pass) {
    for (const auto& ep : endpoints) {
      // First pass: endpoints without message security, as our channel has none.
      bool unsecured = ep.security_mode == 1 || is_none(ep.security_policy_uri);
      if (pass == 0 && !unsecured) continue;
      for (const auto& p : ep.user_identity_tokens) {
        if (identity.anonymous()) {
          if (p.token_type == 0) return TokenChoice{p, {}};
          continue;
        }
        if (p.token_type != 1) continue;
        // An empty policy URI means the token follows the endpoint's own policy.
        std::string uri = p.security_policy_uri.empty() ? ep.security_policy_uri : p.security_policy_uri;
        int rank;
        if (is_none(uri)) {
          rank = 100;
        } else if (auto info = find_policy(uri)) {
          rank = info->preference;
        } else {
          continue;  // a policy this client cannot encrypt for
        }
        if (rank < best_rank) {
          best_rank = rank;
          best = TokenChoice{p, is_none(uri) ? std::string() : uri};
        }
      }
    }
  }
  if (!best)
    throw StatusError(status::BadIdentityTokenInvalid,
                      identity.anonymous() ? "the server offers no anonymous login"
                                           : "the server offers no user-name login this client supports");
  return *best;
}

TokenChoice choose_token_policy(const EndpointDescription& endpoint, const Identity& identity) {
  EndpointDescription only = endpoint;
  // The first pass of the general choice looks at unsecured endpoints only; a secured
  // endpoint is the only one here, so it is taken on the second.
  TokenChoice choice = choose_token_policy(std::vector<EndpointDescription>{std::move(only)}, identity);
  choice.channel_encrypted = endpoint.security_mode == 3;
  return choice;
}

EncryptedPassword encrypt_password(const TokenChoice& choice, const std::string& password,
                                   const ByteString& server_nonce, const ByteString& server_certificate) {
  if (is_none(choice.security_policy_uri)) return {ByteString{password}, {}};
  const PolicyInfo* info = find_policy(choice.security_policy_uri);
  if (!info) throw StatusError(status::BadSecurityPolicyRejected, "unsupported user token security policy");
  if (server_certificate.data.empty())
    throw StatusError(status::BadCertificateInvalid,
                      "the server sent no certificate to encrypt the password with");
  if (server_nonce.data.size() < MIN_SERVER_NONCE || server_nonce.data.size() > MAX_SERVER_NONCE)
    throw StatusError(status::BadNonceInvalid,
                      "the server nonce has " + std::to_string(server_nonce.data.size()) + " bytes, not " +
                          std::to_string(MIN_SERVER_NONCE) + " to " + std::to_string(MAX_SERVER_NONCE));
  if (server_certificate.data.size() > MAX_CERTIFICATE_SIZE)
    throw StatusError(status::BadCertificateInvalid, "the server certificate is larger than " +
                                                         std::to_string(MAX_CERTIFICATE_SIZE) + " bytes");

  const auto* p = reinterpret_cast<const unsigned char*>(server_certificate.data.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(server_certificate.data.size())), X509_free);
  if (!cert) throw StatusError(status::BadCertificateInvalid, "the server certificate does not parse");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(cert.get()), EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    throw StatusError(status::BadCertificateInvalid, "the server certificate holds no RSA key");
  // Each block costs one public-key operation on the event loop: its price is bounded by the
  // key size and the exponent.
  int bits = EVP_PKEY_get_bits(key.get());
  if (bits < MIN_RSA_BITS || bits > MAX_RSA_BITS)
    throw StatusError(status::BadCertificateInvalid, "the server's RSA key has " + std::to_string(bits) +
                                                         " bits, not " + std::to_string(MIN_RSA_BITS) +
                                                         " to " + std::to_string(MAX_RSA_BITS));
  BIGNUM* exponent = nullptr;
  bool exponent_ok = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &exponent) == 1 &&
                     BN_num_bits(exponent) <= 33 && BN_is_odd(exponent) && !BN_is_one(exponent);
  BN_free(exponent);
  if (!exponent_ok)
    throw StatusError(status::BadCertificateInvalid, "the server's RSA public exponent is unusable");

  std::string plain;
  auto len = static_cast<std::uint32_t>(password.size() + server_nonce.data.size());
  for (int i = 0; i < 4; ++i) plain += static_cast<char>((len >> (8 * i)) & 0xFF);
  plain += password;
  plain += server_nonce.data;

  std::size_t key_bytes = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
  std::size_t overhead = info->padding == Padding::OaepSha1     ? 42
                         : info->padding == Padding::OaepSha256 ? 66
                                                                : 11;
  if (key_bytes <= overhead) throw StatusError(status::BadCertificateInvalid, "server key too small");
  std::size_t block = key_bytes - overhead;
  // A password longer than one block is sent in several (real servers take them); the count
  // stays small whatever the peer sent, as the nonce and the key size are bounded above.
  if ((plain.size() + block - 1) / block > MAX_PASSWORD_BLOCKS) {
    OPENSSL_cleanse(plain.data(), plain.size());
    throw StatusError(status::BadIdentityTokenInvalid, "the password needs more than " +
                                                           std::to_string(MAX_PASSWORD_BLOCKS) +
                                                           " encryption blocks under the server's key");
  }

  std::string out;
  for (std::size_t off = 0; off < plain.size(); off += block) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx.get()) > 0;
    if (ok && info->padding == Padding::Pkcs1) {
      ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0;
    } else if (ok) {
      ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) > 0;
      const EVP_MD* md = info->padding == Padding::OaepSha256 ? EVP_sha256() : EVP_sha1();
      ok = ok && EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) > 0;
    }
    std::size_t n = std::min(block, plain.size() - off);
    std::size_t outlen = key_bytes;
    std::string chunk(key_bytes, '\0');
    ok = ok && EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(chunk.data()), &outlen,
                                reinterpret_cast<const unsigned char*>(plain.data() + off), n) > 0;
    if (!ok) {
      OPENSSL_cleanse(plain.data(), plain.size());
      throw StatusError(status::BadIdentityTokenInvalid, "password encryption failed");
    }
    chunk.resize(outlen);
    out += chunk;
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  std::string algorithm = info->padding == Padding::Pkcs1 ? "http://www.w3.org/2001/04/xmlenc#rsa-1_5"
                          : info->padding == Padding::OaepSha256
                              ? "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256"
                              : "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
  return {ByteString{std::move(out)}, std::move(algorithm)};
}

}  // namespace opcua
