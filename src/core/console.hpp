#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// Writes one whole line (a line feed is appended) to standard output with a single
// write, flushed at once. Safe from any thread; lines from different threads never interleave.
void print_line(std::string_view line);

// Same for standard error.
void print_error_line(std::string_view line);

// Longest peer text that one console line embeds, in bytes (before escaping).
inline constexpr std::size_t PEER_TEXT_CAP = 512;

// Text that came from a peer (a PLC, the upstream server), made safe to embed in a console
// line: control characters (C0, DEL, C1) become visible escapes (\n, \t, \x1b, \u009b), and so
// do the invisible characters that change a line's layout or reading order (bidirectional
// controls, zero-width characters, U+2028 and U+2029: \u202e); a backslash is doubled, so that
// every escape in the line is ours. Bytes that are not UTF-8 become U+FFFD, and text longer than `cap` bytes
// is cut at a character boundary and ends in "…". A peer can therefore neither forge lines nor flood the
// journal.
std::string peer_text(std::string_view text, std::size_t cap = PEER_TEXT_CAP);

}  // namespace core
