/*
 * Checks that saving the desktop's configuration keeps what other processes wrote to the same
 * file, and that the workspace folder follows the user's settings. The merge is first tested as a
 * pure function, then through real saves: beside another program's changes, over a missing or
 * broken file, from two waiting tasks and into a folder that refuses writes. The save tests
 * compare the file, read back through on_disk, with the pair of configurations kept in memory. The
 * folder tests replace the environment with a map, so the machine's own variables play no part.
 */
#include "desktop/state/persist.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "base/fs/files.hpp"
#include "base/json/record.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/sync.hpp"
#include "edge-core/ipc/ipc.hpp"
#include "edge-core/services/daemon_requests.hpp"
#include "edge-core/services/supervisor.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace desktop::state::persist {
namespace {

namespace fs = std::filesystem;
using edge::config::EdgePaths;
using edge::config::NodeConfig;
using test_support::TempDir;

// The pretty text, so that a failure shows which keys differ.
std::string text_of(const NodeConfig& config) { return config.to_json().value_or("?"); }

EdgePaths paths_in(const TempDir& dir) { return EdgePaths{dir / "velmor-edge", dir / "velmor-edge"}; }

// The error is only formatted when loading failed. The test then goes on with a default
// configuration, since a fatal assertion cannot be used in a function that returns a value.
NodeConfig on_disk(const EdgePaths& paths) {
  auto loaded = NodeConfig::load(paths);
  EXPECT_TRUE(loaded) << loaded.error().display();
  return loaded.value_or(NodeConfig{});
}

// Folds two failures into one text: that of the runtime's block_on and that of the save itself.
std::expected<void, std::string> save(const EdgePaths& paths, DesktopConfig& config) {
  auto runtime = base::rt::Runtime::multi_thread(2);
  auto saved = runtime.block_on(save_config(paths, config));
  if (!saved) return std::unexpected(saved.error().message());
  return *saved;
}

TEST(MergedForSave, TakesFromMemoryOnlyTheKeysThisProcessChanged) {
  NodeConfig synced;
  synced.settings.node_key = "k";
  // Stands for a file that another process changed in three keys after this process last read it.
  NodeConfig theirs = synced;
  theirs.runtime_ipc_owner_sid = "S-1-22-1-1000";
  theirs.runtime_paused = true;
  theirs.last_run_version = "0.0.9";

  struct Case {
    const char* name;
    std::function<void(NodeConfig&)> change;  // applied to memory
    std::optional<NodeConfig> file;
    std::function<void(NodeConfig&)> expect;  // applied to what the file held
  };
  const Case cases[] = {
      {"another's keys stay beside ours", [](NodeConfig& c) { c.close_to_tray_notified = true; }, theirs,
       [](NodeConfig& c) { c.close_to_tray_notified = true; }},
      {"a key both changed takes ours", [](NodeConfig& c) { c.last_run_version = "1"; }, theirs,
       [](NodeConfig& c) { c.last_run_version = "1"; }},
      {"a nested change replaces its whole top-level key", [](NodeConfig& c) { c.settings.update_feed = "/feed"; },
       theirs, [](NodeConfig& c) { c.settings.update_feed = "/feed"; }},
      {"nothing changed writes the file back", [](NodeConfig&) {}, theirs, [](NodeConfig&) {}},
  };
  for (const auto& c : cases) {
    // Memory starts equal to `synced`, so the case's change is the only difference the merge can
    // find.
    NodeConfig current = synced;
    c.change(current);
    // The expectation is built on the file's content, not on memory, so losing any of the other
    // process's keys fails the comparison. For last_run_version, memory has "1" and the file
    // "0.0.9", and "1" has to win.
    NodeConfig want = *c.file;
    c.expect(want);
    EXPECT_EQ(text_of(merged_for_save(current, synced, c.file)), text_of(want)) << c.name;
  }
  // A missing or unreadable file gets the whole of memory, unchanged keys included.
  NodeConfig current = synced;
  current.desktop_first_run_done = true;
  EXPECT_EQ(text_of(merged_for_save(current, synced, std::nullopt)), text_of(current));
}

TEST(SaveConfig, KeepsTheNodesChangesMadeWhileTheDesktopRan) {
  TempDir home;
  auto paths = paths_in(home);
  NodeConfig first;
  first.settings.node_key = "6f1c2b1e-0c55-4d7e-9a52-5d1f3e1f6a10";
  ASSERT_TRUE(first.save(paths));
  // Loaded before the node's changes below, so neither `current` nor `synced` knows about them.
  DesktopConfig config(on_disk(paths));

  // The node's `service install`, run by the real program on the same folder.
  auto install = test_support::run_peer({"env", "HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + home.path().string(),
                                         "XDG_DATA_HOME=" + (home / "data").string(), "VELMOR_SERVICE_MANAGER=standin",
                                         "VELMOR_SCM_DIR=" + (home / "scm").string(),
                                         std::string(VELMOR_BINARY_DIR) + "/velmor-desktop", "service", "install"});
  ASSERT_TRUE(install);
  ASSERT_EQ(install->exit_code, 0) << install->out << install->err;
  // Read from the file to prove that the install changed it; with an empty owner the comparison at
  // the end would show nothing.
  const std::string owner = on_disk(paths).runtime_ipc_owner_sid;
  ASSERT_FALSE(owner.empty());

  // The daemon's `pause`, answered by the node's own request handler.
  auto runtime = base::rt::Runtime::multi_thread(2);
  auto services = edge::services::supervisor::create({});
  auto paused = runtime.block_on(edge::services::supervisor::handle_request(services, paths, edge::ipc::request::Pause{}));
  ASSERT_TRUE(paused);
  ASSERT_TRUE(on_disk(paths).runtime_paused);

  config.current.close_to_tray_notified = true;
  ASSERT_TRUE(save(paths, config));
  // A second save is needed to test what the first one left in `synced`. Had it stored the merged
  // file there, the owner would now differ from the empty value in memory and be wiped out.
  config.current.last_run_version = "0.1.0";
  ASSERT_TRUE(save(paths, config));

  auto now = on_disk(paths);
  EXPECT_EQ(now.runtime_ipc_owner_sid, owner);
  EXPECT_TRUE(now.runtime_paused);
  EXPECT_TRUE(now.close_to_tray_notified);
  EXPECT_EQ(now.last_run_version, "0.1.0");
  EXPECT_EQ(now.settings.node_key, first.settings.node_key);
  // Memory is not refreshed from the file; it keeps what this process knows.
  EXPECT_TRUE(config.current.runtime_ipc_owner_sid.empty());
  EXPECT_EQ(config.synced, config.current);
}

TEST(SaveConfig, WritesAllOfMemoryWhenTheFileIsMissingOrUnreadable) {
  TempDir home;
  auto paths = paths_in(home);
  NodeConfig loaded;
  loaded.settings.node_key = "k";
  loaded.agents.push_back({});
  // `synced` equals `current`, so no key counts as changed; the agent and the node key can reach
  // the file only because a save without a usable file writes everything.
  DesktopConfig config(loaded);
  // The cast gives both entries one type, which a braced list in a range-based for needs.
  for (const char* content : {static_cast<const char*>(nullptr), "{not json"}) {
    std::error_code ec;
    // Also removes what the save of the previous round wrote.
    fs::remove(paths.node_config(), ec);
    if (content) {
      fs::create_directories(paths.config_dir);
      ASSERT_TRUE(base::fs::replace_file(paths.node_config(), content));
    }
    ASSERT_TRUE(save(paths, config));
    EXPECT_EQ(on_disk(paths), loaded) << (content ? content : "missing");
  }
}

TEST(SaveConfig, ChangesLandInTheOrderTheirCallersTookTheLock) {
  TempDir home;
  auto paths = paths_in(home);
  auto config = std::make_shared<base::rt::Locked<DesktopConfig>>(NodeConfig{});
  auto runtime = base::rt::Runtime::multi_thread(3);
  std::vector<std::string> order;
  // Captures by reference, so the closure and all it refers to must outlive both tasks; they are
  // joined before the coroutine ends.
  auto change = [&](std::function<void(NodeConfig&)> apply, std::string name) -> base::rt::Task<void> {
    // Held until after the save, as save_config requires. This also protects `order`, and it makes
    // the second task start from the first one's finished save.
    auto held = co_await config->lock();
    order.push_back(name);
    apply(held->current);
    auto saved = co_await save_config(paths, *held);
    EXPECT_TRUE(saved) << saved.error();
  };
  auto done = runtime.block_on([&]() -> base::rt::Task<void> {
    // Kept in an optional so that the lock can be released at a chosen point, after both tasks
    // have begun to wait.
    std::optional<base::rt::Locked<DesktopConfig>::Guard> first(co_await config->lock());
    // Both wait for the lock, in this order.
    auto a = base::rt::spawn(change([](NodeConfig& c) { c.desktop_first_run_done = true; c.last_run_version = "a"; }, "a"));
    // Gives the first task time to reach the lock before the second is spawned; without the pause
    // their order would be left to the scheduler.
    co_await base::rt::sleep(std::chrono::milliseconds(50));
    auto b = base::rt::spawn(change([](NodeConfig& c) { c.emergency_shortcut = "Ctrl+Alt+K"; c.last_run_version = "b"; }, "b"));
    co_await base::rt::sleep(std::chrono::milliseconds(50));
    first.reset();
    (void)co_await a.join();
    (void)co_await b.join();
  });
  ASSERT_TRUE(done);
  ASSERT_EQ(order, (std::vector<std::string>{"a", "b"}));
  auto now = on_disk(paths);
  // Each task set one key of its own and both set last_run_version: the two separate keys survive,
  // and the shared one holds the value of the later task.
  EXPECT_TRUE(now.desktop_first_run_done);
  EXPECT_EQ(now.emergency_shortcut, "Ctrl+Alt+K");
  EXPECT_EQ(now.last_run_version, "b");
}

// In a child process: root passes every permission check, so there the folder is handed to an ordinary user
// who then becomes the process.
[[noreturn]] void save_into_read_only_folder() {
  TempDir home;
  auto paths = paths_in(home);
  NodeConfig before;
  before.settings.node_key = "k";
  // The exit code tells the parent what happened: 2 means the setup failed, 1 that the refused
  // save misbehaved, 3 that the later save failed, and 0 that all went well.
  if (!before.save(paths)) ::_exit(2);
  const std::string old_text = base::fs::read_file(paths.node_config()).value_or("");
  if (::geteuid() == 0) {
    constexpr uid_t nobody = 65534;
    // The lock file is handed over too, because the new user has to open it for the later save.
    // This must happen while the process is still root.
    for (const auto& p : {home.path(), paths.config_dir, paths.node_config(), paths.config_dir / "node.json.lock"})
      if (::chown(p.c_str(), nobody, nobody) != 0) ::_exit(2);
    // Group before user: once the user id is given up, the process may no longer change its group.
    if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) ::_exit(2);
  }
  // The owner may still list and enter the folder but can create or rename nothing in it.
  if (::chmod(paths.config_dir.c_str(), 0500) != 0) ::_exit(2);
  DesktopConfig config(before);
  config.current.desktop_first_run_done = true;
  auto failed = save(paths, config);
  // `failed` holds the result of the save, so !failed is the case in which an error came back.
  const bool refused = !failed && failed.error().find("Permission denied") != std::string::npos;
  const bool intact = base::fs::read_file(paths.node_config()).value_or("") == old_text;
  // The change has to remain a difference between the two copies; if `synced` had taken it over,
  // the next save would skip the key.
  const bool kept = config.current.desktop_first_run_done && !config.synced.desktop_first_run_done;
  if (!refused || !intact || !kept) {
    fprintf(stderr, "refused=%d intact=%d kept=%d text=%s\n", refused, intact, kept,
            failed ? "" : failed.error().c_str());
    ::_exit(1);
  }
  // Once the folder can be written again, the next save still carries the change.
  ::chmod(paths.config_dir.c_str(), 0700);
  if (!save(paths, config) || !on_disk(paths).desktop_first_run_done) ::_exit(3);
  ::_exit(0);
}

