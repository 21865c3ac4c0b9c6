// The certificate store against certificates made here with OpenSSL: the verdict on a server's
// certificate for each way a chain can fail, the rejected/ and trusted/ hand-over an operator
// performs, trust on first use, and our own certificate, made or supplied.
#include "opcua/pki.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "opcua/status.hpp"
#include "temp_dir.hpp"
#include "test_keys.hpp"

using namespace opcua;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;
using X509Ptr = std::shared_ptr<X509>;

// A few fixed keys, shared by every certificate of the program.
EVP_PKEY* rsa(int index, int bits = 2048) { return edge_test::test_pkey(bits, index); }

struct Cert {
  X509Ptr x;
  EVP_PKEY* key = nullptr;
  Bytes der() const {
    int n = i2d_X509(x.get(), nullptr);
    Bytes out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_X509(x.get(), &p);
    return out;
  }
  std::string pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), x.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return {data, static_cast<std::size_t>(n)};
  }
};

constexpr const char* LEAF_USAGE =
    "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment";

struct Recipe {
  std::string cn = "PLC 1";
  std::string san = "URI:urn:plc1";  // OpenSSL's configuration syntax; empty: no extension
  EVP_PKEY* key = rsa(0);
  long from = -3600, to = 86400;  // seconds from now
  bool ca = false;
  std::string usage = LEAF_USAGE;
  const Cert* issuer = nullptr;  // self-signed without one
};

Cert make(const Recipe& s) {
  static long serial = 1000;
  X509Ptr x(X509_new(), X509_free);
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), s.from);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), s.to);
  X509_set_pubkey(x.get(), s.key);
  // Set as it is, past OpenSSL's own length limit, as any peer's tool may.
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", V_ASN1_UTF8STRING,
                             reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1, 0);
  X509* issuer = s.issuer ? s.issuer->x.get() : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(issuer));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, s.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (!s.usage.empty()) add(NID_key_usage, s.usage);
  add(NID_subject_key_identifier, "hash");
  if (s.issuer) add(NID_authority_key_identifier, "keyid:always");
  if (!s.san.empty()) add(NID_subject_alt_name, s.san);
  X509_sign(x.get(), s.issuer ? s.issuer->key : s.key, EVP_sha256());
  return {x, s.key};
}

Cert make_ca(const std::string& cn, EVP_PKEY* key, const Cert* issuer = nullptr, long to = 86400) {
  Recipe s;
  s.cn = cn;
  s.san = "";
  s.key = key;
  s.ca = true;
  s.usage = "critical,keyCertSign,cRLSign";
  s.issuer = issuer;
  s.to = to;
  return make(s);
}

Bytes make_crl(const Cert& ca, const std::vector<const Cert*>& revoked) {
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), X509_CRL_free);
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.x.get()));
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> last(X509_gmtime_adj(nullptr, -3600), ASN1_TIME_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(X509_gmtime_adj(nullptr, 86400), ASN1_TIME_free);
  X509_CRL_set1_lastUpdate(crl.get(), last.get());
  X509_CRL_set1_nextUpdate(crl.get(), next.get());
  for (const Cert* c : revoked) {
    X509_REVOKED* r = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(r, X509_get_serialNumber(c->x.get()));
    X509_REVOKED_set_revocationDate(r, last.get());
    X509_CRL_add0_revoked(crl.get(), r);
  }
  X509_CRL_sort(crl.get());
  X509_CRL_sign(crl.get(), ca.key, EVP_sha256());
  int n = i2d_X509_CRL(crl.get(), nullptr);
  Bytes out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509_CRL(crl.get(), &p);
  return out;
}

