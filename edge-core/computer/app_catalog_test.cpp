/*
 * Checks the application catalog from its small text rules up to the complete list that a caller
 * receives. Short builders make the expected entries, so results are compared as whole values and
 * a stray title or process id fails a test as surely as a wrong path. The scanning tests put real
 * programs in a temporary folder, because registry and desktop entries count only when the file
 * they name exists. From there entries pass through insert_entry, which settles duplicates, and
 * finish, which sorts, filters and caps. The tests share no state: maps, trees, folders and fake
 * desktops are built anew where they are used.
 */
#include "edge-core/computer/app_catalog.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "edge-core/computer/windows.hpp"
#include "platform/computer/fake_desktop.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace edge::computer::app_catalog {
namespace {

namespace fs = std::filesystem;
using platform::computer::FakeDesktop;
using platform::computer::FakeWindow;
using platform::computer::Rect;

// Title and process id are left unset rather than empty or zero, since entries are compared member
// by member and an unset optional differs from one that holds "".
AppCatalogEntry installed(std::string executable, std::string name) {
  return AppCatalogEntry{std::move(executable), std::move(name), "installed", std::nullopt, std::nullopt};
}

// Name and title are separate arguments because they can differ: a window titled "Budget" of
// EXCEL.EXE is shown under a name that joins stem and title.
AppCatalogEntry running(std::string executable, std::string name, std::string title, std::uint32_t pid) {
  return AppCatalogEntry{std::move(executable), std::move(name), "running", std::move(title), pid};
}

// The window id can be the same for all windows here, since a catalog entry has no member that
// would carry it.
WindowIdentity window(std::string executable, std::string title, std::uint32_t pid = 10) {
  return WindowIdentity{"win32:1", std::move(title), pid, std::move(executable)};
}

// A file with the executable bit, and the folders above it.
void make_program(const fs::path& path, std::string_view content = "#!/bin/sh\n") {
  fs::create_directories(path.parent_path());
  // The file has to exist before chmod can set its mode. The desktop entry scan skips a program
  // without the executable bit, so leaving the mode out would empty its results.
  test_support::write_text(path, content);
  ::chmod(path.c_str(), 0755);
}

// The map is moved into the returned function, which therefore owns its values and may outlive the
// caller's. A variable set to "" yields an empty string, not nullopt, and the expansion test
// depends on that difference. The transparent std::less<> lets find take a string_view without
// building a string.
Environment env_of(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A trailing "/" or "/." is passed over, so "/opt/app/." is still named "app", while ".." gives no
// name at all. The split is at the last dot: "a.tar.gz" becomes "a.tar" and "gz". "tool." has an
// empty extension, which is not the same as the absent one of "gedit".
TEST(AppCatalogPaths, NamesStemsAndExtensions) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> name, stem, ext;
  };
  const Case cases[] = {
      {"/usr/bin/gedit", "gedit", "gedit", std::nullopt},
      {"/opt/Foo/Foo.EXE", "Foo.EXE", "Foo", "EXE"},
      {"/opt/a.tar.gz", "a.tar.gz", "a.tar", "gz"},
      {"/home/u/.bashrc", ".bashrc", ".bashrc", std::nullopt},
      {"/opt/tool.", "tool.", "tool", ""},
      {"/opt/app/", "app", "app", std::nullopt},
      {"/opt/app/.", "app", "app", std::nullopt},
      {"/opt/..", std::nullopt, std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"relative.exe", "relative.exe", "relative", "exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_name(c.path), c.name) << c.path;
    EXPECT_EQ(file_stem(c.path), c.stem) << c.path;
    EXPECT_EQ(extension(c.path), c.ext) << c.path;
  }
}

// The whole file name has to match, not a part of it: "bash.real" and "shell" pass although they
// contain listed names, and "CMD.EXE" is caught because case is ignored. "/opt/.." is not denied,
// having no name to compare; insert_entry drops it by a separate rule.
TEST(AppCatalogDenylist, ShellsAndThisApplicationAreNeverListed) {
  struct Case {
    std::string_view executable;
    bool denied;
  };
  const Case cases[] = {
      {"/c/Windows/explorer.exe", true}, {"/c/Windows/System32/CMD.EXE", true},
      {"/opt/Velmor Desktop.exe", true}, {"/opt/velmor/velmor-desktop.exe", true},
      {"/usr/bin/bash", true},           {"/bin/sh", true},
      {"/usr/bin/Xorg", true},           {"/usr/bin/Xvfb", true},
      {"/usr/bin/openbox", true},        {"/usr/bin/gnome-shell", true},
      {"/usr/libexec/gnome-terminal-server", true},
      {"/usr/local/bin/velmor-desktop", true},
      {"/usr/bin/gedit", false},         {"/usr/bin/bash.real", false},
      {"/usr/bin/shell", false},         {"/opt/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_denylisted(c.executable), c.denied) << c.executable;

  // insert_entry applies the denylist itself, to running and installed entries alike, so the
  // scanners may hand over shells and only the editor is left of these three.
  CatalogMap map;
  insert_entry(map, running("/usr/bin/bash", "bash", "user@host: ~", 5));
  insert_entry(map, installed("/c/Windows/System32/CMD.EXE", "Command Prompt"));
  insert_entry(map, installed("/usr/bin/gedit", "Text Editor"));
  ASSERT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.contains("/usr/bin/gedit"));
}

TEST(AppCatalogInsert, OneEntryPerExecutable) {
  CatalogMap map;
  // Two windows of one program: the longer display name; on equal lengths the first.
  insert_entry(map, running("/usr/bin/editor", "Editor", "Editor", 1));
  // Fourteen bytes beat the six of "Editor". The entry is replaced as a whole, so the title and
  // process id 2 come along with the longer name.
  insert_entry(map, running("/usr/bin/editor", "notes - Editor", "notes - Editor", 2));
  // Also fourteen bytes, so there is no longer name and process id 2 stays. Replacing on equal
  // length would make the result depend on the last window listed.
  insert_entry(map, running("/usr/bin/editor", "other - Editor", "other - Editor", 3));
  // Installed after running: the running entry stays.
  insert_entry(map, installed("/usr/bin/editor", "Text Editor Deluxe Edition"));
  // Of two installed entries the first added wins; a later running one replaces it.
  insert_entry(map, installed("/opt/app/app", "First"));
  // Length decides only between running entries; between two installed ones the longer name gains
  // nothing.
  insert_entry(map, installed("/opt/app/app", "Second, longer"));
  insert_entry(map, installed("/opt/viewer", "Viewer"));
  // "v" is shorter than "Viewer" and still wins, because running against installed is decided
  // before any lengths are compared.
  insert_entry(map, running("/opt/viewer", "v", "v", 9));
  // The key is the trimmed text byte for byte: case and separators count.
  insert_entry(map, installed("  /opt/app/app  ", "Padded"));
  insert_entry(map, installed("/opt/App/app", "Other case"));
  insert_entry(map, installed("/opt/app\\app", "Backslash"));
  // Nothing to key or no file name: dropped.
  insert_entry(map, installed("   ", "Blank"));
  insert_entry(map, installed("/opt/..", "Parent"));

  // Five keys remain: the editor, /opt/app/app, /opt/viewer, /opt/App/app and the spelling with a
  // backslash. "Padded" trims to the second key and loses to "First"; the blank and the ".."
  // entries add nothing.
  ASSERT_EQ(map.size(), 5u);
  EXPECT_EQ(map.at("/usr/bin/editor"), running("/usr/bin/editor", "notes - Editor", "notes - Editor", 2));
  EXPECT_EQ(map.at("/opt/app/app"), installed("/opt/app/app", "First"));
  EXPECT_EQ(map.at("/opt/viewer"), running("/opt/viewer", "v", "v", 9));
  EXPECT_EQ(map.at("/opt/App/app").display_name, "Other case");
  EXPECT_EQ(map.at("/opt/app\\app").display_name, "Backslash");
}

// A title that already contains the stem, ignoring case, is the name by itself: "notes.txt -
// Notepad" contains "notepad". Otherwise stem and title are joined by a dash, and a blank title
// leaves the stem alone. Where the path has no stem, as "/", or one that is not valid UTF-8,
// kFallbackName takes its place.
TEST(AppCatalogRunning, DisplayNameFromTitleAndStem) {
  struct Case {
    std::string_view executable, title, display_name;
  };
  const Case cases[] = {
      {"/usr/bin/notepad", "notes.txt - Notepad", "notes.txt - Notepad"},
      {"/opt/office/EXCEL.EXE", "Budget", "EXCEL \u2014 Budget"},
      {"/usr/bin/gedit", "   ", "gedit"},
      {"/usr/bin/gedit", "", "gedit"},
      {"/", "Root", "Application \u2014 Root"},
      {"/opt/\xff\xfe.bin", "Raw", "Application \u2014 Raw"},
  };
  for (const auto& c : cases) {
    const auto e = running_entry(window(std::string(c.executable), std::string(c.title), 321));
    EXPECT_EQ(e.display_name, c.display_name) << c.executable;
    EXPECT_EQ(e.source, "running");
    // The title is kept as given even when blank, so "" is a present value here and not an absent
    // one.
    EXPECT_EQ(e.window_title, std::string(c.title));
    EXPECT_EQ(e.process_id, 321u);
    EXPECT_EQ(e.executable, c.executable);
  }
}

TEST(AppCatalogFinish, SortsFiltersAndCaps) {
  CatalogMap map;
  insert_entry(map, installed("/usr/bin/zeta", "zeta"));
  insert_entry(map, installed("/usr/bin/alpha", "Alpha"));
  insert_entry(map, installed("/usr/bin/alp", "alp"));
  insert_entry(map, running("/opt/Report/viewer", "Viewer", "Quarterly numbers", 4));
  insert_entry(map, running("/opt/beta", "beta", "beta", 5));
  const auto names = [](const std::vector<AppCatalogEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.display_name);
    return out;
  };
  using V = std::vector<std::string>;
  // finish takes the map by value, so passing it by name copies it and the same entries serve all
  // the queries below. "Viewer" precedes "alp" because running entries come first, and "alp"
  // precedes "Alpha" as the shorter of two texts that agree without case.
  EXPECT_EQ(names(finish(map, std::nullopt)), (V{"beta", "Viewer", "alp", "Alpha", "zeta"}));
  EXPECT_EQ(names(finish(map, "   ")), (V{"beta", "Viewer", "alp", "Alpha", "zeta"}));
  // The query is trimmed and lower-cased before it is compared; with its blanks kept, " ALP "
  // would match nothing.
  EXPECT_EQ(names(finish(map, " ALP ")), (V{"alp", "Alpha"}));
  // By the executable's path, lower-cased, and by a running entry's window title.
  EXPECT_EQ(names(finish(map, "REPORT")), (V{"Viewer"}));
  EXPECT_EQ(names(finish(map, "quarterly")), (V{"Viewer"}));
  EXPECT_EQ(names(finish(map, "nothing like it")), V{});

  // The cap has to come after the sort. Of 450 entries the 10 running ones lead although "zz run"
  // sorts last by name, which leaves 390 places for App 000 to App 389. The three-digit padding
  // makes text order equal to number order.
  CatalogMap many;
  for (int i = 0; i < 440; ++i) insert_entry(many, installed(fmt::format("/opt/app{:03}", i), fmt::format("App {:03}", i)));
  for (int i = 0; i < 10; ++i) {
    insert_entry(many, running(fmt::format("/opt/run{}", i), fmt::format("zz run {}", i), "t", 100 + i));
  }
  const auto capped = finish(std::move(many), std::nullopt);
  ASSERT_EQ(capped.size(), kMaxEntries);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(capped[i].source, "running") << i;
  EXPECT_EQ(capped[10].display_name, "App 000");
  EXPECT_EQ(capped.back().display_name, "App 389");
}

// The exact text is compared, so the order of the members is fixed as well, and an absent member
// must be missing altogether rather than written as null.
TEST(AppCatalogEntry, SerializesWithoutAbsentMembers) {
  EXPECT_EQ(base::json::to_string(running("/usr/bin/a", "A", "T", 7).serialize()),
            R"({"display_name":"A","executable":"/usr/bin/a","process_id":7,"source":"running","window_title":"T"})");
  EXPECT_EQ(base::json::to_string(installed("/usr/bin/a", "A").serialize()),
            R"({"display_name":"A","executable":"/usr/bin/a","source":"installed"})");
}

// In "%NOPE%B%" the second "%" closes the unset name and is not used again to open "%B%";
// otherwise the result would be "%NOPEbee". "%%" holds an empty name, which is not set, so it
// stays. EMPTY is set to nothing and therefore vanishes, giving "ab".
TEST(AppCatalogEnvironment, ExpandsSetVariablesOnly) {
  const auto env = env_of({{"ROOT", "/data"}, {"EMPTY", ""}, {"B", "bee"}});
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"%ROOT%/bin/app.exe", "/data/bin/app.exe"},
      {"%ROOT%%ROOT%", "/data/data"},
      {"%NOPE%/x", "%NOPE%/x"},
      {"%", "%"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"a%EMPTY%b", "ab"},
      {"%NOPE%B%", "%NOPE%B%"},
      {"%ROOT", "%ROOT"},
      {"x%B%y%ROOT%", "xbeey/data"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_environment(c.in, env), c.out) << c.in;
  // A result that does not fit the expansion buffer leaves the text as it was.
  const auto big = env_of({{"BIG", std::string(32767, 'x')}});
  // This is the edge of the limit: 32,767 characters are still expanded, and one more, the "!"
  // below, makes the whole text come back unexpanded instead of cut short.
  EXPECT_EQ(expand_environment("%BIG%", big).size(), 32767u);
  EXPECT_EQ(expand_environment("%BIG%!", big), "%BIG%!");
}

