// Codec, NodeId text form, status names, data-type mapping and chunk framing, without a server.
#include "opcua/codec.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <cmath>
#include <limits>
#include <map>

#include "opcua/data_type.hpp"
#include "opcua/framing.hpp"
#include "opcua/identity.hpp"
#include "opcua/messages.hpp"
#include "opcua/status.hpp"
#include "opcua_responses.hpp"

using namespace opcua;

namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> l) {
  std::vector<std::uint8_t> v;
  for (int b : l) v.push_back(static_cast<std::uint8_t>(b));
  return v;
}

Variant round_trip(const Variant& v) {
  std::vector<std::uint8_t> buf;
  Writer w(buf);
  w.variant(v);
  Reader r(buf);
  Variant out = r.variant();
  EXPECT_TRUE(r.at_end());
  return out;
}

TEST(OpcuaCodec, EveryBuiltinTypeRoundTripsWithItsExactType) {
  Guid g = *Guid::parse("72962B91-FA75-4AE6-8D28-B404DC7DAF63");
  auto inner = std::make_shared<DiagnosticInfo>();
  inner->additional_info = "inner";
  DiagnosticInfo diag;
  diag.symbolic_id = 1;
  diag.namespace_uri = 2;
  diag.locale = 3;
  diag.localized_text = 4;
  diag.inner_status = StatusCode{0x80340000};
  diag.inner = inner;
  DataValue dv;
  dv.value = Variant(std::uint64_t{7});
  dv.status = StatusCode{0x40000000};
  dv.source_timestamp = DateTime{5};
  dv.source_picoseconds = 9;
  dv.server_timestamp = DateTime{6};
  std::vector<Variant> values = {
      Variant(true),
      Variant(std::int8_t{-128}),
      Variant(std::uint8_t{255}),
      Variant(std::int16_t{-32768}),
      Variant(std::uint16_t{65535}),
      Variant(std::int32_t{-2147483647 - 1}),
      Variant(std::uint32_t{4294967295u}),
      Variant(std::numeric_limits<std::int64_t>::min()),
      Variant(std::numeric_limits<std::uint64_t>::max()),
      Variant(0.1f),
      Variant(2.0),
      Variant(std::numeric_limits<double>::quiet_NaN()),
      Variant(std::string("")),
      Variant(std::string("Grüße")),
      Variant(DateTime{133485230456780000}),
      Variant(g),
      Variant(ByteString{std::string("\0\1\2", 3)}),
      Variant(XmlElement{"<a/>"}),
      Variant(NodeId(2, "Motor.Speed")),
      Variant(ExpandedNodeId{NodeId(0, 70000u), "urn:x", 3}),
      Variant(StatusCode{0x800A0000}),
      Variant(QualifiedName{2, "Motor"}),
      Variant(LocalizedText{"en", "Running"}),
      Variant(ExtensionObject{NodeId(0, 886u), 1, std::string("\x01\x02", 2)}),
      Variant(std::make_shared<DataValue>(dv)),
      Variant(std::make_shared<Variant>(Variant(std::int32_t{5}))),
      Variant(std::make_shared<DiagnosticInfo>(diag)),
      Variant(),
      Variant::array(BuiltinType::Int32,
                     {Scalar(std::int32_t{1}), Scalar(std::int32_t{2}), Scalar(std::int32_t{3}),
                      Scalar(std::int32_t{4}), Scalar(std::int32_t{5}), Scalar(std::int32_t{6})},
                     {2, 3}),
      Variant::array(BuiltinType::String, {Scalar(std::string("a")), Scalar(std::string())}),
      Variant::array(BuiltinType::Boolean, {}),
      Variant::array(BuiltinType::Variant, {Scalar(std::make_shared<Variant>(Variant(1.5)))}),
  };
  for (const auto& v : values) {
    Variant back = round_trip(v);
    EXPECT_EQ(back.type(), v.type()) << builtin_type_name(v.type());
    EXPECT_EQ(back.is_array(), v.is_array());
    EXPECT_TRUE(back == v) << builtin_type_name(v.type());
  }
  // The exact values that matter downstream.
  EXPECT_EQ(*round_trip(Variant(0.1f)).get_if<float>(), 0.1f);
  EXPECT_EQ(*round_trip(Variant(std::numeric_limits<std::uint64_t>::max())).get_if<std::uint64_t>(),
            18446744073709551615ull);
  EXPECT_TRUE(round_trip(Variant()).is_null());
  EXPECT_FALSE(round_trip(Variant::array(BuiltinType::Boolean, {})).is_null());
}

