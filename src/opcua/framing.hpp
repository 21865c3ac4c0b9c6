#pragma once
// UA TCP and secure-channel framing (security policy None), free of sockets: Hello/Acknowledge/
// Error messages, splitting a message body into chunks, and putting received chunks back
// together within the negotiated limits. Plain values; no threads, no I/O.
#include <atomic>
#include <cstdint>
#include <deque>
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

// How many chunks of at most `per_chunk` body bytes carry `body_size` bytes (at least one).
// Throws StatusError(BadRequestTooLarge) when that breaks the peer's message-size or chunk-count
// limit, or when no body byte fits in a chunk.
std::size_t chunk_count_within(std::size_t body_size, std::size_t per_chunk, const SendLimits& limits);

// Splits `body` into MSG/CLO chunks (or OPN chunks with the None asymmetric header), one
// sequence number per chunk. Throws StatusError(BadRequestTooLarge) when the body breaks the
// peer's message-size or chunk-count limit; nothing is produced then.
std::vector<std::uint8_t> build_chunks(std::string_view type, std::uint32_t channel_id,
                                       std::uint32_t token_id, std::uint32_t& sequence_number,
                                       std::uint32_t request_id, std::span<const std::uint8_t> body,
                                       const SendLimits& limits);

// The bytes received and held across every session of the process: the chunks of messages in
// progress and the decoded messages that wait for their handler. One connection's limits do
// not bound a process that talks to hundreds of peers; this does. Thread-safe.
class ReceiveBudget {
 public:
  static constexpr std::size_t DEFAULT_LIMIT = std::size_t{256} << 20;
  explicit ReceiveBudget(std::size_t limit = DEFAULT_LIMIT) : limit_(limit) {}
  ReceiveBudget(const ReceiveBudget&) = delete;
  ReceiveBudget& operator=(const ReceiveBudget&) = delete;
  // The one every session shares unless its settings name another.
  static ReceiveBudget& process();
  // Takes `n` bytes, or nothing and false when the budget would be exceeded.
  bool take(std::size_t n) noexcept;
  void give(std::size_t n) noexcept;
  std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const noexcept { return limit_; }

 private:
  std::atomic<std::size_t> used_{0};
  std::size_t limit_;
};

// A share of a budget held by one owner and given back when it ends (or is moved from). Without
// a budget it only counts.
class BudgetCharge {
 public:
  explicit BudgetCharge(ReceiveBudget* budget = nullptr) noexcept : budget_(budget) {}
  BudgetCharge(BudgetCharge&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.bytes_ = 0; }
  BudgetCharge& operator=(BudgetCharge&& o) noexcept;
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;
  ~BudgetCharge() { release(bytes_); }
  // Throws StatusError(BadResourceUnavailable), naming the budget, when it has no room; then
  // nothing is taken.
  void add(std::size_t n);
  void release(std::size_t n) noexcept;
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  ReceiveBudget* budget_;
  std::size_t bytes_ = 0;
};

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
// share one byte budget, our max message size, and are charged to `budget` (the process's, when
// given) as well. Any framing fault throws StatusError; the caller then drops the connection.
// `expected` tells whether a request id may be answered: the first chunk of any other id is
// such a fault (BadUnknownResponse).
class Assembler {
 public:
  using Expected = std::function<bool(std::uint32_t request_id)>;
  explicit Assembler(TransportLimits ours, DecodeLimits decode = {}, Expected expected = {},
                     ReceiveBudget* budget = nullptr)
      : ours_(ours), decode_(decode), expected_(std::move(expected)), charge_(budget) {}
  // `chunk` is one whole chunk (header included) of type MSG, OPN or CLO.
  std::optional<Assembled> feed(const ChunkHeader& h, std::span<const std::uint8_t> chunk);
  // Nobody waits for this request's answer any more: what has come of it is dropped at once,
  // and its further chunks are read and dropped; its final chunk gives an empty message.
  // Remembers the latest 256 such requests.
  void abandon(std::uint32_t request_id);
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
  BudgetCharge charge_;  // partial_bytes_, charged to the process's budget
  std::deque<std::uint32_t> discarding_;
  void drop(std::uint32_t request_id);
  std::optional<std::uint32_t> last_sequence_;
};

}  // namespace opcua
