// Device tasks driven without sockets or real time: scripted sessions, a console that keeps its
// lines, a back-off clock that the test moves, and a gate, host order and registry of the test's
// own. Every step of a task is posted work on the test's loop, run until the loop is idle.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "fake_clock.hpp"
#include "opcua/status.hpp"
#include "services/plc/opcua_client.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace plc = services::plc;
using core::Json;
using plc::OpeningGate;

constexpr const char* IP = "10.0.0.7";
const std::uint32_t ADDRESS = 0x0A000007;

using plc_test::CapturedConsole;
using plc_test::MovedClock;

// What a coroutine ended with is its cancellation (operation_aborted), not a failure.
void expect_cancellation(const std::exception_ptr& ending) {
  ASSERT_TRUE(ending) << "ended without its cancellation";
  try {
    std::rethrow_exception(ending);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  } catch (...) {
    ADD_FAILURE() << "ended with something other than its cancellation";
  }
}

// How one step of a scripted session ends.
enum class Step { ok, hang, status, lost, timeout, plaintext, other };

std::exception_ptr failure_of(Step s) {
  switch (s) {
    case Step::status:
      return std::make_exception_ptr(opcua::StatusError(opcua::status::BadUserAccessDenied, "denied"));
    case Step::lost:
      return std::make_exception_ptr(opcua::ConnectionLost("reset by peer"));
    case Step::timeout:
      return std::make_exception_ptr(opcua::RequestTimeout("no answer"));
    case Step::plaintext:
      return std::make_exception_ptr(opcua::PlaintextPasswordRefused("clear only"));
    case Step::other:
      return std::make_exception_ptr(std::runtime_error("refused\nforged line"));
    default:
      return nullptr;
  }
}

// One attempt's script. `make_fails`: the session cannot even be made (an unusable setting).
struct Plan {
  bool make_fails = false;
  Step open = Step::ok;
  Step run = Step::hang;  // ok: the reconnect signal
  Step close = Step::ok;
  bool subscribes = true;
};

struct Record {
  int made = 0, opened = 0, ran = 0, closed = 0, unsubscribed = 0;
  std::vector<std::size_t> in_use_at_open, in_use_at_run;  // the gate's turns in use then
};

asio::awaitable<void> perform(Step s) {
  if (s == Step::hang) {
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  }
  if (auto f = failure_of(s)) std::rethrow_exception(f);
}

class ScriptedSession final : public plc::DeviceSession {
 public:
  ScriptedSession(Plan plan, Record& rec, OpeningGate& gate) : plan_(plan), rec_(rec), gate_(gate) {}
  asio::awaitable<void> open() override {
    ++rec_.opened;
    rec_.in_use_at_open.push_back(gate_.in_use());
    co_await perform(plan_.open);
  }
  asio::awaitable<void> run() override {
    ++rec_.ran;
    rec_.in_use_at_run.push_back(gate_.in_use());
    subscribed_ = plan_.subscribes;
    co_await perform(plan_.run);
  }
  asio::awaitable<void> close() override {
    ++rec_.closed;
    co_await perform(plan_.close == Step::hang ? Step::ok : plan_.close);
  }
  bool subscribed() const override { return subscribed_; }
  asio::awaitable<void> unsubscribe() override {
    ++rec_.unsubscribed;
    co_return;
  }

 private:
  Plan plan_;
  Record& rec_;
  OpeningGate& gate_;
  bool subscribed_ = false;
};

// Hands out the plans in order; once they run out, attempts hang in their opening.
class ScriptedSessions final : public plc::DeviceSessionFactory {
 public:
  explicit ScriptedSessions(OpeningGate& gate) : gate_(gate) {}
  std::unique_ptr<plc::DeviceSession> make(asio::any_io_executor, const std::string&,
                                           const plc::EventSinkPtr&, const plc::BridgeTimings&,
                                           const plc::DeviceTaskContext&) override {
    ++rec.made;
    Plan p{false, Step::hang};
    if (!plans.empty()) {
      p = plans.front();
      plans.pop_front();
    }
    if (p.make_fails) throw std::invalid_argument("the configured port 0 is not a TCP port number");
    return std::make_unique<ScriptedSession>(p, rec, gate_);
  }
  std::deque<Plan> plans;
  Record rec;

 private:
  OpeningGate& gate_;
};

class NullSink final : public plc::EventSink {
 public:
  asio::awaitable<void> emit_text(std::string_view, std::string_view) override { co_return; }
};

// One device task for IP with everything it uses in the test's hands.
struct Harness {
  explicit Harness(std::size_t turns = 1) : gate(turns), order(gate, clock), sessions(gate) {}