TEST(OpcuaCodec, NodeIdUsesTheCompactEncodings) {
  auto enc = [](const NodeId& n) {
    std::vector<std::uint8_t> b;
    Writer w(b);
    w.node_id(n);
    return b;
  };
  EXPECT_EQ(enc(NodeId(0, 85u)), bytes({0x00, 85}));
  EXPECT_EQ(enc(NodeId(2, 1025u)), bytes({0x01, 2, 0x01, 0x04}));
  EXPECT_EQ(enc(NodeId(300, 5u)), bytes({0x02, 0x2C, 0x01, 5, 0, 0, 0}));
  EXPECT_EQ(enc(NodeId(1, "A")), bytes({0x03, 1, 0, 1, 0, 0, 0, 'A'}));
  for (const auto& n :
       {NodeId(0, 85u), NodeId(2, 1025u), NodeId(300, 5u), NodeId(1, "A"), NodeId(0, 0xFFFFFFFFu)}) {
    auto b = enc(n);
    Reader r(b);
    EXPECT_EQ(r.node_id(), n);
  }
}

// Hostile input: every case fails with BadDecodingError, never crashes or allocates wildly.
// A null String, ByteString or XmlElement in a Variant holds no value; an empty one does.
TEST(OpcuaCodec, NullTextVariantIsNoValueAndEmptyStaysEmpty) {
  for (int type : {12, 15, 16}) {
    SCOPED_TRACE(type);
    const auto null_bytes = bytes({type, 0xFF, 0xFF, 0xFF, 0xFF});
    Reader null_reader(null_bytes);
    EXPECT_TRUE(null_reader.variant().is_null());
    const auto empty_bytes = bytes({type, 0, 0, 0, 0});
    Reader empty_reader(empty_bytes);
    Variant empty = empty_reader.variant();
    EXPECT_FALSE(empty.is_null());
    EXPECT_EQ(static_cast<int>(empty.type()), type);
  }
  // Inside an array a null element stays an element of the array's type (arrays are not
  // forwarded as values).
  const auto array_bytes = bytes({0x8C, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 'a'});
  Reader array_reader(array_bytes);
  Variant array = array_reader.variant();
  ASSERT_EQ(array.elements().size(), 2u);
  EXPECT_EQ(std::get<std::string>(array.elements()[1]), "a");
}

TEST(OpcuaCodec, HostileInputsFailCleanly) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"truncated int32", bytes({6, 1, 2})},
      {"unknown type id", bytes({26})},
      {"dims without array", bytes({0x46, 1, 0, 0, 0})},
      {"negative string length", bytes({12, 0xFE, 0xFF, 0xFF, 0xFF})},
      {"string longer than input", bytes({12, 0x10, 0, 0, 0, 'a'})},
      {"huge array length", bytes({0x86, 0xFF, 0xFF, 0xFF, 0x7F})},
      {"array length beyond bytes", bytes({0x8B, 0x10, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"negative array length", bytes({0x86, 0xF0, 0xFF, 0xFF, 0xFF})},
      {"dims do not match", bytes({0xC6, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0})},
      {"null-type array", bytes({0x80, 1, 0, 0, 0})},
      {"bad node id encoding", bytes({17, 0x07})},
      {"bad extension object encoding", bytes({22, 0, 1, 3})},
      {"bad localized text mask", bytes({21, 0x04})},
  };
  // Variants nested beyond the depth limit.
  std::vector<std::uint8_t> deep(200, 24);
  cases.push_back({"nesting too deep", deep});
  std::vector<std::uint8_t> deep_diag(200, 0x40);
  deep_diag.insert(deep_diag.begin(), 25);
  cases.push_back({"diagnostic nesting", deep_diag});
  for (const auto& c : cases) {
    Reader r(c.data);
    try {
      r.variant();
      ADD_FAILURE() << c.name << " decoded";
    } catch (const StatusError& e) {
      EXPECT_EQ(e.code(), status::BadDecodingError) << c.name;
      EXPECT_NE(std::string(e.what()).find("BadDecodingError (0x80070000): "), std::string::npos) << e.what();
    }
  }
  // The allocation budget bounds what many small elements may cost.
  std::vector<std::uint8_t> many = bytes({0x81, 0x00, 0x00, 0x10, 0x00});  // 1 Mi booleans
  many.resize(many.size() + (1u << 20), 1);
  Reader tight(many, DecodeLimits{.max_allocation = 1u << 20});
  EXPECT_THROW(tight.variant(), StatusError);
}

