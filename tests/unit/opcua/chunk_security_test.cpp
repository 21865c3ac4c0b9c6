// Secured chunks between a client ChannelSecurity and a server-side one built from the same
// certificates: round trips for every policy and mode through the unchanged Assembler, chunk
// sizes within the peer's buffer, the padding table (two size bytes for a receiver key over 2048
// bits), tampering anywhere, padding faults told like signature faults, and token overlap.
#include "opcua/chunk_security.hpp"

#include <gtest/gtest.h>

#include <string>

#include "opcua/status.hpp"
#include "test_certificate.hpp"
#include "test_keys.hpp"

using namespace opcua;
using crypto::Bytes;

namespace {

struct Party {
  crypto::PrivateKey key;
  Bytes certificate;
};

Bytes der_of(EVP_PKEY* k) {
  auto b = edge_test::self_signed(k);
  return {b.data.begin(), b.data.end()};
}

// Fixed test keys, each read on first use and kept for the whole program.
enum { CLIENT = 0, SERVER = 1, BIG = 2, STRANGER = 3 };
const Party& party(int which) {
  static std::optional<Party> parties[4];
  auto& p = parties[which];
  if (!p) {
    p.emplace(Party{crypto::PrivateKey::from_pem(which == BIG ? edge_test::test_key_bytes(4096)
                                                              : edge_test::test_key_bytes(2048, which)),
                    {}});
    p->certificate = der_of(p->key.get());
  }
  return *p;
}

const Bytes CLIENT_NONCE(32, 0xC1), SERVER_NONCE(32, 0x5E);

struct Channel {
  ChannelSecurity client, server;
};

Channel make_channel(const SecurityPolicy& policy, SecurityMode mode, int client = CLIENT,
                     int server = SERVER) {
  const Party &c = party(client), &s = party(server);
  Channel ch{ChannelSecurity(policy, mode, c.certificate, c.key.share(), s.certificate),
             ChannelSecurity(policy, mode, s.certificate, s.key.share(), c.certificate,
                             ChannelSecurity::Side::server)};
  ch.client.set_token(7, CLIENT_NONCE, SERVER_NONCE);
  ch.server.set_token(7, CLIENT_NONCE, SERVER_NONCE);
  return ch;
}

std::vector<std::span<const std::uint8_t>> split(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::span<const std::uint8_t>> out;
  for (std::size_t off = 0; off < bytes.size();) {
    std::size_t n =
        std::size_t(bytes[off + 4]) | std::size_t(bytes[off + 5]) << 8 | std::size_t(bytes[off + 6]) << 16;
    out.emplace_back(bytes.data() + off, n);
    off += n;
  }
  return out;
}

ChunkHeader header_of(std::span<const std::uint8_t> chunk) {
  return parse_chunk_header(chunk.first<8>(), 1u << 24);
}

// Opens every chunk with `receiver` and puts them together with the Assembler as it stands.
Assembled receive(ChannelSecurity& receiver, const std::vector<std::uint8_t>& bytes) {
  Assembler assembler(TransportLimits{});
  std::optional<Assembled> done;
  for (auto chunk : split(bytes)) {
    EXPECT_FALSE(done) << "chunks after the final one";
    auto plain = receiver.open_chunk(header_of(chunk), chunk);
    done = assembler.feed(header_of(plain), plain);
  }
  if (!done) throw std::runtime_error("no final chunk");
  return std::move(*done);
}

Bytes body_of(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

std::uint32_t code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const StatusError& e) {
    return e.code();
  }
  return status::Good;
}

TEST(ChunkSecurity, NonePassesThroughByteForByte) {
  ChannelSecurity none;
  EXPECT_FALSE(none.secured());
  Bytes body = body_of(20000);
  SendLimits limits{.max_chunk_size = 8192};
  for (std::string_view type : {"OPN", "MSG", "CLO"}) {
    std::uint32_t seq_a = 5, seq_b = 5;
    auto ours = none.build_chunks(type, 3, 4, seq_a, 9, body, limits);
    EXPECT_EQ(ours, build_chunks(type, 3, 4, seq_b, 9, body, limits));
    EXPECT_EQ(seq_a, seq_b);
    for (auto chunk : split(ours)) {
      auto opened = none.open_chunk(header_of(chunk), chunk);
      EXPECT_TRUE(std::equal(opened.begin(), opened.end(), chunk.begin(), chunk.end()));
    }
  }
}

