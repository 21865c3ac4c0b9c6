#include "opcua/pki.hpp"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/console.hpp"
#include "opcua/identity.hpp"
#include "opcua/status.hpp"

namespace opcua {

namespace fs = std::filesystem;

namespace {

template <auto F>
struct Free {
  template <class T>
  void operator()(T* p) const noexcept {
    F(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Free<X509_CRL_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Free<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX_free>>;
void free_stack(STACK_OF(X509) * s) { sk_X509_free(s); }             // a macro: no address to take
using StackPtr = std::unique_ptr<STACK_OF(X509), Free<free_stack>>;  // does not own the certs
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;

// What the server may send and the folders may hold: a chain is a handful of certificates,
// and a file in the store is read whole on every check.
constexpr std::size_t MAX_CHAIN_CERTIFICATES = 8;
constexpr std::size_t MAX_STORE_FILE_SIZE = 16 * 1024 * 1024;
constexpr int MAX_CHAIN_DEPTH = 8;
constexpr std::size_t NAME_CAP = 64;    // bytes of a peer's name in a file name
constexpr std::size_t LABEL_CAP = 120;  // bytes of a peer's name in a reason
constexpr std::size_t MAX_HOST_FILE_NAME = 200;
constexpr int GENERATED_KEY_BITS = 2048;
constexpr long GENERATED_VALID_DAYS = 5 * 365 + 1;  // five years, one leap day among them
constexpr long CLOCK_SKEW_SECONDS = 24 * 3600;

// OpenSSL keeps failures on a per-thread queue; ours are reported by our own texts, and a
// stale entry would be blamed on the next TLS call of the thread.
struct ClearOpensslErrors {
  ClearOpensslErrors() = default;
  ClearOpensslErrors(const ClearOpensslErrors&) = delete;
  ClearOpensslErrors& operator=(const ClearOpensslErrors&) = delete;
  ~ClearOpensslErrors() { ERR_clear_error(); }
};

std::string hex_upper(const unsigned char* data, std::size_t n) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(DIGITS[data[i] >> 4]);
    out.push_back(DIGITS[data[i] & 0xF]);
  }
  return out;
}

std::string digest_hex(std::span<const std::uint8_t> bytes, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr) != 1)
    throw StatusError(status::BadInternalError, "digest failed");
  return hex_upper(out, n);
}

std::string sha1_hex(std::span<const std::uint8_t> bytes) { return digest_hex(bytes, EVP_sha1()); }

std::vector<std::uint8_t> to_der(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) throw StatusError(status::BadCertificateInvalid, "the certificate does not encode");
  std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- files -------------------------------------------------------------------------------------

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// The whole file, or nullopt when it cannot be read or is larger than `cap`.
std::optional<std::string> read_file(const fs::path& path, std::size_t cap) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec || size > cap) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(static_cast<std::size_t>(size), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (!in) return std::nullopt;
  return data;
}

// Regular files of `dir` in name order; a name starting with '.' is a temporary file of ours
// or an editor's, not part of the store.
std::vector<fs::path> list_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with('.')) continue;
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Writes `bytes` to `path` through a temporary file in the same folder, so that a reader (or a
// start after a crash) sees the old file or the whole new one. With `exclusive`, an existing
// `path` is left alone and the call returns false.
bool write_atomically(const fs::path& path, std::string_view bytes, mode_t mode, bool exclusive = false) {
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) throw PkiError(path.string() + ": cannot write: " + errno_text(errno));
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw PkiError(path.string() + ": cannot write: " + errno_text(e));
  };
  if (::fchmod(fd, mode) != 0) fail(errno);
  for (std::size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(n < 0 ? errno : EIO);
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    throw PkiError(path.string() + ": cannot write: " + errno_text(e));
  }
  if (exclusive) {
    // link() refuses an existing name, which rename() would replace.
    int rc = ::link(temp.c_str(), path.c_str());
    int e = errno;
    ::unlink(temp.c_str());
    if (rc != 0 && e == EEXIST) return false;
    if (rc != 0) throw PkiError(path.string() + ": cannot write: " + errno_text(e));
  } else if (::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    throw PkiError(path.string() + ": cannot write: " + errno_text(e));
  }
  sync_folder(path.parent_path());
  return true;
}

