// What a command body of the window's invoke calls sees: the call with its arguments, the shared state and the
// application, and the readers of its arguments. The table that names the bodies is the commands'; the shell's
// dispatcher matches the page's calls to it.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/rt/task.hpp"
#include "desktop/state/edge_state.hpp"
#include "platform/ui/app.hpp"
#include "platform/ui/invoke.hpp"

namespace desktop::commands {

// One call as a command body sees it: the page's arguments, the shared state and the application.
struct CommandCall {
  std::string command;
  base::json::Value args;
  std::shared_ptr<state::EdgeState> state;
  std::shared_ptr<platform::ui::Application> app;
  // The call carried raw bytes instead of an argument object: every argument then fails.
  bool bytes_payload = false;
};

// A body answers the call's reply: its result as JSON (null when it has nothing to return), or an error text.
using CommandBody = std::function<base::rt::Task<platform::ui::InvokeResult>(CommandCall call)>;
// Exact, case-sensitive names.
using CommandTable = std::map<std::string, CommandBody, std::less<>>;

namespace detail {
std::string argument_error(const CommandCall& call, std::string_view key, std::string_view detail);
// "command {} expected a value for key {} but the IPC call used a bytes payload", inside argument_error.
std::string bytes_payload_error(const CommandCall& call, std::string_view key);
const base::json::Value* argument_value(const CommandCall& call, std::string_view key);
}  // namespace detail

// A required argument in its JSON form: a missing key or a value that does not convert fails with
// "invalid args `{key}` for command `{command}`: {detail}".
template <class T>
std::expected<T, std::string> argument(const CommandCall& call, std::string_view key) {
  if (call.bytes_payload) return std::unexpected(detail::bytes_payload_error(call, key));
  const base::json::Value* value = detail::argument_value(call, key);
  if (value == nullptr)
    return std::unexpected(detail::argument_error(call, key, platform::ui::missing_required_key(call.command, key)));
  auto read = base::json::from_value<T>(*value);
  if (!read) return std::unexpected(detail::argument_error(call, key, read.error().message));
  return std::move(*read);
}

// An optional argument: absent or null is none.
template <class T>
std::expected<std::optional<T>, std::string> optional_argument(const CommandCall& call, std::string_view key) {
  if (call.bytes_payload) return std::unexpected(detail::bytes_payload_error(call, key));
  const base::json::Value* value = detail::argument_value(call, key);
  if (value == nullptr || value->is_null()) return std::optional<T>();
  auto read = base::json::from_value<T>(*value);
  if (!read) return std::unexpected(detail::argument_error(call, key, read.error().message));
  return std::optional<T>(std::move(*read));
}

}  // namespace desktop::commands
