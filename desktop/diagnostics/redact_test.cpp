/*
 * Pins the redaction rules from the smallest piece to the whole: key words, free text, JSON
 * values, then complete entries. Most checks compare exact output, so spacing, quotes and line
 * ends count as much as the hidden value. The indented form is compared with what Python's json
 * module prints for the same document, which means python3 must be available where the tests run.
 */
#include "desktop/diagnostics/redact.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "tests/support/peer_process.hpp"

namespace desktop::diagnostics {
namespace {

TEST(RedactTest, SensitiveKeysByTheirWords) {
  // Covers each way of splitting a key: separators, a capital after a lower-case letter or digit,
  // and all capitals as one word.
  for (const auto* key : {"apiKey", "api_key", "X-Api-Key", "refreshToken", "access_token", "node_key", "APIKEYS",
                          "Authorization", "client.secret", "db-passwd", "session_cookie", "v2Token"})
    EXPECT_TRUE(is_sensitive_key(key)) << key;
  // These hold a listed word only as part of a longer one, or have no words at all: "-_." splits
  // into nothing but empty words.
  for (const auto* key : {"keyboard", "monkey", "author", "secretary", "session", "tokenizer", "", "-_."})
    EXPECT_FALSE(is_sensitive_key(key)) << key;
}

TEST(RedactTest, FreeTextByRule) {
  struct Case {
    std::string line;
    std::string redacted;
  };
  // Each line shows one rule or its limit. In token=nan(1) the closing bracket ends the token,
  // leaving "nan(1", which is not a number: it is replaced and the bracket stays. The groups of
  // plain numbers and literals must come out untouched even after sensitive keys.
  const Case cases[] = {
      {"token=abc123 next", "token=[redacted] next"},
      {"password:   hunter2", "password:   [redacted]"},
      {"password: 'hunter2' ok", "password: '[redacted]' ok"},
      {R"("api_key": "sk-1" rest)", R"("api_key": "[redacted]" rest)"},
      {R"(secret="a\"b")", R"(secret="[redacted]")"},
      {R"(token:\"abc\")", R"(token:\"[redacted]\")"},
      {"password: ''", "password: ''"},
      {"token=", "token="},
      {"token=[1,2] secret={a}", "token=[1,2] secret={a}"},
      {"token=true key=NULL auth=False", "token=true key=NULL auth=False"},
      {"token=-1.5e3 key=.5 auth=1. pwd=+inf secret=NaN", "token=-1.5e3 key=.5 auth=1. pwd=+inf secret=NaN"},
      {"token=1e token=0x1F token=nan(1)", "token=[redacted] token=[redacted] token=[redacted])"},
      {R"(token=\\ )", R"(token=\\ )"},
      {"Authorization: Bearer abcdefgh12345 tail", "Authorization: [redacted] tail"},
      {"authorization=basic", "authorization=[redacted]"},
      {"sent Bearer abcdefgh now", "sent Bearer [redacted] now"},
      {"sent bearer   abcdefghijk", "sent bearer [redacted]"},
      {"sent Bearer short", "sent Bearer short"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln end", "jwt [redacted] end"},
      {"xeyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0", "xeyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0"},
      {"eyJshort.x", "eyJshort.x"},
      {"keyboard=qwerty monkey: george", "keyboard=qwerty monkey: george"},
      // Characters are code points and white space is Unicode's.
      {"\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C token=\xD1\x81\xD0\xB5\xD0\xBA\xE2\x80\x83next",
       "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C token=[redacted]\xE2\x80\x83next"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.line), c.redacted) << c.line;
}

TEST(RedactTest, ValuesUnderSensitiveKeys) {
  // Sensitive keys here hold each kind of value: a number, a boolean, null, a mixed list and an
  // object. "note" is not sensitive, but its two lines are cleaned as free text.
  auto value = base::json::parse(
      R"({"token":7,"secret":true,"key":null,"keys":["a","b",1],"auth":{"user":"me","password":"p"},)"
      R"("note":"line token=x\nBearer abcdefghij","already":{"token":"[redacted]"}})");
  ASSERT_TRUE(value);
  EXPECT_TRUE(redact_value(*value, false));
  // The writer puts members in key order, so the expected text begins with "already" although the
  // input ends with it.
  EXPECT_EQ(base::json::to_string(*value),
            R"({"already":{"token":"[redacted]"},"auth":{"password":"[redacted]","user":"me"},"key":null,)"
            R"("keys":["[redacted]","[redacted]",1],"note":"line token=[redacted]\nBearer [redacted]","secret":true,"token":7})");
  // A value that is already redacted must report no change, or redact_entry would reformat a
  // document for nothing.
  auto untouched = base::json::parse(R"({"already":{"token":"[redacted]"},"count":3})");
  EXPECT_FALSE(redact_value(*untouched, false));
}

TEST(RedactTest, EntriesAsOneDocumentOrLineByLine) {
  // A document that changes is written indented in key order, as python's json.dumps(indent=2, sort_keys=True,
  // ensure_ascii=False) writes it, keeping its final line feed.
  const std::string node = "{\"settings\": {\"node_key\": \"nk-123\", \"name\": \"Zo\xC3\xAB\", \"n\": [1, 2.5], \"e\": {}}}\n";
  auto python = test_support::run_peer(
      {"python3", "-c",
       "import json,sys; d=json.load(sys.stdin); d['settings']['node_key']='[redacted]'; "
       "sys.stdout.write(json.dumps(d, indent=2, sort_keys=True, ensure_ascii=False))"},
      node);
  ASSERT_TRUE(python && python->exit_code == 0);
  // json.dumps writes no final line feed, so the one that the input had is added to the expected
  // text.
  EXPECT_EQ(redact_entry(node), python->out + "\n");
  // Nothing to redact: the bytes stay as they were.
  const std::string plain = "{ \"b\": 1,\n  \"a\": 2 }";
  // The uneven spacing and the unsorted keys would show at once if the document had been written
  // anew.
  EXPECT_EQ(redact_entry(plain), plain);

  // Not one document: each line on its own, JSON lines compact when they change.
  EXPECT_EQ(redact_entry("{\"kind\":\"x\", \"token\":\"t\"}\r\nplain token=abc\r\n{broken\n\n"),
            "{\"kind\":\"x\",\"token\":\"[redacted]\"}\nplain token=[redacted]\r\n{broken\n\n");
  // White space around a document is accepted; a document that is only a string, or one followed
  // by other text, is not.
  EXPECT_EQ(parse_json_value("  [1]  "), base::json::Value(base::json::Array{1}));
  EXPECT_EQ(parse_json_value("  \"text\""), std::nullopt);
  EXPECT_EQ(parse_json_value("{\"a\":1} x"), std::nullopt);
}

}  // namespace
}  // namespace desktop::diagnostics
