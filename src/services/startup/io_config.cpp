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

// Finds integers too large for 64 bits (the parser keeps only their nearest double) and the
// top-level member that holds each.
class BigIntegers : public nlohmann::json_sax<core::Json> {
 public:
  std::string controller_id_digits;
  std::string misplaced_key;  // the top-level member holding one elsewhere; "" for the root

  bool number_float(number_float_t, const string_t& text) override {
    if (text.find_first_of(".eE") != string_t::npos) return true;
    if (depth_ == 1 && in_object_ && key_ == "ioControllerId") {
      controller_id_digits = text;
      return true;
    }
    misplaced_key = depth_ == 0 ? "" : top_key_;
    found_ = true;
    return false;  // one is enough to refuse the file
  }
  bool key(string_t& k) override {
    if (depth_ == 1) top_key_ = k;
    key_ = k;
    return true;
  }
  bool start_object(std::size_t) override { return enter(true); }
  bool start_array(std::size_t) override { return enter(false); }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
  bool found() const { return found_; }

 private:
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
  bool found_ = false;
  std::string key_, top_key_;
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
  BigIntegers big;
  core::Json::sax_parse(text, &big);
  if (big.found())
    throw ConfigReadError("Error: cannot read the configuration file '" + path + "': " +
                          (big.misplaced_key.empty() ? std::string("it") : "'" + big.misplaced_key + "'") +
                          " holds an integer too large for 64 bits");
  if (controller_id_digits) *controller_id_digits = std::move(big.controller_id_digits);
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