// Creates `dir` (and its parents) when missing. A folder made here gets exactly `mode`, whatever
// the umask; an existing one keeps the operator's mode.
void ensure_folder(const fs::path& dir, fs::perms mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  if (!dir.parent_path().empty() && dir.parent_path() != dir)
    ensure_folder(dir.parent_path(), fs::perms(0755));
  if (!fs::create_directory(dir, ec) && ec)
    throw PkiError(dir.string() + ": cannot create folder: " + ec.message());
  fs::permissions(dir, mode, fs::perm_options::replace, ec);
  if (ec) throw PkiError(dir.string() + ": cannot set its mode: " + ec.message());
}

// A peer's text as part of a file name: escaped and capped like a console line, with no
// separator and no leading dot.
std::string file_name_part(std::string_view text) {
  std::string out = core::peer_text(text, NAME_CAP);
  // Escapes grow the text up to fourfold; a file name has 255 bytes.
  if (out.size() > NAME_CAP + 16) {
    std::size_t cut = NAME_CAP;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "\u2026";
  }
  std::replace(out.begin(), out.end(), '/', '_');
  if (out.empty()) out = "unnamed";
  if (out.front() == '.') out.front() = '_';
  return out;
}

// A host as a file name, one to one: bytes other than letters, digits, '-', '_' and an inner '.'
// are written %XX.
std::string host_file_name(std::string_view host) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  if (host.empty()) return "%";
  std::string out;
  for (std::size_t i = 0; i < host.size(); ++i) {
    auto c = static_cast<unsigned char>(host[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || (c == '.' && i > 0);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(DIGITS[c >> 4]);
      out.push_back(DIGITS[c & 0xF]);
    }
  }
  if (out.size() > MAX_HOST_FILE_NAME) out = "%" + digest_hex(as_bytes(host), EVP_sha256());
  return out;
}

// ---- parsing -----------------------------------------------------------------------------------

bool looks_pem(std::string_view data) { return data.find("-----BEGIN") != std::string_view::npos; }

std::vector<X509Ptr> parse_certificates(std::string_view data) {
  std::vector<X509Ptr> out;
  if (looks_pem(data)) {
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    while (bio) {
      X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!cert) break;
      out.push_back(std::move(cert));
    }
    return out;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const auto* end = p + data.size();
  while (p < end) {
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(end - p)));
    if (!cert) return {};
    out.push_back(std::move(cert));
  }
  return out;
}

std::vector<CrlPtr> parse_crls(std::string_view data) {
  std::vector<CrlPtr> out;
  if (looks_pem(data)) {
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    while (bio) {
      CrlPtr crl(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
      if (!crl) break;
      out.push_back(std::move(crl));
    }
    return out;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(data.size())));
  if (crl) out.push_back(std::move(crl));
  return out;
}

std::string common_name(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return {};
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::string subject_line(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0,
                                 XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
    return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(std::max(n, 0L)));
}

std::vector<std::string> uris_of(X509* cert) {
  std::vector<std::string> out;
  NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type != GEN_URI) continue;
    const ASN1_IA5STRING* s = g->d.uniformResourceIdentifier;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  return out;
}

