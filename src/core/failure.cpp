#include "core/failure.hpp"

#include <boost/system/system_error.hpp>

namespace core {

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    // Boost appends " [<category>:<value> at <source file:line in function ...>]", which
    // tells a plant engineer nothing; the message before it says what went wrong.
    std::string text = e.what();
    const auto cut = text.rfind(std::string(" [") + e.code().category().name() + ":");
    if (cut != std::string::npos && text.ends_with(']')) text.erase(cut);
    return text;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace core
