// Socket-free parts of the link: URL, WebSocket framing, Engine.IO/Socket.IO packets, the
// outgoing queue and the back-off sequence.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <set>

#include "sio/backoff.hpp"
#include "sio/engine_packet.hpp"
#include "sio/outbox.hpp"
#include "sio/server_link.hpp"
#include "sio/url.hpp"
#include "sio/websocket_codec.hpp"

namespace {

using namespace std::chrono_literals;
using sio::eio::Packet;

// One row of the parsing table: an input URL and each part the parser must yield. The host is
// expected lower-cased and without IPv6 brackets, while the brackets return in the Host header.
struct UrlCase {
  const char* url;
  bool secure;
  const char* host;
  int port;
  const char* host_header;
  // The URL's path becomes a prefix without its trailing slash, its query follows the two fixed
  // parameters after an '&', and its fragment is dropped, so "/a/b?token=x&y=1#frag" ends in
  // "&token=x&y=1".
  const char* target;
};

TEST(ServerUrl, ParsesSchemesPortsPrefixesAndQueries) {
  const UrlCase cases[] = {
      {"http://example.com", false, "example.com", 80, "example.com",
       "/socket.io/?EIO=4&transport=websocket"},
      {"ws://Example.COM:3000/", false, "example.com", 3000, "example.com:3000",
       "/socket.io/?EIO=4&transport=websocket"},
      {"https://h", true, "h", 443, "h", "/socket.io/?EIO=4&transport=websocket"},
      {"WSS://h:443/app/", true, "h", 443, "h", "/app/socket.io/?EIO=4&transport=websocket"},
      {"http://10.0.0.5:8080/a/b?token=x&y=1#frag", false, "10.0.0.5", 8080, "10.0.0.5:8080",
       "/a/b/socket.io/?EIO=4&transport=websocket&token=x&y=1"},
      {"http://h:80?k=v", false, "h", 80, "h", "/socket.io/?EIO=4&transport=websocket&k=v"},
      {"https://[::1]:8443/x", true, "::1", 8443, "[::1]:8443", "/x/socket.io/?EIO=4&transport=websocket"},
      {"http://[fe80::1]", false, "fe80::1", 80, "[fe80::1]", "/socket.io/?EIO=4&transport=websocket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto u = sio::parse_server_url(c.url);
    EXPECT_EQ(u.secure, c.secure);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.host_header(), c.host_header);
    EXPECT_EQ(u.websocket_target(), c.target);
  }
}

// Each row pairs a URL with a fragment of the expected reason. The ports 0 and 65536 sit one step
// outside the valid range on either side.
TEST(ServerUrl, RejectsUnusableUrlsWithReadableText) {
  const std::pair<const char*, const char*> bad[] = {
      {"", "empty"},
      {"example.com:3000", "no scheme"},
      {"ftp://h", "unsupported scheme 'ftp'"},
      {"http://", "no host"},
      {"http://:80", "no host"},
      {"http://h:", "empty port"},
      {"http://h:0", "port out of range"},
      {"http://h:65536", "port out of range"},
      {"http://h:12ab", "invalid port"},
      {"http://user:pw@h", "credentials"},
      {"http://[::1", "unterminated IPv6"},
      {"http://h h", "blanks"},
      {"http://h\xC3\xA9/", "invalid host name"},
  };
  for (const auto& [url, text] : bad) {
    SCOPED_TRACE(url);
    try {
      sio::parse_server_url(url);
      // A non-fatal failure, so one URL accepted by mistake does not hide the results of the rows
      // after it.
      ADD_FAILURE() << "accepted";
    } catch (const sio::LinkError& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("unusable server URL"), std::string::npos) << e.what();
    }
  }
  // Credentials never appear in the text.
  try {
    sio::parse_server_url("http://user:secret@h");
  } catch (const sio::LinkError& e) {
    EXPECT_NE(std::string(e.what()).find("user credentials"), std::string::npos);
  }
}

