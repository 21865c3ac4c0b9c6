#pragma once
// How the PLC connections are secured, from the configuration: opcua_security_mode,
// opcua_security_policy, opcua_pki_dir and opcua_trust_on_first_use. The certificate store's
// folder, our application certificate (made on first use), and the trust check of each PLC's
// certificate, with the lines that tell an engineer which file to move where.
#include <filesystem>
#include <optional>
#include <string>

#include "core/json_text.hpp"
#include "opcua/client.hpp"
#include "opcua/status.hpp"

namespace services::plc {

// A PLC certificate that this service refused: the text says why and what to do.
struct PlcCertificateRefused : opcua::StatusError {
  using opcua::StatusError::StatusError;
};

// The name and URI of this service's application certificate.
inline constexpr std::string_view APPLICATION_NAME = "edge plc_service";
std::string application_uri();  // urn:<hostname>:edge:plc_service

// The configured mode: None when the key is missing or null. Throws std::invalid_argument for a
// value the start-up check would refuse.
opcua::SecurityMode configured_security_mode(const std::optional<core::Json>& cfg);
// opcua_pki_dir, or the folder `pki` beside the configuration file `config_file`.
std::filesystem::path configured_pki_dir(const std::optional<core::Json>& cfg,
                                         const std::string& config_file);

// The client security of a connection to `ip`. Mode None: the default (nothing read from disk).
// A secured mode loads (or makes, the first time) the application certificate once per
// process and folder; its trust check reads the folders anew on every attempt, so a
// certificate moved into trusted/certs counts at the next attempt. Throws opcua::PkiError or
// std::invalid_argument with the line's text when the store cannot serve.
opcua::ClientSecurity configured_security(const std::optional<core::Json>& cfg,
                                          const std::string& config_file, const std::string& ip);

// What to add to a failure line of a secured connection that the PLC refused for our
// certificate: the file to add to the PLC's trusted list and our ApplicationUri. Empty for any
// other failure, and for mode None.
std::string refused_by_plc_hint(const std::optional<core::Json>& cfg, const std::string& config_file,
                                std::uint32_t code);

}  // namespace services::plc
