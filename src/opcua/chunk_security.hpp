#pragma once
// Signing and encryption of secure-channel chunks, free of sockets: open requests (OPN) are
// secured with the two certificates' RSA keys, MSG and CLO chunks with the symmetric keys of the
// channel's token. With policy None everything passes through unchanged. Received chunks are
// checked before anything after their security header is read, and come out in the layout the
// Assembler reads for policy None, so the Assembler and the layers above stay as they are.
// Plain values; event-loop thread only.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "opcua/crypto.hpp"
#include "opcua/framing.hpp"
#include "opcua/security_policy.hpp"

namespace opcua {

// The padding bytes (PaddingSize and ExtraPaddingSize not counted) that make `secured_bytes`
// (sequence header and body), the size byte(s) and a signature of `signature_size` a whole
// number of `plain_block`s; `extra_size_byte` when the padding size takes two bytes.
std::size_t padding_length(std::size_t secured_bytes, std::size_t signature_size, std::size_t plain_block,
                           bool extra_size_byte) noexcept;

class ChannelSecurity {
 public:
  enum class Side { client, server };

  // Policy None: chunks pass through as build_chunks makes them.
  ChannelSecurity() = default;
  // A secured channel (mode Sign or SignAndEncrypt). `own_certificate` (DER) is sent in open
  // requests and must hold `own_key`'s public half; `peer_certificate` (DER) is the only one
  // accepted from the other side. Side::server mirrors the roles (a peer for tests). Throws
  // StatusError: BadSecurityPolicyRejected for mode None, BadCertificateInvalid for a certificate
  // that does not parse or a key outside the policy's sizes.
  ChannelSecurity(const SecurityPolicy& policy, SecurityMode mode, crypto::Bytes own_certificate,
                  crypto::PrivateKey own_key, crypto::Bytes peer_certificate, Side side = Side::client);

  bool secured() const noexcept { return policy_ != nullptr; }
  const SecurityPolicy* policy() const noexcept { return policy_; }
  SecurityMode mode() const noexcept { return mode_; }
  std::string_view policy_uri() const noexcept { return policy_ ? policy_->uri : SECURITY_POLICY_NONE_URI; }

  // The keys of a new token from the nonces of its open exchange (each of the policy's nonce size,
  // BadNonceInvalid otherwise). Chunks we send use the newest token from now on; received chunks
  // may still use the one before it until it is retired.
  void set_token(std::uint32_t token_id, crypto::ByteView client_nonce, crypto::ByteView server_nonce);
  // Drops the previous token. The channel calls this when that token's lifetime is over: until
  // then a server may still answer under it, also after it has used the newest one (a request
  // sent before the renewal, such as a Publish, is answered under the token it came with).
  void retire_previous() noexcept { previous_.reset(); }
  std::optional<std::uint32_t> token_id() const noexcept {
    return newest_ ? std::optional(newest_->id) : std::nullopt;
  }
  std::optional<std::uint32_t> previous_token_id() const noexcept {
    return previous_ ? std::optional(previous_->id) : std::nullopt;
  }

  // Like build_chunks: splits `body` into chunks of `type` ("OPN", "MSG" or "CLO") that each fit
  // the peer's receive buffer once secured, one sequence number per chunk. MSG and CLO use the
  // newest token, which `token_id` must name (BadSecureChannelTokenUnknown otherwise). Throws
  // StatusError(BadRequestTooLarge) beyond the peer's limits; nothing is produced then.
  std::vector<std::uint8_t> build_chunks(std::string_view type, std::uint32_t channel_id,
                                         std::uint32_t token_id, std::uint32_t& sequence_number,
                                         std::uint32_t request_id, std::span<const std::uint8_t> body,
                                         const SendLimits& limits) const;
  // The most body bytes one chunk of `type` carries within `max_chunk_size`; 0 when none fit.
  std::size_t max_body_size(std::string_view type, std::uint32_t max_chunk_size) const noexcept;

  // One whole received chunk (OPN, MSG or CLO; `header` parsed from its first 8 bytes), checked,
  // decrypted and stripped of its padding and signature. An open response comes back with the
  // None security header. Throws StatusError: BadSecurityChecksFailed for any fault of size,
  // signature, decryption or padding (one text for all of them); BadSecurityPolicyRejected or
  // BadCertificateInvalid for an open response under another policy or from another certificate;
  // BadSecureChannelTokenUnknown for a token that is not the newest or the previous one.
  // With policy None the chunk is returned as it is. An open chunk of more than
  // MAX_OPEN_CHUNK_BLOCKS encrypted blocks is refused (BadTcpMessageTooLarge) before any is
  // decrypted: each costs a private-key operation on the event loop, and an open response needs
  // two or three.
  static constexpr std::size_t MAX_OPEN_CHUNK_BLOCKS = 16;
  std::vector<std::uint8_t> open_chunk(const ChunkHeader& header, std::span<const std::uint8_t> chunk);

 private:
  struct Token {
    std::uint32_t id = 0;
    ChannelKeys send, receive;
  };
  std::size_t asymmetric_header_size() const noexcept;
  void append_chunk(std::vector<std::uint8_t>& out, std::string_view type, char chunk_type,
                    std::uint32_t channel_id, const Token* token, std::uint32_t sequence_number,
                    std::uint32_t request_id, std::span<const std::uint8_t> body) const;
  std::vector<std::uint8_t> open_asymmetric(const ChunkHeader& header, std::span<const std::uint8_t> chunk);
  std::vector<std::uint8_t> open_symmetric(const ChunkHeader& header, std::span<const std::uint8_t> chunk);

  const SecurityPolicy* policy_ = nullptr;
  SecurityMode mode_ = SecurityMode::None;
  Side side_ = Side::client;
  crypto::Bytes own_certificate_, peer_certificate_;
  crypto::Bytes peer_thumbprint_, own_thumbprint_;  // SHA-1 of the leaf certificates
  std::optional<crypto::PrivateKey> own_key_;
  std::optional<crypto::PublicKey> peer_key_;
  std::optional<Token> newest_, previous_;
};

}  // namespace opcua