TEST(AppCatalogRegistry, ReadsTextValuesOnly) {
  registry::Tree tree;
  auto& key = tree.create(registry::Hive::local_machine, "SOFTWARE\\Test");
  key.set_value("Plain", registry::text_value("C:\\a b"));
  key.set_value("Expand", registry::text_value("%ROOT%\\x", registry::kRegExpandSz));
  key.set_value("Empty", registry::text_value(""));
  // A text value without any bytes, lacking even a terminator, reads as absent, just like the
  // empty text above it.
  key.set_value("NoBytes", registry::Value{registry::kRegSz, ""});
  key.set_value("Dword", registry::Value{registry::kRegDword, std::string("\x01\0\0\0", 4)});
  // "ab", a NUL, then more: read up to the NUL. An odd trailing byte is ignored.
  key.set_value("Nul", registry::Value{registry::kRegSz, std::string("a\0b\0\0\0c\0", 8)});
  key.set_value("Odd", registry::Value{registry::kRegSz, std::string("a\0b\0c", 5)});
  // The bytes 00 D8 form the little-endian unit D800, a high surrogate, and the next unit is "z"
  // rather than its partner. It is read as U+FFFD, whose UTF-8 bytes are EF BF BD, and the "z"
  // survives. The explicit length is needed because the literal contains NUL bytes.
  key.set_value("Lone", registry::Value{registry::kRegSz, std::string("\x00\xd8z\0", 4)});
  key.add_subkey("Sub").set_value("", registry::text_value("default"));
  using H = registry::Hive;
  // Key path and value name are both found regardless of case.
  EXPECT_EQ(read_registry_string(tree, H::local_machine, "software\\test", "plain"), "C:\\a b");
  // The text comes back with %ROOT% in place although its type is the expandable one; expansion is
  // a step of its own, done with the caller's environment.
  EXPECT_EQ(read_registry_string(tree, H::local_machine, "SOFTWARE\\Test", "Expand"), "%ROOT%\\x");
  EXPECT_EQ(read_registry_string(tree, H::local_machine, "SOFTWARE\\Test", "Nul"), "ab");
  EXPECT_EQ(read_registry_string(tree, H::local_machine, "SOFTWARE\\Test", "Odd"), "ab");
  EXPECT_EQ(read_registry_string(tree, H::local_machine, "SOFTWARE\\Test", "Lone"), "\xEF\xBF\xBDz");
  EXPECT_EQ(read_registry_string(tree, H::local_machine, "SOFTWARE\\Test\\Sub", ""), "default");
  for (const auto* absent : {"Empty", "NoBytes", "Dword", "Missing"}) {
    EXPECT_EQ(read_registry_string(tree, H::local_machine, "SOFTWARE\\Test", absent), std::nullopt) << absent;
  }
  // The hives are separate: a value of the local machine does not show through when the user's
  // hive is asked.
  EXPECT_EQ(read_registry_string(tree, H::current_user, "SOFTWARE\\Test", "Plain"), std::nullopt);
  EXPECT_EQ(read_registry_string(tree, H::local_machine, "SOFTWARE\\Nope", "Plain"), std::nullopt);
}

