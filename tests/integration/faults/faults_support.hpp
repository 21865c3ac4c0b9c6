#pragma once
// Helpers of the fault tests: a plant network of namespaces that is removed on every way out, a
// clock for the output lines of a child, the recording Socket.IO peer of this folder, the
// counter tags of the PLC fixtures, and the sessions a PLC peer holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plc_view.hpp"
#include "test_support.hpp"

namespace faults {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using edge_test::ChildProcess;
using edge_test::TempDir;

inline std::string peers_dir() { return (edge_test::source_dir() / "tests/peers").string(); }
inline std::string opcua_fixture(const std::string& name) {
  return (edge_test::source_dir() / "tests/fixtures/opcua" / name).string();
}

// Runs a command to its end; returns its exit status (-1 when it did not end within `limit`).
inline int run(std::vector<std::string> argv, std::chrono::milliseconds limit = 60s) {
  ChildProcess p(std::move(argv));
  return p.wait(limit).value_or(-1);
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

template <class Cond>
bool wait_until(Cond cond, std::chrono::milliseconds limit, std::chrono::milliseconds step = 20ms) {
  const auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// Resident memory of a process in KiB (0 when it is gone).
inline long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);)
    if (l.starts_with("VmRSS:")) return std::stol(l.substr(6));
  return 0;
}

// A plant network (tests/support/netns/plant.sh): <name>-gw with br0 <prefix>.1/24 and hosts
// <name>-h<k> with <prefix>.<19+k>. The namespaces are removed when the object goes, and plants
// that a killed earlier run of these tests left behind are removed when a new one is made.
class Plant {
 public:
  // Whether this process may make network namespaces (root, and a kernel that allows them).
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "network namespaces need root";
    const std::string probe = "fltprobe" + std::to_string(::getpid());
    if (run({"ip", "netns", "add", probe}, 10s) != 0) return "cannot create network namespaces here";
    run({"ip", "netns", "delete", probe}, 10s);
    return std::nullopt;
  }

  Plant(char tag, std::string prefix, int hosts)
      : name_("flt" + std::to_string(::getpid()) + tag), prefix_(std::move(prefix)) {
    remove_stale();
    if (run({script(), "up", name_, prefix_, std::to_string(hosts)}) != 0)
      throw std::runtime_error("plant.sh up " + name_ + " failed");
  }
  ~Plant() { run({script(), "down", name_}); }
  Plant(const Plant&) = delete;
  Plant& operator=(const Plant&) = delete;

  std::string gw() const { return name_ + "-gw"; }
  std::string host_ns(int k) const { return name_ + "-h" + std::to_string(k); }
  std::string host_ip(int k) const { return prefix_ + "." + std::to_string(19 + k); }
  // argv run inside namespace `ns` (ip netns exec replaces itself with the command, so the
  // child's pid is the command's).
  static std::vector<std::string> in(const std::string& ns, std::vector<std::string> argv) {
    std::vector<std::string> out{"ip", "netns", "exec", ns};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  // Pulls (false) or plugs (true) the cable of host k.
  void cable(int k, bool plugged) {
    run(in(host_ns(k), {"ip", "link", "set", "eth0", plugged ? "up" : "down"}), 10s);
  }

 private:
  static std::string script() { return (edge_test::source_dir() / "tests/support/netns/plant.sh").string(); }
  // Plants named flt<pid><tag> whose process no longer exists.
  static void remove_stale() {
    ChildProcess list({"ip", "netns", "list"});
    list.wait(10s);
    const std::regex re(R"(^(flt(\d+)[a-z])-(gw|h\d+)\b.*)");
    std::vector<std::string> stale;
    for (const auto& l : split_lines(list.stdout_text())) {
      std::smatch m;
      if (!std::regex_match(l, m, re)) continue;
      const int pid = std::stoi(m[2]);
      if (pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(m[1]);
    }
    std::sort(stale.begin(), stale.end());
    stale.erase(std::unique(stale.begin(), stale.end()), stale.end());
    for (const auto& name : stale) run({script(), "down", name});
  }
  std::string name_;
  std::string prefix_;
};

// Every stdout line of a child with the moment the test first saw it (polled every 10 ms).
class LineClock {
 public:
  explicit LineClock(ChildProcess& p) : proc_(p), thread_([this] { poll(); }) {}
  ~LineClock() {
    stop_ = true;
    thread_.join();
  }
  LineClock(const LineClock&) = delete;
  LineClock& operator=(const LineClock&) = delete;

  struct Line {
    Clock::time_point at;
    std::string text;
  };
  std::vector<Line> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The first line at or after `from` that starts with `prefix`.
  std::optional<Line> first(const std::string& prefix, Clock::time_point from = {}) const {
    for (const auto& l : lines())
      if (l.at >= from && l.text.starts_with(prefix)) return l;
    return std::nullopt;
  }
  std::optional<Line> wait(const std::string& prefix, std::chrono::milliseconds limit,
                           Clock::time_point from = {}) {
    std::optional<Line> found;
    wait_until([&] { return (found = first(prefix, from)).has_value(); }, limit);
    return found;
  }
  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.text.starts_with(prefix);
    return n;
  }

 private:
  void poll() {
    std::size_t seen = 0;
    while (!stop_) {
      const std::string out = proc_.stdout_text();
      const auto now = Clock::now();
      std::size_t end;
      while ((end = out.find('\n', seen)) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back({now, out.substr(seen, end - seen)});
        seen = end + 1;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ChildProcess& proc_;
  mutable std::mutex mu_;
  std::vector<Line> lines_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The recording Socket.IO peer of this folder (fault_sio_peer.js), optionally inside a
// namespace. It can be killed and started again on the same port with other options.
class SioRecorder {
 public:
  explicit SioRecorder(std::string ns = {}) : ns_(std::move(ns)), record_(dir_ / "record.jsonl") {}
  void start(std::vector<std::string> options = {}) {
    std::vector<std::string> argv{
        "node",     (edge_test::source_dir() / "tests/integration/faults/fault_sio_peer.js").string(),
        "--record", record_.string(),
        "--port",   std::to_string(port_)};
    argv.insert(argv.end(), options.begin(), options.end());
    proc_ = std::make_unique<ChildProcess>(ns_.empty() ? argv : Plant::in(ns_, argv));
    auto line = proc_->wait_for_line("LISTENING ", 60s);
    if (!line) throw std::runtime_error("the Socket.IO peer did not start: " + proc_->stderr_text());
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(10)));
  }
  void kill() {
    if (proc_) proc_->signal(SIGKILL);
    if (proc_) proc_->wait(10s);
    proc_.reset();
  }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Json> records() const { return edge_test::read_json_lines(record_); }
  std::vector<Json> records(const std::string& type) const {
    std::vector<Json> out;
    for (auto& r : records())
      if (r.value("type", "") == type) out.push_back(std::move(r));
    return out;
  }
  // Payloads (parsed) of the events of that name, in arrival order.
  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& r : records("event"))
      if (r.value("name", "") == name) out.push_back(Json::parse(r["text"].get<std::string>()));
    return out;
  }

 private:
  std::string ns_;
  TempDir dir_;
  fs::path record_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> proc_;
};

