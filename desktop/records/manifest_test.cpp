/*
 * Feeds manifest texts to LocalManifest::deserialize and compares one string per case: the record
 * written back as JSON after "ok ", or the error's text with its line and column. Object and array
 * forms go through the same loop, so accepted input, filled-in nulls and refusals are pinned
 * together.
 */
#include "desktop/records/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json/record.hpp"

namespace desktop::records {
namespace {

namespace json = base::json;

TEST(LocalManifest, Reading) {
  struct Case {
    std::string input;
    // For a refusal this is the whole message, position included. The text {"version":"1"} is 15
    // bytes long and the missing "files" is noticed at its closing brace, hence column 15.
    std::string expected;
  };
  // The array form needs 3 elements, notes among them, though the object form may leave notes out.
  // A repeated member of the manifest is refused, while a repeated file name is not.
  const Case cases[] = {
      {R"({"version":"1.2.0","files":{}})", R"(ok {"version":"1.2.0","notes":null,"files":{}})"},
      {R"({"version":"1.2.0","notes":null,"files":{},"date":"2026-01-01","signature":[1,2]})",
       R"(ok {"version":"1.2.0","notes":null,"files":{}})"},
      // Entries come out ordered by name; a name given twice keeps its later entry.
      {R"({"version":"2","notes":"n","files":{"b.so":{"path":"x","sha256":"1"},"a":["p","AB"],"b.so":["y","2"]}})",
       R"(ok {"version":"2","notes":"n","files":{"a":{"path":"p","sha256":"AB"},"b.so":{"path":"y","sha256":"2"}}})"},
      {R"(["2",null,{"a":["p","h"]}])", R"(ok {"version":"2","notes":null,"files":{"a":{"path":"p","sha256":"h"}}})"},
      {R"(["2"])", "invalid length 2, expected struct LocalManifest with 3 elements at line 1 column 5"},
      {R"(["2",null])", "invalid length 2, expected struct LocalManifest with 3 elements at line 1 column 10"},
      {R"({"version":"1"})", "missing field `files` at line 1 column 15"},
      {R"({"version":1,"files":{}})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"Version":"1","files":{}})", "missing field `version` at line 1 column 26"},
      {R"({"version":"1","files":{},"files":{}})", "duplicate field `files` at line 1 column 33"},
      {R"({"version":"1","files":{"a":{"path":"p"}}})", "missing field `sha256` at line 1 column 40"},
      {R"({"version":"1","files":{"a":["p"]}})",
       "invalid length 1, expected struct LocalFileEntry with 2 elements at line 1 column 33"},
      {"\xEF\xBB\xBF{\"version\":\"1\",\"files\":{}}", "expected value at line 1 column 1"},
      {R"({"version":"1","files":{}},)", "trailing characters at line 1 column 27"},
      {"null", "invalid type: null, expected struct LocalManifest at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = LocalManifest::deserialize(c.input);
    EXPECT_EQ(r ? "ok " + json::write(*r).value() : r.error().to_string(), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace desktop::records
