// The commissioning commands of the real programs: plc_service --probe against the node-opcua
// test server, jetson_service --once on fixture trees of a board and on this machine. Neither
// needs a Socket.IO server: the configured one is a closed port.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json_text.hpp"
#include "fixture_tree.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using edge_test::ChildProcess;

std::vector<std::string> all_lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The lines the probe prints before its session: the endpoints with their logins, the PLC's
// certificate, and the endpoint the configuration chooses.
bool security_line(const std::string& line) {
  return line.starts_with("  ") || line.ends_with("] Endpoints (security, logins):") ||
         line.find("] PLC certificate: ") != std::string::npos ||
         line.find("] The configuration chooses ") != std::string::npos ||
         line.find("] The configuration matches no endpoint: ") != std::string::npos;
}

// The probe's lines after that block.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out = all_lines_of(text);
  std::size_t n = 0;
  while (n < out.size() && security_line(out[n])) ++n;
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

class Commissioning : public testing::Test {
 protected:
  // Writes the configuration: a server nobody listens on, plus `extra` members.
  std::string config(const Json& extra) {
    Json cfg = {{"server_url", "http://127.0.0.1:1"}, {"ioControllerId", "site-1"}};
    for (const auto& [k, v] : extra.items()) cfg[k] = v;
    const fs::path p = tmp_ / "ioconfig.json";
    std::ofstream(p) << cfg.dump();
    return p.string();
  }
  std::unique_ptr<ChildProcess> run(const char* program, std::vector<std::string> args,
                                    std::vector<std::string> env = {}) {
    args.insert(args.begin(), program);
    return std::make_unique<ChildProcess>(args, env);
  }
  edge_test::TempDir tmp_;
};

class Probe : public Commissioning {
 protected:
  std::unique_ptr<edge_test::OpcuaPeer> server(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--fixture",
                                  (edge_test::source_dir() / "tests/fixtures/opcua/basic.json").string(),
                                  "--host", "127.0.0.1", "--no-stdin"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<edge_test::OpcuaPeer>("opcua_server.js", args);
  }
};

TEST_F(Probe, PrintsTheCatalogueAlignedWithPlcEventValuesAndThePlcId) {
  auto plc = server();
  const auto cfg = config({{"port", plc->port()}});
  auto p = run(PLC_SERVICE, {"--config", cfg, "--probe", "127.0.0.1"});
  ASSERT_EQ(p->wait(60s), 0) << p->stdout_text() << p->stderr_text();
  // Before the session: what the PLC offers, its certificate, and the choice.
  const auto all = all_lines_of(p->stdout_text());
  ASSERT_GE(all.size(), 4u) << p->stdout_text();
  EXPECT_EQ(all[0], "[127.0.0.1] Endpoints (security, logins):");
  EXPECT_TRUE(all[1].starts_with("  None  ")) << all[1];
  const std::string text = p->stdout_text();
  EXPECT_NE(text.find("[127.0.0.1] PLC certificate: "), std::string::npos) << text;
  EXPECT_NE(text.find(", ApplicationUri urn:edge-test:basic\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[127.0.0.1] The configuration chooses None: opcua_security_mode is None or not set.\n"),
            std::string::npos)
      << text;
  const auto lines = lines_of(p->stdout_text());
  ASSERT_GE(lines.size(), 4u) << p->stdout_text();
  EXPECT_EQ(lines.front(), "[127.0.0.1] Connected successfully.");
  EXPECT_EQ(lines.back(), "plcId: urn:edge-test:basic:127.0.0.1");
  // The walk's own lines (nodes the fixture makes fail) come first, then the header, which names
  // the columns; every row's cells start where the header's do.
  std::size_t head_at = 1;
  while (head_at < lines.size() && lines[head_at].rfind("[127.0.0.1] Error accessing node ", 0) == 0)
    ++head_at;
  ASSERT_LT(head_at + 2, lines.size());
  const std::string& head = lines[head_at];
  ASSERT_EQ(head.rfind("NodeId ", 0), 0u) << head;
  const auto col_type = head.find("Type"), col_name = head.find("Display name"),
             col_value = head.find("Value");
  ASSERT_TRUE(col_type < col_name && col_name < col_value) << head;
  std::map<std::string, std::string> row;  // NodeId -> the whole line
  for (std::size_t i = head_at + 1; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    ASSERT_GT(l.size(), col_value) << l;
    EXPECT_EQ(l.substr(col_type - 2, 2), "  ") << l;
    EXPECT_NE(l[col_type], ' ') << l;
    EXPECT_NE(l[col_value], ' ') << l;
    row[l.substr(0, l.find(' '))] = l;
  }
  // The value column carries what a plcEvent would carry, or says the value is never sent.
  const std::pair<const char*, std::vector<std::string>> expected[] = {
      {"ns=2;s=Scalars.Boolean", {"Boolean", "Boolean", "true"}},
      {"ns=2;s=Scalars.Int64", {"Int64", "Int64", "-9223372036854775808"}},
      {"ns=2;s=Scalars.UInt64", {"UInt64", "UInt64", "18446744073709551615"}},
      {"ns=2;s=Scalars.Float", {"Float", "Float", "0.10000000149011612"}},
      {"ns=2;s=Scalars.Double", {"Double", "Double", "2.0"}},
      {"ns=2;s=Scalars.String", {"String", "String", "\"hello, plant\""}},
      {"ns=2;s=Scalars.DateTime", {"DateTime", "DateTime", "not sent"}},
      {"ns=2;s=Scalars.Int32Array", {"Int32", "Int32Array", "not sent"}},
      {"ns=2;s=Scalars.Null", {"Double", "Null", "not sent"}},
      {"ns=2;s=Typed.Temperature", {"Double", "Temperature", "21.5"}},
  };
  for (const auto& [node, cells] : expected) {
    ASSERT_TRUE(row.count(node)) << node << "\n" << p->stdout_text();
    const std::string& l = row[node];
    EXPECT_EQ(l.substr(col_type, cells[0].size() + 1), cells[0] + " ") << l;
    EXPECT_EQ(l.substr(col_name, cells[1].size() + 1), cells[1] + " ") << l;
    EXPECT_EQ(l.substr(col_value), cells[2]) << l;
  }
  EXPECT_EQ(p->stderr_text(), "");
}

