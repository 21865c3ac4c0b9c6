#pragma once
// Thin wrappers over OpenSSL 3 (EVP) for the secure channel: random bytes, hashes, HMAC and the
// TLS-style P_SHA256 expansion, AES-CBC without padding, RSA-OAEP block-wise encryption and RSA
// signatures. No protocol knowledge. Every function is safe to call from any thread; a failure of
// the library throws CryptoError, whose text never holds key material. Functions that check what
// a peer sent (decrypt, verify) report a mismatch by their result, not by throwing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

struct evp_pkey_st;

namespace opcua::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Cryptographically strong random bytes (RAND_bytes).
Bytes random_bytes(std::size_t n);

Bytes sha1(ByteView data);
Bytes sha256(ByteView data);
Bytes hmac_sha256(ByteView key, ByteView data);
// P_SHA256(secret, seed) cut to `length` bytes: HMAC(secret, A(1) + seed) || HMAC(secret, A(2) +
// seed) ..., with A(0) = seed and A(i) = HMAC(secret, A(i - 1)).
Bytes p_sha256(ByteView secret, ByteView seed, std::size_t length);
// Equal sizes and equal bytes, in a time that does not depend on where they differ.
bool equal_constant_time(ByteView a, ByteView b) noexcept;
// Overwrites `data` with zeros in a way the optimiser keeps.
void cleanse(std::span<std::uint8_t> data) noexcept;

inline constexpr std::size_t AES_BLOCK = 16;
// AES-CBC in place, no padding: `key` is 16 or 32 bytes (AES-128 or AES-256), `iv` 16 bytes and
// `data` a whole number of blocks; anything else throws CryptoError.
void aes_cbc_encrypt(ByteView key, ByteView iv, std::span<std::uint8_t> data);
void aes_cbc_decrypt(ByteView key, ByteView iv, std::span<std::uint8_t> data);

// An RSA public key. Owns its EVP_PKEY; move-only.
class PublicKey {
 public:
  // The key of a DER X.509 certificate; throws CryptoError when it does not parse or holds no RSA key.
  static PublicKey from_certificate(ByteView der);
  PublicKey(PublicKey&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }
  PublicKey& operator=(PublicKey&& o) noexcept;
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;
  ~PublicKey();
  int bits() const noexcept;
  std::size_t size_bytes() const noexcept;
  // An exponent whose cost is bounded (at most 33 bits), odd and not 1.
  bool exponent_usable() const;
  evp_pkey_st* get() const noexcept { return key_; }

 private:
  explicit PublicKey(evp_pkey_st* k) noexcept : key_(k) {}
  friend class PrivateKey;
  evp_pkey_st* key_;
};

// An RSA private key. Owns its EVP_PKEY; move-only. Loading failures name the file, never the key.
class PrivateKey {
 public:
  // PEM (PKCS#8 or traditional, optionally encrypted with `password`) or DER (PKCS#8 or PKCS#1).
  static PrivateKey from_pem(ByteView pem, std::string_view password = {});
  static PrivateKey from_der(ByteView der);
  // A PEM or DER file, told apart by its first bytes.
  static PrivateKey from_file(const std::filesystem::path& path, std::string_view password = {});
  // A fresh key (tests and tools).
  static PrivateKey generate(int bits);
  PrivateKey(PrivateKey&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }
  PrivateKey& operator=(PrivateKey&& o) noexcept;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey();
  int bits() const noexcept;
  std::size_t size_bytes() const noexcept;
  PublicKey public_key() const;
  // Another owner of the same key (a reference, not a copy of the key material).
  PrivateKey share() const;
  // True when `pub` is this key's public half.
  bool matches(const PublicKey& pub) const noexcept;
  evp_pkey_st* get() const noexcept { return key_; }

 private:
  explicit PrivateKey(evp_pkey_st* k) noexcept : key_(k) {}
  evp_pkey_st* key_;
};

enum class OaepHash { sha1, sha256 };
// Plaintext bytes per RSA-OAEP block: the key's bytes less 42 (SHA-1) or 66 (SHA-256).
std::size_t oaep_plain_block(std::size_t key_bytes, OaepHash hash) noexcept;
// Encrypts `plain` in blocks of oaep_plain_block(); the result is key-size blocks, one per
// plaintext block (at least one).
Bytes rsa_oaep_encrypt(const PublicKey& key, OaepHash hash, ByteView plain);
// The inverse; nothing when `cipher` is not a whole number of key-size blocks or any block fails
// to decrypt.
std::optional<Bytes> rsa_oaep_decrypt(const PrivateKey& key, OaepHash hash, ByteView cipher);

enum class SignatureScheme { pkcs1_sha256, pss_sha256 };
// A signature of the key's size. PSS uses MGF1-SHA256 and a 32-byte salt.
Bytes rsa_sign(const PrivateKey& key, SignatureScheme scheme, ByteView data);
// PSS verification takes any salt length, as peers differ in theirs.
bool rsa_verify(const PublicKey& key, SignatureScheme scheme, ByteView data, ByteView signature);

}  // namespace opcua::crypto
