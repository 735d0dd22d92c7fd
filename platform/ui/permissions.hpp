// The framework's permission table (groups of permission entries and named sets of them), the application's
// capability, and the resolved allow and deny lists that the invoke check consults.
#pragma once

#include "base/json/value.hpp"
#include "platform/ui/url_pattern.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

// The group of the application's own invoke commands. It sorts before every framework group; its commands are
// called by their bare names, a framework command as "plugin:" + group + "|" + command.
inline constexpr std::string_view kAppAclGroup = "__app-acl__";

struct PermissionEntry {
  std::string identifier;  // equal to the entry's key in its group
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<base::json::Value>> allowed_scope;
  std::optional<std::vector<base::json::Value>> denied_scope;
  std::optional<std::vector<std::string>> platforms;  // none: every platform
  std::optional<std::uint64_t> version;
};

// A named list of permission references, kept in the order given. A reference without a colon names an entry
// (or the default set) of the same group; "group:set" names a set of another group.
struct PermissionBundle {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionGroup {
  std::optional<PermissionBundle> default_set;
  std::map<std::string, PermissionEntry, std::less<>> entries;  // ascending byte order of the identifiers
  std::map<std::string, PermissionBundle, std::less<>> named_sets;
  std::optional<base::json::Value> global_scope_schema;

  const PermissionEntry* entry(std::string_view identifier) const;
  // "default" answers with the default set, any other identifier with a named set.
  const PermissionBundle* set(std::string_view identifier) const;
};

// Group name to group, ascending byte order of the names.
using PermissionTable = std::map<std::string, PermissionGroup, std::less<>>;

const PermissionGroup* find_group(const PermissionTable& table, std::string_view name);

// One entry reached by expanding a set, with the group that holds it.
struct GrantedEntry {
  std::string_view group;
  const PermissionEntry* entry;
};

// The entries a set stands for, in the order its references give them (nested sets expanded in place), each
// entry once. Fails naming the first reference that leads nowhere, or a set that contains itself.
std::expected<std::vector<GrantedEntry>, std::string> expand_set(const PermissionTable& table,
                                                                 std::string_view group,
                                                                 std::string_view set_identifier);

// What a capability grants: the windows and web views it applies to, the origins it is valid for (the
// framework's local origin and remote URL patterns), and its permission references ("group:identifier" for a
// framework group's entry or set, a bare identifier for the application's own group).
struct Capability {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;
};

struct CommandGrant {
  std::vector<std::string> windows;   // globs on the calling window's label
  std::vector<std::string> webviews;  // globs on the calling web view's label
  std::optional<UrlPattern> remote;   // none: the local origin
  std::optional<std::uint64_t> scope_key;
};

struct ScopeGrant {
  std::vector<base::json::Value> allowed;
  std::vector<base::json::Value> denied;
};

struct ResolvedPermissions {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::uint64_t, ScopeGrant> scopes_by_key;
  std::map<std::string, ScopeGrant, std::less<>> group_scopes;
  bool own_commands_checked = true;
};

// The key under which a group's command is granted and called.
std::string command_key(std::string_view group, std::string_view command);

// Resolves a capability against the table: every command of a granted entry gets one grant per origin (the
// local one first, then the remote patterns in order); scope entries of an entry that names no command go to
// its group's scope, those of one that does get a scope key of their own. Fails on a reference that names
// nothing and on a remote pattern that does not parse.
std::expected<ResolvedPermissions, std::string> resolve(const PermissionTable& table, const Capability& capability);

}  // namespace platform::ui
