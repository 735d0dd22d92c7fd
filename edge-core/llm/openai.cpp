/*
 * Speaks the chat-completions protocol: a request becomes a JSON body, is posted, and the reply is
 * turned back into content blocks. complete drives this, with build_request handing each message
 * to append_assistant or append_user by role, post_json sending the body and parse_response
 * reading the answer. The errors complete returns are those of post_json; an odd reply yields
 * fewer blocks or StopReason::Other instead.
 */
#include "edge-core/llm/openai.hpp"

#include <fmt/core.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace edge::llm {

using base::json::Array;
using base::json::Object;
using base::json::Value;

namespace {

constexpr const char* kVisualObservation = "Visual observation returned by tool call {}:";

// Passes null through, so lookups can be chained and one check at the end covers a missing link
// anywhere on the path.
const Value* member(const Value* v, std::string_view key) { return v ? v->find(key) : nullptr; }

// Null means either absent or not a string, which callers treat alike. The pointer refers into the
// value, so that must outlive its use.
const std::string* text_of(const Value* v) { return v && v->is_string() ? &v->as_string() : nullptr; }

// The image travels inline: media type image/png with data AAAA gives
// "data:image/png;base64,AAAA". The data must already be base64, as nothing is encoded here.
Value image_part(const ToolResultWithImage& block) {
  return Object{{"image_url", Object{{"detail", "auto"}, {"url", fmt::format("data:{};base64,{}", block.media_type,
                                                                               block.data)}}},
                {"type", "image_url"}};
}

// Folds all blocks into one message. Texts are concatenated without a separator and calls are
// gathered apart, so the order between a text and a call is lost. Other block types are skipped.
void append_assistant(Array& messages, const LlmMessage& message) {
  std::string text;
  Array calls;
  for (const auto& block : message.content) {
    if (const auto* t = std::get_if<Text>(&block)) {
      text += t->text;
    } else if (const auto* use = std::get_if<ToolUse>(&block)) {
      // The protocol wants the arguments as JSON text, so the input is written to a string here;
      // parse_response does the reverse.
      Object function{{"arguments", base::json::to_string(use->input)}, {"name", use->name}};
      calls.push_back(Object{{"function", std::move(function)}, {"id", use->id}, {"type", "function"}});
    }
  }
  // A turn with calls alone has null content rather than an empty string.
  Object out{{"content", text.empty() ? Value() : Value(std::move(text))}, {"role", "assistant"}};
  if (!calls.empty()) out.insert_or_assign("tool_calls", std::move(calls));
  messages.emplace_back(std::move(out));
}

// One message may yield several wire messages or none. Tool results are appended during the loop
// while texts and images are held back, so the tool messages directly follow the assistant turn
// that made the calls, wherever the texts stood among the blocks.
void append_user(Array& messages, const LlmMessage& message) {
  std::vector<std::string> texts;
  Array images;
  for (const auto& block : message.content) {
    if (const auto* t = std::get_if<Text>(&block)) {
      texts.push_back(t->text);
    } else if (const auto* result = std::get_if<ToolResult>(&block)) {
      messages.emplace_back(
          Object{{"content", result->content}, {"role", "tool"}, {"tool_call_id", result->tool_use_id}});
    } else if (const auto* image = std::get_if<ToolResultWithImage>(&block)) {
      messages.emplace_back(
          Object{{"content", image->content}, {"role", "tool"}, {"tool_call_id", image->tool_use_id}});
      // The tool message above carries just the text of the result. The image goes into the later
      // user message, with a caption naming the call it belongs to.
      images.push_back(openai::text_part(fmt::format(kVisualObservation, image->tool_use_id)));
      images.push_back(image_part(*image));
    }
  }
  // Images force the part-list form, with all texts first as separate parts. Without images the
  // texts become one plain string, joined by line feeds: "a" and "b" give "a\nb".
  if (!images.empty()) {
    Array parts;
    for (auto& t : texts) parts.push_back(openai::text_part(std::move(t)));
    for (auto& p : images) parts.push_back(std::move(p));
    messages.emplace_back(Object{{"content", std::move(parts)}, {"role", "user"}});
  } else if (!texts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += texts[i];
    }
    messages.emplace_back(Object{{"content", std::move(joined)}, {"role", "user"}});
  }
}

// Looks at the finish text alone, so a reply that holds tool calls but ends with "stop" is still
// EndTurn. A missing, non-string or unknown reason is Other.
StopReason stop_reason(const Value* finish) {
  const auto* text = text_of(finish);
  if (!text) return StopReason::Other;
  if (*text == "stop") return StopReason::EndTurn;
  if (*text == "tool_calls") return StopReason::ToolUse;
  if (*text == "length") return StopReason::MaxTokens;
  if (*text == "content_filter") return StopReason::Refusal;
  return StopReason::Other;
}

}  // namespace

