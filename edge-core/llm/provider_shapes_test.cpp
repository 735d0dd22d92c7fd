// Our request bodies against those of the official provider SDKs for the same conversation
// (tests/support/sdk-shapes, installed by the test command's sdk-shapes step).
#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "edge-core/llm/anthropic.hpp"
#include "edge-core/llm/openai.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/json_text.hpp"
#include "tests/support/llm_calls.hpp"
#include "tests/support/peer_process.hpp"

using namespace edge::llm;
using base::json::Array;
using base::json::Object;
using base::json::Value;
using test_support::FakeProvider;

namespace {

const auto json = test_support::json_value;

constexpr const char* kImage = "iVBORw0KGgo=";

// Keys, kinds and nesting of a document, without its values.
Value shape(const Value& v) {
  switch (v.kind()) {
    case base::json::Kind::null: return "null";
    case base::json::Kind::boolean: return "boolean";
    case base::json::Kind::unsigned_integer:
    case base::json::Kind::signed_integer:
    case base::json::Kind::floating: return "number";
    case base::json::Kind::string: return "string";
    case base::json::Kind::array: {
      Array out;
      for (const auto& e : v.as_array()) out.push_back(shape(e));
      return out;
    }
    case base::json::Kind::object: {
      Object out;
      for (const auto& [k, e] : v.as_object()) out.insert_or_assign(k, shape(e));
      return out;
    }
  }
  return Value();
}

ToolDefinition fs_list() {
  return {"fs_list", "List a granted folder.", std::nullopt,
          json(R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})")};
}

struct Sent {
  Value body;
  std::optional<std::string> beta;
  std::optional<std::string> content_type;
};

Sent send_through(const LlmClient& client, FakeProvider& provider, const LlmRequest& request) {
  auto got = test_support::run_llm(client, request);
  EXPECT_TRUE(got) << (got ? "" : got.error().display());
  const auto seen = provider.requests().back();
  return {json(seen.body), seen.header("anthropic-beta"), seen.header("content-type")};
}

Sent from_sdk(const Value& capture, std::string_view name) {
  const Value* entry = capture.find(name);
  if (!entry) {
    ADD_FAILURE() << "the SDK capture has no " << name;
    return {};
  }
  const Value* headers = entry->find("headers");
  auto header = [&](std::string_view h) -> std::optional<std::string> {
    const Value* v = headers ? headers->find(h) : nullptr;
    return v && v->is_string() ? std::optional(v->as_string()) : std::nullopt;
  };
  return {*entry->find("body"), header("anthropic-beta"), header("content-type")};
}

}  // namespace

TEST(ProviderShapes, RequestsMatchTheOfficialSdks) {
  const std::string script = std::string(VELMOR_SOURCE_DIR) + "/tests/support/sdk-shapes/capture.mjs";
  auto run = test_support::run_peer({"node", script});
  ASSERT_TRUE(run) << "node could not be started";
  ASSERT_EQ(run->exit_code, 0) << "capture with the SDKs failed (is tests/steps/15-sdk-shapes.sh run?): "
                               << run->err;
  const Value capture = json(run->out);

  FakeProvider provider;
  provider.push(FakeProvider::openai_text("ok"));
  provider.push(FakeProvider::anthropic_text("ok"));
  provider.push(FakeProvider::anthropic_text("ok"));

  const LlmRequest chat{
      "You are a test agent.",
      {{LlmRole::user, {Text{"List the files."}}},
       {LlmRole::assistant, {Text{"Looking."}, ToolUse{"call_1", "fs_list", json(R"({"path":"/tmp"})")}}},
       {LlmRole::user,
        {ToolResult{"call_1", R"(["a.txt"])", false},
         ToolResultWithImage{"call_2", R"({"media_type":"image/png"})", "image/png", kImage, false},
         Text{"What is on screen?"}}},
       {LlmRole::assistant, {ToolUse{"call_3", "fs_list", Value(Object{})}}}},
      {fs_list()},
      16000};
  auto openai_client = openai::new_client("sk-test", "gpt-test", provider.openai_base_url());
  const auto ours_openai = send_through(openai_client, provider, chat);

  LlmRequest messages = chat;
  messages.messages.pop_back();
  messages.tools.push_back({"computer", "Drive the screen.", NativeToolSpec{"computer_20251124", 1280, 720, true},
                            json(R"({"type":"object"})")});
  auto anthropic_client = anthropic::new_client("sk-ant-test", "claude-test", provider.anthropic_base_url());
  const auto ours_anthropic = send_through(anthropic_client, provider, messages);
  const LlmRequest summary{"", {{LlmRole::user, {Text{"Summarize."}}}}, {}, 1200};
  const auto ours_plain = send_through(anthropic_client, provider, summary);

  const std::pair<const char*, const Sent*> cases[] = {
      {"openai", &ours_openai}, {"anthropic", &ours_anthropic}, {"anthropic_plain", &ours_plain}};
  for (const auto& [name, ours] : cases) {
    const auto sdk = from_sdk(capture, name);
    EXPECT_EQ(base::json::to_string(shape(ours->body)), base::json::to_string(shape(sdk.body))) << name;
    // Same conversation, so the values agree too (objects compare without regard to key order).
    EXPECT_EQ(base::json::to_string(ours->body), base::json::to_string(sdk.body)) << name;
    EXPECT_EQ(ours->beta, sdk.beta) << name;
    EXPECT_EQ(ours->content_type, sdk.content_type) << name;
  }
}
