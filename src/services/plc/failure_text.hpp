#pragma once
// The text of a caught failure, as embedded in console lines.
#include <exception>
#include <string>

namespace services::plc {

inline std::string failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace services::plc
