/*
 * Checks how messages, tool definitions and images read from JSON text, and that messages and
 * definitions survive being written and read again. Most tests are tables: a helper reads the
 * input and returns either ok with the value written back as JSON, or the error's text, and that
 * string is compared with the expected one. A success therefore depends on the writer as well as
 * the reader. Other tests cover nesting depth, lists and the paths given in errors.
 */
#include "edge-core/run_records/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "edge-core/run_records/testdata/outcome.hpp"

namespace edge::run_records {
namespace {

namespace json = base::json;
using llm::ModelMessage;
using llm::ModelToolCall;
using llm::ModelToolDefinition;
using testing::from_text;

// For a success the outcome starts with ok and holds the value as written back, not the input
// text.
struct Case {
  std::string input;
  std::string outcome;
};

// Kept without a position, so each case adds the line and column it expects.
constexpr std::string_view kUntagged = "data did not match any variant of untagged enum MessageContent";

// A message as the edge core writes it: every key, absent values as null.
std::string written(const ModelMessage& m) { return json::to_string(llm::serialize(m)); }

std::string message(std::string_view text) {
  // json::read takes the whole text as one value, so text left over after the message is an error
  // as well.
  auto m = json::read<ModelMessage>(text);
  if (!m) return m.error().to_string();
  // The writer puts the keys in alphabetical order whatever their order in the input, and the
  // expected strings follow that.
  return "ok " + written(*m);
}

TEST(ModelMessage, ReadFromText) {
  // Absent and empty stay apart: missing or null tool_calls are written as null, an empty list as
  // [], and empty content as "". The array form follows the declared order of role, content, name,
  // tool_call_id, tool_calls and reasoning_content, which is why "r" in sixth place becomes the
  // reasoning. A seventh value is reported as trailing characters at its own column, 34.
  const Case cases[] = {
      {R"({"role":"user","content":"hi"})",
       R"(ok {"content":"hi","name":null,"reasoning_content":null,"role":"user","tool_call_id":null,"tool_calls":null})"},
      {R"({"content":"","role":{"user":null},"vendor":{"deep":[[{}]]}})",
       R"(ok {"content":"","name":null,"reasoning_content":null,"role":"user","tool_call_id":null,"tool_calls":null})"},
      {R"({"role":"assistant","content":[],"tool_calls":[],"reasoning_content":"think"})",
       R"(ok {"content":[],"name":null,"reasoning_content":"think","role":"assistant","tool_call_id":null,"tool_calls":[]})"},
      {R"({"role":"assistant","content":null,"tool_calls":null})",
       R"(ok {"content":null,"name":null,"reasoning_content":null,"role":"assistant","tool_call_id":null,"tool_calls":null})"},
      {R"({"role":"tool","tool_call_id":"call_1","name":"search","content":[{"content_type":"text","content":"x"},)"
       R"(["image","aGk=","image/png",[1,{"a":null}]]]})",
       R"(ok {"content":[{"content":"x","content_type":"text","metadata":null,"mime_type":null},)"
       R"({"content":"aGk=","content_type":"image","metadata":[1,{"a":null}],"mime_type":"image/png"}],)"
       R"("name":"search","reasoning_content":null,"role":"tool","tool_call_id":"call_1","tool_calls":null})"},
      {R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},)"
       R"(["c2","custom",["g","not json"]]]})",
       R"(ok {"content":null,"name":null,"reasoning_content":null,"role":"assistant","tool_call_id":null,"tool_calls":[)"
       R"({"function":{"arguments":"{\"a\":1}","name":"f"},"id":"c1","type":"function"},)"
       R"({"function":{"arguments":"not json","name":"g"},"id":"c2","type":"custom"}]})"},
      // The array form: everything after the role may be left off.
      {R"(["user"])",
       R"(ok {"content":null,"name":null,"reasoning_content":null,"role":"user","tool_call_id":null,"tool_calls":null})"},
      {R"(["system","be brief",null,null,null,"r"])",
       R"(ok {"content":"be brief","name":null,"reasoning_content":"r","role":"system","tool_call_id":null,"tool_calls":null})"},
      {"[]", "invalid length 0, expected struct ModelMessage with 6 elements at line 1 column 2"},
      {R"(["user",null,null,null,null,null,1])", "trailing characters at line 1 column 34"},
      {R"(["user",null,null,null,null,null,])", "trailing comma at line 1 column 34"},
      // Roles.
      {R"({"role":"User"})",
       "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 14"},
      {R"({"role":{"User":null}})",
       "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 15"},
      {R"({"content":"x"})", "missing field `role` at line 1 column 15"},
      {R"({"role":"user","role":"tool"})", "duplicate field `role` at line 1 column 21"},
      // Content that is neither text nor parts; what failed inside is not told, and the place is the end of the
  // message that holds it.
      {R"({"role":"user","content":{}})", std::string(kUntagged) + " at line 1 column 28"},
      {R"({"role":"user","content":5})", std::string(kUntagged) + " at line 1 column 27"},
      {R"({"role":"user","content":true})", std::string(kUntagged) + " at line 1 column 30"},
      {R"({"role":"user","content":[{"content":"x"}]})", std::string(kUntagged) + " at line 1 column 43"},
      {R"({"role":"user","content":[["text"]]})", std::string(kUntagged) + " at line 1 column 36"},
      // Wrong types.
      {R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":{}}}]})",
       "invalid type: map, expected a string"},
      {R"({"role":"assistant","tool_calls":[{"id":7,"type":"function","function":["f","{}"]}]})",
       "invalid type: integer `7`, expected a string at line 1 column 41"},
      {R"({"role":"assistant","tool_calls":[["c","function"]]})",
       "invalid length 2, expected struct ModelToolCall with 3 elements at line 1 column 50"},
      {R"({"role":"assistant","tool_calls":[{"id":"c","type":"t","function":"f"}]})",
       "invalid type: string \"f\", expected struct ModelFunctionCall at line 1 column 69"},
      {R"({"role":"assistant","tool_calls":{}})", "invalid type: map, expected a sequence"},
      {R"({"role":"user","name":1})", "invalid type: integer `1`, expected a string at line 1 column 23"},
      {R"("user")", "invalid type: string \"user\", expected struct ModelMessage at line 1 column 6"},
  };
  // Some wrong-type cases, those where a map stands in place of a string or a list, expect a
  // message without a position. The result passes through as_expected together with the expected
  // text before the two are compared.
  for (const auto& c : cases) EXPECT_EQ(testing::as_expected(message(c.input), c.outcome), c.outcome) << c.input;
}

