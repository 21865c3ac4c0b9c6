#pragma once
// UA TCP and secure-channel framing (security policy None), free of sockets: Hello/Acknowledge/
// Error messages, splitting a message body into chunks, and putting received chunks back
// together within the negotiated limits. Plain values; no threads, no I/O.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "opcua/codec.hpp"

namespace opcua {

inline constexpr std::string_view SECURITY_POLICY_NONE = "http://opcfoundation.org/UA/SecurityPolicy#None";

// Sizes are bytes; a 0 in a limit means "no limit" as the protocol defines it.
struct TransportLimits {
  std::uint32_t receive_buffer_size = 65536;
  std::uint32_t send_buffer_size = 65536;
  std::uint32_t max_message_size = 16u << 20;
  std::uint32_t max_chunk_count = 4096;
};

std::vector<std::uint8_t> encode_hello(const TransportLimits& ours, std::string_view endpoint_url);

struct Acknowledge {
  std::uint32_t protocol_version = 0;
  std::uint32_t receive_buffer_size = 0, send_buffer_size = 0, max_message_size = 0, max_chunk_count = 0;
};
// `body` is the message after its 8-byte header.
Acknowledge decode_acknowledge(std::span<const std::uint8_t> body);
// An ERR message's body as a status failure.
StatusError decode_error_message(std::span<const std::uint8_t> body);

struct ChunkHeader {
  char type[3];
  char chunk;  // 'F' final, 'C' intermediate, 'A' abort
  std::uint32_t size;
  bool is(std::string_view t) const { return std::string_view(type, 3) == t; }
};
// Parses the first 8 bytes of a chunk; throws StatusError(BadTcpMessageTypeInvalid /
// BadTcpMessageTooLarge) for an unknown type or a size outside [min, max_chunk].
ChunkHeader parse_chunk_header(std::span<const std::uint8_t, 8> bytes, std::uint32_t max_chunk);

// What the sender knows of the peer's limits after the Acknowledge.
struct SendLimits {
  std::uint32_t max_chunk_size = 8192;  // the peer's receive buffer
  std::uint32_t max_message_size = 0;   // body bytes, 0 = no limit
  std::uint32_t max_chunk_count = 0;    // 0 = no limit
};

// Splits `body` into MSG/CLO chunks (or OPN chunks with the None asymmetric header), one
// sequence number per chunk. Throws StatusError(BadRequestTooLarge) when the body breaks the
// peer's message-size or chunk-count limit; nothing is produced then.
std::vector<std::uint8_t> build_chunks(std::string_view type, std::uint32_t channel_id,
                                       std::uint32_t token_id, std::uint32_t& sequence_number,
                                       std::uint32_t request_id, std::span<const std::uint8_t> body,
                                       const SendLimits& limits);

// One message put together from its chunks, or one aborted message.
struct Assembled {
  std::string type;  // "MSG", "OPN" or "CLO"
  std::uint32_t request_id = 0;
  std::vector<std::uint8_t> body;
  bool aborted = false;  // an 'A' chunk: body discarded, `abort` says why
  std::optional<StatusError> abort;
  std::uint32_t token_id = 0;
  std::uint32_t channel_id = 0;
};

// Collects chunks per request id; limits from our side of the Hello. All messages in progress
// share one byte budget, our max message size. Any framing fault throws StatusError; the
// caller then drops the connection. `expected` tells whether a request id may be answered:
// the first chunk of any other id is such a fault (BadUnknownResponse).
class Assembler {
 public:
  using Expected = std::function<bool(std::uint32_t request_id)>;
  explicit Assembler(TransportLimits ours, DecodeLimits decode = {}, Expected expected = {})
      : ours_(ours), decode_(decode), expected_(std::move(expected)) {}
  // `chunk` is one whole chunk (header included) of type MSG, OPN or CLO.
  std::optional<Assembled> feed(const ChunkHeader& h, std::span<const std::uint8_t> chunk);
  std::size_t partial_count() const { return partial_.size(); }
  std::size_t partial_bytes() const { return partial_bytes_; }

 private:
  struct Partial {
    std::vector<std::uint8_t> body;
    std::uint32_t chunks = 0;
  };
  TransportLimits ours_;
  DecodeLimits decode_;
  Expected expected_;
  std::map<std::uint32_t, Partial> partial_;
  std::size_t partial_bytes_ = 0;
  void drop(std::uint32_t request_id);
  std::optional<std::uint32_t> last_sequence_;
};

}  // namespace opcua
