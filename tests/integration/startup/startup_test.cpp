// Start-up of the real programs: command line, configuration file, first connection, interrupts.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using edge_test::ChildProcess;

struct Options {
  std::string cwd;                         // empty: the test's folder
  std::map<std::string, std::string> env;  // added to the environment
};

// Waits only guard against a hang: a loaded machine may be slow, never this slow.
constexpr auto HANG = 60s;

// True once `cond` holds, false after `timeout`.
template <class Cond>
bool wait_until(Cond cond, std::chrono::milliseconds timeout = HANG) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// True once `text` stands in the child's standard output, false after `timeout`.
bool wait_for_output(ChildProcess& child, const std::string& text, std::chrono::milliseconds timeout = HANG) {
  return wait_until([&] { return child.stdout_text().find(text) != std::string::npos; }, timeout);
}

class Startup : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // The programs must not see a path from the test's own environment.
    ::unsetenv("IOCONFIG_PATH");
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
    dir_ = fs::temp_directory_path() / ("edge-startup-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this) & 0xFFFFFF));
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "etc");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const fs::path& rel, const std::string& text) {
    const fs::path p = dir_ / rel;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args, const Options& opt = {}) {
    std::vector<std::string> argv{GetParam()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (const auto& [k, v] : opt.env) env.push_back(k + "=" + v);
    return std::make_unique<ChildProcess>(argv, env, opt.cwd.empty() ? dir_ : fs::path(opt.cwd));
  }
  fs::path dir_;
};

TEST_P(Startup, ConfigurationThatEndsTheProgramQuietly) {
  struct Case {
    const char* text;  // nullptr: no file
    std::string expected_out;
  };
  const std::string path = (dir_ / "ioconfig.json").string();
  const std::string decode =
      "Error: Failed to decode JSON from the file '" + path + "'. Check file format.\n";
  const Case cases[] = {
      {nullptr, "Error: The file '" + path + "' was not found.\n"},
      {"", decode},
      {" \n\t", decode},
      {"\xEF\xBB\xBF{\"server_url\":\"http://127.0.0.1:1\",\"ioControllerId\":\"c\"}", decode},
      {"{\"server_url\":\"http://127.0.0.1:1\",\"ioControllerId\":\"c\"} {}", decode},
      {"null", ""},
  };
  for (const auto& c : cases) {
    fs::remove(path);
    if (c.text) write("ioconfig.json", c.text);
    auto child = start({});
    EXPECT_EQ(child->wait(HANG), 0) << (c.text ? c.text : "(no file)");
    EXPECT_EQ(child->stdout_text(), c.expected_out) << (c.text ? c.text : "(no file)");
  }
}

TEST_P(Startup, PathOfTheConfigurationFile) {
  // A relative IOCONFIG_PATH is shown as given; an empty one is the empty path.
  auto rel = start({}, {.cwd = "", .env = {{"IOCONFIG_PATH", "etc/none.json"}}});
  EXPECT_EQ(rel->wait(HANG), 0);
  EXPECT_EQ(rel->stdout_text(), "Error: The file 'etc/none.json' was not found.\n");

  auto empty = start({}, {.cwd = "", .env = {{"IOCONFIG_PATH", ""}}});
  EXPECT_EQ(empty->wait(HANG), 0);
  EXPECT_EQ(empty->stdout_text(), "Error: The file '' was not found.\n");

  // --config is made absolute and normalised by its text, and overrides IOCONFIG_PATH.
  auto opt = start({"--config", "../etc/./io.json"},
                   {.cwd = (dir_ / "bin").string(), .env = {{"IOCONFIG_PATH", "/elsewhere.json"}}});
  EXPECT_EQ(opt->wait(HANG), 0);
  EXPECT_EQ(opt->stdout_text(),
            "Error: The file '" + (dir_ / "etc" / "io.json").string() + "' was not found.\n");

  // An empty --config counts as not given.
  auto none = start({"--config="}, {.cwd = "", .env = {{"IOCONFIG_PATH", "kept.json"}}});
  EXPECT_EQ(none->wait(HANG), 0);
  EXPECT_EQ(none->stdout_text(), "Error: The file 'kept.json' was not found.\n");
}

