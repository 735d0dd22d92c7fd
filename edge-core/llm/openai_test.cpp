/*
 * Checks the chat-completions client at three levels: the exact body text from build_request, the
 * blocks and stop reason from parse_response, and a full call against a fake provider that records
 * what was sent. The first two feed the free functions directly and need no server. Most tests
 * walk a table of cases whose names are printed on failure.
 */
#include "edge-core/llm/openai.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "tests/support/llm_calls.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/json_text.hpp"

using namespace edge::llm;
using base::json::Object;
using base::json::Value;
using test_support::FakeProvider;
using test_support::ScriptedReply;
using test_support::run_llm;

namespace {

const auto json = test_support::json_value;

// The schema keys are deliberately not in alphabetical order: "type" comes first here, while the
// expected body has "properties", "required", "type".
ToolDefinition fs_list() {
  return {"fs_list", "List a folder.", std::nullopt,
          json(R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})")};
}

}  // namespace

// Bodies are compared as text, so key order and the absence of whitespace count too. An expected
// string must have its object keys sorted, or it fails although the JSON means the same.
TEST(OpenAiWire, RequestBodies) {
  struct Case {
    const char* name;
    LlmRequest request;
    const char* body;
  };
  // The request fields are system text, messages, tools and token limit, in that order. The case
  // with two tool results has the blocks c1, "then", c2 and expects c1, c2, "then", which pins the
  // holding back of user texts. Its c2 result is also flagged true, yet the expected body shows no
  // trace of the flag. The image case puts the image before "look" and still expects "look" as the
  // first part. A tool use in a user message and a tool result in an assistant message are both
  // expected to vanish.
  const Case cases[] = {
      {"no system, no tools",
       {"", {{LlmRole::user, {Text{"hi"}}}}, {}, 100},
       R"({"max_tokens":100,"messages":[{"content":"hi","role":"user"}],"model":"m"})"},
      {"system first",
       {"be brief", {{LlmRole::user, {Text{"hi"}}}}, {}, 16000},
       R"({"max_tokens":16000,"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"}],"model":"m"})"},
      {"assistant texts joined without separator",
       {"", {{LlmRole::assistant, {Text{"a"}, Text{"b"}}}}, {}, 1},
       R"({"max_tokens":1,"messages":[{"content":"ab","role":"assistant"}],"model":"m"})"},
      {"assistant tool use only",
       {"", {{LlmRole::assistant, {ToolUse{"call_1", "fs_list", json(R"({"path":"/tmp","b":[1]})")}}}}, {}, 1},
       R"({"max_tokens":1,"messages":[{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"b\":[1],\"path\":\"/tmp\"}","name":"fs_list"},"id":"call_1","type":"function"}]}],"model":"m"})"},
      {"assistant skips tool results",
       {"", {{LlmRole::assistant, {Text{"x"}, ToolResult{"c", "r", false}}}}, {}, 1},
       R"({"max_tokens":1,"messages":[{"content":"x","role":"assistant"}],"model":"m"})"},
      {"tool results come before the user text",
       {"",
        {{LlmRole::user, {ToolResult{"c1", "one", false}, Text{"then"}, ToolResult{"c2", "two", true}}}},
        {},
        1},
       R"({"max_tokens":1,"messages":[{"content":"one","role":"tool","tool_call_id":"c1"},{"content":"two","role":"tool","tool_call_id":"c2"},{"content":"then","role":"user"}],"model":"m"})"},
      {"image result becomes a tool message and a user part list",
       {"", {{LlmRole::user, {ToolResultWithImage{"c9", "{}", "image/png", "AAAA", false}, Text{"look"}}}}, {}, 1},
       R"({"max_tokens":1,"messages":[{"content":"{}","role":"tool","tool_call_id":"c9"},{"content":[{"text":"look","type":"text"},{"text":"Visual observation returned by tool call c9:","type":"text"},{"image_url":{"detail":"auto","url":"data:image/png;base64,AAAA"},"type":"image_url"}],"role":"user"}],"model":"m"})"},
      {"two user texts joined by a line feed",
       {"", {{LlmRole::user, {Text{"a"}, Text{"b"}, ToolUse{"x", "y", Value()}}}}, {}, 1},
       R"({"max_tokens":1,"messages":[{"content":"a\nb","role":"user"}],"model":"m"})"},
      {"user message without texts adds nothing",
       {"", {{LlmRole::user, {}}}, {}, 1},
       R"({"max_tokens":1,"messages":[],"model":"m"})"},
      {"tools, native form ignored",
       {"",
        {},
        {fs_list(), {"computer", "Drive the screen.", NativeToolSpec{"computer_20251124", 1280, 720, true},
                     json(R"({"type":"object"})")}},
        1},
       R"({"max_tokens":1,"messages":[],"model":"m","tools":[{"function":{"description":"List a folder.","name":"fs_list","parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}},"type":"function"},{"function":{"description":"Drive the screen.","name":"computer","parameters":{"type":"object"}},"type":"function"}]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::json::to_string(openai::build_request("m", c.request)), c.body) << c.name;
}

