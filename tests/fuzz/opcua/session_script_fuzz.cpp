// libFuzzer target: the fuzzer's bytes are everything a server sends over one connection, and
// the client side of a whole session runs against them in memory with the production limits:
// Acknowledge, OpenSecureChannel, the session's opening as the client makes it (CreateSession,
// GetEndpoints, the token policy choice and the password's encryption over the server's nonce
// and certificate, ActivateSession), Browse and BrowseNext (with the
// listing budget), Read, CreateSubscription (revised timing), CreateMonitoredItems and Publish
// (the publish decisions and the keep-alive watchdog on a fake clock; each notification message
// within the decoder's rules: one status change at most, no events, every element charged). Only chunks for a
// request that is outstanding are taken, as the session does. The socket and the coroutines stay out: they
// cannot be instrumented in this build. A fault must surface as StatusError; anything else (a crash, a
// sanitizer report, another exception type) is a finding.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "notification_footprint.hpp"
#include "opcua/framing.hpp"
#include "opcua/identity.hpp"
#include "opcua/messages.hpp"
#include "opcua/publish_policy.hpp"
#include "opcua/session_opening.hpp"

using namespace opcua;
using opcua::detail::PublishPolicy;
using opcua::detail::SessionOpening;

namespace {

// The client's defaults: our side of the Hello and the decoder budget the session derives.
const TransportLimits TRANSPORT{};
DecodeLimits production_decode() {
  DecodeLimits d;
  d.max_allocation = std::min<std::size_t>(d.max_allocation, 4 * std::size_t{TRANSPORT.max_message_size});
  return d;
}
const DecodeLimits DECODE = production_decode();
const Identity USER{"operator", "pass word"};

// The requests the client sends, in order; Publish repeats until the input ends.
enum class Step {
  Open,
  Opening,  // CreateSession, GetEndpoints, ActivateSession: the opening decides
  Browse,
  BrowseNext,
  Read,
  CreateSubscription,
  Monitor,
  Publish
};

class Script {
 public:
  explicit Script(std::span<const std::uint8_t> in) : in_(in) {}

  void run() {
    acknowledge();
    Assembler assembler(TRANSPORT, DECODE, [this](std::uint32_t id) { return outstanding_.contains(id); });
    send();
    while (in_.size() - off_ >= 8) {
      auto head = std::span<const std::uint8_t, 8>(in_.data() + off_, 8);
      auto h = parse_chunk_header(head, TRANSPORT.receive_buffer_size);
      if (h.size > in_.size() - off_) return;  // the connection ends mid-chunk
      auto chunk = in_.subspan(off_, h.size);
      off_ += h.size;
      if (h.is("ERR")) throw decode_error_message(chunk.subspan(8));
      if (!h.is("MSG") && !h.is("OPN") && !h.is("CLO"))
        throw StatusError(status::BadTcpMessageTypeInvalid, "unexpected message type");
      auto a = assembler.feed(h, chunk);
      if (!a) continue;
      outstanding_.erase(a->request_id);
      if (a->aborted) {
        fault(a->abort->code());
        continue;
      }
      try {
        answer(a->body);
      } catch (const StatusError& e) {
        // A ServiceFault or a bad result fails that request; the handshake cannot go on.
        if (step_ <= Step::Opening) throw;
        fault(e.code());
      }
    }
  }

 private:
  void acknowledge() {
    if (in_.size() < 8) throw StatusError(status::BadConnectionClosed, "no acknowledge");
    auto h = parse_chunk_header(std::span<const std::uint8_t, 8>(in_.data(), 8), 8192);
    if (h.size > in_.size()) throw StatusError(status::BadConnectionClosed, "cut acknowledge");
    auto body = in_.subspan(8, h.size - 8);
    off_ = h.size;
    if (h.is("ERR")) throw decode_error_message(body);
    if (!h.is("ACK")) throw StatusError(status::BadTcpMessageTypeInvalid, "no acknowledge");
    auto ack = decode_acknowledge(body);
    if (ack.send_buffer_size > TRANSPORT.receive_buffer_size)
      throw StatusError(status::BadTcpInternalError, "server chunk size above our receive buffer");
    limits_.max_chunk_size = std::min(ack.receive_buffer_size, TRANSPORT.send_buffer_size);
    limits_.max_message_size = ack.max_message_size;
    limits_.max_chunk_count = ack.max_chunk_count;
  }

  // "Sends" the request of the current step: its id becomes outstanding. The bytes are built
  // as the session builds them, so the peer's limits from the Acknowledge apply.
  void send() {
    std::vector<std::uint8_t> body;
    Writer w(body);
    RequestHeader header;
    header.request_handle = next_id_;
    switch (step_) {
      case Step::Open: {
        OpenSecureChannelRequest r;
        r.header = header;
        r.security_mode = 1;
        encode(w, r);
        break;
      }
      case Step::Browse: {
        BrowseRequest r;
        r.header = header;
        r.nodes.resize(1);
        encode(w, r);
        break;
      }
      case Step::BrowseNext: {
        BrowseNextRequest r;
        r.header = header;
        r.continuation_points = {continuation_};
        encode(w, r);
        break;
      }
      case Step::Publish: {
        PublishRequest r;
        r.header = header;
        r.acknowledgements = acks_;
        acks_.clear();
        encode(w, r);
        break;
      }
      default: {
        ReadRequest r;  // the size of the other requests does not matter here
        r.header = header;
        encode(w, r);
        break;
      }
    }
    (void)build_chunks(step_ == Step::Open ? "OPN" : "MSG", channel_id_, 1, sequence_, next_id_, body,
                       limits_);
    outstanding_.insert(next_id_++);
  }

