#pragma once
// OPC UA built-in types as plain values. Value semantics throughout; no type here touches
// the network or the event loop, so every object may be used from any thread once built.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace opcua {

// The 25 built-in types; the number is the type's id on the wire (0 is the null Variant).
enum class BuiltinType : std::uint8_t {
  Null = 0,
  Boolean = 1,
  SByte = 2,
  Byte = 3,
  Int16 = 4,
  UInt16 = 5,
  Int32 = 6,
  UInt32 = 7,
  Int64 = 8,
  UInt64 = 9,
  Float = 10,
  Double = 11,
  String = 12,
  DateTime = 13,
  Guid = 14,
  ByteString = 15,
  XmlElement = 16,
  NodeId = 17,
  ExpandedNodeId = 18,
  StatusCode = 19,
  QualifiedName = 20,
  LocalizedText = 21,
  ExtensionObject = 22,
  DataValue = 23,
  Variant = 24,
  DiagnosticInfo = 25,
};

// The standard name of a built-in type ("Boolean" .. "DiagnosticInfo"; "Null" for 0).
std::string_view builtin_type_name(BuiltinType t) noexcept;

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  auto operator<=>(const Guid&) const = default;
  // 8-4-4-4-12 upper-case hexadecimal form.
  std::string to_string() const;
  static std::optional<Guid> parse(std::string_view text);
};

// 100-nanosecond ticks since 1601-01-01 UTC.
struct DateTime {
  std::int64_t ticks = 0;
  auto operator<=>(const DateTime&) const = default;
  static DateTime now();
  static DateTime from_unix_ms(std::int64_t ms) { return {ms * 10000 + 116444736000000000LL}; }
  std::int64_t to_unix_ms() const { return (ticks - 116444736000000000LL) / 10000; }
};

struct ByteString {
  std::string data;
  auto operator<=>(const ByteString&) const = default;
};

struct XmlElement {
  std::string data;
  auto operator<=>(const XmlElement&) const = default;
};

struct StatusCode {
  std::uint32_t value = 0;
  auto operator<=>(const StatusCode&) const = default;
  bool is_bad() const noexcept { return (value & 0x80000000u) != 0; }
  bool is_good() const noexcept { return (value & 0xC0000000u) == 0; }
};

enum class IdKind : std::uint8_t { Numeric, String, Guid, Opaque };

struct NodeId {
  std::uint16_t ns = 0;
  std::variant<std::uint32_t, std::string, Guid, ByteString> id = std::uint32_t{0};

  NodeId() = default;
  NodeId(std::uint16_t n, std::uint32_t i) : ns(n), id(i) {}
  NodeId(std::uint16_t n, std::string s) : ns(n), id(std::move(s)) {}
  NodeId(std::uint16_t n, Guid g) : ns(n), id(g) {}
  NodeId(std::uint16_t n, ByteString b) : ns(n), id(std::move(b)) {}
  static NodeId numeric(std::uint32_t i, std::uint16_t n = 0) { return NodeId(n, i); }

  IdKind kind() const noexcept { return static_cast<IdKind>(id.index()); }
  bool is_null() const noexcept {
    return ns == 0 && kind() == IdKind::Numeric && std::get<std::uint32_t>(id) == 0;
  }
  // True for a numeric id in namespace 0 equal to `i`.
  bool is_ns0(std::uint32_t i) const noexcept {
    return ns == 0 && kind() == IdKind::Numeric && std::get<std::uint32_t>(id) == i;
  }
  bool operator==(const NodeId&) const = default;
  auto operator<=>(const NodeId&) const = default;

  // The standard text form: i=85, ns=2;s=Motor.Speed, ns=1;g=<guid>, ns=1;b=<base64>.
  std::string to_string() const;
  // Parses the text form; nullopt when it is not one.
  static std::optional<NodeId> parse(std::string_view text);
};

struct ExpandedNodeId {
  NodeId node;
  std::string namespace_uri;
  std::uint32_t server_index = 0;
  bool operator==(const ExpandedNodeId&) const = default;
  std::string to_string() const;
};

struct QualifiedName {
  std::uint16_t ns = 0;
  std::string name;
  bool operator==(const QualifiedName&) const = default;
};

struct LocalizedText {
  std::string locale;
  std::string text;
  bool operator==(const LocalizedText&) const = default;
};

// A structure whose body is kept as the encoded bytes (encoding 1 binary, 2 XML, 0 none).
struct ExtensionObject {
  NodeId type_id;
  std::uint8_t encoding = 0;
  std::string body;
  bool operator==(const ExtensionObject&) const = default;
};

