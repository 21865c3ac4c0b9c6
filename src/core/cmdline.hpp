#pragma once
#include <optional>
#include <string>
#include <vector>

namespace core {

// Result of parsing the command line of both programs.
struct CommandLine {
  enum class Outcome { run, help, usage_error };
  Outcome outcome = Outcome::run;
  std::optional<std::string> config;  // last --config value, possibly empty
  std::string error;                  // the problem, for usage_error
};

// Accepts --config PATH, --config=PATH, unambiguous prefixes of --config and --help
// (--conf), -h, --help; the last --config counts. Anything else is a usage error.
CommandLine parse_command_line(const std::vector<std::string>& args);

std::string usage_line(const std::string& program);
std::string help_text(const std::string& program);

// Makes `path` absolute against `cwd` and normalises it by its text alone: repeated
// separators, "." and ".." removed, no symbolic link followed.
std::string absolute_normalised(const std::string& path, const std::string& cwd);

}  // namespace core
