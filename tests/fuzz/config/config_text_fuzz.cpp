// Takes every byte string as the text of a configuration file. A refusal must be a
// ConfigReadError or the decode line (no value); anything else (a crash, a sanitizer report,
// another exception type) is a finding. What was read is written back as the system's JSON
// text, which must read back as the same value (numbers that are not finite become null).
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../quiet_stdout.hpp"
#include "core/json_text.hpp"
#include "services/startup/io_config.hpp"

namespace {

// The value as it must come back from its JSON text.
core::Json written_form(const core::Json& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return nullptr;
  if (v.is_array()) {
    core::Json out = core::Json::array();
    for (const auto& e : v) out.push_back(written_form(e));
    return out;
  }
  if (v.is_object()) {
    core::Json out = core::Json::object();
    for (const auto& [k, e] : v.items()) out[k] = written_form(e);
    return out;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  edge_fuzz::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<core::Json> config;
  try {
    config = io_config::parse_config(text, "/etc/edge/ioconfig.json");
  } catch (const io_config::ConfigReadError&) {
    return 0;
  }
  if (!config) return 0;
  const std::string written = core::to_json_text(*config);
  const core::Json again = core::Json::parse(written, nullptr, /*allow_exceptions=*/false);
  if (again.is_discarded() || again != written_form(*config)) std::abort();
  return 0;
}
