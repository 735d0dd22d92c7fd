/*
 * Builds a small permission table by hand and checks lookup, set expansion and the resolving of
 * capabilities against it. Helpers make the data and flatten expanded entries into text that is
 * easy to compare, and each test builds a table of its own. The expansion cases look at order,
 * repeats and loops; the resolve tests follow commands, origins and scopes into the result and
 * compare exact error texts.
 */
#include "platform/ui/permissions.hpp"

#include <gtest/gtest.h>

namespace platform::ui {
namespace {

PermissionEntry entry(std::string id, std::vector<std::string> allow, std::vector<std::string> deny = {}) {
  PermissionEntry e;
  e.identifier = std::move(id);
  e.allowed_commands = std::move(allow);
  e.denied_commands = std::move(deny);
  return e;
}

PermissionGroup group(std::vector<PermissionEntry> entries, std::vector<std::string> default_set) {
  PermissionGroup g;
  // Keys each entry by its own identifier, as the table expects; of two entries with one
  // identifier, emplace keeps the first.
  for (auto& e : entries) g.entries.emplace(e.identifier, e);
  g.default_set = PermissionBundle{"default", "", std::move(default_set)};
  return g;
}

// A small table with the shapes the framework uses: plain groups, an umbrella whose default set names the sets
// of other groups, a scope-only entry, and an entry with a scope of its own.
PermissionTable table() {
  PermissionTable t;
  t["core:a"] = group({entry("allow-one", {"one"}), entry("deny-one", {}, {"one"}), entry("allow-two", {"two"})},
                      {"allow-two", "allow-one"});
  t["core:b"] = group({entry("allow-three", {"three"})}, {"allow-three"});
  // `core:b:default` is listed twice on purpose: its entry must still come out once, at its first
  // place.
  t["core"] = group({}, {"core:b:default", "core:a:default", "core:b:default"});
  // Names no command, so its scope ends up with the group `opener`, while `scoped` below names one
  // and gets a scope key.
  auto urls = entry("allow-urls", {});
  urls.allowed_scope = std::vector<base::json::Value>{base::json::Object{{"url", "https://*"}}};
  auto scoped = entry("allow-scoped", {"scoped"});
  scoped.allowed_scope = std::vector<base::json::Value>{base::json::Object{{"path", "$HOME/*"}}};
  t["opener"] = group({entry("allow-open", {"open"}), urls, scoped}, {"allow-open", "allow-urls"});
  t["empty"] = group({entry("allow-x", {"x"})}, {});
  t["loop"] = group({}, {"loop:default"});
  t[std::string(kAppAclGroup)] = group({entry("allow-own", {"own"})}, {});
  // group() always fills in a default set, and this group is to show the case of having none.
  t[std::string(kAppAclGroup)].default_set.reset();
  return t;
}

std::vector<std::string> names(const std::vector<GrantedEntry>& entries) {
  std::vector<std::string> out;
  // An entry `allow-one` of group `core:a` becomes `core:a/allow-one`, so a comparison covers both
  // group and order.
  for (const auto& e : entries) out.push_back(std::string(e.group) + "/" + e.entry->identifier);
  return out;
}

TEST(PermissionTable, LooksUpGroupsEntriesAndSets) {
  const auto t = table();
  EXPECT_EQ(find_group(t, "nope"), nullptr);
  const auto* a = find_group(t, "core:a");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->entry("allow-one"), nullptr);
  EXPECT_EQ(a->entry("allow-one")->allowed_commands, std::vector<std::string>{"one"});
  // Entries and sets are looked up apart: `default` is no entry, and below `allow-one` is no set.
  EXPECT_EQ(a->entry("default"), nullptr);
  ASSERT_NE(a->set("default"), nullptr);
  EXPECT_EQ(a->set("allow-one"), nullptr);
  EXPECT_EQ(find_group(t, kAppAclGroup)->set("default"), nullptr);
}

TEST(PermissionTable, ExpandsSets) {
  const auto t = table();
  struct Case {
    std::string_view group, set;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      // The stored order of a set, not the entries' order.
      {"core:a", "default", {"core:a/allow-two", "core:a/allow-one"}},
      // Another group's set expands in place; a set named twice gives its entries once.
      {"core", "default", {"core:b/allow-three", "core:a/allow-two", "core:a/allow-one"}},
      {"empty", "default", {}},
  };
  for (const auto& c : cases) {
    const auto got = expand_set(t, c.group, c.set);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(names(*got), c.entries) << c.group;
  }
  EXPECT_EQ(expand_set(t, "core:a", "nope").error(), "permission set `core:a:nope` not found");
  EXPECT_EQ(expand_set(t, "loop", "default").error(), "permission set `loop:default` contains itself");
}

TEST(PermissionTable, ResolvesACapability) {
  const auto t = table();
  // `opener:default` brings in allow-open and allow-urls; the bare `allow-own` is looked up in the
  // application's group.
  Capability cap{{"main"}, {}, true, {"http://127.0.0.1:*", "http://*.localhost:*"}, {"opener:default", "allow-own"}};
  const auto r = resolve(t, cap);
  ASSERT_TRUE(r.has_value()) << r.error();
  std::vector<std::string> keys;
  for (const auto& [k, _] : r->allowed) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"own", "plugin:opener|open"}));
  const auto& grants = r->allowed.at("plugin:opener|open");
  // One grant for the local origin and one for each of the two remote patterns.
  ASSERT_EQ(grants.size(), 3u);
  EXPECT_FALSE(grants[0].remote.has_value());
  EXPECT_EQ(grants[1].remote->text(), "http://127.0.0.1:*");
  EXPECT_EQ(grants[2].remote->text(), "http://*.localhost:*");
  for (const auto& g : grants) {
    EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(g.webviews.empty());
    EXPECT_FALSE(g.scope_key.has_value());
  }
  EXPECT_TRUE(r->denied.empty());
  // allow-scoped is not part of the default set, so no entry reached here has both a command and a
  // scope.
  EXPECT_TRUE(r->scopes_by_key.empty());
  ASSERT_EQ(r->group_scopes.size(), 1u);
  EXPECT_EQ(r->group_scopes.at("opener").allowed,
            (std::vector<base::json::Value>{base::json::Object{{"url", "https://*"}}}));
}

