#pragma once
// The opening gate against a plain model: two FIFO queues (the first, the others), the turns in
// use, and the completions posted and not yet run.
//
// Waiting tasks are completion handlers bound to an io_context and to a cancellation signal of
// their own; the loop runs one handler at a time (poll_one), so every hand-over is seen. The
// steps: acquire (plain, first, keyed, keyed and first), promote a key, cancel a task (waiting:
// it leaves its queue; handed a turn not yet delivered: the turn it receives is dropped at once,
// as a cancelled task drops it; holding: it drops its turn), release a turn, move a turn onto
// another holder, and run one or all ready handlers. After every step the gate's in_use(),
// waiting() and waiting_first(), every completion and every task's state must be the model's.
//
// Shared by the unit test (seeded) and the fuzz target (the fuzzer's bytes). Keys are unique
// among waiting tasks (one task per host).
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model_picks.hpp"
#include "services/plc/opening_gate.hpp"

namespace gate_model {

namespace asio = boost::asio;
using services::plc::OpeningGate;

template <class Picks>
class Driver {
 public:
  Driver(Picks& in, edge_test::Trace& trace) : in_(in), trace_(trace) {
    limit_ = in_.range(0, 4);
    gate_ = std::make_unique<OpeningGate>(limit_);
    if (limit_ == 0) limit_ = 1;  // the gate's floor
    trace_.note("gate of ", limit_, " turn(s)");
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  // After a mismatch: no turn may outlive the gate.
  ~Driver() {
    for (int round = 0; round < 1000 && (gate_->in_use() > 0 || gate_->waiting() > 0); ++round) {
      for (auto& t : tasks_) {
        t->turn.reset();
        t->signal.emit(asio::cancellation_type::terminal);
      }
      io_.restart();
      io_.poll();
    }
    for (auto& t : tasks_) t->turn.reset();
    gate_.reset();
  }

  void run() {
    while (in_.next_step()) {
      step();
      check();
    }
    // Everyone leaves: every turn comes back.
    trace_.note("all leave");
    for (std::size_t id = 0; id < tasks_.size(); ++id) {
      if (model_[id].state == State::Waiting || model_[id].state == State::Granting) cancel(id);
      if (model_[id].state == State::Holding) release(id);
      run_ready();
      check();
    }
    run_ready();
    check();
    edge_test::expect(gate_->in_use() == 0 && gate_->waiting() == 0,
                      [&] { return "turns left in use after everyone left"; });
  }

 private:
  enum class State { Waiting, Granting, Aborting, Holding, Done };
  static const char* name(State s) {
    switch (s) {
      case State::Waiting:
        return "waiting";
      case State::Granting:
        return "handed a turn";
      case State::Aborting:
        return "cancelled";
      case State::Holding:
        return "holding";
      default:
        return "done";
    }
  }

  // The real task: what its handler received.
  struct Task {
    asio::cancellation_signal signal;
    std::optional<OpeningGate::Turn> turn;
    bool drop_turn = false;  // cancelled after its turn was handed over
    bool completed = false;
  };
  struct ModelTask {
    State state = State::Waiting;
    OpeningGate::Place place;
  };
  struct Completion {
    std::size_t id;
    bool granted;
  };

  void check() {
    const std::size_t waiting = first_.size() + others_.size();
    edge_test::expect(gate_->in_use() == in_use_, [&] {
      return "in use " + std::to_string(gate_->in_use()) + ", model " + std::to_string(in_use_);
    });
    edge_test::expect(gate_->waiting() == waiting, [&] {
      return "waiting " + std::to_string(gate_->waiting()) + ", model " + std::to_string(waiting);
    });
    edge_test::expect(gate_->waiting_first() == first_.size(), [&] {
      return "waiting first " + std::to_string(gate_->waiting_first()) + ", model " +
             std::to_string(first_.size());
    });
    edge_test::expect(real_.empty(), [&] { return "a completion the model did not run"; });
    // Every task not done, and each once more as it becomes done; a done task changes no more.
    for (auto it = active_.begin(); it != active_.end();) {
      const std::size_t id = *it;
      const bool holds = tasks_[id]->turn.has_value() && static_cast<bool>(*tasks_[id]->turn);
      edge_test::expect(holds == (model_[id].state == State::Holding), [&] {
        return "task " + std::to_string(id) + (holds ? " holds a turn" : " holds no turn") + ", model " +
               name(model_[id].state);
      });
      const bool completed = tasks_[id]->completed;
      const bool model_completed = model_[id].state == State::Holding || model_[id].state == State::Done;
      edge_test::expect(completed == model_completed, [&] {
        return "task " + std::to_string(id) + (completed ? " completed" : " not completed") + ", model " +
               name(model_[id].state);
      });
      it = model_[id].state == State::Done ? active_.erase(it) : std::next(it);
    }
  }

  // The model's release of one turn: straight to the first waiter, else one fewer in use.
  void model_release() {
    std::deque<std::size_t>& q = !first_.empty() ? first_ : others_;
    if (q.empty()) {
      --in_use_;
      return;
    }
    const std::size_t next = q.front();
    q.pop_front();
    model_[next].state = State::Granting;
    posted_.push_back({next, true});
  }

  void acquire() {
    const std::size_t id = tasks_.size();
    OpeningGate::Place place;
    const auto kind = in_.range(0, 3);
    place.first = kind == 1 || kind == 3;
    if (kind >= 2) {
      const auto key = static_cast<std::uint32_t>(in_.range(1, 12));
      bool taken = false;
      for (std::size_t other : active_)
        taken |= model_[other].state == State::Waiting && model_[other].place.keyed &&
                 model_[other].place.key == key;
      if (!taken) {
        place.keyed = true;
        place.key = key;
      }
    }
    if (trace_.on())
      trace_.note("task ", id, " acquires", place.first ? " first" : "", place.keyed ? " with key " : "",
                  place.keyed ? std::to_string(place.key) : "");
    tasks_.push_back(std::make_unique<Task>());
    model_.push_back(ModelTask{State::Waiting, place});
    active_.insert(id);
    if (in_use_ < limit_ && first_.empty() && others_.empty()) {
      ++in_use_;
      model_[id].state = State::Granting;
      posted_.push_back({id, true});
    } else {
      (place.first ? first_ : others_).push_back(id);
    }
    gate_->async_acquire(place, handler(id));
  }

  // Task `id`'s completion handler, bound to the loop and to the task's own signal. A task
  // cancelled after its turn was handed over drops the turn as it resumes.
  auto handler(std::size_t id) {
    return asio::bind_executor(
        io_, asio::bind_cancellation_slot(tasks_[id]->signal.slot(),
                                          [this, id](boost::system::error_code ec, OpeningGate::Turn turn) {
                                            Task& task = *tasks_[id];
                                            task.completed = true;
                                            real_.push_back({id, !ec && static_cast<bool>(turn)});
                                            if (!ec && turn && !task.drop_turn) task.turn = std::move(turn);
                                          }));
  }

  void promote() {
    std::uint32_t key = static_cast<std::uint32_t>(in_.range(1, 13));
    bool expected = false;
    for (auto it = others_.begin(); it != others_.end(); ++it) {
      ModelTask& m = model_[*it];
      if (m.place.keyed && m.place.key == key) {
        const std::size_t id = *it;
        others_.erase(it);
        m.place.first = true;
        first_.push_back(id);
        expected = true;
        break;
      }
    }
    trace_.note("promote key ", key, expected ? "" : " (nobody of that key waits among the others)");
    const bool got = gate_->promote(key);
    edge_test::expect(got == expected, [&] {
      return "promote of key " + std::to_string(key) + " gave " + (got ? "true" : "false");
    });
  }

  void cancel(std::size_t id) {
    ModelTask& m = model_[id];
    if (trace_.on()) trace_.note("cancel task ", id, " (", name(m.state), ")");
    switch (m.state) {
      case State::Waiting:
        std::erase(m.place.first ? first_ : others_, id);
        m.state = State::Aborting;
        posted_.push_back({id, false});
        break;
      case State::Granting:
        tasks_[id]->drop_turn = true;
        break;
      case State::Holding:
        release(id);
        return;
      default:
        break;
    }
    tasks_[id]->signal.emit(asio::cancellation_type::terminal);
  }

  void release(std::size_t id) {
    trace_.note("task ", id, " gives its turn back");
    model_[id].state = State::Done;
    model_release();
    tasks_[id]->turn.reset();
  }

  // Holder `from` moves its turn onto holder `to`, whose own turn goes back.
  void move_turn(std::size_t from, std::size_t to) {
    trace_.note("task ", from, " moves its turn onto task ", to, "'s");
    model_[to].state = State::Holding;
    model_[from].state = State::Done;
    model_release();
    *tasks_[to]->turn = std::move(*tasks_[from]->turn);
    tasks_[from]->turn.reset();
  }

  // Runs one ready handler, as the model does. False when none was ready.
  bool run_one() {
    io_.restart();
    const std::size_t ran = io_.poll_one();
    edge_test::expect(ran == (posted_.empty() ? 0u : 1u), [&] {
      return "ran " + std::to_string(ran) + " handler(s), model " + std::to_string(posted_.size()) + " ready";
    });
    if (ran == 0) return false;
    const Completion want = posted_.front();
    posted_.pop_front();
    edge_test::expect(real_.size() == 1, [&] { return "a handler ran that was no completion of the gate"; });
    const Completion got = real_.front();
    real_.clear();
    trace_.note("  completion: task ", got.id, got.granted ? " gets a turn" : " is aborted");
    edge_test::expect(got.id == want.id && got.granted == want.granted, [&] {
      return "completion of task " + std::to_string(got.id) + (got.granted ? " (turn)" : " (aborted)") +
             ", model task " + std::to_string(want.id) + (want.granted ? " (turn)" : " (aborted)");
    });
    ModelTask& m = model_[want.id];
    if (!want.granted) {
      m.state = State::Done;
    } else if (tasks_[want.id]->drop_turn) {
      m.state = State::Done;
      model_release();
    } else {
      m.state = State::Holding;
    }
    return true;
  }
  void run_ready() {
    for (int i = 0; i < 100'000 && run_one(); ++i) check();
  }

  std::optional<std::size_t> pick(bool (*which)(State)) {
    std::vector<std::size_t> ids;
    for (std::size_t id : active_)
      if (which(model_[id].state)) ids.push_back(id);
    if (ids.empty()) return std::nullopt;
    return ids[in_.range(0, ids.size() - 1)];
  }

  void step() {
    const auto op = in_.range(0, 99);
    if (op < 28) {
      acquire();
    } else if (op < 38) {
      promote();
    } else if (op < 52) {
      if (auto id = pick([](State s) { return s != State::Done; })) cancel(*id);
    } else if (op < 66) {
      if (auto id = pick([](State s) { return s == State::Holding; })) release(*id);
    } else if (op < 69) {
      auto from = pick([](State s) { return s == State::Holding; });
      auto to = pick([](State s) { return s == State::Holding; });
      if (from && to && *from != *to) move_turn(*from, *to);
    } else if (op < 92) {
      run_one();
    } else {
      run_ready();
    }
  }

  Picks& in_;
  edge_test::Trace& trace_;
  std::size_t limit_ = 1;
  asio::io_context io_;
  std::vector<std::unique_ptr<Task>> tasks_;
  std::unique_ptr<OpeningGate> gate_;
  // The model.
  std::vector<ModelTask> model_;
  std::set<std::size_t> active_;  // the tasks not done
  std::deque<std::size_t> first_, others_;
  std::size_t in_use_ = 0;
  std::deque<Completion> posted_;
  // What the handlers received, not yet compared.
  std::vector<Completion> real_;
};

template <class Picks>
void drive(Picks& in, edge_test::Trace& trace) {
  Driver<Picks>(in, trace).run();
}

}  // namespace gate_model
