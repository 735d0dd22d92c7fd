/*
 * Turns the Codex app-server's JSON notifications and replies into the program's own records, and
 * a cloud tool result back into JSON. parse_turn_completed recognises the messages that end a
 * turn, while map_item_notification turns progress messages into events; the two match different
 * method names, so no message yields a result from both. Failures run from the raw error info
 * through classify_error_info to turn_failure and into the turn's outcome. Nothing is remembered
 * between calls, so the started, output and completed events of one command are tied together only
 * by the item id each message carries.
 */
#include "edge-core/runtime_drivers/codex/events.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "edge-core/redact/redact.hpp"

namespace edge::personal_runtimes::codex {

namespace json = base::json;

namespace {

constexpr std::string_view kTurnFailed = "the turn failed";
// Stands in for a missing item id. Request, start, output and completion events share this one
// fallback, so a command whose messages all lack an id still has matching events.
constexpr std::string_view kDefaultItemId = "codex-item";

// The result points into `value`, so it must not outlive it. A null result covers both a missing
// member and one that is not a string.
const std::string* string_at(const json::Value& value, std::string_view key) {
  const json::Value* v = value.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

std::string text_or_empty(const json::Value& value, std::string_view key) {
  const std::string* s = string_at(value, key);
  return s != nullptr ? *s : std::string();
}

std::string item_id(const json::Value& holder, std::string_view key) {
  const std::string* s = string_at(holder, key);
  return s != nullptr ? *s : std::string(kDefaultItemId);
}

// The `changes` paths of a file-change item or notification.
std::vector<std::string> change_paths(const json::Value& holder) {
  // A missing or non-array `changes` gives an empty list, and the callers then emit no event.
  const json::Value* changes = holder.find("changes");
  if (changes == nullptr || !changes->is_array()) return {};
  return read_item_fields(changes->as_array());
}

// The whole seconds range of calendar dates the time library writes.
constexpr std::int64_t kMinUnixSecs = -8334632851200;  // -262143-01-01T00:00:00Z
constexpr std::int64_t kMaxUnixSecs = 8210298412799;   // +262142-12-31T23:59:59Z

// Only the two integer kinds are accepted; a number of another kind, a string or null gives no
// reset time. Value 1700000000 becomes that many whole seconds with a zero fraction.
std::optional<base::text::Timestamp> reset_time(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  std::int64_t secs = 0;
  if (value->kind() == json::Kind::unsigned_integer) {
    // This has to come before the cast: 18446744073709551615 would turn into -1, which lies inside
    // the range checked below and would pass as a moment just before 1970.
    if (value->as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    secs = static_cast<std::int64_t>(value->as_u64());
  } else if (value->kind() == json::Kind::signed_integer) {
    secs = value->as_i64();
  } else {
    return std::nullopt;
  }
  // Both bounds are themselves accepted.
  if (secs < kMinUnixSecs || secs > kMaxUnixSecs) return std::nullopt;
  return base::text::Timestamp{secs, 0};
}

NormalizedProviderEvent event(auto value) { return NormalizedProviderEvent{std::move(value)}; }

}  // namespace

// Walks one segment per round. For "/error/message" the first round looks up "error" and leaves
// "/message", the second looks up "message" and leaves nothing. An empty path returns `value`
// itself, and a path or remainder that does not start with '/' returns nullptr.
const json::Value* pointer(const json::Value& value, std::string_view path) {
  const json::Value* at = &value;
  while (!path.empty()) {
    if (path.front() != '/') return nullptr;
    path.remove_prefix(1);
    const auto end = path.find('/');
    at = at->find(path.substr(0, end));
    if (at == nullptr) return nullptr;
    // The slash stays at the front of the remainder because the next round checks for it.
    path = end == std::string_view::npos ? std::string_view() : path.substr(end);
  }
  return at;
}

// A string is matched by name, an object by the HTTP status inside one of its members. An unlisted
// string, an absent value or any other kind is an unknown provider error.
ProviderErrorCode classify_error_info(const json::Value* info) {
  using C = ProviderErrorCode;
  if (info == nullptr) return C::unknown_provider_error;
  if (info->is_string()) {
    const std::string& s = info->as_string();
    if (s == "unauthorized") return C::invalid_credentials;
    if (s == "sandboxError") return C::policy_denied;
    if (s == "serverOverloaded" || s == "internalServerError") return C::provider_unavailable;
    if (s == "usageLimitExceeded") return C::quota_exhausted;
    return C::unknown_provider_error;
  }
  if (!info->is_object()) return C::unknown_provider_error;
  // Members come in ascending key order; the first one that carries a status decides.
  for (const auto& [key, member] : info->as_object()) {
    const json::Value* status = member.find("httpStatusCode");
    // A member without an unsigned status is passed over, so a later member can still decide.
    if (status == nullptr || status->kind() != json::Kind::unsigned_integer) continue;
    const std::uint64_t code = status->as_u64();
    if (code == 401) return C::invalid_credentials;
    if (code == 403) return C::plan_not_eligible;
    if (code == 429) return C::rate_limited;
    if (code >= 500 && code <= 599) return C::provider_unavailable;
    // A status was found but has no mapping, for example 404. This ends the search, so later
    // members are not consulted.
    return C::unknown_provider_error;
  }
  // Reached when no member carried a usable status, which includes an empty object; that counts as
  // the provider being unavailable rather than as an unknown error.
  return C::provider_unavailable;
}

// Serves both a turn object and the params of an "error" notification, since the paths are
// relative and each holds its details under `error`.
ProviderFailure turn_failure(const json::Value& turn) {
  const ProviderErrorCode code = classify_error_info(pointer(turn, "/error/codexErrorInfo"));
  const json::Value* message = pointer(turn, "/error/message");
  return ProviderFailure(code, message != nullptr && message->is_string() ? std::string_view(message->as_string())
                                                                          : kTurnFailed);
}

// An id is required in both branches, because the outcome is handed on by turn id; without one the
// message is ignored.
std::optional<std::pair<std::string, TurnOutcome>> parse_turn_completed(std::string_view method,
                                                                        const json::Value& params) {
  if (method == "turn/completed") {
    const json::Value* turn = params.find("turn");
    if (turn == nullptr) return std::nullopt;
    const std::string* id = string_at(*turn, "id");
    if (id == nullptr) return std::nullopt;
    const std::string* status = string_at(*turn, "status");
    // A status other than "interrupted" or "failed", or none at all, leaves both fields at their
    // defaults, which reads as a normal end.
    TurnOutcome outcome;
    outcome.interrupted = status != nullptr && *status == "interrupted";
    if (status != nullptr && *status == "failed") outcome.failure = turn_failure(*turn);
    return std::pair{*id, std::move(outcome)};
  }
  if (method == "error") {
    const json::Value* retry = params.find("willRetry");
    // Only a boolean true keeps the turn open. A missing `willRetry` or one of another type lets
    // the error end the turn.
    if (retry != nullptr && retry->is_bool() && retry->as_bool()) return std::nullopt;
    const std::string* id = string_at(params, "turnId");
    if (id == nullptr) return std::nullopt;
    return std::pair{*id, TurnOutcome{turn_failure(params), false}};
  }
  return std::nullopt;
}

std::optional<UsageWindow> RateLimitWindow::deserialize(const json::Value& limit, std::string_view label,
                                                        std::string_view window) {
  const json::Value* w = limit.find(window);
  if (w == nullptr || w->is_null()) return std::nullopt;
  const json::Value* used = w->find("usedPercent");
  // `usedPercent` is the one member a window cannot do without; the duration and the reset time
  // may be absent and are then left unset.
  if (used == nullptr || !used->is_number()) return std::nullopt;
  UsageWindow out;
  // Label "codex" and window "primary" give "codex_primary".
  out.id = fmt::format("{}_{}", label, window);
  out.used_percent = used->number_as_double();
  if (const json::Value* mins = w->find("windowDurationMins");
      mins != nullptr && mins->kind() == json::Kind::unsigned_integer) {
    out.window_duration_mins = mins->as_u64();
  }
  out.resets_at = reset_time(w->find("resetsAt"));
  return out;
}

std::vector<UsageWindow> rate_limit_windows_from_value(const json::Value& limit, std::string_view label) {
  std::vector<UsageWindow> out;
  for (std::string_view window : {"primary", "secondary"}) {
    if (auto w = RateLimitWindow::deserialize(limit, label, window)) out.push_back(std::move(*w));
  }
  return out;
}

std::vector<UsageWindow> parse_rate_limits(const json::Value& params) {
  std::vector<UsageWindow> out;
  if (const json::Value* by_id = params.find("rateLimitsByLimitId"); by_id != nullptr && by_id->is_object()) {
    for (const auto& [key, limit] : by_id->as_object()) {
      const std::string* name = string_at(limit, "limitName");
      // A limit without a `limitName` is labelled by its key in the map.
      auto windows = rate_limit_windows_from_value(limit, name != nullptr ? *name : key);
      std::move(windows.begin(), windows.end(), std::back_inserter(out));
    }
  }
  // The single `rateLimits` object is also used when the map is present but none of its windows
  // could be read, not just when the map is missing. Its label is the name, else the id, else
  // "codex".
  if (out.empty()) {
    if (const json::Value* limits = params.find("rateLimits")) {
      std::string label = "codex";
      if (const std::string* name = string_at(*limits, "limitName")) {
        label = *name;
      } else if (const std::string* id = string_at(*limits, "limitId")) {
        label = *id;
      }
      out = rate_limit_windows_from_value(*limits, label);
    }
  }
  // Labels may come from `limitName`, so key order does not guarantee id order. Two limits with
  // the same name yield equal ids; both are kept, and the stable sort leaves them in the order
  // they were read.
  std::stable_sort(out.begin(), out.end(), [](const UsageWindow& a, const UsageWindow& b) { return a.id < b.id; });
  return out;
}

std::vector<NormalizedProviderEvent> map_item_notification(std::string_view method, const json::Value& params) {
  std::vector<NormalizedProviderEvent> out;
  const json::Value* item = params.find("item");
  const std::string* type = item != nullptr ? string_at(*item, "type") : nullptr;
  // A true result also proves `item` is not null, since `type` is only set from an existing item.
  // The branches below rely on this when they dereference `item`.
  const auto is = [&](std::string_view t) { return type != nullptr && *type == t; };

  if (method == "item/started") {
    if (is("commandExecution")) {
      const std::string id = item_id(*item, "id");
      // One "item/started" message yields both events with the same id, the request ahead of the
      // start.
      out.push_back(event(events::ToolCallRequested{id, "run command", redact::redact(text_or_empty(*item, "command")),
                                                    RiskClass::execute}));
      out.push_back(event(events::ToolCallStarted{id}));
    }
  } else if (method == "item/completed") {
    if (is("commandExecution")) {
      const std::string* status = string_at(*item, "status");
      out.push_back(event(events::ToolCallCompleted{item_id(*item, "id"), status != nullptr ? *status : "completed",
                                                    redact::redact(text_or_empty(*item, "aggregatedOutput"))}));
    } else if (is("fileChange")) {
      if (auto files = change_paths(*item); !files.empty()) {
        out.push_back(event(events::FileDiffUpdated{std::move(files), "patch applied"}));
      }
    }
  } else if (method == "item/fileChange/patchUpdated") {
    // Here `changes` sits directly in the params, not inside an `item`.
    if (auto files = change_paths(params); !files.empty()) {
      out.push_back(event(events::FileDiffUpdated{std::move(files), "patch updated"}));
    }
  } else if (method == "turn/diff/updated") {
    // The file list is left empty because this message is read only for its diff text, and the
    // event is sent even when `diff` is missing.
    out.push_back(event(events::FileDiffUpdated{{}, redact::redact(text_or_empty(params, "diff"))}));
  } else if (method == "item/agentMessage/delta") {
    out.push_back(event(events::AssistantTextDelta{text_or_empty(params, "delta")}));
  } else if (method == "item/reasoning/summaryTextDelta") {
    out.push_back(event(events::ReasoningSummaryDelta{text_or_empty(params, "delta")}));
  } else if (method == "item/commandExecution/outputDelta") {
    out.push_back(event(events::ToolCallOutputDelta{item_id(params, "itemId"), OutputStream::stdout_stream,
                                                    redact::redact(text_or_empty(params, "delta"))}));
  } else if (method == "account/rateLimits/updated") {
    if (auto windows = parse_rate_limits(params); !windows.empty()) {
      out.push_back(event(events::QuotaUpdated{std::move(windows)}));
    }
  }
  return out;
}

// The text item is written even when the content is empty, so the array has at least one element.
json::Value dynamic_tool_output(const bridges::CloudToolResult& result) {
  json::Array items;
  items.emplace_back(json::Object{{"text", result.content}, {"type", "inputText"}});
  for (const auto& image : result.images) {
    if (image.mime_type.empty() || image.data.empty()) continue;
    // The data is inserted as it stands, so it must already be base64. Type "image/png" gives
    // "data:image/png;base64," followed by the data.
    items.emplace_back(json::Object{{"imageUrl", fmt::format("data:{};base64,{}", image.mime_type, image.data)},
                                    {"type", "inputImage"}});
  }
  return json::Value(std::move(items));
}

std::optional<CodexModel> deserialize_model(const json::Value& entry) {
  const json::Value* id = entry.find("model");
  if (id == nullptr) id = entry.find("id");
  // `id` is consulted only when `model` is absent; a `model` that is present but not a string
  // drops the entry.
  if (id == nullptr || !id->is_string()) return std::nullopt;
  CodexModel model;
  model.id = id->as_string();
  const std::string* display = string_at(entry, "displayName");
  // Without a display name the model is shown under its id.
  model.display_name = display != nullptr ? *display : model.id;
  const json::Value* is_default = entry.find("isDefault");
  model.is_default = is_default != nullptr && is_default->is_bool() && is_default->as_bool();
  return model;
}

std::vector<CodexModel> models_from_value(std::span<const json::Value> entries) {
  std::vector<CodexModel> out;
  for (const auto& entry : entries) {
    const json::Value* hidden = entry.find("hidden");
    // Only a boolean true hides an entry.
    if (hidden != nullptr && hidden->is_bool() && hidden->as_bool()) continue;
    if (auto model = deserialize_model(entry)) out.push_back(std::move(*model));
  }
  return out;
}

std::vector<std::string> read_item_fields(std::span<const json::Value> changes) {
  std::vector<std::string> out;
  for (const auto& change : changes) {
    // Elements without a string `path` are skipped and repeated paths are kept, so positions need
    // not match those in `changes`.
    if (const std::string* path = string_at(change, "path")) out.push_back(*path);
  }
  return out;
}

std::optional<std::string> plan_label(const json::Value* account) {
  if (account == nullptr) return std::nullopt;
  const std::string* type = string_at(*account, "type");
  // Only "chatgpt" accounts have a plan label.
  if (type == nullptr || *type != "chatgpt") return std::nullopt;
  const std::string* plan = string_at(*account, "planType");
  return plan != nullptr ? std::optional<std::string>(*plan) : std::nullopt;
}

std::optional<std::string> account_label(const json::Value* account) {
  if (account == nullptr) return std::nullopt;
  const std::string* type = string_at(*account, "type");
  if (type == nullptr) return std::nullopt;
  if (*type == "apiKey") return "API key";
  if (*type == "amazonBedrock") return "Amazon Bedrock";
  if (*type == "chatgpt") {
    const std::string* email = string_at(*account, "email");
    // A "chatgpt" account without an email has no label, just like an account of an unlisted type.
    return email != nullptr ? std::optional<std::string>(*email) : std::nullopt;
  }
  return std::nullopt;
}

std::string command_text(const json::Value& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& part : value.as_array()) {
      // Other kinds are dropped without leaving a gap: ["git", 1, "log"] gives "git log".
      if (!part.is_string()) continue;
      // The flag, not the length of `out`, decides on the space, so an empty first string still
      // counts as a part: ["", "x"] gives " x". Parts are not quoted, so the text is for display
      // and cannot be split back reliably.
      if (!first) out += ' ';
      out += part.as_string();
      first = false;
    }
    return out;
  }
  return json::to_string(value);
}

}  // namespace edge::personal_runtimes::codex