std::string time_text(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "(unreadable date)";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// "PLC 1" (the common name, or the whole subject without one), escaped, in quotes.
std::string label(X509* cert) {
  std::string name = common_name(cert);
  if (name.empty()) name = subject_line(cert);
  return "\"" + core::peer_text(name, LABEL_CAP) + "\"";
}

int rsa_bits(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return 0;
  return EVP_PKEY_get_bits(key);
}

// ---- verification ------------------------------------------------------------------------------

struct Material {
  std::vector<X509Ptr> trusted, issuers;
  std::vector<CrlPtr> crls;
  std::vector<std::string> unreadable;  // files of the store that hold nothing usable
};

Material load_material(const fs::path& root) {
  Material m;
  auto certs = [&](const fs::path& dir, std::vector<X509Ptr>& into) {
    for (const auto& file : list_files(dir)) {
      auto data = read_file(file, MAX_STORE_FILE_SIZE);
      auto parsed = data ? parse_certificates(*data) : std::vector<X509Ptr>{};
      if (parsed.empty()) m.unreadable.push_back(file.lexically_relative(root).string());
      for (auto& c : parsed) into.push_back(std::move(c));
    }
  };
  auto crls = [&](const fs::path& dir) {
    for (const auto& file : list_files(dir)) {
      auto data = read_file(file, MAX_STORE_FILE_SIZE);
      auto parsed = data ? parse_crls(*data) : std::vector<CrlPtr>{};
      if (parsed.empty()) m.unreadable.push_back(file.lexically_relative(root).string());
      for (auto& c : parsed) m.crls.push_back(std::move(c));
    }
  };
  certs(root / "trusted" / "certs", m.trusted);
  certs(root / "issuers" / "certs", m.issuers);
  crls(root / "trusted" / "crl");
  crls(root / "issuers" / "crl");
  return m;
}

// One failure of the chain as OpenSSL reports it, with what the reason needs of the
// certificate it concerns.
struct ChainProblem {
  int error;
  int depth;
  std::string label, not_before, not_after;
};

int collect_problem(int ok, X509_STORE_CTX* ctx) {
  if (ok) return 1;
  int error = X509_STORE_CTX_get_error(ctx);
  // Revocation is checked where the store holds a CRL for the issuer; an issuer without one is
  // not a failure (a directly trusted self-signed certificate has no CRL at all).
  if (error == X509_V_ERR_UNABLE_TO_GET_CRL) return 1;
  auto* problems = static_cast<std::vector<ChainProblem>*>(X509_STORE_CTX_get_app_data(ctx));
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  problems->push_back({error, X509_STORE_CTX_get_error_depth(ctx), cert ? label(cert) : "\"?\"",
                       cert ? time_text(X509_get0_notBefore(cert)) : "",
                       cert ? time_text(X509_get0_notAfter(cert)) : ""});
  // Going on gathers every failure, so the verdict can name the one that matters most rather
  // than the first OpenSSL met; any failure still refuses the certificate.
  return 1;
}

std::vector<ChainProblem> verify_chain(const std::vector<X509Ptr>& chain, const Material& m,
                                       X509* extra_anchor) {
  std::vector<ChainProblem> problems;
  StorePtr store(X509_STORE_new());
  StackPtr untrusted(sk_X509_new_null());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx) return {{X509_V_ERR_OUT_OF_MEM, 0, "", "", ""}};
  for (const auto& c : m.trusted) X509_STORE_add_cert(store.get(), c.get());
  if (extra_anchor) X509_STORE_add_cert(store.get(), extra_anchor);
  for (const auto& c : m.crls) X509_STORE_add_crl(store.get(), c.get());
  // A partial chain lets an operator trust a server's own certificate (or an intermediate)
  // without its root; the signature of a self-signed certificate is checked too.
  unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_CHECK_SS_SIGNATURE;
  if (!m.crls.empty()) flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
  X509_STORE_set_flags(store.get(), flags);
  X509_STORE_set_verify_cb(store.get(), collect_problem);
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i].get());
  for (const auto& c : m.issuers) sk_X509_push(untrusted.get(), c.get());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), chain[0].get(), untrusted.get()) != 1)
    return {{X509_V_ERR_UNSPECIFIED, 0, "", "", ""}};
  X509_VERIFY_PARAM_set_depth(X509_STORE_CTX_get0_param(ctx.get()), MAX_CHAIN_DEPTH);
  X509_STORE_CTX_set_app_data(ctx.get(), &problems);
  if (X509_verify_cert(ctx.get()) <= 0 && problems.empty())
    problems.push_back({X509_STORE_CTX_get_error(ctx.get()), 0, label(chain[0].get()), "", ""});
  return problems;
}

struct Refusal {
  std::uint32_t status;
  int rank;  // lower is reported first
  std::string reason;
  bool want_of_trust;  // trusting a certificate would cure it
};

Refusal map_problem(const ChainProblem& p) {
  bool leaf = p.depth == 0;
  std::string who = leaf ? "the certificate " + p.label : "its issuer " + p.label;
  switch (p.error) {
    case X509_V_ERR_CERT_REVOKED:
      return {leaf ? status::BadCertificateRevoked : status::BadCertificateIssuerRevoked, leaf ? 0 : 1,
              who + " is revoked by a CRL in the store", false};
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return {leaf ? status::BadCertificateTimeInvalid : status::BadCertificateIssuerTimeInvalid,
              leaf ? 2 : 3, who + " expired on " + p.not_after, false};
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return {leaf ? status::BadCertificateTimeInvalid : status::BadCertificateIssuerTimeInvalid,
              leaf ? 2 : 3, who + " is not valid before " + p.not_before, false};
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return {leaf ? status::BadCertificateTimeInvalid : status::BadCertificateIssuerTimeInvalid,
              leaf ? 2 : 3, who + " has unreadable validity dates", false};
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_INVALID_NON_CA:
      return {leaf ? status::BadCertificateUseNotAllowed : status::BadCertificateIssuerUseNotAllowed, 5,
              who + " may not be used so: " + X509_verify_cert_error_string(p.error), false};
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
      return {leaf ? status::BadCertificateRevocationUnknown : status::BadCertificateIssuerRevocationUnknown,
              6,
              "the revocation of " + who + " cannot be checked: the CRL of its issuer is unusable (" +
                  X509_verify_cert_error_string(p.error) + ")",
              false};
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return {status::BadCertificateUntrusted, 21, "", true};
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return {status::BadCertificateChainIncomplete, 20, "", true};
    default:
      return {status::BadCertificateInvalid, 4,
              who + " is invalid: " + X509_verify_cert_error_string(p.error), false};
  }
}

