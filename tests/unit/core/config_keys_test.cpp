// The start-up check of the configuration's keys: the refusal of a malformed plant key, the
// warning for a member that looks like a mistyped key, and the silence for other members.
#include "services/startup/config_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/console.hpp"

namespace {

using core::Json;
using io_config::Program;

constexpr const char* PATH = "/etc/edge/ioconfig.json";

Json with(const char* key, const Json& value) {
  return {{"server_url", "http://127.0.0.1:1"}, {"ioControllerId", "site-1"}, {key, value}};
}

// Each program refuses its own malformed keys with one text that names the key, what it may
// hold and the value; the other program knows the key and neither checks nor warns about it.
TEST(ConfigKeys, MalformedPlantKeysAreRefusedByTheProgramThatReadsThem) {
  struct Case {
    const char* key;
    Json value;
    bool plc, jetson;  // which programs refuse it
    std::string error;
  };
  const Case cases[] = {
      {"opcua_credential_hosts", "10.0.0.20", true, false,
       R"(opcua_credential_hosts must be a list of IPv4 addresses and CIDR blocks, such as ["10.0.0.20", "10.0.1.0/24"], not "10.0.0.20")"},
      {"opcua_credential_hosts", Json::array({"10.0.0.20", "10.0.0.300"}), true, false,
       R"(opcua_credential_hosts must list IPv4 addresses and CIDR blocks, not "10.0.0.300" (octet 300 is above 255))"},
      {"opcua_credential_hosts", Json::array({"10.0.0.0/33"}), true, false,
       R"(opcua_credential_hosts must list IPv4 addresses and CIDR blocks, not "10.0.0.0/33" (prefix length 33 is above 32))"},
      {"opcua_credential_hosts", Json::array({7}), true, false,
       "opcua_credential_hosts must list IPv4 addresses and CIDR blocks as text, not 7"},
      {"opcua_allow_plaintext_password", "yes", true, false,
       R"(opcua_allow_plaintext_password must be true or false, not "yes")"},
      {"opcua_event_plc_id", 1, true, false, "opcua_event_plc_id must be true or false, not 1"},
      {"plc_live_hosts_first", "true", true, false,
       R"(plc_live_hosts_first must be true or false, not "true")"},
      {"plc_quiet_unreachable", Json::array(), true, false,
       "plc_quiet_unreachable must be true or false, not []"},
      {"opcua_sampling_interval_ms", "100", true, false,
       R"(opcua_sampling_interval_ms must be a number of milliseconds (0 or more), not "100")"},
      {"opcua_sampling_interval_ms", -5, true, false,
       "opcua_sampling_interval_ms must be a number of milliseconds (0 or more), not -5"},
      {"opcua_walk_batch", 0, true, false, "opcua_walk_batch must be a whole number from 1 to 100000, not 0"},
      {"opcua_walk_batch", 2.5, true, false,
       "opcua_walk_batch must be a whole number from 1 to 100000, not 2.5"},
      {"opcua_walk_batch", 100001, true, false,
       "opcua_walk_batch must be a whole number from 1 to 100000, not 100001"},
      {"opcua_walk_batch", -3, true, false,
       "opcua_walk_batch must be a whole number from 1 to 100000, not -3"},
      {"upstream_queue_mib", 0, true, true,
       "upstream_queue_mib must be a whole number of MiB from 1 to 1048576, not 0"},
      {"upstream_max_event_bytes", "1000000", true, true,
       R"(upstream_max_event_bytes must be a whole number of bytes (at least 1), not "1000000")"},
      // A value of a megabyte is shown capped, its control characters escaped.
      {"plc_quiet_unreachable", std::string(1 << 20, '\x1b'), true, false,
       "plc_quiet_unreachable must be true or false, not \"\\x1b\\x1b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump().substr(0, 40));
    for (const Program program : {Program::plc_service, Program::jetson_service}) {
      const bool refused = program == Program::plc_service ? c.plc : c.jetson;
      const io_config::KeyCheck check = io_config::check_keys(with(c.key, c.value), program, PATH);
      EXPECT_TRUE(check.warnings.empty());
      if (!refused) {
        EXPECT_EQ(check.error, "");
      } else if (c.error.ends_with("x1b")) {
        EXPECT_TRUE(check.error.starts_with(c.error)) << check.error.substr(0, 80);
        // 512 bytes of the value at most, each escaped to at most four.
        EXPECT_LT(check.error.size(), 4 * core::PEER_TEXT_CAP + 100);
        EXPECT_TRUE(check.error.ends_with("…\"")) << check.error.substr(check.error.size() - 20);
      } else {
        EXPECT_EQ(check.error, c.error);
      }
    }
  }
}

TEST(ConfigKeys, UsableValuesAndNullPassWithoutALine) {
  const Json cfg = {{"server_url", "http://x"},
                    {"ioControllerId", 7},
                    {"port", "not checked here"},
                    {"opcua_user", 0},
                    {"jetsonMonitorInterval", "2.5"},
                    {"opcua_credential_hosts", Json::array({"10.0.0.20", "10.0.1.0/24"})},
                    {"opcua_allow_plaintext_password", nullptr},
                    {"opcua_sampling_interval_ms", 0},
                    {"opcua_event_plc_id", false},
                    {"opcua_walk_batch", 500.0},
                    {"plc_live_hosts_first", true},
                    {"plc_quiet_unreachable", true},
                    {"upstream_queue_mib", 1},
                    {"upstream_max_event_bytes", nullptr}};
  for (const Program program : {Program::plc_service, Program::jetson_service}) {
    const io_config::KeyCheck check = io_config::check_keys(cfg, program, PATH);
    EXPECT_EQ(check.error, "");
    EXPECT_TRUE(check.warnings.empty());
  }
  // A configuration that is no object has no keys to check.
  for (const Json& other : {Json::array({1}), Json("text"), Json(5)})
    EXPECT_EQ(io_config::check_keys(other, Program::plc_service, PATH).warnings.size(), 0u);
}

// Both programs warn of the same members, and start all the same.
TEST(ConfigKeys, MembersThatLookLikeMistypedKeysAreNamedOthersStaySilent) {
  const std::string in = std::string(" in ") + PATH;
  struct Case {
    std::string member;
    std::string line;  // empty: silent
  };
  const Case cases[] = {
      {"opcua_pasword", "Unknown key 'opcua_pasword'" + in + "; did you mean 'opcua_password'?"},
      {"opcua_usre", "Unknown key 'opcua_usre'" + in + "; did you mean 'opcua_user'?"},  // a swap
      {"Port", "Unknown key 'Port'" + in + "; did you mean 'port'?"},
      {"serverUrl", "Unknown key 'serverUrl'" + in + "; did you mean 'server_url'?"},
      {"iocontrollerid", "Unknown key 'iocontrollerid'" + in + "; did you mean 'ioControllerId'?"},
      {"opcua_credential_host",
       "Unknown key 'opcua_credential_host'" + in + "; did you mean 'opcua_credential_hosts'?"},
      {"plc_quiet_unreachabel",
       "Unknown key 'plc_quiet_unreachabel'" + in + "; did you mean 'plc_quiet_unreachable'?"},
      {"upstream_queue_mb", "Unknown key 'upstream_queue_mb'" + in + "; did you mean 'upstream_queue_mib'?"},
      {"jetsonMonitorIntervall",
       "Unknown key 'jetsonMonitorIntervall'" + in + "; did you mean 'jetsonMonitorInterval'?"},
      // Our prefixes without a close key.
      {"opcua_timeout", "Unknown key 'opcua_timeout'" + in + "."},
      {"plc_hosts", "Unknown key 'plc_hosts'" + in + "."},
      {"upstream_url", "Unknown key 'upstream_url'" + in + "."},
      {"jetson_fan", "Unknown key 'jetson_fan'" + in + "."},
      {"OPCUA_TIMEOUT", "Unknown key 'OPCUA_TIMEOUT'" + in + "."},
      // A name from the file is escaped and capped like a peer's text.
      {"opcua_\x1b[2J\n", "Unknown key 'opcua_\\x1b[2J\\n'" + in + "."},
      // Three edits from every key, no prefix of ours: members that the programs ignore.
      {"site", ""},
      {"comment", ""},
      {"_notes", ""},
      {"server", ""},
      {"opcua", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    for (const Program program : {Program::plc_service, Program::jetson_service}) {
      const io_config::KeyCheck check = io_config::check_keys(with(c.member.c_str(), 1), program, PATH);
      EXPECT_EQ(check.error, "");
      if (c.line.empty()) {
        EXPECT_TRUE(check.warnings.empty()) << check.warnings.front();
      } else {
        EXPECT_EQ(check.warnings, std::vector<std::string>{c.line});
      }
    }
  }
  // One line per member, in the file's order.
  const Json several = {{"opcua_pasword", ""}, {"site", 1}, {"Port", 1}};
  EXPECT_EQ(io_config::check_keys(several, Program::jetson_service, PATH).warnings,
            (std::vector<std::string>{"Unknown key 'opcua_pasword'" + in + "; did you mean 'opcua_password'?",
                                      "Unknown key 'Port'" + in + "; did you mean 'port'?"}));
}

TEST(ConfigKeys, EditDistanceCountsSwapsAsOneEditAndStopsPastTheLimit) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t limit, distance;
  };
  const Case cases[] = {
      {"port", "port", 2, 0}, {"prot", "port", 2, 1},      {"pot", "port", 2, 1}, {"portt", "port", 2, 1},
      {"host", "port", 2, 2}, {"ca", "abc", 5, 3},         {"", "abc", 5, 3},     {"abcdef", "a", 2, 3},
      {"site", "port", 2, 3}, {"kitten", "sitting", 9, 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(io_config::edit_distance(c.a, c.b, c.limit), c.distance) << c.a << " / " << c.b;
}

}  // namespace
