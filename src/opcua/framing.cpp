#include "opcua/framing.hpp"

#include <algorithm>

#include "core/console.hpp"

namespace opcua {

std::vector<std::uint8_t> encode_hello(const TransportLimits& ours, std::string_view endpoint_url) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  w.raw("HELF", 4);
  w.u32(0);
  w.u32(0);  // protocol version
  w.u32(ours.receive_buffer_size);
  w.u32(ours.send_buffer_size);
  w.u32(ours.max_message_size);
  w.u32(ours.max_chunk_count);
  w.string(endpoint_url);
  w.patch_u32(4, static_cast<std::uint32_t>(out.size()));
  return out;
}

Acknowledge decode_acknowledge(std::span<const std::uint8_t> body) {
  Reader r(body);
  Acknowledge a;
  a.protocol_version = r.u32();
  a.receive_buffer_size = r.u32();
  a.send_buffer_size = r.u32();
  a.max_message_size = r.u32();
  a.max_chunk_count = r.u32();
  if (a.receive_buffer_size < 8192 || a.send_buffer_size < 8192)
    throw StatusError(status::BadTcpInternalError, "server buffer sizes below the protocol minimum");
  return a;
}

StatusError decode_error_message(std::span<const std::uint8_t> body) {
  Reader r(body, DecodeLimits{.max_string_length = 4096});
  std::uint32_t code = r.u32();
  std::string reason;
  try {
    reason = r.string();
  } catch (const StatusError&) {
    // A reason that does not decode still leaves the code.
  }
  if ((code & 0x80000000u) == 0) code = status::BadTcpInternalError;
  std::string detail = "server closed the channel";
  if (!reason.empty()) detail += " (" + core::peer_text(reason, 200) + ")";
  return StatusError(code, detail);
}

ChunkHeader parse_chunk_header(std::span<const std::uint8_t, 8> b, std::uint32_t max_chunk) {
  ChunkHeader h;
  std::copy(b.begin(), b.begin() + 3, h.type);
  h.chunk = static_cast<char>(b[3]);
  h.size =
      std::uint32_t(b[4]) | std::uint32_t(b[5]) << 8 | std::uint32_t(b[6]) << 16 | std::uint32_t(b[7]) << 24;
  std::string_view t(h.type, 3);
  bool known = t == "MSG" || t == "OPN" || t == "CLO" || t == "ACK" || t == "ERR" || t == "HEL";
  if (!known || (h.chunk != 'F' && h.chunk != 'C' && h.chunk != 'A'))
    throw StatusError(status::BadTcpMessageTypeInvalid, "unknown message type in the stream");
  if (h.size < 8 || h.size > max_chunk)
    throw StatusError(status::BadTcpMessageTooLarge,
                      "chunk size " + std::to_string(h.size) + " outside the negotiated limit");
  return h;
}

namespace {
constexpr std::size_t CHUNK_HEADER_SIZE = 8, SYMMETRIC_HEADER_SIZE = 8 /* channel + token */,
                      SEQUENCE_HEADER_SIZE = 8;

std::size_t asymmetric_header_size() { return 4 + 4 + SECURITY_POLICY_NONE.size() + 4 + 4; }
}  // namespace

std::size_t chunk_count_within(std::size_t body_size, std::size_t per_chunk, const SendLimits& limits) {
  if (per_chunk == 0) throw StatusError(status::BadRequestTooLarge, "peer chunk size too small");
  const std::size_t count = std::max<std::size_t>(1, (body_size + per_chunk - 1) / per_chunk);
  if (limits.max_message_size != 0 && body_size > limits.max_message_size)
    throw StatusError(status::BadRequestTooLarge, "request of " + std::to_string(body_size) +
                                                      " bytes exceeds the server's message size limit");
  if (limits.max_chunk_count != 0 && count > limits.max_chunk_count)
    throw StatusError(status::BadRequestTooLarge,
                      "request needs " + std::to_string(count) + " chunks, more than the server accepts");
  return count;
}

std::vector<std::uint8_t> build_chunks(std::string_view type, std::uint32_t channel_id,
                                       std::uint32_t token_id, std::uint32_t& sequence_number,
                                       std::uint32_t request_id, std::span<const std::uint8_t> body,
                                       const SendLimits& limits) {
  bool open = type == "OPN";
  std::size_t overhead =
      CHUNK_HEADER_SIZE + (open ? asymmetric_header_size() : SYMMETRIC_HEADER_SIZE) + SEQUENCE_HEADER_SIZE;
  std::size_t per_chunk = limits.max_chunk_size > overhead ? limits.max_chunk_size - overhead : 0;
  const std::size_t count = chunk_count_within(body.size(), per_chunk, limits);
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + count * overhead);
  Writer w(out);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t n = std::min(per_chunk, body.size() - offset);
    std::size_t start = out.size();
    w.raw(type.data(), 3);
    w.u8(i + 1 == count ? 'F' : 'C');
    w.u32(0);
    w.u32(channel_id);
    if (open) {
      w.string(SECURITY_POLICY_NONE);
      w.null_string();  // sender certificate
      w.null_string();  // receiver certificate thumbprint
    } else {
      w.u32(token_id);
    }
    w.u32(sequence_number++);
    if (sequence_number == 0) sequence_number = 1;
    w.u32(request_id);
    w.raw(body.data() + offset, n);
    offset += n;
    w.patch_u32(start + 4, static_cast<std::uint32_t>(out.size() - start));
  }
  return out;
}

ReceiveBudget& ReceiveBudget::process() {
  static ReceiveBudget budget;
  return budget;
}