  void start(plc::QuietJournalPtr quiet = nullptr) {
    registry[IP] = nullptr;
    asio::co_spawn(io,
                   plc::connect_and_monitor(IP, std::make_shared<NullSink>(), plc::BridgeTimings{}, context,
                                            std::move(quiet)),
                   asio::bind_cancellation_slot(cancel_signal.slot(), [this](std::exception_ptr e) {
                     ended = true;
                     ending = e;
                   }));
    settle();
  }
  // Runs every step that is ready, until the loop is idle.
  void settle() {
    do io.restart();
    while (io.poll() > 0);
  }
  // Cancels the task from a step of the loop, as the orderly stop does.
  void cancel() {
    asio::post(io, [this] { cancel_signal.emit(asio::cancellation_type::terminal); });
    settle();
  }
  // The task ended through its cancellation, out of the registry, with no turn kept.
  void expect_ended_cancelled() {
    ASSERT_TRUE(ended);
    expect_cancellation(ending);
    EXPECT_TRUE(registry.empty());
    EXPECT_EQ(gate.in_use(), 0u);
    EXPECT_EQ(gate.waiting(), 0u);
    EXPECT_EQ(clock.pending(), 0u);
    ASSERT_FALSE(console.lines.empty());
    EXPECT_EQ(console.lines.back(), std::string("[") + IP + "] Task removed from registry.");
  }
  std::size_t count(const std::string& line) const {
    return static_cast<std::size_t>(
        std::count(console.lines.begin(), console.lines.end(), "[" + std::string(IP) + "] " + line));
  }

  MovedClock clock;
  OpeningGate gate;
  plc::LiveHostOrder order;
  std::unordered_map<std::string, core::TaskPtr> registry;
  std::optional<core::Json> config;
  CapturedConsole console;
  ScriptedSessions sessions;
  plc::DeviceTaskContext context{gate, order, registry, config, console, clock, sessions};
  asio::cancellation_signal cancel_signal;
  bool ended = false;
  std::exception_ptr ending;
  // Last, so that it goes first: whatever a failed test leaves on the loop still finds the rest.
  asio::io_context io;
};

