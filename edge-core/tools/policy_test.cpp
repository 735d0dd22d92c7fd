/*
 * Runs the policy against real folders, files and links in a temporary tree, since its answers
 * depend on what the file system resolves. The `PolicyTree` fixture builds the tree and a matching
 * set of folder grants; its tests cover the denylist's entries, the refusal codes, the canonical
 * results and the adding up of application grants. The `PolicyPaths` tests need no tree and
 * compare path texts and printed forms. Expected paths are built from the canonical `root`,
 * because the policy answers with canonical paths.
 */
#include "edge-core/tools/policy.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace edge::tools::policy {

// GoogleTest finds this by argument-dependent lookup, so it stands in the namespace of
// `PolicyDenial` and outside the unnamed one. Failed comparisons then show the printed denial
// instead of raw bytes.
void PrintTo(const PolicyDenial& denial, std::ostream* out) { *out << denial.display(); }

namespace {

namespace fs = std::filesystem;
using records::ApplicationGrant;
using records::ComputerCapability;
using records::FolderGrant;
using records::GrantSet;
using records::SandboxGrant;

// A small tree with the places the policy cares about:
//   home/           the profile folder (.ssh, .aws/sub, Notes/plan.txt)
//   node-config/ node-data/   the node's folders
//   Data/           granted for reading (sub/x.txt; links out, into .ssh and into Other)
//   Data2/x.txt     next to it, not granted
//   Other/          granted for reading and writing
//   WriteOnly/      granted for writing only
//   outside/        not granted
//   tools/          programs (app, a folder)
class PolicyTree : public ::testing::Test {
 protected:
  // `root` is made canonical at once: if the temporary folder were itself reached through a link,
  // the paths expected below would differ from those the policy returns.
  PolicyTree() : root(fs::canonical(tmp.path())) {
    // Folders come first, since the files and links below are placed inside them.
    for (auto d : {"home/.ssh", "home/.aws/sub", "home/Notes", "node-config", "node-data", "Data/sub", "Data2", "Other",
                   "WriteOnly", "outside", "tools/dir"}) {
      fs::create_directories(root / d);
    }
    for (auto f : {"home/.ssh/id_rsa", "home/.ssh/tool", "home/Notes/plan.txt", "node-config/node.json", "Data/sub/x.txt",
                   "Data2/x.txt", "outside/secret.txt", "tools/app"}) {
      test_support::write_text(root / f, "x");
    }
    fs::create_directory_symlink(root / "outside", root / "Data/out");
    fs::create_directory_symlink(root / "home/.ssh", root / "Data/to_ssh");
    // A relative target is read from the folder that holds the link, so "../Other" in Data leads
    // to Other beside it. The other links have absolute targets.
    fs::create_directory_symlink("../Other", root / "Data/to_other");
    fs::create_symlink(root / "tools/app", root / "tools/app-link");
    // Each grant is path, read, write. Data/to_other thus links from a folder that is readable
    // only into one that is also writable, which shows whose right counts.
    grants.folders = {{root / "Data", true, false}, {root / "Other", true, true}, {root / "WriteOnly", false, true}};
  }

  Denylist denylist() const { return Denylist::with_profile(root / "home", root / "node-config", root / "node-data"); }
  // Joins text and resolves nothing, so it can also name paths that do not exist or that pass
  // through a link.
  std::string at(std::string_view rel) const { return (root / rel).string(); }

