// Readers of the model conversation and of the tools offered to a model, as a personal model run carries them
// (the records are those of edge-core/llm/messages.hpp, whose writers live there), and the images that travel
// with a run.
//
// Every record reads from an object (keys in any order, unknown keys skipped with their values, a repeated key
// refused) or from an array of its values in declared order, which may stop before the optional members at
// its end. A message's `content` is a string (text) or an array of parts; anything else is refused with
// "data did not match any variant of untagged enum MessageContent", whatever failed inside it.
//
// Lists read through json::read<std::vector<T>> and json::from_value<std::vector<T>>.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/describe.hpp"
#include "edge-core/llm/messages.hpp"

namespace edge::run_records {

// An image of a prompt or of a tool result. `data` is base64 text, kept as given: it is neither decoded nor
// checked here.
struct RuntimeToolImage {
  std::string mime_type;
  std::string data;
  std::optional<std::string> filename;

  friend bool operator==(const RuntimeToolImage&, const RuntimeToolImage&) = default;
};

const base::json::Record<RuntimeToolImage>& json_describe(base::json::Tag<RuntimeToolImage>);

}  // namespace edge::run_records

namespace edge::llm {

// "system", "user", "assistant" or "tool", or an object whose one key is one of them with the value null.
const base::json::UnitEnum<MessageRole>& json_describe(base::json::Tag<MessageRole>);
const base::json::Record<MessageContentPart>& json_describe(base::json::Tag<MessageContentPart>);
const base::json::Untagged<MessageContent>& json_describe(base::json::Tag<MessageContent>);
const base::json::Record<ModelFunctionCall>& json_describe(base::json::Tag<ModelFunctionCall>);
const base::json::Record<ModelToolCall>& json_describe(base::json::Tag<ModelToolCall>);
const base::json::Record<ModelMessage>& json_describe(base::json::Tag<ModelMessage>);
const base::json::Record<ModelFunctionDefinition>& json_describe(base::json::Tag<ModelFunctionDefinition>);
const base::json::Record<ModelToolDefinition>& json_describe(base::json::Tag<ModelToolDefinition>);

}  // namespace edge::llm