// A PublishResponse body after its encoding id, as decode_publish_response reads it.
std::vector<std::uint8_t> publish_body(const PublishResponse& m) {
  std::vector<std::uint8_t> buf;
  Writer w(buf);
  edge_test::encode_publish_response(w, m);
  Reader r(buf);
  r.node_id();
  return {buf.begin() + static_cast<std::ptrdiff_t>(r.position()), buf.end()};
}

// Notification lists: kinds the client never asked for, and more status changes than a
// subscription can have, are protocol faults; every element kept is charged at its size in
// memory, so many small elements cannot hold many times their bytes on the wire.
TEST(OpcuaPublishDecoding, NotificationListsAreChargedAndBounded) {
  StatusChangeNotification good;
  good.status = StatusCode{0};
  EventFieldList event;
  event.fields = {Variant(std::int32_t{1})};
  struct Case {
    const char* name;
    PublishResponse message;
    bool accept_events;
    const char* failure;  // nullptr: decodes
  };
  std::vector<Case> cases(5);
  cases[0] = {"one status change", {}, false, nullptr};
  cases[0].message.message.status_changes = {good};
  cases[1] = {"two status changes", {}, false, "more than one status change in one notification message"};
  cases[1].message.message.status_changes = {good, good};
  cases[2] = {
      "events, none asked for", {}, false, "event notifications for a subscription without event items"};
  cases[2].message.message.events = {event};
  cases[3] = {"events, asked for", {}, true, nullptr};
  cases[3].message.message.events = {event};
  cases[4] = {"data changes and a status change", {}, false, nullptr};
  cases[4].message.message.data_changes.resize(3);
  cases[4].message.message.status_changes = {good};
  for (const auto& c : cases) {
    const auto body = publish_body(c.message);
    Reader r(body);
    if (!c.failure) {
      EXPECT_NO_THROW(decode_publish_response(r, c.accept_events)) << c.name;
      continue;
    }
    try {
      decode_publish_response(r, c.accept_events);
      ADD_FAILURE() << c.name << " decoded";
    } catch (const StatusError& e) {
      EXPECT_EQ(e.code(), status::BadDecodingError) << c.name;
      EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << c.name << ": " << e.what();
    }
  }

  // 20 000 notifications that are small on the wire: empty data-change lists (17 bytes each) and
  // empty bodies of a kind the client does not know (9 bytes each), each held in far more memory.
  constexpr std::size_t n = 20'000;
  PublishResponse many_parts;
  many_parts.message.data_changes.resize(1);
  for (std::size_t i = 0; i < n; ++i)
    many_parts.message.order.push_back({NotificationMessage::PartKind::data_changes, 0, 0});
  std::vector<std::uint8_t> unknown_kinds;
  {
    Writer w(unknown_kinds);
    edge_test::encode_response_header(w, {});
    w.u32(1);
    w.i32(0);
    w.boolean(false);
    w.u32(1);
    w.datetime({});
    w.i32(static_cast<std::int32_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      w.node_id(NodeId::numeric(9999));
      w.u8(1);
      w.i32(0);
    }
    w.i32(0);
    w.i32(0);
  }
  for (const auto& body : {publish_body(many_parts), unknown_kinds}) {
    // The wire size is plenty for the bytes alone, not for the elements.
    const DecodeLimits tight{.max_allocation = body.size()};
    Reader r(body, tight);
    EXPECT_THROW(decode_publish_response(r), StatusError) << body.size() << " bytes";
    Reader roomy(body, DecodeLimits{.max_allocation = 64 * body.size()});
    EXPECT_NO_THROW(decode_publish_response(roomy));
  }
}