void put(const fs::path& file, const std::string& data) { std::ofstream(file, std::ios::binary) << data; }
void put(const fs::path& file, const Bytes& data) { put(file, std::string(data.begin(), data.end())); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string sha1_hex(const Bytes& der) {
  unsigned char md[20];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha1(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", md[i]);
    out += buf;
  }
  return out;
}

// The certificates of the verdict table, made once.
struct World {
  Cert root = make_ca("Plant Root", rsa(1));
  Cert intermediate = make_ca("Plant Line CA", rsa(2), &root);
  Cert old_intermediate = make_ca("Old Line CA", rsa(2), &root, -60);
  Cert plc;          // self-signed, no keyCertSign: what many devices carry
  Cert plc_signing;  // self-signed with keyCertSign
  Cert by_root, by_intermediate, by_old_intermediate;
  Cert expired, future, wrong_uri, no_uri, small_key, sign_only;
  World() {
    plc = make({});
    Recipe s;
    s.usage = std::string(LEAF_USAGE) + ",keyCertSign";
    plc_signing = make(s);
    s = {};
    s.key = rsa(3);
    s.issuer = &root;
    by_root = make(s);
    s.issuer = &intermediate;
    by_intermediate = make(s);
    s.issuer = &old_intermediate;
    by_old_intermediate = make(s);
    s = {};
    s.from = -7200;
    s.to = -60;
    expired = make(s);
    s = {};
    s.from = 3600;
    future = make(s);
    s = {};
    s.san = "URI:urn:other,DNS:plc1";
    wrong_uri = make(s);
    s.san = "DNS:plc1";
    no_uri = make(s);
    s = {};
    s.key = rsa(0, 1024);
    small_key = make(s);
    s = {};
    s.usage = "critical,digitalSignature";
    sign_only = make(s);
  }
};
const World& world() {
  static const World w;
  return w;
}

struct StoreDir {
  edge_test::TempDir dir{"pki"};
  CertificateStore store{dir.path() / "pki"};
  fs::path at(const std::string& rel) const { return store.root() / rel; }
};

// ---- the verdict table --------------------------------------------------------------------------

struct VerdictCase {
  std::string name;
  std::function<void(StoreDir&, const World&)> files;
  std::function<Bytes(const World&)> chain;
  std::uint32_t status;
  bool saved_to_rejected = false;
  std::string uri = "urn:plc1";
};

std::vector<VerdictCase> verdict_cases() {
  auto trust = [](const Cert World::*c, const char* file = "trusted/certs/c.der") {
    return [c, file](StoreDir& s, const World& w) { put(s.at(file), (w.*c).der()); };
  };
  auto send = [](const Cert World::*c) { return [c](const World& w) { return (w.*c).der(); }; };
  return {
      {"self-signed PLC trusted as DER", trust(&World::plc), send(&World::plc), status::Good},
      {"self-signed PLC trusted as PEM",
       [](StoreDir& s, const World& w) { put(s.at("trusted/certs/plc.pem"), w.plc.pem()); },
       send(&World::plc), status::Good},
      {"self-signed with keyCertSign trusted", trust(&World::plc_signing), send(&World::plc_signing),
       status::Good},
      {"self-signed PLC, nothing trusted", [](StoreDir&, const World&) {}, send(&World::plc),
       status::BadCertificateUntrusted, true},
      {"another certificate trusted", trust(&World::plc_signing), send(&World::plc),
       status::BadCertificateUntrusted, true},
      {"leaf of a trusted root", trust(&World::root), send(&World::by_root), status::Good},
      {"leaf itself trusted, its CA unknown", trust(&World::by_root), send(&World::by_root), status::Good},
      {"intermediate from issuers/",
       [](StoreDir& s, const World& w) {
         put(s.at("trusted/certs/root.der"), w.root.der());
         put(s.at("issuers/certs/line.pem"), w.intermediate.pem());
       },
       send(&World::by_intermediate), status::Good},
      {"intermediate sent in the chain", trust(&World::root),
       [](const World& w) {
         return cat({w.by_intermediate.der(), w.intermediate.der()});
       },
       status::Good},
      {"root only in issuers/",
       [](StoreDir& s, const World& w) {
         put(s.at("issuers/certs/root.der"), w.root.der());
         put(s.at("issuers/certs/line.der"), w.intermediate.der());
       },
       send(&World::by_intermediate), status::BadCertificateUntrusted, true},
      {"issuer nowhere", trust(&World::root), send(&World::by_intermediate),
       status::BadCertificateChainIncomplete, true},
      {"expired", trust(&World::expired), send(&World::expired), status::BadCertificateTimeInvalid},
      {"expired and untrusted: no use trusting it", [](StoreDir&, const World&) {}, send(&World::expired),
       status::BadCertificateTimeInvalid},
      {"not yet valid", trust(&World::future), send(&World::future), status::BadCertificateTimeInvalid},
      {"issuer expired", trust(&World::root),
       [](const World& w) {
         return cat({w.by_old_intermediate.der(), w.old_intermediate.der()});
       },
       status::BadCertificateIssuerTimeInvalid},
      {"other URI", trust(&World::wrong_uri), send(&World::wrong_uri), status::BadCertificateUriInvalid},
      {"no URI", trust(&World::no_uri), send(&World::no_uri), status::BadCertificateUriInvalid},
      {"server announces another URI", trust(&World::plc), send(&World::plc),
       status::BadCertificateUriInvalid, false, "urn:plc2"},
      {"1024-bit key", trust(&World::small_key), send(&World::small_key),
       status::BadCertificatePolicyCheckFailed},
      {"key usage without encryption", trust(&World::sign_only), send(&World::sign_only),
       status::BadCertificateUseNotAllowed},
      {"revoked by the root's CRL",
       [](StoreDir& s, const World& w) {
         put(s.at("trusted/certs/root.der"), w.root.der());
         put(s.at("trusted/crl/root.crl"), make_crl(w.root, {&w.by_root}));
       },
       send(&World::by_root), status::BadCertificateRevoked},
      {"issuer revoked",
       [](StoreDir& s, const World& w) {
         put(s.at("trusted/certs/root.der"), w.root.der());
         put(s.at("trusted/crl/root.crl"), make_crl(w.root, {&w.intermediate}));
       },
       [](const World& w) {
         return cat({w.by_intermediate.der(), w.intermediate.der()});
       },
       status::BadCertificateIssuerRevoked},
      {"revoked by an issuer's CRL in issuers/crl",
       [](StoreDir& s, const World& w) {
         put(s.at("trusted/certs/root.der"), w.root.der());
         put(s.at("issuers/certs/line.der"), w.intermediate.der());
         put(s.at("issuers/crl/line.crl"), make_crl(w.intermediate, {&w.by_intermediate}));
       },
       send(&World::by_intermediate), status::BadCertificateRevoked},
      {"CRLs present, none for this certificate",
       [](StoreDir& s, const World& w) {
         put(s.at("trusted/certs/root.der"), w.root.der());
         put(s.at("trusted/certs/plc.der"), w.plc.der());
         put(s.at("trusted/crl/root.crl"), make_crl(w.root, {&w.intermediate}));
       },
       send(&World::plc), status::Good},
      {"CRL of the root, leaf not on it",
       [](StoreDir& s, const World& w) {
         put(s.at("trusted/certs/root.der"), w.root.der());
         put(s.at("trusted/crl/root.crl"), make_crl(w.root, {&w.intermediate}));
       },
       send(&World::by_root), status::Good},
      {"an unreadable file in trusted/ changes nothing",
       [](StoreDir& s, const World& w) {
         put(s.at("trusted/certs/c.der"), w.plc.der());
         put(s.at("trusted/certs/notes.txt"), std::string("not a certificate"));
       },
       send(&World::plc), status::Good},
      {"garbage", [](StoreDir&, const World&) {},
       [](const World&) {
         return Bytes{0x30, 0x82, 0x01};
       },
       status::BadCertificateInvalid},
      {"trailing garbage after the certificate", trust(&World::plc),
       [](const World& w) {
         return cat({w.plc.der(), Bytes{0x30, 0x03, 0x01}});
       },
       status::BadCertificateInvalid},
      {"nothing sent", [](StoreDir&, const World&) {}, [](const World&) { return Bytes{}; },
       status::BadCertificateInvalid},
  };
}

TEST(OpcuaPki, ServerCertificateVerdicts) {
  const World& w = world();
  for (const auto& c : verdict_cases()) {
    SCOPED_TRACE(c.name);
    StoreDir s;
    c.files(s, w);
    auto v = s.store.check_server(c.chain(w), c.uri, "10.0.0.5", false);
    EXPECT_EQ(status_name(v.status), status_name(c.status)) << v.reason;
    EXPECT_EQ(v.trusted, c.status == status::Good);
    EXPECT_EQ(v.reason.empty(), v.trusted) << v.reason;
    EXPECT_FALSE(v.first_use_stored);
    EXPECT_EQ(!v.rejected_file.empty(), c.saved_to_rejected) << v.rejected_file;
    EXPECT_EQ(fs::is_empty(s.at("rejected/certs")), !c.saved_to_rejected);
    EXPECT_EQ(v.reason.find('\n'), std::string::npos);
  }
}

// ---- rejected/ and the operator ----------------------------------------------------------------

TEST(OpcuaPki, RejectedCertificateMovedToTrustedIsTrustedAtTheNextCall) {
  const World& w = world();
  StoreDir s;
  const Bytes der = w.plc.der();
  auto v = s.store.check_server(der, "urn:plc1", "10.0.0.5", false);
  ASSERT_EQ(v.status, status::BadCertificateUntrusted);
  const fs::path expected = s.at("rejected/certs/PLC 1 [" + sha1_hex(der) + "].der");
  EXPECT_EQ(v.rejected_file, expected);
  EXPECT_EQ(read(expected), std::string(der.begin(), der.end()));
  EXPECT_NE(v.reason.find(expected.string()), std::string::npos) << v.reason;

  // Shown again: the same file, not a second one.
  v = s.store.check_server(der, "urn:plc1", "10.0.0.5", false);
  EXPECT_EQ(v.rejected_file, expected);
  EXPECT_EQ(std::distance(fs::directory_iterator(s.at("rejected/certs")), fs::directory_iterator()), 1);

  fs::rename(expected, s.at("trusted/certs") / expected.filename());
  v = s.store.check_server(der, "urn:plc1", "10.0.0.5", false);
  EXPECT_TRUE(v.trusted) << v.reason;
}

TEST(OpcuaPki, HostileCommonNameMakesASafeFileNameAndLine) {
  const std::vector<std::string> names = {
      "../../x/\n\x1b[31m\xe2\x80\xae" + std::string(300, 'A'),  // a path, a line, colour, bidi, length
      std::string(200, '\x01'),                                  // every byte escaped to four
      "..",
  };
  for (const auto& cn : names) {
    SCOPED_TRACE(cn.substr(0, 20));
    StoreDir s;
    Recipe recipe;
    recipe.cn = cn;
    const Bytes der = make(recipe).der();
    auto v = s.store.check_server(der, "urn:plc1", "10.0.0.5", false);
    ASSERT_EQ(v.status, status::BadCertificateUntrusted);
    EXPECT_EQ(v.rejected_file.parent_path(), s.at("rejected/certs"));
    const std::string name = v.rejected_file.filename().string();
    EXPECT_TRUE(fs::exists(v.rejected_file)) << name;
    EXPECT_NE(name.front(), '.');
    EXPECT_EQ(name.find("unnamed"), std::string::npos) << name;  // the name was taken, escaped
    EXPECT_NE(name.find(" [" + sha1_hex(der) + "].der"), std::string::npos) << name;
    EXPECT_LE(name.size(), 140u);
    EXPECT_TRUE(
        std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || (c >= 0 && c < 0x20); }));
    EXPECT_EQ(name.find("\xe2\x80\xae"), std::string::npos);
    EXPECT_TRUE(std::none_of(v.reason.begin(), v.reason.end(), [](char c) { return c >= 0 && c < 0x20; }));
    EXPECT_LE(v.reason.size(), 1000u);
  }
}

