#include "core/console.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>

#include "core/json_text.hpp"

namespace core {
namespace {

std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

void write_all(int fd, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard lock(console_mutex());
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed console must not take the service down
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void print_line(std::string_view line) { write_all(STDOUT_FILENO, line); }
void print_error_line(std::string_view line) { write_all(STDERR_FILENO, line); }

namespace {

// The characters that change how a terminal or a viewer lays out the text around them while
// showing nothing themselves: the bidirectional controls (which can make a line read in another
// order than its bytes), the zero-width characters, and the line and paragraph separators. Takes
// one whole UTF-8 character; returns its code point when it is one of them, else 0.
char32_t invisible_format_character(std::string_view ch) {
  char32_t cp = 0;
  if (ch.size() == 2) {
    cp = (static_cast<char32_t>(static_cast<unsigned char>(ch[0]) & 0x1F) << 6) |
         (static_cast<unsigned char>(ch[1]) & 0x3F);
  } else if (ch.size() == 3) {
    cp = (static_cast<char32_t>(static_cast<unsigned char>(ch[0]) & 0x0F) << 12) |
         (static_cast<char32_t>(static_cast<unsigned char>(ch[1]) & 0x3F) << 6) |
         (static_cast<unsigned char>(ch[2]) & 0x3F);
  } else {
    return 0;
  }
  const bool hidden = cp == 0x061C ||                    // Arabic letter mark
                      (cp >= 0x200B && cp <= 0x200F) ||  // zero-width space, joiners, LRM, RLM
                      (cp >= 0x2028 && cp <= 0x202E) ||  // line/paragraph separators, embeddings, overrides
                      (cp >= 0x2060 && cp <= 0x2064) ||  // word joiner, invisible operators
                      (cp >= 0x2066 && cp <= 0x2069) ||  // isolates
                      cp == 0xFEFF;                      // zero-width no-break space
  return hidden ? cp : 0;
}

}  // namespace

std::string peer_text(std::string_view text, std::size_t cap) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), cap) + 8);
  size_t i = 0;
  while (i < text.size()) {
    const size_t len = utf8_sequence_length(text, i);
    const size_t taken = len == 0 ? 1 : len;
    if (i + taken > cap) {
      out += "\u2026";
      break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
    } else if (len == 1 && (c < 0x20 || c == 0x7F)) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\x";
          out.push_back(HEX_DIGITS[c >> 4]);
          out.push_back(HEX_DIGITS[c & 0xF]);
      }
    } else if (c == '\\') {
      out += "\\\\";  // so that a peer's "\\n" cannot pass for an escaped line feed
    } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      out += "\\u00";
      out.push_back(HEX_DIGITS[c1 >> 4]);
      out.push_back(HEX_DIGITS[c1 & 0xF]);
    } else if (const char32_t cp = invisible_format_character(text.substr(i, len)); cp != 0) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(HEX_DIGITS[(cp >> shift) & 0xF]);
    } else {
      out.append(text.substr(i, len));
    }
    i += taken;
  }
  return out;
}

}  // namespace core
