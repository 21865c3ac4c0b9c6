// Feeds raw bytes to the payload writers of plcEvent and plcSync and checks that every payload
// they write parses as strict JSON (UTF-8 included) with its members in order.
//
// Input: byte 0 chooses the value's type, byte 1 the namespace index; the rest is split at
// 0xFF bytes into fields: the NodeId's string identifier, the value's bytes, then for plcSync
// the namespace URI, the address, and tag keys.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "services/plc/data_change_handler.hpp"
#include "services/plc/opcua_client.hpp"
#include "services/plc/tag_catalogue.hpp"

// The handler's reconnect signal belongs to the event-loop runtime, which the fuzzing build
// leaves out; the payload writers never raise it.
void core::Event::set() { std::abort(); }

namespace {

using Json = nlohmann::ordered_json;

template <class T>
T from_bytes(std::string_view b) {
  T v{};
  if (!b.empty()) std::memcpy(&v, b.data(), std::min(sizeof v, b.size()));
  return v;
}

opcua::Variant value_of(std::uint8_t type, std::string_view b) {
  switch (type % 12) {
    case 0:
      return opcua::Variant(std::string(b));
    case 1:
      return opcua::Variant(from_bytes<double>(b));
    case 2:
      return opcua::Variant(from_bytes<float>(b));
    case 3:
      return opcua::Variant(from_bytes<std::int64_t>(b));
    case 4:
      return opcua::Variant(from_bytes<std::uint64_t>(b));
    case 5:
      return opcua::Variant(!b.empty() && (b[0] & 1));
    case 6:
      return opcua::Variant(from_bytes<std::int8_t>(b));
    case 7:
      return opcua::Variant(from_bytes<std::uint16_t>(b));
    case 8:
      return opcua::Variant(from_bytes<std::int32_t>(b));
    case 9:
      return opcua::Variant(from_bytes<std::uint32_t>(b));
    case 10:
      return opcua::Variant(opcua::ByteString{std::string(b)});  // not admitted
    default:
      return opcua::Variant();  // null: not admitted
  }
}

Json parse_or_abort(const std::string& text) {
  if (!Json::accept(text)) std::abort();
  return Json::parse(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t type = data[0];
  const std::uint16_t ns = data[1];
  std::vector<std::string_view> fields;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  for (;;) {
    const std::size_t cut = rest.find('\xFF');
    fields.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  auto field = [&](std::size_t i) { return i < fields.size() ? fields[i] : std::string_view(); };

  // plcEvent.
  const opcua::NodeId node(ns, std::string(field(0)));
  const opcua::Variant value = value_of(type, field(1));
  std::string event = "stale";  // the writer appends
  event.clear();
  if (services::plc::append_plc_event(event, node, value)) {
    const Json j = parse_or_abort(event);
    if (!j.is_object() || j.size() != 2 || j.begin().key() != "key" || !j.contains("value")) std::abort();
    if (!j["key"].is_string()) std::abort();
  } else if (!event.empty()) {
    std::abort();  // nothing may be appended for a value that is not sent
  }

  // plcSync.
  std::vector<services::plc::TagCatalogue::Entry> catalogue;
  for (std::size_t i = 4; i < fields.size(); ++i) catalogue.emplace_back(std::string(fields[i]), node);
  std::vector<std::string> urns;
  if (!field(2).empty()) urns.emplace_back("urn:" + std::string(field(2)));
  try {
    const std::string sync = services::plc::build_sync_payload(catalogue, urns, std::string(field(3)));
    const Json j = parse_or_abort(sync);
    if (!j.is_object() || j.size() != 2 || j.begin().key() != "tags" || !j["plcId"].is_string()) std::abort();
    if (j["tags"].size() != catalogue.size()) std::abort();
  } catch (const std::out_of_range&) {
    if (!urns.empty()) std::abort();
  }
  return 0;
}
