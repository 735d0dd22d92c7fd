#include "base/text/whitespace.hpp"

#include <gtest/gtest.h>


namespace base::text {
namespace {

TEST(WhiteSpace, ExactlyTheTwentyFiveCodePoints) {
  int count = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (is_white_space(cp)) ++count;
  }
  EXPECT_EQ(count, 25);
  for (char32_t cp : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                      0x3000}) {
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // Close neighbours and look-alikes that are not white space.
  for (char32_t cp : {0x08, 0x0E, 0x1C, 0x1F, 0x84, 0x180E, 0x200B, 0x2060, 0xFEFF}) {
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(WhiteSpace, Trimming) {
  struct Case {
    std::string_view text, start, end, both;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\n", "", "", ""},
      {"a", "a", "a", "a"},
      {"  a b  ", "a b  ", "  a b", "a b"},
      // U+3000 ideographic space and U+00A0 no-break space around the text, U+2028 inside it.
      {"\xE3\x80\x80x\xE2\x80\xA8y\xC2\xA0", "x\xE2\x80\xA8y\xC2\xA0", "\xE3\x80\x80x\xE2\x80\xA8y",
       "x\xE2\x80\xA8y"},
      // U+200B zero-width space is kept.
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},
      // Invalid bytes are text, not white space; a stray continuation byte ends nothing.
      {" \xFF ", "\xFF ", " \xFF", "\xFF"},
      {" \x85", "\x85", " \x85", "\x85"},
      // A sequence cut short by the white space after it; white space of more than one byte before ASCII's.
      {"a\xE2 ", "a\xE2 ", "a\xE2", "a\xE2"},
      {"a\xC2\xA0 \t", "a\xC2\xA0 \t", "a", "a"},
      {"\xC2\xA0 ", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_start(c.text), c.start) << c.text;
    EXPECT_EQ(trim_end(c.text), c.end) << c.text;
    EXPECT_EQ(trim(c.text), c.both) << c.text;
    EXPECT_EQ(is_blank(c.text), c.both.empty()) << c.text;
  }
}

}  // namespace
}  // namespace base::text
