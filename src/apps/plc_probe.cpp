#include "apps/plc_probe.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "core/console.hpp"
#include "core/failure.hpp"
#include "core/json_text.hpp"
#include "opcua/client.hpp"
#include "opcua/endpoint_choice.hpp"
#include "opcua/pki.hpp"
#include "opcua/status.hpp"
#include "services/plc/data_change_handler.hpp"
#include "services/plc/opcua_client.hpp"
#include "services/plc/tag_catalogue.hpp"
#include "services/startup/io_config.hpp"

namespace apps {

namespace asio = boost::asio;
namespace plc = services::plc;

namespace {

// Values read per Read request: far below what servers accept, and a large catalogue still
// needs only a few round trips.
constexpr std::size_t READ_BATCH = 500;

struct Row {
  std::string node, type, name, value;
};

// Width of text on a terminal, counted in characters (UTF-8 continuation bytes take none).
std::size_t width(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void pad(std::string& line, std::string_view cell, std::size_t column) {
  line += cell;
  line.append(column - width(cell) + 2, ' ');
}

void print_table(const std::vector<Row>& rows) {
  Row head{"NodeId", "Type", "Display name", "Value"};
  std::size_t w_node = width(head.node), w_type = width(head.type), w_name = width(head.name);
  for (const auto& r : rows) {
    w_node = std::max(w_node, width(r.node));
    w_type = std::max(w_type, width(r.type));
    w_name = std::max(w_name, width(r.name));
  }
  auto print_row = [&](const Row& r) {
    std::string line;
    pad(line, r.node, w_node);
    pad(line, r.type, w_type);
    pad(line, r.name, w_name);
    line += r.value;
    core::print_line(line);
  };
  print_row(head);
  for (const auto& r : rows) print_row(r);
}

// The three fields of a tag key. The NodeId text comes first and the type name holds no
// separator, so the display name keeps any separator of its own.
Row split_key(const std::string& key, const opcua::NodeId& node) {
  Row r;
  r.node = node.to_string();
  std::string_view rest(key);
  if (rest.starts_with(r.node) && rest.substr(r.node.size()).starts_with(plc::TAG_KEY_SEPARATOR)) {
    rest.remove_prefix(r.node.size() + plc::TAG_KEY_SEPARATOR.size());
    const auto sep = rest.find(plc::TAG_KEY_SEPARATOR);
    r.type = std::string(rest.substr(0, sep));
    if (sep != std::string_view::npos) r.name = std::string(rest.substr(sep + plc::TAG_KEY_SEPARATOR.size()));
  } else {
    r.name = key;
  }
  return r;
}

std::string value_cell(const opcua::DataValue& dv) {
  std::string json;
  if (dv.status_or_good().is_bad())
    return "not read (" + std::string(opcua::status_name(dv.status_or_good().value)) + ")";
  if (dv.value && plc::append_value_json(json, *dv.value)) return json;
  return "not sent";
}

// The PLC's endpoints and certificate, and the one the configuration takes and why. Silent when
// the endpoints cannot be read: the connection's own failure line follows.
asio::awaitable<void> print_security(const opcua::ClientSettings& settings, const std::string& host,
                                     std::uint16_t port, const std::string& prefix) {
  std::vector<opcua::EndpointDescription> endpoints;
  std::exception_ptr failure;
  try {
    endpoints =
        co_await opcua::Client::get_endpoints(co_await asio::this_coro::executor, settings, host, port);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (core::is_cancelled(co_await asio::this_coro::cancellation_state)) std::rethrow_exception(failure);
    co_return;
  }
  core::print_line(prefix + "Endpoints (security, logins):");
  std::string certificate;
  for (const auto& ep : endpoints) {
    core::print_line("  " + opcua::describe_security(ep) + "  " + opcua::describe_tokens(ep));
    if (certificate.empty() && !ep.server_certificate.data.empty()) certificate = ep.server_certificate.data;
  }
  if (!certificate.empty()) {
    try {
      const auto c = opcua::summarize_certificate(
          std::span(reinterpret_cast<const std::uint8_t*>(certificate.data()), certificate.size()));
      core::print_line(prefix + "PLC certificate: " + c.subject + ", valid " + c.not_before + " to " +
                       c.not_after + ", SHA-1 " + c.thumbprint + ", " + std::to_string(c.key_bits) +
                       "-bit key, ApplicationUri " +
                       (c.application_uri.empty() ? "none" : c.application_uri));
    } catch (const std::exception& e) {
      core::print_line(prefix + "PLC certificate: " + core::peer_text(e.what()));
    }
  }
  const auto& wanted = settings.security;
  if (wanted.mode == opcua::SecurityMode::None) {
    core::print_line(prefix + "The configuration chooses None: opcua_security_mode is None or not set.");
    co_return;
  }
  try {
    const auto choice = opcua::choose_endpoint(endpoints, wanted.mode, wanted.policy);
    core::print_line(prefix + "The configuration chooses " + opcua::describe_security(choice.endpoint) +
                     ": " + choice.reason + ".");
  } catch (const std::exception& e) {
    core::print_line(prefix + "The configuration matches no endpoint: " + core::peer_text(e.what()));
  }
}

}  // namespace

std::optional<ProbeTarget> parse_probe_target(std::string_view target) {
  // opc.tcp://HOST[:PORT][/], the scheme in any letter case, or HOST[:PORT].
  constexpr std::string_view scheme = "opc.tcp://";
  const bool url = target.size() >= scheme.size() &&
                   std::equal(scheme.begin(), scheme.end(), target.begin(), [](char a, char b) {
                     return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
                   });
  if (url) {
    target.remove_prefix(scheme.size());
    if (target.ends_with('/')) target.remove_suffix(1);
  }
  ProbeTarget out;
  std::string_view host = target;
  if (const auto colon = target.rfind(':'); colon != std::string_view::npos) {
    host = target.substr(0, colon);
    const std::string_view digits = target.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value == 0 ||
        value > 65535)
      return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  if (host.empty() || host.find_first_of(":/") != std::string_view::npos) return std::nullopt;
  out.host = std::string(host);
  return out;
}

asio::awaitable<int> probe_plc(std::string target) {
  const std::optional<ProbeTarget> parsed = parse_probe_target(target);
  if (!parsed) {
    core::print_error_line("error: argument --probe: '" + core::peer_text(target) +
                           "' is not HOST[:PORT] or opc.tcp://HOST[:PORT]/");
    co_return 2;
  }
  const std::string host = parsed->host;
  const std::optional<std::uint16_t> port = parsed->port;

  const std::string prefix = "[" + host + "] ";
  const auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<opcua::Client> client;
  plc::TagCatalogue catalogue;
  std::vector<opcua::DataValue> values;
  std::string sync;
  std::exception_ptr failure;
  try {
    plc::DeviceConnection connection = plc::device_connection(host);
    co_await print_security(connection.settings, host, port.value_or(connection.port), prefix);
    client = std::make_unique<opcua::Client>(ex, std::move(connection.settings));
    co_await client->connect(host, port.value_or(connection.port), "/");
    core::print_line(prefix + "Connected successfully.");
    const std::vector<std::string> namespaces = co_await client->read_namespace_array();
    plc::WalkLimits walk;
    walk.batch = connection.walk_batch;
    co_await plc::browse_variables_recursive(*client, opcua::Client::objects_folder(), catalogue, prefix,
                                             walk);
    const std::vector<opcua::NodeId> nodes = catalogue.nodes();
    for (std::size_t i = 0; i < nodes.size(); i += READ_BATCH) {
      std::vector<opcua::ReadValueId> batch;
      for (std::size_t k = i; k < std::min(nodes.size(), i + READ_BATCH); ++k) batch.push_back({nodes[k]});
      const std::size_t asked = batch.size();
      std::vector<opcua::DataValue> got = co_await client->read(std::move(batch));
      if (got.size() != asked)
        throw opcua::StatusError(opcua::status::BadUnexpectedError, "the Read answer lacks values");
      for (auto& v : got) values.push_back(std::move(v));
    }
    sync = plc::plc_sync_payload(catalogue, namespaces, host);
  } catch (...) {
    failure = std::current_exception();
  }
  // Told now: the reset below clears what the state says.
  const bool cancelled = failure && core::is_cancelled(co_await asio::this_coro::cancellation_state);
  if (client) {
    // The session is closed on every way out; a cancelled probe still closes it.
    if (cancelled) co_await asio::this_coro::reset_cancellation_state();
    try {
      co_await client->disconnect();
    } catch (...) {  // the probe's outcome is decided already
    }
  }
  if (failure) {
    if (cancelled || core::is_cancelled(co_await asio::this_coro::cancellation_state))
      std::rethrow_exception(failure);
    // The device task's line without its reconnection delay.
    core::print_line(plc::attempt_failure(host, failure, io_config::config).line + ".");
    co_return 1;
  }

  std::vector<Row> rows;
  std::size_t i = 0;
  for (const auto& [key, node] : catalogue) {
    Row r = split_key(key, node);
    r.node = core::peer_text(r.node);
    r.type = core::peer_text(r.type);
    r.name = core::peer_text(r.name);
    r.value = core::peer_text(value_cell(values[i++]));
    rows.push_back(std::move(r));
  }
  print_table(rows);
  int depth = 0;
  const core::Json payload = core::parse_json(sync, depth);
  core::print_line("plcId: " + core::peer_text(payload.value("plcId", std::string())));
  co_return 0;
}

}  // namespace apps
