#include "opcua/chunk_security.hpp"

#include <algorithm>

namespace opcua {

namespace {

constexpr std::size_t CHUNK_HEADER = 8, SYMMETRIC_HEADER = 16 /* with channel and token id */,
                      SEQUENCE_HEADER = 8;

// One text for every fault a forger could learn from: which check failed is not told.
[[noreturn]] void checks_failed() {
  throw StatusError(status::BadSecurityChecksFailed, "the chunk failed its security checks");
}

std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

// A String or ByteString at `pos` in `b`: its bytes, with `pos` moved past it. Null reads as empty.
crypto::ByteView read_bytes(std::span<const std::uint8_t> b, std::size_t& pos) {
  if (b.size() - pos < 4) checks_failed();
  auto len = static_cast<std::int32_t>(read_u32(b, pos));
  pos += 4;
  if (len < 0) return {};
  if (static_cast<std::size_t>(len) > b.size() - pos) checks_failed();
  auto out = b.subspan(pos, static_cast<std::size_t>(len));
  pos += static_cast<std::size_t>(len);
  return out;
}

// The first certificate of a DER chain: peers may send their issuers' certificates after their own.
crypto::ByteView leaf_certificate(crypto::ByteView der) noexcept {
  if (der.size() < 2 || der[0] != 0x30) return der;
  std::size_t len = der[1], head = 2;
  if (len & 0x80) {
    std::size_t n = len & 0x7F;
    if (n == 0 || n > 4 || der.size() < 2 + n) return der;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = len << 8 | der[2 + i];
    head += n;
  }
  if (len > der.size() - head) return der;
  return der.first(head + len);
}

void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Checks the padding that ends at `content_end` and returns where the body ends. Every padding
// byte is looked at, whatever the first mismatch.
std::size_t strip_padding(std::span<const std::uint8_t> buf, std::size_t body_start, std::size_t content_end,
                          bool extra_size_byte) {
  const std::size_t trail = extra_size_byte ? 1 : 0;
  if (content_end < body_start + 1 + trail) checks_failed();
  const std::uint8_t low = buf[content_end - 1 - trail];
  const std::size_t n = low | (extra_size_byte ? std::size_t(buf[content_end - 1]) << 8 : 0);
  if (content_end - body_start < n + 1 + trail) checks_failed();
  std::uint8_t diff = 0;
  for (std::size_t i = content_end - 1 - trail - n; i < content_end - trail; ++i) diff |= buf[i] ^ low;
  if (diff != 0) checks_failed();
  return content_end - trail - 1 - n;
}

}  // namespace

std::size_t padding_length(std::size_t secured_bytes, std::size_t signature_size, std::size_t plain_block,
                           bool extra_size_byte) noexcept {
  if (plain_block == 0) return 0;
  std::size_t used = (secured_bytes + 1 + (extra_size_byte ? 1 : 0) + signature_size) % plain_block;
  return used == 0 ? 0 : plain_block - used;
}

ChannelSecurity::ChannelSecurity(const SecurityPolicy& policy, SecurityMode mode,
                                 crypto::Bytes own_certificate, crypto::PrivateKey own_key,
                                 crypto::Bytes peer_certificate, Side side)
    : policy_(&policy),
      mode_(mode),
      side_(side),
      own_certificate_(std::move(own_certificate)),
      peer_certificate_(std::move(peer_certificate)) {
  if (mode != SecurityMode::Sign && mode != SecurityMode::SignAndEncrypt)
    throw StatusError(status::BadSecurityPolicyRejected,
                      "policy " + std::string(policy.name) + " needs mode Sign or SignAndEncrypt");
  auto public_key = [](const crypto::Bytes& der, std::string_view whose) {
    try {
      return crypto::PublicKey::from_certificate(der);
    } catch (const crypto::CryptoError& e) {
      throw StatusError(status::BadCertificateInvalid, std::string(whose) + ": " + e.what());
    }
  };
  auto check_size = [&](int bits, std::string_view whose) {
    if (bits < policy.min_key_bits || bits > policy.max_key_bits)
      throw StatusError(status::BadCertificateInvalid,
                        std::string(whose) + " has a key of " + std::to_string(bits) + " bits; policy " +
                            std::string(policy.name) + " takes " + std::to_string(policy.min_key_bits) +
                            " to " + std::to_string(policy.max_key_bits));
  };
  peer_key_.emplace(public_key(peer_certificate_, "the peer certificate"));
  check_size(peer_key_->bits(), "the peer certificate");
  // Every chunk from the peer costs a public-key operation: its price is bounded by the exponent.
  if (!peer_key_->exponent_usable())
    throw StatusError(status::BadCertificateInvalid, "the peer certificate's RSA exponent is unusable");
  auto own_public = public_key(own_certificate_, "our certificate");
  check_size(own_key.bits(), "our private key");
  if (!own_key.matches(own_public))
    throw StatusError(status::BadCertificateInvalid,
                      "our certificate does not hold our private key's public half");
  own_key_.emplace(std::move(own_key));
  own_thumbprint_ = crypto::sha1(leaf_certificate(own_certificate_));
  peer_thumbprint_ = crypto::sha1(leaf_certificate(peer_certificate_));
}

void ChannelSecurity::set_token(std::uint32_t token_id, crypto::ByteView client_nonce,
                                crypto::ByteView server_nonce) {
  if (!policy_) return;
  if (client_nonce.size() != policy_->nonce_size || server_nonce.size() != policy_->nonce_size)
    throw StatusError(status::BadNonceInvalid, "channel nonces of " + std::to_string(client_nonce.size()) +
                                                   " and " + std::to_string(server_nonce.size()) +
                                                   " bytes; the policy asks for " +
                                                   std::to_string(policy_->nonce_size));
  auto keys = derive_channel_keys(*policy_, client_nonce, server_nonce);
  Token t;
  t.id = token_id;
  t.send = std::move(side_ == Side::client ? keys.client : keys.server);
  t.receive = std::move(side_ == Side::client ? keys.server : keys.client);
  if (newest_ && newest_->id != token_id) previous_ = std::move(newest_);
  newest_ = std::move(t);
}

std::size_t ChannelSecurity::asymmetric_header_size() const noexcept {
  return CHUNK_HEADER + 4 + 4 + policy_->uri.size() + 4 + own_certificate_.size() + 4 +
         peer_thumbprint_.size();
}

std::size_t ChannelSecurity::max_body_size(std::string_view type,
                                           std::uint32_t max_chunk_size) const noexcept {
  const bool open = type == "OPN";
  if (!policy_) {
    std::size_t overhead =
        CHUNK_HEADER + (open ? 4 + 4 + SECURITY_POLICY_NONE_URI.size() + 4 + 4 : 8) + SEQUENCE_HEADER;
    return max_chunk_size > overhead ? max_chunk_size - overhead : 0;
  }
  std::size_t header, plain, cipher, signature, size_bytes;
  if (open) {
    header = asymmetric_header_size();
    cipher = peer_key_->size_bytes();
    plain = crypto::oaep_plain_block(cipher, policy_->asymmetric_encryption);
    signature = own_key_->size_bytes();
    size_bytes = peer_key_->bits() > 2048 ? 2 : 1;
  } else if (mode_ == SecurityMode::SignAndEncrypt) {
    header = SYMMETRIC_HEADER;
    plain = cipher = policy_->block_size;
    signature = policy_->symmetric_signature_size;
    size_bytes = 1;
  } else {
    header = SYMMETRIC_HEADER;
    signature = policy_->symmetric_signature_size;
    std::size_t overhead = header + SEQUENCE_HEADER + signature;
    return max_chunk_size > overhead ? max_chunk_size - overhead : 0;
  }
  if (max_chunk_size <= header) return 0;
  std::size_t capacity = (max_chunk_size - header) / cipher * plain;
  std::size_t overhead = SEQUENCE_HEADER + signature + size_bytes;
  return capacity > overhead ? capacity - overhead : 0;
}

void ChannelSecurity::append_chunk(std::vector<std::uint8_t>& out, std::string_view type, char chunk_type,
                                   std::uint32_t channel_id, const Token* token,
                                   std::uint32_t sequence_number, std::uint32_t request_id,
                                   std::span<const std::uint8_t> body) const {
  const bool open = token == nullptr;
  const bool encrypt = open || mode_ == SecurityMode::SignAndEncrypt;
  const std::size_t start = out.size();
  Writer w(out);
  w.raw(type.data(), 3);
  w.u8(static_cast<std::uint8_t>(chunk_type));
  w.u32(0);
  w.u32(channel_id);
  std::size_t plain = policy_->block_size, cipher = policy_->block_size;
  std::size_t signature = policy_->symmetric_signature_size;
  bool extra = false;
  if (open) {
    w.string(policy_->uri);
    w.u32(static_cast<std::uint32_t>(own_certificate_.size()));
    w.raw(own_certificate_.data(), own_certificate_.size());
    w.u32(static_cast<std::uint32_t>(peer_thumbprint_.size()));
    w.raw(peer_thumbprint_.data(), peer_thumbprint_.size());
    cipher = peer_key_->size_bytes();
    plain = crypto::oaep_plain_block(cipher, policy_->asymmetric_encryption);
    signature = own_key_->size_bytes();
    extra = peer_key_->bits() > 2048;
  } else {
    w.u32(token->id);
  }
  const std::size_t secured_start = out.size();
  w.u32(sequence_number);
  w.u32(request_id);
  w.raw(body.data(), body.size());
  if (encrypt) {
    std::size_t n = padding_length(out.size() - secured_start, signature, plain, extra);
    w.u8(static_cast<std::uint8_t>(n & 0xFF));
    out.insert(out.end(), n, static_cast<std::uint8_t>(n & 0xFF));
    if (extra) w.u8(static_cast<std::uint8_t>(n >> 8));
  }
  const std::size_t secured = out.size() - secured_start + signature;
  const std::size_t wire = secured_start - start + (encrypt ? secured / plain * cipher : secured);
  put_u32(out, start + 4, static_cast<std::uint32_t>(wire));
  crypto::ByteView signed_part(out.data() + start, out.size() - start);
  crypto::Bytes sig = open ? crypto::rsa_sign(*own_key_, policy_->asymmetric_signature, signed_part)
                           : crypto::hmac_sha256(token->send.signing_key, signed_part);
  out.insert(out.end(), sig.begin(), sig.end());
  if (!encrypt) return;
  std::span<std::uint8_t> region(out.data() + secured_start, out.size() - secured_start);
  if (open) {
    crypto::Bytes enc = crypto::rsa_oaep_encrypt(*peer_key_, policy_->asymmetric_encryption, region);
    out.resize(secured_start);
    out.insert(out.end(), enc.begin(), enc.end());
  } else {
    crypto::aes_cbc_encrypt(token->send.encrypting_key, token->send.iv, region);
  }
}

std::vector<std::uint8_t> ChannelSecurity::build_chunks(
    std::string_view type, std::uint32_t channel_id, std::uint32_t token_id, std::uint32_t& sequence_number,
    std::uint32_t request_id, std::span<const std::uint8_t> body, const SendLimits& limits) const {
  if (!policy_)
    return opcua::build_chunks(type, channel_id, token_id, sequence_number, request_id, body, limits);
  const bool open = type == "OPN";
  if (!open && type != "MSG" && type != "CLO")
    throw StatusError(status::BadTcpMessageTypeInvalid, "cannot secure a chunk of type " + std::string(type));
  const Token* token = nullptr;
  if (!open) {
    if (!newest_ || newest_->id != token_id)
      throw StatusError(status::BadSecureChannelTokenUnknown,
                        "no keys for token " + std::to_string(token_id) + " (the newest is " +
                            (newest_ ? std::to_string(newest_->id) : std::string("none")) + ")");
    token = &*newest_;
  }
  const std::size_t per_chunk = max_body_size(type, limits.max_chunk_size);
  const std::size_t count = chunk_count_within(body.size(), per_chunk, limits);
  std::vector<std::uint8_t> out;
  out.reserve(count * std::min<std::size_t>(limits.max_chunk_size, per_chunk + 1024));
  std::uint32_t seq = sequence_number;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t off = i * per_chunk, n = std::min(per_chunk, body.size() - off);
    append_chunk(out, type, i + 1 == count ? 'F' : 'C', channel_id, token, seq, request_id,
                 body.subspan(off, n));
    if (++seq == 0) seq = 1;
  }
  sequence_number = seq;
  return out;
}

