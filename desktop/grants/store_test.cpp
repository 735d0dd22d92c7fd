/*
 * Exercises the grants table on real files in a temporary folder that each test, or each loading
 * case, makes for itself. Results are looked at from two sides: through the store's memory with
 * agent_grants and all_grants, and by parsing the file again or opening a second store on it, so
 * that a table and a file that drift apart are noticed. The helpers at the top turn rows, files
 * and set-aside names into plain values to compare, and kEdit and kTerm are the entries that most
 * tests save.
 */
#include "desktop/grants/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>

#include "base/fs/files.hpp"
#include "base/json/record.hpp"
#include "base/rt/runtime.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace desktop::grants {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using edge::records::ApplicationGrant;
using edge::records::ComputerCapability;

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string file_text(const fs::path& path) { return base::fs::read_file(path).value_or("<none>"); }

// The rows' JSON is joined without a separator: an empty table gives "", and a table of one agent
// gives exactly that row's JSON, which is how the loading cases spell what they expect.
std::string listing(const AgentGrantsStore& store) {
  std::string out;
  for (const auto& row : all_grants(store)) out += json::write(row).value();
  return out;
}

// Matches on the prefix alone; is_set_aside_name checks the time part. The folder must exist,
// since directory_iterator throws otherwise, so the tests call this only after a save has created
// it.
std::vector<fs::path> set_aside(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("desktop-agent-grants.json.unreadable-")) found.push_back(e.path());
  }
  return found;
}

// "desktop-agent-grants.json.unreadable-" and the UTC time as %Y%m%d-%H%M%S.
bool is_set_aside_name(std::string_view name) {
  constexpr std::string_view prefix = "desktop-agent-grants.json.unreadable-";
  // The time part is 15 characters: 8 digits of date, a dash and 6 digits of time.
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 15) return false;
  const std::string_view time = name.substr(prefix.size());
  for (std::size_t i = 0; i < time.size(); ++i) {
    // Index 8 must hold the dash and the other 14 positions a digit. The digits are not checked as
    // a real date.
    if (i == 8 ? time[i] != '-' : (time[i] < '0' || time[i] > '9')) return false;
  }
  return true;
}

// The members are executable, capabilities and display name, in that order. kEdit fills all three,
// while kTerm has no capabilities and no display name, so the written file shows an empty list for
// the one and no key at all for the other.
const ApplicationGrantDto kEdit{"/usr/bin/gedit", {"type_text"}, "Text Editor"};
const ApplicationGrantDto kTerm{"/usr/bin/xterm", {}, std::nullopt};

TEST(GrantsStore, Loading) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file at all
    std::string listed;
    // True for a file that exists but does not parse as a grants file; a missing file has nothing
    // to move.
    bool set_aside_at_save;
    // Whether agent "a" is still in the file after another agent was saved. This tells apart an
    // agent that the listing merely hides from one that was dropped on loading.
    bool a_in_file_after_save;
  };
  // A record may also be written as an array of its members in order: for agent "b", [[["/x",[]]]]
  // is the agent's record, its applications, then one application with its executable and
  // capabilities. When an agent's key is repeated the last value wins whole, so "a" ends with /y
  // and nothing of /x.
  const Case cases[] = {
      {"missing", std::nullopt, "", false, false},
      {"empty object", "{}", "", false, false},
      {"no agents", R"({"agents":{}})", "", false, false},
      {"an agent twice", R"({"agents":{"a":{"applications":[["/x",["t"]]]},"a":{"applications":[["/y",[]]]}}})",
       R"({"agent_id":"a","applications":[{"executable":"/y","capabilities":[]}]})", false, true},
      {"an agent without applications", R"({"agents":{"a":{"applications":[]},"b":[[["/x",[]]]]}})",
       R"({"agent_id":"b","applications":[{"executable":"/x","capabilities":[]}]})", false, true},
      {"capabilities missing", R"({"agents":{"a":{"applications":[{"executable":"/x"}]}}})", "", true, false},
      {"text after the value", R"({"agents":{}} {})", "", true, false},
      {"not UTF-8", "{\"agents\":{\"\xff\":{}}}", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const fs::path file = dir / "config" / "desktop-agent-grants.json";
    // Without a file the config folder is not made either, so the "missing" case also shows that a
    // save creates the folder.
    if (c.file) {
      fs::create_directories(file.parent_path());
      write_text(file, *c.file);
    }
    auto store = load_grants(edge::config::EdgePaths{dir / "config", dir / "data"});
    EXPECT_EQ(listing(store), c.listed);
    EXPECT_EQ(fs::exists(file), c.file.has_value()) << "opening never writes";
    EXPECT_TRUE(agent_grants(store, "nobody").empty());

    // Saves an agent that is in none of the files: the rewrite of the whole table then shows what
    // loading kept of the others.
    ASSERT_TRUE(set_agent_grants(store, "z", {kTerm}));
    const auto aside = set_aside(file.parent_path());
    ASSERT_EQ(aside.size(), c.set_aside_at_save ? 1u : 0u);
    if (c.set_aside_at_save) {
      EXPECT_TRUE(is_set_aside_name(aside[0].filename().string())) << aside[0];
      EXPECT_EQ(file_text(aside[0]), *c.file) << "the unreadable file is kept whole";
      // Only the first save sets the file aside.
      ASSERT_TRUE(set_agent_grants(store, "y", {kTerm}));
      EXPECT_EQ(set_aside(file.parent_path()).size(), 1u);
    }
    // Agents the file held with no applications stay in it.
    auto reread = records::GrantsFile::deserialize(file_text(file));
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->agents.contains("a"), c.a_in_file_after_save);
  }
}

