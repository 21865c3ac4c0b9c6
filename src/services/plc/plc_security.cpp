#include "services/plc/plc_security.hpp"

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/console.hpp"
#include "opcua/pki.hpp"

namespace services::plc {

namespace {

using Config = std::optional<core::Json>;

const core::Json* value_of(const Config& cfg, const char* key) {
  if (!cfg || !cfg->is_object()) return nullptr;
  auto it = cfg->find(key);
  return it == cfg->end() || it->is_null() ? nullptr : &*it;
}

std::string hostname() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

bool trust_on_first_use(const Config& cfg) {
  const core::Json* v = value_of(cfg, "opcua_trust_on_first_use");
  if (!v) return false;
  if (!v->is_boolean())
    throw std::invalid_argument("the configured opcua_trust_on_first_use is not true or false");
  return v->get<bool>();
}

std::string configured_policy(const Config& cfg) {
  const core::Json* v = value_of(cfg, "opcua_security_policy");
  if (!v) return {};
  if (!v->is_string()) throw std::invalid_argument("the configured opcua_security_policy is not text");
  return v->get<std::string>();
}

// One store and one loaded certificate per folder for the process: made once, then shared by
// every connection. The trust folders are still read on every check.
struct Store {
  std::shared_ptr<opcua::CertificateStore> store;
  std::shared_ptr<const opcua::ApplicationCertificate> own;
  std::filesystem::path own_file;
};

std::mutex stores_mutex;
std::map<std::filesystem::path, Store>& stores() {
  static auto& s = *new std::map<std::filesystem::path, Store>();
  return s;
}

Store store_for(const std::filesystem::path& dir) {
  std::lock_guard lock(stores_mutex);
  Store& s = stores()[dir];
  if (!s.own) {
    auto store = std::make_shared<opcua::CertificateStore>(dir);
    opcua::OwnCertificate own = store->own(std::string(APPLICATION_NAME), application_uri(), hostname());
    auto app = std::make_shared<opcua::ApplicationCertificate>(opcua::ApplicationCertificate{
        own.der, opcua::crypto::PrivateKey::from_file(own.key_file), own.application_uri});
    s = Store{std::move(store), std::move(app), own.certificate_file};
  }
  return s;
}

}  // namespace

std::string application_uri() { return "urn:" + hostname() + ":edge:plc_service"; }

opcua::SecurityMode configured_security_mode(const Config& cfg) {
  const core::Json* v = value_of(cfg, "opcua_security_mode");
  if (!v) return opcua::SecurityMode::None;
  const auto mode =
      v->is_string() ? opcua::parse_security_mode(v->get_ref<const std::string&>()) : std::nullopt;
  if (!mode)
    throw std::invalid_argument(
        "the configured opcua_security_mode is not \"None\", \"Sign\" or \"SignAndEncrypt\"");
  return *mode;
}

std::filesystem::path configured_pki_dir(const Config& cfg, const std::string& config_file) {
  if (const core::Json* v = value_of(cfg, "opcua_pki_dir");
      v && v->is_string() && !v->get<std::string>().empty())
    return v->get<std::string>();
  const std::filesystem::path file(config_file);
  return file.has_parent_path() ? file.parent_path() / "pki" : std::filesystem::path("pki");
}

opcua::ClientSecurity configured_security(const Config& cfg, const std::string& config_file,
                                          const std::string& ip) {
  opcua::ClientSecurity security;
  security.mode = configured_security_mode(cfg);
  if (security.mode == opcua::SecurityMode::None) return security;
  security.policy = configured_policy(cfg);
  const bool first_use = trust_on_first_use(cfg);
  Store s = store_for(configured_pki_dir(cfg, config_file));
  security.certificate = s.own;
  security.check_server = [store = s.store, ip, first_use](const opcua::EndpointDescription& endpoint) {
    const auto& der = endpoint.server_certificate.data;
    const auto verdict =
        store->check_server(std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()),
                            endpoint.server.application_uri, ip, first_use);
    if (!verdict.trusted) throw PlcCertificateRefused(verdict.status, verdict.reason);
  };
  return security;
}

std::string refused_by_plc_hint(const Config& cfg, const std::string& config_file, std::uint32_t code) {
  namespace st = opcua::status;
  try {
    if (configured_security_mode(cfg) == opcua::SecurityMode::None) return {};
    if (code == st::BadCertificateUriInvalid)
      return "the URI in this service's certificate and the ApplicationUri it sends differ (" +
             application_uri() + "); replace the certificate in " +
             (configured_pki_dir(cfg, config_file) / "own").string();
    const bool certificate_refusal =
        code == st::BadSecurityChecksFailed || code == st::BadCertificateUntrusted ||
        code == st::BadCertificateInvalid || code == st::BadCertificateUseNotAllowed ||
        code == st::BadCertificateTimeInvalid || code == st::BadCertificateRevoked ||
        code == st::BadCertificateChainIncomplete || code == st::BadCertificatePolicyCheckFailed ||
        code == st::BadCertificateIssuerRevoked || code == st::BadCertificateRevocationUnknown ||
        code == st::BadCertificateIssuerRevocationUnknown;
    if (!certificate_refusal) return {};
    Store s = store_for(configured_pki_dir(cfg, config_file));
    return "the PLC may not trust this service's certificate: add " + s.own_file.string() +
           " to the PLC's trusted certificates (its ApplicationUri is " + s.own->application_uri + ")";
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace services::plc