// Each way an attempt ends: the line it leaves, whether a back-off follows, and that the turn was
// held while opening and given back before the session's work and before any back-off.
TEST(DeviceTask, EachAttemptEndGivesTheTurnBack) {
  struct Case {
    const char* name;
    Plan plan;
    std::vector<std::string> lines;  // after the task's prefix; "*" ends in the failure's text
    bool backs_off;
    int unsubscribed;
  };
  const std::string status_line = "OPC UA status error: ";
  const std::string conn_line = "Connection error: ";
  const std::vector<Case> cases = {
      {"unusable setting", {true}, {conn_line + "*"}, true, 0},
      {"status at opening", {false, Step::status}, {status_line + "*"}, true, 0},
      {"lost at opening", {false, Step::lost}, {conn_line + "*"}, true, 0},
      {"timeout at opening", {false, Step::timeout}, {conn_line + "*"}, true, 0},
      {"plaintext refused", {false, Step::plaintext}, {status_line + "*"}, true, 0},
      {"other at opening", {false, Step::other}, {conn_line + "*"}, true, 0},
      {"signal", {false, Step::ok, Step::ok}, {"Connected successfully."}, false, 0},
      {"status in session",
       {false, Step::ok, Step::status},
       {"Connected successfully.", status_line + "*"},
       true,
       1},
      {"lost in session",
       {false, Step::ok, Step::lost},
       {"Connected successfully.", conn_line + "*"},
       true,
       1},
      {"lost before subscribing",
       {false, Step::ok, Step::lost, Step::ok, false},
       {"Connected successfully.", conn_line + "*"},
       true,
       0},
      {"close fails after the signal",
       {false, Step::ok, Step::ok, Step::lost},
       {"Connected successfully.", conn_line + "*"},
       true,
       1},
      {"close fails after a failure",
       {false, Step::ok, Step::status, Step::timeout},
       {"Connected successfully.", conn_line + "*"},
       true,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.sessions.plans = {c.plan};  // the next attempt hangs in its opening
    h.start();
    const std::string prefix = std::string("[") + IP + "] ";
    ASSERT_EQ(h.console.lines.size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const std::string& want = c.lines[i];
      const std::string& got = h.console.lines[i];
      if (want.ends_with("*")) {
        EXPECT_TRUE(got.starts_with(prefix + want.substr(0, want.size() - 1))) << got;
        EXPECT_TRUE(got.ends_with(". Reconnecting in 5s...")) << got;
        EXPECT_EQ(got.find('\n'), std::string::npos) << "failure text not escaped: " << got;
      } else {
        EXPECT_EQ(got, prefix + want);
      }
    }
    if (c.plan.open == Step::plaintext) {
      EXPECT_TRUE(h.console.lines.back().ends_with(
          ": clear only (set opcua_allow_plaintext_password to true to allow it). Reconnecting in 5s..."))
          << h.console.lines.back();
    }
    EXPECT_EQ(h.sessions.rec.unsubscribed, c.unsubscribed);
    if (!c.plan.make_fails) {
      EXPECT_EQ(h.sessions.rec.in_use_at_open.front(), 1u);
    }
    for (std::size_t n : h.sessions.rec.in_use_at_run) EXPECT_EQ(n, 0u);
    if (c.plan.run != Step::hang && !c.plan.make_fails && c.plan.open == Step::ok) {
      EXPECT_EQ(h.sessions.rec.closed, 1);
    }
    if (c.backs_off) {
      EXPECT_EQ(h.clock.waits, (std::vector<std::chrono::milliseconds>{5s}));
      EXPECT_EQ(h.gate.in_use(), 0u);
      EXPECT_EQ(h.sessions.rec.made, 1);
      h.clock.advance(5s);
      h.settle();
    }
    // The next attempt has taken the one turn again and hangs in its opening.
    EXPECT_EQ(h.sessions.rec.made, 2);
    EXPECT_EQ(h.gate.in_use(), 1u);
    EXPECT_EQ(h.registry.size(), 1u);
    h.cancel();
    h.expect_ended_cancelled();
    EXPECT_EQ(h.count("Task cancelled."), 1u);
  }
}

// A cancellation in each place a task can be: its lines, the session closed and unsubscribed
// where one was open, and no turn, queue entry, back-off or registry entry left behind.
TEST(DeviceTask, CancellationInEachState) {
  enum class Where { queued, turn_handed_over, opening, session, back_off };
  struct Case {
    const char* name;
    Where where;
    std::vector<std::string> lines;  // after the prefix, the removal line included
    int closed, unsubscribed;
  };
  const std::vector<Case> cases = {
      {"waiting for a turn", Where::queued, {"Task cancelled.", "Task removed from registry."}, 0, 0},
      {"as the turn is handed over",
       Where::turn_handed_over,
       {"Task cancelled.", "Task removed from registry."},
       0,
       0},
      {"while opening", Where::opening, {"Task cancelled.", "Task removed from registry."}, 0, 0},
      {"in the session",
       Where::session,
       {"Connected successfully.", "Task cancelled.", "Task removed from registry."},
       1,
       1},
      {"in the back-off", Where::back_off, {"Connection error: *", "Task removed from registry."}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    OpeningGate::Turn held;
    if (c.where == Where::queued || c.where == Where::turn_handed_over) {
      h.gate.async_acquire(asio::bind_executor(
          h.io, [&](boost::system::error_code, OpeningGate::Turn t) { held = std::move(t); }));
      h.settle();
      ASSERT_TRUE(held);
    }
    if (c.where == Where::session) h.sessions.plans = {Plan{false, Step::ok, Step::hang}};
    if (c.where == Where::back_off) h.sessions.plans = {Plan{false, Step::lost}};
    h.start();
    if (c.where == Where::queued) {
      EXPECT_EQ(h.gate.waiting(), 1u);
    }
    if (c.where == Where::back_off) {
      EXPECT_EQ(h.clock.pending(), 1u);
    }
    if (c.where == Where::turn_handed_over) {
      // The turn is passed on to the task, and the cancellation comes in the same step of the
      // loop, before the task resumes with it.
      asio::post(h.io, [&] {
        held.reset();
        EXPECT_EQ(h.gate.waiting(), 0u);
        EXPECT_EQ(h.gate.in_use(), 1u);
        h.cancel_signal.emit(asio::cancellation_type::terminal);
      });
      h.settle();
    } else {
      h.cancel();
    }
    held.reset();  // the turn the test held while the task waited
    h.settle();
    h.expect_ended_cancelled();
    ASSERT_EQ(h.console.lines.size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const std::string want = std::string("[") + IP + "] " + c.lines[i];
      if (want.ends_with("*"))
        EXPECT_TRUE(h.console.lines[i].starts_with(want.substr(0, want.size() - 1))) << h.console.lines[i];
      else
        EXPECT_EQ(h.console.lines[i], want);
    }
    EXPECT_EQ(h.sessions.rec.closed, c.closed);
    EXPECT_EQ(h.sessions.rec.unsubscribed, c.unsubscribed);
    EXPECT_EQ(h.sessions.rec.made, c.where == Where::queued || c.where == Where::turn_handed_over ? 0 : 1);
  }
}

// A second cancellation during the closing that the first one let through ends the closing
// too, and the task still leaves the registry.
TEST(DeviceTask, SecondCancellationEndsTheClosing) {
  Harness h;
  // A session whose closing waits until it is interrupted.
  struct HangingClose final : plc::DeviceSessionFactory {
    Record rec;
    struct S final : plc::DeviceSession {
      Record& rec;
      explicit S(Record& r) : rec(r) {}
      asio::awaitable<void> open() override { co_return; }
      asio::awaitable<void> run() override { co_await perform(Step::hang); }
      asio::awaitable<void> close() override {
        ++rec.closed;
        co_await perform(Step::hang);
      }
      bool subscribed() const override { return true; }
      asio::awaitable<void> unsubscribe() override {
        ++rec.unsubscribed;
        co_return;
      }
    };
    std::unique_ptr<plc::DeviceSession> make(asio::any_io_executor, const std::string&,
                                             const plc::EventSinkPtr&, const plc::BridgeTimings&,
                                             const plc::DeviceTaskContext&) override {
      return std::make_unique<S>(rec);
    }
  } sessions;
  plc::DeviceTaskContext context{h.gate, h.order, h.registry, h.config, h.console, h.clock, sessions};
  bool ended = false;
  h.registry[IP] = nullptr;
  asio::co_spawn(
      h.io, plc::connect_and_monitor(IP, std::make_shared<NullSink>(), plc::BridgeTimings{}, context),
      asio::bind_cancellation_slot(h.cancel_signal.slot(), [&](std::exception_ptr) { ended = true; }));
  h.settle();
  h.cancel();
  EXPECT_FALSE(ended);  // waiting in the closing
  EXPECT_EQ(sessions.rec.closed, 1);
  h.cancel();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(h.registry.empty());
  EXPECT_EQ(h.console.lines.back(), std::string("[") + IP + "] Task removed from registry.");
}

// The back-off doubles from 5 s up to 60 s, is waited out in full, and starts again from 5 s
// after a session that opened.
TEST(DeviceTask, BackOffDoublesUpToTheCapAndResets) {
  Harness h;
  for (int i = 0; i < 7; ++i) h.sessions.plans.push_back(Plan{false, Step::timeout});
  h.sessions.plans.push_back(Plan{false, Step::ok, Step::lost});
  h.sessions.plans.push_back(Plan{false, Step::lost});
  h.start();
  for (int i = 0; i < 8; ++i) {
    const auto wait = h.clock.waits.back();
    h.clock.advance(wait - 1ms);
    h.settle();
    EXPECT_EQ(h.sessions.rec.made, i + 1) << "the back-off ended early";
    h.clock.advance(1ms);
    h.settle();
    EXPECT_EQ(h.sessions.rec.made, i + 2);
  }
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(h.clock.waits, (std::vector<ms>{5s, 10s, 20s, 40s, 60s, 60s, 60s, 5s, 10s}));
  EXPECT_TRUE(h.console.lines.back().ends_with("Reconnecting in 10s...")) << h.console.lines.back();
  h.cancel();
  h.expect_ended_cancelled();
}

// Under plc_quiet_unreachable, an address that never opened a session and only failed to
// connect prints each failure text once (one that comes back is not shown again), and stops
// without lines: the
// journal counts it and says so once the last holder lets go. An address that opened a session,
// or answered with a status, keeps every line; so does every address without the key.
TEST(DeviceTask, QuietJournalKeepsSilentAddressesToOneLinePerFailureText) {
  const std::string conn = std::string("[") + IP + "] Connection error: ";
  const std::string status = std::string("[") + IP + "] OPC UA status error: ";
  const std::string cancelled = std::string("[") + IP + "] Task cancelled.";
  const std::string removed = std::string("[") + IP + "] Task removed from registry.";
  struct Case {
    const char* name;
    bool quiet;
    std::vector<Plan> plans;  // then an opening that hangs until the cancellation
    std::vector<std::string> lines;
  };
  const Plan timeout{false, Step::timeout}, lost{false, Step::lost}, denied{false, Step::status};
  const Plan session{false, Step::ok, Step::lost};
  const std::string no_answer = "BadTimeout (0x800A0000): no answer. Reconnecting in ";
  const std::string reset = "BadConnectionClosed (0x80AE0000): reset by peer. Reconnecting in ";
  const std::vector<Case> cases = {
      {"silent",
       true,
       {timeout, timeout, lost, lost, timeout},
       {conn + no_answer + "5s...", conn + reset + "20s...", "1 silent address stopped."}},
      {"silent, the key unset",
       false,
       {timeout, timeout, lost, lost, timeout},
       {conn + no_answer + "5s...", conn + no_answer + "10s...", conn + reset + "20s...",
        conn + reset + "40s...", conn + no_answer + "60s...", cancelled, removed}},
      {"opened a session once",
       true,
       {timeout, session, timeout, timeout},
       {conn + no_answer + "5s...", std::string("[") + IP + "] Connected successfully.",
        conn + reset + "5s...", conn + no_answer + "10s...", conn + no_answer + "20s...", cancelled,
        removed}},
      {"answered with a status",
       true,
       {timeout, timeout, denied, timeout},
       {conn + no_answer + "5s...",
        status + "BadUserAccessDenied (0x801F0000): denied. Reconnecting in 20s...",
        conn + no_answer + "40s...", cancelled, removed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.sessions.plans.assign(c.plans.begin(), c.plans.end());
    auto quiet = c.quiet ? std::make_shared<plc::QuietJournal>(h.console) : nullptr;
    h.start(quiet);
    for (std::size_t i = 1; i < c.plans.size(); ++i) {
      h.clock.advance(h.clock.waits.back());
      h.settle();
    }
    h.clock.advance(h.clock.waits.back());  // the last back-off: the next opening hangs
    h.settle();
    ASSERT_EQ(h.sessions.rec.made, static_cast<int>(c.plans.size()) + 1);
    h.cancel();
    ASSERT_TRUE(h.ended);
    expect_cancellation(h.ending);
    EXPECT_TRUE(h.registry.empty());
    // The count's line comes when the last holder lets go, after the task has ended.
    const std::size_t before = h.console.lines.size();
    quiet.reset();
    EXPECT_LE(h.console.lines.size(), before + 1);
    EXPECT_EQ(h.console.lines, c.lines);
  }
}

// The start of a failed attempt's line: which kind, the escaped text, and what to do about a
// login the configuration kept from the host or a password the PLC takes only in clear text.
TEST(DeviceTask, AttemptFailureLineSaysWhatToDo) {
  const Json login = {{"opcua_user", "operator"}, {"opcua_password", "s3cret"}};
  Json listed = login;
  listed["opcua_credential_hosts"] = Json::array({"10.0.0.20", "10.0.1.0/24"});
  const std::string left_out = " (10.0.0.7 is not in opcua_credential_hosts, so it is not sent opcua_user)";
  const auto no_anonymous = std::make_exception_ptr(
      opcua::StatusError(opcua::status::BadIdentityTokenInvalid, "the server offers no anonymous login"));
  const auto rejected = std::make_exception_ptr(opcua::StatusError(opcua::status::BadUserAccessDenied));
  struct Case {
    const char* name;
    std::exception_ptr failure;
    std::optional<Json> config;
    std::string line;
  };
  const Case cases[] = {
      {"left out of the list", no_anonymous, listed,
       "[10.0.0.7] OPC UA status error: BadIdentityTokenInvalid (0x80200000): the server offers no anonymous "
       "login" +
           left_out},
      {"left out, access denied", rejected, listed,
       "[10.0.0.7] OPC UA status error: BadUserAccessDenied (0x801F0000)" + left_out},
      {"no list: every host gets the login", no_anonymous, login,
       "[10.0.0.7] OPC UA status error: BadIdentityTokenInvalid (0x80200000): the server offers no anonymous "
       "login"},
      {"no user name", no_anonymous, Json{{"opcua_credential_hosts", Json::array({"10.0.0.20"})}},
       "[10.0.0.7] OPC UA status error: BadIdentityTokenInvalid (0x80200000): the server offers no anonymous "
       "login"},
      {"another status", std::make_exception_ptr(opcua::StatusError(opcua::status::BadTooManyOperations)),
       listed, "[10.0.0.7] OPC UA status error: BadTooManyOperations (0x80100000)"},
      {"clear text only", failure_of(Step::plaintext), login,
       "[10.0.0.7] OPC UA status error: BadIdentityTokenRejected (0x80210000): clear only (set "
       "opcua_allow_plaintext_password to true to allow it)"},
      {"time-out", failure_of(Step::timeout), listed,
       "[10.0.0.7] Connection error: BadTimeout (0x800A0000): no answer"},
      {"lost", failure_of(Step::lost), listed,
       "[10.0.0.7] Connection error: BadConnectionClosed (0x80AE0000): reset by peer"},
      {"other", failure_of(Step::other), std::nullopt, "[10.0.0.7] Connection error: refused\\nforged line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const plc::AttemptFailure told = plc::attempt_failure(IP, c.failure, c.config);
    EXPECT_EQ(told.line, c.line);
    EXPECT_EQ(told.is_status, c.line.find("OPC UA status error") != std::string::npos);
  }
}

// The journal counts every silent address that stopped, in one line.
TEST(DeviceTask, QuietJournalCountsTheSilentStops) {
  CapturedConsole console;
  { plc::QuietJournal none(console); }
  EXPECT_TRUE(console.lines.empty());
  {
    plc::QuietJournal journal(console);
    for (int i = 0; i < 253; ++i) journal.silent_stop();
  }
  EXPECT_EQ(console.lines, std::vector<std::string>{"253 silent addresses stopped."});
}

// A host that shows life anew cuts its task's back-off short and the next attempt starts at
// once; the delay still doubles. Life shown while the task waits at the gate moves it ahead.
TEST(DeviceTask, SignOfLifeCutsTheBackOffShortAndMovesAhead) {
  Harness h;
  h.order.start(services::utils::parse_ipv4_network("10.0.0.0/24"), 0, 16, 600s);
  h.sessions.plans = {Plan{false, Step::lost}, Plan{false, Step::lost}};
  h.start();
  EXPECT_EQ(h.sessions.rec.made, 1);
  h.order.show_life(ADDRESS);
  h.settle();
  EXPECT_EQ(h.sessions.rec.made, 2);
  EXPECT_EQ(h.clock.waits, (std::vector<std::chrono::milliseconds>{5s, 10s}));
  h.order.show_life(ADDRESS);  // live already: nothing new
  h.settle();
  EXPECT_EQ(h.sessions.rec.made, 2);
  h.cancel();
  h.expect_ended_cancelled();

  // At the gate: a waiter of another host queued ahead, then this host's task.
  Harness q;
  q.order.start(services::utils::parse_ipv4_network("10.0.0.0/24"), 0, 16, 600s);
  OpeningGate::Turn held;
  q.gate.async_acquire(asio::bind_executor(
      q.io, [&](boost::system::error_code, OpeningGate::Turn t) { held = std::move(t); }));
  bool other_served = false;
  OpeningGate::Turn other;
  q.gate.async_acquire(q.order.place_for(0x0A000009),
                       asio::bind_executor(q.io, [&](boost::system::error_code, OpeningGate::Turn t) {
                         other_served = true;
                         other = std::move(t);
                       }));
  q.settle();
  q.start();
  EXPECT_EQ(q.gate.waiting(), 2u);
  q.order.show_life(ADDRESS);
  EXPECT_EQ(q.gate.waiting_first(), 1u);
  held.reset();
  q.settle();
  EXPECT_EQ(q.sessions.rec.made, 1);  // served before the waiter that came first
  EXPECT_FALSE(other_served);
  q.cancel();
  q.settle();
  EXPECT_TRUE(other_served);
  other.reset();
  q.expect_ended_cancelled();
}

// A failure that escapes the task (here its console failing on one line) still takes the task
// out of the registry, and the task ends with that failure rather than as cancelled.
TEST(DeviceTask, EscapingFailureStillLeavesTheRegistry) {
  struct FailingConsole final : plc::ConsoleSink {
    std::vector<std::string> lines;
    void line(std::string_view text) override {
      if (text.ends_with("Reconnecting in 5s...")) throw std::runtime_error("console gone");
      lines.emplace_back(text);
    }
  } console;
  Harness h;
  h.sessions.plans = {Plan{false, Step::lost}};
  plc::DeviceTaskContext context{h.gate, h.order, h.registry, h.config, console, h.clock, h.sessions};
  h.registry[IP] = nullptr;
  std::exception_ptr ending;
  bool ended = false;
  asio::co_spawn(h.io,
                 plc::connect_and_monitor(IP, std::make_shared<NullSink>(), plc::BridgeTimings{}, context),
                 [&](std::exception_ptr e) {
                   ended = true;
                   ending = e;
                 });
  h.settle();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(h.registry.empty());
  EXPECT_EQ(h.gate.in_use(), 0u);
  EXPECT_EQ(console.lines,
            (std::vector<std::string>{std::string("[") + IP + "] Task removed from registry."}));
  try {
    std::rethrow_exception(ending);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "console gone");
  } catch (...) {
    ADD_FAILURE() << "ended with something else";
  }
}

// The default sessions read the context's configuration, not the process's: an unusable port
// there fails each attempt before any socket is opened.
TEST(DeviceTask, DefaultSessionsReadTheContextsConfiguration) {
  Harness h;
  h.config = core::Json{{"port", 0}};
  plc::DeviceTaskContext context{
      h.gate, h.order, h.registry, h.config, h.console, h.clock, plc::opcua_device_sessions()};
  h.registry[IP] = nullptr;
  bool ended = false;
  asio::co_spawn(
      h.io, plc::connect_and_monitor(IP, std::make_shared<NullSink>(), plc::BridgeTimings{}, context),
      asio::bind_cancellation_slot(h.cancel_signal.slot(), [&](std::exception_ptr) { ended = true; }));
  h.settle();
  ASSERT_EQ(h.console.lines.size(), 1u);
  EXPECT_EQ(h.console.lines[0], std::string("[") + IP +
                                    "] Connection error: the configured port 0 is not a TCP port number. "
                                    "Reconnecting in 5s...");
  EXPECT_EQ(h.gate.in_use(), 0u);
  h.cancel();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(h.registry.empty());
}

void settle(asio::io_context& io) {
  do io.restart();
  while (io.poll() > 0);
}

// Keeps what it takes; while `failure` is set, every emit is tried (counted) and fails with it.
class RecordingSink final : public plc::EventSink {
 public:
  asio::awaitable<void> emit_text(std::string_view event, std::string_view payload) override {
    ++tried;
    if (failure) std::rethrow_exception(failure);
    emits.emplace_back(std::string(event), std::string(payload));
    co_return;
  }
  std::vector<std::pair<std::string, std::string>> emits;
  std::size_t tried = 0;
  std::exception_ptr failure;
};

// One plcSync loop on a moved clock, a recording sink and a captured console.
struct SyncRun {
  asio::io_context io;
  MovedClock clock;
  CapturedConsole console;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // keep_in_sync takes these by reference: they live as long as the run.
  const std::string ip = IP;
  const plc::EventSinkPtr csio = sink;
  std::string payload;
  core::Event reconnect{io.get_executor()};
  asio::cancellation_signal cancel;
  bool ended = false;
  std::exception_ptr ending;

  // Starts keep_in_sync with a 60 s period, ended by `signal` (the run's own by default).
  void start(std::string text, core::Event* signal = nullptr, std::size_t tags = 1) {
    payload = std::move(text);
    ended = false;
    ending = nullptr;
    asio::co_spawn(
        io, plc::keep_in_sync(ip, csio, payload, tags, signal ? *signal : reconnect, 60s, clock, console),
        asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr e) {
          ended = true;
          ending = e;
        }));
    settle(io);
  }
};

// An open session's plcSync: sent at once and again each period after the completed emit, on the
// task's clock; the reconnect signal ends the wait at once, with its line.
TEST(PlcSync, ResentEachPeriodUntilTheSignal) {
  SyncRun run;
  auto& io = run.io;
  auto& clock = run.clock;
  auto& console = run.console;
  auto& sink = run.sink;
  const std::string payload = R"({"tags":["ns=1;s=A"],"plcId":"urn:plc:10.0.0.7"})";
  run.start(payload);
  EXPECT_EQ(sink->emits.size(), 1u);
  for (std::size_t sent = 2; sent <= 4; ++sent) {
    clock.advance(59'999ms);
    settle(io);
    EXPECT_EQ(sink->emits.size(), sent - 1);
    clock.advance(1ms);
    settle(io);
    EXPECT_EQ(sink->emits.size(), sent);
  }
  EXPECT_EQ(clock.waits, (std::vector<std::chrono::milliseconds>(4, 60s)));
  for (const auto& [event, text] : sink->emits) {
    EXPECT_EQ(event, plc::PLC_SYNC);
    EXPECT_EQ(text, payload);
  }
  EXPECT_TRUE(console.lines.empty());

  clock.advance(30s);
  run.reconnect.set();
  settle(io);
  ASSERT_TRUE(run.ended);
  EXPECT_FALSE(run.ending);
  EXPECT_EQ(sink->emits.size(), 4u);
  EXPECT_EQ(clock.pending(), 0u);
  EXPECT_EQ(console.lines,
            (std::vector<std::string>{"[10.0.0.7] Reconnect signal received, restarting connection..."}));
}

// A cancellation during the period's wait ends the sync with operation_aborted, no line and
// nothing more sent; a signal already set when the emit completes needs no wait at all.
TEST(PlcSync, CancellationDuringTheWaitAndSignalBeforeIt) {
  SyncRun run;
  auto& io = run.io;
  auto& clock = run.clock;
  auto& console = run.console;
  auto& sink = run.sink;
  run.start("{}");
  clock.advance(60s);
  settle(io);
  EXPECT_EQ(sink->emits.size(), 2u);
  clock.advance(10s);
  asio::post(io, [&] { run.cancel.emit(asio::cancellation_type::terminal); });
  settle(io);
  ASSERT_TRUE(run.ended);
  expect_cancellation(run.ending);
  EXPECT_EQ(clock.pending(), 0u);
  clock.advance(120s);
  settle(io);
  EXPECT_EQ(sink->emits.size(), 2u);
  EXPECT_TRUE(console.lines.empty());

  core::Event already(io.get_executor());
  already.set();
  run.start("{}", &already);
  EXPECT_TRUE(run.ended);
  EXPECT_FALSE(run.ending);
  EXPECT_EQ(sink->emits.size(), 3u);
  EXPECT_EQ(clock.waits.size(), 2u);  // no wait armed for it
}

// A tag list larger than the server takes is no failure: one line per call of the loop (one per
// attempt) that says what raises the limit, and the sync is tried again each period, so it goes
// out once the limit allows. Any other failed emit still ends the loop with it.
TEST(PlcSync, ATagListLargerThanTheServerTakesIsOneLineAndTriedEachPeriod) {
  using Source = sio::OversizeEvent::Source;
  const struct {
    Source source;
    std::string limit_text;
  } cases[] = {
      {Source::announced,
       "the server's limit of 1000000 bytes; raise maxHttpBufferSize on the Socket.IO server."},
      {Source::assumed,
       "the 1000000 bytes assumed for a server that announces no limit; raise the server's limit "
       "(maxHttpBufferSize on a Socket.IO server) and set upstream_max_event_bytes to match."},
      {Source::configured,
       "the limit of 1000000 bytes set by upstream_max_event_bytes; raise it with the server's limit "
       "(maxHttpBufferSize on a Socket.IO server)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit_text);
    SyncRun run;
    auto& sink = *run.sink;
    sink.failure = std::make_exception_ptr(sio::OversizeEvent(plc::PLC_SYNC, 1'234'567, 1'000'000, c.source));
    const std::vector<std::string> refused{
        "[10.0.0.7] Tag list not sent: 12000 tags make 1234567 bytes, more than " + c.limit_text};
    run.start("{}", nullptr, 12'000);
    EXPECT_EQ(sink.tried, 1u);
    EXPECT_FALSE(run.ended);
    EXPECT_EQ(run.console.lines, refused);
    for (std::size_t tried = 2; tried <= 4; ++tried) {
      run.clock.advance(60s);
      settle(run.io);
      EXPECT_EQ(sink.tried, tried);
    }
    EXPECT_EQ(run.console.lines, refused);  // no further line in the same call
    sink.failure = nullptr;                 // a reconnection brought a larger limit
    run.clock.advance(60s);
    settle(run.io);
    EXPECT_EQ(sink.emits.size(), 1u);
    run.reconnect.set();
    settle(run.io);
    ASSERT_TRUE(run.ended);
    EXPECT_FALSE(run.ending);
    EXPECT_EQ(run.console.lines.size(), 2u);

    // The next attempt has its line again.
    run.console.lines.clear();
    core::Event next_signal(run.io.get_executor());
    sink.failure = std::make_exception_ptr(sio::OversizeEvent(plc::PLC_SYNC, 1'234'567, 1'000'000, c.source));
    run.start("{}", &next_signal, 12'000);
    EXPECT_EQ(run.console.lines, refused);
    asio::post(run.io, [&] { run.cancel.emit(asio::cancellation_type::terminal); });
    settle(run.io);
    ASSERT_TRUE(run.ended);
    expect_cancellation(run.ending);
  }

  // The link closed, or the queue too small for the list: the loop ends with the failure, no line.
  SyncRun run;
  run.sink->failure = std::make_exception_ptr(sio::LinkError("link closed"));
  run.start("{}");
  ASSERT_TRUE(run.ended);
  ASSERT_TRUE(run.ending);
  EXPECT_THROW(std::rethrow_exception(run.ending), sio::LinkError);
  EXPECT_TRUE(run.console.lines.empty());
  EXPECT_EQ(run.clock.pending(), 0u);
}

// The network monitor over a made-up host list: a failed listing reported on the given console
// and retried after its pause on the given clock; then one task per address that has none yet,
// each started with the given context (its registry, gate, sessions and console, no TCP), and
// the live-host watch on the context's order and console.
TEST(NetworkMonitor, PassStartsTheTasksWithTheGivenContext) {
  core::Runtime runtime(1);
  asio::io_context& io = runtime.context();
  MovedClock clock;
  OpeningGate gate(2);
  plc::LiveHostOrder order(gate, clock);
  std::unordered_map<std::string, core::TaskPtr> registry{{"10.0.0.3", nullptr}};  // has its task already
  std::optional<core::Json> config;
  CapturedConsole console;
  ScriptedSessions sessions(gate);  // every attempt hangs in its opening
  const plc::DeviceTaskContext context{gate, order, registry, config, console, clock, sessions};

  edge_test::TempDir dir("monitor");
  const std::string table = (dir.path() / "arp").string();
  std::ofstream(table) << "IP address       HW type     Flags       HW address            Mask     Device\n"
                          "10.0.0.4         0x1         0x2         aa:bb:cc:00:00:04     *        br0\n";
  plc::BridgeTimings timings;
  timings.live_watch = plc::LiveWatchSettings{table, 2s, false};

  std::mutex listed_mutex;
  std::vector<std::string> listed;  // the subnets the host source was asked for
  const plc::HostListSource hosts = [&](const services::utils::LocalSubnet& subnet) {
    const std::lock_guard lock(listed_mutex);
    listed.push_back(subnet.cidr + " " + subnet.local_address);
    if (listed.size() == 1) throw std::runtime_error("routing table gone");
    return std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
  };
  const plc::SubnetSource subnet = [] { return services::utils::LocalSubnet("10.0.0.0/29", "10.0.0.6"); };
  asio::cancellation_signal cancel;
  bool monitor_ended = false;
  asio::co_spawn(
      io, plc::monitor_network(std::make_shared<NullSink>(), timings, subnet, hosts, context),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { monitor_ended = true; }));
  // The host list comes back from the pool: bounded in count and time.
  for (int i = 0; i < 500 && console.lines.empty(); ++i) io.run_one_for(10ms);
  settle(io);
  ASSERT_EQ(console.lines.size(), 1u);
  EXPECT_TRUE(console.lines[0].starts_with("Network monitor error: ")) << console.lines[0];
  EXPECT_NE(console.lines[0].find("routing table gone"), std::string::npos) << console.lines[0];
  EXPECT_EQ(clock.waits, (std::vector<std::chrono::milliseconds>{timings.scan_failure_wait}));
  EXPECT_EQ(runtime.tasks().pending(), 0u);
  console.lines.clear();
  clock.advance(timings.scan_failure_wait);
  for (int i = 0; i < 500 && runtime.tasks().pending() < 4; ++i) io.run_one_for(10ms);
  settle(io);

  {
    const std::lock_guard lock(listed_mutex);
    EXPECT_EQ(listed, (std::vector<std::string>(2, "10.0.0.0/29 10.0.0.6")));
  }
  EXPECT_EQ(clock.waits.back(), timings.idle_sleep);  // one scan per run: then the idle sleeps
  EXPECT_EQ(runtime.tasks().pending(), 4u);           // three device tasks and the watch
  EXPECT_EQ(registry.size(), 4u);
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.4"}) EXPECT_TRUE(registry[ip]) << ip;
  EXPECT_FALSE(registry["10.0.0.3"]);
  EXPECT_EQ(sessions.rec.made, 2);  // the gate's two turns; the third task waits
  EXPECT_EQ(gate.in_use(), 2u);
  EXPECT_EQ(gate.waiting(), 1u);
  EXPECT_TRUE(order.active());
  EXPECT_TRUE(order.place_for(0x0A000004).first);
  EXPECT_EQ(console.lines, (std::vector<std::string>{
                               "Hosts that show life are opened first: neighbour table read, ARP traffic "
                               "not watched."}));

  asio::post(io, [&] {
    cancel.emit(asio::cancellation_type::terminal);
    runtime.tasks().cancel_all();
  });
  for (int i = 0; i < 500 && (runtime.tasks().pending() > 0 || !monitor_ended); ++i) io.run_one_for(10ms);
  settle(io);
  EXPECT_TRUE(monitor_ended);
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_FALSE(order.active());
  EXPECT_EQ(std::count(console.lines.begin(), console.lines.end(), "[10.0.0.1] Task removed from registry."),
            1);
  EXPECT_EQ(gate.in_use(), 0u);
}

}  // namespace