TEST(ModelMessage, NestingBeyondTheLimitFails) {
  // Content is held whole before it is judged, so its depth counts: the 128th level is refused.
  auto nested = [](int depth) {
    // The text before the brackets takes 25 columns and the closing brace one more, so the whole
    // is 26 + 2 * depth characters long.
    return R"({"role":"user","content":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The message object is one level and the 127 arrays bring it to 128. Only the first 24
  // characters, the length of the expected text, are compared, so the position is left open.
  EXPECT_EQ(message(nested(127)).substr(0, 24), "recursion limit exceeded");
  // At 127 levels the text parses, and the content is then refused because an array inside an
  // array is not a valid part. The column is the end of the message: 25 + 252 + 1 = 278.
  EXPECT_EQ(message(nested(126)), std::string(kUntagged) + " at line 1 column 278");
  // A parameters schema is kept as a value too.
  auto schema = json::read<ModelToolDefinition>(R"(["function",["f","d",)" + std::string(126, '[') +
                                                std::string(126, ']') + "]]");
  // The definition and its function are arrays too, so the 126 brackets of the schema start at the
  // third level and reach the 128th.
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error().message, "recursion limit exceeded");
}

TEST(ModelToolDefinition, ReadFromText) {
  // Same scheme as message above, with the tool definition's own writer.
  auto definition = [](std::string_view text) {
    auto d = json::read<ModelToolDefinition>(text);
    if (!d) return d.error().to_string();
    return "ok " + json::to_string(llm::serialize(*d));
  };
  // The type is not limited to function: "x" reads as well. A null for parameters counts as
  // present, while a missing key fails at the end of the inner object. In the array form the
  // function's required members are positions 0 to 2, so ["n","d"] reports length 2 at the inner
  // closing bracket, column 21. A missing strict is written back as null.
  const Case cases[] = {
      {R"({"type":"function","function":{"name":"search","description":"Find","parameters":{"type":"object"},"strict":true}})",
       R"(ok {"function":{"description":"Find","name":"search","parameters":{"type":"object"},"strict":true},"type":"function"})"},
      {R"({"function":{"parameters":null,"description":"","name":"n"},"type":"x","more":1})",
       R"(ok {"function":{"description":"","name":"n","parameters":null,"strict":null},"type":"x"})"},
      {R"(["function",["n","d",[1,2]]])",
       R"(ok {"function":{"description":"d","name":"n","parameters":[1,2],"strict":null},"type":"function"})"},
      {R"(["function",["n","d",{},null]])",
       R"(ok {"function":{"description":"d","name":"n","parameters":{},"strict":null},"type":"function"})"},
      {R"({"type":"function","function":{"name":"n","description":"d"}})",
       "missing field `parameters` at line 1 column 60"},
      {R"({"type":"function","function":{"name":"n","description":"d","parameters":{},"strict":"yes"}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 90"},
      {R"(["function",["n","d"]])",
       "invalid length 2, expected struct ModelFunctionDefinition with 4 elements at line 1 column 21"},
      {R"(["function"])", "invalid length 1, expected struct ModelToolDefinition with 2 elements at line 1 column 12"},
  };
  // Compared directly, without as_expected, so every failure here must match its position too.
  for (const auto& c : cases) EXPECT_EQ(definition(c.input), c.outcome) << c.input;
}

