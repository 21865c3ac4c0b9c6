#include "opcua/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>

namespace opcua::crypto {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { F(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// OpenSSL keeps a queue of errors per thread; leaving entries behind would blame a later, unrelated
// call. The queue's text is not used: it may quote what failed to parse.
[[noreturn]] void fail(const std::string& what) {
  ERR_clear_error();
  throw CryptoError(what);
}

const unsigned char* ptr(ByteView v) noexcept { return reinterpret_cast<const unsigned char*>(v.data()); }

Bytes digest(const EVP_MD* md, ByteView data) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) fail("digest failed");
  out.resize(n);
  return out;
}

// The HMAC algorithm is fetched once: fetching it per call is most of the cost of a short MAC.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) fail("HMAC is not available");
  return mac;
}

void hmac_into(ByteView key, ByteView a, ByteView b, std::uint8_t* out) {
  MacCtx ctx(EVP_MAC_CTX_new(hmac_algorithm()));
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         OSSL_PARAM_construct_end()};
  std::size_t n = 0;
  bool ok = ctx && EVP_MAC_init(ctx.get(), ptr(key), key.size(), params) == 1 &&
            EVP_MAC_update(ctx.get(), ptr(a), a.size()) == 1 &&
            (b.empty() || EVP_MAC_update(ctx.get(), ptr(b), b.size()) == 1) &&
            EVP_MAC_final(ctx.get(), out, &n, 32) == 1 && n == 32;
  if (!ok) fail("HMAC-SHA256 failed");
}

void aes_cbc(ByteView key, ByteView iv, std::span<std::uint8_t> data, bool encrypt) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 32 ? EVP_aes_256_cbc()
                                                : nullptr;
  if (!cipher) fail("AES key of " + std::to_string(key.size()) + " bytes");
  if (iv.size() != AES_BLOCK) fail("AES-CBC needs a 16-byte IV");
  if (data.size() % AES_BLOCK != 0) fail("AES-CBC data is not a whole number of blocks");
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) fail("AES-CBC data too large");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, tail = 0;
  bool ok = ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, ptr(key), ptr(iv), encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), data.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), data.data() + n, &tail) == 1 &&
            static_cast<std::size_t>(n) + static_cast<std::size_t>(tail) == data.size();
  if (!ok) fail(encrypt ? "AES-CBC encryption failed" : "AES-CBC decryption failed");
}

const EVP_MD* oaep_md(OaepHash h) { return h == OaepHash::sha256 ? EVP_sha256() : EVP_sha1(); }

bool rsa_key(EVP_PKEY* k) { return k && EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA; }

}  // namespace

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1))
    fail("the random generator failed");
  return out;
}

Bytes sha1(ByteView data) { return digest(EVP_sha1(), data); }
Bytes sha256(ByteView data) { return digest(EVP_sha256(), data); }

Bytes hmac_sha256(ByteView key, ByteView data) {
  Bytes out(32);
  hmac_into(key, data, {}, out.data());
  return out;
}

Bytes p_sha256(ByteView secret, ByteView seed, std::size_t length) {
  Bytes out(length + 32);
  std::uint8_t a[32];
  hmac_into(secret, seed, {}, a);  // A(1)
  for (std::size_t off = 0; off < length; off += 32) {
    hmac_into(secret, ByteView(a, 32), seed, out.data() + off);
    hmac_into(secret, ByteView(a, 32), {}, a);
  }
  cleanse(std::span(a));
  cleanse(std::span(out).subspan(length));
  out.resize(length);
  return out;
}

bool equal_constant_time(ByteView a, ByteView b) noexcept {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

void cleanse(std::span<std::uint8_t> data) noexcept {
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
}

void aes_cbc_encrypt(ByteView key, ByteView iv, std::span<std::uint8_t> data) {
  aes_cbc(key, iv, data, true);
}
void aes_cbc_decrypt(ByteView key, ByteView iv, std::span<std::uint8_t> data) {
  aes_cbc(key, iv, data, false);
}

PublicKey PublicKey::from_certificate(ByteView der) {
  if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) fail("certificate too large");
  const unsigned char* p = ptr(der);
  std::unique_ptr<X509, Deleter<X509, X509_free>> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) fail("the certificate does not parse");
  EVP_PKEY* key = X509_get_pubkey(cert.get());
  if (!rsa_key(key)) {
    EVP_PKEY_free(key);
    fail("the certificate holds no RSA key");
  }
  return PublicKey(key);
}