// Decodes what a client frame carries, as a server would (unmasking).
std::pair<int, std::string> server_view(const std::string& frame) {
  // Read as unsigned bytes: a plain char above 0x7F could be negative, and the shifts and ORs
  // below would then spread its sign bits through the length.
  const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
  EXPECT_TRUE(p[0] & 0x80);
  EXPECT_TRUE(p[1] & 0x80) << "client frames are masked";
  // The low seven bits hold the length itself up to 125. The value 126 announces a 16-bit length
  // and 127 a 64-bit one, both big-endian, and h moves to where the mask key starts.
  std::uint64_t len = p[1] & 0x7F;
  std::size_t h = 2;
  if (len == 126) {
    len = (p[2] << 8) | p[3];
    h = 4;
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
    h = 10;
  }
  // Header, four mask bytes and payload must make up the whole frame, so neither missing nor
  // surplus bytes pass unnoticed.
  EXPECT_EQ(frame.size(), h + 4 + len);
  std::string payload = frame.substr(h + 4);
  // Undoes the mask by XOR with the four key bytes at h, repeating. With key byte 0x12 a wire byte
  // 0x73 becomes 0x61, which is 'a'.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ p[h + i % 4]);
  return {p[0] & 0x0F, payload};
}

TEST(WebSocketCodec, ClientFramesAreMaskedWithAllLengthForms) {
  // The sizes stand on both sides of each change of length form: 125 is the last 7-bit length, 126
  // the first 16-bit one, 65535 the last of those and 65536 the first 64-bit one.
  for (std::size_t n : {0, 1, 125, 126, 65535, 65536, 70000}) {
    std::string payload(n, '\0');
    // The letters repeat every 26 bytes, which is no multiple of the 4-byte mask, so a payload
    // shifted by a whole mask period would not compare equal.
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::string frame;
    sio::ws::append_client_frame(frame, sio::ws::Opcode::text, payload, {0x12, 0x34, 0x56, 0x78});
    const auto [op, back] = server_view(frame);
    EXPECT_EQ(op, 1);
    EXPECT_EQ(back, payload) << n;
  }
}

TEST(WebSocketCodec, AcceptKeyMatchesTheStandardExample) {
  EXPECT_EQ(sio::ws::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The handshake wants a fresh 16-byte nonce for each connection. Sixteen bytes in base64 are
  // five full groups and one padded group, hence 24 characters.
  const auto a = sio::ws::make_key(), b = sio::ws::make_key();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, b);
}

// The handshake's own SHA-1 and base64 against OpenSSL, over every length around the block
// and padding boundaries, and the RFC 4648 examples.
TEST(WebSocketCodec, DigestAndBase64AgreeWithOpenSsl) {
  std::string text;
  // The text grows by one byte at the end of each pass, so pass n hashes exactly n bytes, starting
  // with the empty input. The range takes in 55/56, where the padding starts to need a second
  // block, and the block edge at 64.
  for (std::size_t n = 0; n <= 200; ++n) {
    unsigned char want[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), want);
    const auto got = sio::ws::sha1(text);
    ASSERT_EQ(0, std::memcmp(got.data(), want, sizeof want)) << "length " << n;
    // Since 37 is odd, the low byte of n * 37 + 11 does not repeat within 256 steps. All bytes of
    // the text therefore differ, and a swapped or skipped byte changes the digest.
    text.push_back(static_cast<char>(n * 37 + 11));
  }
  // A million bytes are exactly 15625 blocks of 64, so the padding has to go into a block of its
  // own.
  const std::string big(1000000, 'a');
  EXPECT_EQ(sio::ws::base64(sio::ws::sha1(big).data(), 20), "NKqXPNTE2qT2Husr260nMWU0AW8=");
  // The lengths cover all three remainders modulo 3, thus no, one and two '=' signs. The last row
  // has bytes above 0x7F: FF FE splits into the 6-bit values 63, 63 and 56, giving "//4=".
  const std::pair<std::string_view, std::string_view> rfc[] = {{"", ""},
                                                               {"f", "Zg=="},
                                                               {"fo", "Zm8="},
                                                               {"foo", "Zm9v"},
                                                               {"foob", "Zm9vYg=="},
                                                               {"fooba", "Zm9vYmE="},
                                                               {"foobar", "Zm9vYmFy"},
                                                               {"\xff\xfe", "//4="}};
  for (auto [in, out] : rfc)
    EXPECT_EQ(sio::ws::base64(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()), out) << in;
}

// Builds an unmasked frame, as a server sends it, using the shortest length form. The opcode and
// FIN flag are not checked, which lets the rejection test below build invalid frames with it as
// well.
std::string server_frame(int op, std::string_view payload, bool fin = true) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | op));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(126);
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f.push_back(127);
    // Writes the length from the highest byte down: 70000 is 0x11170 and goes out as 00 00 00 00
    // 00 01 11 70.
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((payload.size() >> s) & 0xFF));
  }
  f += payload;
  return f;
}

