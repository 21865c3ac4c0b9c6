#pragma once
// Throw-away RSA keys and X.509 certificates for tests of password encryption.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "opcua/types.hpp"
#include "test_keys.hpp"

namespace edge_test {

// A certificate (DER) over `pkey`, signed by `signer` (self-signed without one), valid for an hour.
inline opcua::ByteString self_signed(EVP_PKEY* pkey, EVP_PKEY* signer = nullptr) {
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
  X509_sign(x.get(), signer ? signer : pkey, EVP_sha256());
  int n = i2d_X509(x.get(), nullptr);
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(x.get(), &p);
  return opcua::ByteString{std::move(der)};
}

struct RsaKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, EVP_PKEY_free};
  opcua::ByteString certificate;  // self-signed, DER
};

// One fixed 2048-bit key and its certificate, made on first use and shared by the test program.
inline const RsaKey& rsa_key() {
  static const RsaKey* key = [] {
    auto* k = new RsaKey;
    EVP_PKEY* fixed = test_pkey(2048);
    EVP_PKEY_up_ref(fixed);
    k->pkey.reset(fixed);
    k->certificate = self_signed(k->pkey.get());
    return k;
  }();
  return *key;
}

}  // namespace edge_test
