#pragma once
// A node test peer run as a child process: started with an argument list (no shell), its
// "LISTENING <port>" line read, commands written to its stdin and single-line answers read
// back. Killed (SIGKILL) and reaped by the destructor. Test code only.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace opcua_test {

class PeerProcess {
 public:
  // `script` is relative to tests/peers; returns once the peer listens.
  PeerProcess(const std::string& script, std::vector<std::string> args) {
    std::string root = EDGE_SOURCE_DIR;
    std::vector<std::string> argv_s = {"node", root + "/tests/peers/" + script};
    for (auto& a : args) argv_s.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string node_path = "NODE_PATH=" + root + "/tests/peers/node_modules";
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("NODE_PATH=", 0) != 0) env_s.emplace_back(*e);
    env_s.push_back(node_path);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start node");
    in_ = in[1];
    out_ = out[0];
    auto line = read_line(std::chrono::seconds(60));
    if (line.rfind("LISTENING ", 0) != 0) throw std::runtime_error("peer did not start: " + line);
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(10)));
  }
  ~PeerProcess() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    kill_now();
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  std::uint16_t port() const { return port_; }

  // Sends one command line and returns the peer's one-line answer.
  std::string command(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string l = line + "\n";
    if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
      throw std::runtime_error("peer stdin closed");
    return read_line(timeout);
  }

  void kill_now() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

 private:
  std::string read_line(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<timeout>";
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      auto n = read(out_, tmp, sizeof tmp);
      if (n <= 0) return "<eof>";
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::uint16_t port_ = 0;
  std::string buf_;
};

}  // namespace opcua_test