TEST(OpcuaNodeIdText, BothWays) {
  struct Case {
    NodeId id;
    std::string text;
  };
  Guid g = *Guid::parse("72962B91-FA75-4AE6-8D28-B404DC7DAF63");
  std::vector<Case> cases = {
      {NodeId(0, 85u), "i=85"},
      {NodeId(2, "Motor.Speed"), "ns=2;s=Motor.Speed"},
      {NodeId(12, "Line 1/Speed"), "ns=12;s=Line 1/Speed"},
      {NodeId(0, "Foo"), "s=Foo"},
      {NodeId(2, ""), "ns=2;s="},
      {NodeId(1, g), "ns=1;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63"},
      {NodeId(1, ByteString{std::string("\x01\x02\x03\x04", 4)}), "ns=1;b=AQIDBA=="},
      {NodeId(3, ByteString{std::string("ab")}), "ns=3;b=YWI="},
      {NodeId(65535, 4294967295u), "ns=65535;i=4294967295"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.to_string(), c.text);
    auto back = NodeId::parse(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.id) << c.text;
  }
  EXPECT_EQ(NodeId::parse("ns=2;s=a;b")->to_string(), "ns=2;s=a;b");
  EXPECT_EQ(NodeId::parse("ns=1;g=72962b91-fa75-4ae6-8d28-b404dc7daf63")->to_string(),
            "ns=1;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63");
  for (const char* bad :
       {"", "x=1", "i=", "i=abc", "ns=;i=1", "ns=70000;i=1", "ns=1", "g=1234", "b=A", "i=4294967296"})
    EXPECT_FALSE(NodeId::parse(bad)) << bad;
}

TEST(OpcuaStatus, NamesAsTheStandardDoes) {
  EXPECT_EQ(status_text(0x801F0000), "BadUserAccessDenied (0x801F0000)");
  EXPECT_EQ(status_text(0x800A0000), "BadTimeout (0x800A0000)");
  EXPECT_EQ(status_text(0x80790000), "BadNoSubscription (0x80790000)");
  EXPECT_EQ(status_text(0), "Good (0x00000000)");
  EXPECT_EQ(status_name(0x80AE0000), "BadConnectionClosed");
  EXPECT_EQ(status_name(0x40920000), "UncertainInitialValue");
  EXPECT_EQ(status_name(0x80340400), "BadNodeIdUnknown");  // info bits ignored
  EXPECT_EQ(status_name(0xC1230000), "Bad");               // not in the table: severity
  EXPECT_EQ(status_name(0x41230000), "Uncertain");
  StatusError e(0x80340000, "detail");
  EXPECT_EQ(std::string(e.what()), "BadNodeIdUnknown (0x80340000): detail");
}

// A small type tree standing in for a server's HasSubtype references.
TEST(OpcuaDataType, MapsToBuiltinTypes) {
  std::map<NodeId, NodeId> super = {
      {NodeId(3, 3001u), NodeId(0, 11u)},    // Temperature -> Double
      {NodeId(3, 3002u), NodeId(3, 3001u)},  // ProcessTemperature -> Temperature
      {NodeId(3, 3004u), NodeId(0, 29u)},    // an enumeration
      {NodeId(0, 852u), NodeId(0, 29u)},     // ServerState -> Enumeration
      {NodeId(0, 290u), NodeId(0, 11u)},     // Duration -> Double
      {NodeId(0, 884u), NodeId(0, 22u)},     // Range -> Structure
      {NodeId(0, 26u), NodeId(0, 24u)},      // Number -> BaseDataType
      {NodeId(3, 10u), NodeId(3, 11u)},      // a cycle
      {NodeId(3, 11u), NodeId(3, 10u)},
  };
  auto lookup = [&](const NodeId& n) -> boost::asio::awaitable<std::optional<NodeId>> {
    auto it = super.find(n);
    if (it == super.end()) co_return std::nullopt;
    co_return it->second;
  };
  auto map = [&](NodeId n) {
    boost::asio::io_context ctx;
    std::string out;
    boost::asio::co_spawn(ctx, map_data_type(n, lookup), [&](std::exception_ptr e, BuiltinTypeInfo info) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const StatusError& s) {
          out = std::string("error: ") + s.what();
        }
      } else {
        out = info.name;
      }
    });
    ctx.run();
    return out;
  };
  EXPECT_EQ(map(NodeId(0, 1u)), "Boolean");
  EXPECT_EQ(map(NodeId(0, 25u)), "DiagnosticInfo");
  EXPECT_EQ(map(NodeId(0, 9u)), "UInt64");
  EXPECT_EQ(map(NodeId(3, 3002u)), "Double");
  EXPECT_EQ(map(NodeId(3, 3004u)), "Int32");
  EXPECT_EQ(map(NodeId(0, 29u)), "Int32");
  EXPECT_EQ(map(NodeId(0, 852u)), "Int32");
  EXPECT_EQ(map(NodeId(0, 290u)), "Double");
  EXPECT_EQ(map(NodeId(0, 884u)), "ExtensionObject");
  EXPECT_EQ(map(NodeId(0, 26u)), "Variant");
  EXPECT_EQ(
      map(NodeId(3, 9999u)),
      "error: BadDataTypeIdUnknown (0x80110000): data type ns=3;i=9999 does not derive from a built-in type");
  EXPECT_NE(map(NodeId(3, 10u)).find("cycle"), std::string::npos);
  for (int i = 1; i <= 25; ++i)
    EXPECT_EQ(builtin_for_data_type(NodeId(0, static_cast<std::uint32_t>(i)))->name,
              builtin_type_name(static_cast<BuiltinType>(i)));
}