// The checks OpenSSL does not make: what this client needs of a server's certificate.
std::optional<Refusal> check_server_rules(X509* leaf, const std::string& server_uri) {
  std::string who = "the certificate " + label(leaf);
  int bits = rsa_bits(leaf);
  if (bits == 0)
    return Refusal{status::BadCertificatePolicyCheckFailed, 10, who + " holds no RSA key", false};
  if (bits < MIN_RSA_BITS || bits > MAX_RSA_BITS)
    return Refusal{status::BadCertificatePolicyCheckFailed, 10,
                   who + " has an RSA key of " + std::to_string(bits) + " bits, not " +
                       std::to_string(MIN_RSA_BITS) + " to " + std::to_string(MAX_RSA_BITS),
                   false};
  auto uris = uris_of(leaf);
  if (uris.empty())
    return Refusal{status::BadCertificateUriInvalid, 11,
                   who + " holds no application URI in its subjectAltName", false};
  if (std::find(uris.begin(), uris.end(), server_uri) == uris.end())
    return Refusal{status::BadCertificateUriInvalid, 11,
                   who + " is for \"" + core::peer_text(uris.front(), LABEL_CAP) +
                       "\", not for the server's URI \"" + core::peer_text(server_uri, LABEL_CAP) + "\"",
                   false};
  // Absent key usage allows every use.
  std::uint32_t usage = X509_get_key_usage(leaf);
  bool signs = (usage & KU_DIGITAL_SIGNATURE) != 0;
  bool encrypts = (usage & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT)) != 0;
  if (!signs || !encrypts)
    return Refusal{status::BadCertificateUseNotAllowed, 12,
                   "the key usage of " + who + " allows no " + (signs ? "encryption" : "signature") +
                       " (it needs digitalSignature and keyEncipherment or dataEncipherment)",
                   false};
  return std::nullopt;
}

std::optional<std::string> read_pin(const fs::path& file) {
  auto data = read_file(file, 256);
  if (!data) return std::nullopt;
  std::string pin;
  for (char c : *data)
    if (std::isxdigit(static_cast<unsigned char>(c)))
      pin.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return pin;
}

// ---- our own certificate -----------------------------------------------------------------------

int refuse_password(char*, int, int, void*) { return -1; }

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
    throw PkiError(std::string("cannot add the certificate extension ") + OBJ_nid2sn(nid));
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

GENERAL_NAME* ia5_name(int type, std::string_view value) {
  GENERAL_NAME* g = GENERAL_NAME_new();
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  if (!g || !s || ASN1_STRING_set(s, value.data(), static_cast<int>(value.size())) != 1) {
    GENERAL_NAME_free(g);
    ASN1_IA5STRING_free(s);
    return nullptr;
  }
  GENERAL_NAME_set0_value(g, type, s);
  return g;
}

