// Chunks from a hostile server opened by the client's ChannelSecurity. The first byte picks the
// policy, the mode and how the rest is used:
//   raw        the rest is the chunk after its 8-byte header (MSG or OPN);
//   sealed     the rest is the plaintext after the security header, signed (and encrypted) with
//              the server's keys, so that any layout and padding reach the checks behind the
//              signature;
//   mutated    a valid chunk from the server with bytes changed where the fuzzer says.
// Only StatusError may come out; an opened chunk must then be a well-formed None-layout chunk.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "opcua/chunk_security.hpp"
#include "opcua/status.hpp"
#include "test_certificate.hpp"
#include "test_keys.hpp"

using namespace opcua;
using crypto::Bytes;

namespace {

struct Pair {
  std::unique_ptr<ChannelSecurity> client, server;
};

// Every policy in both modes, token 7, made once.
std::vector<Pair>& pairs() {
  static std::vector<Pair> all = [] {
    auto client_key = crypto::PrivateKey::from_pem(edge_test::test_key_bytes(2048, 0)),
         server_key = crypto::PrivateKey::from_pem(edge_test::test_key_bytes(2048, 1));
    auto cert = [](const crypto::PrivateKey& k) {
      auto b = edge_test::self_signed(k.get());
      return Bytes(b.data.begin(), b.data.end());
    };
    Bytes client_cert = cert(client_key), server_cert = cert(server_key);
    std::vector<Pair> out;
    for (const auto& policy : security_policies()) {
      for (auto mode : {SecurityMode::Sign, SecurityMode::SignAndEncrypt}) {
        Pair p{std::make_unique<ChannelSecurity>(policy, mode, client_cert, client_key.share(), server_cert),
               std::make_unique<ChannelSecurity>(policy, mode, server_cert, server_key.share(), client_cert,
                                                 ChannelSecurity::Side::server)};
        const Bytes client_nonce(32, 0xC1), server_nonce(32, 0x5E);
        p.client->set_token(7, client_nonce, server_nonce);
        p.server->set_token(7, client_nonce, server_nonce);
        out.push_back(std::move(p));
      }
    }
    return out;
  }();
  return all;
}

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "secure chunk: %s\n", what);
  std::abort();
}

void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The server's keys of token 7, for sealing the fuzzer's plaintext by hand.
ChannelKeys server_keys(const SecurityPolicy& policy) {
  return std::move(derive_channel_keys(policy, Bytes(32, 0xC1), Bytes(32, 0x5E)).server);
}

Bytes seal_symmetric(const SecurityPolicy& policy, SecurityMode mode, Bytes plain) {
  const bool encrypt = mode == SecurityMode::SignAndEncrypt;
  if (encrypt)
    while ((plain.size() + policy.symmetric_signature_size) % policy.block_size != 0) plain.push_back(0);
  Bytes c = {'M', 'S', 'G', 'F', 0, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0};
  c.insert(c.end(), plain.begin(), plain.end());
  put_u32(c, 4, static_cast<std::uint32_t>(c.size() + policy.symmetric_signature_size));
  auto keys = server_keys(policy);
  Bytes mac = crypto::hmac_sha256(keys.signing_key, c);
  c.insert(c.end(), mac.begin(), mac.end());
  if (encrypt) crypto::aes_cbc_encrypt(keys.encrypting_key, keys.iv, std::span(c).subspan(16));
  return c;
}

void check_opened(const Bytes& out) {
  if (out.size() < 24) finding("opened chunk shorter than its headers");
  std::uint32_t size = out[4] | out[5] << 8 | out[6] << 16 | std::uint32_t(out[7]) << 24;
  if (size != out.size()) finding("opened chunk's size field disagrees with its length");
  Assembler assembler(TransportLimits{});
  try {
    (void)assembler.feed(parse_chunk_header(std::span(out).first<8>(), 1u << 24), out);
  } catch (const StatusError&) {
  }
}

// What opening a sealed plaintext must give, from the padding rule alone: the sequence header and
// body, or nothing
// when the padding is malformed.
std::optional<Bytes> expected_body(const SecurityPolicy& policy, SecurityMode mode, Bytes plain) {
  if (mode == SecurityMode::SignAndEncrypt) {
    while ((plain.size() + policy.symmetric_signature_size) % policy.block_size != 0) plain.push_back(0);
    if (plain.size() < 9) return std::nullopt;
    const std::size_t n = plain.back();
    if (n + 1 > plain.size() - 8) return std::nullopt;
    for (std::size_t i = plain.size() - 1 - n; i < plain.size(); ++i)
      if (plain[i] != n) return std::nullopt;
    plain.resize(plain.size() - 1 - n);
  }
  if (plain.size() < 8) return std::nullopt;
  return plain;  // the sequence header and the body
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  auto& all = pairs();
  const std::uint8_t pick = data[0];
  Pair& pair = all[pick % all.size()];
  const SecurityPolicy& policy = *pair.client->policy();
  const auto way = pick / all.size() % 5;
  FuzzedDataProvider in(data + 1, size - 1);
  Bytes chunk, body;
  std::optional<Bytes> expected;  // the body that must come out, when known
  std::uint32_t seq = 1;
  switch (way) {
    case 0:
    case 1: {
      chunk = {static_cast<std::uint8_t>(way == 0 ? 'M' : 'O'),
               static_cast<std::uint8_t>(way == 0 ? 'S' : 'P'),
               static_cast<std::uint8_t>(way == 0 ? 'G' : 'N'),
               'F',
               0,
               0,
               0,
               0};
      Bytes rest = in.ConsumeRemainingBytes<std::uint8_t>();
      chunk.insert(chunk.end(), rest.begin(), rest.end());
      break;
    }
    case 2: {
      Bytes plain = in.ConsumeRemainingBytes<std::uint8_t>();
      expected = expected_body(policy, pair.client->mode(), plain);
      chunk = seal_symmetric(policy, pair.client->mode(), std::move(plain));
      break;
    }
    default: {
      const bool open = way == 4;
      body = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 600));
      chunk = pair.server->build_chunks(open ? "OPN" : "MSG", 1, 7, seq, 1, body, SendLimits{});
      bool changed = false;
      while (in.remaining_bytes() >= 3) {
        auto at = in.ConsumeIntegralInRange<std::size_t>(8, chunk.size() - 1);
        auto x = in.ConsumeIntegral<std::uint8_t>();
        chunk[at] ^= x;
        changed = changed || x != 0;
      }
      if (!changed) {
        body.insert(body.begin(), {1, 0, 0, 0, 1, 0, 0, 0});  // the sequence header
        expected = body;
      }
      break;
    }
  }
  if (chunk.size() < 8) return 0;
  put_u32(chunk, 4, static_cast<std::uint32_t>(chunk.size()));
  ChunkHeader header;
  try {
    header = parse_chunk_header(std::span(chunk).first<8>(), 1u << 24);
  } catch (const StatusError&) {
    return 0;
  }
  Bytes opened;
  try {
    opened = pair.client->open_chunk(header, chunk);
  } catch (const StatusError&) {
    if (expected) finding("a well-formed chunk was refused");
    return 0;
  }
  check_opened(opened);
  if (way == 2 && !expected) finding("malformed padding was accepted");
  if (expected) {
    const std::size_t security_header = header.is("OPN") ? 12 + 4 + SECURITY_POLICY_NONE_URI.size() + 8 : 16;
    if (!std::equal(opened.begin() + static_cast<std::ptrdiff_t>(security_header), opened.end(),
                    expected->begin(), expected->end()))
      finding("the opened chunk differs from what was sent");
  }
  return 0;
}
