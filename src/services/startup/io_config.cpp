#include "services/startup/io_config.hpp"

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

// Finds the digits of a top-level ioControllerId that is an integer too large for 64 bits (the
// parser keeps only its nearest double). Such integers elsewhere are left to the keys that read
// them: most members are read by no program.
class ControllerIdDigits : public nlohmann::json_sax<core::Json> {
 public:
  std::string digits;

  bool number_float(number_float_t, const string_t& text) override {
    return value(text.find_first_of(".eE") == string_t::npos ? text : string_t());
  }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool start_object(std::size_t) override { return value({}) && enter(true); }
  bool start_array(std::size_t) override { return value({}) && enter(false); }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }
  bool null() override { return value({}); }
  bool boolean(bool) override { return value({}); }
  bool number_integer(number_integer_t) override { return value({}); }
  bool number_unsigned(number_unsigned_t) override { return value({}); }
  bool string(string_t&) override { return value({}); }
  bool binary(binary_t&) override { return value({}); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A value starts: when it is the top-level ioControllerId, its digits (empty unless it is an
  // integer beyond 64 bits). Of two such members the last counts, as in the parsed value.
  bool value(const string_t& big_integer_digits) {
    if (depth_ == 1 && in_object_ && key_ == "ioControllerId") digits = big_integer_digits;
    return true;
  }
  bool enter(bool object) {
    ++depth_;
    if (depth_ == 1) in_object_ = object;
    key_.clear();
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  bool in_object_ = false;
  std::string key_;
};

}  // namespace

std::string choose_json_file_path() {
  if (const char* env = std::getenv("IOCONFIG_PATH")) return env;
  return (std::filesystem::current_path() / "ioconfig.json").string();
}

std::optional<core::Json> load_config(const std::string& path, std::string* controller_id_digits) {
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
  return parse_config(text, path, controller_id_digits);
}

std::optional<core::Json> parse_config(std::string_view text, const std::string& path,
                                       std::string* controller_id_digits) {
  if (controller_id_digits) controller_id_digits->clear();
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
  if (controller_id_digits) {
    ControllerIdDigits id;
    core::Json::sax_parse(text, &id);
    *controller_id_digits = std::move(id.digits);
  }
  return value;
}

std::string controller_id_text(const core::Json& id, std::string_view digits) {
  return digits.empty() ? core::to_json_text(id) : std::string(digits);
}

void initialise() {
  json_file_path = choose_json_file_path();
  config = load_config(json_file_path, &controller_id_digits);
}

}  // namespace io_config