TEST(WebSocketCodec, DecodesMessagesSplitAnywhereAndReassemblesFragments) {
  const std::string big(70000, 'x');
  // Seven frames make six messages: the text opened without FIN and its continuation are joined,
  // and the ping sent between them is delivered first. The close payload 03 E8 is status 1000.
  std::string stream = server_frame(1, "2") + server_frame(9, "hi") +
                       server_frame(1, "40{\"sid\":\"a\"}", false) + server_frame(9, "") +
                       server_frame(0, "tail", true) + server_frame(1, big) +
                       server_frame(8, std::string("\x03\xE8", 2));
  // Steps of 1 and 3 cut through headers and length fields, 1000 spreads the large message over
  // many feeds, and the last step delivers everything at once. The result must be the same each
  // time.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{1000}, stream.size()}) {
    sio::ws::FrameDecoder d(1 << 20);
    std::vector<std::pair<sio::ws::Message::Kind, std::string>> got;
    for (std::size_t i = 0; i < stream.size(); i += step) {
      // After each feed the decoder is asked until it has no more, because one chunk may complete
      // several messages or none. Each payload is copied into a string of its own before the
      // decoder is called again.
      d.feed(std::string_view(stream).substr(i, step));
      while (auto m = d.next()) got.emplace_back(m->kind, std::string(m->payload));
    }
    ASSERT_TRUE(d.error().empty()) << d.error();
    ASSERT_EQ(got.size(), 6u) << step;
    using K = sio::ws::Message::Kind;
    EXPECT_EQ(got[0], std::make_pair(K::text, std::string("2")));
    EXPECT_EQ(got[1], std::make_pair(K::ping, std::string("hi")));
    EXPECT_EQ(got[2].first, K::ping);  // control frame inside a fragmented message
    EXPECT_EQ(got[3], std::make_pair(K::text, std::string("40{\"sid\":\"a\"}tail")));
    EXPECT_EQ(got[4].second.size(), big.size());
    EXPECT_EQ(got[5].first, K::close);
  }
}

