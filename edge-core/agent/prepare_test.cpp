/*
 * Checks two steps that prepare a run, with no runner, provider or network involved: turning chat
 * turns into the first model messages, and merging a platform configuration into a copy of an
 * agent. The chat cases are a table whose messages are flattened to strings, so role and text are
 * compared together. The merge case gives both sides different values, so each assertion shows
 * which side won.
 */
#include "edge-core/agent/prepare.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edge-core/velmor/replies.hpp"

namespace edge::agent {
namespace {

using run_records::ChatTurn;

// std::get throws on a block of another kind, so a chat message holding anything but text fails
// the test.
std::vector<std::string> shown(const std::vector<llm::LlmMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    std::string line = m.role == llm::LlmRole::assistant ? "assistant:" : "user:";
    for (const auto& block : m.content) line += std::get<llm::Text>(block).text;
    out.push_back(line);
  }
  return out;
}

TEST(ChatMessages, Table) {
  struct Case {
    std::vector<ChatTurn> turns;
    std::vector<std::string> messages;
    std::string task_text;
  } cases[] = {
      {{{"assistant", "hi"}, {"user", "  "}}, {"assistant:hi"}, "  "},
      {{{"user", "a"}, {"assistant", "b"}, {"system", "c"}, {"Assistant", " d "}},
       {"user:a", "assistant:b", "user:c", "user: d "},
       " d "},
      {{{"user", "q"}, {"assistant", "answer"}}, {"user:q", "assistant:answer"}, "q"},
      {{{"assistant", "only me"}}, {"assistant:only me"}, ""},
      {{{"user", "\t\u3000"}, {"", "\n"}}, {}, "\n"},
      {{}, {}, ""},
  };
  // Blank turns give no message but still count for the task text: "hi" then "  " leaves one
  // message and the task text "  ". Roles match exactly, so "Assistant" becomes a user message.
  for (const auto& c : cases) {
    const auto start = chat_messages(c.turns);
    EXPECT_EQ(shown(start.messages), c.messages) << c.task_text;
    EXPECT_EQ(start.task_text, c.task_text);
  }
}

TEST(MergeRuntimeConfig, TakesThePlatformsRecordButKeepsALocalPromptOverABlankOne) {
  records::AgentSpec agent;
  agent.id = base::text::Uuid::new_v4();
  agent.name = "local";
  agent.system_prompt = "be brief";
  agent.model = {records::ProviderKind::anthropic, "old-model", "https://models.example"};
  agent.max_turns = 7;
  agent.platform_id = "p-1";
  agent.tools_enabled = {"computer_use"};

  velmor::AgentRuntimeConfig remote;
  remote.name = "remote";
  // A line feed and a no-break space must count as blank.
  remote.system_prompt = " \n\u00a0";
  remote.model = "new-model";
  remote.collections = {"c1"};

  auto merged = merge_runtime_config(agent, remote);
  EXPECT_EQ(merged.name, "remote");
  EXPECT_EQ(merged.system_prompt, "be brief");
  EXPECT_EQ(merged.model, (records::ModelRef{records::ProviderKind::anthropic, "new-model", "https://models.example"}));
  EXPECT_TRUE(merged.tools_enabled.empty());
  EXPECT_EQ(merged.id, agent.id);
  EXPECT_EQ(merged.max_turns, 7u);
  EXPECT_EQ(merged.platform_id, agent.platform_id);

  remote.system_prompt = "from the platform";
  EXPECT_EQ(merge_runtime_config(agent, remote).system_prompt, "from the platform");
}

}  // namespace
}  // namespace edge::agent