// A node OPC UA test peer (tests/peers/opcua_server.js or opcua_hostile.js), optionally inside a
// namespace, with a pipe to its standard input for commands. The constructor starts it without
// waiting, so that several start together; ready() waits for its LISTENING line.
class PeerProcess {
 public:
  PeerProcess(std::string ns, std::string script, std::vector<std::string> args)
      : ns_(std::move(ns)), script_(std::move(script)), args_(std::move(args)) {
    spawn();
  }
  bool ready(std::chrono::milliseconds limit = 180s) {
    return proc_->wait_for_line("LISTENING ", limit).has_value();
  }
  // One command line and its answer ("OK ..." or "ERR ..."); "" without one.
  std::string command(const std::string& line, std::chrono::milliseconds limit = 10s) {
    proc_->write_stdin(line + "\n");
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (auto ok = proc_->take_line("OK ")) return *ok;
      if (auto err = proc_->take_line("ERR ")) return *err;
      std::this_thread::sleep_for(5ms);
    }
    return "";
  }
  void kill() {
    proc_->signal(SIGKILL);
    proc_->wait(10s);
  }
  void restart() { spawn(); }
  ChildProcess& process() { return *proc_; }

 private:
  void spawn() {
    std::vector<std::string> argv{"node", peers_dir() + "/" + script_};
    argv.insert(argv.end(), args_.begin(), args_.end());
    proc_.reset();
    proc_ = std::make_unique<ChildProcess>(ns_.empty() ? argv : Plant::in(ns_, argv));
  }
  std::string ns_, script_;
  std::vector<std::string> args_;
  std::unique_ptr<ChildProcess> proc_;
};

using edge_test::plc_holds_sessions;

// Values of the plcEvents with key `key`, in arrival order (integers only).
inline std::vector<std::int64_t> counter_values(const std::vector<Json>& plc_events, const std::string& key) {
  std::vector<std::int64_t> out;
  for (const auto& e : plc_events)
    if (e.value("key", "") == key && e["value"].is_number_integer())
      out.push_back(e["value"].get<std::int64_t>());
  return out;
}

// What is wrong with a counter's sequence: "" when every value is the one before plus one.
inline std::string sequence_faults(const std::vector<std::int64_t>& v) {
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i)
    if (v[i] != v[i - 1] + 1)
      out += " [" + std::to_string(i) + "]: " + std::to_string(v[i - 1]) + " -> " + std::to_string(v[i]);
  return out;
}

// A configuration file in `dir`.
inline std::string write_config(const TempDir& dir, const Json& cfg) {
  const auto path = dir / "ioconfig.json";
  std::ofstream(path) << cfg.dump();
  return path.string();
}

}  // namespace faults
