#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace core {

// Every object the system sends keeps its members in insertion order.
using Json = nlohmann::ordered_json;

// Compact JSON text with the system's number rules: integers exact over the whole signed
// and unsigned 64-bit range; doubles in shortest round-trip form, always with a decimal
// point or an exponent (fixed for 1e-4 <= |v| < 1e16, otherwise d.ddde+XX); values that
// are not finite become null. Invalid UTF-8 in strings is replaced by U+FFFD.
// Parses strict JSON (malformed text gives a discarded value) and reports in `depth` how deeply
// its arrays and objects nest. The parser keeps its own stack, but copying a value or writing it
// as text recurses once per level: callers refuse text from outside nested beyond their bound.
Json parse_json(std::string_view text, int& depth);

// How deeply the arrays and objects of `text` nest, from its brackets alone (strings skipped),
// without parsing; the scan stops as soon as the nesting exceeds `limit`.
int json_nesting(std::string_view text, int limit);
// Strict JSON text from a peer: text nested deeper than `max_depth` is refused (a discarded
// value) before any value is built.
Json parse_json_within(std::string_view text, int max_depth);

std::string to_json_text(const Json& value);
void append_json_text(std::string& out, const Json& value);

// Shortest round-trip text of a double by the same rules ("2.0", "1e+16", "nan" is not
// produced here: non-finite values give "null").
std::string format_double(double v);
void append_double(std::string& out, double v);

// JSON string literal (quotes included) of UTF-8 text.
void append_json_string(std::string& out, std::string_view text);

// Length of the well-formed UTF-8 sequence that starts at text[i], or 0 when none starts there.
size_t utf8_sequence_length(std::string_view text, size_t i);

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Rounds half to even on the exact binary value to `places` decimal places
// (2.5 -> 2, 0.125 -> 0.12, 2.675 -> 2.67). Non-finite values pass unchanged.
double round_half_even(double v, int places = 0);

}  // namespace core