PublicKey& PublicKey::operator=(PublicKey&& o) noexcept {
  if (this != &o) {
    EVP_PKEY_free(key_);
    key_ = o.key_;
    o.key_ = nullptr;
  }
  return *this;
}

PublicKey::~PublicKey() { EVP_PKEY_free(key_); }
int PublicKey::bits() const noexcept { return key_ ? EVP_PKEY_get_bits(key_) : 0; }
std::size_t PublicKey::size_bytes() const noexcept {
  return key_ ? static_cast<std::size_t>(EVP_PKEY_get_size(key_)) : 0;
}

bool PublicKey::exponent_usable() const {
  BIGNUM* e = nullptr;
  bool ok = key_ && EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_E, &e) == 1 && BN_num_bits(e) <= 33 &&
            BN_is_odd(e) && !BN_is_one(e);
  BN_free(e);
  ERR_clear_error();
  return ok;
}

namespace {
int password_callback(char* buf, int size, int /*rwflag*/, void* user) {
  const auto* pw = static_cast<const std::string_view*>(user);
  if (!pw || pw->size() > static_cast<std::size_t>(size)) return -1;
  std::copy(pw->begin(), pw->end(), buf);
  return static_cast<int>(pw->size());
}
}  // namespace

PrivateKey PrivateKey::from_pem(ByteView pem, std::string_view password) {
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) fail("private key too large");
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) fail("out of memory reading the private key");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, password_callback, &password);
  if (!rsa_key(key)) {
    EVP_PKEY_free(key);
    fail("the private key does not parse as an RSA key in PEM (or the password is wrong)");
  }
  ERR_clear_error();
  return PrivateKey(key);
}

PrivateKey PrivateKey::from_der(ByteView der) {
  if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) fail("private key too large");
  const unsigned char* p = ptr(der);
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (!rsa_key(key)) {
    EVP_PKEY_free(key);
    fail("the private key does not parse as an RSA key in DER");
  }
  ERR_clear_error();
  return PrivateKey(key);
}

PrivateKey PrivateKey::from_file(const std::filesystem::path& path, std::string_view password) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CryptoError("cannot open the private key file " + path.string());
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw CryptoError("cannot read the private key file " + path.string());
  std::string_view head(reinterpret_cast<const char*>(data.data()), std::min<std::size_t>(data.size(), 64));
  try {
    auto key = head.find("-----BEGIN") != std::string_view::npos ? from_pem(data, password) : from_der(data);
    cleanse(data);
    return key;
  } catch (const CryptoError& e) {
    cleanse(data);
    throw CryptoError(path.string() + ": " + e.what());
  }
}

PrivateKey PrivateKey::generate(int bits) {
  if (bits < 1024 || bits > 16384) fail("RSA key size " + std::to_string(bits) + " out of range");
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (!key) fail("RSA key generation failed");
  return PrivateKey(key);
}

PrivateKey& PrivateKey::operator=(PrivateKey&& o) noexcept {
  if (this != &o) {
    EVP_PKEY_free(key_);
    key_ = o.key_;
    o.key_ = nullptr;
  }
  return *this;
}

PrivateKey::~PrivateKey() { EVP_PKEY_free(key_); }
int PrivateKey::bits() const noexcept { return key_ ? EVP_PKEY_get_bits(key_) : 0; }
std::size_t PrivateKey::size_bytes() const noexcept {
  return key_ ? static_cast<std::size_t>(EVP_PKEY_get_size(key_)) : 0;
}

PrivateKey PrivateKey::share() const {
  if (!key_ || EVP_PKEY_up_ref(key_) != 1) throw CryptoError("the private key cannot be shared");
  return PrivateKey(key_);
}