std::vector<std::uint8_t> ChannelSecurity::open_chunk(const ChunkHeader& header,
                                                      std::span<const std::uint8_t> chunk) {
  if (!policy_) return {chunk.begin(), chunk.end()};
  if (chunk.size() != header.size || chunk.size() < CHUNK_HEADER) checks_failed();
  if (header.is("OPN")) return open_asymmetric(header, chunk);
  if (header.is("MSG") || header.is("CLO")) return open_symmetric(header, chunk);
  throw StatusError(status::BadTcpMessageTypeInvalid, "not a secured chunk type");
}

std::vector<std::uint8_t> ChannelSecurity::open_asymmetric(const ChunkHeader& /*header*/,
                                                           std::span<const std::uint8_t> chunk) {
  std::size_t pos = CHUNK_HEADER + 4;
  if (chunk.size() < pos) checks_failed();
  auto uri = read_bytes(chunk, pos);
  auto sender = read_bytes(chunk, pos);
  auto thumbprint = read_bytes(chunk, pos);
  const std::size_t secured_start = pos;
  if (!std::equal(uri.begin(), uri.end(), policy_->uri.begin(), policy_->uri.end()))
    throw StatusError(status::BadSecurityPolicyRejected, "the open response names another security policy");
  auto expected = leaf_certificate(peer_certificate_), got = leaf_certificate(sender);
  if (!std::equal(got.begin(), got.end(), expected.begin(), expected.end()))
    throw StatusError(status::BadCertificateInvalid,
                      "the open response comes with another certificate than the endpoint's");
  if (!std::equal(thumbprint.begin(), thumbprint.end(), own_thumbprint_.begin(), own_thumbprint_.end()))
    throw StatusError(status::BadCertificateInvalid, "the open response is meant for another certificate");

  if (chunk.size() - secured_start > MAX_OPEN_CHUNK_BLOCKS * own_key_->size_bytes())
    throw StatusError(status::BadTcpMessageTooLarge,
                      "open response chunk of " + std::to_string(chunk.size()) + " bytes, more than " +
                          std::to_string(MAX_OPEN_CHUNK_BLOCKS) + " encrypted blocks");
  auto plain =
      crypto::rsa_oaep_decrypt(*own_key_, policy_->asymmetric_encryption, chunk.subspan(secured_start));
  if (!plain) checks_failed();
  std::vector<std::uint8_t> buf(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(secured_start));
  buf.insert(buf.end(), plain->begin(), plain->end());
  crypto::cleanse(*plain);
  const std::size_t signature = peer_key_->size_bytes();
  if (buf.size() < secured_start + SEQUENCE_HEADER + signature) checks_failed();
  const std::size_t content_end = buf.size() - signature;
  if (!crypto::rsa_verify(*peer_key_, policy_->asymmetric_signature,
                          crypto::ByteView(buf.data(), content_end),
                          crypto::ByteView(buf.data() + content_end, signature)))
    checks_failed();
  const std::size_t body_end =
      strip_padding(buf, secured_start + SEQUENCE_HEADER, content_end, own_key_->bits() > 2048);

  std::vector<std::uint8_t> out(buf.begin(), buf.begin() + CHUNK_HEADER + 4);
  Writer w(out);
  w.string(SECURITY_POLICY_NONE_URI);
  w.null_string();
  w.null_string();
  out.insert(out.end(), buf.begin() + static_cast<std::ptrdiff_t>(secured_start),
             buf.begin() + static_cast<std::ptrdiff_t>(body_end));
  put_u32(out, 4, static_cast<std::uint32_t>(out.size()));
  return out;
}

