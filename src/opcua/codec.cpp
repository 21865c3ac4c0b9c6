#include "opcua/codec.hpp"

namespace opcua {

// ---------------------------------------------------------------- Writer

void Writer::string(std::string_view s) {
  i32(static_cast<std::int32_t>(s.size()));
  raw(s.data(), s.size());
}

void Writer::guid(const Guid& g) {
  u32(g.data1);
  u16(g.data2);
  u16(g.data3);
  raw(g.data4.data(), 8);
}

void Writer::node_id(const NodeId& n) {
  // The flag bits of an ExpandedNodeId live in the same first byte; callers set them after.
  switch (n.kind()) {
    case IdKind::Numeric: {
      auto v = std::get<std::uint32_t>(n.id);
      if (n.ns == 0 && v <= 0xFF) {
        u8(0x00);
        u8(static_cast<std::uint8_t>(v));
      } else if (n.ns <= 0xFF && v <= 0xFFFF) {
        u8(0x01);
        u8(static_cast<std::uint8_t>(n.ns));
        u16(static_cast<std::uint16_t>(v));
      } else {
        u8(0x02);
        u16(n.ns);
        u32(v);
      }
      break;
    }
    case IdKind::String:
      u8(0x03);
      u16(n.ns);
      string(std::get<std::string>(n.id));
      break;
    case IdKind::Guid:
      u8(0x04);
      u16(n.ns);
      guid(std::get<Guid>(n.id));
      break;
    case IdKind::Opaque:
      u8(0x05);
      u16(n.ns);
      string(std::get<ByteString>(n.id).data);
      break;
  }
}

void Writer::expanded_node_id(const ExpandedNodeId& e) {
  std::size_t first = size();
  node_id(e.node);
  std::uint8_t flags = 0;
  if (!e.namespace_uri.empty()) flags |= 0x80;
  if (e.server_index != 0) flags |= 0x40;
  (*out_)[first] |= flags;
  if (!e.namespace_uri.empty()) string(e.namespace_uri);
  if (e.server_index != 0) u32(e.server_index);
}

void Writer::qualified_name(const QualifiedName& q) {
  u16(q.ns);
  string(q.name);
}

void Writer::localized_text(const LocalizedText& t) {
  std::uint8_t mask = (t.locale.empty() ? 0 : 0x01) | (t.text.empty() ? 0 : 0x02);
  u8(mask);
  if (mask & 0x01) string(t.locale);
  if (mask & 0x02) string(t.text);
}

void Writer::extension_object(const ExtensionObject& e) {
  node_id(e.type_id);
  u8(e.encoding);
  if (e.encoding != 0) string(e.body);
}

void Writer::scalar(BuiltinType type, const Scalar& s) {
  switch (type) {
    case BuiltinType::Null:
      break;
    case BuiltinType::Boolean:
      boolean(std::get<bool>(s));
      break;
    case BuiltinType::SByte:
      i8(std::get<std::int8_t>(s));
      break;
    case BuiltinType::Byte:
      u8(std::get<std::uint8_t>(s));
      break;
    case BuiltinType::Int16:
      i16(std::get<std::int16_t>(s));
      break;
    case BuiltinType::UInt16:
      u16(std::get<std::uint16_t>(s));
      break;
    case BuiltinType::Int32:
      i32(std::get<std::int32_t>(s));
      break;
    case BuiltinType::UInt32:
      u32(std::get<std::uint32_t>(s));
      break;
    case BuiltinType::Int64:
      i64(std::get<std::int64_t>(s));
      break;
    case BuiltinType::UInt64:
      u64(std::get<std::uint64_t>(s));
      break;
    case BuiltinType::Float:
      f32(std::get<float>(s));
      break;
    case BuiltinType::Double:
      f64(std::get<double>(s));
      break;
    case BuiltinType::String:
      string(std::get<std::string>(s));
      break;
    case BuiltinType::DateTime:
      datetime(std::get<DateTime>(s));
      break;
    case BuiltinType::Guid:
      guid(std::get<Guid>(s));
      break;
    case BuiltinType::ByteString:
      string(std::get<ByteString>(s).data);
      break;
    case BuiltinType::XmlElement:
      string(std::get<XmlElement>(s).data);
      break;
    case BuiltinType::NodeId:
      node_id(std::get<NodeId>(s));
      break;
    case BuiltinType::ExpandedNodeId:
      expanded_node_id(std::get<ExpandedNodeId>(s));
      break;
    case BuiltinType::StatusCode:
      status(std::get<StatusCode>(s));
      break;
    case BuiltinType::QualifiedName:
      qualified_name(std::get<QualifiedName>(s));
      break;
    case BuiltinType::LocalizedText:
      localized_text(std::get<LocalizedText>(s));
      break;
    case BuiltinType::ExtensionObject:
      extension_object(std::get<ExtensionObject>(s));
      break;
    case BuiltinType::DataValue: {
      const auto& p = std::get<std::shared_ptr<DataValue>>(s);
      data_value(p ? *p : DataValue{});
      break;
    }
    case BuiltinType::Variant: {
      const auto& p = std::get<std::shared_ptr<Variant>>(s);
      variant(p ? *p : Variant{});
      break;
    }
    case BuiltinType::DiagnosticInfo: {
      const auto& p = std::get<std::shared_ptr<DiagnosticInfo>>(s);
      diagnostic_info(p ? *p : DiagnosticInfo{});
      break;
    }
  }
}

void Writer::variant(const Variant& v) {
  auto type = static_cast<std::uint8_t>(v.type());
  if (!v.is_array()) {
    u8(type);
    scalar(v.type(), v.scalar());
    return;
  }
  std::uint8_t mask = static_cast<std::uint8_t>(type | 0x80 | (v.dimensions().empty() ? 0 : 0x40));
  u8(mask);
  i32(static_cast<std::int32_t>(v.elements().size()));
  for (const auto& e : v.elements()) scalar(v.type(), e);
  if (!v.dimensions().empty()) {
    i32(static_cast<std::int32_t>(v.dimensions().size()));
    for (auto d : v.dimensions()) i32(d);
  }
}

void Writer::data_value(const DataValue& d) {
  std::uint8_t mask = 0;
  if (d.value) mask |= 0x01;
  if (d.status) mask |= 0x02;
  if (d.source_timestamp) mask |= 0x04;
  if (d.server_timestamp) mask |= 0x08;
  if (d.source_picoseconds) mask |= 0x10;
  if (d.server_picoseconds) mask |= 0x20;
  u8(mask);
  if (d.value) variant(*d.value);
  if (d.status) status(*d.status);
  if (d.source_timestamp) datetime(*d.source_timestamp);
  if (d.source_picoseconds) u16(d.source_picoseconds);
  if (d.server_timestamp) datetime(*d.server_timestamp);
  if (d.server_picoseconds) u16(d.server_picoseconds);
}

void Writer::diagnostic_info(const DiagnosticInfo& d) {
  std::uint8_t mask = 0;
  if (d.symbolic_id) mask |= 0x01;
  if (d.namespace_uri) mask |= 0x02;
  if (d.localized_text) mask |= 0x04;
  if (d.locale) mask |= 0x08;
  if (d.additional_info) mask |= 0x10;
  if (d.inner_status) mask |= 0x20;
  if (d.inner) mask |= 0x40;
  u8(mask);
  if (d.symbolic_id) i32(*d.symbolic_id);
  if (d.namespace_uri) i32(*d.namespace_uri);
  if (d.locale) i32(*d.locale);
  if (d.localized_text) i32(*d.localized_text);
  if (d.additional_info) string(*d.additional_info);
  if (d.inner_status) status(*d.inner_status);
  if (d.inner) diagnostic_info(*d.inner);
}

// ---------------------------------------------------------------- Reader

void Reader::fail(std::string_view what) const {
  std::string t(what);
  t += " at byte ";
  t += std::to_string(pos_);
  throw StatusError(status::BadDecodingError, t);
}

void Reader::charge(std::size_t bytes) {
  if (bytes > budget_) fail("decoded message exceeds the memory limit");
  budget_ -= bytes;
}

std::string Reader::string(bool* was_null) {
  std::int32_t n = i32();
  if (was_null) *was_null = n == -1;
  if (n == -1) return {};
  if (n < -1) fail("negative string length");
  auto len = static_cast<std::uint32_t>(n);
  if (len > limits_.max_string_length) fail("string longer than the limit");
  need(len);
  charge(len);
  std::string s(reinterpret_cast<const char*>(data_.data() + pos_), len);
  pos_ += len;
  return s;
}

std::string Reader::string_at_most(std::size_t max, std::uint32_t code, std::string_view what) {
  const std::size_t at = pos_;
  const std::int32_t n = i32();
  if (n > 0 && static_cast<std::size_t>(n) > max)
    throw StatusError(code, std::string(what) + " of " + std::to_string(n) + " bytes, more than " +
                                std::to_string(max) + " (at byte " + std::to_string(at) + ")");
  pos_ = at;
  return string();
}

Guid Reader::guid() {
  Guid g;
  g.data1 = u32();
  g.data2 = u16();
  g.data3 = u16();
  auto r = raw(8);
  std::memcpy(g.data4.data(), r.data(), 8);
  return g;
}

namespace {
NodeId read_node_id_body(Reader& r, std::uint8_t enc) {
  switch (enc & 0x0F) {
    case 0x00:
      return NodeId(0, std::uint32_t{r.u8()});
    case 0x01: {
      std::uint16_t ns = r.u8();
      return NodeId(ns, std::uint32_t{r.u16()});
    }
    case 0x02: {
      std::uint16_t ns = r.u16();
      return NodeId(ns, r.u32());
    }
    case 0x03: {
      std::uint16_t ns = r.u16();
      return NodeId(ns, r.string());
    }
    case 0x04: {
      std::uint16_t ns = r.u16();
      return NodeId(ns, r.guid());
    }
    case 0x05: {
      std::uint16_t ns = r.u16();
      return NodeId(ns, r.byte_string());
    }
    default:
      r.fail("unknown NodeId encoding");
  }
}
}  // namespace

NodeId Reader::node_id() {
  std::uint8_t enc = u8();
  if (enc & 0xF0) fail("unknown NodeId encoding");
  return read_node_id_body(*this, enc);
}

ExpandedNodeId Reader::expanded_node_id() {
  std::uint8_t enc = u8();
  if (enc & 0x30) fail("unknown ExpandedNodeId encoding");
  ExpandedNodeId e;
  e.node = read_node_id_body(*this, enc);
  if (enc & 0x80) e.namespace_uri = string();
  if (enc & 0x40) e.server_index = u32();
  return e;
}

QualifiedName Reader::qualified_name() {
  QualifiedName q;
  q.ns = u16();
  q.name = string();
  return q;
}

LocalizedText Reader::localized_text() {
  std::uint8_t mask = u8();
  if (mask & 0xFC) fail("unknown LocalizedText mask");
  LocalizedText t;
  if (mask & 0x01) t.locale = string();
  if (mask & 0x02) t.text = string();
  return t;
}

ExtensionObject Reader::extension_object() {
  ExtensionObject e;
  e.type_id = node_id();
  e.encoding = u8();
  if (e.encoding > 2) fail("unknown ExtensionObject encoding");
  if (e.encoding != 0) e.body = string();
  return e;
}

std::size_t Reader::array_length(std::size_t min_element_bytes, std::size_t element_size) {
  std::int32_t n = i32();
  if (n == -1 || n == 0) return 0;
  if (n < -1) fail("negative array length");
  auto len = static_cast<std::size_t>(n);
  if (len > limits_.max_array_length) fail("array longer than the limit");
  if (min_element_bytes != 0 && len > remaining() / min_element_bytes)
    fail("array length exceeds the bytes left");
  charge(len * element_size);
  return len;
}

namespace {
// Smallest encoded size of one element of a built-in type, for the array length check.
std::size_t min_size(BuiltinType t) {
  switch (t) {
    case BuiltinType::Boolean:
    case BuiltinType::SByte:
    case BuiltinType::Byte:
    case BuiltinType::LocalizedText:
    case BuiltinType::DataValue:
    case BuiltinType::Variant:
    case BuiltinType::DiagnosticInfo:
      return 1;
    case BuiltinType::Int16:
    case BuiltinType::UInt16:
    case BuiltinType::NodeId:
    case BuiltinType::ExpandedNodeId:
      return 2;
    case BuiltinType::ExtensionObject:
      return 3;
    case BuiltinType::Int32:
    case BuiltinType::UInt32:
    case BuiltinType::Float:
    case BuiltinType::String:
    case BuiltinType::ByteString:
    case BuiltinType::XmlElement:
    case BuiltinType::StatusCode:
      return 4;
    case BuiltinType::QualifiedName:
      return 6;
    case BuiltinType::Int64:
    case BuiltinType::UInt64:
    case BuiltinType::Double:
    case BuiltinType::DateTime:
      return 8;
    case BuiltinType::Guid:
      return 16;
    case BuiltinType::Null:
      return 0;
  }
  return 1;
}
}  // namespace

Scalar Reader::scalar(BuiltinType type) {
  switch (type) {
    case BuiltinType::Null:
      return std::monostate{};
    case BuiltinType::Boolean:
      return boolean();
    case BuiltinType::SByte:
      return i8();
    case BuiltinType::Byte:
      return u8();
    case BuiltinType::Int16:
      return i16();
    case BuiltinType::UInt16:
      return u16();
    case BuiltinType::Int32:
      return i32();
    case BuiltinType::UInt32:
      return u32();
    case BuiltinType::Int64:
      return i64();
    case BuiltinType::UInt64:
      return u64();
    case BuiltinType::Float:
      return f32();
    case BuiltinType::Double:
      return f64();
    case BuiltinType::String:
      return string();
    case BuiltinType::DateTime:
      return datetime();
    case BuiltinType::Guid:
      return guid();
    case BuiltinType::ByteString:
      return ByteString{string()};
    case BuiltinType::XmlElement:
      return XmlElement{string()};
    case BuiltinType::NodeId:
      return node_id();
    case BuiltinType::ExpandedNodeId:
      return expanded_node_id();
    case BuiltinType::StatusCode:
      return status();
    case BuiltinType::QualifiedName:
      return qualified_name();
    case BuiltinType::LocalizedText:
      return localized_text();
    case BuiltinType::ExtensionObject:
      return extension_object();
    case BuiltinType::DataValue: {
      charge(sizeof(DataValue));
      return std::make_shared<DataValue>(data_value());
    }
    case BuiltinType::Variant: {
      charge(sizeof(Variant));
      return std::make_shared<Variant>(variant());
    }
    case BuiltinType::DiagnosticInfo: {
      charge(sizeof(DiagnosticInfo));
      return std::make_shared<DiagnosticInfo>(diagnostic_info());
    }
  }
  fail("unknown built-in type");
}

Variant Reader::variant() {
  DepthGuard guard(*this);
  std::uint8_t mask = u8();
  auto type_id = static_cast<std::uint8_t>(mask & 0x3F);
  if (type_id > 25) fail("unknown Variant type");
  auto type = static_cast<BuiltinType>(type_id);
  bool is_array = (mask & 0x80) != 0;
  bool has_dims = (mask & 0x40) != 0;
  if (!is_array) {
    if (has_dims) fail("Variant dimensions without an array");
    if (type == BuiltinType::Null) return Variant{};
    if (type == BuiltinType::String || type == BuiltinType::ByteString || type == BuiltinType::XmlElement) {
      // A null text (length -1) is no value at all, unlike an empty one: a null Variant.
      bool was_null = false;
      std::string text = string(&was_null);
      if (was_null) return Variant{};
      if (type == BuiltinType::String) return Variant(std::move(text));
      if (type == BuiltinType::ByteString) return Variant(ByteString{std::move(text)});
      return Variant(XmlElement{std::move(text)});
    }
    // Decode straight into the alternative; the constructor keeps the type.
    return Variant(scalar(type));
  }
  if (type == BuiltinType::Null) fail("Variant array of the null type");
  std::size_t n = array_length(min_size(type), sizeof(Scalar));
  std::vector<Scalar> elements;
  elements.reserve(n);
  for (std::size_t i = 0; i < n; ++i) elements.push_back(scalar(type));
  std::vector<std::int32_t> dims;
  if (has_dims) {
    std::size_t nd = array_length(4, sizeof(std::int32_t));
    dims.reserve(nd);
    std::uint64_t product = 1;
    for (std::size_t i = 0; i < nd; ++i) {
      std::int32_t d = i32();
      if (d < 0) fail("negative array dimension");
      product *= static_cast<std::uint64_t>(d);
      if (product > n && d != 0) product = n + 1;  // keep the product from overflowing
      dims.push_back(d);
    }
    if (nd == 0 || product != n) fail("array dimensions do not match the element count");
  }
  return Variant::array(type, std::move(elements), std::move(dims));
}

DataValue Reader::data_value() {
  DepthGuard guard(*this);
  std::uint8_t mask = u8();
  if (mask & 0xC0) fail("unknown DataValue mask");
  DataValue d;
  if (mask & 0x01) d.value = variant();
  if (mask & 0x02) d.status = status();
  if (mask & 0x04) d.source_timestamp = datetime();
  if (mask & 0x10) d.source_picoseconds = u16();
  if (mask & 0x08) d.server_timestamp = datetime();
  if (mask & 0x20) d.server_picoseconds = u16();
  return d;
}

DiagnosticInfo Reader::diagnostic_info() {
  DepthGuard guard(*this);
  std::uint8_t mask = u8();
  if (mask & 0x80) fail("unknown DiagnosticInfo mask");
  DiagnosticInfo d;
  if (mask & 0x01) d.symbolic_id = i32();
  if (mask & 0x02) d.namespace_uri = i32();
  if (mask & 0x08) d.locale = i32();
  if (mask & 0x04) d.localized_text = i32();
  if (mask & 0x10) d.additional_info = string();
  if (mask & 0x20) d.inner_status = status();
  if (mask & 0x40) {
    charge(sizeof(DiagnosticInfo));
    d.inner = std::make_shared<DiagnosticInfo>(diagnostic_info());
  }
  return d;
}

}  // namespace opcua
