#pragma once
// Binary encoding of the built-in types (little-endian, OPC UA binary mapping).
//
// Writer appends to a byte buffer. Reader treats every byte as hostile: every read is bounds
// checked, nesting depth is limited, array lengths are checked against the bytes left and a
// limit, and all memory that decoding may allocate is charged against a budget. Any violation
// throws StatusError(BadDecodingError) with a text that says what was wrong and where; decoding
// never reads outside its input and never allocates without bound. Plain values, no threads.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/status.hpp"
#include "opcua/types.hpp"

namespace opcua {

struct DecodeLimits {
  std::uint32_t max_depth = 32;                 // nesting of Variant/DataValue/DiagnosticInfo
  std::uint32_t max_array_length = 1u << 20;    // elements of any one array
  std::uint32_t max_string_length = 16u << 20;  // bytes of any one String/ByteString
  // Total bytes decoding may allocate per message; a client caps it further at a small multiple
  // of its max message size.
  std::size_t max_allocation = 64u << 20;
};

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::vector<std::uint8_t>& out) : out_(&out) {}
  std::vector<std::uint8_t>& bytes() { return *out_; }
  std::size_t size() const { return out_->size(); }

  void u8(std::uint8_t v) { out_->push_back(v); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void i8(std::int8_t v) { u8(static_cast<std::uint8_t>(v)); }
  void u16(std::uint16_t v) { raw_le(v); }
  void i16(std::int16_t v) { raw_le(static_cast<std::uint16_t>(v)); }
  void u32(std::uint32_t v) { raw_le(v); }
  void i32(std::int32_t v) { raw_le(static_cast<std::uint32_t>(v)); }
  void u64(std::uint64_t v) { raw_le(v); }
  void i64(std::int64_t v) { raw_le(static_cast<std::uint64_t>(v)); }
  void f32(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    raw_le(b);
  }
  void f64(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, 8);
    raw_le(b);
  }
  void string(std::string_view s);
  void null_string() { i32(-1); }
  void raw(const void* p, std::size_t n) {
    auto* b = static_cast<const std::uint8_t*>(p);
    out_->insert(out_->end(), b, b + n);
  }
  void byte_string(const ByteString& b) { string(b.data); }
  void datetime(DateTime d) { i64(d.ticks); }
  void guid(const Guid& g);
  void node_id(const NodeId& n);
  void expanded_node_id(const ExpandedNodeId& n);
  void status(StatusCode s) { u32(s.value); }
  void qualified_name(const QualifiedName& q);
  void localized_text(const LocalizedText& t);
  void extension_object(const ExtensionObject& e);
  void variant(const Variant& v);
  void data_value(const DataValue& d);
  void diagnostic_info(const DiagnosticInfo& d);
  void scalar(BuiltinType type, const Scalar& s);

  template <class T, class F>
  void array(const std::vector<T>& items, F&& each) {
    i32(static_cast<std::int32_t>(items.size()));
    for (const auto& it : items) each(*this, it);
  }

  // Overwrites 4 bytes at `pos` (for sizes known only at the end).
  void patch_u32(std::size_t pos, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) (*out_)[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }

 private:
  template <class U>
  void raw_le(U v) {
    for (std::size_t i = 0; i < sizeof(U); ++i) out_->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> own_;
  std::vector<std::uint8_t>* out_ = &own_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data, const DecodeLimits& limits = {})
      : data_(data), limits_(limits), budget_(limits.max_allocation) {}

  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  std::size_t position() const noexcept { return pos_; }
  bool at_end() const noexcept { return pos_ == data_.size(); }
  [[noreturn]] void fail(std::string_view what) const;
  // Charges `bytes` of memory that the caller is about to allocate.
  void charge(std::size_t bytes);
  // The memory charged so far: about what the decoded values hold.
  std::size_t charged() const noexcept { return limits_.max_allocation - budget_; }

  std::uint8_t u8() {
    need(1);
    return data_[pos_++];
  }
  bool boolean() { return u8() != 0; }
  std::int8_t i8() { return static_cast<std::int8_t>(u8()); }
  std::uint16_t u16() { return raw_le<std::uint16_t>(); }
  std::int16_t i16() { return static_cast<std::int16_t>(raw_le<std::uint16_t>()); }
  std::uint32_t u32() { return raw_le<std::uint32_t>(); }
  std::int32_t i32() { return static_cast<std::int32_t>(raw_le<std::uint32_t>()); }
  std::uint64_t u64() { return raw_le<std::uint64_t>(); }
  std::int64_t i64() { return static_cast<std::int64_t>(raw_le<std::uint64_t>()); }
  float f32() {
    auto b = raw_le<std::uint32_t>();
    float v;
    std::memcpy(&v, &b, 4);
    return v;
  }
  double f64() {
    auto b = raw_le<std::uint64_t>();
    double v;
    std::memcpy(&v, &b, 8);
    return v;
  }
  // A null String reads as empty; `was_null` tells them apart where it matters.
  std::string string(bool* was_null = nullptr);
  ByteString byte_string() { return ByteString{string()}; }
  // A String or ByteString of at most `max` bytes: a longer one is refused from its length
  // prefix, before any of its bytes is read or copied, with StatusError(`code`) naming `what`.
  std::string string_at_most(std::size_t max, std::uint32_t code, std::string_view what);
  ByteString byte_string_at_most(std::size_t max, std::uint32_t code, std::string_view what) {
    return ByteString{string_at_most(max, code, what)};
  }
  std::span<const std::uint8_t> raw(std::size_t n) {
    need(n);
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  void skip(std::size_t n) { raw(n); }
  DateTime datetime() { return {i64()}; }
  Guid guid();
  NodeId node_id();
  ExpandedNodeId expanded_node_id();
  StatusCode status() { return {u32()}; }
  QualifiedName qualified_name();
  LocalizedText localized_text();
  ExtensionObject extension_object();
  Variant variant();
  DataValue data_value();
  DiagnosticInfo diagnostic_info();
  Scalar scalar(BuiltinType type);

  // Array length: -1 (null) and 0 give 0; checked against the bytes left (each element
  // takes at least `min_element_bytes`) and the array limit; charges `element_size` each.
  std::size_t array_length(std::size_t min_element_bytes, std::size_t element_size);

  template <class T, class F>
  std::vector<T> array(F&& each, std::size_t min_element_bytes = 1) {
    std::size_t n = array_length(min_element_bytes, sizeof(T));
    std::vector<T> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(each(*this));
    return out;
  }

  // Nesting guard for recursive types.
  struct DepthGuard {
    Reader& r;
    explicit DepthGuard(Reader& rd) : r(rd) {
      if (++r.depth_ > r.limits_.max_depth) r.fail("nesting too deep");
    }
    ~DepthGuard() { --r.depth_; }
  };

 private:
  void need(std::size_t n) const {
    if (n > remaining()) fail("message ends early");
  }
  template <class U>
  U raw_le() {
    need(sizeof(U));
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i)
      v |= static_cast<U>(static_cast<U>(data_[pos_ + i]) << (8 * i));
    pos_ += sizeof(U);
    return v;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  DecodeLimits limits_;
  std::size_t budget_;
  std::uint32_t depth_ = 0;
};

}  // namespace opcua
