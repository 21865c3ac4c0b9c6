// Password encryption for every user token policy, checked by decrypting with OpenSSL under a
// freshly made key: the plaintext layout, the padding of each policy, and failure texts that
// never carry the password.
#include "opcua/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

#include "opcua/status.hpp"

using namespace opcua;

namespace {

enum class Padding { Pkcs1, OaepSha1, OaepSha256 };

struct Key {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, EVP_PKEY_free};
  ByteString certificate;  // DER
};

// A self-signed certificate over `pkey`, DER-encoded.
ByteString self_signed(EVP_PKEY* pkey) {
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), pkey);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test server"),
                             -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_sign(x.get(), pkey, EVP_sha256());
  int n = i2d_X509(x.get(), nullptr);
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(x.get(), &p);
  return ByteString{std::move(der)};
}

const Key& rsa_key() {
  static Key* key = [] {
    auto* k = new Key;
    k->pkey.reset(EVP_RSA_gen(2048));
    k->certificate = self_signed(k->pkey.get());
    return k;
  }();
  return *key;
}

// Decrypts block by block with `padding`; nullopt when OpenSSL refuses.
std::optional<std::string> decrypt(const std::string& cipher, Padding padding) {
  EVP_PKEY* pkey = rsa_key().pkey.get();
  auto block = static_cast<std::size_t>(EVP_PKEY_get_size(pkey));
  if (cipher.empty() || cipher.size() % block != 0) return std::nullopt;
  std::string out;
  for (std::size_t off = 0; off < cipher.size(); off += block) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey, nullptr),
                                                                    EVP_PKEY_CTX_free);
    bool ok = EVP_PKEY_decrypt_init(ctx.get()) > 0;
    if (padding == Padding::Pkcs1) {
      ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0;
    } else {
      const EVP_MD* md = padding == Padding::OaepSha256 ? EVP_sha256() : EVP_sha1();
      ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) > 0;
    }
    std::string plain(block, '\0');
    std::size_t n = plain.size();
    ok = ok && EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                                reinterpret_cast<const unsigned char*>(cipher.data() + off), block) > 0;
    if (!ok) return std::nullopt;
    plain.resize(n);
    out += plain;
  }
  return out;
}

TokenChoice choice_for(const std::string& policy) {
  UserTokenPolicy p{"username_" + policy, 1, "", "", "http://opcfoundation.org/UA/SecurityPolicy#" + policy};
  return TokenChoice{p, p.security_policy_uri};
}

struct PolicyCase {
  std::string policy;
  Padding padding;
  std::string algorithm;
};
const std::vector<PolicyCase> kPolicies = {
    {"Basic128Rsa15", Padding::Pkcs1, "http://www.w3.org/2001/04/xmlenc#rsa-1_5"},
    {"Basic256", Padding::OaepSha1, "http://www.w3.org/2001/04/xmlenc#rsa-oaep"},
    {"Basic256Sha256", Padding::OaepSha1, "http://www.w3.org/2001/04/xmlenc#rsa-oaep"},
    {"Aes128_Sha256_RsaOaep", Padding::OaepSha1, "http://www.w3.org/2001/04/xmlenc#rsa-oaep"},
    {"Aes256_Sha256_RsaPss", Padding::OaepSha256, "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256"},
};

TEST(OpcuaPassword, EveryPolicyEncryptsLengthPasswordNonceWithItsPadding) {
  ByteString nonce;
  for (int i = 0; i < 32; ++i) nonce.data += static_cast<char>(i * 37 + 200);  // low and high bytes
  // A short password and one long enough to need a second RSA block under every padding.
  std::vector<std::string> passwords;
  passwords.emplace_back("s3cret-pw");
  passwords.emplace_back(300, 'p');
  passwords.back().append("\xc3\xa9");
  for (const auto& c : kPolicies) {
    for (const auto& password : passwords) {
      SCOPED_TRACE(c.policy + " / password of " + std::to_string(password.size()) + " bytes");
      auto out = encrypt_password(choice_for(c.policy), password, nonce, rsa_key().certificate);
      EXPECT_EQ(out.algorithm, c.algorithm);
      EXPECT_EQ(out.data.data.find(password), std::string::npos);
      auto plain = decrypt(out.data.data, c.padding);
      ASSERT_TRUE(plain.has_value());
      std::uint32_t len = password.size() + nonce.data.size();
      std::string want;
      for (int i = 0; i < 4; ++i) want += static_cast<char>((len >> (8 * i)) & 0xFF);
      want += password;
      want += nonce.data;
      EXPECT_EQ(*plain, want);
      // Every other padding refuses the ciphertext (or, for PKCS#1 v1.5, cannot yield the text).
      for (Padding other : {Padding::Pkcs1, Padding::OaepSha1, Padding::OaepSha256}) {
        if (other == c.padding) continue;
        auto wrong = decrypt(out.data.data, other);
        EXPECT_TRUE(!wrong || *wrong != want) << "padding " << static_cast<int>(other);
      }
    }
  }
}

TEST(OpcuaPassword, ClearTextAndFailuresNeverShowThePassword) {
  const std::string password = "pw-never-shown-1234";
  const ByteString nonce{std::string(32, 'n')};
  TokenChoice clear{{"plain", 1, "", "", ""}, ""};
  auto plain = encrypt_password(clear, password, nonce, rsa_key().certificate);
  EXPECT_EQ(plain.data.data, password);
  EXPECT_TRUE(plain.algorithm.empty());

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  ByteString ec_certificate = self_signed(ec.get());
  struct Case {
    std::string name;
    TokenChoice choice;
    ByteString nonce, certificate;
    std::uint32_t code;
  };
  const std::vector<Case> cases = {
      {"no certificate", choice_for("Basic256Sha256"), nonce, ByteString{}, status::BadCertificateInvalid},
      {"garbage certificate", choice_for("Basic256Sha256"), nonce, ByteString{password},
       status::BadCertificateInvalid},
      {"EC key", choice_for("Aes256_Sha256_RsaPss"), nonce, ec_certificate, status::BadCertificateInvalid},
      {"no nonce", choice_for("Basic128Rsa15"), ByteString{}, rsa_key().certificate, status::BadNonceInvalid},
      {"unknown policy", choice_for("Basic512"), nonce, rsa_key().certificate,
       status::BadSecurityPolicyRejected},
  };
  for (const auto& c : cases) {
    try {
      encrypt_password(c.choice, password, c.nonce, c.certificate);
      ADD_FAILURE() << c.name << ": encrypted";
    } catch (const StatusError& e) {
      EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find(password), std::string::npos) << c.name;
    }
  }
}

}  // namespace
