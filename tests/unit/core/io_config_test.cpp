#include "io_config.hpp"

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

TEST_F(ConfigFile, PathComesFromTheEnvironmentUnchanged) {
  ::setenv("IOCONFIG_PATH", "rel/io.json", 1);
  EXPECT_EQ(io_config::choose_json_file_path(), "rel/io.json");
  ::setenv("IOCONFIG_PATH", "", 1);
  EXPECT_EQ(io_config::choose_json_file_path(), "");
  ::unsetenv("IOCONFIG_PATH");
  EXPECT_EQ(io_config::choose_json_file_path(), (fs::current_path() / "ioconfig.json").string());
}

}  // namespace
