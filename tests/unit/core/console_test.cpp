/*
 * Checks how text from a peer is made fit to print: control and invisible formatting characters
 * come out as visible escapes, invalid UTF-8 as U+FFFD, and overlong input is cut and gets an
 * ellipsis. The first test compares whole outputs, the second looks at where the cut falls.
 */
#include "core/console.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* what;
  std::string in;
  std::string out;
};

TEST(PeerText, EscapesControlsReplacesBadBytesAndCaps) {
  // Some literals are split because a hex escape takes in every hex digit after it: unsplit, \xa0
  // and b would be one escape. The NUL case passes its length, 6, or the string would end at the
  // NUL.
  const Case cases[] = {
      {"plain text unchanged", "BadNodeIdUnknown ns=2;s=Motor.Speed", "BadNodeIdUnknown ns=2;s=Motor.Speed"},
      {"forged line", "x\n[10.0.0.1] Connected successfully.", "x\\n[10.0.0.1] Connected successfully."},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"terminal escape and NUL", std::string("\x1b[2J\0z", 6), "\\x1b[2J\\x00z"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 control (CSI)",
       "a\xc2\x9b"
       "1m",
       "a\\u009b1m"},
      {"non-breaking space kept",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"em dash kept", "a \xe2\x80\x94 b", "a \xe2\x80\x94 b"},
      {"invalid UTF-8", "a\xff\xc0\xafz", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz"},
      {"backslash doubled: a forged escape stays visible", "a\\nb", "a\\\\nb"},
      {"right-to-left override",
       "abc\xe2\x80\xae"
       "def",
       "abc\\u202edef"},
      {"isolates", "\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
      {"zero-width space and joiner",
       "a\xe2\x80\x8b"
       "b\xe2\x80\x8d"
       "c",
       "a\\u200bb\\u200dc"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "a\\u2028b\\u2029c"},
      {"Arabic letter mark and byte-order mark",
       "\xd8\x9c"
       "a\xef\xbb\xbf",
       "\\u061ca\\ufeff"},
      {"narrow no-break space kept",
       "1\xe2\x80\xaf"
       "000",
       "1\xe2\x80\xaf"
       "000"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::peer_text(c.in), c.out) << c.what;
}

TEST(PeerText, CapsAtACharacterBoundary) {
  const std::string ellipsis = "\xe2\x80\xa6";
  std::string cut(512, 'a');
  EXPECT_EQ(core::peer_text(cut), cut);
  // append may change cut before or after cut + "a" is built; either way the input starts with the
  // same 512 bytes and exceeds the cap, so the result is the same.
  EXPECT_EQ(core::peer_text(cut + "a"), cut.append(ellipsis));
  // A three-byte character that would cross the cap is left out whole.
  std::string text(10, 'a');
  text.append("\xe2\x80\x94").append("b");
  // 10 + 3 = 13 bytes would pass the cap of 12, so the cut falls back to byte 10; the ellipsis is
  // not counted in the cap.
  EXPECT_EQ(core::peer_text(text, 12), text.substr(0, 10).append(ellipsis));
  // A flood of control characters stays bounded: at most four output bytes per input byte.
  EXPECT_LE(core::peer_text(std::string(1 << 20, '\x01')).size(), 4 * core::PEER_TEXT_CAP + 3);
}

}  // namespace
