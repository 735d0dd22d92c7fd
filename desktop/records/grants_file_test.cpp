/*
 * Checks the grants file's text form in both directions. The reading cases go through one helper
 * that reduces success or failure to a single string, so accepted forms and exact error texts sit
 * in one table. The second test writes a file with awkward characters, compares the text byte for
 * byte, and reads it back to an equal value.
 */
#include "desktop/records/grants_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json/record.hpp"

namespace desktop::records {
namespace {

namespace json = base::json;

// Success is shown in compact form rather than through serialize(), which keeps the expected
// strings on one line; a failure gives the reader's own message with its position.
std::string outcome(std::string_view text) {
  auto r = GrantsFile::deserialize(text);
  if (!r) return r.error().to_string();
  return "ok " + json::write(*r).value();
}

TEST(GrantsFile, Reading) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // A record may also be an array of its members in declared order, so ["/x",[],"Editor"] is an
  // executable, its capabilities and its display name, while ["/x"] is refused for its length.
  // Columns count from 1 and point at the character where the fault was noticed: a missing
  // `capabilities` is reported at the object's closing brace (column 51), a repeated
  // `applications` at the end of the second key (column 48). Empty text gives column 0, and a
  // leading byte order mark is not skipped.
  const Case cases[] = {
      {"{}", R"(ok {"agents":{}})"},
      {" \t\r\n[] \n", R"(ok {"agents":{}})"},
      {R"({"agents":{"a":{},"b":{"applications":[]},"c":[]}})",
       R"(ok {"agents":{"a":{"applications":[]},"b":{"applications":[]},"c":{"applications":[]}}})"},
      // The later entry of an agent replaces the earlier one.
      {R"({"agents":{"a":{"applications":[["/x",["type_text"]]]},"a":{}}})", R"(ok {"agents":{"a":{"applications":[]}}})"},
      // agent_id belongs to the listing reply, not to the file: skipped like any unknown key. Capability names and
      // repeats are kept as written.
      {R"({"agents":{"a":{"agent_id":"a","applications":[{"executable":"/x","capabilities":["Type_Text","x","x"],"display_name":null,"icon":{}}]}}})",
       R"(ok {"agents":{"a":{"applications":[{"executable":"/x","capabilities":["Type_Text","x","x"]}]}}})"},
      {R"({"agents":{"a":{"applications":[["/x",[],"Editor"]]}}})",
       R"(ok {"agents":{"a":{"applications":[{"executable":"/x","capabilities":[],"display_name":"Editor"}]}}})"},
      {R"({"agents":{"a":{"applications":[{"executable":"/x"}]}}})",
       "missing field `capabilities` at line 1 column 51"},
      {R"({"agents":{"a":{"applications":[["/x"]]}}})",
       "invalid length 1, expected struct ApplicationGrantDto with 3 elements at line 1 column 38"},
      {R"({"agents":[{"agent_id":"a","applications":[]}]})", "invalid type: sequence, expected a map at line 1 column 10"},
      {R"({"agents":{"a":{"applications":[],"applications":[]}}})", "duplicate field `applications` at line 1 column 48"},
      {R"({"agents":{"a":{"applications":[{"executable":"/x","capabilities":[1]}]}}})",
       "invalid type: integer `1`, expected a string at line 1 column 68"},
      {R"({"agents":{}} x)", "trailing characters at line 1 column 15"},
      {"5", "invalid type: integer `5`, expected struct GrantsFile at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << c.input;
}

TEST(GrantsFile, WrittenFormReadsBack) {
  GrantsFile file;
  // An empty map stays as {} on its key's line instead of being spread over two.
  EXPECT_EQ(file.serialize(), "{\n  \"agents\": {}\n}");

  // The backslashes, quotes and tab must come out escaped, and the second application has no
  // display name, so its key must be missing from the text.
  file.agents["6f9619ff-8b86-d011-b42d-00c04fc964ff"].applications = {
      {"C:\\Tools\\edit \"x\".exe", {"observe_windows", "type_text"}, "Edit\tor"},
      {"/usr/bin/gedit", {}, std::nullopt},
  };
  // An agent without applications must survive writing. The map sorts its ids as text, so the one
  // starting with "6" is written before "b".
  file.agents["b"] = {};
  const std::string written = file.serialize();
  EXPECT_EQ(written,
            "{\n"
            "  \"agents\": {\n"
            "    \"6f9619ff-8b86-d011-b42d-00c04fc964ff\": {\n"
            "      \"applications\": [\n"
            "        {\n"
            "          \"executable\": \"C:\\\\Tools\\\\edit \\\"x\\\".exe\",\n"
            "          \"capabilities\": [\n"
            "            \"observe_windows\",\n"
            "            \"type_text\"\n"
            "          ],\n"
            "          \"display_name\": \"Edit\\tor\"\n"
            "        },\n"
            "        {\n"
            "          \"executable\": \"/usr/bin/gedit\",\n"
            "          \"capabilities\": []\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"applications\": []\n"
            "    }\n"
            "  }\n"
            "}");
  // Comparing values as well as text shows that the escapes and the omitted name are undone on
  // reading.
  auto back = GrantsFile::deserialize(written);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, file);
}

}  // namespace
}  // namespace desktop::records
