// The plcSync payload, written without a coroutine so that the fuzzing build can take it alone.
#include <stdexcept>

#include "core/json_text.hpp"
#include "services/plc/opcua_client.hpp"

namespace services::plc {

std::string build_sync_payload(const std::vector<TagCatalogue::Entry>& all_variables,
                               const std::vector<std::string>& urn_only, const std::string& ip) {
  if (urn_only.empty())
    throw std::out_of_range(
        "list index out of range: the server's namespace array has no entry beginning with \"urn:\"");
  std::string out = "{\"tags\":[";
  bool first = true;
  for (const auto& [key, node] : all_variables) {
    if (!first) out += ',';
    first = false;
    core::append_json_string(out, key);
  }
  out += "],\"plcId\":";
  core::append_json_string(out, urn_only.front() + ":" + ip);
  out += '}';
  return out;
}

}  // namespace services::plc
