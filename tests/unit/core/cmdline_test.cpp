#include "core/cmdline.hpp"

#include <gtest/gtest.h>

#include <map>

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

TEST(CommandLine, ProgramOptionsBesideConfig) {
  const std::vector<core::ExtraOption> extra = {{"probe", "HOST[:PORT]", "probe one PLC"},
                                                {"once", "", "one sample"}};
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::map<std::string, std::string> given;
  };
  const Case cases[] = {
      {{"--probe", "10.0.0.5"}, Outcome::run, {{"probe", "10.0.0.5"}}},
      {{"--probe=10.0.0.5:4841", "--config", "a.json"}, Outcome::run, {{"probe", "10.0.0.5:4841"}}},
      {{"--pro", "h", "--probe", "k"}, Outcome::run, {{"probe", "k"}}},
      {{"--once"}, Outcome::run, {{"once", ""}}},
      {{"--o", "--probe", "h"}, Outcome::run, {{"once", ""}, {"probe", "h"}}},
      {{"--probe"}, Outcome::usage_error, {}},
      {{"--probe", "--once"}, Outcome::usage_error, {}},
      {{"--once=yes"}, Outcome::usage_error, {}},
      {{"--once", "x"}, Outcome::usage_error, {}},
  };
  for (const auto& c : cases) {
    const auto cl = core::parse_command_line(c.args, extra);
    EXPECT_EQ(cl.outcome, c.outcome) << testing::PrintToString(c.args) << cl.error;
    if (c.outcome == Outcome::run) {
      EXPECT_EQ(cl.extra, c.given) << testing::PrintToString(c.args);
    }
  }
  // Without them, the same words are usage errors.
  EXPECT_EQ(core::parse_command_line({"--once"}).outcome, Outcome::usage_error);

  EXPECT_EQ(core::usage_line("p", extra), "usage: p [-h] [--config CONFIG] [--probe HOST[:PORT]] [--once]");
  const std::string help = core::help_text("p", extra);
  // The help stands in one column; an option too long for it puts its help on the next line.
  EXPECT_NE(help.find("\n  --probe HOST[:PORT]\n                     probe one PLC\n"), std::string::npos)
      << help;
  EXPECT_NE(help.find("\n  --once             one sample\n"), std::string::npos) << help;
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
