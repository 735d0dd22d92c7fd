/*
 * Reads JSON messages of the Agent Client Protocol into the driver's own structures and builds the
 * permission outcome sent back. Lookups go mainly through two helpers that give null for a missing
 * key or a wrong type, so malformed input leads to a default, a skipped element or an empty list;
 * only a protocol version of 2 or more is a failure. Tool output is redacted while its events are
 * built, and assistant text goes out as it came. A permission request is parsed into options, one
 * is chosen, and the choice becomes the outcome. The sign-in hints, guarded by a mutex, are the
 * only state kept between calls.
 */
#include "edge-core/runtime_drivers/acp/acp.hpp"

#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whitespace.hpp"
#include "edge-core/bridges/mcp_bridge.hpp"
#include "edge-core/redact/redact.hpp"

namespace edge::personal_runtimes::acp {

namespace json = base::json;

namespace {

// Also null when `value` is not an object, so callers can go down nested keys without checking
// types first. The pointer refers into `value` and must not outlive it.
const json::Value* member(const json::Value& value, std::string_view key) {
  return value.is_object() ? value.find(key) : nullptr;
}

// A key of another type counts as absent, but an empty string is present and gives a non-null
// pointer, which matters where callers fall back on null.
const std::string* string_member(const json::Value& value, std::string_view key) {
  const auto* found = member(value, key);
  return found != nullptr && found->is_string() ? &found->as_string() : nullptr;
}

bool is_true(const json::Value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

std::string id_of(const json::Value& update) {
  const auto* id = string_member(update, "toolCallId");
  return id != nullptr ? *id : std::string();
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string join_block_texts(std::span<const json::Value> blocks) {
  std::string out;
  for (const auto& block : blocks) {
    const auto* text = block.find("text");
    if (text != nullptr && text->is_string()) out += text->as_string();
  }
  return out;
}

std::vector<std::string> read_initialize_fields(std::span<const json::Value> auth_methods) {
  std::vector<std::string> ids;
  for (const auto& method : auth_methods) {
    if (const auto* id = string_member(method, "id")) ids.push_back(*id);
  }
  return ids;
}

std::expected<AcpAgentInfo, ProviderFailure> parse_initialize_response(const json::Value& result) {
  AcpAgentInfo info;
  // Anything but an unsigned integer is ignored and the default of 1 stays: -3 and "2" both read
  // as 1, while 0 is kept.
  if (const auto* version = member(result, "protocolVersion");
      version != nullptr && version->kind() == json::Kind::unsigned_integer) {
    info.protocol_version = version->as_u64();
  }
  if (info.protocol_version >= 2) {
    return std::unexpected(
        ProviderFailure(ProviderErrorCode::protocol_mismatch,
                        fmt::format("runtime speaks ACP {}, this build speaks {}", info.protocol_version,
                                    kProtocolVersion)));
  }
  // Added even when the runtime announces nothing; the other capabilities have to be announced.
  info.capabilities.emplace(capability::kPromptText);
  if (const auto* agent = member(result, "agentCapabilities")) {
    if (is_true(member(*agent, "loadSession"))) info.capabilities.emplace(capability::kSessionLoad);
    if (const auto* prompt = member(*agent, "promptCapabilities")) {
      if (is_true(member(*prompt, "image"))) info.capabilities.emplace(capability::kPromptImage);
      if (is_true(member(*prompt, "embeddedContext"))) info.capabilities.emplace(capability::kEmbeddedContext);
    }
    // The key's presence is enough here, whatever its value: {"list":false} counts, unlike the
    // flags above, which need a JSON true.
    if (const auto* session = member(*agent, "sessionCapabilities"); session && member(*session, "list")) {
      info.capabilities.emplace(capability::kSessionList);
    }
  }
  if (const auto* methods = member(result, "authMethods"); methods != nullptr && methods->is_array()) {
    info.auth_method_ids = read_initialize_fields(methods->as_array());
  }
  if (const auto* meta = member(result, "_meta")) {
    if (const auto* id = string_member(*meta, "defaultAuthMethodId")) info.default_auth_method_id = *id;
    if (const auto* version = string_member(*meta, "agentVersion")) info.agent_version = *version;
  }
  return info;
}

bool is_authentication_failure(const ProviderFailure& failure) {
  switch (failure.code) {
    case ProviderErrorCode::authentication_required:
    case ProviderErrorCode::authentication_expired:
    case ProviderErrorCode::invalid_credentials: return true;
    default: break;
  }
  return base::text::to_ascii_lower(failure.message).find("authentication") != std::string::npos;
}

std::optional<std::string> content_block_text(const json::Value& value) {
  // A string text settles it even when empty: {"text":""} gives an empty string, while an array
  // whose blocks join to nothing gives none.
  if (const auto* text = string_member(value, "text")) return *text;
  if (value.is_array()) {
    std::string joined = join_block_texts(value.as_array());
    if (!joined.empty()) return joined;
  }
  return std::nullopt;
}

std::vector<std::string> read_content_fields(std::span<const json::Value> elements) {
  std::vector<std::string> texts;
  for (const auto& element : elements) {
    const auto* content = member(element, "content");
    if (content == nullptr) continue;
    if (auto text = content_block_text(*content)) texts.push_back(std::move(*text));
  }
  return texts;
}

std::string content_text(const json::Value& update) {
  const auto* content = member(update, "content");
  if (content == nullptr || !content->is_array()) return {};
  return join(read_content_fields(content->as_array()), "\n");
}

RiskClass tool_kind_risk(std::string_view kind) {
  if (kind == "read" || kind == "think" || kind == "search") return RiskClass::read;
  if (kind == "fetch") return RiskClass::network;
  if (kind == "execute") return RiskClass::execute;
  // A kind in another case, such as "Read", also ends here and so is not rated as a mere read.
  return RiskClass::write;
}

std::vector<std::string> read_session_update_fields(std::span<const json::Value> locations) {
  std::vector<std::string> paths;
  for (const auto& location : locations) {
    if (const auto* path = string_member(location, "path")) paths.push_back(*path);
  }
  return paths;
}

// Dispatches on the "sessionUpdate" string; a missing update or an unlisted kind gives an empty
// list, not an error. One notification can yield several events, and their order matters:
// requested before started, and a status event before the outputs and diffs of the same update.
std::vector<NormalizedProviderEvent> parse_session_update(const json::Value& params) {
  std::vector<NormalizedProviderEvent> out;
  const auto* u = member(params, "update");
  if (u == nullptr) return out;
  const auto* kind = string_member(*u, "sessionUpdate");
  if (kind == nullptr) return out;
  const auto* status = string_member(*u, "status");

  if (*kind == "agent_message_chunk" || *kind == "agent_thought_chunk") {
    const auto* content = member(*u, "content");
    auto text = content != nullptr ? content_block_text(*content) : std::nullopt;
    if (!text) return out;
    if (*kind == "agent_message_chunk") {
      out.push_back({events::AssistantTextDelta{std::move(*text)}});
    } else {
      out.push_back({events::ReasoningSummaryDelta{std::move(*text)}});
    }
  } else if (*kind == "tool_call") {
    const auto* title = string_member(*u, "title");
    const auto* tool_kind = string_member(*u, "kind");
    const auto* locations = member(*u, "locations");
    std::vector<std::string> paths;
    if (locations != nullptr && locations->is_array()) paths = read_session_update_fields(locations->as_array());
    // The paths are joined first and redacted as one string. A missing kind is rated write, like
    // an unknown one.
    out.push_back({events::ToolCallRequested{id_of(*u), title != nullptr ? *title : std::string("tool call"),
                                             redact::redact(join(paths, ", ")),
                                             tool_kind != nullptr ? tool_kind_risk(*tool_kind) : RiskClass::write}});
    if (status != nullptr && *status == "in_progress") out.push_back({events::ToolCallStarted{id_of(*u)}});
  } else if (*kind == "tool_call_update") {
    if (status != nullptr && (*status == "failed" || *status == "completed")) {
      // content_text ignores an element's "type", so the summary can hold text that the loop below
      // leaves out, and text that the loop does report appears in both places.
      out.push_back({events::ToolCallCompleted{id_of(*u), *status, redact::redact(content_text(*u))}});
    } else if (status != nullptr && *status == "in_progress") {
      out.push_back({events::ToolCallStarted{id_of(*u)}});
    }
    const auto* content = member(*u, "content");
    // Returns `out` rather than an empty list, to keep the status event pushed above.
    if (content == nullptr || !content->is_array()) return out;
    for (const auto& element : content->as_array()) {
      const auto* type = string_member(element, "type");
      if (type == nullptr) continue;
      if (*type == "diff") {
        const auto* path = string_member(element, "path");
        const auto* new_text = string_member(element, "newText");
        // A diff without a path still gives an event, with one empty file name. The patch field
        // carries the new text as sent, not a computed difference.
        out.push_back({events::FileDiffUpdated{{path != nullptr ? *path : std::string()},
                                               redact::redact(new_text != nullptr ? *new_text : std::string())}});
      } else if (*type == "content") {
        const auto* block = member(element, "content");
        if (auto text = block != nullptr ? content_block_text(*block) : std::nullopt) {
          out.push_back({events::ToolCallOutputDelta{id_of(*u), OutputStream::stdout_stream, redact::redact(*text)}});
        }
      }
    }
  }
  return out;
}

std::vector<PermissionOption> permission_options_from_value(std::span<const json::Value> options) {
  std::vector<PermissionOption> out;
  for (const auto& option : options) {
    const auto* id = string_member(option, "optionId");
    if (id == nullptr) continue;
    const auto* option_name = string_member(option, "name");
    const auto* kind = string_member(option, "kind");
    out.push_back({*id, option_name != nullptr ? *option_name : std::string("Allow"),
                   kind != nullptr ? std::optional<std::string>(*kind) : std::nullopt});
  }
  return out;
}

PermissionRequest parse_permission_request(const json::Value& params) {
  PermissionRequest request{"tool call", "tool call", RiskClass::write, {}};
  if (const auto* call = member(params, "toolCall")) {
    const auto* title = string_member(*call, "title");
    const auto* kind = string_member(*call, "kind");
    // A title wins by being a string, even an empty one; only without one does the kind name the
    // tool.
    if (title != nullptr) {
      request.tool = *title;
    } else if (kind != nullptr) {
      request.tool = *kind;
    }
    // Set first as the fallback. The first location's path replaces it, and later locations are
    // not looked at.
    request.target = request.tool;
    if (const auto* locations = member(*call, "locations");
        locations != nullptr && locations->is_array() && !locations->as_array().empty()) {
      if (const auto* path = string_member(locations->as_array().front(), "path")) request.target = *path;
    }
    if (kind != nullptr) request.risk = tool_kind_risk(*kind);
  }
  if (const auto* options = member(params, "options"); options != nullptr && options->is_array()) {
    request.options = permission_options_from_value(options->as_array());
  }
  return request;
}

std::optional<std::string> choose_permission_option(std::span<const PermissionOption> options, bool allowed) {
  // With a kind, finds the first option of exactly that kind. With nullopt, finds the first option
  // that has no kind at all, so one with another kind, such as "ask", is never picked.
  auto first_of = [&](std::optional<std::string_view> kind) -> std::optional<std::string> {
    for (const auto& option : options) {
      if (kind ? option.kind == *kind : !option.kind.has_value()) return option.option_id;
    }
    return std::nullopt;
  };
  if (allowed) {
    if (auto id = first_of("allow_once")) return id;
    if (auto id = first_of("allow_always")) return id;
    return first_of(std::nullopt);
  }
  // A refusal does not fall back to an option without a kind, since nothing says that such an
  // option refuses. The result is then none, which permission_outcome turns into "cancelled".
  if (auto id = first_of("reject_once")) return id;
  return first_of("reject_always");
}

json::Value permission_outcome(const std::optional<std::string>& option_id) {
  if (!option_id) return json::Object{{"outcome", json::Object{{"outcome", "cancelled"}}}};
  return json::Object{{"outcome", json::Object{{"optionId", *option_id}, {"outcome", "selected"}}}};
}

bool tool_name_matches(std::string_view candidate, std::span<const std::string> names) {
  const std::string_view trimmed = base::text::trim(candidate);
  if (trimmed.empty()) return false;
  const std::string bridged = fmt::format("{}__", bridges::mcp_bridge::kServerName);
  const std::string qualified = fmt::format("mcp__{}__", bridges::mcp_bridge::kServerName);
  for (const auto& name : names) {
    // An empty name would let the bare prefix "velmor__" match.
    if (name.empty()) continue;
    if (trimmed == name) return true;
    for (const std::string& prefix : {bridged, qualified}) {
      // The length test leaves no room between prefix and name: "velmor__x_web_search" has the
      // right start and end but is too long.
      if (trimmed.size() == prefix.size() + name.size() && trimmed.starts_with(prefix) && trimmed.ends_with(name)) {
        return true;
      }
    }
  }
  return false;
}

// Cuts at the ends only, so punctuation inside an address stays. The result is a view into the
// same storage and may be empty.
std::string_view trim_word_punctuation(std::string_view word) {
  auto punct = [](char c) { return c == '"' || c == '(' || c == ')' || c == ','; };
  while (!word.empty() && punct(word.front())) word.remove_prefix(1);
  while (!word.empty() && punct(word.back())) word.remove_suffix(1);
  return word;
}

namespace {

// The line's words, split at ASCII and Unicode white space.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = 0;
  while (i < line.size()) {
    // Decoding by code point lets wide spaces such as U+3000 split words too. Bytes that do not
    // decode stay in the word. The loop advances by step.len alone, so that must not be 0.
    const auto step = base::text::detail::next_utf8(line.substr(i));
    if (step.ok && base::text::is_white_space(step.cp)) {
      if (i > start) words.push_back(line.substr(start, i - start));
      start = i + step.len;
    }
    i += step.len;
  }
  // The last word has no white space after it to close it. The views point into `line` and must
  // not outlive it.
  if (line.size() > start) words.push_back(line.substr(start));
  return words;
}

// Wants 6 to 12 upper-case letters and digits with at least one letter; hyphens are allowed but
// not counted. "ABCD-1234" counts 8 and passes; "ABC12" counts 5 and "12345678" has no letter, so
// both fail.
bool is_user_code(std::string_view word) {
  std::size_t length = 0;
  bool letter = false;
  for (char c : word) {
    if (c == '-') continue;
    const bool upper = c >= 'A' && c <= 'Z';
    if (!upper && !(c >= '0' && c <= '9')) return false;
    letter = letter || upper;
    ++length;
  }
  return length >= 6 && length <= 12 && letter;
}

}  // namespace

void record_output_line(std::string_view line, LoginHints& hints) {
  std::optional<std::string> url;
  std::optional<std::string> code;
  for (std::string_view word : words_of(line)) {
    word = trim_word_punctuation(word);
    // A word that starts like an address is never tried as a code, even when an address was
    // already found.
    if (word.starts_with("https://") || word.starts_with("http://")) {
      if (!url) url = std::string(word);
    } else if (!code && is_user_code(word)) {
      code = std::string(word);
    }
  }
  // Taken after the scan, so it covers only the merge. Emptiness is checked under the lock, so an
  // earlier line's hint is not overwritten, and address and code may come from different lines.
  std::lock_guard lock(hints.mutex);
  if (!hints.url && url) hints.url = std::move(url);
  if (!hints.code && code) hints.code = std::move(code);
}

}  // namespace edge::personal_runtimes::acp
