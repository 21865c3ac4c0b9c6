#include "services/startup/config_keys.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/console.hpp"
#include "opcua/endpoint_choice.hpp"
#include "opcua/security_mode.hpp"
#include "services/utils/utils.hpp"

namespace io_config {
namespace {

// The file's values shown in a line, escaped and capped like a peer's text (a member may hold
// anything, a megabyte of text included): a string between quotes, anything else as JSON text.
// A string is escaped from its own characters, not from its JSON text, whose backslashes the
// escaping would double.
std::string shown(const core::Json& v) {
  if (v.is_string()) return "\"" + core::peer_text(v.get_ref<const std::string&>()) + "\"";
  return core::peer_text(core::to_json_text(v));
}

[[noreturn]] void refuse(std::string_view key, std::string_view allowed, const core::Json& v) {
  throw ConfigValueError(std::string(key) + " must be " + std::string(allowed) + ", not " + shown(v));
}

void check_flag(std::string_view key, const core::Json& v) {
  if (!v.is_boolean()) refuse(key, "true or false", v);
}

void check_credential_hosts(std::string_view key, const core::Json& v) {
  constexpr std::string_view allowed =
      "a list of IPv4 addresses and CIDR blocks, such as [\"10.0.0.20\", \"10.0.1.0/24\"]";
  if (!v.is_array()) refuse(key, allowed, v);
  for (const core::Json& entry : v) {
    if (!entry.is_string())
      throw ConfigValueError(std::string(key) + " must list IPv4 addresses and CIDR blocks as text, not " +
                             shown(entry));
    try {
      services::utils::parse_ipv4_network(entry.get_ref<const std::string&>(), true);
    } catch (const std::invalid_argument& e) {
      // The parser's text begins with the entry; what follows its colon says what is wrong.
      const std::string why = e.what();
      const auto colon = why.rfind(": ");
      throw ConfigValueError(
          std::string(key) + " must list IPv4 addresses and CIDR blocks, not " + shown(entry) +
          (colon == std::string::npos ? "" : " (" + core::peer_text(why.substr(colon + 2)) + ")"));
    }
  }
}

void check_sampling_interval(std::string_view key, const core::Json& v) {
  if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < 0)
    refuse(key, "a number of milliseconds (0 or more)", v);
}

void check_walk_batch(std::string_view key, const core::Json& v) {
  constexpr double most = 100'000;
  const bool whole =
      v.is_number_unsigned() || (v.is_number_float() && v.get<double>() == std::floor(v.get<double>()));
  if (!whole || v.get<double>() < 1 || v.get<double>() > most)
    refuse(key, "a whole number from 1 to 100000", v);
}

void check_queue_mib(std::string_view, const core::Json& v) {
  (void)upstream_queue_bytes({{"upstream_queue_mib", v}}, 0);
}
void check_max_event(std::string_view, const core::Json& v) {
  (void)upstream_max_event_bytes({{"upstream_max_event_bytes", v}});
}

void check_security_mode(std::string_view key, const core::Json& v) {
  if (!v.is_string() || !opcua::parse_security_mode(v.get_ref<const std::string&>()))
    refuse(key, "\"None\", \"Sign\" or \"SignAndEncrypt\"", v);
}

void check_security_policy(std::string_view key, const core::Json& v) {
  const bool known =
      v.is_string() && std::find(std::begin(opcua::SECURE_POLICIES), std::end(opcua::SECURE_POLICIES),
                                 v.get_ref<const std::string&>()) != std::end(opcua::SECURE_POLICIES);
  if (!known) refuse(key, "\"Aes256_Sha256_RsaPss\", \"Basic256Sha256\" or \"Aes128_Sha256_RsaOaep\"", v);
}

void check_folder(std::string_view key, const core::Json& v) {
  if (!v.is_string() || v.get_ref<const std::string&>().empty() ||
      v.get_ref<const std::string&>().find('\0') != std::string::npos)
    refuse(key, "the path of a folder", v);
}

enum Readers : unsigned { PLC = 1, JETSON = 2, BOTH = PLC | JETSON };

struct Key {
  std::string_view name;
  unsigned readers;
  // The start-up check of a plant key; none for the keys whose readers handle every value.
  void (*check)(std::string_view key, const core::Json& value);
};

constexpr std::array<Key, 19> KEYS{{
    {"server_url", BOTH, nullptr},
    {"ioControllerId", BOTH, nullptr},
    {"port", PLC, nullptr},
    {"opcua_user", PLC, nullptr},
    {"opcua_password", PLC, nullptr},
    {"jetsonMonitorInterval", JETSON, nullptr},
    {"opcua_credential_hosts", PLC, check_credential_hosts},
    {"opcua_allow_plaintext_password", PLC, check_flag},
    {"opcua_sampling_interval_ms", PLC, check_sampling_interval},
    {"opcua_event_plc_id", PLC, check_flag},
    {"opcua_walk_batch", PLC, check_walk_batch},
    {"opcua_security_mode", PLC, check_security_mode},
    {"opcua_security_policy", PLC, check_security_policy},
    {"opcua_pki_dir", PLC, check_folder},
    {"opcua_trust_on_first_use", PLC, check_flag},
    {"plc_live_hosts_first", PLC, check_flag},
    {"plc_quiet_unreachable", PLC, check_flag},
    {"upstream_queue_mib", BOTH, check_queue_mib},
    {"upstream_max_event_bytes", BOTH, check_max_event},
}};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

const std::vector<std::string_view>& known_keys() {
  static const std::vector<std::string_view> NAMES = [] {
    std::vector<std::string_view> v;
    v.reserve(std::size(KEYS));
    for (const Key& k : KEYS) v.push_back(k.name);
    return v;
  }();
  return NAMES;
}

std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit) {
  const std::size_t n = a.size(), m = b.size();
  if ((n > m ? n - m : m - n) > limit) return limit + 1;
  // Three rows of the optimal-string-alignment table: two back, one back, this one.
  std::vector<std::size_t> two(m + 1), one(m + 1), row(m + 1);
  for (std::size_t j = 0; j <= m; ++j) one[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    row[0] = i;
    std::size_t least = row[0];
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({one[j] + 1, row[j - 1] + 1, one[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        row[j] = std::min(row[j], two[j - 2] + 1);
      least = std::min(least, row[j]);
    }
    if (least > limit) return limit + 1;  // every later row is at least as far
    std::swap(two, one);
    std::swap(one, row);
  }
  return std::min(one[m], limit + 1);
}

KeyCheck check_keys(const core::Json& cfg, Program program, const std::string& path) {
  KeyCheck result;
  if (!cfg.is_object()) return result;
  const unsigned reader = program == Program::plc_service ? PLC : JETSON;
  for (const Key& k : KEYS) {
    if (!k.check || !(k.readers & reader)) continue;
    auto it = cfg.find(std::string(k.name));
    if (it == cfg.end() || it->is_null()) continue;
    try {
      k.check(k.name, *it);
    } catch (const ConfigValueError& e) {
      result.error = e.what();
      break;
    }
  }

  constexpr std::size_t NEAR = 2;
  constexpr std::array<std::string_view, 4> OWN_PREFIXES{"opcua_", "plc_", "upstream_", "jetson"};
  for (const auto& [name, value] : cfg.items()) {
    if (std::find(known_keys().begin(), known_keys().end(), name) != known_keys().end()) continue;
    const std::string folded = lower(name);
    std::string_view nearest;
    std::size_t best = NEAR + 1;
    for (const Key& k : KEYS) {
      const std::size_t d = edit_distance(folded, lower(k.name), NEAR);
      if (d < best) {
        best = d;
        nearest = k.name;
      }
    }
    const bool own = std::any_of(OWN_PREFIXES.begin(), OWN_PREFIXES.end(),
                                 [&](std::string_view p) { return folded.starts_with(p); });
    if (nearest.empty() && !own) continue;
    std::string line = "Unknown key '" + core::peer_text(name) + "' in " + path;
    line += nearest.empty() ? "." : "; did you mean '" + std::string(nearest) + "'?";
    result.warnings.push_back(std::move(line));
  }
  return result;
}

std::size_t upstream_queue_bytes(const core::Json& cfg, std::size_t fallback) {
  constexpr std::int64_t MOST_MIB = 1 << 20;  // 1 TiB: far beyond any board, still no overflow
  if (!cfg.is_object()) return fallback;
  auto it = cfg.find("upstream_queue_mib");
  if (it == cfg.end() || it->is_null()) return fallback;
  if (!it->is_number_integer() || it->get<std::int64_t>() < 1 || it->get<std::int64_t>() > MOST_MIB ||
      (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(MOST_MIB)))
    refuse("upstream_queue_mib", "a whole number of MiB from 1 to " + std::to_string(MOST_MIB), *it);
  return static_cast<std::size_t>(it->get<std::int64_t>()) << 20;
}

std::size_t upstream_max_event_bytes(const core::Json& cfg) {
  if (!cfg.is_object()) return 0;
  auto it = cfg.find("upstream_max_event_bytes");
  if (it == cfg.end() || it->is_null()) return 0;
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() < 1)
    refuse("upstream_max_event_bytes", "a whole number of bytes (at least 1)", *it);
  return static_cast<std::size_t>(it->get<std::uint64_t>());
}

}  // namespace io_config