TEST(WebSocketCodec, RejectsProtocolViolationsAndOversizedMessages) {
  // Each row breaks one framing rule. The literals with an explicit length need it: the masked
  // frame contains NUL bytes, at which a plain literal would end.
  const std::pair<std::string, const char*> bad[] = {
      {server_frame(1, "x").replace(0, 1, "\xC1"), "reserved bits"},
      {std::string("\x81\x81\x00\x00\x00\x00x", 7), "masked"},
      {server_frame(3, "x"), "unknown WebSocket opcode"},
      {server_frame(11, "x"), "control opcode"},
      {server_frame(9, "x", false), "control frame"},
      {server_frame(9, std::string(126, 'p')), "control frame"},
      {server_frame(0, "x"), "continuation"},
      {server_frame(1, "a", false) + server_frame(1, "b"), "inside a fragmented"},
      {server_frame(1, std::string(101, 'x')), "larger than 100"},
      {server_frame(1, std::string(60, 'x'), false) + server_frame(0, std::string(60, 'x')),
       "larger than 100"},
      {std::string("\x81\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10), "larger than 100"},
      {server_frame(8, "x"), "close frame"},
  };
  for (const auto& [bytes, text] : bad) {
    SCOPED_TRACE(text);
    // The cap of 100 applies to the whole message: 101 bytes in one frame fail, and so do two
    // fragments of 60 that are each within it. A declared length of eight FF bytes is refused from
    // the header alone, with no payload present.
    sio::ws::FrameDecoder d(100);
    d.feed(bytes);
    // Asks until nothing is returned, so that valid frames ahead of the faulty one are consumed
    // and the decoder reaches the error.
    while (d.next()) {
    }
    EXPECT_NE(d.error().find(text), std::string::npos) << d.error();
    // An error is final: a further call still yields no message.
    EXPECT_FALSE(d.next().has_value());
  }
}

TEST(EnginePackets, ClassifiesServerPackets) {
  auto open = sio::eio::parse_packet(
      R"(0{"sid":"e1","upgrades":[],"pingInterval":300,"pingTimeout":200,"maxPayload":1000000})");
  // Fatal on a mismatch, since the intervals below are only meaningful for a packet recognised as
  // open.
  ASSERT_EQ(open.kind, Packet::Kind::open);
  EXPECT_EQ(open.ping_interval, 300ms);
  EXPECT_EQ(open.ping_timeout, 200ms);
  EXPECT_EQ(open.max_payload, 1000000u);

  // The first digit is the Engine.IO type, and after a 4 the second is the Socket.IO type. Packets
  // for a namespace such as /admin count as sio_other, so a CONNECT for it is not taken as the
  // link's own. Pings with a text or negative interval and a CONNECT without a string sid are
  // malformed.
  const std::pair<const char*, Packet::Kind> cases[] = {
      {"1", Packet::Kind::close},
      {"2", Packet::Kind::ping},
      {"3", Packet::Kind::pong},
      {"6", Packet::Kind::noop},
      {"41", Packet::Kind::sio_disconnect},
      {R"(42["news",{"a":1}])", Packet::Kind::sio_other},
      {R"(42/admin,["x"])", Packet::Kind::sio_other},
      {R"(40/admin,{"sid":"q"})", Packet::Kind::sio_other},
      {R"(451-["bin",{"_placeholder":true,"num":0}])", Packet::Kind::sio_other},
      {"", Packet::Kind::malformed},
      {"9", Packet::Kind::malformed},
      {"4", Packet::Kind::malformed},
      {"47", Packet::Kind::malformed},
      {"0{bad", Packet::Kind::malformed},
      {R"(0{"pingInterval":"25000","pingTimeout":20000})", Packet::Kind::malformed},
      {R"(0{"pingInterval":-1,"pingTimeout":20000})", Packet::Kind::malformed},
      {"40", Packet::Kind::malformed},
      {R"(40{"sid":5})", Packet::Kind::malformed},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(sio::eio::parse_packet(text).kind, kind) << text;

  auto ack = sio::eio::parse_packet(R"(40{"sid":"abc123"})");
  ASSERT_EQ(ack.kind, Packet::Kind::sio_connect);
  EXPECT_EQ(ack.sid, "abc123");
  // The root namespace may also be written out as "/,", with the same result as leaving it away.
  ack = sio::eio::parse_packet(R"(40/,{"sid":"s2"})");
  EXPECT_EQ(ack.sid, "s2");

  auto refused = sio::eio::parse_packet(R"(44{"message":"not authorized","data":{"x":1}})");
  ASSERT_EQ(refused.kind, Packet::Kind::sio_connect_error);
  EXPECT_EQ(refused.message, "not authorized");
  // A refusal without a body is still a refusal, whereas a bare "40" above is malformed because it
  // lacks the sid.
  EXPECT_EQ(sio::eio::parse_packet("44").kind, Packet::Kind::sio_connect_error);

  // A reason nested far deeper than any real one is a refusal without a readable reason; a
  // shallow one is kept. Within the size cap the nesting is refused before any value is built;
  // the packets the link parses are capped in size, so a million levels never reach the parser.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  // The packet is 4014 bytes long, just under the 4096-byte cap, so it is the nesting that is
  // tested here and not the size. The kind survives and a stock reason replaces the unreadable
  // one.
  auto hostile = sio::eio::parse_packet("44{\"message\":" + deep + "}");
  ASSERT_EQ(hostile.kind, Packet::Kind::sio_connect_error);
  EXPECT_EQ(hostile.message, "connection refused by the server");
  // A reason that is not a string is reported as its JSON text.
  EXPECT_EQ(sio::eio::parse_packet(R"(44{"message":[[1]]})").message, "[[1]]");
  // The same nesting makes a CONNECT malformed even though its sid is readable: unlike a refusal,
  // it has no fallback.
  EXPECT_EQ(sio::eio::parse_packet("40{\"sid\":\"s\",\"x\":" + deep + "}").kind, Packet::Kind::malformed);

  const std::string million(1'000'000, '[');
  // The last row is well-formed JSON and is refused for its size only. For a malformed packet,
  // message carries the reason, which is compared in full.
  const std::pair<std::string, std::string> oversized[] = {
      {"0" + million, "Engine.IO open packet larger than 4096 bytes"},
      {"40" + million, "CONNECT packet larger than 4096 bytes"},
      {"44" + million, "CONNECT_ERROR packet larger than 4096 bytes"},
      {R"(44{"message":")" + std::string(5000, 'm') + "\"}", "CONNECT_ERROR packet larger than 4096 bytes"},
  };
  for (const auto& [text, why] : oversized) {
    const Packet p = sio::eio::parse_packet(text);
    EXPECT_EQ(p.kind, Packet::Kind::malformed) << why;
    EXPECT_EQ(p.message, why);
  }
  // Events are not parsed by the link at all, however deep.
  EXPECT_EQ(sio::eio::parse_packet("42" + million).kind, Packet::Kind::sio_other);
}

// Doubles keep a mark of their type (2.0, 1e+16), the largest 64-bit unsigned value is written in
// full, and keys stay in the order of insertion, here b, a, u, t.
TEST(EnginePackets, EncodesConnectAndEventsWithTheSystemNumberRules) {
  EXPECT_EQ(sio::eio::connect_packet(core::Json::object({{"ioControllerId", "PLC-7"}})),
            R"(40{"ioControllerId":"PLC-7"})");
  // A null payload leaves out the body altogether instead of writing "null".
  EXPECT_EQ(sio::eio::connect_packet(nullptr), "40");
  std::string out;
  core::Json payload = core::Json::object();
  payload["b"] = 2.0;
  payload["a"] = 1e16;
  payload["u"] = 18446744073709551615ull;
  payload["t"] = "\"q\"\n";
  sio::eio::append_event_packet(out, "ioController:metrics", payload);
  EXPECT_EQ(out, R"(42["ioController:metrics",{"b":2.0,"a":1e+16,"u":18446744073709551615,"t":"\"q\"\n"}])");
  // The packet functions append to the buffer, so it has to be emptied before the next one is
  // compared.
  out.clear();
  // The payload is already JSON text and goes in as it stands, while the event name is still
  // escaped.
  sio::eio::append_event_packet_text(out, "a\"b", "{}");
  EXPECT_EQ(out, R"(42["a\"b",{}])");
}