TEST(OpcuaPki, RejectedFolderKeepsItsCapByDroppingTheOldest) {
  edge_test::TempDir dir("pki");
  CertificateStore store(dir.path(), 2);
  std::vector<fs::path> saved;
  for (int i = 0; i < 3; ++i) {
    Recipe recipe;
    recipe.cn = "PLC " + std::to_string(i);
    auto v = store.check_server(make(recipe).der(), "urn:plc1", "10.0.0.5", false);
    saved.push_back(v.rejected_file);
    // Distinct modification times, whatever the file system's resolution.
    fs::last_write_time(v.rejected_file, fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
  }
  EXPECT_FALSE(fs::exists(saved[0]));
  EXPECT_TRUE(fs::exists(saved[1]));
  EXPECT_TRUE(fs::exists(saved[2]));
}

// ---- trust on first use ------------------------------------------------------------------------

TEST(OpcuaPki, TrustOnFirstUsePinsTheFirstCertificateOfAHost) {
  const World& w = world();
  StoreDir s;
  const Bytes first = w.plc.der();
  const Bytes other = w.plc_signing.der();

  auto v = s.store.check_server(first, "urn:plc1", "10.0.0.5", true);
  EXPECT_TRUE(v.trusted) << v.reason;
  EXPECT_TRUE(v.first_use_stored);
  EXPECT_TRUE(fs::exists(s.at("trusted/certs/PLC 1 [" + sha1_hex(first) + "].der")));
  EXPECT_EQ(read(s.at("first_use/10.0.0.5")), sha1_hex(first) + "\n");

  v = s.store.check_server(first, "urn:plc1", "10.0.0.5", true);
  EXPECT_TRUE(v.trusted) << v.reason;
  EXPECT_FALSE(v.first_use_stored);

  // Another certificate from the same address: refused, both thumbprints named, kept for the operator.
  v = s.store.check_server(other, "urn:plc1", "10.0.0.5", true);
  EXPECT_EQ(v.status, status::BadCertificateUntrusted);
  EXPECT_NE(v.reason.find("changed since first use"), std::string::npos) << v.reason;
  EXPECT_NE(v.reason.find(sha1_hex(first)), std::string::npos) << v.reason;
  EXPECT_NE(v.reason.find(sha1_hex(other)), std::string::npos) << v.reason;
  EXPECT_TRUE(fs::exists(v.rejected_file));

  // The operator accepts the change: moved to trusted/, it is the host's certificate from now on.
  fs::rename(v.rejected_file, s.at("trusted/certs") / v.rejected_file.filename());
  v = s.store.check_server(other, "urn:plc1", "10.0.0.5", true);
  EXPECT_TRUE(v.trusted) << v.reason;
  EXPECT_EQ(read(s.at("first_use/10.0.0.5")), sha1_hex(other) + "\n");

  // Another host starts its own record, even with a certificate seen elsewhere.
  v = s.store.check_server(first, "urn:plc1", "fe80::1%eth0", true);
  EXPECT_TRUE(v.trusted) << v.reason;
  EXPECT_TRUE(fs::exists(s.at("first_use/fe80%3A%3A1%25eth0")));

  // The operator withdraws trust: first use is over for that host.
  fs::remove(s.at("trusted/certs/PLC 1 [" + sha1_hex(other) + "].der"));
  v = s.store.check_server(other, "urn:plc1", "10.0.0.5", true);
  EXPECT_EQ(v.status, status::BadCertificateUntrusted);
  EXPECT_NE(v.reason.find("no longer in trusted/certs"), std::string::npos) << v.reason;
}

TEST(OpcuaPki, TrustOnFirstUseTakesNothingThatFailsAnotherCheck) {
  const World& w = world();
  StoreDir s;
  auto v = s.store.check_server(w.expired.der(), "urn:plc1", "10.0.0.5", true);
  EXPECT_EQ(v.status, status::BadCertificateTimeInvalid);
  v = s.store.check_server(w.plc.der(), "urn:other", "10.0.0.5", true);
  EXPECT_EQ(v.status, status::BadCertificateUriInvalid);
  EXPECT_TRUE(fs::is_empty(s.at("trusted/certs")));
  EXPECT_FALSE(fs::exists(s.at("first_use/10.0.0.5")));
}

TEST(OpcuaPki, TrustOnFirstUseDoesNotReplaceACertificateTheOperatorTrusted) {
  const World& w = world();
  StoreDir s;
  put(s.at("trusted/certs/plc.der"), w.plc.der());
  EXPECT_TRUE(s.store.check_server(w.plc.der(), "urn:plc1", "10.0.0.5", true).trusted);
  auto v = s.store.check_server(w.plc_signing.der(), "urn:plc1", "10.0.0.5", true);
  EXPECT_EQ(v.status, status::BadCertificateUntrusted);
  EXPECT_FALSE(v.first_use_stored);
}

// ---- our own certificate -----------------------------------------------------------------------

X509Ptr parse(const Bytes& der) {
  const unsigned char* p = der.data();
  return {d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free};
}

std::vector<std::string> san_entries(X509* x) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_URI || g->type == GEN_DNS) {
      const ASN1_IA5STRING* s = g->type == GEN_URI ? g->d.uniformResourceIdentifier : g->d.dNSName;
      out.push_back(
          (g->type == GEN_URI ? "URI:" : "DNS:") +
          std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      out.push_back("IP:" + std::to_string(ASN1_STRING_length(g->d.iPAddress)) + " bytes");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string name_entry(X509* x, int nid) {
  X509_NAME* name = X509_get_subject_name(x);
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return {};
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
          static_cast<std::size_t>(ASN1_STRING_length(s))};
}

bool critical(X509* x, int nid) {
  int i = X509_get_ext_by_NID(x, nid, -1);
  return i >= 0 && X509_EXTENSION_get_critical(X509_get_ext(x, i)) == 1;
}

// Days from now to `t` (negative in the past).
double days_from_now(const ASN1_TIME* t) {
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, nullptr, t);
  return days + secs / 86400.0;
}

