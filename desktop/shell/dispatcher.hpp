// The invoke command dispatcher: the page's calls that passed the bridge's checks, matched by name to the
// desktop's command bodies, each run as a task of its own on the asynchronous runtime. The dispatcher itself
// only compares the name and hands the call over, so a slow command never holds up the event loop; the
// replies go back through the layer, which matches them to their calls whatever their order.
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

namespace base::rt {
class Runtime;
}

namespace desktop::shell {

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

// The desktop's command table, which the command handlers fill in.
CommandTable desktop_commands();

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

// What the layer supplies to every call besides its arguments.
struct CallContext {
  std::shared_ptr<platform::ui::Application> app;
  std::shared_ptr<state::EdgeState> state;  // the managed one
};

class Dispatcher {
 public:
  // Calls start their tasks on `runtime`; `context` is asked at each call.
  Dispatcher(CommandTable commands, base::rt::Runtime& runtime, std::function<CallContext()> context);

  // False for a name the table does not hold (the layer answers "Command {} not found"); else true, and the
  // command's task answers the responder.
  bool operator()(platform::ui::InvokeRequest request, std::shared_ptr<platform::ui::InvokeResponder> responder) const;

 private:
  std::shared_ptr<const CommandTable> commands_;
  base::rt::Runtime* runtime_;
  std::function<CallContext()> context_;
};

}  // namespace desktop::shell
