/*
 * Checks the permission table first as data and then by its effect. The early tests compare group
 * sizes, entry order, special cases and the expansion of default sets on one shared table. The
 * later ones build the full application context, look at the lists resolved from the capability,
 * and run single invocations through the check. Counts and names are written out by hand, so
 * adding a command or a base name means changing the numbers here too.
 */
#include "desktop/app_config/permissions.hpp"

#include "desktop/app_config/desktop_context.hpp"
#include "platform/ui/invoke_check.hpp"

#include <gtest/gtest.h>

namespace desktop::app_config {
namespace {

namespace ui = platform::ui;

// One table for the tests that only read it, built on first use.
const ui::PermissionTable& table() {
  static const auto t = permission_table();
  return t;
}

// Flattens granted entries to "group:identifier", such as "core:app:allow-version", keeping their
// order so that two expansions can be compared as plain lists.
std::vector<std::string> identifiers(const std::vector<ui::GrantedEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(std::string(e.group) + ":" + e.entry->identifier);
  return out;
}

TEST(AppPermissions, SeventeenGroupsWithTheirCounts) {
  // Listed in the order the table iterates. The own group leads because an underscore (0x5F) sorts
  // before the lowercase letters (from 0x61). A count is twice the number of base names, 2 * 35 =
  // 70 for the own group; the opener's 7 includes one entry without a deny twin, which makes the
  // total odd.
  const std::pair<std::string_view, std::size_t> groups[] = {
      {"__app-acl__", 70}, {"autostart", 6},       {"core", 0},        {"core:app", 30},       {"core:event", 8},
      {"core:image", 10},  {"core:menu", 44},      {"core:path", 16},  {"core:resources", 2},  {"core:tray", 24},
      {"core:webview", 36}, {"core:window", 156},  {"deep-link", 8},   {"dialog", 10},         {"global-shortcut", 10},
      {"opener", 7},       {"updater", 8},
  };
  // Fatal, because the loop advances the iterator once per expected group and would run past the
  // end of a smaller table.
  ASSERT_EQ(table().size(), std::size(groups));
  auto it = table().begin();
  std::size_t total = 0;
  for (const auto& [name, count] : groups) {
    EXPECT_EQ(it->first, name);
    EXPECT_EQ(it->second.entries.size(), count) << name;
    EXPECT_TRUE(it->second.named_sets.empty()) << name;
    EXPECT_FALSE(it->second.global_scope_schema.has_value()) << name;
    // The own group is the only one without a default set.
    EXPECT_EQ(it->second.default_set.has_value(), name != "__app-acl__") << name;
    if (it->second.default_set) {
      EXPECT_EQ(it->second.default_set->identifier, "default");
      EXPECT_EQ(it->second.default_set->description, "");
    }
    for (const auto& [id, entry] : it->second.entries) {
      EXPECT_EQ(entry.identifier, id);
      // None of these optional fields is used by the table; the line after it allows a scope on a
      // single entry, the opener's URL list.
      EXPECT_FALSE(entry.description || entry.platforms || entry.version || entry.denied_scope) << name << " " << id;
      EXPECT_EQ(entry.allowed_scope.has_value(), name == "opener" && id == "allow-default-urls") << id;
    }
    total += count;
    ++it;
  }
  EXPECT_EQ(total, 445u);
}

TEST(AppPermissions, OwnGroupListsAllowEntriesBeforeDenyEntries) {
  const auto& own = table().at("__app-acl__");
  const auto commands = app_commands();
  ASSERT_EQ(commands.size(), 35u);
  // The iterator runs through all 70 entries across both prefixes. The pairs are added as allow,
  // deny, allow, deny, but the group iterates by name, so 35 allow entries come before 35 deny
  // entries.
  auto it = own.entries.begin();
  for (const auto* prefix : {"allow-", "deny-"}) {
    for (const auto command : commands) {
      std::string base(command);
      std::replace(base.begin(), base.end(), '_', '-');
      // Fatal, since one missing or extra entry would shift every comparison after it.
      ASSERT_EQ(it->first, prefix + base);
      const std::vector<std::string> one{std::string(command)};
      // The first letter of the prefix tells which of the two lists must hold the command; the
      // other must be empty.
      EXPECT_EQ(it->second.allowed_commands, prefix[0] == 'a' ? one : std::vector<std::string>{});
      EXPECT_EQ(it->second.denied_commands, prefix[0] == 'd' ? one : std::vector<std::string>{});
      ++it;
    }
  }
  EXPECT_EQ(own.entry("allow-service-run-now")->allowed_commands, std::vector<std::string>{"service_run_now"});
}

// The places where the table is not simply one allow and one deny entry per command: the dialog's
// shared command, the opener's URL scope, and the core group made of other groups' sets.
TEST(AppPermissions, TheThreeDepartures) {
  const auto& dialog = table().at("dialog");
  for (const auto* id : {"allow-ask", "allow-confirm", "allow-message"})
    EXPECT_EQ(dialog.entry(id)->allowed_commands, std::vector<std::string>{"message"}) << id;
  for (const auto* id : {"deny-ask", "deny-confirm", "deny-message"})
    EXPECT_EQ(dialog.entry(id)->denied_commands, std::vector<std::string>{"message"}) << id;

  const auto* urls = table().at("opener").entry("allow-default-urls");
  ASSERT_NE(urls, nullptr);
  // With no command in it, this entry adds nothing to the allowed commands; it only contributes
  // URLs to the scope of its group.
  EXPECT_TRUE(urls->allowed_commands.empty() && urls->denied_commands.empty());
  std::vector<base::json::Value> want;
  for (const auto* url : {"mailto:*", "tel:*", "http://*", "https://*"}) want.push_back(base::json::Object{{"url", url}});
  EXPECT_EQ(*urls->allowed_scope, want);
  EXPECT_EQ(table().at("opener").entry("deny-default-urls"), nullptr);

  const auto& core = table().at("core");
  EXPECT_TRUE(core.entries.empty());
  EXPECT_EQ(core.default_set->permissions,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
}

TEST(AppPermissions, DefaultSetsExpandInStoredOrder) {
  // The umbrella's set is the nine core sets one after the other.
  std::vector<std::string> nine;
  // Has to follow the order of the core group's default set, because the joined list is compared
  // element by element with the expansion of that set.
  for (const auto* group : {"core:path", "core:event", "core:window", "core:webview", "core:app", "core:image",
                            "core:resources", "core:menu", "core:tray"}) {
    const auto part = ui::expand_set(table(), group, "default");
    ASSERT_TRUE(part.has_value());
    const auto ids = identifiers(*part);
    nine.insert(nine.end(), ids.begin(), ids.end());
  }
  const auto core = ui::expand_set(table(), "core", "default");
  ASSERT_TRUE(core.has_value()) << core.error();
  EXPECT_EQ(identifiers(*core), nine);
  // The sizes of the nine sets in loop order, 92 together. The sum catches an entry missing from
  // both sides, which the comparison above would not notice.
  EXPECT_EQ(nine.size(), 8u + 4 + 28 + 4 + 8 + 5 + 1 + 22 + 12);

  struct Case {
    std::string_view group;
    // The leading identifiers of the expansion, not necessarily all of them.
    std::vector<std::string> first;
  };
  const Case cases[] = {
      {"global-shortcut", {}},
      {"deep-link", {"deep-link:allow-get-current"}},
      {"opener", {"opener:allow-open-url", "opener:allow-reveal-item-in-dir", "opener:allow-default-urls"}},
      {"core:app", {"core:app:allow-version", "core:app:allow-name", "core:app:allow-ui-version"}},
      {"core:window", {"core:window:allow-get-all-windows", "core:window:allow-scale-factor"}},
      {"dialog", {"dialog:allow-message", "dialog:allow-save", "dialog:allow-open"}},
  };
  for (const auto& c : cases) {
    const auto got = ui::expand_set(table(), c.group, "default");
    ASSERT_TRUE(got.has_value()) << got.error();
    auto ids = identifiers(*got);
    // Cuts the expansion to the length of the expectation, so the 28 entries of core:window are
    // compared on their first two. Taking the smaller size keeps a too short expansion from being
    // padded with empty strings.
    ids.resize(std::min(ids.size(), c.first.size()));
    EXPECT_EQ(ids, c.first) << c.group;
  }
  EXPECT_EQ(table().at("core:app").entry("allow-ui-version")->allowed_commands, std::vector<std::string>{"ui_version"});
}

TEST(AppPermissions, SharedIdentifiersNameEntriesOfTheirOwnGroup) {
  // The holders are collected by walking the table, so the groups of each row must be in ascending
  // order.
  const std::pair<std::string_view, std::vector<std::string_view>> shared[] = {
      {"allow-close", {"core:resources", "core:window"}},
      {"allow-new", {"core:image", "core:menu", "core:tray"}},
      {"allow-set-icon", {"core:menu", "core:tray", "core:window"}},
      {"allow-is-enabled", {"autostart", "core:menu", "core:window"}},
      {"allow-register", {"deep-link", "global-shortcut"}},
  };
  for (const auto& [id, groups] : shared) {
    std::vector<std::string_view> holders;
    for (const auto& [name, group] : table())
      if (group.entry(id)) holders.push_back(name);
    EXPECT_EQ(holders, groups) << id;
  }
  // Each is its own entry: granting one group's grants nothing of the other.
  const auto r = ui::resolve(table(), {{"main"}, {}, true, {}, {"core:resources:allow-close"}}).value();
  EXPECT_EQ(r.allowed.count("plugin:core:resources|close"), 1u);
  EXPECT_EQ(r.allowed.count("plugin:core:window|close"), 0u);
}

TEST(AppPermissions, ResolvedListsGrantTheOpenerOnly) {
  // The permissions do not depend on the assets, so null will do. Going through the full context
  // rather than resolving directly also covers the flag set after resolving.
  const auto context = build_context(nullptr);
  const auto& r = context.permissions.resolved;
  std::vector<std::string> keys;
  for (const auto& [k, _] : r.allowed) keys.push_back(k);
  // Three permissions in the set but two keys: the URL entry has no command and appears under the
  // group scopes instead.
  EXPECT_EQ(keys, (std::vector<std::string>{"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}));
  for (const auto& [key, grants] : r.allowed) {
    // One grant for local pages and one for each remote pattern, in the capability's order; fatal
    // because the lines below index all three.
    ASSERT_EQ(grants.size(), 3u) << key;
    EXPECT_FALSE(grants[0].remote.has_value());
    EXPECT_EQ(grants[1].remote->text(), "http://127.0.0.1:*");
    EXPECT_EQ(grants[2].remote->text(), "http://*.*.*.localhost:*");
    for (const auto& g : grants) {
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(g.webviews.empty());
      // No granted entry carries both a command and a scope, so no grant points to a scope of its
      // own.
      EXPECT_FALSE(g.scope_key.has_value());
    }
  }
  EXPECT_TRUE(r.denied.empty());
  EXPECT_TRUE(r.scopes_by_key.empty());
  ASSERT_EQ(r.group_scopes.size(), 1u);
  const auto& opener = r.group_scopes.at("opener");
  EXPECT_EQ(opener.allowed, *table().at("opener").entry("allow-default-urls")->allowed_scope);
  EXPECT_TRUE(opener.denied.empty());
  EXPECT_TRUE(r.own_commands_checked);
  // The sixteen framework groups and the application's own.
  EXPECT_EQ(context.permissions.table.size(), 17u);
}

// Runs single invocations through the check, each with a command key, a window and a page URL. The
// refused rows mostly differ from a granted one in a single respect: another window, https instead
// of http, two labels or none before localhost, or a command outside the opener's default set. The
// accepted rows vary port, path, query and fragment, which do not affect the outcome.
TEST(AppPermissions, CheckTable) {
  const auto context = build_context(nullptr);
  const auto& r = context.permissions.resolved;
  struct Case {
    std::string_view key, window;
    std::optional<std::string_view> url;  // none: a page the layer serves itself
    bool pass;
  };
  std::vector<Case> cases = {
      {"plugin:opener|open_url", "main", std::nullopt, true},
      {"plugin:opener|open_url", "main", "http://127.0.0.1:43117/", true},
      {"plugin:opener|open_url", "main", "http://127.0.0.1:1/edge?x#y", true},
      {"plugin:opener|open_url", "main", "http://a.b.c.localhost:43117/frame", true},
      {"plugin:opener|reveal_item_in_dir", "main", "http://a.b.c.localhost:9/", true},
      {"plugin:opener|open_url", "computer-hud", std::nullopt, false},
      {"plugin:opener|open_url", "popup", "http://127.0.0.1:43117/", false},
      {"plugin:opener|open_url", "main", "https://127.0.0.1:43117/", false},
      {"plugin:opener|open_url", "main", "http://b.c.localhost:43117/", false},
      {"plugin:opener|open_url", "main", "http://localhost:43117/", false},
      {"plugin:opener|open_url", "main", "https://example.org/", false},
      {"plugin:opener|open_path", "main", std::nullopt, false},
      {"plugin:core:window|close", "main", std::nullopt, false},
      {"plugin:core:event|listen", "main", "http://127.0.0.1:43117/", false},
      {"plugin:dialog|message", "computer-hud", std::nullopt, false},
      {"plugin:core:app|ui_version", "main", std::nullopt, false},
      {"plugin:updater|check", "main", "http://127.0.0.1:43117/", false},
  };
  // Every own command, handled or not, from the main window's local and loopback pages.
  for (const auto command : app_commands()) {
    // Own commands have bare names without a "plugin:" prefix. They are refused because the
    // capability names none of them, even for the window and pages that may use the opener. With
    // two rows for each of 35 commands, 70 cases join the 17 above.
    cases.push_back({command, "main", std::nullopt, false});
    cases.push_back({command, "main", "http://127.0.0.1:5173/", false});
  }
  for (const auto& c : cases) {
    const auto got = ui::check_invoke(r, {c.key, c.window, c.window, c.url});
    const auto where = std::string(c.key) + " from " + std::string(c.window) + " " + std::string(c.url.value_or("(local)"));
    EXPECT_EQ(got.has_value(), c.pass) << where;
    if (!got) {
      // The exact text is checked; it names the command but neither the window nor the page.
      EXPECT_EQ(got.error(), "Command " + std::string(c.key) + " not allowed by ACL") << where;
    }
  }
}

}  // namespace
}  // namespace desktop::app_config
