#pragma once
// The keys of the configuration file that the programs know, and the check of a loaded
// configuration at start-up: the optional plant keys get their value checked once, before
// anything runs, so that a malformed one is told at once rather than as a failure of every
// device attempt; a member that looks like a mistyped key is named. Loop thread, start-up only.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"

namespace io_config {

// The program whose keys are checked.
enum class Program { plc_service, jetson_service };

// A key's value that the key cannot take. what() is the line's text after "Error: ":
// "<key> must be <what is allowed>, not <the value as JSON>", the value escaped and capped.
class ConfigValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Every key of the file that either program reads: the settings of the server link and the
// PLCs, and of the board monitor. A key read by one program is known to the other too.
const std::vector<std::string_view>& known_keys();

// Checks the optional plant keys that `program` reads, in a configuration of any JSON value
// (only an object has keys; a missing or null key takes its default and is not checked). The
// keys that the server link, the device sessions and the board monitor read with a behaviour of
// their own (server_url, ioControllerId, port, opcua_user, opcua_password, jetsonMonitorInterval)
// are left to them. `path` names the file in the lines.
struct KeyCheck {
  // One line for each member that is no known key but looks like one: within two edits of a
  // known key (letter case aside; a swap of two neighbours is one edit), or beginning with
  // opcua_, plc_, upstream_ or jetson. The member's name is shown escaped and capped. Other
  // members are not looked at.
  std::vector<std::string> warnings;
  // The first malformed key's refusal, as ConfigValueError's text; empty when all are usable.
  std::string error;
};
KeyCheck check_keys(const core::Json& cfg, Program program, const std::string& path);

// `upstream_queue_mib` as bytes (whole MiB from 1 to 1 TiB), or `fallback` when missing or
// null. Throws ConfigValueError.
std::size_t upstream_queue_bytes(const core::Json& cfg, std::size_t fallback);

// `upstream_max_event_bytes` (a whole number, at least 1), or 0 when missing or null. Throws
// ConfigValueError.
std::size_t upstream_max_event_bytes(const core::Json& cfg);

// Edits that turn `a` into `b`: insertions, deletions, substitutions and swaps of two
// neighbouring characters (each character edited at most once), counted up to `limit + 1`.
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit);

}  // namespace io_config
