#pragma once
#include <exception>
#include <string>

namespace core {

// The text of a failure as console lines embed it: what() of a std::exception (for a
// Boost system error without its "[category:value at source location]" suffix),
// "unknown failure" for anything else.
std::string failure_text(const std::exception_ptr& failure);

}  // namespace core
