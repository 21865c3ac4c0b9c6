// Device tasks at the opening gate, in process: more tasks than turns against a PLC that never
// answers, cancelled while most of them wait in the queue.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "services/plc/opcua_client.hpp"
#include "services/startup/io_config.hpp"
#include "stdout_capture.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace plc = services::plc;

// Accepts every connection and keeps it open without a word, counting the accepted ones.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1024) != 0)
      throw std::runtime_error("listener");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          accepted_.push_back(c);
          ++count_;
        }
      }
    });
  }
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return count_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::vector<int> accepted_;
  std::thread thread_;
};

class NullSink final : public plc::EventSink {
 public:
  asio::awaitable<void> emit_text(std::string_view, std::string_view) override { co_return; }
};

asio::awaitable<void> wait_until(const SilentListener& l, int accepted) {
  for (int i = 0; i < 3000 && l.accepted() < accepted; ++i) co_await core::sleep_for(10ms);
}

// 300 tasks, 256 turns: the first 256 open (and hang in the Hello), 44 wait at the gate.
// Cancelled there, every task prints "Task cancelled." and then its removal line; a queued
// task that is cancelled takes no turn with it, so a second round again opens 256 at once.
asio::awaitable<void> two_rounds(const SilentListener& listener, std::vector<int>& opened_per_round) {
  core::TaskRegistry& registry = core::Runtime::current().tasks();
  const auto sink = std::make_shared<NullSink>();
  int before = 0;
  for (int round = 0; round < 2; ++round) {
    std::vector<core::TaskPtr> tasks;
    for (int i = 0; i < 300; ++i)
      tasks.push_back(registry.spawn(plc::connect_and_monitor("127.0.0.1", sink), "t"));
    co_await wait_until(listener, before + static_cast<int>(plc::MAX_OPENING_SESSIONS));
    co_await core::sleep_for(200ms);  // room for any opening beyond the bound to show up
    opened_per_round.push_back(listener.accepted() - before);
    before = listener.accepted();
    for (auto& t : tasks) t->cancel();
    for (auto& t : tasks) co_await t->join();
  }
}

TEST(SupervisorGate, BoundedOpeningsAndCancellationInTheQueue) {
  SilentListener listener;
  io_config::config = core::Json{{"port", static_cast<unsigned>(listener.port())}};
  std::vector<int> opened;
  std::vector<std::string> lines;
  {
    edge_test::StdoutCapture capture;
    core::Runtime rt;
    rt.run([&]() -> core::awaitable<void> { return two_rounds(listener, opened); });
    lines = capture.lines();
  }
  io_config::config.reset();
  EXPECT_EQ(opened, (std::vector<int>{256, 256}));
  std::size_t cancelled = 0, removed = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "[127.0.0.1] Task cancelled.") ++cancelled;
    if (lines[i] == "[127.0.0.1] Task removed from registry.") ++removed;
  }
  EXPECT_EQ(cancelled, 600u);
  EXPECT_EQ(removed, 600u);
  EXPECT_EQ(lines.size(), 1200u) << (lines.empty() ? "" : lines.front());
}

}  // namespace
