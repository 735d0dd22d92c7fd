/*
 * Describes to the JSON layer how images, messages and tool definitions map to JSON, one
 * json_describe overload for each type. Each overload builds its description once, in a
 * function-local static, and returns a reference to it that stays valid for later calls. The
 * json::Tag argument only selects the overload. Records that hold other records, such as a tool
 * call with its function, need the descriptions of the inner types as well.
 */
#include "edge-core/run_records/messages.hpp"

#include "base/json/record.hpp"

namespace edge::run_records {

namespace json = base::json;

// The order of the fields is also their order in the array form, so moving one changes which
// arrays can be read. The optional filename stands last and may be left off.
const json::Record<RuntimeToolImage>& json_describe(json::Tag<RuntimeToolImage>) {
  static const json::Record<RuntimeToolImage> r("RuntimeToolImage", {
      json::field<&RuntimeToolImage::mime_type>("mime_type"),
      json::field<&RuntimeToolImage::data>("data"),
      json::field<&RuntimeToolImage::filename>("filename"),
  });
  return r;
}

}  // namespace edge::run_records

namespace edge::llm {

namespace json = base::json;

// The names are matched exactly, case included: User is refused.
const json::UnitEnum<MessageRole>& json_describe(json::Tag<MessageRole>) {
  static const json::UnitEnum<MessageRole> e("MessageRole", {"system", "user", "assistant", "tool"});
  return e;
}

const json::Record<MessageContentPart>& json_describe(json::Tag<MessageContentPart>) {
  static const json::Record<MessageContentPart> r("MessageContentPart", {
      json::field<&MessageContentPart::content_type>("content_type"),
      json::field<&MessageContentPart::content>("content"),
      json::field<&MessageContentPart::mime_type>("mime_type"),
      json::field<&MessageContentPart::metadata>("metadata"),
  });
  return r;
}

// No keys or names are listed because nothing in the JSON names the alternative; the form of the
// value decides it.
const json::Untagged<MessageContent>& json_describe(json::Tag<MessageContent>) {
  static const json::Untagged<MessageContent> u("MessageContent");
  return u;
}

// The arguments are a string holding the model's text, which is not parsed here, so text that is
// not JSON reads too.
const json::Record<ModelFunctionCall>& json_describe(json::Tag<ModelFunctionCall>) {
  static const json::Record<ModelFunctionCall> r("ModelFunctionCall", {
      json::field<&ModelFunctionCall::name>("name"),
      json::field<&ModelFunctionCall::arguments>("arguments"),
  });
  return r;
}

const json::Record<ModelToolCall>& json_describe(json::Tag<ModelToolCall>) {
  static const json::Record<ModelToolCall> r("ModelToolCall", {
      json::field<&ModelToolCall::id>("id"),
      json::field<&ModelToolCall::type>("type"),
      json::field<&ModelToolCall::function>("function"),
  });
  return r;
}

// The role stands first and is the one required member, so ["user"] is a complete message in the
// array form.
const json::Record<ModelMessage>& json_describe(json::Tag<ModelMessage>) {
  static const json::Record<ModelMessage> r("ModelMessage", {
      json::field<&ModelMessage::role>("role"),
      json::field<&ModelMessage::content>("content"),
      json::field<&ModelMessage::name>("name"),
      json::field<&ModelMessage::tool_call_id>("tool_call_id"),
      json::field<&ModelMessage::tool_calls>("tool_calls"),
      json::field<&ModelMessage::reasoning_content>("reasoning_content"),
  });
  return r;
}

// With strict last, an array may stop after parameters, at three values, but not before it.
const json::Record<ModelFunctionDefinition>& json_describe(json::Tag<ModelFunctionDefinition>) {
  static const json::Record<ModelFunctionDefinition> r("ModelFunctionDefinition", {
      json::field<&ModelFunctionDefinition::name>("name"),
      json::field<&ModelFunctionDefinition::description>("description"),
      // Any JSON value, null included; only a missing key is refused.
      json::field<&ModelFunctionDefinition::parameters>("parameters"),
      json::field<&ModelFunctionDefinition::strict>("strict"),
  });
  return r;
}

const json::Record<ModelToolDefinition>& json_describe(json::Tag<ModelToolDefinition>) {
  static const json::Record<ModelToolDefinition> r("ModelToolDefinition", {
      json::field<&ModelToolDefinition::type>("type"),
      json::field<&ModelToolDefinition::function>("function"),
  });
  return r;
}

}  // namespace edge::llm
