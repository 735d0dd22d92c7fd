/*
 * Decides whether a page's call may reach a command, by its key, its labels and its page URL.
 * check_invoke parses the URL once, and any_matches looks for a fitting grant under the command
 * key. A fitting deny grant outweighs any allow grant.
 */
#include "platform/ui/invoke_check.hpp"

#include <algorithm>

namespace platform::ui {
namespace {

bool grant_matches(const CommandGrant& grant, const InvokeCall& call, const std::optional<base::net::Url>& page) {
  const auto label_in = [](const std::vector<std::string>& globs, std::string_view label) {
    return std::any_of(globs.begin(), globs.end(), [&](const std::string& g) { return glob_match(g, label); });
  };
  // One matching label is enough, window or webview; a grant with both lists empty matches
  // nothing.
  if (!label_in(grant.windows, call.window_label) && !label_in(grant.webviews, call.webview_label)) return false;
  // Without a remote pattern a grant covers local calls only; with one it covers remote calls
  // only.
  if (!grant.remote) return !call.remote_url.has_value();
  return page && grant.remote->test(*page);
}

bool any_matches(const std::map<std::string, std::vector<CommandGrant>, std::less<>>& map, const InvokeCall& call,
                 const std::optional<base::net::Url>& page) {
  const auto it = map.find(call.command_key);
  if (it == map.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const CommandGrant& g) { return grant_matches(g, call, page); });
}

}  // namespace

std::string not_allowed_by_acl(std::string_view command_key) {
  return "Command " + std::string(command_key) + " not allowed by ACL";
}

std::string command_not_found(std::string_view command_key) {
  return "Command " + std::string(command_key) + " not found";
}

std::expected<void, std::string> check_invoke(const ResolvedPermissions& permissions, const InvokeCall& call) {
  const bool own = !call.command_key.starts_with("plugin:");
  // Local calls to own commands skip both lists, even the denied one, unless own_commands_checked
  // is set; plugin commands are looked up regardless.
  if (own && !call.remote_url && !permissions.own_commands_checked) return {};
  std::optional<base::net::Url> page;
  if (call.remote_url) {
    // A page whose URL does not parse matches no remote pattern.
    if (auto parsed = base::net::Url::parse(*call.remote_url)) page = std::move(*parsed);
  }
  if (!any_matches(permissions.allowed, call, page) || any_matches(permissions.denied, call, page))
    return std::unexpected(not_allowed_by_acl(call.command_key));
  return {};
}

}  // namespace platform::ui