bool ReceiveBudget::take(std::size_t n) noexcept {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void ReceiveBudget::give(std::size_t n) noexcept { used_.fetch_sub(n, std::memory_order_relaxed); }

BudgetCharge& BudgetCharge::operator=(BudgetCharge&& o) noexcept {
  if (this != &o) {
    release(bytes_);
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    o.bytes_ = 0;
  }
  return *this;
}

void BudgetCharge::add(std::size_t n) {
  if (budget_ && !budget_->take(n))
    throw StatusError(status::BadResourceUnavailable,
                      "the receive budget of all sessions (" +
                          (budget_->limit() >= (1u << 20) ? std::to_string(budget_->limit() >> 20) + " MiB"
                                                          : std::to_string(budget_->limit()) + " bytes") +
                          ") has no room for " + std::to_string(n) + " more bytes");
  bytes_ += n;
}

void BudgetCharge::release(std::size_t n) noexcept {
  n = std::min(n, bytes_);
  if (budget_) budget_->give(n);
  bytes_ -= n;
}

void Assembler::abandon(std::uint32_t request_id) {
  drop(request_id);
  if (std::find(discarding_.begin(), discarding_.end(), request_id) != discarding_.end()) return;
  if (discarding_.size() >= 256) discarding_.pop_front();
  discarding_.push_back(request_id);
}

std::optional<Assembled> Assembler::feed(const ChunkHeader& h, std::span<const std::uint8_t> chunk) {
  Reader r(chunk.subspan(CHUNK_HEADER_SIZE), decode_);
  Assembled a;
  a.type.assign(h.type, 3);
  a.channel_id = r.u32();
  if (h.is("OPN")) {
    std::string policy = r.string();
    if (policy != SECURITY_POLICY_NONE)
      throw StatusError(status::BadSecurityPolicyRejected, "server answered with a secured channel");
    r.string();  // sender certificate
    r.string();  // receiver thumbprint
  } else {
    a.token_id = r.u32();
  }
  std::uint32_t seq = r.u32();
  a.request_id = r.u32();
  // Each chunk's number is one more than the last; once past 2^32 - 1025 the sender may start
  // again at any number below 1024.
  constexpr std::uint32_t WRAP_AFTER = 0xFFFFFFFFu - 1024;
  if (last_sequence_ && seq != *last_sequence_ + 1 && !(*last_sequence_ > WRAP_AFTER && seq < 1024))
    throw StatusError(status::BadSequenceNumberInvalid, "chunk out of sequence");
  last_sequence_ = seq;
  auto payload = chunk.subspan(CHUNK_HEADER_SIZE + r.position());

  if (h.chunk == 'A') {
    drop(a.request_id);
    if (auto d = std::find(discarding_.begin(), discarding_.end(), a.request_id); d != discarding_.end())
      discarding_.erase(d);
    Reader ar(payload, decode_);
    std::uint32_t code = status::BadUnexpectedError;
    std::string reason;
    try {
      code = ar.u32();
      reason = ar.string();
    } catch (const StatusError&) {
    }
    if ((code & 0x80000000u) == 0) code = status::BadUnexpectedError;
    a.aborted = true;
    a.abort.emplace(code, reason.empty()
                              ? std::string("the server aborted the response")
                              : "the server aborted the response (" + core::peer_text(reason, 200) + ")");
    return a;
  }

  if (auto d = std::find(discarding_.begin(), discarding_.end(), a.request_id); d != discarding_.end()) {
    // An abandoned request's answer: nothing of it is kept.
    if (h.chunk == 'C') return std::nullopt;
    discarding_.erase(d);
    return a;
  }
  auto it = partial_.find(a.request_id);
  if (it == partial_.end()) {
    if (expected_ && !expected_(a.request_id))
      throw StatusError(status::BadUnknownResponse,
                        "chunk for request " + std::to_string(a.request_id) + ", which is not outstanding");
    if (partial_.size() >= 64)
      throw StatusError(status::BadTcpMessageTooLarge, "too many responses in progress at once");
    it = partial_.emplace(a.request_id, Partial{}).first;
  }
  auto& p = it->second;
  ++p.chunks;
  if (ours_.max_chunk_count != 0 && p.chunks > ours_.max_chunk_count)
    throw StatusError(status::BadTcpMessageTooLarge, "response has more chunks than allowed");
  // One budget for every message in progress: a peer cannot hold one message size per id.
  if (ours_.max_message_size != 0 && partial_bytes_ + payload.size() > ours_.max_message_size)
    throw StatusError(status::BadTcpMessageTooLarge,
                      p.body.size() + payload.size() > ours_.max_message_size
                          ? "response larger than the maximum message size"
                          : "responses in progress exceed the maximum message size together");
  charge_.add(payload.size());
  // A message of many chunks gets room for the most it may weigh at its first chunk: growing
  // it chunk by chunk copied up to 8 MiB in one step of the loop. Only the pages written are
  // resident.
  if (h.chunk == 'C' && p.chunks == 1 && ours_.max_message_size != 0)
    p.body.reserve(ours_.max_message_size - partial_bytes_);
  p.body.insert(p.body.end(), payload.begin(), payload.end());
  partial_bytes_ += payload.size();
  if (h.chunk == 'C') return std::nullopt;
  partial_bytes_ -= p.body.size();
  charge_.release(p.body.size());
  a.body = std::move(p.body);
  partial_.erase(it);
  return a;
}

void Assembler::drop(std::uint32_t request_id) {
  auto it = partial_.find(request_id);
  if (it == partial_.end()) return;
  const std::size_t n = std::min(partial_bytes_, it->second.body.size());
  partial_bytes_ -= n;
  charge_.release(n);
  partial_.erase(it);
}

}  // namespace opcua