std::vector<std::uint8_t> ChannelSecurity::open_symmetric(const ChunkHeader& /*header*/,
                                                          std::span<const std::uint8_t> chunk) {
  if (chunk.size() < SYMMETRIC_HEADER) checks_failed();
  const std::uint32_t token_id = read_u32(chunk, 12);
  const bool is_newest = newest_ && newest_->id == token_id;
  const Token* token = is_newest ? &*newest_ : previous_ && previous_->id == token_id ? &*previous_ : nullptr;
  if (!token)
    throw StatusError(
        status::BadSecureChannelTokenUnknown,
        "the chunk uses token " + std::to_string(token_id) + ", which this channel does not hold");
  const bool encrypted = mode_ == SecurityMode::SignAndEncrypt;
  const std::size_t signature = policy_->symmetric_signature_size;
  std::vector<std::uint8_t> buf(chunk.begin(), chunk.end());
  std::span<std::uint8_t> region(buf.data() + SYMMETRIC_HEADER, buf.size() - SYMMETRIC_HEADER);
  if (encrypted) {
    if (region.empty() || region.size() % policy_->block_size != 0) checks_failed();
    crypto::aes_cbc_decrypt(token->receive.encrypting_key, token->receive.iv, region);
  }
  if (region.size() < SEQUENCE_HEADER + signature) checks_failed();
  const std::size_t content_end = buf.size() - signature;
  auto mac = crypto::hmac_sha256(token->receive.signing_key, crypto::ByteView(buf.data(), content_end));
  if (!crypto::equal_constant_time(mac, crypto::ByteView(buf.data() + content_end, signature)))
    checks_failed();
  const std::size_t body_end =
      encrypted ? strip_padding(buf, SYMMETRIC_HEADER + SEQUENCE_HEADER, content_end, false) : content_end;
  buf.resize(body_end);
  put_u32(buf, 4, static_cast<std::uint32_t>(buf.size()));
  return buf;
}

}  // namespace opcua