TEST_P(Startup, CommandLineErrorsAndHelp) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"extra"}, {"--config"}, {"--bogus"}, {"-c", "x"}}) {
    auto child = start(args);
    EXPECT_EQ(child->wait(HANG), 2) << testing::PrintToString(args);
    EXPECT_EQ(child->stdout_text(), "") << testing::PrintToString(args);
    EXPECT_NE(child->stderr_text().find("--config CONFIG"), std::string::npos) << child->stderr_text();
    EXPECT_NE(child->stderr_text().find(fs::path(GetParam()).filename().string()), std::string::npos);
  }
  auto help = start({"--help"});
  EXPECT_EQ(help->wait(HANG), 0);
  EXPECT_NE(help->stdout_text().find("--config CONFIG"), std::string::npos);
  EXPECT_NE(help->stdout_text().find("-h, --help"), std::string::npos);
}

TEST_P(Startup, UnreadableConfigurationStopsBeforeAnyConnection) {
  auto child = start({"--config", (dir_ / "etc").string()});  // a directory
  const auto status = child->wait(HANG);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_EQ(child->stdout_text(), "");
  EXPECT_NE(child->stderr_text().find(dir_ / "etc"), std::string::npos) << child->stderr_text();
}

// The keys read at the start are checked there (status 1, their own message); a member that
// nothing reads may hold any JSON value, an integer beyond 64 bits too.
TEST_P(Startup, KeysReadAtTheStartAreCheckedAndOthersNot) {
  const std::string head = R"({"server_url": "http://127.0.0.1:1", "ioControllerId": "c", )";
  const std::pair<std::string, std::string> refused[] = {
      {R"("upstream_max_event_bytes": 0})",
       "Error: upstream_max_event_bytes must be a whole number of bytes (at least 1), not 0\n"},
      {R"("upstream_max_event_bytes": "1000000"})",
       "Error: upstream_max_event_bytes must be a whole number of bytes (at least 1), not \"1000000\"\n"},
      {R"("upstream_max_event_bytes": 123456789012345678901234})",
       "Error: upstream_max_event_bytes must be a whole number of bytes (at least 1), not "
       "1.2345678901234569e+23\n"},
      {R"("upstream_queue_mib": 123456789012345678901234})",
       "Error: upstream_queue_mib must be a whole number of MiB from 1 to 1048576, not "
       "1.2345678901234569e+23\n"},
  };
  for (const auto& [rest, message] : refused) {
    write("ioconfig.json", head + rest);
    auto child = start({});
    EXPECT_EQ(child->wait(HANG), 1) << rest;
    EXPECT_EQ(child->stderr_text(), message) << rest;
    EXPECT_EQ(child->stdout_text(), "") << rest;
  }
  write("ioconfig.json",
        head + R"("upstream_max_event_bytes": 5000000, "site": {"serial": 123456789012345678901234}})");
  auto child = start({});
  ASSERT_TRUE(wait_for_output(*child, "Initial connection failed: ")) << child->stderr_text();
  child->signal(SIGINT);
  EXPECT_EQ(child->wait(HANG), 130);
  EXPECT_EQ(child->stderr_text(), "");
}

// The plant keys are checked once at the start by the program that reads them: a malformed one
// ends it (status 1, one line that names the key, what it may hold and the value) before any
// connection; the other program does not read the key and starts. A member that looks like a
// mistyped key is named on a line of its own, and the program starts all the same.
TEST_P(Startup, PlantKeysAreCheckedAtTheStartAndMistypedMembersNamed) {
  const bool plc = std::string(GetParam()) == PLC_SERVICE;
  const std::string head = R"({"server_url": "http://127.0.0.1:1", "ioControllerId": "c", )";
  const std::string path = write("ioconfig.json", head + R"("opcua_credential_hosts": "10.0.0.20"})");
  auto refused = start({});
  if (plc) {
    EXPECT_EQ(refused->wait(HANG), 1);
    EXPECT_EQ(refused->stderr_text(),
              "Error: opcua_credential_hosts must be a list of IPv4 addresses and CIDR blocks, such as "
              "[\"10.0.0.20\", \"10.0.1.0/24\"], not \"10.0.0.20\"\n");
    EXPECT_EQ(refused->stdout_text(), "");
  } else {
    EXPECT_TRUE(wait_for_output(*refused, "Initial connection failed: ")) << refused->stderr_text();
    refused->signal(SIGINT);
    EXPECT_EQ(refused->wait(HANG), 130);
  }

  write("ioconfig.json", head + R"("opcua_pasword": "s3cret", "site": "hall 3", "plc_quiet": true})");
  auto child = start({});
  ASSERT_TRUE(wait_for_output(*child, "Initial connection failed: ")) << child->stderr_text();
  child->signal(SIGINT);
  EXPECT_EQ(child->wait(HANG), 130);
  EXPECT_EQ(child->stdout_text().rfind("Unknown key 'opcua_pasword' in " + path +
                                           "; did you mean 'opcua_password'?\n"
                                           "Unknown key 'plc_quiet' in " +
                                           path + ".\nAttempting initial connection...\n",
                                       0),
            0u)
      << child->stdout_text();
  EXPECT_EQ(child->stdout_text().find("site"), std::string::npos);
  EXPECT_EQ(child->stderr_text(), "");
}