TEST(SaveConfigDeathTest, AReadOnlyFolderAnswersTheErrorAndKeepsTheOldFile) {
  // This style runs the test program anew for the child instead of continuing from a plain fork,
  // which matters when threads may exist. The change of user and the exit stay in that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(save_into_read_only_folder(), testing::ExitedWithCode(0), "");
}

TEST(DocumentsFolder, FollowsTheUsersDocumentsFolder) {
  TempDir dir;
  const std::string home = (dir / "h").string();
  fs::create_directories(dir / "h" / ".config");
  fs::create_directories(dir / "x");
  // The comment line in front makes each case also check that lines which do not match are
  // skipped.
  auto write_dirs = [&](const fs::path& folder, std::string line) {
    ASSERT_TRUE(base::fs::replace_file(folder / "user-dirs.dirs", "# comment\n" + line + "\n"));
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::pair<fs::path, std::string>> dirs;  // folder of user-dirs.dirs and its line
    fs::path want;
  };
  // The cases step down the fallbacks. "$HOME/Docs" gives h/Docs/Velmor; "$HOME/" is the home
  // folder itself, counts as no documents folder and gives h/Velmor; without HOME the temporary
  // folder is used, and without TMPDIR that is /tmp.
  const Case cases[] = {
      {"documents below home", {{"HOME", home}}, std::pair{dir / "h" / ".config", R"(XDG_DOCUMENTS_DIR="$HOME/Docs")"},
       dir / "h" / "Docs" / "Velmor"},
      {"an absolute documents folder, read from XDG_CONFIG_HOME", {{"HOME", home}, {"XDG_CONFIG_HOME", (dir / "x").string()}},
       std::pair{dir / "x", "XDG_DOCUMENTS_DIR=\"" + (dir / "d").string() + "\""}, dir / "d" / "Velmor"},
      {"documents as the home folder itself", {{"HOME", home}}, std::pair{dir / "h" / ".config", R"(XDG_DOCUMENTS_DIR="$HOME/")"},
       dir / "h" / "Velmor"},
      {"no user-dirs.dirs", {{"HOME", home}}, std::nullopt, dir / "h" / "Velmor"},
      {"no HOME", {{"TMPDIR", (dir / "t").string()}}, std::nullopt, dir / "t" / "Velmor"},
      {"nothing at all", {}, std::nullopt, fs::path("/tmp/Velmor")},
      {"USERPROFILE is not read", {{"USERPROFILE", "/win"}, {"HOME", home}}, std::nullopt, dir / "h" / "Velmor"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Both possible places are cleared, so a file written for one case cannot answer for the next.
    fs::remove(dir / "h" / ".config" / "user-dirs.dirs", ec);
    fs::remove(dir / "x" / "user-dirs.dirs", ec);
    if (c.dirs) write_dirs(c.dirs->first, c.dirs->second);
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(documents_folder(env), c.want) << c.name;
  }
}

}  // namespace
}  // namespace desktop::state::persist