  void next(Step s) {
    step_ = s;
    send();
    if (s == Step::Publish && outstanding_.size() < 2) send();  // two Publish requests out
  }

  void answer(const std::vector<std::uint8_t>& body) {
    Reader r(body, DECODE);
    switch (step_) {
      case Step::Open: {
        begin_response(r, enc::OpenSecureChannelResponse);
        channel_id_ = decode_open_secure_channel_response(r).token.channel_id;
        // A user name login, so that the password's encryption sees the server's nonce and
        // certificate; a clear-text policy is allowed, so that an unsecured server gets as far.
        SessionOpening::Settings settings;
        settings.endpoint_url = "opc.tcp://fuzz:4840";
        settings.host = "fuzz";
        settings.decode = DECODE;
        settings.warned = &warned_;
        opening_.emplace(settings, USER);
        step_ = Step::Opening;
        return carry_out(opening_->start());
      }
      case Step::Opening:
        return carry_out(opening_->on_response(body));
      case Step::Browse:
      case Step::BrowseNext: {
        begin_response(r, step_ == Step::Browse ? enc::BrowseResponse : enc::BrowseNextResponse);
        auto resp = decode_browse_response(r);
        if (resp.results.size() != 1)
          throw StatusError(status::BadUnknownResponse, "browse answered no result");
        references_ += resp.results[0].references.size();
        continuation_ = std::move(resp.results[0].continuation_point);
        if (!continuation_.data.empty() && ++continuations_ <= 64 && references_ < (1u << 20))
          return next(Step::BrowseNext);
        return next(Step::Read);
      }
      case Step::Read:
        begin_response(r, enc::ReadResponse);
        (void)decode_read_response(r);
        return next(Step::CreateSubscription);
      case Step::CreateSubscription: {
        begin_response(r, enc::CreateSubscriptionResponse);
        auto resp = decode_create_subscription_response(r);
        subscription_id_ = resp.subscription_id;
        auto timing = detail::revise_timing(100, 10, resp.revised_publishing_interval,
                                            resp.revised_max_keep_alive_count);
        policy_.add(subscription_id_, timing, std::chrono::milliseconds(2000), now_);
        return next(Step::Monitor);
      }
      case Step::Monitor:
        begin_response(r, enc::CreateMonitoredItemsResponse);
        (void)decode_create_monitored_items_response(r);
        return next(Step::Publish);
      case Step::Publish: {
        begin_response(r, enc::PublishResponse);
        auto resp = decode_publish_response(r);
        fuzz_support::check_notifications(resp.message, false, DECODE.max_allocation);
        std::optional<std::uint32_t> bad;
        for (const auto& s : resp.message.status_changes)
          if (s.status.is_bad()) bad = s.status.value;
        bool has = !resp.message.order.empty() || !resp.message.other.empty();
        now_ += std::chrono::milliseconds(100);
        auto d = policy_.on_response(now_, resp.subscription_id, has, bad);
        if (d.acknowledge && acks_.size() < 64)
          acks_.push_back({resp.subscription_id, resp.message.sequence_number});
        tick();
        return publish_again();
      }
    }
  }

  // Carries out the opening's actions as the session's driver does.
  void carry_out(const SessionOpening::Actions& actions) {
    for (const auto& a : actions) {
      switch (a.kind) {
        case SessionOpening::Action::Kind::send:
          send();
          break;
        case SessionOpening::Action::Kind::fail:
          std::rethrow_exception(a.error);
        case SessionOpening::Action::Kind::activated:
          return next(Step::Browse);
        case SessionOpening::Action::Kind::warn:
        case SessionOpening::Action::Kind::created:
        // The session's driver sends CloseSession here and ignores how it ends; the failure
        // that follows in the same actions is what counts.
        case SessionOpening::Action::Kind::close:
          break;
      }
    }
  }

  void fault(std::uint32_t code) {
    if (step_ != Step::Publish) {
      // A failed Browse, Read and the like fails that call only; the walk goes on.
      if (step_ == Step::Browse || step_ == Step::BrowseNext) return next(Step::Read);
      if (step_ == Step::Read) return next(Step::CreateSubscription);
      throw StatusError(code, "the subscription could not be made");
    }
    auto d = policy_.on_fault(now_, code);
    if (d.rebuild) throw StatusError(code, "session rebuilt");
    // The slot waits out its pause on the fake clock.
    if (d.next_publish > now_) now_ = d.next_publish;
    tick();
    if (d.outstanding > 0) publish_again();
  }

  void tick() {
    auto d = policy_.on_tick(now_);
    (void)d;
  }

  void publish_again() {
    if (policy_.empty() || outstanding_.size() >= static_cast<std::size_t>(policy_.outstanding())) return;
    send();
  }

  std::span<const std::uint8_t> in_;
  std::size_t off_ = 0;
  SendLimits limits_;
  Step step_ = Step::Open;
  std::set<std::uint32_t> outstanding_;
  std::uint32_t next_id_ = 1, sequence_ = 1, channel_id_ = 0, subscription_id_ = 0;
  ByteString continuation_;
  std::size_t references_ = 0, continuations_ = 0;
  std::vector<SubscriptionAcknowledgement> acks_;
  PublishPolicy policy_;
  PublishPolicy::time_point now_{};
  opcua::detail::WarnedHosts warned_;
  std::optional<SessionOpening> opening_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    Script(std::span<const std::uint8_t>(data, size)).run();
  } catch (const StatusError&) {
  }
  return 0;
}