TEST(OpcuaPki, OwnCertificateIsMadeOnceWithWhatServersExpect) {
  edge_test::TempDir dir("pki");
  const fs::path root = dir / "pki";
  OwnCertificate own;
  {
    CertificateStore store(root);
    own = store.own("Edge Gateway", "urn:edge:gateway,a", "gw1.plant.local");
  }
  for (const char* folder : {"", "own", "own/certs", "trusted/certs", "trusted/crl", "issuers/certs",
                             "issuers/crl", "rejected/certs"})
    EXPECT_EQ(mode_of(root / folder), 0755u) << folder;
  EXPECT_EQ(mode_of(root / "own/private"), 0700u);
  EXPECT_EQ(own.certificate_file, root / "own/certs/Edge Gateway.der");
  EXPECT_EQ(own.key_file, root / "own/private/Edge Gateway.pem");
  EXPECT_EQ(mode_of(own.key_file), 0600u);
  EXPECT_EQ(read(own.certificate_file), std::string(own.der.begin(), own.der.end()));
  EXPECT_EQ(own.thumbprint_hex, sha1_hex(own.der));
  EXPECT_EQ(own.application_uri, "urn:edge:gateway,a");
  ASSERT_NE(own.key(), nullptr);

  X509Ptr x = parse(own.der);
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
  EXPECT_EQ(X509_check_private_key(x.get(), own.key()), 1);
  EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(x.get())), 1);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x.get())), 2048);
  EXPECT_EQ(EVP_PKEY_get_base_id(own.key()), EVP_PKEY_RSA);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr), BN_free);
  EXPECT_GE(BN_num_bits(serial.get()), 64);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(name_entry(x.get(), NID_commonName), "Edge Gateway");
  EXPECT_EQ(name_entry(x.get(), NID_domainComponent), "gw1.plant.local");
  EXPECT_NEAR(days_from_now(X509_get0_notBefore(x.get())), -1.0, 0.01);
  EXPECT_NEAR(days_from_now(X509_get0_notAfter(x.get())), 5 * 365 + 1, 0.01);

  // The URI with its comma is one name: the subjectAltName is not built from text.
  EXPECT_EQ(san_entries(x.get()),
            (std::vector<std::string>{"URI:urn:edge:gateway,a", "DNS:gw1.plant.local"}));
  EXPECT_TRUE(critical(x.get(), NID_basic_constraints));
  EXPECT_EQ(X509_check_ca(x.get()), 0);
  EXPECT_TRUE(critical(x.get(), NID_key_usage));
  EXPECT_EQ(X509_get_key_usage(x.get()),
            static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION | KU_KEY_ENCIPHERMENT |
                                       KU_DATA_ENCIPHERMENT | KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()),
            static_cast<std::uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x.get());
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(x.get());
  ASSERT_NE(ski, nullptr);
  ASSERT_NE(aki, nullptr);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(ski, aki), 0);

  // What we make, a store of ours takes: trusted directly, it passes every check.
  {
    edge_test::TempDir peer_dir("pki");
    CertificateStore peer(peer_dir.path());
    put(peer.root() / "trusted/certs/gw.der", own.der);
    auto v = peer.check_server(own.der, "urn:edge:gateway,a", "gw1", false);
    EXPECT_TRUE(v.trusted) << v.reason;
  }

  // The second start reads the same pair back.
  CertificateStore again(root);
  OwnCertificate second = again.own("Edge Gateway", "urn:edge:gateway,a", "gw1.plant.local");
  EXPECT_EQ(second.der, own.der);
  EXPECT_EQ(second.thumbprint_hex, own.thumbprint_hex);
  EXPECT_EQ(EVP_PKEY_eq(second.key(), own.key()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "own/certs"), fs::directory_iterator()), 1);
}

