// The permission check that every call on the invoke bridge passes before it reaches a command.
#pragma once

#include "platform/ui/permissions.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ui {

// One call as the bridge sees it. A page is local when the layer serves it from its embedded asset table;
// any other page is remote and checked by its URL.
struct InvokeCall {
  std::string_view command_key;  // "plugin:<group>|<command>", or an own command's bare name
  std::string_view window_label;
  std::string_view webview_label;
  std::optional<std::string_view> remote_url;  // none: a local page
};

// The refusal texts of the bridge, with the command key in place.
std::string not_allowed_by_acl(std::string_view command_key);  // "Command {} not allowed by ACL"
std::string command_not_found(std::string_view command_key);   // "Command {} not found"

// Passes when `allowed` holds, under the call's key, a grant whose window (or web view) pattern matches the
// caller's label and whose origin matches the page, and no grant of `denied` matches it. There is no exempt
// command: the bridge's own commands are checked like any other. An own command from a local page skips the
// check only when own_commands_checked is off.
std::expected<void, std::string> check_invoke(const ResolvedPermissions& permissions, const InvokeCall& call);

}  // namespace platform::ui