TEST(ChunkSecurity, PaddingTable) {
  struct Case {
    std::size_t secured, signature, block;
    bool extra;
    std::size_t padding;
  } cases[] = {
      // Symmetric: AES block 16, HMAC 32.
      {8, 32, 16, false, 7},
      {15, 32, 16, false, 0},
      {16, 32, 16, false, 15},
      {31, 32, 16, false, 0},
      // OAEP SHA-1 under a 2048-bit receiver key (214-byte blocks), 2048-bit signer.
      {8, 256, 214, false, 163},
      {171, 256, 214, false, 0},
      {172, 256, 214, false, 213},
      // A 4096-bit receiver (470-byte blocks; two size bytes): padding of more than 255 bytes.
      {8, 256, 470, true, 204},
      {212, 256, 470, true, 0},
      {220, 256, 470, true, 462},
      // OAEP SHA-256 under 4096 bits (446-byte blocks), 4096-bit signer.
      {8, 512, 446, true, 370},
  };
  for (const auto& c : cases) {
    std::size_t p = padding_length(c.secured, c.signature, c.block, c.extra);
    EXPECT_EQ(p, c.padding) << c.secured << "/" << c.block;
    EXPECT_EQ((c.secured + 1 + c.extra + p + c.signature) % c.block, 0u);
  }
}

struct Config {
  const char* policy;
  SecurityMode mode;
  int client, server;
};

void PrintTo(const Config& c, std::ostream* os) { *os << c.policy << " " << to_string(c.mode); }

class Secured : public ::testing::TestWithParam<Config> {};

std::string config_name(const ::testing::TestParamInfo<Config>& info) {
  const char* who[] = {"c2048", "s2048", "k4096", "x"};
  return std::string(info.param.policy) + "_" + std::string(to_string(info.param.mode)) + "_" +
         who[info.param.client] + "_" + who[info.param.server];
}

// Every chunk within the peer's buffer, a whole number of cipher blocks after its header, and
// the body back intact through the Assembler, both ways, with bodies around the chunk capacity.
TEST_P(Secured, RoundTripsWithinThePeersChunkSize) {
  const Config& cfg = GetParam();
  Channel ch = make_channel(*find_policy(cfg.policy), cfg.mode, cfg.client, cfg.server);
  struct Way {
    ChannelSecurity *from, *to;
    const char* type;
  } ways[] = {{&ch.client, &ch.server, "OPN"},
              {&ch.server, &ch.client, "OPN"},
              {&ch.client, &ch.server, "MSG"},
              {&ch.server, &ch.client, "MSG"},
              {&ch.client, &ch.server, "CLO"}};
  for (const auto& way : ways) {
    // Open chunks stay within the receiver's bound on private-key operations per chunk.
    const SendLimits limits{.max_chunk_size = std::string_view(way.type) == "OPN" ? 4096u : 8192u};
    const std::size_t capacity = way.from->max_body_size(way.type, limits.max_chunk_size);
    ASSERT_GT(capacity, 0u);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{212}, capacity - 1, capacity,
                          capacity + 1, 3 * capacity + 17}) {
      SCOPED_TRACE(std::string(way.type) + " body " + std::to_string(n));
      Bytes body = body_of(n);
      std::uint32_t seq = 100;
      auto bytes = way.from->build_chunks(way.type, 11, 7, seq, 42, body, limits);
      auto chunks = split(bytes);
      EXPECT_EQ(chunks.size(), std::max<std::size_t>(1, (n + capacity - 1) / capacity));
      EXPECT_EQ(seq, 100 + chunks.size());
      for (auto c : chunks) {
        EXPECT_LE(c.size(), limits.max_chunk_size);
        if (cfg.mode == SecurityMode::SignAndEncrypt && std::string_view(way.type) != "OPN") {
          EXPECT_EQ((c.size() - 16) % 16, 0u);
        }
      }
      Assembled got = receive(*way.to, bytes);
      EXPECT_EQ(got.type, way.type);
      EXPECT_EQ(got.request_id, 42u);
      EXPECT_EQ(got.channel_id, 11u);
      EXPECT_EQ(got.body, body);
    }
  }
}