TEST(OpcuaPki, OwnCertificateForAnAddressNamesTheAddress) {
  edge_test::TempDir dir("pki");
  CertificateStore store(dir.path());
  auto own = store.own("gw", "urn:gw", "192.168.0.10");
  EXPECT_EQ(san_entries(parse(own.der).get()), (std::vector<std::string>{"URI:urn:gw", "IP:4 bytes"}));
}

std::string key_pem(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  static const char pass[] = "pw";  // test key only
  PEM_write_bio_PrivateKey(bio.get(), key, cipher, nullptr, 0, nullptr,
                           cipher ? const_cast<char*>(pass) : nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(n)};
}

TEST(OpcuaPki, OperatorSuppliedOwnCertificateIsCheckedAndUsedAsIs) {
  const World& w = world();
  struct Case {
    std::string name;
    std::function<void(const fs::path& own)> files;
    std::string error;  // empty: accepted
    std::string file;   // the file the error names
  };
  auto pair = [](const Cert& c, EVP_PKEY* key) {
    return [c, key](const fs::path& own) {
      put(own / "certs/op.der", c.der());
      put(own / "private/op.pem", key_pem(key));
    };
  };
  Recipe other_uri;
  other_uri.san = "URI:urn:operator:chosen";
  const Cert chosen = make(other_uri);
  const std::vector<Case> cases = {
      {"DER certificate and its key", pair(chosen, rsa(0)), "", ""},
      {"PEM certificate",
       [&](const fs::path& own) {
         put(own / "certs/op.pem", chosen.pem());
         put(own / "private/op.pem", key_pem(rsa(0)));
       },
       "", ""},
      {"key of another certificate", pair(w.plc, rsa(3)), "does not belong", "private/op.pem"},
      {"no URI", pair(w.no_uri, rsa(0)), "no URI", "certs/op.der"},
      {"expired", pair(w.expired, rsa(0)), "expired on", "certs/op.der"},
      {"not yet valid", pair(w.future, rsa(0)), "not valid before", "certs/op.der"},
      {"small key", pair(w.small_key, rsa(0, 1024)), "2048 to 4096", "certs/op.der"},
      {"two certificates",
       [&](const fs::path& own) {
         pair(w.plc, rsa(0))(own);
         put(own / "certs/second.der", w.plc_signing.der());
       },
       "2 certificates", "certs"},
      {"certificate without key", [&](const fs::path& own) { put(own / "certs/op.der", w.plc.der()); },
       "without its key", "certs/op.der"},
      {"key without certificate", [&](const fs::path& own) { put(own / "private/op.pem", key_pem(rsa(0))); },
       "without a certificate", "private/op.pem"},
      {"encrypted key",
       [&](const fs::path& own) {
         put(own / "certs/op.der", w.plc.der());
         put(own / "private/op.pem", key_pem(rsa(0), EVP_aes_256_cbc()));
       },
       "encrypted", "private/op.pem"},
      {"not a certificate",
       [&](const fs::path& own) {
         put(own / "certs/op.der", std::string("hello"));
         put(own / "private/op.pem", key_pem(rsa(0)));
       },
       "not a DER or PEM certificate", "certs/op.der"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edge_test::TempDir dir("pki");
    CertificateStore store(dir.path());
    c.files(dir.path() / "own");
    const auto before = read(dir.path() / "own/private/op.pem");
    if (c.error.empty()) {
      auto own = store.own("ignored", "urn:ignored", "host");
      EXPECT_EQ(own.der, chosen.der());
      EXPECT_EQ(own.application_uri, "urn:operator:chosen");
      EXPECT_EQ(EVP_PKEY_eq(own.key(), rsa(0)), 1);
      continue;
    }
    try {
      store.own("ignored", "urn:ignored", "host");
      ADD_FAILURE() << "accepted";
    } catch (const PkiError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(c.error), std::string::npos) << what;
      EXPECT_NE(what.find((dir.path() / "own" / c.file).string()), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos);
      EXPECT_EQ(what.find("PRIVATE KEY"), std::string::npos);
    }
    // The operator's files are left as they were.
    EXPECT_EQ(read(dir.path() / "own/private/op.pem"), before);
  }
}

// ---- summary -----------------------------------------------------------------------------------

TEST(OpcuaPki, SummaryForLines) {
  Recipe recipe;
  recipe.cn = "PLC\n1";
  recipe.san = "URI:urn:plc1,DNS:plc1";
  const Cert c = make(recipe);
  auto s = summarize_certificate(c.der());
  EXPECT_EQ(s.subject, "CN=PLC\\\\0A1");  // OpenSSL's own escape, then the backslash doubled
  EXPECT_EQ(s.application_uri, "urn:plc1");
  EXPECT_EQ(s.thumbprint, sha1_hex(c.der()));
  EXPECT_EQ(s.key_bits, 2048);
  EXPECT_EQ(s.not_after.size(), 20u);
  EXPECT_EQ(s.not_after.back(), 'Z');
  EXPECT_LT(s.not_before, s.not_after);
  EXPECT_THROW(summarize_certificate(Bytes{1, 2, 3}), StatusError);
}

}  // namespace
