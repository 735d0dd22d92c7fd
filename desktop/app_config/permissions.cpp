/*
 * Expands compact lists of command names into the full permission table and states the one
 * capability resolved against it. Each base name becomes an allow entry and a deny entry holding
 * the same command, for the application's own commands and the framework's groups alike. The lists
 * are constant and live as long as the program, while the table is built anew on each call. An
 * entry in the table grants nothing by itself: only what the capability names, directly or through
 * a default set, ends up allowed.
 */
#include "desktop/app_config/permissions.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace desktop::app_config {
namespace {

namespace ui = platform::ui;

// Written as the commands are invoked, with underscores; the entry names are derived from them
// with dashes. A name added here gets its allow and deny entries automatically, but stays
// ungranted until the capability names it. The count and the order are both checked by the tests.
constexpr std::string_view kAppCommands[] = {
    "activity_recent", "agents_delete", "agents_list", "agents_save", "approval_decide", "approvals_pending",
    "audit_tail", "audit_verify", "chat_run", "denylist", "get_settings", "killswitch_get", "killswitch_set",
    "llm_test", "secret_delete", "secret_exists", "secret_set", "service_delete", "service_run_now",
    "service_save", "service_start", "service_stop", "services_list", "set_settings", "task_cancel", "task_run",
    "telegram_validate_token", "tools_catalog", "update_check", "update_install", "velmor_credits",
    "velmor_login", "velmor_logout", "velmor_me", "velmor_platform_agents",
};

// A framework group as its tables give it: the base names of its allow/deny pairs and its default set in
// stored order. For base name B the command is B with "-" read as "_", except where `command_of` says else.
struct GroupTable {
  // Key of the group in the table, and the prefix by which sets and capabilities refer to it, as
  // in "opener:default".
  std::string_view name;
  // Dashed names without the "allow-" or "deny-" prefix, which is added when the pair is made.
  std::vector<std::string_view> bases;
  // Names either entries of the same group, prefix included, or a whole set of another group, as
  // "core:path:default" does. The order is kept when the set is expanded, so it is part of the
  // data and not a matter of layout.
  std::vector<std::string_view> default_set;
};

// The layer's own version query follows its namespace: "ui-version", command `ui_version`.
const std::vector<GroupTable>& framework_tables() {
  // Built once, on the first call. The views point at string literals and stay valid for the whole
  // run. "core" has no commands of its own and only gathers the default sets of nine other groups;
  // "global-shortcut" has commands but an empty default set, so its default grants nothing. A name
  // in a default set needs a matching base in its group, with one exception: "allow-default-urls"
  // of the opener, which is added separately.
  static const std::vector<GroupTable> tables = {
      {"autostart", {"disable", "enable", "is-enabled"}, {"allow-enable", "allow-disable", "allow-is-enabled"}},
      {"core", {}, {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                    "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                    "core:tray:default"}},
      {"core:app",
       {"app-hide", "app-show", "bundle-type", "default-window-icon", "fetch-data-store-identifiers", "identifier",
        "name", "register-listener", "remove-data-store", "remove-listener", "set-app-theme", "set-dock-visibility",
        "supports-multiple-windows", "version", "ui-version"},
       {"allow-version", "allow-name", "allow-ui-version", "allow-identifier", "allow-bundle-type",
        "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
      {"core:event", {"emit", "emit-to", "listen", "unlisten"},
       {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image", {"from-bytes", "from-path", "new", "rgba", "size"},
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"append", "create-default", "get", "insert", "is-checked", "is-enabled", "items", "new", "popup", "prepend",
        "remove", "remove-at", "set-accelerator", "set-as-app-menu", "set-as-help-menu-for-nsapp",
        "set-as-window-menu", "set-as-windows-menu-for-nsapp", "set-checked", "set-enabled", "set-icon", "set-text",
        "text"},
       {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
        "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
        "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
        "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked", "allow-set-checked", "allow-set-icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is-absolute", "join", "normalize", "resolve", "resolve-directory"},
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
        "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"close"}, {"allow-close"}},
      {"core:tray",
       {"get-by-id", "new", "remove-by-id", "set-icon", "set-icon-as-template", "set-icon-with-as-template",
        "set-menu", "set-show-menu-on-left-click", "set-temp-dir-path", "set-title", "set-tooltip", "set-visible"},
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
        "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
        "allow-set-icon-as-template", "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
      {"core:webview",
       {"clear-all-browsing-data", "create-webview", "create-webview-window", "get-all-webviews",
        "internal-toggle-devtools", "print", "reparent", "set-webview-auto-resize", "set-webview-background-color",
        "set-webview-focus", "set-webview-position", "set-webview-size", "set-webview-zoom", "webview-close",
        "webview-hide", "webview-position", "webview-show", "webview-size"},
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
      {"core:window",
       {"activity-name", "available-monitors", "center", "close", "create", "current-monitor", "cursor-position",
        "destroy", "get-all-windows", "hide", "inner-position", "inner-size", "internal-toggle-maximize",
        "is-always-on-top", "is-closable", "is-decorated", "is-enabled", "is-focused", "is-fullscreen",
        "is-maximizable", "is-maximized", "is-minimizable", "is-minimized", "is-resizable", "is-visible", "maximize",
        "minimize", "monitor-from-point", "outer-position", "outer-size", "primary-monitor", "request-user-attention",
        "scale-factor", "scene-identifier", "set-always-on-bottom", "set-always-on-top", "set-background-color",
        "set-badge-count", "set-badge-label", "set-closable", "set-content-protected", "set-cursor-grab",
        "set-cursor-icon", "set-cursor-position", "set-cursor-visible", "set-decorations", "set-effects",
        "set-enabled", "set-focus", "set-focusable", "set-fullscreen", "set-icon", "set-ignore-cursor-events",
        "set-max-size", "set-maximizable", "set-min-size", "set-minimizable", "set-overlay-icon", "set-position",
        "set-progress-bar", "set-resizable", "set-shadow", "set-simple-fullscreen", "set-size",
        "set-size-constraints", "set-skip-taskbar", "set-theme", "set-title", "set-title-bar-style",
        "set-visible-on-all-workspaces", "show", "start-dragging", "start-resize-dragging", "theme", "title",
        "toggle-maximize", "unmaximize", "unminimize"},
       {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
        "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
        "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable",
        "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
        "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
        "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
        "allow-scene-identifier", "allow-internal-toggle-maximize"}},
      {"deep-link", {"get-current", "is-registered", "register", "unregister"}, {"allow-get-current"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}, {"allow-message", "allow-save", "allow-open"}},
      {"global-shortcut", {"is-registered", "register", "register-all", "unregister", "unregister-all"}, {}},
      {"opener", {"open-path", "open-url", "reveal-item-in-dir"},
       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"updater", {"check", "download", "download-and-install", "install"},
       {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };
  return tables;
}

// Gives the command an entry allows or denies, for example "reveal-item-in-dir" becomes
// "reveal_item_in_dir". The group matters only for the dialog: its ask, confirm and message
// entries all hold the one command "message", so the deny entry of any of them names the command
// the other two use.
std::string command_of(std::string_view group, std::string_view base) {
  // The dialog's ask and confirm are message dialogs.
  if (group == "dialog" && (base == "ask" || base == "confirm")) return "message";
  std::string command(base);
  std::replace(command.begin(), command.end(), '-', '_');
  return command;
}

// Sets just the identifier and the two command lists; description, platforms, version and scopes
// stay unset. A caller that needs a scope adds it to the returned entry.
ui::PermissionEntry entry(std::string identifier, std::vector<std::string> allowed, std::vector<std::string> denied) {
  ui::PermissionEntry e;
  e.identifier = std::move(identifier);
  e.allowed_commands = std::move(allowed);
  e.denied_commands = std::move(denied);
  return e;
}

// The allow and deny pair of one command.
void add_pair(ui::PermissionGroup& group, std::string_view base, const std::string& command) {
  // A string is needed because a literal cannot be joined to a string_view with +.
  const std::string b(base);
  // The key and the identifier inside the entry are the same text, a rule the tests check for the
  // whole table. One list holds the command and the other is empty, so an entry never both allows
  // and denies.
  group.entries.emplace("allow-" + b, entry("allow-" + b, {command}, {}));
  group.entries.emplace("deny-" + b, entry("deny-" + b, {}, {command}));
}

// Turns one compact table into a group. The number of entries is twice the number of bases, except
// for the opener, which has 3 * 2 + 1 = 7.
ui::PermissionGroup framework_group(const GroupTable& table) {
  ui::PermissionGroup group;
  for (const auto base : table.bases) add_pair(group, base, command_of(table.name, base));
  // The opener's default set names "allow-default-urls", which no base produces; without this
  // branch that name would have no entry behind it.
  if (table.name == "opener") {
    // The URLs the opener may open: a scope of the group, not of a command, and without a deny twin.
    auto urls = entry("allow-default-urls", {}, {});
    // Creates the empty list inside the optional, which has to exist before the loop can append to
    // it.
    urls.allowed_scope.emplace();
    for (const auto* url : {"mailto:*", "tel:*", "http://*", "https://*"})
      urls.allowed_scope->push_back(base::json::Object{{"url", url}});
    group.entries.emplace(urls.identifier, std::move(urls));
  }
  // Set for every framework group, even when the list is empty, so that "global-shortcut:default"
  // expands to nothing instead of being unknown. The views are copied into strings, and the
  // description is left empty.
  group.default_set = ui::PermissionBundle{"default", "", {table.default_set.begin(), table.default_set.end()}};
  return group;
}

}  // namespace

std::span<const std::string_view> app_commands() { return kAppCommands; }

platform::ui::PermissionTable permission_table() {
  ui::PermissionTable table;
  // The subscript creates the group. It gets no default set, so its entries can only be named one
  // by one.
  auto& own = table[std::string(ui::kAppAclGroup)];
  for (const auto command : kAppCommands) {
    std::string base(command);
    // The reverse of the change made for framework groups: "service_run_now" gives the entries
    // "allow-service-run-now" and "deny-service-run-now". The command itself is passed on
    // unchanged.
    std::replace(base.begin(), base.end(), '_', '-');
    add_pair(own, base, std::string(command));
  }
  for (const auto& t : framework_tables()) table.emplace(std::string(t.name), framework_group(t));
  return table;
}

platform::ui::Capability capability() {
  // Filled by position: windows, webviews (none), whether local pages are covered, remote origin
  // patterns, permissions. The set brings in open_url, reveal_item_in_dir and the URL scope, while
  // open_path stays ungranted. Both patterns are http with any port; the second wants exactly
  // three labels before localhost, so a.b.c.localhost matches and b.c.localhost does not.
  return {{"main"}, {}, true, {"http://127.0.0.1:*", "http://*.*.*.localhost:*"}, {"opener:default"}};
}

}  // namespace desktop::app_config
