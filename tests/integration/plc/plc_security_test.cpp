// Secured PLC connections of the bridge (plc_service, test build) from a real configuration file
// in a temporary folder, against the node-opcua test server and a recording Socket.IO peer: the
// certificate store beside the configuration, the lines that tell an engineer which file to move
// where, and trust on first use. Every step is taken without restarting the service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "event_sink.hpp"
#include "plc_view.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using edge_test::ChildProcess;
using edge_test::OpcuaPeer;
using edge_test::TempDir;
using Json = nlohmann::json;
namespace fs = std::filesystem;

const std::string PREFIX = "[127.0.0.1] ";
const std::string REFUSED = PREFIX + "OPC UA status error: ";

std::vector<std::string> server_options(std::vector<std::string> extra) {
  std::vector<std::string> args{"--fixture",
                                (edge_test::source_dir() / "tests/fixtures/opcua/plc_a.json").string(),
                                "--host",
                                "127.0.0.1",
                                "--security-policies",
                                "Basic256Sha256",
                                "--security-modes",
                                "SignAndEncrypt"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The thumbprint of the server's certificate, upper-case as our store writes it.
std::string thumbprint_of(OpcuaPeer& server) {
  const std::string answer = server.command("certificate");
  std::string thumb = answer.substr(answer.rfind(' ') + 1);
  std::transform(thumb.begin(), thumb.end(), thumb.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_EQ(thumb.size(), 40u) << answer;
  return thumb;
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

using Sink = edge_test::EventSink;
const std::string SYNC = "ioController:plcSync";

// plc_service (test build) with its configuration file in a folder of its own; the certificate
// store is the default one, `pki` beside that file. A short back-off (20 ms a second).
class Bridge {
 public:
  Bridge(const Sink& sink, const Json& extra) {
    Json cfg = {{"server_url", sink.url()}, {"ioControllerId", "plc-test"}};
    for (const auto& [k, v] : extra.items()) cfg[k] = v;
    std::ofstream(dir_ / "ioconfig.json") << cfg.dump();
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{PLC_PROBE_PATH, "--config", (dir_ / "ioconfig.json").string()},
        std::vector<std::string>{"EDGE_PLC_SUBNET=127.0.0.1/32", "EDGE_PLC_RETRY_SECOND_MS=20"});
  }
  fs::path pki() const { return dir_ / "pki"; }
  std::optional<std::string> line(const std::string& prefix, std::chrono::milliseconds timeout = 60s) {
    return proc_->wait_for_line(prefix, timeout);
  }
  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    std::istringstream in(proc_->stdout_text());
    for (std::string l; std::getline(in, l);) n += l.starts_with(prefix);
    return n;
  }
  std::optional<int> interrupt() {
    proc_->signal(SIGINT);
    return proc_->wait(30s);
  }
  std::string dump() const {
    return "stdout:\n" + proc_->stdout_text() + "\nstderr:\n" + proc_->stderr_text();
  }

 private:
  TempDir dir_{"sec-bridge"};
  std::unique_ptr<ChildProcess> proc_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Commissioning a PLC that keeps a trust list of its own: the service refuses the PLC's unknown
// certificate and names the file it saved and where to move it; once moved, the PLC refuses the
// service's certificate and the line names the file to give the PLC and our ApplicationUri; once
// the PLC trusts it, the tags sync. One service process, one PLC process throughout.
TEST(PlcSecurity, TrustListsInBothDirectionsWithoutARestart) {
  TempDir plc_trust("sec-plc-trust");
  OpcuaPeer server("opcua_server.js", server_options({"--trust-clients", plc_trust.path().string()}));
  const std::string thumb = thumbprint_of(server);
  Sink sink;
  Bridge bridge(sink, {{"port", server.port()},
                       {"opcua_security_mode", "SignAndEncrypt"},
                       {"opcua_security_policy", "Basic256Sha256"}});

  // 1. We do not trust the PLC yet.
  auto ours = bridge.line(REFUSED);
  ASSERT_TRUE(ours) << bridge.dump();
  std::cout << "[ line ] " << *ours << "\n";
  const auto rejected = files_in(bridge.pki() / "rejected/certs");
  ASSERT_EQ(rejected.size(), 1u) << *ours;
  EXPECT_TRUE(rejected[0].filename().string().ends_with(" [" + thumb + "].der")) << rejected[0];
  EXPECT_TRUE(contains(*ours, rejected[0].string())) << *ours;
  EXPECT_TRUE(contains(*ours, "move it to " + (bridge.pki() / "trusted/certs").string())) << *ours;
  EXPECT_EQ(server.command("rejected-clients").substr(0, 21), "OK rejected-clients 0")
      << "nothing was sent yet";
  fs::rename(rejected[0], bridge.pki() / "trusted/certs" / rejected[0].filename());

  // 2. The PLC does not trust us yet.
  const auto own = files_in(bridge.pki() / "own/certs");
  ASSERT_EQ(own.size(), 1u);
  std::optional<std::string> theirs;
  while ((theirs = bridge.line(REFUSED)) && !contains(*theirs, "may not trust"))
    ;
  ASSERT_TRUE(theirs) << bridge.dump();
  std::cout << "[ line ] " << *theirs << "\n";
  EXPECT_TRUE(contains(*theirs, "add " + own[0].string() + " to the PLC's trusted certificates")) << *theirs;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_TRUE(contains(*theirs, "ApplicationUri is urn:" + std::string(host) + ":edge:plc_service"))
      << *theirs;
  EXPECT_EQ(bridge.count(PREFIX + "Connected successfully."), 0u);
  EXPECT_TRUE(edge_test::plc_holds_sessions(server, 0, "our certificate refused"));

  // 3. The PLC trusts us: the next attempt syncs.
  EXPECT_EQ(server.command("trust-client " + own[0].string()), "OK trust-client " + own[0].string());
  EXPECT_TRUE(bridge.line(PREFIX + "Connected successfully.")) << bridge.dump();
  EXPECT_TRUE(sink.wait_events(SYNC, 1, 60s)) << bridge.dump();
  EXPECT_TRUE(contains(server.command("channels"), "SignAndEncrypt:Basic256Sha256"));
  EXPECT_EQ(bridge.interrupt(), 130) << bridge.dump();
  EXPECT_TRUE(edge_test::plc_holds_sessions(server, 0));
}

// Trust on first use: the first certificate is stored and the tags sync; the same PLC address
// with another certificate (the PLC replaced, or someone in its place) is refused with a line
// that gives both thumbprints, and its certificate is saved for the engineer to judge; moved
// into trusted/certs as the line says, it is taken and pinned in place of the first.
TEST(PlcSecurity, TrustOnFirstUsePinsTheFirstCertificate) {
  auto server = std::make_unique<OpcuaPeer>("opcua_server.js", server_options({}));
  const std::uint16_t port = server->port();
  const std::string first = thumbprint_of(*server);
  Sink sink;
  Bridge bridge(
      sink, {{"port", port}, {"opcua_security_mode", "SignAndEncrypt"}, {"opcua_trust_on_first_use", true}});
  ASSERT_TRUE(bridge.line(PREFIX + "Connected successfully.")) << bridge.dump();
  EXPECT_TRUE(sink.wait_events(SYNC, 1, 60s)) << bridge.dump();
  const auto trusted = files_in(bridge.pki() / "trusted/certs");
  ASSERT_EQ(trusted.size(), 1u);
  EXPECT_TRUE(contains(trusted[0].filename().string(), first)) << trusted[0];
  EXPECT_EQ(bridge.count(REFUSED), 0u) << bridge.dump();

  server->kill();
  server.reset();
  server =
      std::make_unique<OpcuaPeer>("opcua_server.js", server_options({"--certificate-name", "changed"}), port);
  const std::string second = thumbprint_of(*server);
  ASSERT_NE(first, second);
  std::optional<std::string> refused;
  while ((refused = bridge.line(REFUSED)) && !contains(*refused, "changed since first use"))
    ;
  ASSERT_TRUE(refused) << bridge.dump();
  std::cout << "[ line ] " << *refused << "\n";
  EXPECT_TRUE(contains(*refused, "it was " + first)) << *refused;
  EXPECT_TRUE(contains(*refused, second)) << *refused;
  EXPECT_TRUE(contains(*refused, (bridge.pki() / "rejected/certs").string())) << *refused;
  EXPECT_EQ(files_in(bridge.pki() / "trusted/certs").size(), 1u);
  EXPECT_EQ(bridge.count(PREFIX + "Connected successfully."), 1u);
  EXPECT_TRUE(edge_test::plc_holds_sessions(*server, 0, "changed certificate refused"));

  // The engineer follows the line: the new certificate is trusted, and pinned from now on.
  const auto rejected = files_in(bridge.pki() / "rejected/certs");
  ASSERT_EQ(rejected.size(), 1u);
  const std::size_t syncs = sink.events(SYNC).size();
  fs::rename(rejected[0], bridge.pki() / "trusted/certs" / rejected[0].filename());
  EXPECT_TRUE(bridge.line(PREFIX + "Connected successfully.")) << bridge.dump();
  EXPECT_TRUE(sink.wait_events(SYNC, syncs + 1, 60s)) << bridge.dump();
  const auto pins = files_in(bridge.pki() / "first_use");
  ASSERT_EQ(pins.size(), 1u);
  std::ifstream pin(pins[0]);
  std::string pinned;
  pin >> pinned;
  EXPECT_EQ(pinned, second);
  EXPECT_EQ(bridge.interrupt(), 130) << bridge.dump();
  EXPECT_TRUE(edge_test::plc_holds_sessions(*server, 0));
}

}  // namespace
