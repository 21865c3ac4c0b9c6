/*
 * Pins down the JSON text layer: how numbers and strings are written, how decimals are rounded,
 * and how nesting is measured before parsing. The writing tests compare exact text, so a change in
 * number format, member order or escaping shows up. The bounded parser is expected to return a
 * discarded value for input that is too deep or malformed.
 */
#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

TEST(JsonText, DoublesUseShortestRoundTripWithFixedAndExponentRanges) {
  struct Case {
    double value;
    const char* text;
  };
  // Fixed notation runs from 1e-4 to just below 1e16, and whole values keep a .0 so that they
  // still read as floats; outside that range the exponent has at least two digits. The widened
  // 0.1f shows the digits of the double it became. JSON has no NaN or infinity, hence null.
  const Case cases[] = {
      {2.0, "2.0"},
      {0.5, "0.5"},
      {-0.5, "-0.5"},
      {0.0, "0.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {123.456, "123.456"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::format_double(c.value), c.text) << c.text;
}

TEST(JsonText, IntegersAreExactOverBothSixtyFourBitRanges) {
  core::Json o = core::Json::object();
  o["max_u"] = std::numeric_limits<uint64_t>::max();
  o["min_i"] = std::numeric_limits<int64_t>::min();
  o["zero"] = 0;
  EXPECT_EQ(core::to_json_text(o), R"({"max_u":18446744073709551615,"min_i":-9223372036854775808,"zero":0})");
}

TEST(JsonText, ObjectsKeepInsertionOrderAndStringsAreEscaped) {
  core::Json o = core::Json::object();
  o["z"] = true;
  o["a"] = nullptr;
  o["m"] = core::Json::array({1, 2.5, "x"});
  o["s"] = std::string("q\"\\\n\x01 \xE2\x80\x94 end");
  EXPECT_EQ(core::to_json_text(o),
            "{\"z\":true,\"a\":null,\"m\":[1,2.5,\"x\"],\"s\":\"q\\\"\\\\\\n\\u0001 \xE2\x80\x94 end\"}");
}

TEST(JsonText, InvalidUtf8IsReplacedNotPassedOn) {
  std::string out;
  // The length 4 counts a, FF, b and C3: one byte that cannot occur in UTF-8 and one lead byte cut
  // off at the end. Each becomes one U+FFFD.
  core::append_json_string(out, std::string("a\xFF"
                                            "b\xC3",
                                            4));
  EXPECT_EQ(out,
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"");
  EXPECT_FALSE(core::is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(core::is_valid_utf8("\xC0\xAF"));      // an overlong form
  EXPECT_TRUE(core::is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(JsonText, RoundingIsHalfToEvenOnTheExactBinaryValue) {
  struct Case {
    double value;
    int places;
    double expected;
  };
  // Only values that binary stores exactly can tie: 0.125 goes to the even 0.12, while 2.675 is
  // stored slightly below and goes down to 2.67. For -0.04 the comparison accepts either sign of
  // zero.
  const Case cases[] = {
      {2.5, 0, 2.0},    {3.5, 0, 4.0},    {-2.5, 0, -2.0},
      {0.125, 2, 0.12}, {0.375, 2, 0.38}, {2.675, 2, 2.67},
      {12.35, 1, 12.3}, {1.25, 1, 1.2},   {99.95, 1, 100.0} /* 99.95 is stored above the half */,
      {-0.04, 1, 0.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::round_half_even(c.value, c.places), c.expected) << c.value << " to " << c.places;
  EXPECT_TRUE(std::isnan(core::round_half_even(std::nan(""), 1)));
}

// Nesting is counted from the brackets alone, outside strings (escaped quotes included), and
// text nested beyond the bound is refused before the parser builds anything.
TEST(JsonText, NestingIsMeasuredAndRefusedBeforeParsing) {
  const std::pair<std::string, int> cases[] = {
      {"1", 0},
      {"[]", 1},
      {R"({"a":[{"b":[]}],"c":{}})", 4},
      {R"(["[[[[", "\"[[[", {"k\\":"]]]{"}])", 2},
      {"[[[]]][[", 3},  // malformed, still measured
  };
  for (const auto& [text, depth] : cases) EXPECT_EQ(core::json_nesting(text, 100), depth) << text;

  const std::string million = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  EXPECT_EQ(core::json_nesting(million, 32), 33);  // stops right past the bound
  EXPECT_TRUE(core::parse_json_within(million, 32).is_discarded());
  EXPECT_TRUE(core::parse_json_within(std::string(1'000'000, '[') + "x", 32).is_discarded());
  EXPECT_EQ(core::parse_json_within(R"({"a":[[1]]})", 3), core::Json::parse(R"({"a":[[1]]})"));
  EXPECT_TRUE(core::parse_json_within(R"({"a":[[1]]})", 2).is_discarded());
  EXPECT_TRUE(core::parse_json_within("[1,", 32).is_discarded());
}

}  // namespace
