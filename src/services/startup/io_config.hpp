#pragma once
// The configuration file: its path is chosen once at start-up, the file is read once, and
// the result is the process-wide, read-only `config` record. Loop thread only after start-up.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace io_config {

// Deepest nesting of arrays and objects a configuration may have. Copying a JSON value and
// writing it as text recurse once per level, so a file nested far deeper (a few hundred
// kilobytes of brackets) would overflow the stack wherever a configured value is used.
inline constexpr int MAX_NESTING = 64;

// Path of the configuration file: $IOCONFIG_PATH when set (unchanged, even relative or
// empty), otherwise <working directory>/ioconfig.json.
std::string choose_json_file_path();

// A configuration file that exists but cannot be opened or read (permission, a directory,
// a path component that is not a directory, bytes that are not UTF-8, values nested deeper
// than MAX_NESTING). Ends start-up. Any JSON value is accepted otherwise: each key is checked
// by what reads it, and members that nothing reads are not looked at.
class ConfigReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads and parses the file at `path` as one strict JSON text (RFC 8259: no byte-order
// mark, nothing after the value; of two equal member names the last counts).
// Returns no value, after printing its one line, when the file does not exist or is not
// valid JSON; returns no value silently when the file holds only null.
// Throws ConfigReadError for any other failure to open or read the file.
// A top-level ioControllerId that is an integer too large for 64 bits is parsed as its nearest
// double; its digits as written in the file go to `controller_id_digits` (emptied otherwise) so
// that it can be sent exactly.
std::optional<core::Json> load_config(const std::string& path, std::string* controller_id_digits = nullptr);

// The checks and lines of load_config after the read, over text already in memory; `path`
// only names the file in the lines and failures.
std::optional<core::Json> parse_config(std::string_view text, const std::string& path,
                                       std::string* controller_id_digits = nullptr);

// Process-wide values, fixed by initialise() at start-up and never changed afterwards.
inline std::string json_file_path;
inline std::optional<core::Json> config;
// The file's digits of an ioControllerId too large for 64 bits; empty otherwise.
inline std::string controller_id_digits;

// JSON text of the configured ioControllerId: `digits` (from parse_config) when given, the
// parsed value otherwise.
std::string controller_id_text(const core::Json& id, std::string_view digits);

// Chooses the path and loads the file into `config`. Throws ConfigReadError.
void initialise();

}  // namespace io_config
