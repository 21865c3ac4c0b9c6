#pragma once
// The text of a caught failure, as embedded in console lines.
#include <boost/system/system_error.hpp>
#include <exception>
#include <string>

namespace services::plc {

inline std::string failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    // Boost appends " [<category>:<value> at <source file:line in function ...>]", which
    // tells a plant engineer nothing; the message before it says what went wrong.
    std::string text = ex.what();
    const auto cut = text.rfind(std::string(" [") + ex.code().category().name() + ":");
    if (cut != std::string::npos && text.ends_with(']')) text.erase(cut);
    return text;
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace services::plc