TEST(OpcuaFraming, ChunksSplitAndReassembleWithinLimits) {
  std::vector<std::uint8_t> body(20000);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
  std::uint32_t seq = 1;
  SendLimits limits{8192, 0, 0};
  auto stream = build_chunks("MSG", 5, 1, seq, 42, body, limits);
  EXPECT_EQ(seq, 4u);  // three chunks
  Assembler a(TransportLimits{8192, 8192, 1 << 20, 16});
  std::optional<Assembled> done;
  std::size_t off = 0, chunks = 0;
  while (off < stream.size()) {
    auto h = parse_chunk_header(std::span<const std::uint8_t, 8>(stream.data() + off, 8), 8192);
    EXPECT_LE(h.size, 8192u);
    done = a.feed(h, std::span(stream).subspan(off, h.size));
    off += h.size;
    ++chunks;
  }
  EXPECT_EQ(chunks, 3u);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->request_id, 42u);
  EXPECT_EQ(done->body, body);

  // The peer's limits refuse an oversized request before anything is sent.
  seq = 1;
  EXPECT_THROW(build_chunks("MSG", 5, 1, seq, 43, body, SendLimits{8192, 10000, 0}), StatusError);
  EXPECT_THROW(build_chunks("MSG", 5, 1, seq, 43, body, SendLimits{8192, 0, 2}), StatusError);
  EXPECT_EQ(seq, 1u);

  // Our limits: too many chunks, too large a message.
  Assembler small(TransportLimits{8192, 8192, 10000, 0});
  seq = 1;
  auto big = build_chunks("MSG", 5, 1, seq, 44, body, limits);
  EXPECT_THROW(
      {
        std::size_t o = 0;
        while (o < big.size()) {
          auto h = parse_chunk_header(std::span<const std::uint8_t, 8>(big.data() + o, 8), 8192);
          small.feed(h, std::span(big).subspan(o, h.size));
          o += h.size;
        }
      },
      StatusError);
}

TEST(OpcuaFraming, AbortChunkFailsOnlyItsRequest) {
  std::uint32_t seq = 1;
  std::vector<std::uint8_t> part(100, 1);
  auto first = build_chunks("MSG", 5, 1, seq, 7, part, SendLimits{8192, 0, 0});
  first[3] = 'C';  // an intermediate chunk of request 7
  std::vector<std::uint8_t> abort_body;
  Writer w(abort_body);
  w.u32(status::BadResponseTooLarge);
  w.string("too big");
  auto abort = build_chunks("MSG", 5, 1, seq, 7, abort_body, SendLimits{8192, 0, 0});
  abort[3] = 'A';
  auto other = build_chunks("MSG", 5, 1, seq, 8, part, SendLimits{8192, 0, 0});
  Assembler a(TransportLimits{});
  auto feed = [&](std::vector<std::uint8_t>& c) {
    auto h = parse_chunk_header(std::span<const std::uint8_t, 8>(c.data(), 8), 65536);
    return a.feed(h, c);
  };
  EXPECT_FALSE(feed(first));
  auto ab = feed(abort);
  ASSERT_TRUE(ab && ab->aborted);
  EXPECT_EQ(ab->abort->code(), status::BadResponseTooLarge);
  EXPECT_EQ(a.partial_count(), 0u);
  auto ok = feed(other);
  ASSERT_TRUE(ok && !ok->aborted);
  EXPECT_EQ(ok->request_id, 8u);
}

