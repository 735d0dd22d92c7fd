/*
 * Pins the Anthropic wire format from both sides. Request bodies are compared as serialized text
 * and replies as typed blocks, with no network involved, while the header and URL tests run a real
 * client against a FakeProvider and inspect what it recorded. There the reply is pushed before the
 * call, and the request is read back afterwards.
 */
#include "edge-core/llm/anthropic.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/json_text.hpp"
#include "tests/support/llm_calls.hpp"

using namespace edge::llm;
using base::json::Value;
using test_support::FakeProvider;
using test_support::run_llm;
using test_support::ScriptedReply;

namespace {

const auto json = test_support::json_value;

// Has no native form, so it goes out as name, description and input_schema.
ToolDefinition fs_list() {
  return {"fs_list", "List a folder.", std::nullopt, json(R"({"type":"object","properties":{},"required":[]})")};
}

// The native form replaces the plain one on the wire: the expected body carries the type, display
// and zoom members but neither the description nor the schema given here.
ToolDefinition computer() {
  return {"computer", "Drive the screen.", NativeToolSpec{"computer_20251124", 1024, 768, true},
          json(R"({"type":"object"})")};
}

}  // namespace

// Bodies are compared as exact strings whose members stand in alphabetical order: the input
// {"z":1,"a":null} comes out as {"a":null,"z":1}. A new member must go into the expected text at
// its sorted place.
TEST(AnthropicWire, RequestBodies) {
  struct Case {
    const char* name;
    LlmRequest request;
    const char* body;
    // Reported beside the JSON because the beta is announced in a header, not in the body.
    bool beta;
  };
  // An empty system prompt or tool list leaves its member out, while an empty conversation still
  // sends messages as []. A result with an image turns its content from a string into an array of
  // a text and an image block.
  const Case cases[] = {
      {"no system, no tools",
       {"", {{LlmRole::user, {Text{"hi"}}}}, {}, 1200},
       R"({"max_tokens":1200,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"c"})", false},
      {"empty conversation with a system prompt",
       {"rules", {}, {}, 5},
       R"({"max_tokens":5,"messages":[],"model":"c","system":"rules"})", false},
      {"every block kind",
       {"",
        {{LlmRole::assistant, {Text{"t"}, ToolUse{"u1", "fs_list", json(R"({"z":1,"a":null})")}}},
         {LlmRole::user,
          {ToolResult{"u1", "ok", false}, ToolResultWithImage{"u2", "{\"w\":1}", "image/png", "QUJD", true}}}},
        {},
        7},
       R"({"max_tokens":7,"messages":[{"content":[{"text":"t","type":"text"},{"id":"u1","input":{"a":null,"z":1},"name":"fs_list","type":"tool_use"}],"role":"assistant"},{"content":[{"content":"ok","is_error":false,"tool_use_id":"u1","type":"tool_result"},{"content":[{"text":"{\"w\":1}","type":"text"},{"source":{"data":"QUJD","media_type":"image/png","type":"base64"},"type":"image"}],"is_error":true,"tool_use_id":"u2","type":"tool_result"}],"role":"user"}],"model":"c"})",
       false},
      {"plain tools",
       {"", {}, {fs_list()}, 1},
       R"({"max_tokens":1,"messages":[],"model":"c","tools":[{"description":"List a folder.","input_schema":{"properties":{},"required":[],"type":"object"},"name":"fs_list"}]})",
       false},
      {"native computer tool beside a plain one",
       {"", {}, {fs_list(), computer()}, 1},
       R"({"max_tokens":1,"messages":[],"model":"c","tools":[{"description":"List a folder.","input_schema":{"properties":{},"required":[],"type":"object"},"name":"fs_list"},{"display_height_px":768,"display_width_px":1024,"enable_zoom":true,"name":"computer","type":"computer_20251124"}]})",
       true},
  };
  for (const auto& c : cases) {
    auto body = anthropic::build_request("c", c.request);
    EXPECT_EQ(base::json::to_string(body.json), c.body) << c.name;
    EXPECT_EQ(body.computer_use_beta, c.beta) << c.name;
  }
}

