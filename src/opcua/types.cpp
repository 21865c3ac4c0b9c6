#include "opcua/types.hpp"

#include <bit>
#include <charconv>
#include <chrono>
#include <cstdio>

namespace opcua {

std::string_view builtin_type_name(BuiltinType t) noexcept {
  static constexpr std::string_view NAMES[] = {
      "Null",           "Boolean",       "SByte",         "Byte",          "Int16",           "UInt16",
      "Int32",          "UInt32",        "Int64",         "UInt64",        "Float",           "Double",
      "String",         "DateTime",      "Guid",          "ByteString",    "XmlElement",      "NodeId",
      "ExpandedNodeId", "StatusCode",    "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue",
      "Variant",        "DiagnosticInfo"};
  auto i = static_cast<std::size_t>(t);
  return i < std::size(NAMES) ? NAMES[i] : std::string_view("Unknown");
}

std::string_view node_class_name(NodeClass c) noexcept {
  switch (c) {
    case NodeClass::Object:
      return "Object";
    case NodeClass::Variable:
      return "Variable";
    case NodeClass::Method:
      return "Method";
    case NodeClass::ObjectType:
      return "ObjectType";
    case NodeClass::VariableType:
      return "VariableType";
    case NodeClass::ReferenceType:
      return "ReferenceType";
    case NodeClass::DataType:
      return "DataType";
    case NodeClass::View:
      return "View";
    default:
      return "Unspecified";
  }
}

std::string Guid::to_string() const {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", data1, data2, data3,
                data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
  return buf;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool parse_hex(std::string_view s, std::uint64_t& out) {
  out = 0;
  for (char c : s) {
    int v = hex_value(c);
    if (v < 0) return false;
    out = out * 16 + static_cast<unsigned>(v);
  }
  return true;
}
}  // namespace

std::optional<Guid> Guid::parse(std::string_view t) {
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  Guid g;
  std::uint64_t v = 0;
  if (!parse_hex(t.substr(0, 8), v)) return std::nullopt;
  g.data1 = static_cast<std::uint32_t>(v);
  if (!parse_hex(t.substr(9, 4), v)) return std::nullopt;
  g.data2 = static_cast<std::uint16_t>(v);
  if (!parse_hex(t.substr(14, 4), v)) return std::nullopt;
  g.data3 = static_cast<std::uint16_t>(v);
  std::string_view rest[2] = {t.substr(19, 4), t.substr(24, 12)};
  std::size_t k = 0;
  for (auto part : rest) {
    for (std::size_t i = 0; i < part.size(); i += 2) {
      if (!parse_hex(part.substr(i, 2), v)) return std::nullopt;
      g.data4[k++] = static_cast<std::uint8_t>(v);
    }
  }
  return g;
}

DateTime DateTime::now() {
  auto ms = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return {ms * 10 + 116444736000000000LL};
}

namespace {
constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t n = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    out += BASE64_ALPHABET[(n >> 18) & 63];
    out += BASE64_ALPHABET[(n >> 12) & 63];
    out += BASE64_ALPHABET[(n >> 6) & 63];
    out += BASE64_ALPHABET[n & 63];
  }
  if (i + 1 == in.size()) {
    std::uint32_t n = std::uint8_t(in[i]) << 16;
    out += BASE64_ALPHABET[(n >> 18) & 63];
    out += BASE64_ALPHABET[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    std::uint32_t n = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
    out += BASE64_ALPHABET[(n >> 18) & 63];
    out += BASE64_ALPHABET[(n >> 12) & 63];
    out += BASE64_ALPHABET[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    std::uint32_t n = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      int v;
      if (c == '=') {
        // Padding only in the last group's last two places.
        if (i + 4 != in.size() || k < 2) return std::nullopt;
        ++pad;
        v = 0;
      } else {
        if (pad) return std::nullopt;
        const char* p = std::char_traits<char>::find(BASE64_ALPHABET, 64, c);
        if (!p) return std::nullopt;
        v = static_cast<int>(p - BASE64_ALPHABET);
      }
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::string NodeId::to_string() const {
  std::string out;
  if (ns != 0) {
    out += "ns=";
    out += std::to_string(ns);
    out += ';';
  }
  switch (kind()) {
    case IdKind::Numeric:
      out += "i=" + std::to_string(std::get<std::uint32_t>(id));
      break;
    case IdKind::String:
      out += "s=";
      out += std::get<std::string>(id);
      break;
    case IdKind::Guid:
      out += "g=" + std::get<Guid>(id).to_string();
      break;
    case IdKind::Opaque:
      out += "b=" + base64_encode(std::get<ByteString>(id).data);
      break;
  }
  return out;
}

std::optional<NodeId> NodeId::parse(std::string_view t) {
  NodeId n;
  if (t.starts_with("ns=")) {
    auto semi = t.find(';');
    if (semi == std::string_view::npos || semi == 3) return std::nullopt;
    unsigned v = 0;
    auto digits = t.substr(3, semi - 3);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size() || v > 0xFFFF) return std::nullopt;
    n.ns = static_cast<std::uint16_t>(v);
    t.remove_prefix(semi + 1);
  }
  if (t.size() < 2 || t[1] != '=') return std::nullopt;
  char kind = t[0];
  auto body = t.substr(2);
  switch (kind) {
    case 'i': {
      std::uint32_t v = 0;
      auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
      if (body.empty() || ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
      n.id = v;
      return n;
    }
    case 's':
      n.id = std::string(body);
      return n;
    case 'g': {
      auto g = Guid::parse(body);
      if (!g) return std::nullopt;
      n.id = *g;
      return n;
    }
    case 'b': {
      auto b = base64_decode(body);
      if (!b) return std::nullopt;
      n.id = ByteString{std::move(*b)};
      return n;
    }
    default:
      return std::nullopt;
  }
}

std::string ExpandedNodeId::to_string() const {
  std::string out;
  if (server_index != 0) out += "svr=" + std::to_string(server_index) + ";";
  if (!namespace_uri.empty()) {
    out += "nsu=" + namespace_uri + ";";
    NodeId bare = node;
    bare.ns = 0;
    return out + bare.to_string();
  }
  return out + node.to_string();
}

bool DiagnosticInfo::operator==(const DiagnosticInfo& o) const {
  if (symbolic_id != o.symbolic_id || namespace_uri != o.namespace_uri || locale != o.locale ||
      localized_text != o.localized_text || additional_info != o.additional_info ||
      inner_status != o.inner_status)
    return false;
  if (!inner || !o.inner) return !inner && !o.inner;
  return *inner == *o.inner;
}

namespace {
bool scalar_equal(const Scalar& a, const Scalar& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const auto& y = std::get<T>(b);
        if constexpr (std::is_same_v<T, std::shared_ptr<DataValue>> ||
                      std::is_same_v<T, std::shared_ptr<Variant>> ||
                      std::is_same_v<T, std::shared_ptr<DiagnosticInfo>>) {
          if (!x || !y) return !x && !y;
          return *x == *y;
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          // Bitwise, so that NaN payloads and the sign of zero survive a round trip comparison.
          using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
          static_assert(sizeof(Bits) == sizeof(T));
          return std::bit_cast<Bits>(x) == std::bit_cast<Bits>(y);
        } else {
          return x == y;
        }
      },
      a);
}
}  // namespace

Variant Variant::array(BuiltinType type, std::vector<Scalar> elements, std::vector<std::int32_t> dims) {
  Variant v;
  v.is_array_ = true;
  v.array_type_ = type;
  v.elements_ = std::move(elements);
  v.dims_ = std::move(dims);
  return v;
}

bool Variant::operator==(const Variant& o) const {
  if (is_array_ != o.is_array_) return false;
  if (!is_array_) return scalar_equal(scalar_, o.scalar_);
  if (array_type_ != o.array_type_ || dims_ != o.dims_ || elements_.size() != o.elements_.size())
    return false;
  for (std::size_t i = 0; i < elements_.size(); ++i)
    if (!scalar_equal(elements_[i], o.elements_[i])) return false;
  return true;
}

}  // namespace opcua

std::size_t std::hash<opcua::NodeId>::operator()(const opcua::NodeId& n) const noexcept {
  std::size_t h = std::hash<std::uint16_t>{}(n.ns) * 31 + n.id.index();
  switch (n.kind()) {
    case opcua::IdKind::Numeric:
      return h ^ (std::hash<std::uint32_t>{}(std::get<std::uint32_t>(n.id)) << 1);
    case opcua::IdKind::String:
      return h ^ (std::hash<std::string>{}(std::get<std::string>(n.id)) << 1);
    case opcua::IdKind::Guid: {
      const auto& g = std::get<opcua::Guid>(n.id);
      return h ^ (std::size_t{g.data1} << 1) ^ g.data2 ^ (std::size_t{g.data3} << 16);
    }
    case opcua::IdKind::Opaque:
      return h ^ (std::hash<std::string>{}(std::get<opcua::ByteString>(n.id).data) << 1);
  }
  return h;
}