PublicKey PrivateKey::public_key() const {
  // The public half alone, so that nothing holding a PublicKey can reach the private parts.
  unsigned char* der = nullptr;
  int n = key_ ? i2d_PUBKEY(key_, &der) : -1;
  if (n <= 0) fail("cannot take the public key");
  const unsigned char* p = der;
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, n);
  OPENSSL_free(der);
  if (!pub) fail("cannot take the public key");
  return PublicKey(pub);
}

bool PrivateKey::matches(const PublicKey& pub) const noexcept {
  bool eq = key_ && pub.get() && EVP_PKEY_eq(key_, pub.get()) == 1;
  ERR_clear_error();
  return eq;
}

std::size_t oaep_plain_block(std::size_t key_bytes, OaepHash hash) noexcept {
  std::size_t overhead = hash == OaepHash::sha256 ? 66 : 42;
  return key_bytes > overhead ? key_bytes - overhead : 0;
}

Bytes rsa_oaep_encrypt(const PublicKey& key, OaepHash hash, ByteView plain) {
  const std::size_t kb = key.size_bytes(), block = oaep_plain_block(kb, hash);
  if (block == 0) fail("RSA key too small for OAEP");
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  const EVP_MD* md = oaep_md(hash);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1)
    fail("RSA-OAEP set-up failed");
  std::size_t blocks = std::max<std::size_t>(1, (plain.size() + block - 1) / block);
  Bytes out(blocks * kb);
  for (std::size_t i = 0; i < blocks; ++i) {
    std::size_t off = i * block, n = std::min(block, plain.size() - std::min(off, plain.size()));
    std::size_t outlen = kb;
    if (EVP_PKEY_encrypt(ctx.get(), out.data() + i * kb, &outlen, ptr(plain) + off, n) != 1 || outlen != kb)
      fail("RSA-OAEP encryption failed");
  }
  return out;
}

std::optional<Bytes> rsa_oaep_decrypt(const PrivateKey& key, OaepHash hash, ByteView cipher) {
  const std::size_t kb = key.size_bytes(), block = oaep_plain_block(kb, hash);
  if (block == 0 || cipher.empty() || cipher.size() % kb != 0) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  const EVP_MD* md = oaep_md(hash);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1)
    fail("RSA-OAEP set-up failed");
  Bytes out(cipher.size() / kb * block);
  std::size_t used = 0;
  bool ok = true;
  // Every block is decrypted even after a failure, so the time taken does not tell which failed.
  std::vector<std::uint8_t> tmp(kb);
  for (std::size_t off = 0; off < cipher.size(); off += kb) {
    std::size_t n = kb;
    if (EVP_PKEY_decrypt(ctx.get(), tmp.data(), &n, ptr(cipher) + off, kb) != 1 || n > block) {
      ok = false;
      continue;
    }
    std::copy_n(tmp.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(used));
    used += n;
  }
  cleanse(tmp);
  ERR_clear_error();
  if (!ok) {
    cleanse(out);
    return std::nullopt;
  }
  out.resize(used);
  return out;
}

Bytes rsa_sign(const PrivateKey& key, SignatureScheme scheme, ByteView data) {
  MdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  bool ok = md && EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get()) == 1;
  if (ok && scheme == SignatureScheme::pss_sha256)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1;
  else if (ok)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  std::size_t n = key.size_bytes();
  Bytes sig(n);
  ok = ok && EVP_DigestSign(md.get(), sig.data(), &n, ptr(data), data.size()) == 1 && n == sig.size();
  if (!ok) fail("RSA signing failed");
  return sig;
}

bool rsa_verify(const PublicKey& key, SignatureScheme scheme, ByteView data, ByteView signature) {
  if (signature.size() != key.size_bytes()) return false;
  MdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = md && EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get()) == 1;
  if (ok && scheme == SignatureScheme::pss_sha256)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1;
  else if (ok)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  if (!ok) fail("RSA verification set-up failed");
  bool valid = EVP_DigestVerify(md.get(), ptr(signature), signature.size(), ptr(data), data.size()) == 1;
  ERR_clear_error();
  return valid;
}

}  // namespace opcua::crypto