// Empties the queue and returns its packets in order. take only hands them out and marks them in
// flight; complete is what removes them, so both calls are needed.
std::vector<std::string> drain(sio::Outbox& box) {
  std::vector<std::string> got;
  box.take(SIZE_MAX, SIZE_MAX, [&](std::string_view p) { got.emplace_back(p); });
  box.complete(got.size());
  return got;
}

TEST(Outbox, KeepsTheBoundByDroppingTheOldestAndCountsThem) {
  using sio::Outbox;
  const auto t0 = Outbox::Clock::now();
  // Room for exactly three two-byte packets, counted with what the queue stores beside each one.
  Outbox box(3 * Outbox::stored_size(2));
  // Pushing may exceed the bound; nothing is dropped until enforce_bound is called. The explicit
  // times, one second apart, make the span of the drops predictable.
  for (int i = 0; i < 5; ++i) box.push_text("e" + std::to_string(i), t0 + std::chrono::seconds(i));
  EXPECT_TRUE(box.over_bound());
  EXPECT_EQ(box.enforce_bound(), 2u);
  EXPECT_EQ(box.bytes(), 3 * Outbox::stored_size(2));
  box.push_text("e5", t0 + 5s);
  EXPECT_EQ(box.enforce_bound(), 1u);
  // Both rounds of drops are gathered into one report, whose span is 2 s - 0 s. Taking it resets
  // the count, as the next call shows.
  const Outbox::Drops d = box.take_drops();  // e0, e1 and e2: queued 2 s apart
  EXPECT_EQ(d.events, 3u);
  EXPECT_EQ(d.span, 2000ms);
  EXPECT_EQ(box.take_drops().events, 0u);
  EXPECT_EQ(drain(box), (std::vector<std::string>{"e3", "e4", "e5"}));
  EXPECT_EQ(box.size(), 0u);
  EXPECT_EQ(box.bytes(), 0u);
}

