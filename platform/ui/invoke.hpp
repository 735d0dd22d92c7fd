// What the application gives the invoke bridge: the permission check and the dispatcher of its own commands,
// and the texts the framework itself answers with.
#pragma once

#include "base/json/value.hpp"
#include "platform/ui/invoke_check.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::ui {

// One call that reached the dispatcher: the page passed the origin rule and the permission check.
struct InvokeRequest {
  std::string command;     // the command key as the page sent it
  base::json::Value args;  // the page's argument object
  std::string page_url;    // the document that called
  std::string window_label;
  std::string webview_label;
};

using InvokeResult = std::expected<base::json::Value, std::string>;

// Takes the one answer of a call: a JSON value, or an error text. Callable from any thread, exactly once; the
// layer carries the answer back to the page that is waiting for it. Dropping it unanswered answers the page
// with an error.
class InvokeResponder {
 public:
  virtual ~InvokeResponder() = default;
  virtual void reply(InvokeResult result) = 0;
};

// Runs on the main thread and must not wait: false when it does not know the command (the bridge then answers
// "Command {} not found"), else true, having kept the responder for its answer.
using InvokeDispatcher = std::function<bool(InvokeRequest request, std::shared_ptr<InvokeResponder> responder)>;

// Passes a call or answers with its refusal text.
using PermissionChecker = std::function<std::expected<void, std::string>(const InvokeCall& call)>;

// The checker over the application's resolved permission lists (check_invoke).
PermissionChecker permission_checker(std::shared_ptr<const ResolvedPermissions> permissions);

// The framework's own texts for a call whose arguments the command cannot take.
std::string missing_required_key(std::string_view command, std::string_view key);  // "command {} missing required key {}"
std::string invalid_args(std::string_view key, std::string_view command,
                         std::string_view reason);  // "invalid args `{}` for command `{}`: {}"
// What a page that may not reach the bridge is told where the backend can answer it at all.
inline constexpr std::string_view kNoBridge = "the invoke bridge is not available in this page";

}  // namespace platform::ui
