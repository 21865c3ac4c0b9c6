#include "test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace edge_test {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env,
                           std::filesystem::path cwd) {
  if (argv.empty()) throw std::invalid_argument("empty argument vector");
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& add : env)
      if (std::string_view(add).substr(0, add.find('=')) == name) replaced = true;
    if (!replaced) envs.emplace_back(entry);
  }
  for (const auto& add : env) envs.push_back(add);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  const int rc = posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  in_fd_ = in[1];
  out_thread_ = std::thread([this, fd = out[0]] { reader(fd, out_); });
  err_thread_ = std::thread([this, fd = err[0]] { reader(fd, err_); });
}

ChildProcess::~ChildProcess() {
  if (in_fd_ >= 0) close(in_fd_);
  if (running()) signal(SIGKILL);
  wait(10s);
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

bool ChildProcess::write_stdin(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(in_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::reader(int fd, std::string& sink) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    sink.append(buf, static_cast<std::size_t>(n));
    if (&sink == &out_) {
      std::size_t nl;
      while ((nl = out_.find('\n', out_scanned_)) != std::string::npos) {
        lines_.push_back(out_.substr(out_scanned_, nl - out_scanned_));
        taken_.push_back(false);
        out_scanned_ = nl + 1;
      }
    }
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  --open_streams_;
  cv_.notify_all();
}

std::optional<std::string> ChildProcess::wait_for_line(std::string_view prefix,
                                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (std::size_t i = 0; i < lines_.size(); ++i)
      if (!taken_[i] && lines_[i].starts_with(prefix)) {
        taken_[i] = true;
        return lines_[i];
      }
    if (open_streams_ == 0) return std::nullopt;
    if (cv_.wait_until(lock, until) == std::cv_status::timeout) return std::nullopt;
  }
}

std::optional<std::string> ChildProcess::take_line(std::string_view prefix) {
  return wait_for_line(prefix, std::chrono::milliseconds{0});
}

std::string ChildProcess::stdout_text() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::stderr_text() const {
  std::lock_guard lock(mu_);
  return err_;
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Everything the process wrote is read before its status is given (bounded: a
      // grandchild may still hold the pipes).
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 2s, [this] { return open_streams_ == 0; });
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

bool ChildProcess::running() { return !status_ && !wait(0ms); }

bool wait_for_port(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  do {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::filesystem::path source_dir() { return EDGE_SOURCE_DIR; }

SioPeer::SioPeer(std::vector<std::string> args, std::uint16_t port) : args_(std::move(args)), port_(port) {
  start();
}

void SioPeer::start() {
  std::vector<std::string> argv{"node", (source_dir() / "tests/peers/sio_server.js").string(), "--port",
                                std::to_string(port_)};
  argv.insert(argv.end(), args_.begin(), args_.end());
  // A port just freed by a killed peer is normally free at once (the server sets
  // SO_REUSEADDR); retry a few times all the same.
  for (int attempt = 0; attempt < 3; ++attempt) {
    proc_ = std::make_unique<ChildProcess>(argv);
    if (auto line = proc_->wait_for_line("LISTENING ", 15s)) {
      port_ = static_cast<std::uint16_t>(std::stoi(line->substr(10)));
      return;
    }
    proc_.reset();
    std::this_thread::sleep_for(200ms);
  }
  throw std::runtime_error("the Socket.IO test peer did not start");
}

void SioPeer::kill() {
  if (proc_) {
    proc_->signal(SIGKILL);
    proc_->wait(10s);
  }
}

void SioPeer::restart() {
  kill();
  start();
}

OpcuaPeer::OpcuaPeer(std::string script, std::vector<std::string> args, std::uint16_t port)
    : script_(std::move(script)), args_(std::move(args)), port_(port) {
  start();
}

void OpcuaPeer::start() {
  std::vector<std::string> argv{"node", (source_dir() / "tests/peers" / script_).string()};
  argv.insert(argv.end(), args_.begin(), args_.end());
  argv.insert(argv.end(), {"--port", std::to_string(port_)});
  // node-opcua takes seconds of CPU to start, far more on a busy machine: wait generously,
  // and try again when a port just freed by a killed peer is not free yet.
  for (int attempt = 0; attempt < 3; ++attempt) {
    proc_ = std::make_unique<ChildProcess>(argv);
    if (auto line = proc_->wait_for_line("LISTENING ", 120s)) {
      port_ = static_cast<std::uint16_t>(std::stoi(line->substr(10)));
      return;
    }
    proc_.reset();
    std::this_thread::sleep_for(500ms);
  }
  throw std::runtime_error("the OPC UA test peer " + script_ + " did not start");
}

std::string OpcuaPeer::command(const std::string& line, std::chrono::milliseconds timeout) {
  if (!proc_ || !proc_->write_stdin(line + "\n")) return "<stdin closed>";
  return proc_->wait_for_line("", timeout).value_or("<timeout>");
}

void OpcuaPeer::signal(int sig) {
  if (proc_) proc_->signal(sig);
}

void OpcuaPeer::kill() {
  if (proc_) {
    proc_->signal(SIGKILL);
    proc_->wait(10s);
    proc_.reset();
  }
}

void OpcuaPeer::restart() {
  kill();
  start();
}

}  // namespace edge_test