TEST(Outbox, PacketsNotTakenWholeComeBackFirstInOrder) {
  sio::Outbox box(1 << 20);
  for (int i = 0; i < 6; ++i) box.push_text("p" + std::to_string(i));
  std::vector<std::string> first;
  // Four packets are now in flight. complete(1) below removes the first, and the other three
  // return ahead of p4, p5 and the later p6.
  EXPECT_EQ(box.take(4, SIZE_MAX, [&](std::string_view p) { first.emplace_back(p); }), 4u);
  EXPECT_EQ(first.front(), "p0");
  box.push_text("p6");                 // emitted while the write is under way
  EXPECT_EQ(box.enforce_bound(), 0u);  // within bounds: nothing goes
  box.complete(1);                     // the socket took p0 whole, then the connection broke
  EXPECT_EQ(box.in_flight(), 0u);
  EXPECT_EQ(drain(box), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5", "p6"}));
}

TEST(Outbox, DropsNeverTouchPacketsInFlight) {
  // Room for two packets, and four are pushed. With q0 in flight, the two to be dropped must come
  // from those behind it, which leaves q0 and q3.
  sio::Outbox box(2 * sio::Outbox::stored_size(2));
  for (int i = 0; i < 4; ++i) box.push_text("q" + std::to_string(i));
  std::size_t taken = box.take(1, SIZE_MAX, [](std::string_view) {});
  ASSERT_EQ(taken, 1u);
  EXPECT_EQ(box.enforce_bound(), 2u);  // q1 and q2 go, q0 is being written
  EXPECT_EQ(box.size(), 2u);
  // Nothing was written whole, so q0 becomes an ordinary queued packet again and keeps its place
  // at the front.
  box.complete(0);
  EXPECT_EQ(box.front(), "q0");
  EXPECT_EQ(drain(box), (std::vector<std::string>{"q0", "q3"}));
  EXPECT_EQ(box.bytes(), 0u);
}

TEST(Outbox, BatchesAreLimitedButNeverEmpty) {
  sio::Outbox box(1 << 20);
  box.push_text(std::string(50, 'x'));
  box.push_text("y");
  box.push_text("z");
  std::size_t n = box.take(100, 10, [](std::string_view) {});
  EXPECT_EQ(n, 1u);  // larger than the batch limit, still taken alone
  box.complete(n);
  // With a limit of one byte "y" fits exactly and "z" has to wait.
  n = box.take(100, 1, [](std::string_view) {});
  EXPECT_EQ(n, 1u);
  box.complete(n);
  EXPECT_EQ(box.size(), 1u);
}

// A steady flow through the queue: packets cross block boundaries, one larger than a block
// goes in between, and the order holds; a drained queue keeps only its blocks for reuse.
TEST(Outbox, SteadyFlowKeepsOrderAcrossBlocks) {
  sio::Outbox box(1 << 20);
  std::size_t next_in = 0, next_out = 0;
  auto packet = [](std::size_t i) {
    // A packet's content follows from its index, so the expected text can be rebuilt when it comes
    // out and no copy of the queue is needed.
    return i == 1234 ? std::string(sio::Outbox::BLOCK_BYTES + 100, 'L') : "event-" + std::to_string(i);
  };
  // Each round puts in 37 packets and takes out 29, so the backlog grows by 8 a round, to 32,000
  // at the end. The bound is not enforced here, hence nothing may be missing.
  for (int round = 0; round < 4000; ++round) {
    for (int i = 0; i < 37; ++i) box.push_text(packet(next_in++));
    std::vector<std::string> got;
    const std::size_t n = box.take(29, SIZE_MAX, [&](std::string_view p) { got.emplace_back(p); });
    box.complete(n);
    for (const auto& g : got) ASSERT_EQ(g, packet(next_out++));
  }
  EXPECT_EQ(box.size(), next_in - next_out);
  // The inner take runs first and its result tells complete how many to remove. Each pass takes at
  // least one packet, so the loop ends.
  while (box.size() > 0)
    box.complete(box.take(1000, SIZE_MAX, [&](std::string_view p) { ASSERT_EQ(p, packet(next_out++)); }));
  EXPECT_LE(box.memory(), sio::Outbox::SPARE_BYTES + sio::Outbox::BLOCK_BYTES);
}

// Many small events during a long outage: the memory the queue holds stays near the byte bound
// (packets plus their headers), not a multiple of it. (The heap's own count of it is a figure of
// bench/sio/outbox_memory.)
TEST(Outbox, MemoryStaysNearItsByteBoundWithManySmallEvents) {
  constexpr std::size_t bound = 8u << 20;
  std::size_t dropped = 0;
  {
    sio::Outbox box(bound);
    std::string packet = R"(42["e",{"key":"k","value":)";
    const std::size_t base = packet.size();
    for (std::size_t i = 0; i < 2'000'000; ++i) {
      // Cuts the previous value off again and keeps the common start, so one string serves all two
      // million packets.
      packet.resize(base);
      packet += std::to_string(i % 1000);
      packet += "}]";
      box.push_text(packet);
      // Enforced after every push, so the queue exceeds its bound by one packet at most.
      dropped += box.enforce_bound();
    }
    EXPECT_LE(box.bytes(), bound);
    // Dropping stops as soon as the rest fits, so the unused room is smaller than one stored
    // packet. The packets here are 29 to 31 bytes long before their headers.
    EXPECT_GT(box.bytes(), bound - 64);
    // At 29 bytes or more each, 8 MiB hold fewer than 290,000 packets, so well over a million of
    // the two million must go.
    EXPECT_GT(dropped, 1'000'000u);
    EXPECT_LE(box.memory(), bound + 2 * sio::Outbox::BLOCK_BYTES);
    EXPECT_EQ(box.size(), dropped == 0 ? 0 : 2'000'000 - dropped);
  }
}

// An outage grows the queue to many blocks; they are reused until it has drained, then all but
// 1 MiB are given back (one trim), so everyday bursts cause no churn.
TEST(Outbox, TheBlocksOfAnOutageAreGivenBackOnceDrained) {
  sio::Outbox box(16 << 20);
  const std::string packet(150, 'x');
  // Three million payload bytes: well above the spare allowance, yet far below the 16 MiB bound.
  for (int i = 0; i < 20'000; ++i) box.push_text(packet);
  EXPECT_GT(box.memory(), sio::Outbox::SPARE_BYTES);
  EXPECT_FALSE(box.release_spare());  // not while anything is queued
  const std::size_t high_water = box.memory();
  while (box.size() > 0) box.complete(box.take(1000, SIZE_MAX, [](std::string_view) {}));
  EXPECT_EQ(box.memory(), high_water);  // drained blocks wait for reuse while anything is queued
  // Returns true only when blocks were given back, so the second call below, with nothing left to
  // trim, returns false.
  EXPECT_TRUE(box.release_spare());
  EXPECT_LE(box.memory(), sio::Outbox::SPARE_BYTES + sio::Outbox::BLOCK_BYTES);
  EXPECT_FALSE(box.release_spare());
  // The queue must still work after the trim.
  box.push_text("after");
  EXPECT_EQ(box.front(), "after");

  // About 7.5 kB of packets stay within the spare allowance, so draining them leaves nothing to
  // give back.
  sio::Outbox small(1 << 20);
  for (int i = 0; i < 50; ++i) small.push_text(packet);
  small.complete(small.take(100, SIZE_MAX, [](std::string_view) {}));
  EXPECT_FALSE(small.release_spare());
}

TEST(Backoff, DoublesToTheCapWithJitterBelowTheNominalDelay) {
  // With a jitter of 0.0 the waits are the nominal ones. The sixth would be 32000 ms and is held
  // at the cap of 30000.
  sio::Backoff exact(1000ms, 30000ms, 0.0, 1);
  std::vector<long> seq;
  for (int i = 0; i < 8; ++i) seq.push_back(static_cast<long>(exact.next().count()));
  EXPECT_EQ(seq, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  exact.reset();
  EXPECT_EQ(exact.next(), 1000ms);

  // The link's own defaults: from 1 s to at most 5 s, each wait shortened by up to half.
  const sio::LinkOptions defaults;
  sio::Backoff jittered(defaults.reconnect_initial, defaults.reconnect_max, defaults.reconnect_jitter, 42);
  std::set<long> distinct;
  // Follows the nominal schedule 1000, 2000, 4000, 5000 and then 5000 again. Each wait must lie
  // between half of it and all of it, so the third is between 2000 and 4000 ms.
  long nominal = 1000;
  for (int i = 0; i < 10; ++i) {
    const long d = static_cast<long>(jittered.next().count());
    EXPECT_LE(d, nominal);
    EXPECT_GE(d, nominal / 2);
    distinct.insert(d);
    nominal = std::min(nominal * 2, 5000L);
  }
  // Without jitter only four different waits would occur, so more than five shows that waits at
  // the cap vary too.
  EXPECT_GT(distinct.size(), 5u);
}

}  // namespace