// The registry fixture over a folder that holds the programs it names, reached through %ROOT%.
class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto* p : {"tools/Foo.exe", "tools/bar.exe", "tools/quoted.exe", "icon/plain.exe",
                          "icon/quoted.exe", "icon/old.exe", "icon/cmd.exe", "icon/app.ico", "fallback/run.exe",
                          "foo/uninstall.exe", "foo/foo.exe", "foo/readme.txt", "named/BarBaz.exe",
                          "named/other.exe", "nomatch/a.exe", "nomatch/b.EXE", "user/user.exe"}) {
      make_program(dir_ / p);
    }
    // A folder whose name ends in ".exe", so that a test of extension and existence alone would
    // wrongly accept it.
    fs::create_directories(dir_ / "tools/dir.exe");
    auto tree = registry::Tree::from_json(
        test_support::read_text(fs::path(VELMOR_SOURCE_DIR) / "edge-core/computer/testdata/registry.json"));
    // A fatal failure in SetUp keeps the test body from running, and the check must precede the
    // dereference below, which is undefined when the result holds an error.
    ASSERT_TRUE(tree.has_value()) << tree.error();
    tree_ = std::move(*tree);
    // ROOT ties the fixed registry text to a folder whose path is known only at run time.
    env_ = env_of({{"ROOT", dir_.path().native()}});
  }

  std::string at(std::string_view rel) const { return (dir_ / rel).native(); }

  test_support::TempDir dir_;
  registry::Tree tree_;
  Environment env_;
};

