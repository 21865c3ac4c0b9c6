#pragma once
// Small helpers for tests that run real peers: temporary directories, child processes with
// captured output, waiting for a TCP port, JSON-lines record files, the Socket.IO test peer.
//
// Thread: every object is used from the test's thread; the output of a child is collected
// by its own reader threads and may be read at any time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace edge_test {

using namespace std::chrono_literals;

// A child process started from an argument vector (no shell), stdout and stderr captured.
// The destructor kills it (SIGKILL) if it still runs and reaps it.
class ChildProcess {
 public:
  // `env` entries ("NAME=value") are added to (or replace in) the test's own environment.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {},
               std::filesystem::path cwd = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const noexcept { return pid_; }
  // The first stdout line (whole line) that starts with `prefix` and has not been returned by
  // an earlier call; nullopt after `timeout` or once stdout has ended without one.
  std::optional<std::string> wait_for_line(std::string_view prefix, std::chrono::milliseconds timeout);
  // Non-blocking form of wait_for_line.
  std::optional<std::string> take_line(std::string_view prefix);
  // Writes to the child's standard input, which stays open until the child is destroyed.
  bool write_stdin(std::string_view text);
  std::string stdout_text() const;
  std::string stderr_text() const;
  void signal(int sig);
  // Waits for the exit and for the rest of its output; returns the exit status (128 + signal
  // when killed), nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();

 private:
  void reader(int fd, std::string& sink);
  int pid_ = -1;
  int in_fd_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::size_t out_scanned_ = 0;  // bytes of out_ already split into lines_
  std::vector<std::string> lines_;
  std::vector<bool> taken_;
  int open_streams_ = 2;
  std::thread out_thread_, err_thread_;
};

// True once a TCP connection to host:port succeeds within `timeout`.
bool wait_for_port(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

// Every line of a JSON-lines file parsed; a line that does not parse (a torn last line)
// is left out. A missing file gives an empty list.
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& file);

// Root of the source tree (for peers and fixtures).
std::filesystem::path source_dir();

// The Socket.IO v4 test peer (tests/peers/sio_server.js) as a child process; see the top of
// that file for its options. start() waits for its LISTENING line.
class SioPeer {
 public:
  // `args` are peer options; the port is given separately (0 = pick a free one).
  explicit SioPeer(std::vector<std::string> args, std::uint16_t port = 0);
  std::uint16_t port() const noexcept { return port_; }
  ChildProcess& process() { return *proc_; }
  // Kills the peer at once (SIGKILL), as a crash would.
  void kill();
  // Starts it again with the same options on the same port.
  void restart();

 private:
  void start();
  std::vector<std::string> args_;
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> proc_;
};

// An OPC UA test peer (tests/peers/opcua_server.js or opcua_hostile.js) as a child process;
// see tests/peers/README.md for their options and commands. The constructor waits for its
// LISTENING line.
class OpcuaPeer {
 public:
  // `args` are peer options; the port is given separately (0 = pick a free one).
  OpcuaPeer(std::string script, std::vector<std::string> args, std::uint16_t port = 0);
  std::uint16_t port() const noexcept { return port_; }
  // Sends one command line and returns the peer's one-line answer ("<timeout>" without one).
  std::string command(const std::string& line, std::chrono::milliseconds timeout = 10s);
  void signal(int sig);
  // Kills the peer at once (SIGKILL), as a crash would.
  void kill();
  // Starts it again with the same options on the same port.
  void restart();

 private:
  void start();
  std::string script_;
  std::vector<std::string> args_;
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> proc_;
};

}  // namespace edge_test
