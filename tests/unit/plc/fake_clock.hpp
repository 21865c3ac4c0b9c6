#pragma once
// A console that keeps its lines and a clock that the test moves, for the PLC bridge's tasks.
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "services/plc/task_clock.hpp"

namespace plc_test {

class CapturedConsole final : public services::plc::ConsoleSink {
 public:
  void line(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

// Time stands still until advance(); a wait ends when the time has passed its end.
class MovedClock final : public services::plc::TaskClock {
 public:
  time_point now() const override { return time_point{} + now_; }
  void arm(boost::asio::steady_timer& timer, std::chrono::steady_clock::duration d) override {
    timer.expires_at(boost::asio::steady_timer::time_point::max());
    armed_[&timer] = Armed{now_ + d, false};
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  }
  bool elapsed(boost::asio::steady_timer& timer, boost::system::error_code ec) override {
    auto it = armed_.find(&timer);
    const bool ran_out = !ec || (it != armed_.end() && it->second.ran_out);
    if (it != armed_.end()) armed_.erase(it);
    return ran_out;
  }
  void advance(std::chrono::steady_clock::duration d) {
    now_ += d;
    for (auto& [timer, a] : armed_)
      if (!a.ran_out && a.end <= now_) {
        a.ran_out = true;
        timer->cancel();
      }
  }
  std::size_t pending() const { return armed_.size(); }
  std::vector<std::chrono::milliseconds> waits;  // every wait asked for, in order

 private:
  struct Armed {
    std::chrono::steady_clock::duration end;
    bool ran_out;
  };
  std::chrono::steady_clock::duration now_{};
  std::map<boost::asio::steady_timer*, Armed> armed_;
};

}  // namespace plc_test
