#include "core/cmdline.hpp"

#include <gtest/gtest.h>

namespace {

using Outcome = core::CommandLine::Outcome;

TEST(CommandLine, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::optional<std::string> config;
  };
  const Case cases[] = {
      {{}, Outcome::run, std::nullopt},
      {{"--config", "a.json"}, Outcome::run, "a.json"},
      {{"--config=a.json"}, Outcome::run, "a.json"},
      {{"--conf", "a.json"}, Outcome::run, "a.json"},
      {{"--c=a.json"}, Outcome::run, "a.json"},
      {{"--config", "a.json", "--config=b.json"}, Outcome::run, "b.json"},
      {{"--config="}, Outcome::run, ""},
      {{"--config", ""}, Outcome::run, ""},
      {{"-h"}, Outcome::help, std::nullopt},
      {{"--help"}, Outcome::help, std::nullopt},
      {{"--he"}, Outcome::help, std::nullopt},
      {{"--config", "x", "-h"}, Outcome::help, "x"},
  };
  for (const auto& c : cases) {
    const auto cl = core::parse_command_line(c.args);
    EXPECT_EQ(cl.outcome, c.outcome) << testing::PrintToString(c.args);
    EXPECT_EQ(cl.config, c.config) << testing::PrintToString(c.args);
  }
}

TEST(CommandLine, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"positional"}, {"--config"}, {"--verbose"}, {"-x"}, {"--config", "--help"}, {"--help=yes"}, {"-"},
  };
  for (const auto& args : cases) {
    const auto cl = core::parse_command_line(args);
    EXPECT_EQ(cl.outcome, Outcome::usage_error) << testing::PrintToString(args);
    EXPECT_FALSE(cl.error.empty());
  }
}

TEST(CommandLine, UsageNamesProgramAndBothOptions) {
  const std::string usage = core::usage_line("plc_service");
  EXPECT_NE(usage.find("plc_service"), std::string::npos);
  EXPECT_NE(usage.find("-h"), std::string::npos);
  EXPECT_NE(usage.find("--config CONFIG"), std::string::npos);
}

TEST(CommandLine, PathsAreMadeAbsoluteByTextAlone) {
  struct Case {
    const char* path;
    const char* cwd;
    const char* expected;
  };
  const Case cases[] = {
      {"../etc/./io.json", "/opt/app/bin", "/opt/app/etc/io.json"},
      {"io.json", "/", "/io.json"},
      {"/a//b/../c/", "/x", "/a/c"},
      {"../../../../x", "/a", "/x"},
      {"sub/dir/", "/w", "/w/sub/dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::absolute_normalised(c.path, c.cwd), c.expected) << c.path;
}

}  // namespace