OwnCertificate make_own(const fs::path& root, const std::string& application_name,
                        const std::string& application_uri, const std::string& hostname) {
  if (application_uri.empty() || !is_ascii(application_uri))
    throw PkiError("the application URI \"" + core::peer_text(application_uri) +
                   "\" cannot go into a certificate: it must be non-empty ASCII without spaces");
  if (!is_ascii(hostname) && !hostname.empty())
    throw PkiError("the host name \"" + core::peer_text(hostname) +
                   "\" cannot go into a certificate: it must be ASCII");
  std::string stem = file_name_part(application_name.empty() ? "application" : application_name);
  fs::path cert_file = root / "own" / "certs" / (stem + ".der");
  fs::path key_file = root / "own" / "private" / (stem + ".pem");

  std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(GENERATED_KEY_BITS), EVP_PKEY_free);
  X509Ptr x(X509_new());
  BnPtr serial(BN_new());
  if (!key || !x || !serial) throw PkiError(cert_file.string() + ": cannot make a key pair");
  X509_set_version(x.get(), X509_VERSION_3);
  // 127 random bits with the top one set: a positive serial of fixed length, unguessable.
  if (BN_rand(serial.get(), 127, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())))
    throw PkiError(cert_file.string() + ": cannot draw a serial number");
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -CLOCK_SKEW_SECONDS);
  X509_time_adj_ex(X509_getm_notAfter(x.get()), static_cast<int>(GENERATED_VALID_DAYS), 0, nullptr);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  // A common name holds 64 characters at most; the cut falls between UTF-8 sequences.
  std::string cn = application_name.empty() ? "application" : application_name;
  if (cn.size() > 64) {
    std::size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(cn[cut]) & 0xC0) == 0x80) --cut;
    cn.resize(cut);
  }
  bool named = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1;
  if (named && !hostname.empty())
    named =
        X509_NAME_add_entry_by_txt(name, "DC", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(hostname.c_str()), -1, -1, 0) == 1;
  if (!named)
    throw PkiError("the application name \"" + core::peer_text(cn) +
                   "\" or the host name cannot go into a certificate");
  X509_set_issuer_name(x.get(), name);

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  add_extension(x.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
  // keyCertSign because the certificate signs itself: verifiers that check the issuer's key usage
  // of a self-signed certificate refuse one without it.
  add_extension(x.get(), &ctx, NID_key_usage,
                "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign");
  add_extension(x.get(), &ctx, NID_ext_key_usage, "serverAuth,clientAuth");
  add_extension(x.get(), &ctx, NID_subject_key_identifier, "hash");
  add_extension(x.get(), &ctx, NID_authority_key_identifier, "keyid:always");

  // Built by hand rather than from a configuration string, in which a ',' of the URI would
  // start another name.
  NamesPtr names(sk_GENERAL_NAME_new_null());
  bool ok = names && sk_GENERAL_NAME_push(names.get(), ia5_name(GEN_URI, application_uri)) > 0;
  if (ok && !hostname.empty()) {
    if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(hostname.c_str())) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      if (g)
        GENERAL_NAME_set0_value(g, GEN_IPADD, ip);
      else
        ASN1_OCTET_STRING_free(ip);
      ok = g && sk_GENERAL_NAME_push(names.get(), g) > 0;
    } else {
      ok = sk_GENERAL_NAME_push(names.get(), ia5_name(GEN_DNS, hostname)) > 0;
    }
  }
  // A push of a null name (an allocation that failed) leaves a null in the stack, which the
  // encoder would trip over.
  for (int i = 0; ok && i < sk_GENERAL_NAME_num(names.get()); ++i)
    ok = sk_GENERAL_NAME_value(names.get(), i) != nullptr;
  if (!ok || X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    throw PkiError(cert_file.string() + ": cannot add the subjectAltName");
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) throw PkiError(cert_file.string() + ": cannot sign");

  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw PkiError(key_file.string() + ": cannot encode the key");
  char* pem = nullptr;
  long pem_size = BIO_get_mem_data(bio.get(), &pem);
  // The key first: a crash between the two renames leaves a key without a certificate, which
  // the next start reports, rather than a certificate whose key is lost.
  write_atomically(key_file, std::string_view(pem, static_cast<std::size_t>(pem_size)), 0600);
  OPENSSL_cleanse(pem, static_cast<std::size_t>(pem_size));
  auto der = to_der(x.get());
  write_atomically(cert_file, std::string_view(reinterpret_cast<const char*>(der.data()), der.size()), 0644);

  OwnCertificate own;
  own.thumbprint_hex = sha1_hex(der);
  own.der = std::move(der);
  own.private_key = std::move(key);
  own.application_uri = application_uri;
  own.certificate_file = cert_file;
  own.key_file = key_file;
  return own;
}

std::string names_of(const std::vector<fs::path>& files) {
  std::string out;
  for (const auto& f : files) out += (out.empty() ? "" : ", ") + f.filename().string();
  return out;
}

}  // namespace

