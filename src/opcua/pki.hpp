#pragma once
// The client's certificate store: our own certificate and key, and the verdict on a server's
// certificate against the folders an operator manages. No sockets, but blocking file I/O: the
// folders are read on every check and every write is synced to disk, so a caller on an event
// loop runs these calls on its thread pool. Calls from several threads are safe. Every text taken from a
// peer's certificate is escaped and capped (core::peer_text) before it reaches a returned text or a file
// name.
//
// Layout under the root folder:
//   own/certs/        our certificate (DER or PEM), exactly one
//   own/private/      its key (PEM, unencrypted), mode 0600 in a 0700 folder
//   trusted/certs/    certificates trusted as anchors: a CA, or a server's own certificate
//   trusted/crl/      CRLs of the trusted CAs
//   issuers/certs/    CA certificates used to complete a chain, trusted only through an anchor
//   issuers/crl/      their CRLs
//   rejected/certs/   server certificates refused as untrusted, "<CN> [<SHA-1>].der"
//   first_use/        one file per host trusted on first use, holding the SHA-1 thumbprint
// Files in trusted/ and issuers/ may be DER or PEM; names starting with '.' are ignored. Every
// file this store writes is written to a temporary file and renamed, so a crash leaves either
// the old file or the new one.
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace opcua {

// A store that cannot serve: the text is one line naming the file and what to change in it.
struct PkiError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Our certificate and the key that signs for it. Copies share the key.
struct OwnCertificate {
  std::vector<std::uint8_t> der;
  std::shared_ptr<EVP_PKEY> private_key;
  // The URI in the certificate's subjectAltName: the ApplicationUri the client must announce.
  std::string application_uri;
  std::filesystem::path certificate_file, key_file;
  std::string thumbprint_hex;  // SHA-1 of `der`, upper-case hex
  EVP_PKEY* key() const noexcept { return private_key.get(); }
};

class CertificateStore {
 public:
  // How many files rejected/certs keeps at most: a peer that shows a new certificate on every
  // connection replaces the oldest ones instead of filling the disk.
  static constexpr std::size_t DEFAULT_MAX_REJECTED = 100;

  // Creates the missing folders of the layout (own/private 0700, the others 0755). Throws
  // PkiError naming the folder that cannot be made.
  explicit CertificateStore(std::filesystem::path root, std::size_t max_rejected = DEFAULT_MAX_REJECTED);

  // Our certificate. With own/ empty, makes a self-signed one (RSA 2048, SHA-256, five years,
  // CN = application_name, DC and subjectAltName DNS/IP = hostname, URI = application_uri) and
  // writes own/certs/<name>.der and own/private/<name>.pem. Otherwise uses the operator's
  // certificate and key as they are, after checking that they match, that the certificate holds
  // a URI and is valid now. Throws PkiError naming the file at fault.
  OwnCertificate own(const std::string& application_name, const std::string& application_uri,
                     const std::string& hostname);

  struct Verdict {
    bool trusted = false;
    std::uint32_t status = 0;             // Good, or the BadCertificate* code that refuses it
    std::string reason;                   // one line for the operator; empty when trusted
    std::filesystem::path rejected_file;  // where an untrusted certificate was saved, or empty
    bool first_use_stored = false;        // trusted now by storing it on first use
  };

  // The verdict on a server's certificate `der_chain` (its certificate, then any CA certificates,
  // DER back to back), read against the folders as they are now. Checked: the chain up to
  // trusted/certs (intermediates from the chain and issuers/certs), validity dates, revocation
  // by the CRLs present (an issuer without a CRL is not an error), an RSA key of 2048 to 4096
  // bits, key usage allowing signatures and encryption, and `server_uri` among the URIs of the
  // subjectAltName. A certificate refused only for want of trust is saved to rejected/certs.
  //
  // With `trust_on_first_use`, the first certificate seen for `host` that passes every other
  // check is stored in trusted/certs and pinned for that host; a different certificate for
  // the host is then refused (and saved to rejected/) until the operator trusts it. A host whose
  // pinned certificate the operator removed from trusted/certs is refused too.
  Verdict check_server(std::span<const std::uint8_t> der_chain, const std::string& server_uri,
                       const std::string& host, bool trust_on_first_use);

  const std::filesystem::path& root() const noexcept { return root_; }

 private:
  std::filesystem::path root_;
  std::size_t max_rejected_;
};

// A certificate for --probe and console lines. Every text is already escaped and capped.
struct CertificateSummary {
  std::string subject;                // "CN=PLC 1,O=Plant" (RFC 2253 order)
  std::string not_before, not_after;  // "2025-03-01T12:00:00Z"
  std::string thumbprint;             // SHA-1, upper-case hex
  std::string application_uri;        // first URI of the subjectAltName, or empty
  int key_bits = 0;
};
// Summary of the first certificate in `der`. Throws StatusError(BadCertificateInvalid) when it
// does not parse.
CertificateSummary summarize_certificate(std::span<const std::uint8_t> der);

}  // namespace opcua