TEST(PermissionTable, ResolvesDenialsAndOwnScopes) {
  const auto t = table();
  // The last colon splits `core:a:deny-one` into group `core:a` and entry `deny-one`. With local
  // off, the single remote pattern leaves one grant for each command.
  const auto r = resolve(t, Capability{{"*"}, {}, false, {"https://x.test"}, {"core:a:deny-one", "opener:allow-scoped"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->denied.count("plugin:core:a|one"), 1u);
  EXPECT_EQ(r->denied.at("plugin:core:a|one").size(), 1u);  // no local origin
  const auto& scoped = r->allowed.at("plugin:opener|scoped");
  ASSERT_EQ(scoped.size(), 1u);
  ASSERT_TRUE(scoped[0].scope_key.has_value());
  EXPECT_EQ(r->scopes_by_key.at(*scoped[0].scope_key).allowed.size(), 1u);
  // The only scope reached belongs to an entry that names a command, so it sits under that entry's
  // key and the group gets nothing.
  EXPECT_TRUE(r->group_scopes.empty());
}

TEST(PermissionTable, RefusesCapabilitiesThatNameNothing) {
  const auto t = table();
  struct Case {
    Capability cap;
    std::string error;
  };
  // Each capability has a single flaw, so the error can come from one place only. The bare
  // reference is reported with the application's group in front, and the last case has no
  // permissions, leaving just the pattern to fail.
  const Case cases[] = {
      {{{"main"}, {}, true, {}, {"nope:default"}}, "permission `nope:default` names no group"},
      {{{"main"}, {}, true, {}, {"opener:allow-nothing"}}, "permission `opener:allow-nothing` not found"},
      {{{"main"}, {}, true, {}, {"allow-nothing"}}, "permission `__app-acl__:allow-nothing` not found"},
      {{{"main"}, {}, true, {"127.0.0.1:*"}, {}}, "URL pattern `127.0.0.1:*` has no protocol"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(t, c.cap).error(), c.error);
}

}  // namespace
}  // namespace platform::ui