CertificateStore::CertificateStore(fs::path root, std::size_t max_rejected)
    : root_(std::move(root)), max_rejected_(std::max<std::size_t>(max_rejected, 1)) {
  const auto open_mode = fs::perms(0755);
  ensure_folder(root_, open_mode);
  ensure_folder(root_ / "own" / "certs", open_mode);
  ensure_folder(root_ / "own" / "private", fs::perms(0700));
  for (const char* area : {"trusted", "issuers"}) {
    ensure_folder(root_ / area / "certs", open_mode);
    ensure_folder(root_ / area / "crl", open_mode);
  }
  ensure_folder(root_ / "rejected" / "certs", open_mode);
}

OwnCertificate CertificateStore::own(const std::string& application_name, const std::string& application_uri,
                                     const std::string& hostname) {
  ClearOpensslErrors clear;
  const fs::path cert_dir = root_ / "own" / "certs", key_dir = root_ / "own" / "private";
  auto certs = list_files(cert_dir), keys = list_files(key_dir);
  if (certs.empty() && keys.empty()) return make_own(root_, application_name, application_uri, hostname);
  if (certs.size() > 1)
    throw PkiError(cert_dir.string() + " holds " + std::to_string(certs.size()) + " certificates (" +
                   names_of(certs) + "): keep only this client's");
  if (keys.size() > 1)
    throw PkiError(key_dir.string() + " holds " + std::to_string(keys.size()) + " keys (" + names_of(keys) +
                   "): keep only the key of this client's certificate");
  if (certs.empty())
    throw PkiError(keys[0].string() + ": a key without a certificate: put its certificate in " +
                   cert_dir.string() + ", or remove the key to have a new pair made");
  if (keys.empty())
    throw PkiError(certs[0].string() + ": a certificate without its key: put the PEM key in " +
                   key_dir.string());

  const fs::path& cert_file = certs[0];
  const fs::path& key_file = keys[0];
  auto cert_data = read_file(cert_file, MAX_STORE_FILE_SIZE);
  if (!cert_data) throw PkiError(cert_file.string() + ": cannot be read");
  auto parsed = parse_certificates(*cert_data);
  if (parsed.empty()) throw PkiError(cert_file.string() + ": not a DER or PEM certificate");
  X509* cert = parsed[0].get();

  auto key_data = read_file(key_file, MAX_STORE_FILE_SIZE);
  if (!key_data) throw PkiError(key_file.string() + ": cannot be read");
  std::shared_ptr<EVP_PKEY> key;
  {
    BioPtr bio(BIO_new_mem_buf(key_data->data(), static_cast<int>(key_data->size())));
    // No pass phrase: a service has no one to ask, and OpenSSL would prompt on the terminal.
    EVP_PKEY* raw = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_password, nullptr) : nullptr;
    if (!raw) {
      const auto* p = reinterpret_cast<const unsigned char*>(key_data->data());
      raw = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_data->size()));
    }
    bool encrypted = key_data->find("ENCRYPTED") != std::string::npos;
    OPENSSL_cleanse(key_data->data(), key_data->size());
    if (!raw && encrypted)
      throw PkiError(key_file.string() +
                     ": the key is encrypted; store it unencrypted (the folder keeps it private)");
    if (!raw) throw PkiError(key_file.string() + ": not a PEM private key");
    key.reset(raw, EVP_PKEY_free);
  }
  if (X509_check_private_key(cert, key.get()) != 1)
    throw PkiError(key_file.string() + ": this key does not belong to the certificate " + cert_file.string());
  int bits = rsa_bits(cert);
  if (bits < MIN_RSA_BITS || bits > MAX_RSA_BITS)
    throw PkiError(cert_file.string() + ": the key must be RSA of " + std::to_string(MIN_RSA_BITS) + " to " +
                   std::to_string(MAX_RSA_BITS) + " bits" +
                   (bits ? " (it has " + std::to_string(bits) + ")" : ""));
  auto uris = uris_of(cert);
  if (uris.empty())
    throw PkiError(cert_file.string() +
                   ": no URI in its subjectAltName; the certificate must name the application URI");
  int from = X509_cmp_current_time(X509_get0_notBefore(cert));
  int to = X509_cmp_current_time(X509_get0_notAfter(cert));
  if (from == 0 || to == 0) throw PkiError(cert_file.string() + ": unreadable validity dates");
  if (from > 0)
    throw PkiError(cert_file.string() + ": not valid before " + time_text(X509_get0_notBefore(cert)) +
                   " (check the clock, or replace the certificate)");
  if (to < 0)
    throw PkiError(cert_file.string() + ": expired on " + time_text(X509_get0_notAfter(cert)) +
                   "; replace it, or empty own/ to have a new one made");

  OwnCertificate own;
  own.der = to_der(cert);
  own.thumbprint_hex = sha1_hex(own.der);
  own.private_key = std::move(key);
  own.application_uri = uris.front();
  own.certificate_file = cert_file;
  own.key_file = key_file;
  return own;
}