// No row expects an error: unknown blocks vanish, a content that is a string gives no blocks, and
// a stop_reason that is absent or unknown becomes Other.
TEST(AnthropicWire, ReplyParsing) {
  struct Case {
    const char* name;
    const char* reply;
    std::vector<ContentBlock> content;
    StopReason stop;
  };
  const Case cases[] = {
      {"thinking is skipped",
       R"({"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"yes"}],"stop_reason":"end_turn"})",
       {Text{"yes"}}, StopReason::EndTurn},
      {"stop sequence ends the turn", R"({"content":[],"stop_reason":"stop_sequence"})", {}, StopReason::EndTurn},
      {"tool use with any input",
       R"({"content":[{"type":"tool_use","id":"t1","name":"computer","input":[1]},{"type":"tool_use"}],"stop_reason":"tool_use"})",
       {ToolUse{"t1", "computer", json("[1]")}, ToolUse{"", "", Value()}}, StopReason::ToolUse},
      {"text without a text member, untyped block",
       R"({"content":[{"type":"text"},{"text":"x"},{"type":7}],"stop_reason":"max_tokens"})", {Text{""}},
       StopReason::MaxTokens},
      {"refusal", R"({"content":"nope","stop_reason":"refusal"})", {}, StopReason::Refusal},
      {"unknown stop reason", R"({"content":[],"stop_reason":"pause_turn"})", {}, StopReason::Other},
      {"missing stop reason", R"({})", {}, StopReason::Other},
  };
  for (const auto& c : cases) {
    auto got = anthropic::parse_response(json(c.reply));
    EXPECT_EQ(got.content, c.content) << c.name;
    EXPECT_EQ(got.stop_reason, c.stop) << c.name;
  }
}

// Header names are compared as an ordered list, so adding or moving one breaks this test. The beta
// header sits before content-length and is sent as soon as one tool is native, even beside a plain
// one.
TEST(AnthropicWire, HeadersInOrderWithTheBetaOnlyForNativeTools) {
  struct Case {
    const char* name;
    std::vector<ToolDefinition> tools;
    std::vector<std::string> header_names;
  };
  const Case cases[] = {
      {"no tools", {}, {"host", "x-api-key", "anthropic-version", "content-type", "content-length"}},
      {"plain tool", {fs_list()}, {"host", "x-api-key", "anthropic-version", "content-type", "content-length"}},
      {"computer tool",
       {fs_list(), computer()},
       {"host", "x-api-key", "anthropic-version", "content-type", "anthropic-beta", "content-length"}},
  };
  for (const auto& c : cases) {
    FakeProvider provider;
    provider.push(FakeProvider::anthropic_text("fine"));
    auto client = anthropic::new_client("sk-ant", "claude-x", provider.anthropic_base_url());
    LlmRequest request{"", {{LlmRole::user, {Text{"hi"}}}}, c.tools, 10};
    auto got = run_llm(client, request);
    // The result is dereferenced below, so a failed call has to end the test here.
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    EXPECT_EQ(got->content, std::vector<ContentBlock>{Text{"fine"}}) << c.name;
    EXPECT_EQ(got->stop_reason, StopReason::EndTurn);
    const auto seen = provider.requests().at(0);
    EXPECT_EQ(seen.target, "/v1/messages") << c.name;
    EXPECT_EQ(seen.header_names(), c.header_names) << c.name;
    EXPECT_EQ(seen.header("x-api-key"), "sk-ant");
    EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(seen.header("content-type"), "application/json");
    // Six names mean that the beta header is expected; only then is its value checked.
    if (c.header_names.size() == 6) {
      EXPECT_EQ(seen.header("anthropic-beta"), "computer-use-2025-11-24");
    }
  }
}

// The path is appended to the base URL without tidying, so a base that ends in a slash gives the
// target //v1/messages.
TEST(AnthropicWire, BaseUrlIsUsedAsGiven) {
  // Only the accessor is read for the default endpoint; no call is made, so the test needs no
  // outside network.
  EXPECT_EQ(anthropic::new_client("k", "m", std::nullopt).base_url(), "https://api.anthropic.com");
  FakeProvider provider;
  provider.push(FakeProvider::anthropic_text("x"));
  auto client = anthropic::new_client("k", "m", provider.anthropic_base_url() + "/");
  LlmRequest request{"", {}, {}, 1};
  ASSERT_TRUE(run_llm(client, request));
  EXPECT_EQ(provider.requests().at(0).target, "//v1/messages");
}