// One bit flipped anywhere after the message header: the check fails, with the token id the one
// place where the failure is an unknown token; in an open request the security header's fields
// each have their own refusal.
TEST_P(Secured, TamperingAnywhereFailsTheChecks) {
  const Config& cfg = GetParam();
  Channel ch = make_channel(*find_policy(cfg.policy), cfg.mode, cfg.client, cfg.server);
  Bytes body = body_of(300);
  std::uint32_t seq = 1;
  auto msg = ch.server.build_chunks("MSG", 11, 7, seq, 42, body, SendLimits{});
  for (std::size_t i = 8; i < msg.size(); ++i) {
    Bytes bad = msg;
    bad[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
    auto code = code_of([&] { ch.client.open_chunk(header_of(bad), bad); });
    EXPECT_EQ(code,
              i >= 12 && i < 16 ? status::BadSecureChannelTokenUnknown : status::BadSecurityChecksFailed)
        << "byte " << i;
  }
  auto opn = ch.server.build_chunks("OPN", 11, 0, seq, 43, body, SendLimits{});
  const std::size_t uri_at = 16, cert_at = uri_at + find_policy(cfg.policy)->uri.size() + 4;
  const std::size_t thumb_at = cert_at + party(cfg.server).certificate.size() + 4, secured_at = thumb_at + 20;
  auto flip = [&](std::size_t i) {
    Bytes bad = opn;
    bad[i] ^= 0x10;
    return code_of([&] { ch.client.open_chunk(header_of(bad), bad); });
  };
  EXPECT_EQ(flip(uri_at + 30), status::BadSecurityPolicyRejected);
  EXPECT_EQ(flip(cert_at + 100), status::BadCertificateInvalid);
  EXPECT_EQ(flip(thumb_at + 5), status::BadCertificateInvalid);
  for (std::size_t i = secured_at; i < opn.size(); i += 97)
    EXPECT_EQ(flip(i), status::BadSecurityChecksFailed) << i;
  EXPECT_EQ(flip(opn.size() - 1), status::BadSecurityChecksFailed);
  EXPECT_EQ(code_of([&] { ch.client.open_chunk(header_of(opn), opn); }), status::Good);
}

// Cut short or grown by whole blocks, with the size field made to agree: refused, never read out
// of bounds.
TEST_P(Secured, WrongSizesFailTheChecks) {
  const Config& cfg = GetParam();
  Channel ch = make_channel(*find_policy(cfg.policy), cfg.mode, cfg.client, cfg.server);
  std::uint32_t seq = 1;
  for (const char* type : {"MSG", "OPN"}) {
    auto chunk = ch.server.build_chunks(type, 11, 7, seq, 42, body_of(40), SendLimits{});
    const std::size_t step = std::string_view(type) == "OPN" ? 61 : 1;
    for (std::size_t n = 8; n < chunk.size() + 40; n += step) {
      Bytes bad(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(std::min(n, chunk.size())));
      bad.resize(n, 0);
      for (int i = 0; i < 4; ++i) bad[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
      if (n == chunk.size()) continue;
      auto code = code_of([&] { ch.client.open_chunk(header_of(bad), bad); });
      EXPECT_TRUE(code == status::BadSecurityChecksFailed ||
                  (n < 16 && code == status::BadSecureChannelTokenUnknown))
          << type << " size " << n << ": " << status_text(code);
    }
  }
}

const Config CONFIGS[] = {
    {"Basic256Sha256", SecurityMode::Sign, CLIENT, SERVER},
    {"Basic256Sha256", SecurityMode::SignAndEncrypt, CLIENT, SERVER},
    {"Aes128_Sha256_RsaOaep", SecurityMode::Sign, CLIENT, SERVER},
    {"Aes128_Sha256_RsaOaep", SecurityMode::SignAndEncrypt, CLIENT, SERVER},
    {"Aes256_Sha256_RsaPss", SecurityMode::Sign, CLIENT, SERVER},
    {"Aes256_Sha256_RsaPss", SecurityMode::SignAndEncrypt, CLIENT, SERVER},
    // A 4096-bit key on either side: two padding size bytes towards it, 512-byte signatures from it.
    {"Basic256Sha256", SecurityMode::SignAndEncrypt, CLIENT, BIG},
    {"Aes256_Sha256_RsaPss", SecurityMode::SignAndEncrypt, BIG, SERVER},
};
INSTANTIATE_TEST_SUITE_P(Policies, Secured, ::testing::ValuesIn(CONFIGS), config_name);

// A chunk whose signature is right but whose padding is wrong, made with the server's keys by
// hand: refused exactly like a wrong signature.
TEST(ChunkSecurity, PaddingFaultsReadLikeSignatureFaults) {
  const SecurityPolicy& policy = *find_policy("Basic256Sha256");
  Channel ch = make_channel(policy, SecurityMode::SignAndEncrypt);
  auto keys = derive_channel_keys(policy, CLIENT_NONCE, SERVER_NONCE);
  auto text_of = [&](Bytes chunk) {
    try {
      ch.client.open_chunk(header_of(chunk), chunk);
    } catch (const StatusError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  // header (16) + sequence header (8) + body (3) + padding size + padding + HMAC (32)
  auto seal = [&](std::uint8_t padding_size, std::size_t padding_bytes, std::uint8_t padding_value) {
    Bytes c = {'M', 'S', 'G', 'F', 0, 0, 0,  0, 11, 0, 0,   0,   7,  0,
               0,   0,   1,   0,   0, 0, 42, 0, 0,  0, 'a', 'b', 'c'};
    c.push_back(padding_size);
    c.insert(c.end(), padding_bytes, padding_value);
    std::size_t total = c.size() + 32;
    for (int i = 0; i < 4; ++i) c[4 + i] = static_cast<std::uint8_t>(total >> (8 * i));
    Bytes mac = crypto::hmac_sha256(keys.server.signing_key, c);
    c.insert(c.end(), mac.begin(), mac.end());
    crypto::aes_cbc_encrypt(keys.server.encrypting_key, keys.server.iv, std::span(c).subspan(16));
    return c;
  };
  // 8 + 3 + 1 + 4 + 32 = 48: three blocks.
  ASSERT_EQ(text_of(seal(4, 4, 4)), "accepted");
  Bytes forged = seal(4, 4, 4);
  forged.back() ^= 1;
  const std::string signature_fault = text_of(forged);
  EXPECT_NE(signature_fault.find("BadSecurityChecksFailed"), std::string::npos) << signature_fault;
  EXPECT_EQ(text_of(seal(4, 4, 5)), signature_fault);   // padding bytes unlike the size
  EXPECT_EQ(text_of(seal(20, 4, 4)), signature_fault);  // padding longer than the chunk's content
}

// The overlap of a renewal: the client sends under the new token at once and accepts the server's
// chunks under the old one until the channel retires it, also after the server has used the new
// one (an answer to a request sent before the renewal comes under the token of its request).
TEST(ChunkSecurity, TokenOverlapDuringRenewal) {
  Channel ch = make_channel(*find_policy("Aes256_Sha256_RsaPss"), SecurityMode::SignAndEncrypt);
  std::uint32_t server_seq = 1, client_seq = 1;
  auto from_server = [&] {
    return ch.server.build_chunks("MSG", 11, 7, server_seq, 1, body_of(50), SendLimits{});
  };
  auto old_token_chunk = from_server();
  auto late_old_token_chunk = from_server();

  Bytes client_nonce2(32, 0xC2), server_nonce2(32, 0x5F);
  ch.client.set_token(8, client_nonce2, server_nonce2);
  EXPECT_EQ(ch.client.token_id(), 8u);
  EXPECT_EQ(ch.client.previous_token_id(), 7u);
  // Sending: only the newest token.
  EXPECT_EQ(code_of([&] { ch.client.build_chunks("MSG", 11, 7, client_seq, 2, body_of(5), SendLimits{}); }),
            status::BadSecureChannelTokenUnknown);
  auto to_server = ch.client.build_chunks("MSG", 11, 8, client_seq, 2, body_of(5), SendLimits{});
  EXPECT_EQ(receive(ch.client, old_token_chunk).body, body_of(50));

  ch.server.set_token(8, client_nonce2, server_nonce2);
  EXPECT_EQ(receive(ch.server, to_server).body, body_of(5));
  auto new_token_chunk = ch.server.build_chunks("MSG", 11, 8, server_seq, 3, body_of(60), SendLimits{});
  EXPECT_EQ(receive(ch.client, new_token_chunk).body, body_of(60));
  EXPECT_EQ(ch.client.previous_token_id(), 7u);
  EXPECT_EQ(receive(ch.client, late_old_token_chunk).body, body_of(50));

  // Retired by the channel's clock before the server switched.
  ch.client.set_token(9, CLIENT_NONCE, server_nonce2);
  ch.client.retire_previous();
  auto stale = ch.server.build_chunks("MSG", 11, 8, server_seq, 4, body_of(1), SendLimits{});
  EXPECT_EQ(code_of([&] { receive(ch.client, stale); }), status::BadSecureChannelTokenUnknown);
  EXPECT_EQ(code_of([&] { ch.client.set_token(10, Bytes(31, 1), server_nonce2); }), status::BadNonceInvalid);
}

TEST(ChunkSecurity, OpenResponsesOnlyFromTheEndpointsCertificateAndPolicy) {
  const SecurityPolicy& policy = *find_policy("Basic256Sha256");
  Channel ch = make_channel(policy, SecurityMode::Sign);
  // A server with another certificate (and key), and one that answers under another policy.
  ChannelSecurity stranger(policy, SecurityMode::Sign, party(STRANGER).certificate,
                           party(STRANGER).key.share(), party(CLIENT).certificate,
                           ChannelSecurity::Side::server);
  ChannelSecurity other_policy(*find_policy("Aes128_Sha256_RsaOaep"), SecurityMode::Sign,
                               party(SERVER).certificate, party(SERVER).key.share(),
                               party(CLIENT).certificate, ChannelSecurity::Side::server);
  // A server that encrypts for another client.
  ChannelSecurity misdirected(policy, SecurityMode::Sign, party(SERVER).certificate,
                              party(SERVER).key.share(), party(STRANGER).certificate,
                              ChannelSecurity::Side::server);
  std::uint32_t seq = 1;
  auto open_from = [&](ChannelSecurity& s) {
    auto bytes = s.build_chunks("OPN", 1, 0, seq, 1, body_of(100), SendLimits{});
    return code_of([&] { ch.client.open_chunk(header_of(bytes), bytes); });
  };
  EXPECT_EQ(open_from(stranger), status::BadCertificateInvalid);
  EXPECT_EQ(open_from(other_policy), status::BadSecurityPolicyRejected);
  EXPECT_EQ(open_from(misdirected), status::BadCertificateInvalid);
  EXPECT_EQ(open_from(ch.server), status::Good);
  // An open chunk that would cost more private-key operations than an answer needs.
  auto big = ch.server.build_chunks("OPN", 1, 0, seq, 1, body_of(6000), SendLimits{.max_chunk_size = 8192});
  auto first = split(big).front();
  EXPECT_EQ(code_of([&] { ch.client.open_chunk(header_of(first), first); }), status::BadTcpMessageTooLarge);
}

TEST(ChunkSecurity, RefusesUnusableSetUps) {
  const SecurityPolicy& policy = *find_policy("Basic256Sha256");
  const Party &c = party(CLIENT), &s = party(SERVER);
  auto make = [&](SecurityMode mode, const Bytes& own_cert, crypto::PrivateKey key, const Bytes& peer_cert) {
    return code_of([&] { ChannelSecurity(policy, mode, own_cert, std::move(key), peer_cert); });
  };
  EXPECT_EQ(make(SecurityMode::None, c.certificate, c.key.share(), s.certificate),
            status::BadSecurityPolicyRejected);
  EXPECT_EQ(make(SecurityMode::Sign, c.certificate, s.key.share(), s.certificate),
            status::BadCertificateInvalid);  // our certificate is not our key's
  EXPECT_EQ(make(SecurityMode::Sign, c.certificate, c.key.share(), Bytes{1, 2, 3}),
            status::BadCertificateInvalid);
  auto small = crypto::PrivateKey::from_pem(edge_test::test_key_bytes(1024));
  Bytes small_cert = der_of(small.get());
  EXPECT_EQ(make(SecurityMode::Sign, c.certificate, c.key.share(), small_cert),
            status::BadCertificateInvalid);
  EXPECT_EQ(make(SecurityMode::Sign, small_cert, std::move(small), s.certificate),
            status::BadCertificateInvalid);
  EXPECT_EQ(make(SecurityMode::Sign, c.certificate, c.key.share(), s.certificate), status::Good);
}

TEST(ChunkSecurity, PeerLimitsAfterSecuring) {
  Channel ch = make_channel(*find_policy("Basic256Sha256"), SecurityMode::SignAndEncrypt);
  std::uint32_t seq = 1;
  auto code = [&](const char* type, std::size_t n, SendLimits limits) {
    return code_of([&] { ch.client.build_chunks(type, 1, 7, seq, 1, body_of(n), limits); });
  };
  // An open request carries our certificate: it does not fit a chunk barely larger.
  EXPECT_EQ(
      code("OPN", 10,
           SendLimits{.max_chunk_size = static_cast<std::uint32_t>(party(CLIENT).certificate.size() + 300)}),
      status::BadRequestTooLarge);
  EXPECT_EQ(code("MSG", 1000, SendLimits{.max_chunk_size = 8192, .max_message_size = 999}),
            status::BadRequestTooLarge);
  const std::size_t per_chunk = ch.client.max_body_size("MSG", 8192);
  EXPECT_EQ(code("MSG", 2 * per_chunk, SendLimits{.max_chunk_size = 8192, .max_chunk_count = 2}),
            status::Good);
  EXPECT_EQ(code("MSG", 2 * per_chunk + 1, SendLimits{.max_chunk_size = 8192, .max_chunk_count = 2}),
            status::BadRequestTooLarge);
  EXPECT_EQ(seq, 3u);  // nothing numbered for the refused ones
}

}  // namespace
