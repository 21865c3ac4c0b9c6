#pragma once
// The recording Socket.IO peer (tests/integration/plc/raw_sio_peer.js) as the services' server:
// it accepts every connection and keeps each event as written on the wire, in arrival order.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace edge_test {

class EventSink {
 public:
  EventSink() : record_(dir_ / "events.jsonl") {
    using namespace std::chrono_literals;
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"node", (source_dir() / "tests/integration/plc/raw_sio_peer.js").string(),
                                 "--record", record_.string()});
    auto line = proc_->wait_for_line("LISTENING ", 30s);
    if (!line) throw std::runtime_error("the Socket.IO peer did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(10)));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The peer stops reading its connections: a link closed now waits out its close time-out.
  bool stop_reading() {
    using namespace std::chrono_literals;
    proc_->signal(SIGUSR2);
    return proc_->wait_for_line("PAUSED", 10s).has_value();
  }
  // Payload texts of every event of that name, in arrival order.
  std::vector<std::string> events(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& r : read_json_lines(record_))
      if (r.value("type", "") == "event" && r.value("name", "") == name)
        out.push_back(r["text"].get<std::string>());
    return out;
  }
  // How many more events of that name, whose line in the record holds `part`, arrived since the
  // last call: the record is read on from where that call stopped, a whole line at a time, and
  // not parsed, so that a caller that polls stays quick however long a flood makes the record.
  std::size_t count_new(const std::string& name, const std::string& part) {
    return count_new(name, std::vector<std::string>{part})[0];
  }
  // The same for several parts at once, one count each (the reading position is shared).
  std::vector<std::size_t> count_new(const std::string& name, const std::vector<std::string>& parts) {
    if (!tail_.is_open()) tail_.open(record_, std::ios::binary);
    tail_.clear();
    const std::string tag = "\"name\":" + nlohmann::json(name).dump() + ",";
    std::vector<std::size_t> n(parts.size());
    char buffer[1 << 16];
    for (;;) {
      tail_.read(buffer, sizeof buffer);
      const auto got = tail_.gcount();
      if (got <= 0) break;
      partial_.append(buffer, static_cast<std::size_t>(got));
      std::size_t from = 0;
      for (std::size_t end; (end = partial_.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string_view line(partial_.data() + from, end - from);
        if (line.find(tag) == std::string_view::npos) continue;
        for (std::size_t i = 0; i < parts.size(); ++i) n[i] += line.find(parts[i]) != std::string_view::npos;
      }
      partial_.erase(0, from);
    }
    return n;
  }
  bool wait_events(const std::string& name, std::size_t n, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (events(name).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  TempDir dir_;
  std::filesystem::path record_;
  std::unique_ptr<ChildProcess> proc_;
  std::uint16_t port_ = 0;
  std::ifstream tail_;   // count_new's reading position
  std::string partial_;  // a line not yet whole at the last count_new
};

}  // namespace edge_test