TEST_F(RegistryFixture, AppPathsNeedAnExeSubkeyAndAnExistingFile) {
  // "Foo.EXE" is read despite the capitals; "bar" has no extension; the quoted value, the missing file, the
  // folder and the number name nothing.
  EXPECT_EQ(scan_app_paths(tree_, registry::Hive::local_machine, env_),
            (std::vector{installed(at("tools/Foo.exe"), "Foo")}));
  EXPECT_EQ(scan_app_paths(tree_, registry::Hive::current_user, env_),
            (std::vector{installed(at("user/user.exe"), "user")}));
}

TEST_F(RegistryFixture, UninstallKeysFromIconOrInstallFolder) {
  // The comparison covers order as well as content. For "Foo Editor" the folder also holds
  // uninstall.exe, which is not taken because "uninstall" does not occur in the name while "foo"
  // does.
  EXPECT_EQ(scan_uninstall_keys(tree_, registry::Hive::local_machine, kUninstallKey, env_),
            (std::vector{
                installed(at("foo/foo.exe"), "Foo Editor"),           // stem contained in the name
                installed(at("icon/plain.exe"), "Icon Plain"),        // unquoted, with an icon index
                installed(at("icon/quoted.exe"), "Icon Quoted"),      // quoted, no index
                installed(at("fallback/run.exe"), "Fallback App"),    // quoted with index: the folder's only exe
                installed(at("named/BarBaz.exe"), "Bar Baz"),         // the display name without blanks
                installed(at("tools/Foo.exe"), "Foo Tools Suite"),
            }));
  EXPECT_EQ(scan_uninstall_keys(tree_, registry::Hive::local_machine, kUninstallKey32, env_),
            (std::vector{installed(at("icon/old.exe"), "Old App")}));
  // A key that does not exist gives an empty list, not an error.
  EXPECT_EQ(scan_uninstall_keys(tree_, registry::Hive::local_machine, "SOFTWARE\\Nope", env_),
            std::vector<AppCatalogEntry>{});
}

