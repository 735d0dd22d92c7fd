// The readers and writers between the Codex app-server's JSON messages and our own records. All of them are
// pure: they take a value (and, for notifications, the method) and never fail. Values are read leniently: a
// member that is missing and a member of the wrong type are treated alike, each reader taking its default.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "edge-core/bridges/cloud_tool_executor.hpp"
#include "edge-core/personal_runtimes/events.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/personal_runtimes/runtime.hpp"

namespace edge::personal_runtimes::codex {

// One entry of the runtime's model list.
using CodexModel = RuntimeModel;

// How a turn ended, as the session pump hands it to the waiting turn. A failure wins over the flag.
struct TurnOutcome {
  std::optional<ProviderFailure> failure;
  bool interrupted = false;
  friend bool operator==(const TurnOutcome&, const TurnOutcome&) = default;
};

// The value at a JSON pointer such as "/error/message", or nullptr.
const base::json::Value* pointer(const base::json::Value& value, std::string_view path);

// The end of a turn: "turn/completed", or an "error" the runtime will not retry, as its turn id and outcome.
std::optional<std::pair<std::string, TurnOutcome>> parse_turn_completed(std::string_view method,
                                                                        const base::json::Value& params);

// A `codexErrorInfo` value (nullptr when absent) as the failure code it stands for.
ProviderErrorCode classify_error_info(const base::json::Value* info);

// The failure of a failed turn (or of an error notification): the code from "/error/codexErrorInfo", the
// message from "/error/message" or "the turn failed".
ProviderFailure turn_failure(const base::json::Value& turn);

// The windows of a rate-limit notification or read, sorted by id.
std::vector<UsageWindow> parse_rate_limits(const base::json::Value& params);

struct RateLimitWindow {
  // The window `window` ("primary" or "secondary") of one limit object, under the id "{label}_{window}".
  static std::optional<UsageWindow> deserialize(const base::json::Value& limit, std::string_view label,
                                                std::string_view window);
};

// The primary and then the secondary window of one limit object, those that can be read.
std::vector<UsageWindow> rate_limit_windows_from_value(const base::json::Value& limit, std::string_view label);

// The events one notification of a session stands for; most notifications stand for none.
std::vector<NormalizedProviderEvent> map_item_notification(std::string_view method, const base::json::Value& params);

// The `contentItems` answer of a cloud tool call: the text first, then each image with a type and data.
base::json::Value dynamic_tool_output(const bridges::CloudToolResult& result);

// One model-list entry: the id from `model` when present, else from `id`; it must be a text.
std::optional<CodexModel> deserialize_model(const base::json::Value& entry);
// The models of a `data` array that are not hidden and can be read, in order.
std::vector<CodexModel> models_from_value(std::span<const base::json::Value> entries);

// The text `path` of each element of a file change's `changes`, in order.
std::vector<std::string> read_item_fields(std::span<const base::json::Value> changes);

// Labels of an `account` object (nullptr or null when signed out).
std::optional<std::string> plan_label(const base::json::Value* account);
std::optional<std::string> account_label(const base::json::Value* account);

// A command value as text: a string as it is, an array's strings joined by spaces, anything else as JSON.
std::string command_text(const base::json::Value& value);

}  // namespace edge::personal_runtimes::codex