TEST(GrantsStore, WritesTheWholeTableOwnerOnly) {
  test_support::TempDir dir;
  // Two folder levels are missing here, and the first save has to create both.
  const fs::path file = dir / "new" / "folder" / "desktop-agent-grants.json";
  auto store = load_grants_file(file);
  auto stored = set_agent_grants(store, "b", {kEdit, kTerm});
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, (std::vector{kEdit, kTerm}));
  // The agents are saved as b, a, ab but expected as a, ab, b, so the order in the file cannot
  // come from the order of the saves.
  ASSERT_TRUE(set_agent_grants(store, "a", {kTerm}));
  ASSERT_TRUE(set_agent_grants(store, "ab", {kTerm}));
  EXPECT_EQ(file_text(file),
            "{\n"
            "  \"agents\": {\n"
            "    \"a\": {\n"
            "      \"applications\": [\n"
            "        {\n"
            "          \"executable\": \"/usr/bin/xterm\",\n"
            "          \"capabilities\": []\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    \"ab\": {\n"
            "      \"applications\": [\n"
            "        {\n"
            "          \"executable\": \"/usr/bin/xterm\",\n"
            "          \"capabilities\": []\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"applications\": [\n"
            "        {\n"
            "          \"executable\": \"/usr/bin/gedit\",\n"
            "          \"capabilities\": [\n"
            "            \"type_text\"\n"
            "          ],\n"
            "          \"display_name\": \"Text Editor\"\n"
            "        },\n"
            "        {\n"
            "          \"executable\": \"/usr/bin/xterm\",\n"
            "          \"capabilities\": []\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask leaves out the file type bits. 0600 lets the owner read and write and gives group and
  // others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<std::string> order;
  for (const auto& row : all_grants(store)) order.push_back(row.agent_id);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(agent_grants(store, "B"), std::vector<ApplicationGrantDto>{}) << "ids compare byte for byte";

  // An empty list removes the agent; removing the last one leaves an empty `agents`.
  for (const char* id : {"a", "ab", "b", "never-there"}) ASSERT_TRUE(set_agent_grants(store, id, {}));
  EXPECT_EQ(file_text(file), "{\n  \"agents\": {}\n}");
  EXPECT_EQ(listing(store), "");
}

TEST(GrantsStore, FailedWriteIsReportedAndUndone) {
  test_support::TempDir dir;
  const fs::path file = dir / "desktop-agent-grants.json";
  auto store = load_grants_file(file);
  ASSERT_TRUE(set_agent_grants(store, "a", {kEdit}));

  // A folder in the file's place: the rename over it fails.
  fs::remove(file);
  fs::create_directory(file);
  // Agent "a" already has a list, so undoing this change means restoring kEdit, not just dropping
  // kTerm.
  auto failed = set_agent_grants(store, "a", {kTerm});
  ASSERT_FALSE(failed);
  // The message has to name the file, so that a reader of the error knows which write failed.
  EXPECT_NE(failed.error().message().find("desktop-agent-grants.json"), std::string::npos) << failed.error().message();
  EXPECT_EQ(agent_grants(store, "a"), std::vector{kEdit}) << "the earlier list is put back";
  EXPECT_FALSE(set_agent_grants(store, "new", {kTerm}));
  EXPECT_TRUE(agent_grants(store, "new").empty()) << "a new agent that was not saved is not kept";

  // Removes the folder put in the file's place. This works only on an empty folder, so the failed
  // saves must not have left anything inside it.
  fs::remove(file);
  ASSERT_TRUE(set_agent_grants(store, "b", {kTerm}));
  auto reread = records::GrantsFile::deserialize(file_text(file));
  ASSERT_TRUE(reread);
  // The file was deleted above, so "a" can only have come from memory: the table still held it and
  // the save of "b" wrote both. A count of 3 would mean that the unsaved "new" had stayed.
  EXPECT_EQ(reread->agents.size(), 2u);
  EXPECT_EQ(reread->agents["a"].applications, std::vector{kEdit});
}