TEST_F(RegistryFixture, FirstInstalledEntryWinsAndDenylistApplies) {
  CatalogMap map;
  // The order of registry_entries must be kept while inserting, since the first installed entry
  // wins. The scans above give two App Paths entries, six from Uninstall and one from the 32-bit
  // key; "Foo Tools Suite" shares its file with "Foo" and drops out, which leaves eight.
  for (auto& e : registry_entries(tree_, env_)) insert_entry(map, std::move(e));
  const auto list = finish(std::move(map), std::nullopt);
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.display_name);
  // The App Paths entry of Foo.exe came first, so its stem names it; the command prompt is on the denylist.
  EXPECT_EQ(names, (std::vector<std::string>{"Bar Baz", "Fallback App", "Foo", "Foo Editor", "Icon Plain",
                                             "Icon Quoted", "Old App", "user"}));
}

TEST(AppCatalogRegistry, PicksAnExecutableByName) {
  const std::vector<fs::path> candidates{"/p/uninstall.exe", "/p/FooEd.exe", "/p/foo.exe"};
  // "fooed" is passed over: the blank in "foo editor" keeps it from being contained there, and it
  // does not contain "fooeditor" either. "foo" is contained, so the third candidate is taken.
  EXPECT_EQ(pick_executable_by_name(candidates, "foo editor"), fs::path("/p/foo.exe"));
  // The stem contains the name without blanks.
  EXPECT_EQ(pick_executable_by_name(std::vector<fs::path>{"/p/x.exe", "/p/MyToolLauncher.exe"}, "my tool"),
            fs::path("/p/MyToolLauncher.exe"));
  EXPECT_EQ(pick_executable_by_name(std::vector<fs::path>{"/p/a.exe", "/p/b.exe"}, "quux"), std::nullopt);
  // A stem that is not valid UTF-8 is passed over without ending the search, and a single letter
  // is enough for a match: "q" occurs in "quux".
  EXPECT_EQ(pick_executable_by_name(std::vector<fs::path>{"/p/\xff.exe", "/p/q.exe"}, "quux"), fs::path("/p/q.exe"));
}

