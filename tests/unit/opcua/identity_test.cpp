// Password encryption for every user token policy, checked by decrypting with OpenSSL under a
// freshly made key: the plaintext layout, the padding of each policy, and failure texts that
// never carry the password.
#include "opcua/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <optional>
#include <string>

#include "opcua/status.hpp"
#include "test_certificate.hpp"

using namespace opcua;

namespace {

enum class Padding { Pkcs1, OaepSha1, OaepSha256 };

using edge_test::rsa_key;
using edge_test::self_signed;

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
const std::vector<PolicyCase> POLICIES = {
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
  for (const auto& c : POLICIES) {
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

// An RSA public key with a modulus of `bits` bits (random, odd) and the given exponent: enough
// for the checks that come before any encryption.
ByteString certificate_with_rsa(int bits, const BIGNUM* e) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(BN_new(), BN_free);
  BN_rand(n.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e);
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, EVP_PKEY_free);
  return self_signed(pkey.get(), rsa_key().pkey.get());
}

// What the server controls is bounded before any RSA work: the nonce's length, the key's size
// and exponent, and so the number of blocks.
TEST(OpcuaPassword, ServerNonceKeySizeAndExponentAreBounded) {
  const std::string password = "pw-never-shown-1234";
  auto nonce = [](std::size_t n) { return ByteString{std::string(n, 'n')}; };
  std::unique_ptr<BIGNUM, decltype(&BN_free)> f4(BN_new(), BN_free), huge(BN_new(), BN_free);
  BN_set_word(f4.get(), 65537);
  BN_lshift(huge.get(), BN_value_one(), 4000);
  BN_add_word(huge.get(), 1);
  struct Case {
    std::string name;
    ByteString nonce, certificate;
    std::uint32_t code;  // 0: encrypts
  };
  const std::vector<Case> cases = {
      {"nonce of 31 bytes", nonce(31), rsa_key().certificate, status::BadNonceInvalid},
      {"nonce of 32 bytes", nonce(32), rsa_key().certificate, 0},
      {"nonce of 128 bytes", nonce(128), rsa_key().certificate, 0},
      {"nonce of 129 bytes", nonce(129), rsa_key().certificate, status::BadNonceInvalid},
      {"nonce of 16 MiB", nonce(16u << 20), rsa_key().certificate, status::BadNonceInvalid},
      {"1024-bit key", nonce(32), certificate_with_rsa(1024, f4.get()), status::BadCertificateInvalid},
      {"8192-bit key", nonce(32), certificate_with_rsa(8192, f4.get()), status::BadCertificateInvalid},
      {"4001-bit exponent", nonce(32), certificate_with_rsa(2048, huge.get()), status::BadCertificateInvalid},
      {"certificate of 1 MiB", nonce(32), ByteString{std::string(1u << 20, '0')},
       status::BadCertificateInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      auto out = encrypt_password(choice_for("Basic256Sha256"), password, c.nonce, c.certificate);
      EXPECT_EQ(c.code, 0u);
      EXPECT_EQ(decrypt(out.data.data, Padding::OaepSha1)->substr(4, password.size()), password);
    } catch (const StatusError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_EQ(std::string(e.what()).find(password), std::string::npos);
    }
  }
  // A password of a few blocks is sent (see above); one that needs many is refused.
  try {
    encrypt_password(choice_for("Basic256Sha256"), std::string(2000, 'p'), nonce(32), rsa_key().certificate);
    ADD_FAILURE() << "a password of 2000 bytes was encrypted";
  } catch (const StatusError& e) {
    EXPECT_EQ(e.code(), status::BadIdentityTokenInvalid);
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
