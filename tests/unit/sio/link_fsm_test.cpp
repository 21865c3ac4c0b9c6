// The link's run loop and its connection's packet sequence without a socket: every reconnect
// path, the ping watchdog on made-up times, and a stop in every state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sio/run_fsm.hpp"
#include "sio/sio_protocol.hpp"

namespace {

using namespace std::chrono_literals;
using sio::RunAction;
using sio::RunEvent;
using sio::RunFsm;
using sio::RunStop;
using sio::SioEvent;
using sio::SioProtocol;
using Kind = SioEvent::Kind;
using Clock = std::chrono::steady_clock;

// Times handed to SioProtocol in these tests are offsets from this fixed point, so the ping checks
// neither sleep nor read the real clock.
const Clock::time_point t0 = Clock::time_point{} + 1000h;
// The ping limit is the sum of the two ping times: 25000 ms + 20000 ms gives the 45 s that
// deadlines and messages below are checked against. The maxPayload value comes back in the
// connected event.
constexpr const char* OPEN =
    R"(0{"sid":"eio","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})";

// Kind and text of each event, as one line per event for readable failures.
std::string show(const std::vector<SioEvent>& events) {
  std::string out;
  for (const SioEvent& e : events) {
    // The enumerator's number is the index, so this list must keep the order of SioEvent::Kind. A
    // kind inserted there but not here would be shown under a wrong name or read past the end of
    // the array.
    static const char* names[] = {"send", "pong", "arm", "connected", "closed", "malformed"};
    out += names[static_cast<int>(e.kind)];
    // The deadline of an arm event and the max_payload of a connected event are not printed, so
    // tests that care about them look at the event itself.
    if (!e.text.empty()) out += " " + e.text;
    out += "\n";
  }
  return out;
}

// Runs the whole handshake at one instant and throws its events away. The session is then open
// with its ping deadline at `at` + 45 s.
SioProtocol open_protocol(Clock::time_point at = t0) {
  SioProtocol p("h:3000", "40{\"token\":1}");
  p.on_text(OPEN, at);
  p.on_text(R"(40{"sid":"s1"})", at);
  return p;
}

TEST(SioProtocol, TheHandshakeSendsTheConnectPacketAndReportsTheSession) {
  SioProtocol p("h:3000", "40{\"token\":1}");
  EXPECT_EQ(p.phase(), SioProtocol::Phase::opening);
  // The second constructor argument goes out unchanged as the answer to the open packet, so the
  // token reaches the server only after the server has spoken.
  EXPECT_EQ(show(p.on_text(OPEN, t0)), "send 40{\"token\":1}\n");
  EXPECT_EQ(p.phase(), SioProtocol::Phase::connecting);
  // Pings and other traffic before the answer are answered or passed over.
  EXPECT_EQ(show(p.on_text("2", t0)), "pong 3\n");
  EXPECT_EQ(show(p.on_text("6", t0)), "");
  EXPECT_EQ(show(p.on_text("42[\"early\",1]", t0)), "");
  const auto ev = p.on_text(R"(40{"sid":"s1"})", t0 + 5ms);
  // This has to be an ASSERT: the next lines index ev[0] and ev[1], which would read outside the
  // vector if fewer events had come back.
  ASSERT_EQ(show(ev), "connected s1\narm\n");
  EXPECT_EQ(ev[0].max_payload, 1000000u);
  // The watchdog counts from the server's CONNECT answer at t0 + 5 ms and not from the open packet
  // at t0. The ping answered earlier produced a pong but no arm, since nothing is armed until the
  // session is open.
  EXPECT_EQ(ev[1].deadline, t0 + 5ms + 45s);
  EXPECT_EQ(p.phase(), SioProtocol::Phase::open);
  EXPECT_EQ(p.ping_limit(), 45s);
}

struct TextCase {
  const char* name;
  std::vector<const char*> texts;  // sent in turn; the last one's answer is checked
  const char* want;                // show() of that answer
};

