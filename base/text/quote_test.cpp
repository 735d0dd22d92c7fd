/*
 * Compares both quoting functions with fixed input and output pairs. The diagnostic cases go from
 * printable text through controls and unusual code points to broken UTF-8; the shell cases centre
 * on the single quote.
 */
#include "base/text/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace base::text {
namespace {

TEST(Quote, EscapesWhatIsNotPrintableAndWhatExtendsAGrapheme) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain é € 😀 中", "\"plain é € 😀 中\""},
      {"\"\\\n\r\t", R"("\"\\\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\0\u{1}\u{1f}\u{7f}")"},
      {"\xc2\x80\xc2\xa0\xc2\xad", R"("\u{80}\u{a0}\u{ad}")"},                // C1 control, no-break space, soft hyphen
      {"a\xcc\x81", R"("a\u{301}")"},                                        // combining acute accent
      {"\xcd\xb8\xee\x80\x80\xe2\x80\xa8\xef\xbb\xbf", R"("\u{378}\u{e000}\u{2028}\u{feff}")"},  // unassigned, private
      {"\xf3\xa0\x80\x81\xf0\x9f\x8f\xbb", R"("\u{e0001}🏻")"},               // a tag, an emoji modifier
      {"\xff\xc3", "\"\xff\xc3\""},                                          // not UTF-8: kept as bytes
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.text;
}

TEST(Quote, ShellSingleQuotesLeaveOnlyTheQuoteSpecial) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "''"},
      {R"(/x y/$HOME `id` \n "a")", R"('/x y/$HOME `id` \n "a"')"},
      {"it's", R"('it'\''s')"},
      {"''", R"(''\'''\''')"},
  };
  // Each quote closes the string, adds an escaped quote and reopens it, so two quotes alone leave
  // empty pairs around them.
  for (const auto& c : cases) EXPECT_EQ(shell_single_quoted(c.text), c.quoted) << c.text;
}

}  // namespace
}  // namespace base::text
