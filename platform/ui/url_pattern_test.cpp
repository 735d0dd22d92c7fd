/*
 * Checks URL patterns against a JSON table of pattern, URL and expected result, then covers
 * omitted parts, refused patterns and label globs with cases written here. Every pattern in the
 * table has to parse; patterns that must be refused have a test of their own.
 */
#include "platform/ui/url_pattern.hpp"

#include "base/fs/files.hpp"
#include "base/json/reader.hpp"
#include "tests/support/build_paths.hpp"

#include <gtest/gtest.h>

namespace platform::ui {
namespace {

// The same table is run through the browser's own URL patterns (tests/support/browser), so the two agree.
TEST(UrlPattern, MatchesTheRemoteOriginTable) {
  const auto text = base::fs::read_file(std::string(VELMOR_SOURCE_DIR) + "/platform/ui/testdata/remote_origins.json");
  ASSERT_TRUE(text.has_value());
  const auto table = base::json::parse(*text);
  ASSERT_TRUE(table.has_value());
  // Keeps the test from passing on an empty or cut-down table, where the loop would check little
  // or nothing.
  ASSERT_GT(table->as_array().size(), 10u);
  for (const auto& row : table->as_array()) {
    const auto& pattern_text = row.find("pattern")->as_string();
    const auto& url = row.find("url")->as_string();
    const auto pattern = UrlPattern::parse(pattern_text);
    ASSERT_TRUE(pattern.has_value()) << pattern.error();
    EXPECT_EQ(pattern->test(url), row.find("match")->as_bool()) << pattern_text << " on " << url;
  }
}

TEST(UrlPattern, ComponentsLeftOutMatchAnything) {
  const auto p = UrlPattern::parse("https://example.com");
  ASSERT_TRUE(p.has_value());
  // Port, path, query and fragment are all absent from the pattern, so none of them may prevent
  // the match.
  EXPECT_TRUE(p->test("https://example.com:8443/a/b?c#d"));
  const auto path = UrlPattern::parse("https://example.com/app/*");
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->test("https://example.com/app/x"));
  EXPECT_FALSE(path->test("https://example.com/other"));
  EXPECT_FALSE(path->test("not a url"));
}

// In order: no "://", an empty protocol, two empty hosts, a group in the port, braces in the path,
// a letter in the port and a star in the protocol.
TEST(UrlPattern, RefusesWhatTheFormDoesNotCover) {
  const std::string_view bad[] = {"127.0.0.1:*", "://x", "http://", "http://:id.localhost", "http://x:(\\d+)",
                                  "http://x/{a}?", "http://x:8a", "ht*p://x"};
  for (auto text : bad) EXPECT_FALSE(UrlPattern::parse(text).has_value()) << text;
}

TEST(GlobMatch, Labels) {
  struct Case {
    std::string_view pattern, label;
    bool match;
  };
  // "po?up" fails on "poup" because "?" needs exactly one character, whereas "*" may match none.
  // The empty pattern matches only the empty label, and case counts.
  const Case cases[] = {
      {"main", "main", true},       {"main", "main2", false},       {"main", "Main", false},
      {"main*", "main-popup", true}, {"*", "computer-hud", true},   {"po?up", "popup", true},
      {"po?up", "poup", false},     {"*-hud", "computer-hud", true}, {"", "", true},
      {"", "main", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
}

}  // namespace
}  // namespace platform::ui
