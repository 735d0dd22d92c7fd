// The step loop of every agent run: send the whole conversation to the model; when it asks for tools, run the
// calls one after another in its order and send the results back; when it answers without tools, that answer
// ends the run. At the step limit one last call without tools asks for a short summary.
//
// Along the way the loop publishes the run's activity, writes an audit record before every tool call, refuses
// computer-use calls while computer use is stopped or the run is cancelled, and collects the files written.
// A cancelled run ends at once at any model wait (the summary's included) and before each tool call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/rt/cancel.hpp"
#include "base/rt/task.hpp"
#include "edge-core/llm/llm.hpp"
#include "edge-core/records/agent.hpp"
#include "edge-core/agent/runner.hpp"
#include "edge-core/tools/registry.hpp"
#include "edge-core/tools/tool.hpp"

namespace edge::agent {

// `conversation` holds the first messages; `task_text` is what the "Task: {}" event shows. `cancel` is the run's
// token; the context's own token is the one tools watch.
base::rt::Task<RunResult> run_loop(records::AgentSpec agent, std::vector<llm::LlmMessage> conversation,
                                   std::string task_text, std::shared_ptr<const llm::LlmClient> client,
                                   tools::ToolRegistry registry, tools::ToolContext context,
                                   base::rt::CancellationToken cancel);

// The text of a call's `tool_call` event: "{name} {path}" when the arguments hold a non-empty text "path",
// otherwise the name.
std::string describe_path(std::string_view name, const base::json::Value& input);

// Takes an image out of a tool's result: the member "_image_base64" is always removed from an object; when it
// was a text and the object has a text "media_type", the image is (media type, base64 data).
std::optional<std::pair<std::string, std::string>> image_part(base::json::Value& value);

// The step limit of an agent: its `max_turns`, but never below 80 with computer use.
std::uint32_t step_limit(const records::AgentSpec& agent);

// The system prompt of every request: the agent's prompt followed by the standing rules.
std::string system_prompt(const records::AgentSpec& agent);

}  // namespace edge::agent
