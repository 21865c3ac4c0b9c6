// The secure channel and session states on a fake clock, with no peer: every transition of the
// channel, renewal at 75 % of the granted lifetime, each way a renewal or the first open can
// fail, an unexpected message and a close in every state, and the session's own states.
#include "opcua/secure_channel.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "opcua/messages.hpp"
#include "opcua/status.hpp"
#include "opcua_responses.hpp"
#include "test_certificate.hpp"

namespace {

using namespace std::chrono_literals;
using opcua::Assembled;
using opcua::ChunkHeader;
using opcua::StatusError;
using opcua::detail::SecureChannel;
using opcua::detail::SessionState;
using Kind = SecureChannel::Action::Kind;
using State = SecureChannel::State;
namespace status = opcua::status;

const SecureChannel::time_point t0{std::chrono::hours(1000)};
constexpr std::uint32_t CHANNEL = 7;

SecureChannel::Settings settings() {
  SecureChannel::Settings s;
  s.requested_lifetime_ms = 60'000;
  s.request_timeout = 1000ms;
  return s;
}

ChunkHeader header(const char* type) {
  ChunkHeader h{};
  std::memcpy(h.type, type, 3);
  h.chunk = 'F';
  return h;
}

std::vector<std::uint8_t> ack_body(std::uint32_t receive = 65536, std::uint32_t send = 65536) {
  std::vector<std::uint8_t> b;
  opcua::Writer w(b);
  w.u32(0);
  w.u32(receive);
  w.u32(send);
  w.u32(1u << 20);
  w.u32(64);
  return b;
}

std::vector<std::uint8_t> err_body(std::uint32_t code, std::string_view reason) {
  std::vector<std::uint8_t> b;
  opcua::Writer w(b);
  w.u32(code);
  w.string(reason);
  return b;
}

// The server's OpenSecureChannel answer; `type_id` other than the response's makes a wrong one.
Assembled open_answer(std::uint32_t request_id, std::uint32_t channel, std::uint32_t token,
                      std::uint32_t lifetime_ms, std::uint32_t result = 0,
                      std::uint32_t type_id = opcua::enc::OpenSecureChannelResponse,
                      const std::string& server_nonce = {}) {
  Assembled a;
  a.type = "OPN";
  a.request_id = request_id;
  a.channel_id = channel;
  opcua::Writer w(a.body);
  w.node_id(opcua::NodeId::numeric(type_id));
  opcua::ResponseHeader h;
  h.request_handle = request_id;
  h.service_result = opcua::StatusCode{result};
  edge_test::encode_response_header(w, h);
  w.u32(0);
  w.u32(channel);
  w.u32(token);
  w.datetime(opcua::DateTime{});
  w.u32(lifetime_ms);
  w.byte_string(opcua::ByteString{server_nonce});
  return a;
}

Assembled message(std::uint32_t request_id, std::uint32_t channel, const char* type = "MSG") {
  Assembled a;
  a.type = type;
  a.request_id = request_id;
  a.channel_id = channel;
  a.body = {1, 2, 3};
  return a;
}

// An OpenSecureChannel request as sent: its request type (0 issue, 1 renew) and lifetime sit
// at fixed places from the end of its single chunk.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t from_end) {
  std::size_t i = b.size() - from_end;
  return b[i] | b[i + 1] << 8 | b[i + 2] << 16 | std::uint32_t(b[i + 3]) << 24;
}
std::uint32_t open_request_type(const std::vector<std::uint8_t>& b) { return u32_at(b, 16); }

std::vector<Kind> kinds(const SecureChannel::Actions& actions) {
  std::vector<Kind> k;
  for (const auto& a : actions) k.push_back(a.kind);
  return k;
}

std::string text_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
  return {};
}

