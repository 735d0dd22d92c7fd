// The turn text of a personal model run. A runtime takes one user text per turn, so the conversation that the
// platform sent is folded into it: the conversation as JSON inside a tagged block, the attached document
// contents inside a second block and the required output schema inside a third. "<" and ">" inside a block are
// written as JSON escapes, so that no text of the conversation can close a block or open another.
//
// The system messages never travel inside the prompt: every runtime has an instruction channel through which
// it receives them (system_instructions) instead.
//
// Everything here is pure: it reads the dispatch and allocates its results.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "edge-core/llm/messages.hpp"
#include "edge-core/personal_runtimes/cloud_tool_definition.hpp"
#include "edge-core/personal_runtimes/instruction_channel.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/run_records/queued_runs.hpp"

namespace edge::personal_runtimes::model_run {

inline constexpr std::string_view kOmittedAttachment = "[attachment omitted from text-only runtime input]";

// The dispatch's messages with the last one replaced by the Send's request text as a plain user message, so
// that the runtime always sees the request that was authorized, whatever the platform put into that message.
// Refused (user_authorization_denied) when there are no messages or the last is not the user's.
std::expected<std::vector<llm::ModelMessage>, ProviderFailure> authorized_messages(
    const run_records::PersonalModelRunDispatch& dispatch);

// Copies of the first `count` messages, tool messages left out (the tool calls of assistant messages stay).
std::vector<llm::ModelMessage> prior_turns(std::span<const llm::ModelMessage> messages, std::size_t count);

// Text parts as {content, content_type}; any other part as {content: kOmittedAttachment, content_type,
// mime_type}, so that no image or file data reaches a text-only runtime.
base::json::Value text_only_input(std::span<const llm::MessageContentPart> parts);

// One {content, name, role, tool_call_id, tool_calls} object per message that is not a system message; the
// system messages go through the channel instead.
base::json::Value conversation_json(std::span<const llm::ModelMessage> messages, const InstructionChannel& channel);

// The whole turn text, ending with a line feed. Fails only as authorized_messages does.
std::expected<std::string, ProviderFailure> build_prompt(const run_records::PersonalModelRunDispatch& dispatch,
                                                         const InstructionChannel& channel);

// The texts of the system messages that are not blank, joined by an empty line; none when no text is left.
std::optional<std::string> system_instructions(const run_records::PersonalModelRunDispatch& dispatch);

// The dispatch's tools as the runtime is offered them, in their order.
std::vector<CloudToolDefinition> runtime_tools(const run_records::PersonalModelRunDispatch& dispatch);

}  // namespace edge::personal_runtimes::model_run