// Every reply here is well-formed JSON; what varies is its shape. The cases pin that
// parse_response always returns a response, even for an array at the top level or an empty list of
// choices.
TEST(OpenAiWire, ReplyParsing) {
  struct Case {
    const char* name;
    const char* reply;
    std::vector<ContentBlock> content;
    StopReason stop;
  };
  // In the bad-arguments case "{oops" fails to parse and {"k":1} is an object where a string is
  // expected, so both inputs become an empty object, and the missing id becomes an empty string.
  // "[]" does parse and is expected to stay an array. A finish reason of 3 is not a string and so
  // counts as Other, without losing the text "a".
  const Case cases[] = {
      {"text and stop", R"({"choices":[{"message":{"content":"done"},"finish_reason":"stop"}]})", {Text{"done"}},
       StopReason::EndTurn},
      {"empty content gives no block", R"({"choices":[{"message":{"content":""},"finish_reason":"length"}]})", {},
       StopReason::MaxTokens},
      {"content parts are ignored",
       R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]},"finish_reason":"content_filter"}]})", {},
       StopReason::Refusal},
      {"tool call",
       R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"fs_list","arguments":"{\"path\":\"/\"}"}}]},"finish_reason":"tool_calls"}]})",
       {ToolUse{"c1", "fs_list", json(R"({"path":"/"})")}}, StopReason::ToolUse},
      {"bad arguments, no id, object arguments",
       R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"a","arguments":"{oops"}},{"id":"c2","function":{"name":"b","arguments":{"k":1}}}]},"finish_reason":"weird"}]})",
       {ToolUse{"", "a", Value(Object{})}, ToolUse{"c2", "b", Value(Object{})}}, StopReason::Other},
      {"tool calls under stop keep the stop",
       R"({"choices":[{"message":{"content":"t","tool_calls":[{"id":"c","function":{"name":"n","arguments":"[]"}}]},"finish_reason":"stop"}]})",
       {Text{"t"}, ToolUse{"c", "n", json("[]")}}, StopReason::EndTurn},
      {"no choices", R"({"choices":[]})", {}, StopReason::Other},
      {"not an object at all", R"([1,2])", {}, StopReason::Other},
      {"finish reason not a text", R"({"choices":[{"message":{"content":"a"},"finish_reason":3}]})", {Text{"a"}},
       StopReason::Other},
  };
  for (const auto& c : cases) {
    // Content and stop reason are separate expectations, so one run reports both when a change
    // breaks both.
    auto got = openai::parse_response(json(c.reply));
    EXPECT_EQ(got.content, c.content) << c.name;
    EXPECT_EQ(got.stop_reason, c.stop) << c.name;
  }
}

// Runs the whole path through complete. The header lists are compared in order and include host
// and content-length, which the client code does not set itself, so a change in how the HTTP layer
// orders its headers also fails here.
TEST(OpenAiWire, HeadersAndUrlPerAuth) {
  struct Case {
    const char* name;
    bool session;
    const char* base_path;
    std::vector<std::string> header_names;
    const char* target;
  };
  // The base path "/v1/" expects "/v1//chat/completions": the base URL is used exactly as given,
  // without trimming the slash.
  const Case cases[] = {
      {"api key", false, "/v1", {"host", "content-type", "authorization", "content-length"}, "/v1/chat/completions"},
      {"session", true, "/v1", {"host", "content-type", "cookie", "content-length"}, "/v1/chat/completions"},
      {"trailing slash kept", false, "/v1/", {"host", "content-type", "authorization", "content-length"},
       "/v1//chat/completions"},
  };
  for (const auto& c : cases) {
    // A new provider for each case keeps the recordings apart, so the request at index 0 belongs
    // to this case.
    FakeProvider provider;
    // The reply is queued before the call, so that it is ready when the request arrives.
    provider.push(FakeProvider::openai_text("hello"));
    const auto base = provider.server().url(c.base_path);
    auto client = c.session ? openai::new_session_client("sess-1", "gpt-x", base)
                            : openai::new_client("sk-1", "gpt-x", base);
    LlmRequest request{"", {{LlmRole::user, {Text{"hi"}}}}, {}, 10};
    auto got = run_llm(client, request);
    // An assertion rather than an expectation, because the next line dereferences the result. A
    // failure leaves the whole test, so later cases do not run.
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    EXPECT_EQ(got->content, std::vector<ContentBlock>{Text{"hello"}}) << c.name;
    const auto seen = provider.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, c.target) << c.name;
    EXPECT_EQ(seen.header_names(), c.header_names) << c.name;
    EXPECT_EQ(seen.header("content-type"), "application/json");
    // Checks the value of the one credential header each kind should send. That the other kind is
    // absent follows from the comparison of header names above.
    if (c.session) EXPECT_EQ(seen.header("cookie"), "session=sess-1");
    else EXPECT_EQ(seen.header("authorization"), "Bearer sk-1");
    // The model name comes from the client and not from the request, which has no such field in
    // its initializer.
    EXPECT_EQ(seen.body, R"({"max_tokens":10,"messages":[{"content":"hi","role":"user"}],"model":"gpt-x"})");
  }
}

// Builds clients without calling them, so nothing goes over the network. Both factories are
// checked because each applies the default on its own.
TEST(OpenAiWire, DefaultBaseUrlIsTheVersionOneEndpoint) {
  EXPECT_EQ(openai::new_client("k", "m", std::nullopt).base_url(), "https://api.openai.com/v1");
  EXPECT_EQ(openai::new_session_client("s", "m", std::nullopt).base_url(), "https://api.openai.com/v1");
}