TEST_F(Probe, PortAndLoginComeFromTheConfigurationOrTheTarget) {
  auto plc = server({"--users", "operator:s3cret", "--no-anonymous"});
  const std::string port = std::to_string(plc->port());
  struct Case {
    Json config;
    std::string target;
    int status;
    std::string last_line;  // its beginning
  };
  const Case cases[] = {
      {{{"port", plc->port()}, {"opcua_user", "operator"}, {"opcua_password", "s3cret"}},
       "127.0.0.1",
       0,
       "plcId: "},
      // The port given with the host wins over the configured one.
      {{{"port", 1}, {"opcua_user", "operator"}, {"opcua_password", "s3cret"}},
       "127.0.0.1:" + port,
       0,
       "plcId: "},
      // The failure line of a device task, and status 1.
      {{{"port", plc->port()}}, "127.0.0.1", 1, "[127.0.0.1] OPC UA status error: Bad"},
      {{{"port", plc->port()}, {"opcua_user", "operator"}, {"opcua_password", "wrong"}},
       "127.0.0.1",
       1,
       "[127.0.0.1] OPC UA status error: Bad"},
      {{{"port", 1}}, "127.0.0.1", 1, "[127.0.0.1] Connection error: "},
      {{{"port", "not a port"}}, "127.0.0.1", 1, "[127.0.0.1] Connection error: the configured port "},
  };
  for (const auto& c : cases) {
    auto p = run(PLC_SERVICE, {"--config", config(c.config), "--probe", c.target});
    EXPECT_EQ(p->wait(60s), c.status) << c.config << p->stdout_text() << p->stderr_text();
    const auto lines = lines_of(p->stdout_text());
    ASSERT_FALSE(lines.empty()) << c.config;
    EXPECT_EQ(lines.back().rfind(c.last_line, 0), 0u) << c.config << ": " << lines.back();
    if (c.status != 0) {
      EXPECT_EQ(lines.back().back(), '.') << lines.back();
    }
  }
}