TEST(RuntimeToolImage, ReadFromText) {
  // Images are written with their keys in declared order, unlike the messages above. A missing
  // filename comes back as null. The repeated key is refused at column 45, where the second "data"
  // key ends, before its value is read; that the two values are equal makes no difference.
  const Case cases[] = {
      {R"({"mime_type":"image/png","data":"iVBORw0KGgo="})",
       R"(ok {"mime_type":"image/png","data":"iVBORw0KGgo=","filename":null})"},
      // Data is carried as text, never decoded.
      {R"({"data":"%%% not base64","mime_type":"image/jpeg","filename":"a.jpg","size":3})",
       R"(ok {"mime_type":"image/jpeg","data":"%%% not base64","filename":"a.jpg"})"},
      {R"(["image/png","AA=="])", R"(ok {"mime_type":"image/png","data":"AA==","filename":null})"},
      {R"(["image/png","AA==","x.png"])", R"(ok {"mime_type":"image/png","data":"AA==","filename":"x.png"})"},
      {R"(["image/png","AA==","x.png",1])", "trailing characters at line 1 column 29"},
      {R"(["image/png"])", "invalid length 1, expected struct RuntimeToolImage with 3 elements at line 1 column 13"},
      {R"({"mime_type":"image/png"})", "missing field `data` at line 1 column 25"},
      {R"({"mime_type":"image/png","data":"AA==","data":"AA=="})", "duplicate field `data` at line 1 column 45"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_text<RuntimeToolImage>(c.input), c.outcome) << c.input;
}

TEST(ModelRecords, ListsReadElementByElement) {
  EXPECT_EQ(from_text<std::vector<RuntimeToolImage>>("[]"), "ok []");
  // A list that is present must be an array: null does not stand for an empty one.
  EXPECT_EQ(from_text<std::vector<RuntimeToolImage>>("null"), "invalid type: null, expected a sequence at line 1 column 4");
  // A single object is not taken as a list of one. The expected text has no position here either,
  // so the result goes through as_expected first.
  EXPECT_EQ(testing::as_expected(from_text<std::vector<ModelToolCall>>(R"({"id":"c"})"), "unplaced"),
            "invalid type: map, expected a sequence");
  // The first message is valid, so the failure must be traced to the second.
  auto failed = json::read<std::vector<ModelMessage>>(R"([{"role":"user"},{"role":"bot"}])");
  ASSERT_FALSE(failed);
  // The path counts elements from zero and goes down to the member. The column, 30, is the end of
  // the "bot" string.
  EXPECT_EQ(failed.error().to_string_with_path(),
            "[1].role: unknown variant `bot`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 30");
}

TEST(ModelMessage, WrittenFormReadsBackTheSame) {
  ModelMessage m;
  m.role = llm::MessageRole::assistant;
  // The quote inside the content must be escaped when written. The metadata is an empty array,
  // which must not turn into null on the way.
  m.content = std::vector<llm::MessageContentPart>{{"text", "a\"b", "text/plain", json::Value(json::Array{})}};
  // The arguments are JSON inside a string, so their quotes are escaped in the output, and reading
  // must give back the same text rather than an object.
  m.tool_calls = std::vector<ModelToolCall>{{"c1", "function", {"f", R"({"q":"x"})"}}};
  // An empty string is a value: it is written as "" and must not read back as absent.
  m.reasoning_content = "";
  const std::string text = written(m);
  // The exact text is checked before it is read back. A round trip alone would also pass if writer
  // and reader shared the same mistake, such as a misspelled key.
  EXPECT_EQ(text,
            R"({"content":[{"content":"a\"b","content_type":"text","metadata":[],"mime_type":"text/plain"}],)"
            R"("name":null,"reasoning_content":"","role":"assistant","tool_call_id":null,)"
            R"("tool_calls":[{"function":{"arguments":"{\"q\":\"x\"}","name":"f"},"id":"c1","type":"function"}]})");
  auto back = json::read<ModelMessage>(text);
  // The error's text is printed on failure, and the test stops before the result is dereferenced.
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, m);

  // The worked example: a short user text.
  ModelMessage user;
  // The role is not set here, so the output below also fixes the default role of a new message as
  // user.
  user.content = llm::MessageContent(std::string("hello"));
  EXPECT_EQ(written(user),
            R"({"content":"hello","name":null,"reasoning_content":null,"role":"user","tool_call_id":null,"tool_calls":null})");
  // A role on its own is written as a bare string, although the reader also takes the form
  // {"tool":null}.
  EXPECT_EQ(json::to_string(llm::serialize(llm::MessageRole::tool)), R"("tool")");

  // Default parameters and an absent strict are the edge values: the parameters key must still be
  // written, because the reader refuses a function without it.
  ModelToolDefinition d{"function", {"f", "d", json::Value(), std::nullopt}};
  auto definition = json::read<ModelToolDefinition>(json::to_string(llm::serialize(d)));
  ASSERT_TRUE(definition);
  EXPECT_EQ(*definition, d);
}

}  // namespace
}  // namespace edge::run_records