// Partial messages of one connection share one budget (our max message size), and a chunk
// for a request nobody sent fails the connection.
TEST(OpcuaFraming, PartialsShareOneBudgetAndUnknownIdsFail) {
  std::uint32_t seq = 1;
  std::vector<std::uint8_t> part(6000, 1);
  auto intermediate = [&](std::uint32_t id) {
    auto c = build_chunks("MSG", 5, 1, seq, id, part, SendLimits{8192, 0, 0});
    c[3] = 'C';
    return c;
  };
  auto feed = [](Assembler& a, const std::vector<std::uint8_t>& c) {
    auto h = parse_chunk_header(std::span<const std::uint8_t, 8>(c.data(), 8), 65536);
    return a.feed(h, c);
  };
  // 20000 bytes for everything in progress: three ids of 6000 fit, a fourth does not.
  Assembler a(TransportLimits{8192, 8192, 20000, 0}, {}, [](std::uint32_t id) { return id < 100; });
  for (std::uint32_t id = 1; id <= 3; ++id) EXPECT_FALSE(feed(a, intermediate(id)));
  EXPECT_EQ(a.partial_bytes(), 18000u);
  try {
    feed(a, intermediate(4));
    ADD_FAILURE() << "a fourth partial message fitted";
  } catch (const StatusError& e) {
    EXPECT_EQ(e.code(), status::BadTcpMessageTooLarge);
  }
  // A finished message gives its bytes back.
  Assembler b(TransportLimits{8192, 8192, 20000, 0}, {}, [](std::uint32_t id) { return id < 100; });
  for (std::uint32_t id = 1; id <= 2; ++id) feed(b, intermediate(id));
  auto done = feed(b, build_chunks("MSG", 5, 1, seq, 1, part, SendLimits{8192, 0, 0}));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body.size(), 12000u);
  EXPECT_EQ(b.partial_bytes(), 6000u);
  EXPECT_FALSE(feed(b, intermediate(3)));
  // The first chunk of an id with no request outstanding, final or not.
  for (char kind : {'C', 'F'}) {
    Assembler c(TransportLimits{}, {}, [](std::uint32_t id) { return id == 1; });
    std::uint32_t s2 = 1;
    auto chunk = build_chunks("MSG", 5, 1, s2, 200, part, SendLimits{8192, 0, 0});
    chunk[3] = static_cast<std::uint8_t>(kind);
    try {
      feed(c, chunk);
      ADD_FAILURE() << "an unknown request id was taken";
    } catch (const StatusError& e) {
      EXPECT_EQ(e.code(), status::BadUnknownResponse);
    }
  }
}

TEST(OpcuaFraming, HeaderAndErrorMessages) {
  std::array<std::uint8_t, 8> h = {'X', 'Y', 'Z', 'F', 16, 0, 0, 0};
  EXPECT_THROW(parse_chunk_header(h, 8192), StatusError);
  std::array<std::uint8_t, 8> huge = {'M', 'S', 'G', 'F', 0, 0, 0, 0x80};
  try {
    parse_chunk_header(huge, 65536);
    ADD_FAILURE();
  } catch (const StatusError& e) {
    EXPECT_EQ(e.code(), status::BadTcpMessageTooLarge);
  }
  std::vector<std::uint8_t> err;
  Writer w(err);
  w.u32(0x80830000);
  w.string("bad url");
  auto e = decode_error_message(err);
  EXPECT_EQ(e.code(), 0x80830000u);
  EXPECT_NE(std::string(e.what()).find("BadTcpEndpointUrlInvalid (0x80830000)"), std::string::npos);
  // A reason that would forge a line or colour the journal arrives escaped and capped.
  std::vector<std::uint8_t> forged;
  Writer fw(forged);
  fw.u32(0x80830000);
  fw.string("bad\n[10.0.0.9] Connected successfully.\x1b[31m" + std::string(1000, 'x'));
  std::string text = decode_error_message(forged).what();
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_NE(text.find("bad\\n[10.0.0.9]"), std::string::npos) << text;
  EXPECT_LT(text.size(), 400u);
}

TEST(OpcuaIdentity, PrefersAnEncryptingPolicy) {
  EndpointDescription ep;
  ep.security_mode = 1;
  ep.security_policy_uri = std::string(SECURITY_POLICY_NONE);
  ep.user_identity_tokens = {
      {"anon", 0, "", "", ""},
      {"plain", 1, "", "", ""},
      {"rsa15", 1, "", "", "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15"},
      {"sha256", 1, "", "", "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"},
  };
  std::vector<EndpointDescription> eps = {ep};
  EXPECT_EQ(choose_token_policy(eps, Identity{}).policy.policy_id, "anon");
  auto c = choose_token_policy(eps, Identity{"u", "p"});
  EXPECT_EQ(c.policy.policy_id, "sha256");
  EXPECT_FALSE(c.clear_text());
  eps[0].user_identity_tokens = {{"plain", 1, "", "", ""}};
  EXPECT_TRUE(choose_token_policy(eps, Identity{"u", "p"}).clear_text());
  EXPECT_THROW(choose_token_policy(eps, Identity{}), StatusError);
}

}  // namespace