// A name of 511 characters is still returned and one of 512 is not. A caller that counts up until
// nothing comes back therefore stops at index 1 and does not reach "later.exe" at index 2. Index 3
// lies past the last subkey.
TEST(AppCatalogRegistry, LongSubkeyNameEndsTheEnumeration) {
  registry::Tree tree;
  auto& paths = tree.create(registry::Hive::local_machine, std::string(kAppPathsKey));
  paths.add_subkey(std::string(511, 'a'));
  paths.add_subkey(std::string(512, 'b'));
  paths.add_subkey("later.exe");
  EXPECT_TRUE(paths.enum_subkey(0).has_value());
  EXPECT_FALSE(paths.enum_subkey(1).has_value());
  EXPECT_FALSE(paths.enum_subkey(3).has_value());
}

TEST(AppCatalogRegistry, FixtureErrorsNameTheFault) {
  // The messages carry the path down to the faulty member, so a mistake in the fixture file can be
  // found without a debugger.
  EXPECT_EQ(registry::Tree::from_json(R"({"HKEY_USERS":{}})").error(), "registry fixture: unknown hive HKEY_USERS");
  EXPECT_EQ(registry::Tree::from_json(R"({"HKEY_CURRENT_USER":{"A":["REG_QWORD",1]}})").error(),
            "registry fixture: HKEY_CURRENT_USER\\A: a typed value is [type, data]");
  EXPECT_EQ(registry::Tree::from_json(R"({"HKEY_CURRENT_USER":{"A":true}})").error(),
            "registry fixture: HKEY_CURRENT_USER\\A: neither a key nor a value");
}

