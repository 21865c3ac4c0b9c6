#pragma once
// The link's run loop as a socket-free state machine.
//
// The driver (ServerLink) carries out one action at a time and reports how it went; resume()
// answers with the next action. The machine decides when to connect, when to run a connection,
// how long to wait before the next attempt (from the back-off), what to tell the operator, and
// when to stop. It does no I/O and reads no clock, so every path is driven by a test.
//
// The first connection is the caller's: its failure is returned to them and nothing is retried
// until they start again.
// After it, a lost connection is rebuilt for as long as the link is neither closing nor
// cancelled; a failed attempt is told once per distinct reason.
#include <chrono>
#include <string>
#include <utility>

#include "sio/backoff.hpp"

namespace sio {

// Whether the link has been asked to stop, as seen when an action ended.
enum class RunStop {
  none,
  closing,    // close() was called, or the link is being destroyed
  cancelled,  // the task, or the first connect()'s caller, was cancelled
};

struct RunEvent {
  enum class Kind {
    start,        // connect() was called
    opened,       // the attempt asked for produced a connection
    open_failed,  // it did not; `text` says why
    ended,        // the running connection ended; `text` says why
    waited,       // the wait asked for is over
  };
  RunEvent(Kind k, std::string why = {}, RunStop s = RunStop::none)
      : kind(k), text(std::move(why)), stop(s) {}
  Kind kind;
  std::string text;
  RunStop stop = RunStop::none;
};

struct RunAction {
  enum class Kind {
    connect,  // make one connection attempt
    run,      // run the reader, writer and watchdog on the connection just opened until it ends
    wait,     // sleep for `delay`, then report `waited`
    fail,     // the first connection failed: hand `text` to connect()'s caller; the link stays unused
    done,     // stop: close any connection that is open; nothing follows
  };
  explicit RunAction(Kind k) : kind(k) {}
  Kind kind;
  std::chrono::milliseconds delay{0};
  std::string text;          // for fail: why
  std::string notice;        // a line for the operator, written before the action is carried out
  bool lost = false;         // wait after a lost connection: the queue keeps its bound by dropping now
  bool reconnected = false;  // run after an outage: count the reconnection, report what was dropped
};

class RunFsm {
 public:
  enum class State { idle, first_connect, running, waiting, reconnecting, done };

  explicit RunFsm(Backoff backoff) : backoff_(backoff) {}

  RunAction resume(const RunEvent& ev);
  State state() const noexcept { return state_; }

 private:
  RunAction wait_after(std::string notice, bool lost);

  State state_ = State::idle;
  Backoff backoff_;
  std::string last_error_;  // the reason of the last failed attempt in this outage
};

}  // namespace sio
