/*
 * Turns permission references into allow and deny lists keyed by command. resolve() parses the
 * remote patterns, sends the capability's references through one Expander, then writes the
 * commands and scopes of the gathered entries into the result; expand_set() uses an Expander for a
 * single set. Gathered entries point into the table, which must stay alive and unchanged while
 * they are in use, whereas the resolved lists hold copies. The first error ends the work without a
 * partial result.
 */
#include "platform/ui/permissions.hpp"

#include <algorithm>

namespace platform::ui {
namespace {

// "group:identifier" splits at its last colon, so that "core:window:default" names the set "default" of the
// group "core:window"; a bare identifier stays in the group it was written in.
std::pair<std::string_view, std::string_view> split_reference(std::string_view reference, std::string_view home) {
  const auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {home, reference};
  return {reference.substr(0, colon), reference.substr(colon + 1)};
}

std::string qualified(std::string_view group, std::string_view identifier) {
  return std::string(group) + ":" + std::string(identifier);
}

// Walks sets depth first and gathers their entries in `out`. It can take several references in a
// row, but not after a failure, which leaves names behind in `open`.
struct Expander {
  const PermissionTable& table;
  std::vector<GrantedEntry> out;
  std::vector<std::string> open;  // sets being expanded, to catch a set that contains itself

  std::expected<void, std::string> reference(std::string_view group_name, std::string_view identifier) {
    const auto* group = find_group(table, group_name);
    if (!group) return std::unexpected("permission `" + qualified(group_name, identifier) + "` names no group");
    // Entries are looked up before sets, so an entry hides a set of the same identifier in its
    // group.
    if (const auto* entry = group->entry(identifier)) {
      const bool seen = std::any_of(out.begin(), out.end(), [&](const GrantedEntry& g) {
        return g.group == group_name && g.entry == entry;
      });
      // The group name is taken from the table's own key, because group_name may view a string
      // that goes away before the gathered entries do.
      if (!seen) out.push_back({table.find(group_name)->first, entry});
      return {};
    }
    const auto* set = group->set(identifier);
    if (!set) return std::unexpected("permission `" + qualified(group_name, identifier) + "` not found");
    auto name = qualified(group_name, identifier);
    // Only sets still being expanded count here, so a set named twice side by side is no error.
    // `loop:default` referring to itself is still in `open` when its reference comes up, and
    // fails.
    if (std::find(open.begin(), open.end(), name) != open.end())
      return std::unexpected("permission set `" + name + "` contains itself");
    open.push_back(std::move(name));
    for (const auto& ref : set->permissions) {
      const auto [g, id] = split_reference(ref, group_name);
      if (auto r = reference(g, id); !r) return r;
    }
    open.pop_back();
    return {};
  }
};

}  // namespace

const PermissionEntry* PermissionGroup::entry(std::string_view identifier) const {
  const auto it = entries.find(identifier);
  return it == entries.end() ? nullptr : &it->second;
}

const PermissionBundle* PermissionGroup::set(std::string_view identifier) const {
  if (identifier == "default") return default_set ? &*default_set : nullptr;
  const auto it = named_sets.find(identifier);
  return it == named_sets.end() ? nullptr : &it->second;
}

const PermissionGroup* find_group(const PermissionTable& table, std::string_view name) {
  const auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

std::expected<std::vector<GrantedEntry>, std::string> expand_set(const PermissionTable& table,
                                                                 std::string_view group,
                                                                 std::string_view set_identifier) {
  const auto* g = find_group(table, group);
  // reference() would accept an entry's identifier as well; this guard refuses an identifier that
  // names no set.
  if (!g || !g->set(set_identifier))
    return std::unexpected("permission set `" + qualified(group, set_identifier) + "` not found");
  Expander e{table, {}, {}};
  if (auto r = e.reference(group, set_identifier); !r) return std::unexpected(r.error());
  return std::move(e.out);
}

std::string command_key(std::string_view group, std::string_view command) {
  if (group == kAppAclGroup) return std::string(command);
  return "plugin:" + std::string(group) + "|" + std::string(command);
}

std::expected<ResolvedPermissions, std::string> resolve(const PermissionTable& table, const Capability& capability) {
  std::vector<UrlPattern> remotes;
  // Patterns come first, so a bad one is reported ahead of a bad permission reference.
  for (const auto& text : capability.remote_urls) {
    auto pattern = UrlPattern::parse(text);
    if (!pattern) return std::unexpected(pattern.error());
    remotes.push_back(std::move(*pattern));
  }

  // Shared by all references, so an entry reached through two of them is granted once.
  Expander e{table, {}, {}};
  for (const auto& ref : capability.permissions) {
    const auto [group, id] = split_reference(ref, kAppAclGroup);
    if (auto r = e.reference(group, id); !r) return std::unexpected(r.error());
  }

  ResolvedPermissions out;
  const auto grants = [&](std::optional<std::uint64_t> scope_key) {
    std::vector<CommandGrant> list;
    // With local on and two remote patterns this gives three grants, all carrying the same scope
    // key; with local off and no patterns the list is empty.
    if (capability.local) list.push_back({capability.windows, capability.webviews, std::nullopt, scope_key});
    for (const auto& remote : remotes) list.push_back({capability.windows, capability.webviews, remote, scope_key});
    return list;
  };
  const auto add = [](auto& map, std::string key, std::vector<CommandGrant> list) {
    // Appends instead of assigning, since several entries may name the same command.
    auto& into = map[std::move(key)];
    into.insert(into.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  };
  for (const auto& [group, entry] : e.out) {
    const bool names_commands = !entry->allowed_commands.empty() || !entry->denied_commands.empty();
    const bool has_scope = entry->allowed_scope || entry->denied_scope;
    std::optional<std::uint64_t> scope_key;
    if (has_scope) {
      ScopeGrant* scope = nullptr;
      if (names_commands) {
        // Keys are not removed while resolving, so size plus one is unused: the first such entry
        // gets 1, the next 2. All commands of the entry share its key.
        scope_key = out.scopes_by_key.size() + 1;
        scope = &out.scopes_by_key[*scope_key];
      } else {
        // Without a command there is no grant to carry a key, so the scopes of such entries are
        // merged under their group's name.
        scope = &out.group_scopes[std::string(group)];
      }
      if (entry->allowed_scope)
        scope->allowed.insert(scope->allowed.end(), entry->allowed_scope->begin(), entry->allowed_scope->end());
      if (entry->denied_scope)
        scope->denied.insert(scope->denied.end(), entry->denied_scope->begin(), entry->denied_scope->end());
    }
    for (const auto& command : entry->allowed_commands) add(out.allowed, command_key(group, command), grants(scope_key));
    for (const auto& command : entry->denied_commands) add(out.denied, command_key(group, command), grants(scope_key));
  }
  return out;
}

}  // namespace platform::ui