TEST_P(Startup, FailedAttemptsRetryAndAnInterruptDuringThePauseEndsQuietly) {
  struct Case {
    const char* config;
    const char* reason;
  };
  const Case cases[] = {
      {"[1, 2]", "the configuration is not a JSON object"},
      {"{\"ioControllerId\": \"c\"}", "'server_url'"},
      {"{}", "'server_url'"},
      {"{\"server_url\": \"http://127.0.0.1:9\"}", "'ioControllerId'"},
  };
  for (const auto& c : cases) {
    write("ioconfig.json", c.config);
    auto child = start({});
    const std::string retry = std::string("Initial connection failed: ") + c.reason + ". Retrying in 5s...\n";
    ASSERT_TRUE(wait_for_output(*child, retry)) << child->stdout_text();
    child->signal(SIGINT);
    EXPECT_EQ(child->wait(HANG), 130);  // at once: the pause is cut short
    EXPECT_EQ(child->stdout_text(), "Attempting initial connection...\n" + retry) << c.config;
  }
}

TEST_P(Startup, UnreachableServerIsRetriedAfterFiveSeconds) {
  // Port 1 on loopback: nothing listens there.
  write("ioconfig.json", R"({"server_url": "http://127.0.0.1:1", "ioControllerId": "ctl-1"})");
  const auto t0 = std::chrono::steady_clock::now();
  auto child = start({});
  ASSERT_TRUE(wait_for_output(*child, "Retrying in 5s...\nAttempting initial connection...\n"))
      << child->stdout_text();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5s);  // the pause, at the least
  EXPECT_EQ(child->stdout_text().find("Connected!"), std::string::npos);
  EXPECT_NE(child->stdout_text().find("Initial connection failed: "), std::string::npos);
  child->signal(SIGINT);
  EXPECT_EQ(child->wait(HANG), 130);
  EXPECT_EQ(child->stdout_text().find("Disconnected."), std::string::npos);
}

// A datagram socket standing in for the service manager: bound to a path, or to an abstract
// name when `name` starts with '@'.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next datagram, or nothing once `timeout` has passed.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST_P(Startup, ServiceManagerHearsReadyThenWatchdogFromTheLoopAndTheStop) {
  // Nothing listens on port 1 of loopback: the program stays in its retry loop.
  write("ioconfig.json", R"({"server_url": "http://127.0.0.1:1", "ioControllerId": "ctl-1"})");
  const std::string abstract = "@edge-notify-" + std::to_string(::getpid());
  for (const std::string& name : {(dir_ / "notify.sock").string(), abstract}) {
    NotifySocket manager(name);
    ASSERT_TRUE(manager.bound()) << name;
    auto child = start({}, {.cwd = "", .env = {{"NOTIFY_SOCKET", name}, {"WATCHDOG_USEC", "200000"}}});
    EXPECT_EQ(manager.receive(HANG), "READY=1") << name;
    // Keep-alives keep coming (every 100 ms, half the interval, on an idle machine).
    for (int i = 0; i < 5; ++i) EXPECT_EQ(manager.receive(HANG), "WATCHDOG=1") << name << " #" << i;
    child->signal(SIGINT);
    EXPECT_EQ(child->wait(HANG), 130);
    std::optional<std::string> last;
    while (auto d = manager.receive(200ms)) last = d;
    EXPECT_EQ(last, "STOPPING=1") << name;
    EXPECT_NE(child->stdout_text().find("Initial connection failed: "), std::string::npos);
  }

  // A watchdog meant for another process (the program was started by a wrapper) is not ours.
  NotifySocket manager((dir_ / "other.sock").string());
  ASSERT_TRUE(manager.bound());
  auto child = start({}, {.cwd = "",
                          .env = {{"NOTIFY_SOCKET", (dir_ / "other.sock").string()},
                                  {"WATCHDOG_USEC", "100000"},
                                  {"WATCHDOG_PID", "1"}}});
  EXPECT_EQ(manager.receive(HANG), "READY=1");
  EXPECT_EQ(manager.receive(500ms), std::nullopt);  // five intervals without a keep-alive
  child->signal(SIGINT);
  EXPECT_EQ(child->wait(HANG), 130);

  // Without NOTIFY_SOCKET the program runs as ever and stops in order.
  auto plain = start({}, {.cwd = "", .env = {{"WATCHDOG_USEC", "100000"}}});
  ASSERT_TRUE(wait_for_output(*plain, "Retrying in 5s...\n")) << plain->stdout_text();
  plain->signal(SIGINT);
  EXPECT_EQ(plain->wait(HANG), 130);
  EXPECT_EQ(plain->stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, Startup, testing::Values(PLC_SERVICE, JETSON_SERVICE),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return fs::path(info.param).filename().string();
                         });

}  // namespace

