#pragma once
#include <string_view>

namespace core {

// Writes one whole line (a line feed is appended) to standard output with a single
// write, flushed at once. Safe from any thread; lines from different threads never interleave.
void print_line(std::string_view line);

// Same for standard error.
void print_error_line(std::string_view line);

}  // namespace core