OpenAiCompatClient::OpenAiCompatClient(OpenAiCompatAuth auth, std::string model, std::string base_url)
    : auth_(std::move(auth)), model_(std::move(model)), base_url_(std::move(base_url)), http_(http_client()) {}

// The coroutine starts when awaited and reads the request by reference, so the client and the
// request must stay alive until it completes.
boost::asio::awaitable<std::expected<LlmResponse, EdgeError>> OpenAiCompatClient::complete(
    const LlmRequest& request) const {
  const Value body = openai::build_request(model_, request);
  // Plain concatenation: a base URL ending in a slash gives a double slash in the path.
  const std::string url = base_url_ + "/chat/completions";
  base::net::Headers headers{{"content-type", "application/json"}};
  if (const auto* key = std::get_if<ApiKey>(&auth_)) headers.push_back({"authorization", "Bearer " + key->key});
  else headers.push_back({"cookie", "session=" + std::get<Session>(auth_).token});
  // Its key travels as Authorization or Cookie, which no redirect takes to another origin anyway.
  auto document = co_await post_json(http_, url, headers, {}, body, openai::kLabel);
  if (!document) co_return std::unexpected(std::move(document.error()));
  co_return openai::parse_response(*document);
}

namespace openai {

// Just an absent base URL selects the default; an empty string counts as given and is used as it
// is.
OpenAiCompatClient new_client(std::string key, std::string model, std::optional<std::string> base_url) {
  return OpenAiCompatClient(ApiKey{std::move(key)}, std::move(model),
                            base_url ? std::move(*base_url) : std::string(kOpenAiBaseUrl));
}

OpenAiCompatClient new_session_client(std::string session, std::string model, std::optional<std::string> base_url) {
  return OpenAiCompatClient(Session{std::move(session)}, std::move(model),
                            base_url ? std::move(*base_url) : std::string(kOpenAiBaseUrl));
}

Value text_part(std::string text) { return Object{{"text", std::move(text)}, {"type", "text"}}; }

Value convert_tools(const std::vector<llm::ToolDefinition>& tools) {
  Array out;
  for (const auto& tool : tools) {
    out.push_back(Object{
        {"function", Object{{"description", tool.description}, {"name", tool.name}, {"parameters", tool.parameters}}},
        {"type", "function"}});
  }
  return out;
}

// The system text becomes the first message, and is left out when empty. The tools member is
// likewise omitted when there are none, rather than sent as an empty array.
Value build_request(const std::string& model, const LlmRequest& request) {
  Array messages;
  if (!request.system.empty()) messages.push_back(Object{{"content", request.system}, {"role", "system"}});
  for (const auto& message : request.messages) {
    if (message.role == LlmRole::assistant) append_assistant(messages, message);
    else append_user(messages, message);
  }
  Object body{{"max_tokens", request.max_tokens}, {"messages", std::move(messages)}, {"model", model}};
  if (!request.tools.empty()) body.insert_or_assign("tools", convert_tools(request.tools));
  return body;
}

// Each level is checked before it is read, so a missing or mistyped member drops its own piece and
// the rest is still used. Text is placed before the tool calls.
LlmResponse parse_response(const Value& document) {
  LlmResponse out;
  const Value* choices = document.find("choices");
  const Value* choice = choices && choices->is_array() && !choices->as_array().empty() ? &choices->as_array()[0]
                                                                                       : nullptr;
  const Value* message = member(choice, "message");
  if (const auto* content = text_of(member(message, "content")); content && !content->empty())
    out.content.emplace_back(Text{*content});
  if (const Value* calls = member(message, "tool_calls"); calls && calls->is_array()) {
    for (const auto& call : calls->as_array()) {
      ToolUse use;
      if (const auto* id = text_of(call.find("id"))) use.id = *id;
      const Value* function = call.find("function");
      if (const auto* name = text_of(member(function, "name"))) use.name = *name;
      const auto* arguments = text_of(member(function, "arguments"));
      // Falls back twice: absent or non-string arguments are read as "{}", and text that does not
      // parse, such as "{oops", becomes an empty object. Valid JSON of another kind is kept, so
      // "[]" stays an array and the input need not be an object.
      auto input = base::json::parse(arguments ? std::string_view(*arguments) : std::string_view("{}"));
      use.input = input ? std::move(*input) : Value(Object{});
      out.content.emplace_back(std::move(use));
    }
  }
  out.stop_reason = stop_reason(member(choice, "finish_reason"));
  return out;
}

}  // namespace openai
}  // namespace edge::llm
