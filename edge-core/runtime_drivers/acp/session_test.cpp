/*
 * Checks the JSON that the ACP session builders send and the reading of prompt replies, with no
 * runtime process started. One test compares whole serialized strings for session, prompt and
 * initialize parameters; the other runs a table of replies through read_prompt_result. Because
 * whole strings are compared, an added, renamed or reordered key fails the test.
 */
#include "edge-core/runtime_drivers/acp/session.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace edge::personal_runtimes::acp {
namespace {

namespace json = base::json;

TEST(AcpSessionParams, NewSessionAndPrompt) {
  SessionSpec spec;
  spec.workspace = "/home/u/chat";
  // Without instructions there is no "_meta" key at all, while "mcpServers" stays present as an
  // empty array.
  EXPECT_EQ(json::to_string(new_session_params(descriptor(PersonalProvider::grok), spec)),
            R"({"cwd":"/home/u/chat","mcpServers":[]})");
  spec.instructions = "Be brief.";
  spec.mcp_servers.push_back(McpServerEntry("velmor", "/opt/velmor", {"mcp-bridge"}, {{"VELMOR_MCP_BRIDGE_TOKEN", "t"}}));
  EXPECT_EQ(json::to_string(new_session_params(descriptor(PersonalProvider::grok), spec)),
            R"({"_meta":{"systemPromptOverride":"Be brief."},"cwd":"/home/u/chat","mcpServers":[{"args":["mcp-bridge"],)"
            R"("command":"/opt/velmor","env":[{"name":"VELMOR_MCP_BRIDGE_TOKEN","value":"t"}],"name":"velmor"}]})");
  // kimi and minimax read their instructions from the workspace instead.
  for (auto provider : {PersonalProvider::kimi, PersonalProvider::minimax}) {
    EXPECT_EQ(new_session_params(descriptor(provider), spec).find("_meta"), nullptr);
  }

  RuntimeToolImage image;
  image.mime_type = "image/png";
  image.data = "AAAA";
  image.filename = "shot.png";
  // The empty text still yields the leading text block, and the image's filename does not reach
  // the JSON.
  EXPECT_EQ(json::to_string(prompt_blocks(TurnInput{"", {image}})),
            R"([{"text":"","type":"text"},{"data":"AAAA","mimeType":"image/png","type":"image"}])");
  EXPECT_EQ(json::to_string(initialize_params("2.0.1")),
            R"({"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},"terminal":false},)"
            R"("clientInfo":{"name":"velmor_desktop","title":"Velmor Desktop","version":"2.0.1"},"protocolVersion":1})");
}

TEST(AcpSessionParams, PromptResults) {
  // A missing or non-string stop reason counts as completed, and "max_turn_requests" shares the
  // max_tokens status. Usage stays absent unless the reply has it; within it a missing, negative
  // or non-numeric count becomes 0, so -1 and "3" give {0, 0}.
  const std::pair<std::string_view, TurnOutcome> cases[] = {
      {R"({"stopReason":"end_turn"})", {TurnStatus::completed, std::nullopt}},
      {R"({})", {TurnStatus::completed, std::nullopt}},
      {R"({"stopReason":7})", {TurnStatus::completed, std::nullopt}},
      {R"({"stopReason":"refusal"})", {TurnStatus::refusal, std::nullopt}},
      {R"({"stopReason":"cancelled"})", {TurnStatus::cancelled, std::nullopt}},
      {R"({"stopReason":"max_tokens"})", {TurnStatus::max_tokens, std::nullopt}},
      {R"({"stopReason":"max_turn_requests"})", {TurnStatus::max_tokens, std::nullopt}},
      {R"({"usage":{"inputTokens":12}})", {TurnStatus::completed, TokenUsage{12, 0}}},
      {R"({"usage":{"inputTokens":-1,"outputTokens":"3"}})", {TurnStatus::completed, TokenUsage{0, 0}}},
      {R"({"usage":{"inputTokens":5,"outputTokens":6}})", {TurnStatus::completed, TokenUsage{5, 6}}},
  };
  // The reply is printed on failure to show which row broke.
  for (const auto& [reply, want] : cases) EXPECT_EQ(read_prompt_result(*json::parse(reply)), want) << reply;
}

}  // namespace
}  // namespace edge::personal_runtimes::acp
