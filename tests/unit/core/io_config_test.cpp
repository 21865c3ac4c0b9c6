#include "services/startup/io_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace {

namespace fs = std::filesystem;

class ConfigFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("edge-config-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& text) {
    auto p = dir_ / "ioconfig.json";
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Loads while capturing standard output.
  std::optional<core::Json> load(const std::string& path, std::string& out) {
    testing::internal::CaptureStdout();
    auto v = io_config::load_config(path);
    out = testing::internal::GetCapturedStdout();
    return v;
  }
  fs::path dir_;
};

TEST_F(ConfigFile, ValidFilesLoadAndTheLastOfTwoEqualMembersCounts) {
  std::string out;
  auto v = load(write(R"( {"server_url": "http://x", "port": 1, "port": 2} )"), out);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["port"], 2);
  EXPECT_EQ(out, "");
  for (const char* text : {"[1,2]", "5", "\"text\"", "true"}) {
    auto other = load(write(text), out);
    EXPECT_TRUE(other) << text;
    EXPECT_EQ(out, "") << text;
  }
}

TEST_F(ConfigFile, InvalidJsonGivesTheDecodeMessage) {
  for (const char* text : {"", "   \n", "\xEF\xBB\xBF{}", "{} {}", "{\"a\":1,}", "[NaN]", "{'a':1}", "nul"}) {
    std::string out;
    const std::string path = write(text);
    EXPECT_FALSE(load(path, out)) << text;
    EXPECT_EQ(out, "Error: Failed to decode JSON from the file '" + path + "'. Check file format.\n") << text;
  }
}

TEST_F(ConfigFile, NullLoadsAsAbsentWithoutAMessage) {
  std::string out;
  EXPECT_FALSE(load(write(" null "), out));
  EXPECT_EQ(out, "");
}

TEST_F(ConfigFile, MissingFileGivesTheNotFoundMessage) {
  std::string out;
  const std::string path = (dir_ / "nope.json").string();
  EXPECT_FALSE(load(path, out));
  EXPECT_EQ(out, "Error: The file '" + path + "' was not found.\n");
  EXPECT_FALSE(load("", out));
  EXPECT_EQ(out, "Error: The file '' was not found.\n");
}

TEST_F(ConfigFile, UnreadableFilesStopStartUp) {
  EXPECT_THROW(io_config::load_config(dir_.string()), io_config::ConfigReadError);  // a directory
  const std::string file = write("{}");
  EXPECT_THROW(io_config::load_config(file + "/below"), io_config::ConfigReadError);  // not a directory
  EXPECT_THROW(io_config::load_config(write("{\"a\":\"\xFF\"}")), io_config::ConfigReadError);
  try {
    io_config::load_config(dir_.string());
  } catch (const io_config::ConfigReadError& e) {
    EXPECT_NE(std::string(e.what()).find(dir_.string()), std::string::npos);
  }
}

// Found by fuzzing: a configured value nested some hundred thousand levels deep parsed, then
// overflowed the stack when it was copied or written as text (a port or ioControllerId).
TEST(ConfigText, NestingBeyondTheLimitStopsStartUpInsteadOfOverflowingTheStack) {
  const auto nested = [](int levels, const char* open, const char* close) {
    std::string text = "{\"ioControllerId\": ";
    for (int i = 1; i < levels; ++i) text += open;
    text += "1";
    for (int i = 1; i < levels; ++i) text += close;
    return text + "}";
  };
  const int limit = io_config::MAX_NESTING;
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
    auto ok = io_config::parse_config(nested(limit, open, close), "io.json");
    ASSERT_TRUE(ok) << open;
    EXPECT_EQ(core::to_json_text(*ok).size(), nested(limit, open, close).size() - 1)
        << open;  // one blank less
    for (int levels : {limit + 1, 300'000}) {
      try {
        io_config::parse_config(nested(levels, open, close), "io.json");
        ADD_FAILURE() << levels << " levels of " << open << " accepted";
      } catch (const io_config::ConfigReadError& e) {
        EXPECT_STREQ(e.what(),
                     "Error: cannot read the configuration file 'io.json': its values are nested deeper than "
                     "64 levels");
      }
    }
  }
}

// An ioControllerId beyond 64 bits keeps the digits of the file for the auth payload. Such an
// integer anywhere else is no reason to refuse the file: it is parsed as its nearest double and
// left to whatever reads that member (most are read by nothing). 64-bit integers and decimals
// stay as they are.
TEST(ConfigText, IntegersBeyondSixtyFourBitsAreExactInTheControllerIdAndLeftToTheirReaderElsewhere) {
  std::string digits = "stale";
  auto cfg = io_config::parse_config(R"({"port": 4840, "ioControllerId": 12345678901234567890123})",
                                     "io.json", &digits);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(digits, "12345678901234567890123");
  EXPECT_EQ(io_config::controller_id_text((*cfg)["ioControllerId"], digits), "12345678901234567890123");

  const std::pair<const char*, const char*> kept[] = {
      {R"({"ioControllerId": 18446744073709551615, "x": -9223372036854775808})", "18446744073709551615"},
      {R"({"ioControllerId": 1.5e300, "x": 123456789012345678901234.5})", "1.5e+300"},
      {R"({"ioControllerId": "12345678901234567890123"})", R"("12345678901234567890123")"},
      // Of two equal members the last counts, its digits too.
      {R"({"ioControllerId": 12345678901234567890123, "ioControllerId": 7})", "7"},
      {R"({"ioControllerId": 12345678901234567890123, "ioControllerId": [1]})", "[1]"},
      // Beyond 64 bits where no program reads, or where the reader refuses what is not its kind.
      {R"({"ioControllerId": 1, "notes": {"serial": 123456789012345678901234}})", "1"},
      {R"({"ioControllerId": 1, "port": 123456789012345678901234})", "1"},
      {R"({"ioControllerId": 2, "a": {"ioControllerId": 123456789012345678901234}})", "2"},
  };
  for (const auto& [text, auth] : kept) {
    cfg = io_config::parse_config(text, "io.json", &digits);
    ASSERT_TRUE(cfg) << text;
    EXPECT_EQ(digits, "") << text;
    EXPECT_EQ(io_config::controller_id_text((*cfg)["ioControllerId"], digits), auth) << text;
  }
  cfg = io_config::parse_config(R"({"ioControllerId": 7, "ioControllerId": 12345678901234567890123})",
                                "io.json", &digits);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(digits, "12345678901234567890123");

  // Inside the ioControllerId or as the whole file: parsed, and left to what reads it.
  for (const char* text :
       {R"({"ioControllerId": [-123456789012345678901234]})", "123456789012345678901234"}) {
    cfg = io_config::parse_config(text, "io.json", &digits);
    ASSERT_TRUE(cfg) << text;
    EXPECT_EQ(digits, "") << text;
  }
}

TEST_F(ConfigFile, PathComesFromTheEnvironmentUnchanged) {
  ::setenv("IOCONFIG_PATH", "rel/io.json", 1);
  EXPECT_EQ(io_config::choose_json_file_path(), "rel/io.json");
  ::setenv("IOCONFIG_PATH", "", 1);
  EXPECT_EQ(io_config::choose_json_file_path(), "");
  ::unsetenv("IOCONFIG_PATH");
  EXPECT_EQ(io_config::choose_json_file_path(), (fs::current_path() / "ioconfig.json").string());
}

}  // namespace