// Desktop entries in a data home and a system folder, with programs in a bin folder on the search path.
class DesktopEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    make_program(dir_ / "bin/editor");
    make_program(dir_ / "real/viewer-1.2");
    fs::create_symlink(dir_ / "real/viewer-1.2", dir_ / "bin/viewer");
    // The blank in the folder name makes the quotes in the Exec line necessary; split at blanks,
    // the path would end at "my".
    make_program(dir_ / "my apps/prog");
    make_program(dir_ / "bin/shadowed");
    make_program(dir_ / "bin/nested");
    test_support::write_text(dir_ / "bin/not-executable", "data");
  }

  void entry(std::string_view rel, std::string_view body) {
    fs::create_directories((dir_ / rel).parent_path());
    test_support::write_text(dir_ / rel, body);
  }

  std::vector<AppCatalogEntry> read() {
    // Folders are given in order of precedence, and the last one does not exist, which must not
    // disturb the others. The search path likewise starts with a missing folder and an empty
    // element that the lookup has to get past before it reaches bin.
    const std::vector<fs::path> dirs{dir_ / "home/applications", dir_ / "sys/applications",
                                     dir_ / "absent/applications"};
    return desktop_entries(dirs, (dir_ / "nowhere").native() + "::" + (dir_ / "bin").native());
  }

  std::string at(std::string_view rel) const { return (dir_ / rel).native(); }

  test_support::TempDir dir_;
};

TEST_F(DesktopEntries, NameAndProgramOfApplicationEntries) {
  // Only the [Desktop Entry] group and the plain Name count: neither the German name nor the
  // action's Name and Exec replaces them, and "%U" is dropped with the rest of the command after
  // its first word.
  entry("sys/applications/editor.desktop",
        "# comment\n[Desktop Entry]\nType=Application\nName=Text Editor\nName[de]=Texteditor\nExec=editor %U\n"
        "[Desktop Action new]\nName=New Window\nExec=other\n");
  // This entry has CRLF line ends, blanks around "=" and the escape "\s" for a blank in the name.
  // Exec names a program that does not exist, so the entry is listed only because TryExec is
  // preferred.
  entry("sys/applications/viewer.desktop",
        "[Desktop Entry]\r\nType = Application\r\nName = Image\\sViewer\r\nTryExec=viewer\r\nExec=missing %f\r\n");
  entry("sys/applications/quoted.desktop",
        "[Desktop Entry]\nType=Application\nName=Quoted\nExec=\"" + at("my apps/prog") + "\" --x\n");
  entry("home/applications/vendor/nested.desktop", "[Desktop Entry]\nType=Application\nName=Nested\nExec=nested\n");
  // Hidden in the data home hides the system entry of the same id.
  entry("home/applications/shadowed.desktop", "[Desktop Entry]\nType=Application\nName=Shadow\nHidden=true\n");
  // The program exists and would be listed by itself. The entry in the data home must claim the id
  // before it is dropped as hidden, or this one would appear again.
  entry("sys/applications/shadowed.desktop", "[Desktop Entry]\nType=Application\nName=Shadowed\nExec=shadowed\n");
  // Skipped: not displayed, a link, no name, a program not found, not executable, a relative path.
  entry("sys/applications/nodisplay.desktop",
        "[Desktop Entry]\nType=Application\nName=Helper\nNoDisplay=true\nExec=editor\n");
  entry("sys/applications/link.desktop", "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.com\n");
  entry("sys/applications/noname.desktop", "[Desktop Entry]\nType=Application\nExec=editor\n");
  entry("sys/applications/gone.desktop", "[Desktop Entry]\nType=Application\nName=Gone\nExec=gone-program\n");
  // A TryExec that is not found drops the entry; there is no second attempt with Exec, although
  // "editor" would be found.
  entry("sys/applications/tryexec.desktop",
        "[Desktop Entry]\nType=Application\nName=Try\nTryExec=gone-program\nExec=editor\n");
  entry("sys/applications/data.desktop", "[Desktop Entry]\nType=Application\nName=Data\nExec=not-executable\n");
  // A relative path with a folder in it is not looked up below the search path's folders.
  entry("sys/applications/relative.desktop", "[Desktop Entry]\nType=Application\nName=Rel\nExec=bin/editor\n");
  entry("sys/applications/other.txt", "[Desktop Entry]\nType=Application\nName=Text\nExec=editor\n");

  // Order counts here: the data home's entry comes first, then the system folder's by file name,
  // which is editor, quoted, viewer.
  EXPECT_EQ(read(), (std::vector{
                        installed(at("bin/nested"), "Nested"),
                        installed(at("bin/editor"), "Text Editor"),
                        installed(at("my apps/prog"), "Quoted"),
                        installed(at("real/viewer-1.2"), "Image Viewer"),  // the link made canonical
                    }));
}