// The target as HOST[:PORT] or as the endpoint URL a PLC's documentation gives; without a port
// the configured one is used.
TEST_F(Probe, TargetFormsOfHostAndEndpointUrl) {
  auto plc = server();
  const std::string port = std::to_string(plc->port());
  // Two files: config() writes the same one each time.
  const std::string elsewhere = (tmp_ / "elsewhere.json").string();
  fs::copy_file(config({{"port", 1}}), elsewhere);
  const auto with_port = config({{"port", plc->port()}});
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", with_port},
      {"127.0.0.1:" + port, elsewhere},
      {"opc.tcp://127.0.0.1:" + port, elsewhere},
      {"opc.tcp://127.0.0.1:" + port + "/", elsewhere},
      {"OPC.TCP://127.0.0.1:" + port + "/", elsewhere},
      {"opc.tcp://127.0.0.1", with_port},
      {"opc.tcp://localhost/", with_port},
  };
  for (const auto& [target, cfg] : cases) {
    auto p = run(PLC_SERVICE, {"--config", cfg, "--probe", target});
    EXPECT_EQ(p->wait(60s), 0) << target << "\n" << p->stdout_text() << p->stderr_text();
    const auto lines = lines_of(p->stdout_text());
    ASSERT_FALSE(lines.empty()) << target;
    EXPECT_TRUE(lines.front().ends_with("] Connected successfully.")) << target << ": " << lines.front();
  }
}

TEST_F(Probe, MalformedTargetIsAUsageError) {
  const auto cfg = config({});
  for (const std::string target :
       {"127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", ":4840", "a:b:4840", "opc.tcp://", "opc.tcp://:4840",
        "opc.tcp://127.0.0.1:4840/UA/Server", "opc.tcp://127.0.0.1:4840//", "http://127.0.0.1:4840",
        "opc.tcp://127.0.0.1:0/", "opc.tcp://[::1]:4840"}) {
    auto p = run(PLC_SERVICE, {"--config", cfg, "--probe", target});
    EXPECT_EQ(p->wait(10s), 2) << target;
    EXPECT_EQ(p->stderr_text(),
              "error: argument --probe: '" + target + "' is not HOST[:PORT] or opc.tcp://HOST[:PORT]/\n");
  }
  auto none = run(PLC_SERVICE, {"--config", cfg, "--probe"});
  EXPECT_EQ(none->wait(10s), 2);
  EXPECT_NE(none->stderr_text().find("argument --probe: expected one argument"), std::string::npos);
}

// The probe's failure lines say what to fix: the key that allows a clear-text password (once),
// and a host that the credential list leaves out. A malformed plant key stops the probe before it
// connects, as it stops the service; a mistyped key is named on standard error.
TEST_F(Probe, FailureLinesSayWhatToFix) {
  auto plc = server({"--users", "operator:s3cret", "--no-anonymous", "--user-token-policies", "none"});
  const Json login = {{"port", plc->port()}, {"opcua_user", "operator"}, {"opcua_password", "s3cret"}};
  Json left_out = login;
  left_out["opcua_credential_hosts"] = Json::array({"192.0.2.10"});
  Json malformed = login;
  malformed["opcua_credential_hosts"] = "127.0.0.1";
  Json mistyped = login;
  mistyped["opcua_allow_plaintext_pasword"] = true;
  struct Case {
    Json config;
    int status;
    std::string out_end;  // how standard output ends
    std::string err;
  };
  const Case cases[] = {
      {login, 1,
       " takes the password only unencrypted, and sending it so is not allowed (set "
       "opcua_allow_plaintext_password to true to allow it).\n",
       ""},
      {left_out, 1,
       ": the server offers no anonymous login (127.0.0.1 is not in opcua_credential_hosts, so it is not "
       "sent "
       "opcua_user).\n",
       ""},
      {malformed, 1, "",
       "Error: opcua_credential_hosts must be a list of IPv4 addresses and CIDR blocks, such as "
       "[\"10.0.0.20\", "
       "\"10.0.1.0/24\"], not \"127.0.0.1\"\n"},
      {mistyped, 1, "opcua_allow_plaintext_password to true to allow it).\n",
       "Unknown key 'opcua_allow_plaintext_pasword' in " + (tmp_ / "ioconfig.json").string() +
           "; did you mean 'opcua_allow_plaintext_password'?\n"},
  };
  for (const auto& c : cases) {
    auto p = run(PLC_SERVICE, {"--config", config(c.config), "--probe", "127.0.0.1"});
    EXPECT_EQ(p->wait(60s), c.status) << c.config;
    const std::string out = p->stdout_text();
    EXPECT_TRUE(out.ends_with(c.out_end)) << c.config << "\n" << out;
    if (!c.out_end.empty()) {
      ASSERT_EQ(lines_of(out).size(), 1u) << out;
      EXPECT_TRUE(lines_of(out).front().starts_with("[127.0.0.1] OPC UA status error: BadIdentityToken")) << out;
    }
    EXPECT_EQ(p->stderr_text(), c.err) << c.config;
  }
}