TEST(GrantsStore, ConcurrentChangesAreAllKept) {
  test_support::TempDir dir;
  const fs::path file = dir / "desktop-agent-grants.json";
  auto store = load_grants_file(file);
  constexpr int kAdds = 20;
  auto add = [&](std::string agent) {
    for (int i = 0; i < kAdds; ++i) {
      // Each call goes through a fresh copy of the handle. Were the table copied along with it,
      // each thread would add to a table of its own and entries would be missing from the file.
      auto r = change_agent_grants(AgentGrantsStore(store), agent, [i](std::vector<ApplicationGrantDto> apps) {
        apps.push_back({"/bin/app" + std::to_string(i), {}, std::nullopt});
        return apps;
      });
      // A failed assertion here returns from the lambda only and ends that thread's loop; the test
      // itself goes on to the joins.
      ASSERT_TRUE(r);
    }
  };
  std::thread one(add, "one");
  std::thread two(add, "two");
  // A third writer on the main thread, using the replacing form while the two threads use the
  // read-and-change form.
  ASSERT_TRUE(set_agent_grants(store, "three", {kEdit}));
  one.join();
  two.join();
  auto reread = records::GrantsFile::deserialize(file_text(file));
  ASSERT_TRUE(reread);
  // Each thread added 20 applications to its own agent. A smaller count would mean that one change
  // was computed from a list another had already replaced, or that an older table was written
  // last.
  EXPECT_EQ(reread->agents["one"].applications.size(), std::size_t{kAdds});
  EXPECT_EQ(reread->agents["two"].applications.size(), std::size_t{kAdds});
  EXPECT_EQ(reread->agents["three"].applications, std::vector{kEdit});
  EXPECT_EQ(all_grants(load_grants_file(file)).size(), 3u);
}

TEST(GrantsStore, SavesOnTheBlockingWorkers) {
  test_support::TempDir dir;
  auto store = load_grants_file(dir / "desktop-agent-grants.json");
  auto runtime = base::rt::Runtime::current_thread();
  auto saved = runtime.block_on(save_agent_grants(store, "a", {kEdit}));
  // Two layers are checked: the outer one comes from block_on, the inner one is the save's own
  // result. Both must hold before **saved may be read.
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(**saved, std::vector{kEdit});
  auto changed = runtime.block_on(save_changed_agent_grants(store, "a", [](std::vector<ApplicationGrantDto> apps) {
    apps.push_back(kTerm);
    return apps;
  }));
  ASSERT_TRUE(changed && *changed);
  // Reads through a new store, so the list must have reached the file and not just the shared
  // table.
  EXPECT_EQ(agent_grants(load_grants_file(dir / "desktop-agent-grants.json"), "a"), (std::vector{kEdit, kTerm}));
}

// A worker that ends without an answer is a failed save: logged, and the agent's list as it was before.
TEST(GrantsStore, ALostSaveWorkerIsAFailureAndKeepsTheEarlierList) {
  test_support::LogCapture log;
  test_support::TempDir dir;
  auto store = load_grants_file(dir / "desktop-agent-grants.json");
  ASSERT_TRUE(set_agent_grants(store, "a", {kEdit}));
  auto runtime = base::rt::Runtime::current_thread();
  auto lost = runtime.block_on(save_changed_agent_grants(store, "a", [](std::vector<ApplicationGrantDto>)
                                                             -> std::vector<ApplicationGrantDto> {
    // Thrown while the new list is being made, before there is anything to write. It has to arrive
    // as the inner result's error, so the outer layer still holds a value.
    throw std::runtime_error("worker gone");
  }));
  ASSERT_TRUE(lost);
  ASSERT_FALSE(*lost);
  EXPECT_NE(lost->error().message().find("worker gone"), std::string::npos) << lost->error().message();
  // Looks for the fixed start of the warning only, since the text after it comes from the worker's
  // failure.
  EXPECT_NE(log.text().find("grants save join: "), std::string::npos);
  EXPECT_EQ(agent_grants(store, "a"), std::vector{kEdit});
  EXPECT_EQ(agent_grants(load_grants_file(dir / "desktop-agent-grants.json"), "a"), std::vector{kEdit});
}

TEST(GrantsStore, ToApplicationGrants) {
  const std::vector<ApplicationGrantDto> apps = {
      {"/usr/bin/gedit", {"type_text", "unknown", "observe_windows", "type_text", "Type_Text"}, "Editor"},
      {"/usr/bin/xterm", {"opens_files"}, std::nullopt},
      {"/opt/x", {}, std::nullopt},
  };
  using C = ComputerCapability;
  // Of gedit's five names three remain: "unknown" is no capability, "Type_Text" differs in case,
  // and the repeated type_text is kept. An application left without capabilities still gets its
  // entry.
  EXPECT_EQ(to_application_grants(apps),
            (std::vector<ApplicationGrant>{
                {"/usr/bin/gedit", {C::type_text, C::observe_windows, C::type_text}},
                {"/usr/bin/xterm", {}},
                {"/opt/x", {}},
            }));
  const std::vector<ApplicationGrantDto> every = {{"/a",
                                                   {"observe_windows", "capture_window", "observe_accessibility",
                                                    "invoke_control", "pointer_click", "type_text", "activate_window"},
                                                   std::nullopt}};
  // All seven names must be recognised; a single one spelled differently from the table would
  // bring the count to 6.
  EXPECT_EQ(to_application_grants(every)[0].capabilities.size(), 7u);
}

}  // namespace
}  // namespace desktop::grants