namespace {

// The programs against a real Socket.IO server.
class Connected : public Startup {
 protected:
  void SetUp() override {
    Startup::SetUp();
    record_ = (dir_ / "record.jsonl").string();
  }
  // Starts the Socket.IO peer; returns its port.
  int start_server(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--record", record_};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<edge_test::SioPeer>(args);
    return server_->port();
  }
  std::string record() {
    std::ifstream f(record_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string record_;
  std::unique_ptr<edge_test::SioPeer> server_;
};

TEST_P(Connected, AuthPayloadCarriesTheIdentifierUnchangedAndInterruptStopsInOrder) {
  const int port = start_server();
  ASSERT_GT(port, 0);
  // The identifier goes unchanged whatever its JSON type.
  write("ioconfig.json",
        "{\"server_url\": \"http://127.0.0.1:" + std::to_string(port) +
            "\", \"ioControllerId\": {\"site\": 7, \"line\": \"A\"}, \"jetsonMonitorInterval\": 60}");
  auto child = start({});
  ASSERT_TRUE(wait_until([&] {
    const std::string out = child->stdout_text();
    const auto at = out.find("Connected! SID: ");
    return at != std::string::npos && out.find('\n', at) != std::string::npos;
  })) << child->stdout_text();
  const std::string out = child->stdout_text();
  const auto sid_pos = out.find("Connected! SID: ") + 16;
  const std::string sid = out.substr(sid_pos, out.find('\n', sid_pos) - sid_pos);
  EXPECT_FALSE(sid.empty());
  EXPECT_EQ(out.find("Attempting initial connection...\nConnected! SID: "), 0u) << out;
  EXPECT_TRUE(wait_until([&] {
    return record().find(R"("auth":{"ioControllerId":{"site":7,"line":"A"}})") != std::string::npos;
  })) << record();
  EXPECT_NE(record().find("\"id\":\"" + sid + "\""), std::string::npos) << record();

  child->signal(SIGINT);
  EXPECT_EQ(child->wait(HANG), 130);
  EXPECT_NE(child->stdout_text().find("Disconnected. Stopping all processes...\n"), std::string::npos)
      << child->stdout_text();
  EXPECT_TRUE(wait_until([&] { return record().find("\"type\":\"disconnect\"") != std::string::npos; }))
      << record();
}

// The session id is the server's text: a control character in it cannot forge a line.
TEST_P(Connected, TheSessionIdIsShownEscaped) {
  const int port = start_server({"--sid", "s1\x1b[2J\nConnected! SID: forged"});
  write("ioconfig.json",
        "{\"server_url\": \"http://127.0.0.1:" + std::to_string(port) + "\", \"ioControllerId\": \"ctl\"}");
  auto child = start({});
  ASSERT_TRUE(wait_for_output(*child, "Connected! SID: s1\\x1b[2J\\nConnected! SID: forged\n"))
      << child->stdout_text();
  child->signal(SIGINT);
  EXPECT_EQ(child->wait(HANG), 130);
  EXPECT_EQ(child->stdout_text().find('\x1b'), std::string::npos);
  EXPECT_EQ(child->stdout_text().find("\nConnected! SID: forged"), std::string::npos);
}

TEST_P(Connected, RefusalTextAppearsInTheRetryLine) {
  const int port = start_server({"--refuse", "controller not allowed"});
  ASSERT_GT(port, 0);
  write("ioconfig.json",
        "{\"server_url\": \"http://127.0.0.1:" + std::to_string(port) + "\", \"ioControllerId\": \"ctl\"}");
  auto child = start({});
  ASSERT_TRUE(wait_for_output(*child, "Retrying in 5s...\n")) << child->stdout_text();
  EXPECT_NE(child->stdout_text().find("Initial connection failed: "), std::string::npos);
  EXPECT_NE(child->stdout_text().find("controller not allowed"), std::string::npos) << child->stdout_text();
  child->signal(SIGINT);
  EXPECT_EQ(child->wait(HANG), 130);
  EXPECT_EQ(child->stdout_text().find("Disconnected."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, Connected, testing::Values(PLC_SERVICE, JETSON_SERVICE),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return fs::path(info.param).filename().string();
                         });

}  // namespace