TEST(AppCatalogXdg, ApplicationFoldersFromTheEnvironment) {
  using P = std::vector<fs::path>;
  EXPECT_EQ(application_dirs(env_of({{"HOME", "/home/u"}})),
            (P{"/home/u/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications"}));
  // XDG_DATA_HOME replaces the folder below HOME, and the relative and empty elements of the list
  // are dropped. Paths compare by component, so the double slash in the expected value equals a
  // single one.
  EXPECT_EQ(application_dirs(env_of({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}, {"XDG_DATA_DIRS", "/a:rel::/b/"}})),
            (P{"/d/applications", "/a/applications", "/b//applications"}));
}

TEST(AppCatalogSources, RunningWindowsFirstThenInstalled) {
  test_support::TempDir dir;
  make_program(dir / "bin/editor");
  make_program(dir / "bin/calc");
  fs::create_directories(dir / "apps");
  test_support::write_text(dir / "apps/editor.desktop", "[Desktop Entry]\nType=Application\nName=Editor\nExec=editor\n");
  test_support::write_text(dir / "apps/calc.desktop", "[Desktop Entry]\nType=Application\nName=Calculator\nExec=calc\n");

  auto desktop = std::make_shared<FakeDesktop>();
  // The executable must equal, byte for byte, the canonical path found through editor.desktop;
  // otherwise the editor would be listed twice, once running and once installed.
  desktop->add_window(FakeWindow{.handle = 0x10, .title = "notes - Editor", .process_id = 41,
                                 .executable = dir / "bin/editor", .rect = Rect{0, 0, 100, 100}});
  desktop->add_window(FakeWindow{.handle = 0x11, .title = "bash", .process_id = 42, .executable = "/usr/bin/bash",
                                 .rect = Rect{0, 0, 100, 100}});
  // A window without a title gives no entry, although running_entry alone would name it by its
  // stem.
  desktop->add_window(FakeWindow{.handle = 0x12, .title = "", .process_id = 43, .executable = "/usr/bin/untitled",
                                 .rect = Rect{0, 0, 100, 100}});
  desktop->set_locked(true);  // the catalog lists windows without the desktop test

  Sources sources;
  // The registry pointer stays null, so the installed entries come from the desktop files alone.
  sources.desktop = desktop;
  sources.application_dirs = {dir / "apps"};
  sources.search_path = (dir / "bin").native();
  EXPECT_EQ(installed_applications(std::nullopt, sources),
            (std::vector{running((dir / "bin/editor").native(), "notes - Editor", "notes - Editor", 41),
                         installed((dir / "bin/calc").native(), "Calculator")}));
  EXPECT_EQ(installed_applications("calc", sources).size(), 1u);

  // A window listing that fails is not passed on as an error. The installed applications are still
  // returned, and the editor, no longer covered by a running entry, appears under the name from
  // its desktop entry.
  desktop->fail("top_level_windows", {"XQueryTree", "broken", 1});
  EXPECT_EQ(installed_applications(std::nullopt, sources),
            (std::vector{installed((dir / "bin/calc").native(), "Calculator"),
                         installed((dir / "bin/editor").native(), "Editor")}));
}

}  // namespace
}  // namespace edge::computer::app_catalog