CertificateStore::Verdict CertificateStore::check_server(std::span<const std::uint8_t> der_chain,
                                                         const std::string& server_uri,
                                                         const std::string& host, bool trust_on_first_use) {
  ClearOpensslErrors clear;
  Verdict v;
  auto refuse = [&](std::uint32_t code, std::string reason) {
    v.trusted = false;
    v.status = code;
    v.reason = std::move(reason);
    return v;
  };

  // The chain, bounded: each certificate as identity.hpp bounds one, a handful of them.
  std::vector<X509Ptr> chain;
  std::span<const std::uint8_t> leaf_der;
  {
    const unsigned char* p = der_chain.data();
    const unsigned char* end = p + der_chain.size();
    while (p < end) {
      if (chain.size() == MAX_CHAIN_CERTIFICATES)
        return refuse(
            status::BadCertificateInvalid,
            "the server sent more than " + std::to_string(MAX_CHAIN_CERTIFICATES) + " certificates");
      const unsigned char* start = p;
      long room =
          static_cast<long>(std::min<std::size_t>(static_cast<std::size_t>(end - p), MAX_CERTIFICATE_SIZE));
      X509Ptr cert(d2i_X509(nullptr, &p, room));
      if (!cert)
        return refuse(status::BadCertificateInvalid, chain.empty()
                                                         ? "the server certificate does not parse"
                                                         : "certificate " + std::to_string(chain.size() + 1) +
                                                               " of the server's chain does not parse");
      if (chain.empty()) leaf_der = {start, static_cast<std::size_t>(p - start)};
      chain.push_back(std::move(cert));
    }
    if (chain.empty()) return refuse(status::BadCertificateInvalid, "the server sent no certificate");
  }
  X509* leaf = chain[0].get();
  const std::string thumbprint = sha1_hex(leaf_der);
  const std::string who = "the certificate " + label(leaf) + " (SHA-1 " + thumbprint + ")";
  const std::string stored_name = file_name_part(common_name(leaf)) + " [" + thumbprint + "].der";
  const std::string leaf_bytes(reinterpret_cast<const char*>(leaf_der.data()), leaf_der.size());

  Material material = load_material(root_);
  auto with_store_notes = [&](std::string reason) {
    if (!material.unreadable.empty()) {
      reason += " (files of the store that hold no certificate or CRL were skipped: ";
      for (std::size_t i = 0; i < material.unreadable.size() && i < 3; ++i)
        reason += (i ? ", " : "") + material.unreadable[i];
      if (material.unreadable.size() > 3) reason += ", …";
      reason += ")";
    }
    return reason;
  };

  // The key size is checked before any signature, so that no peer makes us verify with a key
  // of any size it likes.
  auto rules = check_server_rules(leaf, server_uri);
  if (rules && rules->status == status::BadCertificatePolicyCheckFailed)
    return refuse(rules->status, rules->reason);
  std::optional<Refusal> worst;
  bool anchored = true;
  for (const auto& p : verify_chain(chain, material, nullptr)) {
    Refusal r = map_problem(p);
    if (r.want_of_trust) anchored = false;
    if (!worst || r.rank < worst->rank) worst = std::move(r);
  }
  if (worst && !worst->want_of_trust) return refuse(worst->status, with_store_notes(worst->reason));
  if (rules) return refuse(rules->status, rules->reason);

  const fs::path pin_file = root_ / "first_use" / host_file_name(host);
  std::optional<std::string> pin;
  if (trust_on_first_use) pin = read_pin(pin_file);

  if (anchored) {
    if (trust_on_first_use && pin != thumbprint) {
      // The operator trusts this certificate now; it is the one to expect from this host.
      try {
        ensure_folder(pin_file.parent_path(), fs::perms(0755));
        write_atomically(pin_file, thumbprint + "\n", 0644);
      } catch (const PkiError&) {
        // The verdict stands; a pin that could not be moved on only refuses a later change.
      }
    }
    v.trusted = true;
    v.status = status::Good;
    return v;
  }

  std::string reason;
  // Chain incomplete or untrusted, as OpenSSL saw it; a pin that refuses the certificate makes
  // it untrusted whatever the chain.
  std::uint32_t code = worst ? worst->status : status::BadCertificateUntrusted;
  if (trust_on_first_use && !pin) {
    // First use: trusted if the certificate passes every check as an anchor of its own.
    bool clean = verify_chain(chain, material, leaf).empty();
    if (clean) {
      // The pin first, taken exclusively: of two checks racing for the same host only one
      // stores its certificate.
      bool pinned = false;
      try {
        ensure_folder(pin_file.parent_path(), fs::perms(0755));
        pinned = write_atomically(pin_file, thumbprint + "\n", 0644, /*exclusive=*/true);
        if (pinned) {
          write_atomically(root_ / "trusted" / "certs" / stored_name, leaf_bytes, 0644);
          v.trusted = true;
          v.status = status::Good;
          v.first_use_stored = true;
          return v;
        }
        pin = read_pin(pin_file);
        if (pin == thumbprint) {
          v.trusted = true;
          v.status = status::Good;
          return v;
        }
      } catch (const PkiError& e) {
        // A pin without its certificate in trusted/ would refuse the host from now on.
        if (pinned) ::unlink(pin_file.c_str());
        reason = who + " could not be trusted on first use: " + e.what();
      }
    }
  }
  if (reason.empty()) {
    if (trust_on_first_use && pin) code = status::BadCertificateUntrusted;
    if (trust_on_first_use && pin && *pin != thumbprint)
      reason = "the certificate of " + core::peer_text(host, LABEL_CAP) +
               " changed since first use: it was " + *pin + ", it is now " + label(leaf) + " " + thumbprint;
    else if (trust_on_first_use && pin)
      reason = who + " was trusted on first use, but is no longer in trusted/certs";
    else if (code == status::BadCertificateChainIncomplete)
      reason = who + " is not trusted: its issuer is in neither trusted/certs nor issuers/certs";
    else
      reason = who + " is not trusted";
  }

  // Saved under a name of its thumbprint, so a certificate shown again is not saved twice; the
  // oldest give way to keep the folder bounded.
  const fs::path rejected_dir = root_ / "rejected" / "certs";
  const fs::path rejected_file = rejected_dir / stored_name;
  try {
    std::error_code ec;
    if (!fs::exists(rejected_file, ec)) {
      auto files = list_files(rejected_dir);
      if (files.size() >= max_rejected_) {
        std::vector<std::pair<fs::file_time_type, fs::path>> by_age;
        by_age.reserve(files.size());
        for (auto& f : files) by_age.emplace_back(fs::last_write_time(f, ec), f);
        std::sort(by_age.begin(), by_age.end());
        for (std::size_t i = 0; i + max_rejected_ <= files.size(); ++i) fs::remove(by_age[i].second, ec);
      }
      write_atomically(rejected_file, leaf_bytes, 0644);
    }
    v.rejected_file = rejected_file;
    reason += "; saved as " + rejected_file.string() + ": move it to " +
              (root_ / "trusted" / "certs").string() + " to trust it";
  } catch (const PkiError& e) {
    reason += std::string("; it could not be saved in rejected/: ") + e.what();
  }
  return refuse(code, with_store_notes(std::move(reason)));
}

CertificateSummary summarize_certificate(std::span<const std::uint8_t> der) {
  ClearOpensslErrors clear;
  const unsigned char* p = der.data();
  long room = static_cast<long>(std::min<std::size_t>(der.size(), MAX_CERTIFICATE_SIZE));
  X509Ptr cert(d2i_X509(nullptr, &p, room));
  if (!cert) throw StatusError(status::BadCertificateInvalid, "the certificate does not parse");
  CertificateSummary s;
  s.subject = core::peer_text(subject_line(cert.get()));
  s.not_before = time_text(X509_get0_notBefore(cert.get()));
  s.not_after = time_text(X509_get0_notAfter(cert.get()));
  s.thumbprint = sha1_hex({der.data(), static_cast<std::size_t>(p - der.data())});
  auto uris = uris_of(cert.get());
  if (!uris.empty()) s.application_uri = core::peer_text(uris.front());
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  s.key_bits = key ? EVP_PKEY_get_bits(key) : 0;
  return s;
}

}  // namespace opcua
