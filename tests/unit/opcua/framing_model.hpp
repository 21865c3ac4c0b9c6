#pragma once
// The chunk assembler against a plain model: request id -> bytes received so far.
//
// A simulated server answers several requests at once: each answer is split by build_chunks
// (bodies of k chunks and one byte either side, empty bodies, bodies that fill the shared
// budget exactly or by one byte too many) and its chunks are interleaved with those of the
// other answers, with one sequence number per chunk in the order they are sent, starting near
// 2^32 now and then so that they wrap. Aborts, bursts of answers in progress, chunks for
// requests that are not outstanding and chunks out of sequence come in between. After every
// step the assembler's answer (a message, an abort, nothing, or a fault) and its partial count
// and bytes must be the model's. A fault ends the connection: the next step starts a new one.
// A process receive budget (or none) is charged with what is held: it must hold exactly the
// model's bytes, and be empty once a connection ends. A request abandoned while its answer comes
// gives its bytes back at once; the rest of that answer is taken and dropped, its final chunk an
// empty message.
//
// Shared by the unit test (seeded) and the fuzz target (the fuzzer's bytes).
#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "model_picks.hpp"
#include "opcua/codec.hpp"
#include "opcua/framing.hpp"
#include "opcua/status.hpp"

namespace framing_model {

using opcua::Assembled;
using opcua::Assembler;
using opcua::StatusError;

// Answers in progress at once that the assembler takes; one more is a fault.
inline constexpr std::size_t MAX_PARTIALS = 64;
// A sender may wrap its sequence numbers to a number below 1024 once they have passed this.
inline constexpr std::uint32_t WRAP_AFTER = 0xFFFFFFFFu - 1024;

struct Answer {
  std::string type;  // "MSG", "CLO" or "OPN"
  std::vector<std::uint8_t> body;
  std::vector<std::vector<std::uint8_t>> chunks;  // as build_chunks made them
  std::size_t sent = 0;                           // chunks sent so far
};

template <class Picks>
class Driver {
 public:
  Driver(Picks& in, edge_test::Trace& trace) : in_(in), trace_(trace) {
    // Our limits: the shared budget (0 = none) and the chunks per message (0 = any).
    ours_.receive_buffer_size = 65536;
    ours_.max_message_size =
        in_.chance(10)
            ? 0
            : static_cast<std::uint32_t>(in_.chance(50) ? in_.range(1, 400) : in_.range(1, 40'000));
    ours_.max_chunk_count = in_.chance(40) ? 0 : static_cast<std::uint32_t>(in_.range(1, 8));
    // The server's chunk size: tiny chunks give many chunks for few bytes.
    static constexpr std::uint32_t SIZES[] = {25, 26, 40, 64, 100, 1000, 8192};
    send_.max_chunk_size = SIZES[in_.range(0, std::size(SIZES) - 1)];
    check_expected_ = !in_.chance(10);
    if (!in_.chance(30))
      budget_ =
          std::make_unique<opcua::ReceiveBudget>(in_.chance(50) ? in_.range(1, 400) : in_.range(1, 40'000));
    next_id_ = in_.chance(30) ? 0xFFFFFFFFu - static_cast<std::uint32_t>(in_.range(0, 40)) : 1;
    trace_.note("limits: budget ", ours_.max_message_size, ", process budget ",
                budget_ ? budget_->limit() : 0, ", chunks ", ours_.max_chunk_count, "; server chunk ",
                send_.max_chunk_size, check_expected_ ? "" : "; any request id taken");
    connect();
  }

  void run() {
    while (in_.next_step()) {
      step();
      edge_test::expect(assembler_->partial_count() == held_.size(), [&] {
        return "partial count " + std::to_string(assembler_->partial_count()) + ", model " +
               std::to_string(held_.size());
      });
      edge_test::expect(assembler_->partial_bytes() == held_bytes(), [&] {
        return "partial bytes " + std::to_string(assembler_->partial_bytes()) + ", model " +
               std::to_string(held_bytes());
      });
      edge_test::expect(!budget_ || budget_->used() == held_bytes(), [&] {
        return "process budget holds " + std::to_string(budget_->used()) + ", model " +
               std::to_string(held_bytes());
      });
    }
  }

 private:
  void connect() {
    assembler_.reset();
    edge_test::expect(!budget_ || budget_->used() == 0, [&] {
      return "the process budget holds " + std::to_string(budget_->used()) + " bytes of an ended connection";
    });
    assembler_ = std::make_unique<Assembler>(
        ours_, opcua::DecodeLimits{},
        check_expected_ ? Assembler::Expected([this](std::uint32_t id) { return outstanding_.contains(id); })
                        : Assembler::Expected{},
        budget_.get());
    discarding_.clear();
    held_.clear();
    chunks_.clear();
    outstanding_.clear();
    answers_.clear();
    last_sequence_.reset();
    // The first chunk of a connection may carry any number.
    switch (in_.range(0, 3)) {
      case 0:
        sequence_ = 1;
        break;
      case 1:
        sequence_ = WRAP_AFTER - static_cast<std::uint32_t>(in_.range(0, 8));
        break;
      case 2:
        sequence_ = 0xFFFFFFFFu - static_cast<std::uint32_t>(in_.range(0, 8));
        break;
      default:
        sequence_ = static_cast<std::uint32_t>(in_.range(0, 0xFFFFFFFFu));
    }
  }

  std::size_t held_bytes() const {
    std::size_t n = 0;
    for (const auto& [id, bytes] : held_) n += bytes.size();
    return n;
  }

  std::size_t overhead(const std::string& type) const {
    return type == "OPN" ? 8 + 4 + 4 + opcua::SECURITY_POLICY_NONE.size() + 4 + 4 + 8 : 8 + 8 + 8;
  }
  std::size_t per_chunk(const std::string& type) const { return send_.max_chunk_size - overhead(type); }
  std::size_t sequence_offset(const std::string& type) const { return overhead(type) - 8; }

  // The sequence number of the next chunk sent: one more than the last, or after WRAP_AFTER
  // now and then a number below 1024.
  std::uint32_t next_sequence() {
    if (last_sequence_ && *last_sequence_ > WRAP_AFTER && in_.chance(30))
      return static_cast<std::uint32_t>(in_.range(0, 1023));
    return last_sequence_ ? *last_sequence_ + 1 : sequence_;
  }
  bool sequence_valid(std::uint32_t s) const {
    return !last_sequence_ || s == *last_sequence_ + 1 || (*last_sequence_ > WRAP_AFTER && s < 1024);
  }

  std::uint32_t new_id() {
    std::uint32_t id = next_id_++;
    while (outstanding_.contains(id) || held_.contains(id)) id = next_id_++;
    return id;
  }

  std::size_t pick_body_size(const std::string& type) {
    const std::size_t per = per_chunk(type);
    switch (in_.range(0, 4)) {
      case 0:
        return 0;
      case 1:
      case 2: {
        const std::size_t k = in_.range(1, 4);
        return k * per - 1 + in_.range(0, 2);
      }
      case 3:
        return in_.range(0, per);
      default:
        return in_.range(0, 3 * per + 1);
    }
  }

  std::uint32_t start(std::size_t size, const std::string& type) {
    const std::uint32_t id = new_id();
    Answer a;
    a.type = type;
    // A byte of its own per answer, and each chunk's number at its start: bytes of another
    // answer or out of order show.
    a.body.assign(size, static_cast<std::uint8_t>(id * 31 + 7));
    for (std::size_t at = 0, k = 0; at < size; at += per_chunk(type), ++k)
      a.body[at] = static_cast<std::uint8_t>(k);
    std::uint32_t unused = 1;
    const auto stream = opcua::build_chunks(type, 9, 4, unused, id, a.body, send_);
    for (std::size_t at = 0; at < stream.size();) {
      const std::uint32_t n = stream[at + 4] | stream[at + 5] << 8 | stream[at + 6] << 16 |
                              static_cast<std::uint32_t>(stream[at + 7]) << 24;
      a.chunks.emplace_back(stream.begin() + at, stream.begin() + at + n);
      at += n;
    }
    edge_test::expect(
        a.chunks.size() == std::max<std::size_t>(1, (size + per_chunk(type) - 1) / per_chunk(type)), [&] {
          return "build_chunks made " + std::to_string(a.chunks.size()) + " chunks of " +
                 std::to_string(size) + " bytes";
        });
    if (trace_.on())
      trace_.note("request ", id, ": ", type, " answer of ", size, " bytes in ", a.chunks.size(),
                  " chunk(s)");
    answers_[id] = std::move(a);
    outstanding_.insert(id);
    return id;
  }

  std::string type() {
    const auto t = in_.range(0, 9);
    if (t == 0 && send_.max_chunk_size > overhead("OPN")) return "OPN";
    return t == 1 ? "CLO" : "MSG";
  }

  // Sends `chunk` of request `id` with sequence number `seq` and checks the outcome against the
  // model. False when the connection ended.
  bool send(std::uint32_t id, std::vector<std::uint8_t> chunk, const std::string& type, std::uint32_t seq) {
    put_u32(chunk, sequence_offset(type), seq);
    const char kind = static_cast<char>(chunk[3]);
    const auto header = opcua::parse_chunk_header(std::span<const std::uint8_t, 8>(chunk.data(), 8), 65536);
    const std::size_t payload = chunk.size() - overhead(type);

    // What the model says.
    std::optional<std::uint32_t> fault;
    const auto discarded = std::find(discarding_.begin(), discarding_.end(), id);
    if (!sequence_valid(seq)) {
      fault = opcua::status::BadSequenceNumberInvalid;
    } else if (kind != 'A' && discarded == discarding_.end()) {
      const bool known = held_.contains(id);
      if (!known && check_expected_ && !outstanding_.contains(id))
        fault = opcua::status::BadUnknownResponse;
      else if (!known && held_.size() >= MAX_PARTIALS)
        fault = opcua::status::BadTcpMessageTooLarge;
      else if (ours_.max_chunk_count != 0 && chunks_[id] + 1 > ours_.max_chunk_count)
        fault = opcua::status::BadTcpMessageTooLarge;
      else if (ours_.max_message_size != 0 && held_bytes() + payload > ours_.max_message_size)
        fault = opcua::status::BadTcpMessageTooLarge;
      else if (budget_ && held_bytes() + payload > budget_->limit())
        fault = opcua::status::BadResourceUnavailable;
    }
    if (trace_.on())
      trace_.note("  chunk ", kind, " of request ", id, " (", payload, " bytes, sequence ", seq, ")",
                  fault ? " -> fault " + std::string(opcua::status_name(*fault)) : "");

    std::optional<Assembled> got;
    std::optional<std::uint32_t> thrown;
    try {
      got = assembler_->feed(header, chunk);
    } catch (const StatusError& e) {
      thrown = e.code();
    }
    if (fault || thrown) {
      edge_test::expect(thrown == fault, [&] {
        return "chunk " + std::string(1, kind) + " of request " + std::to_string(id) + ": fault " +
               name(thrown) + ", model " + name(fault);
      });
      connect();
      return false;
    }
    last_sequence_ = seq;

    if (kind == 'A') {
      if (discarded != discarding_.end()) discarding_.erase(discarded);
      held_.erase(id);
      chunks_.erase(id);
      outstanding_.erase(id);
      answers_.erase(id);
      edge_test::expect(got && got->aborted && got->request_id == id,
                        [&] { return "abort of request " + std::to_string(id) + " not reported as such"; });
      edge_test::expect(got->abort && got->abort->code() == abort_code_,
                        [&] { return "abort of request " + std::to_string(id) + " with another status"; });
      return true;
    }
    if (discarded != discarding_.end()) {
      // Abandoned: nothing is kept; the final chunk ends it with an empty message.
      if (kind == 'C') {
        edge_test::expect(
            !got, [&] { return "a dropped chunk of request " + std::to_string(id) + " gave a message"; });
        return true;
      }
      edge_test::expect(got && !got->aborted && got->request_id == id && got->body.empty(), [&] {
        return "the final chunk of abandoned request " + std::to_string(id) + " gave no empty message";
      });
      discarding_.erase(discarded);
      outstanding_.erase(id);
      answers_.erase(id);
      return true;
    }
    auto& bytes = held_[id];
    const auto& answer = answers_.at(id);
    bytes.insert(bytes.end(), chunk.end() - static_cast<std::ptrdiff_t>(payload), chunk.end());
    ++chunks_[id];
    if (kind == 'C') {
      edge_test::expect(
          !got, [&] { return "an intermediate chunk of request " + std::to_string(id) + " gave a message"; });
      return true;
    }
    edge_test::expect(got && !got->aborted, [&] {
      return "the final chunk of request " + std::to_string(id) + " gave no message";
    });
    edge_test::expect(got->request_id == id && got->type == type && got->channel_id == 9 &&
                          (type == "OPN" || got->token_id == 4),
                      [&] {
                        return "request " + std::to_string(id) + " came back as request " +
                               std::to_string(got->request_id) + " of type " + got->type;
                      });
    edge_test::expect(got->body == bytes, [&] {
      return "request " + std::to_string(id) + ": body of " + std::to_string(got->body.size()) +
             " bytes, model " + std::to_string(bytes.size());
    });
    edge_test::expect(bytes == answer.body,
                      [&] { return "request " + std::to_string(id) + ": chunks do not add up to the body"; });
    held_.erase(id);
    chunks_.erase(id);
    outstanding_.erase(id);
    answers_.erase(id);
    return true;
  }

  // Sends the next chunk of `id`; false when the connection ended.
  bool send_next(std::uint32_t id) {
    Answer& a = answers_.at(id);
    const std::string type = a.type;
    auto chunk = std::move(a.chunks[a.sent++]);
    return send(id, std::move(chunk), type, next_sequence());
  }

  std::optional<std::uint32_t> any_answer() {
    if (answers_.empty()) return std::nullopt;
    auto it = answers_.begin();
    std::advance(it, in_.range(0, answers_.size() - 1));
    return it->first;
  }

  void abort(std::uint32_t id) {
    const std::string type = answers_.at(id).type;
    std::vector<std::uint8_t> reason;
    opcua::Writer w(reason);
    switch (in_.range(0, 2)) {
      case 0:  // a Bad status and a reason
        abort_code_ = opcua::status::BadResponseTooLarge;
        w.u32(abort_code_);
        w.string("too large");
        break;
      case 1:  // a code that is no failure
        abort_code_ = opcua::status::BadUnexpectedError;
        w.u32(0x00000001u);
        break;
      default:  // nothing that decodes
        abort_code_ = opcua::status::BadUnexpectedError;
        if (in_.chance(50)) w.u8(0x80);
    }
    std::uint32_t unused = 1;
    auto chunk = opcua::build_chunks(type, 9, 4, unused, id, reason, opcua::SendLimits{65536, 0, 0});
    chunk[3] = 'A';
    send(id, std::move(chunk), type, next_sequence());
  }

  void step() {
    const auto op = in_.range(0, 99);
    if (op < 25) {
      const std::string t = type();
      start(pick_body_size(t), t);
    } else if (op < 65) {
      // The next chunk of any answer still being sent: answers interleave.
      if (auto id = any_answer()) send_next(*id);
    } else if (op < 75) {
      // All the rest of one answer.
      if (auto id = any_answer()) {
        const std::uint32_t which = *id;
        while (answers_.contains(which) && answers_.at(which).sent < answers_.at(which).chunks.size())
          if (!send_next(which)) break;
      }
    } else if (op < 80) {
      if (auto id = any_answer()) {
        trace_.note("abort request ", *id);
        abort(*id);
      }
    } else if (op < 86) {
      // An answer that fills what is left of the budget exactly, or by one byte too many.
      if (ours_.max_message_size == 0) return;
      const std::size_t used = held_bytes();
      if (used > ours_.max_message_size) return;
      const std::size_t left = ours_.max_message_size - used;
      const std::size_t size = left + static_cast<std::size_t>(in_.range(0, 2));
      if (size == 0) return;
      trace_.note("fill the budget: ", left, " bytes left");
      const std::uint32_t id = start(size - 1, "MSG");
      while (answers_.contains(id) && answers_.at(id).sent < answers_.at(id).chunks.size())
        if (!send_next(id)) break;
    } else if (op < 89) {
      // Many answers at once: up to and past the number in progress that is taken.
      const std::size_t n = in_.range(1, MAX_PARTIALS + 4);
      trace_.note("burst of ", n, " answers");
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t id = start(per_chunk("MSG") + 1, "MSG");
        if (!send_next(id)) break;
      }
    } else if (op < 93) {
      // A chunk for a request that is not outstanding.
      std::uint32_t id = static_cast<std::uint32_t>(in_.range(0, 0xFFFFFFFFu));
      if (outstanding_.contains(id) || held_.contains(id)) return;
      trace_.note("chunk for request ", id, ", not outstanding");
      std::vector<std::uint8_t> body(in_.range(0, 20), 0x5a);
      std::uint32_t unused = 1;
      auto chunk = opcua::build_chunks("MSG", 9, 4, unused, id, body, opcua::SendLimits{65536, 0, 0});
      if (in_.chance(50)) chunk[3] = 'C';
      answers_[id] = Answer{"MSG", body, {}, 0};
      // Taken when ids are not checked: a stray final chunk is a message, a stray intermediate
      // one stays held (in the model too) with nothing more to send.
      if (send(id, std::move(chunk), "MSG", next_sequence())) answers_.erase(id);
    } else if (op < 95) {
      // A chunk out of sequence: a repeat, a gap, or a wrap before its time.
      if (auto id = any_answer()) {
        Answer& a = answers_.at(*id);
        if (a.sent == a.chunks.size()) return;
        std::uint32_t seq = next_sequence();
        switch (in_.range(0, 2)) {
          case 0:
            seq = last_sequence_ ? *last_sequence_ : seq;
            break;
          case 1:
            seq += static_cast<std::uint32_t>(in_.range(2, 3));
            break;
          default:
            seq = static_cast<std::uint32_t>(in_.range(0, 1023));
        }
        trace_.note("out of sequence");
        const std::string t = a.type;
        send(*id, std::move(a.chunks[a.sent++]), t, seq);
      }
    } else if (op < 98) {
      // Nobody waits for an answer any more, whether any of it has come or not.
      if (auto id = any_answer()) {
        trace_.note("abandon request ", *id);
        assembler_->abandon(*id);
        held_.erase(*id);
        chunks_.erase(*id);
        if (std::find(discarding_.begin(), discarding_.end(), *id) == discarding_.end()) {
          if (discarding_.size() >= 256) discarding_.pop_front();
          discarding_.push_back(*id);
        }
      }
    } else {
      trace_.note("new connection");
      connect();
    }
  }

  static std::string name(std::optional<std::uint32_t> code) {
    return code ? std::string(opcua::status_name(*code)) : "none";
  }
  static void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }

  Picks& in_;
  edge_test::Trace& trace_;
  opcua::TransportLimits ours_;
  opcua::SendLimits send_;
  bool check_expected_ = true;
  std::uint32_t next_id_ = 1;
  std::unique_ptr<opcua::ReceiveBudget> budget_;  // outlives the assembler that charges it
  std::unique_ptr<Assembler> assembler_;
  std::deque<std::uint32_t> discarding_;  // abandoned requests whose answer is dropped
  std::optional<std::uint32_t> last_sequence_;
  std::uint32_t sequence_ = 1;
  std::uint32_t abort_code_ = 0;
  // The model: bytes received per request, chunks received per request.
  std::map<std::uint32_t, std::vector<std::uint8_t>> held_;
  std::map<std::uint32_t, std::uint32_t> chunks_;
  // The simulated server: requests outstanding and the answers it is sending.
  std::set<std::uint32_t> outstanding_;
  std::map<std::uint32_t, Answer> answers_;
};

template <class Picks>
void drive(Picks& in, edge_test::Trace& trace) {
  Driver<Picks>(in, trace).run();
}

}  // namespace framing_model