TEST(SioProtocol, HandshakeFailuresEndTheAttemptWithTheirText) {
  const TextCase cases[] = {
      {"ping before open", {"2"}, "closed server at h:3000 did not open an Engine.IO session\n"},
      {"unreadable open",
       {"0{\"sid\":1"},
       "malformed server at h:3000 did not open an Engine.IO session (Engine.IO open packet without a JSON "
       "object)\n"},
      {"no ping times",
       {"0{\"sid\":\"x\"}"},
       "malformed server at h:3000 did not open an Engine.IO session (Engine.IO open packet without valid "
       "ping times)\n"},
      {"CONNECT_ERROR", {OPEN, R"(44{"message":"bad token"})"}, "closed bad token\n"},
      {"CONNECT_ERROR escaped", {OPEN, "44{\"message\":\"a\\u001b[2Jb\"}"}, "closed a\\x1b[2Jb\n"},
      {"CONNECT_ERROR without text", {OPEN, "44{}"}, "closed connection refused by the server\n"},
      {"Engine.IO close", {OPEN, "1"}, "closed server at h:3000 closed the session during the handshake\n"},
      {"DISCONNECT", {OPEN, "41"}, "closed server at h:3000 closed the session during the handshake\n"},
      {"malformed answer",
       {OPEN, "40{}"},
       "malformed malformed packet from h:3000: CONNECT packet without a session id\n"},
      {"unknown type",
       {OPEN, "9"},
       "malformed malformed packet from h:3000: unknown Engine.IO packet type\n"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    SioProtocol p("h:3000", "40");
    std::vector<SioEvent> last;
    // Each answer replaces the one before, so the "send" that follows OPEN is dropped and only the
    // answer to the last text is compared.
    for (const char* t : c.texts) last = p.on_text(t, t0);
    EXPECT_EQ(show(last), c.want);
    EXPECT_EQ(p.phase(), SioProtocol::Phase::ended);
    EXPECT_EQ(show(p.on_text(R"(40{"sid":"late"})", t0)), "") << "an ended session answers nothing";
  }
}

TEST(SioProtocol, AnOpenSessionEndsOnTheServersWordOrOnBadData) {
  // Once the session is open the texts say "the server" without its address. The message
  // "kicked\n" holds a JSON escape that decodes to a line feed; it is reported as a backslash and
  // an n, which keeps the reason on one line. The final line feed in the expected text comes from
  // show(). A second CONNECT answer in an open session is passed over.
  const TextCase cases[] = {
      {"Engine.IO close", {"1"}, "closed the server closed the session\n"},
      {"server disconnect", {"41"}, "closed the server disconnected this client\n"},
      {"CONNECT_ERROR",
       {R"(44{"message":"kicked\n"})"},
       "closed the server refused the session: kicked\\n\n"},
      {"malformed", {"x"}, "malformed malformed packet from the server (unknown Engine.IO packet type)\n"},
      {"empty", {""}, "malformed malformed packet from the server (empty Engine.IO packet)\n"},
      {"events and pongs pass", {"42[\"x\",{}]", "3", "6", "40{\"sid\":\"again\"}"}, ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    SioProtocol p = open_protocol();
    std::vector<SioEvent> last;
    for (const char* t : c.texts) last = p.on_text(t, t0);
    EXPECT_EQ(show(last), c.want);
    // One comparison serves both outcomes: a row that expects an event must have ended the
    // session, and the row that expects none must have left it open after all its texts.
    EXPECT_EQ(p.phase() == SioProtocol::Phase::ended, !last.empty());
  }
}

TEST(SioProtocol, ThePingWatchdogFiresAtItsDeadlineAndEachPingMovesIt) {
  SioProtocol p = open_protocol();
  EXPECT_EQ(p.ping_deadline(), t0 + 45s);
  EXPECT_TRUE(p.on_tick(t0 + 45s - 1ms).empty());
  const auto ping = p.on_text("2", t0 + 30s);
  ASSERT_EQ(show(ping), "arm\npong 3\n");
  // A ping restarts the full limit from its own arrival: 30 s + 45 s = 75 s. What was left of the
  // old deadline is not added.
  EXPECT_EQ(ping[0].deadline, t0 + 75s);
  EXPECT_TRUE(p.on_tick(t0 + 45s).empty()) << "the ping moved the deadline";
  EXPECT_TRUE(p.on_tick(t0 + 75s - 1ms).empty());
  // The deadline itself counts as expired: a tick 1 ms earlier does nothing, and one exactly at 75
  // s closes the session.
  EXPECT_EQ(show(p.on_tick(t0 + 75s)), "closed no ping from the server for 45 s\n");
  EXPECT_TRUE(p.on_text("2", t0 + 76s).empty()) << "a ping after the end revives nothing";
  EXPECT_TRUE(p.on_tick(t0 + 80s).empty()) << "the watchdog fires once";

  // Limits that are not whole seconds are stated in milliseconds; no tick fires before open.
  SioProtocol q("h:1", "40");
  EXPECT_TRUE(q.on_tick(t0 + 100h).empty());
  q.on_text(R"(0{"pingInterval":1000,"pingTimeout":500})", t0);
  // The ping times are known by now, yet a tick 100 hours later still does nothing, because the
  // CONNECT answer has not arrived. The protocol's watchdog does not bound the handshake.
  EXPECT_TRUE(q.on_tick(t0 + 100h).empty());
  q.on_text(R"(40{"sid":"s"})", t0);
  // 1000 ms + 500 ms is 1500 ms, which is no whole number of seconds, whereas 45000 ms is printed
  // as 45 s.
  EXPECT_EQ(show(q.on_tick(t0 + 1500ms)), "closed no ping from the server for 1500 ms\n");
}

// --- the run loop -----------------------------------------------------------------------

RunFsm make_fsm() { return RunFsm(sio::Backoff(1000ms, 5000ms, 0.0, 1)); }

struct Step {
  RunEvent event;
  RunAction::Kind want;
  std::chrono::milliseconds delay{0};  // for wait
  std::string notice{};
  std::string text{};  // for fail
};

// One line per action for readable failures.
std::string show(const RunAction& a) {
  // Indexed by the enumerator's number, so the order must follow RunAction::Kind.
  static const char* names[] = {"connect", "run", "wait", "fail", "done"};
  std::string out = names[static_cast<int>(a.kind)];
  if (a.kind == RunAction::Kind::wait) out += " " + std::to_string(a.delay.count()) + " ms";
  // The failure text goes in brackets, the notice in quotes and the flags last. Comparing with a
  // bare "done" or "run" therefore also proves that the action carries no text, no notice and no
  // flag.
  if (!a.text.empty()) out += " [" + a.text + "]";
  if (!a.notice.empty()) out += " \"" + a.notice + "\"";
  if (a.lost) out += " lost";
  if (a.reconnected) out += " reconnected";
  return out;
}

// The machine keeps its state from one step to the next, so the steps form a single history. A
// mismatch does not stop the run, and later steps may then fail as a consequence of the first.
void play(RunFsm& fsm, const std::vector<std::pair<RunEvent, std::string>>& steps) {
  int i = 0;
  for (const auto& [event, want] : steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    EXPECT_EQ(show(fsm.resume(event)), want);
  }
}

using E = RunEvent::Kind;

TEST(RunFsm, TheFirstConnectionIsTheCallersAndIsNotRetried) {
  struct Case {
    const char* name;
    RunEvent outcome;
    const char* want;
  };
  // A failed first attempt is handed back as "fail", where a later one would lead to a wait. When
  // a stop arrives together with the outcome, closing turns a success into "link closed" but keeps
  // the text of a real failure, while cancelled gives a silent "done" in both cases.
  const Case cases[] = {
      {"accepted", {E::opened}, "run"},
      {"refused",
       {E::open_failed, "cannot connect to h:1: Connection refused"},
       "fail [cannot connect to h:1: Connection refused]"},
      {"CONNECT_ERROR", {E::open_failed, "bad token"}, "fail [bad token]"},
      {"closed meanwhile", {E::opened, "", RunStop::closing}, "fail [link closed]"},
      {"failed and closed", {E::open_failed, "timed out", RunStop::closing}, "fail [timed out]"},
      {"cancelled", {E::opened, "", RunStop::cancelled}, "done"},
      {"failed and cancelled", {E::open_failed, "timed out", RunStop::cancelled}, "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFsm fsm = make_fsm();
    EXPECT_EQ(show(fsm.resume({E::start})), "connect");
    EXPECT_EQ(show(fsm.resume(c.outcome)), c.want);
    // Both "fail" and "done" leave the machine in the done state, from which a start event begins
    // a new first connection. The accepted row skips this block, so all rows must finish in the
    // running state.
    if (fsm.state() == RunFsm::State::done) {
      // The caller may try again, as the service does until the server answers.
      EXPECT_EQ(show(fsm.resume({E::start})), "connect");
      EXPECT_EQ(show(fsm.resume({E::opened})), "run");
    }
    EXPECT_EQ(fsm.state(), RunFsm::State::running);
  }
}

TEST(RunFsm, EachWayOfLosingTheConnectionLeadsToTheSameBackedOffReconnection) {
  // The reasons a running connection ends with, as the driver reports them.
  const char* reasons[] = {
      "the server closed the connection",
      "the server refused the session: kicked",
      "malformed data from the server (frame larger than 16777216 bytes)",
      "malformed packet from the server (unknown Engine.IO packet type)",
      "no ping from the server for 45 s",
      "the server took no data for 45 s",
      "the server disconnected this client",
      "the server closed the WebSocket (code 1001)",
  };
  for (const char* reason : reasons) {
    SCOPED_TRACE(reason);
    RunFsm fsm = make_fsm();
    fsm.resume({E::start});
    fsm.resume({E::opened});
    // The reason is quoted as it was given, and the notice adds the full stop, so a reason must
    // not end with one. Only the loss itself carries the lost flag; failed attempts after it do
    // not.
    const std::string lost =
        std::string("wait 1000 ms \"Server connection lost: ") + reason + ". Reconnecting...\" lost";
    // The waits double from 1000 ms to 2000 and 4000 ms, and the next, 8000 ms, is cut to the 5000
    // ms maximum. A failure is told only when it differs from the one just before, so "Connection
    // refused" is told again after the HTTP 503. A successful connection resets both the delay and
    // the remembered reason.
    play(fsm,
         {
             {{E::ended, reason}, lost},
             {{E::waited}, "connect"},
             {{E::open_failed, "cannot connect to h:1: Connection refused"},
              "wait 2000 ms \"Reconnect failed: cannot connect to h:1: Connection refused. Retrying...\""},
             {{E::waited}, "connect"},
             // The same reason again is not repeated.
             {{E::open_failed, "cannot connect to h:1: Connection refused"}, "wait 4000 ms"},
             {{E::waited}, "connect"},
             // A handshake failure is a new reason; the wait stops growing at its maximum.
             {{E::open_failed, "server at h:1 refused the WebSocket upgrade (HTTP 503 Busy)"},
              "wait 5000 ms \"Reconnect failed: server at h:1 refused the WebSocket upgrade (HTTP 503 "
              "Busy). Retrying...\""},
             {{E::waited}, "connect"},
             {{E::open_failed, "cannot connect to h:1: Connection refused"},
              "wait 5000 ms \"Reconnect failed: cannot connect to h:1: Connection refused. Retrying...\""},
             {{E::waited}, "connect"},
             {{E::opened}, "run \"Reconnected to server.\" reconnected"},
             // The next outage starts from the first delay and tells its reasons afresh.
             {{E::ended, "the server closed the session"},
              "wait 1000 ms \"Server connection lost: the server closed the session. Reconnecting...\" lost"},
             {{E::waited}, "connect"},
             {{E::open_failed, "cannot connect to h:1: Connection refused"},
              "wait 2000 ms \"Reconnect failed: cannot connect to h:1: Connection refused. Retrying...\""},
         });
  }
}

TEST(RunFsm, JitterShortensTheWaitsByUpToItsShare) {
  // With a share of 0.5 a wait lies between half its base and the whole of it, for example 1000 to
  // 2000 ms for a base of 2000 ms.
  RunFsm fsm(sio::Backoff(1000ms, 5000ms, 0.5, 42));
  fsm.resume({E::start});
  fsm.resume({E::opened});
  RunAction a = fsm.resume({E::ended, "gone"});
  // The first wait comes from losing the connection and the following ones from failed attempts.
  // The bases stop at 5000 ms, so jitter is taken off the capped value and the last waits still
  // lie between 2500 and 5000 ms.
  for (std::chrono::milliseconds base : {1000ms, 2000ms, 4000ms, 5000ms, 5000ms}) {
    ASSERT_EQ(a.kind, RunAction::Kind::wait);
    EXPECT_LE(a.delay, base);
    EXPECT_GE(a.delay, base / 2);
    fsm.resume({E::waited});
    a = fsm.resume({E::open_failed, "refused"});
  }
}

TEST(RunFsm, AStopInEveryStateEndsTheLinkWithoutANotice) {
  // Events that bring a fresh machine into each state, then the event that state waits for.
  struct Case {
    const char* name;
    std::vector<RunEvent> to_state;
    RunFsm::State state;
    E pending;
  };
  // The reconnecting state appears twice because an attempt can end either way: a connection that
  // succeeds just as the link is stopped must not bring it back to running.
  const Case cases[] = {
      {"running", {{E::start}, {E::opened}}, RunFsm::State::running, E::ended},
      {"waiting", {{E::start}, {E::opened}, {E::ended, "x"}}, RunFsm::State::waiting, E::waited},
      {"reconnecting, attempt failed",
       {{E::start}, {E::opened}, {E::ended, "x"}, {E::waited}},
       RunFsm::State::reconnecting,
       E::open_failed},
      {"reconnecting, attempt succeeded",
       {{E::start}, {E::opened}, {E::ended, "x"}, {E::waited}},
       RunFsm::State::reconnecting,
       E::opened},
      {"waiting after a failed attempt",
       {{E::start}, {E::opened}, {E::ended, "x"}, {E::waited}, {E::open_failed, "y"}},
       RunFsm::State::waiting,
       E::waited},
  };
  for (const Case& c : cases) {
    // Here both stops give the same "done", unlike on the first connection, where closing is
    // reported to the caller as a failure.
    for (RunStop stop : {RunStop::closing, RunStop::cancelled}) {
      SCOPED_TRACE(std::string(c.name) + (stop == RunStop::closing ? ", closing" : ", cancelled"));
      RunFsm fsm = make_fsm();
      for (const RunEvent& e : c.to_state) fsm.resume(e);
      // Without this check a wrong lead-in could still end in "done" and the row would prove
      // nothing about the state it names.
      ASSERT_EQ(fsm.state(), c.state);
      // The event carries the reason "why", but a stop outranks it: nothing of it may show up in
      // the action.
      EXPECT_EQ(show(fsm.resume({c.pending, "why", stop})), "done");
      EXPECT_EQ(fsm.state(), RunFsm::State::done);
      // Nothing revives a stopped link but a new first connect.
      EXPECT_EQ(show(fsm.resume({E::waited})), "done");
      EXPECT_EQ(show(fsm.resume({E::opened})), "done");
    }
  }
}

TEST(RunFsm, AnEventTheStateDoesNotExpectEndsTheLink) {
  const std::vector<std::vector<RunEvent>> cases = {
      {{E::opened}},                           // before start
      {{E::start}, {E::waited}},               // connecting
      {{E::start}, {E::opened}, {E::opened}},  // running
      {{E::start}, {E::opened}, {E::start}},   // a second start while running
  };
  for (const auto& events : cases) {
    RunFsm fsm = make_fsm();
    // The starting value is a kind the test does not accept, so "done" can only come from the
    // machine's answer to the last event, the unexpected one.
    RunAction a(RunAction::Kind::connect);
    for (const RunEvent& e : events) a = fsm.resume(e);
    EXPECT_EQ(show(a), "done");
  }
}

// The two machines together, as ServerLink strings them: what the server sends decides the
// line the operator reads about the lost connection.
TEST(LinkMachines, TheProtocolsReasonIsTheLineTheOperatorReads) {
  struct Case {
    std::vector<const char*> texts;
    std::chrono::milliseconds silence;  // then the watchdog looks
    const char* line;
  };
  const Case cases[] = {
      {{"2", "41"}, 0ms, "Server connection lost: the server disconnected this client. Reconnecting..."},
      {{"2", R"(44{"message":"go away"})"},
       0ms,
       "Server connection lost: the server refused the session: go away. Reconnecting..."},
      {{"x"},
       0ms,
       "Server connection lost: malformed packet from the server (unknown Engine.IO packet type). "
       "Reconnecting..."},
      {{"2"}, 45s, "Server connection lost: no ping from the server for 45 s. Reconnecting..."},
  };
  // The two machines share nothing but the reason string: the protocol produces it, and the run
  // loop wraps it into the notice.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RunFsm fsm = make_fsm();
    fsm.resume({E::start});
    ASSERT_EQ(show(fsm.resume({E::opened})), "run");
    SioProtocol p = open_protocol();
    std::string reason;
    // The kind must be checked because a ping's answer is an event with text too; without the
    // filter its "3" would be taken for the reason.
    for (const char* t : c.texts)
      for (const SioEvent& e : p.on_text(t, t0))
        if (e.kind == Kind::closed || e.kind == Kind::malformed) reason = e.text;
    // The watchdog is asked only if the texts ended nothing. In the last row the ping at t0 sets
    // the deadline to t0 + 45 s, and the tick falls exactly on it.
    if (reason.empty())
      for (const SioEvent& e : p.on_tick(t0 + c.silence)) reason = e.text;
    ASSERT_FALSE(reason.empty());
    EXPECT_EQ(fsm.resume({E::ended, reason}).notice, c.line);
  }
}

}  // namespace
