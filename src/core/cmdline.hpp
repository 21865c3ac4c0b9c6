#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace core {

// A long option of one program besides --config and --help.
struct ExtraOption {
  std::string name;     // without the leading dashes
  std::string metavar;  // the value's name in the help; empty when the option takes no value
  std::string help;     // one line
};

// Result of parsing the command line of both programs.
struct CommandLine {
  enum class Outcome { run, help, usage_error };
  Outcome outcome = Outcome::run;
  std::optional<std::string> config;         // last --config value, possibly empty
  std::map<std::string, std::string> extra;  // extra options given: name -> last value ("" without)
  std::string error;                         // the problem, for usage_error
};

// Accepts --config PATH, --config=PATH, unambiguous prefixes of --config, --help and the
// extra options (--conf), -h, --help; the last --config counts. An extra option with a
// metavar takes its value as --config does. Anything else is a usage error.
CommandLine parse_command_line(const std::vector<std::string>& args,
                               const std::vector<ExtraOption>& extra = {});

std::string usage_line(const std::string& program, const std::vector<ExtraOption>& extra = {});
std::string help_text(const std::string& program, const std::vector<ExtraOption>& extra = {});

// Makes `path` absolute against `cwd` and normalises it by its text alone: repeated
// separators, "." and ".." removed, no symbolic link followed.
std::string absolute_normalised(const std::string& path, const std::string& cwd);

}  // namespace core