// A channel driven into `target` along the normal path: the first token lives `lifetime_ms`.
SecureChannel in_state(State target, std::uint32_t lifetime_ms = 2000) {
  SecureChannel c(settings());
  if (target == State::fresh) return c;
  c.hello("opc.tcp://plc:4840/");
  if (target == State::hello_sent) return c;
  c.on_transport(header("ACK"), ack_body());
  if (target == State::acknowledged) return c;
  c.open(t0);
  if (target == State::open_requested) return c;
  c.on_message(t0 + 5ms, open_answer(*c.awaited(), CHANNEL, 1, lifetime_ms));
  if (target == State::open) return c;
  if (target == State::closing) {
    c.close(opcua::RequestHeader{});
    return c;
  }
  c.end();
  return c;
}

const State ALL_STATES[] = {State::fresh, State::hello_sent, State::acknowledged, State::open_requested,
                            State::open,  State::closing,    State::closed};

TEST(SecureChannel, EachTransitionOfTheNormalPath) {
  SecureChannel c(settings());
  EXPECT_EQ(c.state(), State::fresh);
  EXPECT_FALSE(c.wakeup());

  auto hello = c.hello("opc.tcp://plc:4840/");
  ASSERT_EQ(kinds(hello), std::vector{Kind::send});
  EXPECT_EQ(std::string(hello[0].bytes.begin(), hello[0].bytes.begin() + 4), "HELF");
  EXPECT_EQ(c.state(), State::hello_sent);

  EXPECT_TRUE(c.on_transport(header("ACK"), ack_body(16384, 8192)).empty());
  EXPECT_EQ(c.state(), State::acknowledged);
  EXPECT_EQ(c.send_limits().max_chunk_size, 16384u);  // the server's receive buffer
  EXPECT_EQ(c.send_limits().max_message_size, 1u << 20);

  auto open = c.open(t0);
  ASSERT_EQ(kinds(open), std::vector{Kind::send});
  EXPECT_EQ(std::string(open[0].bytes.begin(), open[0].bytes.begin() + 4), "OPNF");
  EXPECT_EQ(open_request_type(open[0].bytes), 0u);
  EXPECT_EQ(u32_at(open[0].bytes, 4), 60'000u);  // the lifetime asked for
  EXPECT_EQ(c.state(), State::open_requested);
  ASSERT_TRUE(c.awaited());
  EXPECT_EQ(c.wakeup(), t0 + 1000ms);  // the answer's deadline
  EXPECT_THROW(c.frame(99, std::vector<std::uint8_t>{1}), StatusError);

  auto opened = c.on_message(t0 + 20ms, open_answer(*c.awaited(), CHANNEL, 1, 2000));
  ASSERT_EQ(kinds(opened), (std::vector{Kind::opened, Kind::renew_at}));
  EXPECT_EQ(opened[1].at, t0 + 1500ms);
  EXPECT_EQ(c.state(), State::open);
  EXPECT_EQ(c.channel_id(), CHANNEL);
  EXPECT_EQ(c.revised_lifetime_ms(), 2000u);
  EXPECT_FALSE(c.awaited());

  // Session messages are framed with the token and routed by request id.
  auto framed = c.frame(42, std::vector<std::uint8_t>{9});
  EXPECT_EQ(std::string(framed.begin(), framed.begin() + 4), "MSGF");
  auto delivered = c.on_message(t0 + 30ms, message(42, CHANNEL));
  ASSERT_EQ(kinds(delivered), std::vector{Kind::deliver});
  EXPECT_EQ(delivered[0].message->request_id, 42u);
  EXPECT_EQ(delivered[0].message->body, (std::vector<std::uint8_t>{1, 2, 3}));

  opcua::RequestHeader h;
  h.request_handle = c.next_request_id();
  auto closing = c.close(h);
  ASSERT_EQ(kinds(closing), std::vector{Kind::send});
  EXPECT_EQ(std::string(closing[0].bytes.begin(), closing[0].bytes.begin() + 4), "CLOF");
  EXPECT_EQ(c.state(), State::closing);
  EXPECT_FALSE(c.wakeup());  // no renewal while closing

  c.end();
  EXPECT_EQ(c.state(), State::closed);
  EXPECT_FALSE(c.wakeup());
}

TEST(SecureChannel, RenewsAtThreeQuartersOfTheGrantedLifetime) {
  struct Case {
    const char* what;
    std::uint32_t granted_ms;  // 0: the server revised nothing, the requested lifetime holds
    std::chrono::milliseconds answer_after;
    std::chrono::milliseconds renew_after;  // from the request
  };
  const Case cases[] = {
      {"2 s token", 2000, 5ms, 1500ms},
      {"an hour", 3'600'000, 5ms, 2'700'000ms},
      {"no revision: the requested 60 s", 0, 5ms, 45'000ms},
      {"next to nothing: 10 ms after the answer", 4, 50ms, 60ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SecureChannel ch(settings());
    ch.hello("opc.tcp://plc:4840/");
    ch.on_transport(header("ACK"), ack_body());
    ch.open(t0);
    auto opened = ch.on_message(t0 + c.answer_after, open_answer(*ch.awaited(), CHANNEL, 1, c.granted_ms));
    ASSERT_EQ(kinds(opened), (std::vector{Kind::opened, Kind::renew_at}));
    auto due = t0 + c.renew_after;
    EXPECT_EQ(opened[1].at, due);
    EXPECT_EQ(ch.wakeup(), due);

    // Nothing before the time; the renewal request at it, then its answer's deadline.
    EXPECT_TRUE(ch.on_tick(due - 1ms).empty());
    auto renew = ch.on_tick(due);
    ASSERT_EQ(kinds(renew), std::vector{Kind::send});
    EXPECT_EQ(open_request_type(renew[0].bytes), 1u);
    EXPECT_EQ(ch.wakeup(), due + 1000ms);
    EXPECT_TRUE(ch.on_tick(due + 1ms).empty());  // one renewal at a time

    // A new token from the answer on; the next renewal counts from this request.
    auto renewed = ch.on_message(due + 40ms, open_answer(*ch.awaited(), CHANNEL, 2, 2000));
    ASSERT_EQ(kinds(renewed), std::vector{Kind::renew_at});
    EXPECT_EQ(renewed[0].at, std::max(due + 1500ms, due + 50ms));
    EXPECT_EQ(ch.token_id(), 2u);
    EXPECT_EQ(ch.renewals(), 1u);
    EXPECT_EQ(ch.state(), State::open);
  }
}

// On a secured channel the token a renewal replaced still opens the server's chunks until 125 %
// of its lifetime, counted from its answer, has passed: the channel's clock retires it then.
TEST(SecureChannel, ThePreviousTokenIsRetiredAQuarterPastItsLifetime) {
  auto key = opcua::crypto::PrivateKey::from_pem(edge_test::test_key_bytes(2048));
  const auto der = edge_test::self_signed(key.get()).data;
  const opcua::crypto::Bytes cert(der.begin(), der.end());
  SecureChannel ch(settings());
  ch.secure(opcua::ChannelSecurity(*opcua::find_policy("Basic256Sha256"), opcua::SecurityMode::SignAndEncrypt,
                                   cert, key.share(), cert));
  const std::string nonce(32, 'n');
  ch.hello("opc.tcp://plc:4840/");
  ch.on_transport(header("ACK"), ack_body());
  ch.open(t0);
  const auto answer = [&](std::uint32_t token) {
    return open_answer(*ch.awaited(), CHANNEL, token, 2000, 0, opcua::enc::OpenSecureChannelResponse, nonce);
  };
  ch.on_message(t0 + 5ms, answer(1));
  ASSERT_EQ(ch.state(), State::open);
  ASSERT_EQ(kinds(ch.on_tick(t0 + 1500ms)), std::vector{Kind::send});
  ch.on_message(t0 + 1540ms, answer(2));
  EXPECT_EQ(ch.security().token_id(), 2u);
  EXPECT_EQ(ch.security().previous_token_id(), 1u);
  const auto retire = t0 + 5ms + 2500ms;
  EXPECT_EQ(ch.wakeup(), retire);  // before the next renewal, at t0 + 3000 ms
  EXPECT_TRUE(ch.on_tick(retire - 1ms).empty());
  EXPECT_EQ(ch.security().previous_token_id(), 1u);
  EXPECT_TRUE(ch.on_tick(retire).empty());
  EXPECT_EQ(ch.security().previous_token_id(), std::nullopt);
  EXPECT_EQ(ch.wakeup(), t0 + 3000ms);
}

TEST(SecureChannel, AFaultDuringRenewalEndsTheChannelWithItsStatus) {
  struct Case {
    const char* what;
    std::function<SecureChannel::Actions(SecureChannel&, SecureChannel::time_point)> feed;
    std::uint32_t code;
    const char* detail;
  };
  auto renewal_id = [](SecureChannel& c) { return *c.awaited(); };
  const Case cases[] = {
      {"no answer within the request time-out",
       [](SecureChannel& c, auto at) { return c.on_tick(at + 1000ms); }, status::BadTimeout,
       "no response within 1000 ms"},
      {"a bad service result",
       [&](SecureChannel& c, auto at) {
         return c.on_message(at, open_answer(renewal_id(c), CHANNEL, 2, 2000, status::BadTooManyOperations));
       },
       status::BadTooManyOperations, "BadTooManyOperations"},
      {"a service fault",
       [&](SecureChannel& c, auto at) {
         return c.on_message(at, open_answer(renewal_id(c), CHANNEL, 2, 2000, status::BadNonceInvalid,
                                             opcua::enc::ServiceFault));
       },
       status::BadNonceInvalid, "BadNonceInvalid"},
      {"a token for another channel",
       [&](SecureChannel& c, auto at) { return c.on_message(at, open_answer(renewal_id(c), 8, 2, 2000)); },
       status::BadSecureChannelIdInvalid, "the renewed token names another secure channel"},
      {"an answer of another type",
       [&](SecureChannel& c, auto at) {
         return c.on_message(at, open_answer(renewal_id(c), CHANNEL, 2, 2000, 0, opcua::enc::ReadResponse));
       },
       status::BadUnknownResponse, "unexpected response type"},
      {"an aborted answer",
       [&](SecureChannel& c, auto at) {
         auto a = message(renewal_id(c), CHANNEL, "OPN");
         a.aborted = true;
         a.abort.emplace(status::BadResponseTooLarge, "aborted");
         return c.on_message(at, std::move(a));
       },
       status::BadResponseTooLarge, "aborted"},
      {"a truncated answer",
       [&](SecureChannel& c, auto at) {
         auto a = open_answer(renewal_id(c), CHANNEL, 2, 2000);
         a.body.resize(a.body.size() - 6);
         return c.on_message(at, std::move(a));
       },
       status::BadDecodingError, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = in_state(State::open);
    auto due = *c.wakeup();
    ASSERT_EQ(kinds(c.on_tick(due)), std::vector{Kind::send});
    auto out = k.feed(c, due);
    ASSERT_EQ(kinds(out), std::vector{Kind::open_failed});
    EXPECT_EQ(out[0].code, k.code);
    EXPECT_EQ(out[0].detail.rfind("secure channel renewal failed: ", 0), 0u) << out[0].detail;
    EXPECT_NE(out[0].detail.find(k.detail), std::string::npos) << out[0].detail;
    EXPECT_EQ(c.state(), State::closed);
    EXPECT_FALSE(c.wakeup());
    EXPECT_EQ(c.renewals(), 0u);
    EXPECT_THROW(c.frame(1, std::vector<std::uint8_t>{1}), StatusError);
  }
}

TEST(SecureChannel, TheFirstOpenFailsWithTheServersStatusOrTheClientsTimeOut) {
  {
    auto c = in_state(State::open_requested);
    auto out =
        c.on_message(t0 + 5ms, open_answer(*c.awaited(), CHANNEL, 1, 2000, status::BadTooManyOperations));
    ASSERT_EQ(kinds(out), std::vector{Kind::open_failed});
    EXPECT_EQ(out[0].code, status::BadTooManyOperations);
    EXPECT_EQ(c.state(), State::closed);
    EXPECT_THROW(std::rethrow_exception(out[0].error), StatusError);
  }
  {
    auto c = in_state(State::open_requested);
    EXPECT_TRUE(c.on_tick(t0 + 999ms).empty());
    auto out = c.on_tick(t0 + 1000ms);
    ASSERT_EQ(kinds(out), std::vector{Kind::open_failed});
    EXPECT_EQ(text_of(out[0].error), "BadTimeout (0x800A0000): no response within 1000 ms");
    EXPECT_THROW(std::rethrow_exception(out[0].error), opcua::RequestTimeout);
    EXPECT_EQ(c.state(), State::closed);
  }
}

TEST(SecureChannel, TheHelloAnswerIsCheckedBeforeTheChannelOpens) {
  struct Case {
    const char* what;
    const char* type;
    std::vector<std::uint8_t> body;
    std::uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {"an error message", "ERR", err_body(status::BadCommunicationError, "no such endpoint"),
       status::BadCommunicationError, "server closed the channel (no such endpoint)"},
      {"another message", "MSG", ack_body(), status::BadTcpMessageTypeInvalid, "server did not acknowledge"},
      {"buffers below the minimum", "ACK", ack_body(1024, 1024), status::BadTcpInternalError,
       "below the protocol minimum"},
      {"chunks above our receive buffer", "ACK", ack_body(65536, 1u << 20), status::BadTcpInternalError,
       "above our receive buffer"},
      {"a short acknowledge", "ACK", std::vector<std::uint8_t>(6), status::BadDecodingError, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = in_state(State::hello_sent);
    auto out = c.on_transport(header(k.type), k.body);
    ASSERT_EQ(kinds(out), std::vector{Kind::fail});
    EXPECT_EQ(out[0].code, k.code);
    EXPECT_NE(text_of(out[0].error).find(k.text), std::string::npos) << text_of(out[0].error);
    EXPECT_EQ(c.state(), State::closed);
  }
}

TEST(SecureChannel, AnUnexpectedMessageInEveryState) {
  struct Case {
    State state;
    std::optional<std::uint32_t> msg_fault;      // a MSG for the current channel and an unknown request
    std::optional<std::uint32_t> foreign_fault;  // a MSG for another channel
    std::optional<std::uint32_t> ack_fault;      // an ACK
  };
  const std::uint32_t type_invalid = status::BadTcpMessageTypeInvalid;
  const std::uint32_t unknown = status::BadTcpSecureChannelUnknown;
  const Case cases[] = {
      {State::fresh, type_invalid, type_invalid, type_invalid},
      {State::hello_sent, type_invalid, type_invalid, std::nullopt},  // the ACK it waits for
      {State::acknowledged, type_invalid, type_invalid, type_invalid},
      {State::open_requested, std::nullopt, unknown, type_invalid},
      {State::open, std::nullopt, unknown, type_invalid},
      {State::closing, std::nullopt, unknown, type_invalid},
      {State::closed, std::nullopt, std::nullopt, std::nullopt},
  };
  auto check = [](SecureChannel::Actions out, std::optional<std::uint32_t> fault, State before,
                  SecureChannel& c) {
    if (fault) {
      ASSERT_EQ(kinds(out), std::vector{Kind::fail});
      EXPECT_EQ(out[0].code, *fault);
      EXPECT_EQ(c.state(), State::closed);
    } else {
      // Handed on (the session drops what it did not ask for), or ignored once closed.
      for (const auto& a : out) EXPECT_EQ(a.kind, Kind::deliver);
      EXPECT_EQ(before == State::closed, out.empty());
    }
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.state));
    std::uint32_t channel = k.state == State::open_requested ? 0 : CHANNEL;  // no token yet
    {
      auto c = in_state(k.state);
      check(c.on_message(t0, message(999, channel)), k.msg_fault, k.state, c);
    }
    {
      auto c = in_state(k.state);
      check(c.on_message(t0, message(999, 12345)), k.foreign_fault, k.state, c);
    }
    {
      auto c = in_state(k.state);
      auto out = c.on_transport(header("ACK"), ack_body());
      if (k.ack_fault) {
        ASSERT_EQ(kinds(out), std::vector{Kind::fail});
        EXPECT_EQ(out[0].code, *k.ack_fault);
      } else {
        EXPECT_TRUE(out.empty());
      }
    }
    {
      // The server's error message ends the channel in every state but the closed one.
      auto c = in_state(k.state);
      auto out = c.on_transport(header("ERR"), err_body(status::BadTcpInternalError, "bye"));
      if (k.state == State::closed) {
        EXPECT_TRUE(out.empty());
      } else {
        ASSERT_EQ(kinds(out), std::vector{Kind::fail});
        EXPECT_EQ(out[0].code, status::BadTcpInternalError);
        EXPECT_EQ(out[0].detail, "server closed the channel (bye)");
      }
      EXPECT_EQ(c.state(), State::closed);
    }
  }
}

TEST(SecureChannel, CloseAndEndInEveryState) {
  for (State s : ALL_STATES) {
    SCOPED_TRACE(static_cast<int>(s));
    {
      auto c = in_state(s);
      auto out = c.close(opcua::RequestHeader{});
      if (s == State::open) {
        // Only an open channel has something to close on the wire.
        ASSERT_EQ(kinds(out), std::vector{Kind::send});
        EXPECT_EQ(c.state(), State::closing);
      } else {
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(c.state(), s == State::closing ? State::closing : State::closed);
      }
      EXPECT_FALSE(c.wakeup());
      EXPECT_FALSE(c.awaited());
      EXPECT_TRUE(c.on_tick(t0 + 24h).empty());  // no renewal, no time-out after a close
    }
    {
      // The connection went away (or a cancelled connect was released).
      auto c = in_state(s);
      c.end();
      EXPECT_EQ(c.state(), State::closed);
      EXPECT_FALSE(c.wakeup());
      EXPECT_TRUE(c.on_tick(t0 + 24h).empty());
      EXPECT_TRUE(c.on_message(t0, open_answer(1, CHANNEL, 1, 2000)).empty());
      EXPECT_THROW(c.frame(1, std::vector<std::uint8_t>{1}), StatusError);
    }
  }
}

TEST(SecureChannel, ARenewalInFlightIsAbandonedByTheClose) {
  auto c = in_state(State::open);
  auto renew = c.on_tick(*c.wakeup());
  ASSERT_EQ(kinds(renew), std::vector{Kind::send});
  std::uint32_t id = *c.awaited();
  ASSERT_EQ(kinds(c.close(opcua::RequestHeader{})), std::vector{Kind::send});
  EXPECT_FALSE(c.awaiting(id));
  // Its late answer is no longer the channel's: handed on, where nobody waits for it.
  EXPECT_EQ(kinds(c.on_message(t0 + 2s, open_answer(id, CHANNEL, 2, 2000))), std::vector{Kind::deliver});
  EXPECT_EQ(c.renewals(), 0u);
}

TEST(SessionState, CreatedActivatedClosed) {
  SessionState s;
  EXPECT_EQ(s.state(), SessionState::State::none);
  EXPECT_THROW(s.activate(), StatusError);  // nothing created yet
  s.created(opcua::NodeId::numeric(5));
  EXPECT_EQ(s.state(), SessionState::State::created);
  EXPECT_EQ(s.authentication_token(), opcua::NodeId::numeric(5));
  EXPECT_FALSE(s.activated());
  EXPECT_THROW(s.created(opcua::NodeId::numeric(6)), StatusError);
  s.activate();
  EXPECT_TRUE(s.activated());
  EXPECT_THROW(s.activate(), StatusError);
  EXPECT_TRUE(s.close());  // an active session is closed on the server too
  EXPECT_EQ(s.state(), SessionState::State::closed);
  EXPECT_FALSE(s.close());
  EXPECT_THROW(s.created(opcua::NodeId::numeric(7)), StatusError);

  // Closed before activation: nothing for the server to close.
  SessionState t;
  t.created(opcua::NodeId::numeric(5));
  EXPECT_FALSE(t.close());
  EXPECT_EQ(t.state(), SessionState::State::closed);
}

}  // namespace