  // Declared before `root`, because members are initialized in this order and `root` is computed
  // from it.
  test_support::TempDir tmp;
  fs::path root;
  GrantSet grants;
};

TEST_F(PolicyTree, DenylistEntriesInOrder) {
  // The profile folder is canonicalized (here through a link); the node's folders stay as given.
  fs::create_directory_symlink(root / "home", root / "home-link");
  // A relative configuration folder and a trailing slash on the data folder show that neither is
  // rewritten.
  const auto d = Denylist::with_profile(root / "home-link", "rel/config", root / "node-data/");
  const std::string home = at("home");
  const std::vector<fs::path> want = {
      home + "/.ssh",
      home + "/.gnupg",
      home + "/.aws",
      home + "/.azure",
      home + "/.config/gcloud",
      home + "/.kube",
      home + "/.netrc",
      home + "/.docker/config.json",
      home + "/.mozilla",
      home + "/.config/google-chrome",
      home + "/.config/chromium",
      home + "/.config/BraveSoftware",
      home + "/AppData/Local/Google/Chrome",
      home + "/AppData/Local/Microsoft/Edge",
      home + "/AppData/Roaming/Mozilla",
      home + "/.local/share/keyrings",
      "rel/config",
      at("node-data/"),
  };
  EXPECT_EQ(d.entries(), want);
  EXPECT_EQ(Denylist::with_profile("/", "c", "d").entries()[0], fs::path("/.ssh"));
  // A profile folder that cannot be resolved is kept as given, and the entries are still built
  // below it. Index 6 is ".netrc", counted from 0.
  EXPECT_EQ(Denylist::with_profile(root / "missing", "c", "d").entries()[6], root / "missing/.netrc");
}

TEST_F(PolicyTree, DenylistProfileFolderIsHome) {
  const char* saved = std::getenv("HOME");
  // Copied before the variable changes, since `setenv` may invalidate the text that `getenv`
  // pointed to.
  const std::string saved_home = saved ? saved : "";
  ::setenv("HOME", at("home").c_str(), 1);
  const auto d = Denylist::create(root / "node-config", root / "node-data");
  // Restored before the expectations, so that later tests in this process see the old value; a
  // variable that was unset becomes unset again.
  if (saved) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
  EXPECT_EQ(d.entries().front(), root / "home/.ssh");
  EXPECT_EQ(d.entries().back(), root / "node-data");
}

// A denial or its absence, for one table of every refusal code.
using Check = std::function<std::optional<PolicyDenial>()>;
// Drops the value of a success, so that checks returning a path, a grant or nothing fit one table.
template <class T>
std::optional<PolicyDenial> denial_of(const std::expected<T, PolicyDenial>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// A path that exists but cannot be resolved: the link makes its resolved form longer than the system allows
// (PATH_MAX), although the path itself and each link target are short enough to open.
fs::path unresolvable_path(const fs::path& root) {
  // Each name takes 201 bytes with its slash, so twelve make 2412. One run of twelve fits within
  // Linux's PATH_MAX of 4096, but two runs make 4824 and do not.
  const std::string name(200, 'n');
  fs::path deep = root / "deep";
  for (int i = 0; i < 12; ++i) deep /= name;
  fs::create_directories(deep);
  fs::create_directory_symlink(deep, root / "l");
  // The second run is created one name at a time relative to an open folder, so no call is handed
  // the overlong path.
  int dir = ::open(deep.c_str(), O_DIRECTORY | O_CLOEXEC);
  fs::path rel;
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(::mkdirat(dir, name.c_str(), 0700), 0);
    int next = ::openat(dir, name.c_str(), O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    // The descriptor moves one level down and the former one is closed, so just one stays open
    // between rounds.
    dir = next;
    rel /= name;
  }
  ::close(dir);
  // Through the link the first run shrinks to "l", so `stat` can open the path while `realpath`
  // would have to return both runs in full.
  return root / "l" / rel;
}

TEST_F(PolicyTree, EveryRefusalCode) {
  // The helpers below only build a check; it runs in the loop at the end. They refer to `d`,
  // `grants` and `granted`, which must live until then, but copy the path or set, which is a
  // parameter that ends with the helper's call.
  const auto d = denylist();
  const auto read = [&](fs::path p) -> Check {
    return [&, p] { return denial_of(check_path_access(d, grants.folders, p, AccessMode::read)); };
  };
  const auto write = [&](fs::path p) -> Check {
    return [&, p] { return denial_of(check_path_access(d, grants.folders, p, AccessMode::write)); };
  };
  const auto validate = [&](GrantSet set) -> Check { return [&, set] { return denial_of(validate_grants(d, set)); }; };
  const auto folder = [](fs::path p) { return GrantSet{{{p, true, true}}}; };
  // The set is filled by position: folders, overwrite flag, network list, applications, sandbox. A
  // new member in between would shift these values.
  const auto app = [](fs::path p) { return GrantSet{{}, false, {}, {{p, {ComputerCapability::observe_windows}}}}; };
  // The defaults lie inside both ranges, so a row that changes one limit can be refused for that
  // limit alone.
  const auto sandbox = [](fs::path p, std::uint32_t secs = 60, std::uint32_t mb = 256) {
    return GrantSet{{}, false, {}, {}, {{p, secs, mb}}};
  };
  // Used without `validate_grants`, which is sound here because `root` is canonical and tools/app
  // is a regular file, not a link.
  GrantSet granted;
  granted.sandbox = {{root / "tools/app", 30, 64}};
  granted.applications = {{root / "tools/app", {ComputerCapability::observe_windows}}};
  const auto run = [&](fs::path p) -> Check {
    return [&, p] { return denial_of(check_sandbox_executable(d, granted, p)); };
  };
  const auto window = [&](fs::path p, ComputerCapability c) -> Check {
    // Only the executable of this identity plays a part in the decision; the other values are
    // fillers.
    return [&, p, c] { return denial_of(check_application(d, granted, {"win32:1", "t", 1, p}, c)); };
  };
  const auto unresolvable = unresolvable_path(root);
  // The system's text for ENOENT, which the codes append after their colon.
  const std::string enoent = "No such file or directory";

  struct Case {
    const char* what;
    Check check;
    std::optional<PolicyDenial> want;  // none: allowed
  };
  // The path in a wanted denial shows how far a check came. "0 s" goes in as tools/app-link and is
  // reported as tools/app, since the program was resolved before its limits were tested; "missing
  // root" keeps the path it was given. In "first bad entry only" the sandbox limits are wrong too,
  // but folders are validated first. In "unresolvable ancestor" the file is missing and its parent
  // fails to resolve, so the parent's code comes back with the full path that was asked about.
  const Case cases[] = {
      // Validation, in the order the lists are checked.
      {"missing root", validate(folder(root / "nope")), PolicyDenial{"grant_root_invalid:" + enoent, at("nope")}},
      {"root differing in case", validate(folder(root / "data2")),
       PolicyDenial{"grant_root_invalid:" + enoent, at("data2")}},
      {"root is a file", validate(folder(root / "Data/sub/x.txt")),
       PolicyDenial{"grant_root_not_directory", at("Data/sub/x.txt")}},
      {"root below .aws", validate(folder(root / "home/.aws/sub")),
       PolicyDenial{"grant_root_denylisted", at("home/.aws/sub")}},
      {"root through a link into .ssh", validate(folder(root / "Data/to_ssh")),
       PolicyDenial{"grant_root_denylisted", at("home/.ssh")}},
      {"the whole profile folder", validate(folder(root / "home")), std::nullopt},
      {"missing program", validate(app(root / "tools/nope")),
       PolicyDenial{"application_grant_invalid:" + enoent, at("tools/nope")}},
      {"program is a folder", validate(app(root / "tools/dir")), PolicyDenial{"application_grant_not_file", at("tools/dir")}},
      {"program in .ssh", validate(app(root / "home/.ssh/tool")),
       PolicyDenial{"application_grant_denylisted", at("home/.ssh/tool")}},
      {"missing sandbox program", validate(sandbox(root / "tools/nope")),
       PolicyDenial{"sandbox_grant_invalid:" + enoent, at("tools/nope")}},
      {"sandbox program is a folder", validate(sandbox(root / "tools/dir")),
       PolicyDenial{"sandbox_grant_not_file", at("tools/dir")}},
      {"sandbox program in .ssh", validate(sandbox(root / "home/.ssh/tool")),
       PolicyDenial{"sandbox_grant_denylisted", at("home/.ssh/tool")}},
      {"0 s", validate(sandbox(root / "tools/app-link", 0)), PolicyDenial{"sandbox_runtime_out_of_range", at("tools/app")}},
      {"1 s", validate(sandbox(root / "tools/app", 1)), std::nullopt},
      {"3600 s", validate(sandbox(root / "tools/app", 3600)), std::nullopt},
      {"3601 s", validate(sandbox(root / "tools/app", 3601)), PolicyDenial{"sandbox_runtime_out_of_range", at("tools/app")}},
      {"15 MiB", validate(sandbox(root / "tools/app", 60, 15)), PolicyDenial{"sandbox_memory_out_of_range", at("tools/app")}},
      {"16 MiB", validate(sandbox(root / "tools/app", 60, 16)), std::nullopt},
      {"4096 MiB", validate(sandbox(root / "tools/app", 60, 4096)), std::nullopt},
      {"4097 MiB", validate(sandbox(root / "tools/app", 60, 4097)), PolicyDenial{"sandbox_memory_out_of_range", at("tools/app")}},
      {"first bad entry only", validate(GrantSet{{{root / "nope", true, false}}, false, {}, {}, {{root / "tools/app", 0, 1}}}),
       PolicyDenial{"grant_root_invalid:" + enoent, at("nope")}},

      // Path access.
      {"unresolvable", read(unresolvable), PolicyDenial{"canonicalize_failed:File name too long", unresolvable.string()}},
      {"unresolvable ancestor", read(unresolvable / "missing.txt"),
       PolicyDenial{"canonicalize_failed:File name too long", (unresolvable / "missing.txt").string()}},
      {"empty path", read(""), PolicyDenial{"no_parent", ""}},
      {"missing relative name", read("velmor-missing-name.txt"), PolicyDenial{"relative_path", "velmor-missing-name.txt"}},
      {"missing path ending in ..", read(root / "Data/missing/.."), PolicyDenial{"invalid_component", at("Data/missing/..")}},
      {"link from a granted folder into .ssh", read(root / "Data/to_ssh/id_rsa"),
       PolicyDenial{"denylist:" + at("home/.ssh"), at("home/.ssh/id_rsa")}},
      {"denylist ignores ASCII case", read(root / "home/.SSH/new"),
       PolicyDenial{"denylist:" + at("home/.ssh"), at("home/.SSH/new")}},
      {"the node's configuration", read(root / "node-config/node.json"),
       PolicyDenial{"denylist:" + at("node-config"), at("node-config/node.json")}},
      {"next to the root", read(root / "Data2/x.txt"), PolicyDenial{"no_grant:read", at("Data2/x.txt")}},
      {"a prefix of the root", read(root / "Dat"), PolicyDenial{"no_grant:read", at("Dat")}},
      {"above the root", read(root), PolicyDenial{"no_grant:read", root.string()}},
      {".. out of the root", read(root / "Data/../Data2/x.txt"), PolicyDenial{"no_grant:read", at("Data2/x.txt")}},
      {"link out of the root", read(root / "Data/out/secret.txt"), PolicyDenial{"no_grant:read", at("outside/secret.txt")}},
      {"root differing in case", read(root / "DATA/sub/x.txt"), PolicyDenial{"no_grant:read", at("DATA/sub/x.txt")}},
      {"write under a read grant", write(root / "Data/sub/x.txt"), PolicyDenial{"no_grant:write", at("Data/sub/x.txt")}},
      {"read under a write grant", read(root / "WriteOnly/f.txt"), PolicyDenial{"no_grant:read", at("WriteOnly/f.txt")}},
      {"the root", read(root / "Data"), std::nullopt},
      {"trailing slash", read(at("Data/sub/")), std::nullopt},
      {"link into another granted root", write(root / "Data/to_other/new.txt"), std::nullopt},

      // Sandbox programs.
      {"missing sandbox run", run(root / "tools/nope"),
       PolicyDenial{"sandbox_executable_invalid:" + enoent, at("tools/nope")}},
      {"sandbox run from .ssh", run(root / "home/.ssh/tool"), PolicyDenial{"sandbox_executable_denylisted", at("home/.ssh/tool")}},
      {"ungranted sandbox run", run(root / "Data/sub/x.txt"), PolicyDenial{"no_sandbox_grant", at("Data/sub/x.txt")}},
      {"granted through a link", run(root / "tools/app-link"), std::nullopt},

      // Applications.
      {"window of a missing program", window(root / "tools/gone", ComputerCapability::observe_windows),
       PolicyDenial{"window_identity_invalid:" + enoent, at("tools/gone")}},
      {"window of a program in .ssh", window(root / "home/.ssh/tool", ComputerCapability::observe_windows),
       PolicyDenial{"application_denylisted", at("home/.ssh/tool")}},
      {"capability not granted", window(root / "tools/app", ComputerCapability::pointer_click),
       PolicyDenial{"no_application_grant:pointer_click", at("tools/app")}},
      {"capability granted", window(root / "tools/app-link", ComputerCapability::observe_windows), std::nullopt},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide those after it; `what` tells which
  // row it was.
  for (const auto& c : cases) EXPECT_EQ(c.check(), c.want) << c.what;
}

TEST_F(PolicyTree, ValidatedSetIsCanonical) {
  GrantSet set;
  // The first root is a link with a trailing slash, the second contains a "." component; both must
  // come back resolved and in this order.
  set.folders = {{root / "Data/to_other/", false, true}, {root / "Data/./sub", true, false}};
  set.allow_overwrite = true;
  set.net_allowlist = {"example.com", "*.Example.org"};
  // The repeated capability must survive, as validation does not remove duplicates.
  set.applications = {{root / "tools/app-link", {ComputerCapability::type_text, ComputerCapability::type_text}}};
  // The lowest runtime and the highest memory limit, both still allowed.
  set.sandbox = {{root / "tools/app-link", 1, 4096}};
  const auto checked = validate_grants(denylist(), set);
  ASSERT_TRUE(checked) << checked.error().display();
  // Starts as a copy of the input, so whatever is not replaced below must come back unchanged,
  // including the capital letter in the network list.
  GrantSet want = set;
  want.folders = {{root / "Other", false, true}, {root / "Data/sub", true, false}};
  want.applications[0].executable = root / "tools/app";
  want.sandbox[0].executable = root / "tools/app";
  EXPECT_EQ(*checked, want);
}

TEST_F(PolicyTree, AccessGivesTheCanonicalPath) {
  const auto d = denylist();
  struct Case {
    fs::path path;
    AccessMode mode;
    fs::path want;
  };
  // The third path lacks three levels, so the recursion climbs to WriteOnly and appends all three
  // names. The last is writable although Data is not: it resolves to a path below Other, and the
  // grant of Other decides.
  const Case cases[] = {
      {root / "Data", AccessMode::read, root / "Data"},
      {root / "Data//sub/./x.txt", AccessMode::read, root / "Data/sub/x.txt"},
      {root / "WriteOnly/new1/new2/f.txt", AccessMode::write, root / "WriteOnly/new1/new2/f.txt"},
      {root / "Data/to_other/a/b.txt", AccessMode::write, root / "Other/a/b.txt"},
  };
  for (const auto& c : cases) {
    auto r = check_path_access(d, grants.folders, c.path, c.mode);
    // ASSERT, because the next line reads the value, which a denial does not have.
    ASSERT_TRUE(r) << c.path << ": " << r.error().display();
    EXPECT_EQ(*r, c.want);
  }
  // A link that changes after one check is followed afresh by the next.
  fs::remove(root / "Data/out");
  // The link led to outside, which no grant opens, and now leads to Other. The same `d` and grants
  // allow the write, so neither holds an earlier resolution.
  fs::create_directory_symlink(root / "Other", root / "Data/out");
  EXPECT_EQ(check_path_access(d, grants.folders, root / "Data/out/n.txt", AccessMode::write).value(),
            root / "Other/n.txt");
}

TEST_F(PolicyTree, ApplicationGrantsAddUpAndCompareExactly) {
  const auto d = denylist();
  GrantSet set;
  // tools/App does not exist and need not, as grants are compared by text alone. If case were
  // ignored, its `type_text` would reach the window of tools/app and the last expectation would
  // fail.
  set.applications = {{root / "tools/app", {ComputerCapability::observe_windows}},
                      {root / "tools/App", {ComputerCapability::type_text}},
                      {root / "tools/app", {ComputerCapability::pointer_click}}};
  // This executable must exist, because `check_application` resolves it before comparing.
  const computer::WindowIdentity window{"win32:1", "t", 1, root / "tools/app"};
  EXPECT_TRUE(check_application(d, set, window, ComputerCapability::observe_windows));
  EXPECT_TRUE(check_application(d, set, window, ComputerCapability::pointer_click));
  EXPECT_EQ(check_application(d, set, window, ComputerCapability::type_text).error().code, "no_application_grant:type_text");
}

TEST(PolicyPaths, Containment) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  };
  // `is_within` works on text alone, so these paths need not exist. "/srv/Dat" has as many
  // components as the root and fails on the last one. The two names with "pfel" differ only in the
  // case of a letter outside ASCII, which is two different byte sequences. "srv/Data" fails at
  // once, since its first component is "srv" and not "/".
  const Case cases[] = {
      {"/srv/Data", "/srv/Data", true},
      {"/srv/Data/x.txt", "/srv/Data", true},
      {"/srv/Data//sub/./x.txt", "/srv/Data/", true},
      {"/srv/Data2/x.txt", "/srv/Data", false},
      {"/srv/Dat", "/srv/Data", false},
      {"/srv/data/x.txt", "/srv/Data", false},
      {"/srv/\xc3\x84pfel", "/srv/\xc3\xa4pfel", false},
      {"/srv/Data/../x", "/srv/Data", true},  // ".." is a component like any other here
      {"srv/Data", "/srv", false},
      {"./a/b", "./a", true},
      {"/anything", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_within(c.path, c.root), c.within) << c.path << " in " << c.root;
  EXPECT_TRUE(same_path("/usr/bin/app", "/usr/bin/app"));
  EXPECT_FALSE(same_path("/usr/bin/App", "/usr/bin/app"));
  // A trailing slash makes a different text, so callers compare canonical paths, which carry none.
  EXPECT_FALSE(same_path("/usr/bin/app/", "/usr/bin/app"));
  // The first path matches despite ".SSH", since denylist comparison folds ASCII letters.
  // ".netrc2" is another component than ".netrc", not something below it.
  const fs::path entries[] = {"/home/u/.ssh", "/home/u/.netrc"};
  EXPECT_TRUE(is_denylisted(entries, "/home/u/.SSH/id"));
  EXPECT_TRUE(is_denylisted(entries, "/home/u/.netrc"));
  EXPECT_FALSE(is_denylisted(entries, "/home/u/.netrc2"));
}

TEST(PolicyPaths, PrintedForms) {
  EXPECT_EQ((PolicyDenial{"no_grant:write", "/home/u/plan.txt"}.display()), "denied (no_grant:write): /home/u/plan.txt");
  // The two bytes of "é" are valid UTF-8 and stay; the lone 0xFF is not and becomes U+FFFD,
  // written as EF BF BD.
  EXPECT_EQ(path_text("/srv/caf\xc3\xa9/\xff.txt"), "/srv/caf\xc3\xa9/\xef\xbf\xbd.txt");
}

}  // namespace
}  // namespace edge::tools::policy
