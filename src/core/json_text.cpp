/*
 * Converts between Json values and text, with the UTF-8 and number handling that this needs.
 * Writing starts in append_json_text, which recurses through arrays and objects and hands strings
 * to append_json_string and doubles to append_double, all of them appending to one caller-owned
 * string. Reading offers two ways to deal with deep nesting: parse_json measures it while parsing,
 * parse_json_within scans the brackets first. The functions share no mutable state, and bad input
 * shows in their results instead of an exception from the parser.
 */
#include "core/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace core {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

}  // namespace

// Requires i < s.size(). The lead byte gives the length and the first bits, and each continuation
// byte adds six more: E2 82 AC goes from 0x2 through 0x82 to 0x20AC and returns 3.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  size_t len = 0;
  uint32_t cp = 0;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, which also keeps the loop below
  // within bounds.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 80 80 is overlong, ED A0 80 is a surrogate and
  // F4 90 80 80 lies above U+10FFFF.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t len = utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      // Copy the longest run of plain ASCII at once.
      size_t j = i + 1;
      while (j < text.size()) {
        const auto d = static_cast<unsigned char>(text[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(HEX_DIGITS[c >> 4]);
      out.push_back(HEX_DIGITS[c & 0xF]);
      ++i;
      continue;
    }
    // Only bytes from 0x80 up get here. A bad one is replaced singly and the scan resumes at the
    // next byte, so a truncated E2 82 gives two replacement characters.
    const size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
}

// Splits the shortest scientific form into sign, digits and exponent, then places the decimal
// point itself: 1234.5 arrives as 1.2345e+03, which gives digits 12345 and exponent 3. Negative
// zero keeps its sign and becomes -0.0.
void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp10 = 0;
  // from_chars accepts a minus but no plus sign, so a plus is stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  bool neg = false;
  if (!mant.empty() && mant[0] == '-') {
    neg = true;
    mant.remove_prefix(1);
  }
  std::string digits;
  digits.reserve(20);
  for (char ch : mant)
    if (ch != '.') digits.push_back(ch);
  if (neg) out.push_back('-');
  if (exp10 >= -4 && exp10 < 16) {
    const int n = static_cast<int>(digits.size());
    if (exp10 >= 0) {
      // All digits lie before the point, so zeros fill up to it: 100 has digits 1 and exponent 2,
      // gets two zeros and ends as 100.0.
      if (exp10 + 1 >= n) {
        out += digits;
        out.append(static_cast<size_t>(exp10 + 1 - n), '0');
        out += ".0";
      } else {
        // With digits 12345 and exponent 3, four digits go before the point, giving 1234.5.
        const auto point = static_cast<size_t>(exp10) + 1;
        out.append(digits, 0, point);
        out.push_back('.');
        out.append(digits, point, std::string::npos);
      }
    } else {
      out += "0.";
      // For 0.00025 the exponent is -4, so three zeros stand between the point and 25.
      out.append(static_cast<size_t>(-exp10 - 1), '0');
      out += digits;
    }
  } else {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    const int a = exp10 < 0 ? -exp10 : exp10;
    // The exponent has at least two digits, as in 1.5e-07.
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
  }
}

std::string format_double(double v) {
  std::string s;
  append_double(s, v);
  return s;
}

void append_json_text(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, value.get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    // Kept apart from the signed case because values above the int64_t maximum would not survive
    // that conversion. The longest 64-bit integer takes 20 characters, so the buffer suffices.
    case Json::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, value.get<uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_float:
      append_double(out, value.get<double>());
      return;
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      out += "null";
      return;  // never sent: no JSON form
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& el : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_text(out, el);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // The object itself, not items(): no iteration proxies on this hot path.
      for (const auto& [k, el] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, k);
        out.push_back(':');
        append_json_text(out, el);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_json_text(const Json& value) {
  std::string s;
  append_json_text(s, value);
  return s;
}

// Works through decimal text instead of scaling by a power of ten, which would add a rounding
// error of its own. Negative places count as 0.
double round_half_even(double v, int places) {
  if (!std::isfinite(v)) return v;
  // to_chars with a fixed precision rounds the exact binary value correctly, ties to even.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, places < 0 ? 0 : places);
  // The text did not fit the buffer, as with a very large number of places; the value then passes
  // unrounded.
  if (res.ec != std::errc{}) return v;
  double out = 0;
  std::from_chars(buf, res.ptr, out);
  return out == 0 ? 0.0 : out;  // never a negative zero
}

Json parse_json(std::string_view text, int& depth) {
  depth = 0;
  // The parser reports the outermost container at level 0, hence the + 1: [[1]] gives 2 and a bare
  // scalar leaves 0. Returning true keeps every value.
  const Json::parser_callback_t note_depth = [&depth](int level, Json::parse_event_t event, Json&) {
    if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)
      depth = std::max(depth, level + 1);
    return true;
  };
  return Json::parse(text, note_depth, /*allow_exceptions=*/false, /*ignore_comments=*/false);
}

}  // namespace core

namespace core {

// Counts brackets without checking that their kinds match, so the result means nothing about
// validity. For {"a]":[1]} it is 2, as the bracket inside the string is skipped.
int json_nesting(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        // A stray closing bracket must not push the count below zero, or later openings would be
        // undercounted.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

// Nesting of exactly max_depth is accepted. Refused and malformed text give the same discarded
// value, so callers cannot tell them apart.
Json parse_json_within(std::string_view text, int max_depth) {
  if (json_nesting(text, max_depth) > max_depth) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
}

}  // namespace core