struct DiagnosticInfo {
  std::optional<std::int32_t> symbolic_id, namespace_uri, locale, localized_text;
  std::optional<std::string> additional_info;
  std::optional<StatusCode> inner_status;
  std::shared_ptr<DiagnosticInfo> inner;
  bool operator==(const DiagnosticInfo& o) const;
};

struct DataValue;
class Variant;

// One value of any built-in type; the alternative's index is the type's wire id.
using Scalar =
    std::variant<std::monostate, bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                 std::uint32_t, std::int64_t, std::uint64_t, float, double, std::string, DateTime, Guid,
                 ByteString, XmlElement, NodeId, ExpandedNodeId, StatusCode, QualifiedName, LocalizedText,
                 ExtensionObject, std::shared_ptr<DataValue>, std::shared_ptr<Variant>,
                 std::shared_ptr<DiagnosticInfo>>;

// A Variant keeps the exact built-in type it came with: a scalar, a one-dimensional array
// or a matrix (array plus dimensions), or null.
class Variant {
 public:
  Variant() = default;
  // The constraint keeps Variant's own copy and move (clang-tidy 14 recognises only enable_if).
  // NOLINTBEGIN(bugprone-forwarding-reference-overload)
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Variant> && std::is_constructible_v<Scalar, T>) Variant(T&& v)
      : scalar_(std::forward<T>(v)) {}
  // NOLINTEND(bugprone-forwarding-reference-overload)
  // An array of one element type; `elements` all hold alternative `type`.
  static Variant array(BuiltinType type, std::vector<Scalar> elements, std::vector<std::int32_t> dims = {});

  BuiltinType type() const noexcept {
    return is_array_ ? array_type_ : static_cast<BuiltinType>(scalar_.index());
  }
  bool is_null() const noexcept { return !is_array_ && scalar_.index() == 0; }
  bool is_array() const noexcept { return is_array_; }
  bool is_scalar() const noexcept { return !is_array_ && scalar_.index() != 0; }
  const Scalar& scalar() const noexcept { return scalar_; }
  const std::vector<Scalar>& elements() const noexcept { return elements_; }
  const std::vector<std::int32_t>& dimensions() const noexcept { return dims_; }
  template <class T>
  const T* get_if() const noexcept {
    return is_array_ ? nullptr : std::get_if<T>(&scalar_);
  }
  bool operator==(const Variant& o) const;

 private:
  Scalar scalar_;
  bool is_array_ = false;
  BuiltinType array_type_ = BuiltinType::Null;
  std::vector<Scalar> elements_;
  std::vector<std::int32_t> dims_;
};

struct DataValue {
  std::optional<Variant> value;
  std::optional<StatusCode> status;
  std::optional<DateTime> source_timestamp;
  std::optional<DateTime> server_timestamp;
  std::uint16_t source_picoseconds = 0;
  std::uint16_t server_picoseconds = 0;
  StatusCode status_or_good() const { return status.value_or(StatusCode{}); }
  bool operator==(const DataValue&) const = default;
};

// Node classes of the address space.
enum class NodeClass : std::int32_t {
  Unspecified = 0,
  Object = 1,
  Variable = 2,
  Method = 4,
  ObjectType = 8,
  VariableType = 16,
  ReferenceType = 32,
  DataType = 64,
  View = 128,
};
std::string_view node_class_name(NodeClass c) noexcept;

// Well-known nodes of namespace 0, under their names in the standard address space.
namespace ids {
// NOLINTBEGIN(readability-identifier-naming)
inline constexpr std::uint32_t ObjectsFolder = 85;
inline constexpr std::uint32_t HierarchicalReferences = 33;
inline constexpr std::uint32_t HasSubtype = 45;
inline constexpr std::uint32_t Enumeration = 29;
inline constexpr std::uint32_t Server_NamespaceArray = 2255;
inline constexpr std::uint32_t MaxMonitoredItemsPerCall = 11714;
inline constexpr std::uint32_t MaxNodesPerRead = 11705;
inline constexpr std::uint32_t MaxNodesPerBrowse = 11710;
inline constexpr std::uint32_t MaxBrowseContinuationPoints = 2735;
// NOLINTEND(readability-identifier-naming)
}  // namespace ids

// Standard base64 (with padding), as used by the text form of opaque NodeIds.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace opcua

template <>
struct std::hash<opcua::NodeId> {
  std::size_t operator()(const opcua::NodeId& n) const noexcept;
};