TEST_F(Commissioning, HelpNamesTheCommands) {
  auto plc = run(PLC_SERVICE, {"--help"});
  EXPECT_EQ(plc->wait(10s), 0);
  EXPECT_NE(plc->stdout_text().find("[--probe HOST[:PORT]]"), std::string::npos) << plc->stdout_text();
  EXPECT_NE(plc->stdout_text().find("\n  --probe HOST[:PORT]"), std::string::npos) << plc->stdout_text();
  EXPECT_EQ(plc->stdout_text().find("--once"), std::string::npos);
  auto jetson = run(JETSON_SERVICE, {"--help"});
  EXPECT_EQ(jetson->wait(10s), 0);
  EXPECT_NE(jetson->stdout_text().find("[--once]"), std::string::npos) << jetson->stdout_text();
  EXPECT_EQ(jetson->stdout_text().find("--probe"), std::string::npos);
}

TEST_F(Commissioning, OncePrintsOneMetricsPayloadAsIndentedJson) {
  fixture::TempDir board("once-orin");
  fixture::write_orin_tree(board.path());
  struct Case {
    fs::path sysroot;  // empty: this machine
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {board.path(), {"cpu", "gpu", "ram", "swap", "temperatures", "power", "fan", "disk", "timestamp"}},
      {{}, {"cpu", "ram", "swap", "disk", "temperatures", "gpu", "power", "fan", "timestamp"}},
  };
  const auto cfg = config({{"jetsonMonitorInterval", 0.2}});
  for (const auto& c : cases) {
    std::vector<std::string> env;
    if (!c.sysroot.empty()) env.push_back("EDGE_SYSROOT=" + c.sysroot.string());
    auto p = run(JETSON_SERVICE, {"--config", cfg, "--once"}, env);
    ASSERT_EQ(p->wait(30s), 0) << p->stdout_text() << p->stderr_text();
    // Standard output is the JSON alone, two spaces per level; the monitor's lines went aside.
    const std::string out = p->stdout_text();
    EXPECT_EQ(out.rfind("{\n  \"data\": {\n    \"cpu\": ", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - 6), "  }\n}\n") << out;
    int depth = 0;
    const Json payload = core::parse_json(out, depth);
    ASSERT_TRUE(payload.is_object()) << out;
    std::vector<std::string> keys;
    for (const auto& [k, v] : payload["data"].items()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.sysroot;
    EXPECT_NE(p->stderr_text().find("[JetsonMonitor] Monitor starting (interval=0.2s)..."),
              std::string::npos);
    if (!c.sysroot.empty()) {
      EXPECT_EQ(core::to_json_text(payload["data"]["gpu"]),
                R"({"usage_percent":34.5,"freq_mhz":612,"freq_max_mhz":1300,"freq_min_mhz":306})");
      EXPECT_NE(out.find("\n      \"usage_percent\": 34.5,\n"), std::string::npos) << out;
    }
  }
}

TEST_F(Commissioning, CommandsNeedAConfiguration) {
  const std::string missing = (tmp_ / "none.json").string();
  auto plc = run(PLC_SERVICE, {"--config", missing, "--probe", "127.0.0.1"});
  EXPECT_EQ(plc->wait(10s), 1);
  auto jetson = run(JETSON_SERVICE, {"--config", missing, "--once"});
  EXPECT_EQ(jetson->wait(10s), 1);
  EXPECT_NE(jetson->stderr_text().find("no configuration was loaded from '" + missing + "'"),
            std::string::npos)
      << jetson->stderr_text();
}

}  // namespace
