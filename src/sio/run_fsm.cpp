/*
 * Turns each reported event into the next action by switching on the current state. A case that
 * accepts the event returns its action; one that breaks falls through to the shared ending, which
 * finishes the link. From the done state only a start event leads on.
 */
#include "sio/run_fsm.hpp"

namespace sio {

RunAction RunFsm::wait_after(std::string notice, bool lost) {
  state_ = State::waiting;
  RunAction a{RunAction::Kind::wait};
  a.delay = backoff_.next();
  a.notice = std::move(notice);
  a.lost = lost;
  return a;
}

RunAction RunFsm::resume(const RunEvent& ev) {
  using E = RunEvent::Kind;
  using A = RunAction::Kind;
  const auto done = [this] {
    state_ = State::done;
    return RunAction{A::done};
  };

  // The first connection may be tried again after a failed or cancelled attempt.
  if (ev.kind == E::start && (state_ == State::idle || state_ == State::done)) {
    state_ = State::first_connect;
    return RunAction{A::connect};
  }

  switch (state_) {
    case State::idle:
      break;

    case State::first_connect: {
      if (ev.kind != E::opened && ev.kind != E::open_failed) break;
      // A cancelled caller gets its cancellation back, whatever the attempt gave.
      if (ev.stop == RunStop::cancelled) return done();
      // A failed attempt keeps its own reason even while closing; only an opened connection is
      // reported as "link closed".
      if (ev.kind == E::open_failed || ev.stop == RunStop::closing) {
        state_ = State::done;
        RunAction a{A::fail};
        a.text = ev.kind == E::open_failed ? ev.text : "link closed";
        return a;
      }
      state_ = State::running;
      return RunAction{A::run};
    }

    case State::running:
      if (ev.kind != E::ended || ev.stop != RunStop::none) break;
      // Each outage starts afresh, so its first failure is told even when it repeats the previous
      // outage's last reason.
      backoff_.reset();
      last_error_.clear();
      return wait_after("Server connection lost: " + ev.text + ". Reconnecting...", true);

    case State::waiting:
      if (ev.kind != E::waited || ev.stop != RunStop::none) break;
      state_ = State::reconnecting;
      return RunAction{A::connect};

    case State::reconnecting: {
      // Checked before the result, so a connection opened during a stop is never run.
      if (ev.stop != RunStop::none) break;
      if (ev.kind == E::opened) {
        state_ = State::running;
        RunAction a{A::run};
        a.notice = "Reconnected to server.";
        a.reconnected = true;
        return a;
      }
      if (ev.kind != E::open_failed) break;
      std::string notice;
      // Compared with the preceding failure only: reasons A, A, B give a notice, an empty one,
      // then a notice.
      if (ev.text != last_error_) notice = "Reconnect failed: " + ev.text + ". Retrying...";
      last_error_ = ev.text;
      return wait_after(std::move(notice), false);
    }

    case State::done:
      break;
  }
  // A stop, or an event the state does not expect: the link ends.
  return done();
}

}  // namespace sio
