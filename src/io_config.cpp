#include "io_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/console.hpp"

namespace io_config {
namespace {

std::string read_error(const std::string& path, const char* what, int err) {
  return "Error: cannot " + std::string(what) + " the configuration file '" + path +
         "': " + std::strerror(err);
}

}  // namespace

std::string choose_json_file_path() {
  if (const char* env = std::getenv("IOCONFIG_PATH")) return env;
  return (std::filesystem::current_path() / "ioconfig.json").string();
}

std::optional<core::Json> load_config(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) {
      core::print_line("Error: The file '" + path + "' was not found.");
      return std::nullopt;
    }
    throw ConfigReadError(read_error(path, "open", err));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw ConfigReadError(read_error(path, "read", err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return parse_config(text, path);
}

std::optional<core::Json> parse_config(std::string_view text, const std::string& path) {
  if (!core::is_valid_utf8(text))
    throw ConfigReadError("Error: cannot read the configuration file '" + path +
                          "': it is not valid UTF-8 text");

  // A byte-order mark is not part of a JSON text; the parser would skip it silently.
  const bool bom = text.starts_with("\xEF\xBB\xBF");
  core::Json value(core::Json::value_t::discarded);
  int deepest = 0;
  if (!bom) value = core::parse_json(text, deepest);
  if (value.is_discarded()) {
    core::print_line("Error: Failed to decode JSON from the file '" + path + "'. Check file format.");
    return std::nullopt;
  }
  if (deepest > MAX_NESTING)
    throw ConfigReadError("Error: cannot read the configuration file '" + path +
                          "': its values are nested deeper than " + std::to_string(MAX_NESTING) + " levels");
  if (value.is_null()) return std::nullopt;
  return value;
}

void initialise() {
  json_file_path = choose_json_file_path();
  config = load_config(json_file_path);
}

}  // namespace io_config
