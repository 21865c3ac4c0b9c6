// The OpenSSL wrappers against published known answers (P_SHA256 from the TLS 1.2 PRF, HMAC,
// hashes, AES-CBC), RSA round trips and tampering, key loading, and the policy table with its
// key derivation.
#include "opcua/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <string>

#include "opcua/security_policy.hpp"
#include "temp_dir.hpp"
#include "test_keys.hpp"

using namespace opcua;
using namespace opcua::crypto;

namespace {

Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

const PrivateKey& key2048() {
  static const PrivateKey k = PrivateKey::from_pem(edge_test::test_key_bytes(2048, 0));
  return k;
}

TEST(Crypto, PSha256KnownAnswers) {
  // The widely published TLS 1.2 PRF (SHA-256) vector: P_SHA256(secret, label + seed).
  Bytes seed = text("test label");
  Bytes s2 = hex("a0ba9f936cda311827a6f796ffd5198c");
  seed.insert(seed.end(), s2.begin(), s2.end());
  EXPECT_EQ(p_sha256(hex("9bbe436ba940f017b17652849a71db35"), seed, 100),
            hex("e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14ba"
                "f9af0fa022f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a51"
                "10fff70187347b66"));
  // Channel-sized inputs (32-byte nonces, 80 bytes of key material), computed with
  // `openssl kdf -keylen 80 -kdfopt digest:SHA256 -kdfopt hexsecret:11..11 -kdfopt hexseed:00..1f TLS1-PRF`.
  Bytes nonce;
  for (int i = 0; i < 32; ++i) nonce.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(p_sha256(Bytes(32, 0x11), nonce, 80),
            hex("298ff0a3401cfcb8d52bc1a6fe15e6a1bf02ff9d59f1c9fd7f243050352ba3c6771c9ceb5d982f0a"
                "858fdab4ec950d7287b24324ed1c397b12f57a47d22b9c7c69040978ea1a61eb76072d5490363339"));
  // A length that is no multiple of the hash is a prefix of the longer output.
  Bytes longer = p_sha256(Bytes(32, 0x11), nonce, 80);
  EXPECT_EQ(p_sha256(Bytes(32, 0x11), nonce, 33), Bytes(longer.begin(), longer.begin() + 33));
}

TEST(Crypto, HashesAndHmacKnownAnswers) {
  EXPECT_EQ(sha1(text("abc")), hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
  EXPECT_EQ(sha256(text("abc")), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // RFC 4231, test case 2.
  EXPECT_EQ(hmac_sha256(text("Jefe"), text("what do ya want for nothing?")),
            hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  EXPECT_TRUE(equal_constant_time(hex("0102"), hex("0102")));
  EXPECT_FALSE(equal_constant_time(hex("0102"), hex("0103")));
  EXPECT_FALSE(equal_constant_time(hex("0102"), hex("010200")));
}

TEST(Crypto, AesCbcKnownAnswersAndRoundTrip) {
  // NIST SP 800-38A, F.2.1 and F.2.5 (first block).
  struct Case {
    const char *key, *cipher;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "7649abac8119b246cee98e9b12e9197d"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd6"},
  };
  const Bytes iv = hex("000102030405060708090a0b0c0d0e0f"), plain = hex("6bc1bee22e409f96e93d7e117393172a");
  for (const auto& c : cases) {
    Bytes data = plain;
    aes_cbc_encrypt(hex(c.key), iv, data);
    EXPECT_EQ(data, hex(c.cipher));
    aes_cbc_decrypt(hex(c.key), iv, data);
    EXPECT_EQ(data, plain);
  }
  Bytes odd(17);
  EXPECT_THROW(aes_cbc_encrypt(hex(cases[0].key), iv, odd), CryptoError);
  Bytes block(16);
  EXPECT_THROW(aes_cbc_encrypt(Bytes(24), iv, block), CryptoError);
}

TEST(Crypto, RsaOaepIsBlockwiseAndRefusesTampering) {
  PublicKey pub = key2048().public_key();
  ASSERT_EQ(pub.bits(), 2048);
  for (auto [hash, block] :
       {std::pair{OaepHash::sha1, std::size_t{214}}, std::pair{OaepHash::sha256, std::size_t{190}}}) {
    EXPECT_EQ(oaep_plain_block(256, hash), block);
    Bytes plain = random_bytes(2 * block + 1);  // three blocks, the last one byte long
    Bytes cipher = rsa_oaep_encrypt(pub, hash, plain);
    ASSERT_EQ(cipher.size(), 3u * 256);
    EXPECT_EQ(rsa_oaep_decrypt(key2048(), hash, cipher), plain);
    Bytes flipped = cipher;
    flipped[300] ^= 1;
    EXPECT_EQ(rsa_oaep_decrypt(key2048(), hash, flipped), std::nullopt);
    EXPECT_EQ(rsa_oaep_decrypt(key2048(), hash, ByteView(cipher).first(255)), std::nullopt);
    // The other hash does not open it.
    EXPECT_EQ(rsa_oaep_decrypt(key2048(), hash == OaepHash::sha1 ? OaepHash::sha256 : OaepHash::sha1, cipher),
              std::nullopt);
  }
}

TEST(Crypto, RsaSignaturesVerifyAndRefuseTampering) {
  PublicKey pub = key2048().public_key();
  Bytes data = text("the signed part of a chunk");
  for (auto scheme : {SignatureScheme::pkcs1_sha256, SignatureScheme::pss_sha256}) {
    Bytes sig = rsa_sign(key2048(), scheme, data);
    ASSERT_EQ(sig.size(), 256u);
    EXPECT_TRUE(rsa_verify(pub, scheme, data, sig));
    Bytes other = data;
    other.back() ^= 1;
    EXPECT_FALSE(rsa_verify(pub, scheme, other, sig));
    EXPECT_FALSE(rsa_verify(pub, scheme, data, ByteView(sig).first(255)));
    auto wrong =
        scheme == SignatureScheme::pss_sha256 ? SignatureScheme::pkcs1_sha256 : SignatureScheme::pss_sha256;
    EXPECT_FALSE(rsa_verify(pub, wrong, data, sig));
  }
}

TEST(Crypto, PrivateKeysLoadFromPemAndDerWithoutShowingThem) {
  edge_test::TempDir dir("crypto");
  EVP_PKEY* k = key2048().get();
  const std::string password = "correct horse battery";
  auto write = [&](const char* name, bool encrypted) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, k, encrypted ? EVP_aes_256_cbc() : nullptr,
                             encrypted ? reinterpret_cast<const unsigned char*>(password.data()) : nullptr,
                             encrypted ? static_cast<int>(password.size()) : 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    std::ofstream(dir / name, std::ios::binary).write(p, n);
    std::string pem(p, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
  };
  std::string plain_pem = write("plain.pem", false);
  write("locked.pem", true);
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(k, &der);
  std::ofstream(dir / "key.der", std::ios::binary).write(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);

  PublicKey pub = key2048().public_key();
  EXPECT_TRUE(PrivateKey::from_file(dir / "plain.pem").matches(pub));
  EXPECT_TRUE(PrivateKey::from_file(dir / "locked.pem", password).matches(pub));
  EXPECT_TRUE(PrivateKey::from_file(dir / "key.der").matches(pub));
  EXPECT_FALSE(PrivateKey::from_pem(edge_test::test_key_bytes(2048, 1)).matches(pub));

  // Failures name the file, never the password or any of the key's text.
  std::string body_line = plain_pem.substr(plain_pem.find('\n') + 1, 40);
  for (auto [file, pw] : {std::pair{"locked.pem", std::string("wrong") + password},
                          std::pair{"locked.pem", std::string()}, std::pair{"missing.pem", password}}) {
    try {
      PrivateKey::from_file(dir / file, pw);
      ADD_FAILURE() << file << " loaded";
    } catch (const CryptoError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(file), std::string::npos) << what;
      EXPECT_EQ(what.find(password), std::string::npos) << what;
      EXPECT_EQ(what.find(body_line), std::string::npos) << what;
    }
  }
  std::string garbage = plain_pem;
  garbage[40] ^= 0x5A;
  try {
    PrivateKey::from_pem(text(garbage));
    ADD_FAILURE() << "a damaged key loaded";
  } catch (const CryptoError& e) {
    EXPECT_EQ(std::string(e.what()).find(body_line), std::string::npos);
  }
}

TEST(SecurityPolicies, TableAndModes) {
  struct Row {
    std::string_view name;
    std::size_t encrypting_key;
    SignatureScheme signature;
    OaepHash encryption;
  } rows[] = {
      {"Basic256Sha256", 32, SignatureScheme::pkcs1_sha256, OaepHash::sha1},
      {"Aes128_Sha256_RsaOaep", 16, SignatureScheme::pkcs1_sha256, OaepHash::sha1},
      {"Aes256_Sha256_RsaPss", 32, SignatureScheme::pss_sha256, OaepHash::sha256},
  };
  for (const auto& r : rows) {
    const SecurityPolicy* p = find_policy(r.name);
    ASSERT_NE(p, nullptr) << r.name;
    EXPECT_EQ(find_policy(std::string(SECURITY_POLICY_URI_PREFIX) + std::string(r.name)), p);
    EXPECT_EQ(p->encrypting_key_size, r.encrypting_key);
    EXPECT_EQ(p->asymmetric_signature, r.signature);
    EXPECT_EQ(p->asymmetric_encryption, r.encryption);
    EXPECT_EQ(p->signing_key_size, 32u);
    EXPECT_EQ(p->nonce_size, 32u);
  }
  for (auto unknown :
       {"None", "Basic256", "Basic128Rsa15", "http://opcfoundation.org/UA/SecurityPolicy#Basic256", ""})
    EXPECT_EQ(find_policy(unknown), nullptr) << unknown;
  EXPECT_TRUE(is_none_policy(SECURITY_POLICY_NONE_URI));
  EXPECT_FALSE(is_none_policy("Basic256Sha256"));
  for (auto m : {SecurityMode::None, SecurityMode::Sign, SecurityMode::SignAndEncrypt})
    EXPECT_EQ(parse_security_mode(to_string(m)), m);
  EXPECT_EQ(parse_security_mode("sign"), std::nullopt);
  EXPECT_EQ(static_cast<std::uint32_t>(SecurityMode::SignAndEncrypt), 3u);
}

TEST(SecurityPolicies, EachSideDerivesFromTheOthersNonceAsSecret) {
  const SecurityPolicy& p = *find_policy("Aes128_Sha256_RsaOaep");
  Bytes client_nonce(32, 0xC1), server_nonce(32, 0x5E);
  auto keys = derive_channel_keys(p, client_nonce, server_nonce);
  Bytes client_material = p_sha256(server_nonce, client_nonce, 32 + 16 + 16);
  Bytes server_material = p_sha256(client_nonce, server_nonce, 32 + 16 + 16);
  auto part = [](const Bytes& b, std::size_t from, std::size_t n) {
    return Bytes(b.begin() + from, b.begin() + from + n);
  };
  EXPECT_EQ(keys.client.signing_key, part(client_material, 0, 32));
  EXPECT_EQ(keys.client.encrypting_key, part(client_material, 32, 16));
  EXPECT_EQ(keys.client.iv, part(client_material, 48, 16));
  EXPECT_EQ(keys.server.signing_key, part(server_material, 0, 32));
  EXPECT_EQ(keys.server.iv, part(server_material, 48, 16));
}

}  // namespace
