/*
 * Tests the configuration in three groups: JSON text alone, files in a temporary folder, and the
 * search for the user's folder through environment variables. The text tests pin the exact output
 * and error messages, so a change in field order or wording shows up there. The file tests share
 * the fixture `NodeConfigFiles`, whose folders do not exist at the start of a test, and they check
 * contents, modes and log lines after each operation. Two further tests run competing writers, one
 * with processes and one with threads, to exercise the lock.
 */
#include "edge-core/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace edge::config {
namespace {

using test_support::file_mode;
using test_support::read_text;
using test_support::write_text;

using test_support::ScopedEnv;

// Compares the complete text, so adding, renaming or moving a field in `json_describe` has to be
// matched here. The doubled braces are the escapes of `fmt::format`; the single pair takes the
// base URL, which is set at build time.
TEST(NodeConfigText, DefaultIsWrittenWholeAndPretty) {
  const std::string golden = fmt::format(R"({{
  "settings": {{
    "velmor_base_url": "{}",
    "web_url": "",
    "builder_base_url": "",
    "default_provider": "velmor",
    "default_model": "",
    "node_key": "",
    "update_feed": "",
    "personal_ai_runtimes": false,
    "auto_update_check": true
  }},
  "agents": [],
  "services": [],
  "runtime_paused": false,
  "emergency_shortcut": "",
  "runtime_ipc_owner_sid": "",
  "close_to_tray_notified": false,
  "desktop_first_run_done": false,
  "personal_model_workspaces": {{}},
  "update_dismissed_version": "",
  "last_run_version": ""
}})",
                                         default_base_url());
  EXPECT_TRUE(default_base_url().starts_with("https://"));
  EXPECT_EQ(NodeConfig{}.to_json().value(), golden);
  EXPECT_EQ(NodeConfig::from_json(golden).value(), NodeConfig{});
  // An empty object is enough to get the defaults, since no field of the record is required.
  EXPECT_EQ(NodeConfig::from_json("{}").value(), NodeConfig{});
}

// Pins message and position for text that must be refused. The column counts characters from 1 and
// points at where the reader stopped: in `{} x` that is the x in column 4, and for the repeated
// `runtime_paused` it is 41, the closing quote of the second key.
TEST(NodeConfigText, ReadingFailures) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Members of a valid agent except for `model`, with the object left open so that each case can
  // append its own ending.
  const char* agent = R"("id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","name":"a","system_prompt":"p")";
  const std::string with_agent = std::string(R"({"agents":[{)") + agent;
  // Closes the agent but leaves the service open, lacking both `task_template` and `grants`. Two
  // cases each add one of them, which shows that either is required by itself.
  const std::string service_head =
      std::string(R"({"services":[{"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","name":"s","enabled":true,)") +
      R"("trigger":{"type":"cloud_tasks"},"agent":{)" + agent + R"(,"model":{"provider":"velmor","model":"m"}})";
  // Holds the assembled strings, because `cases` keeps only the `c_str` pointers; this array has
  // to live as long as that one. 4294967296 is 2^32, one more than a u32 can hold.
  const std::string cases_storage[] = {
      with_agent + R"(}]})",
      with_agent + R"(,"model":"claude"}]})",
      with_agent + R"(,"model":{"provider":"velmor","model":"m"},"max_turns":4294967296}]})",
      with_agent + R"(,"model":{"provider":"velmor","model":"m"},"max_turns":-1}]})",
      R"({"agents":[{"id":"not-a-uuid","name":"a","system_prompt":"p","model":{"provider":"velmor","model":"m"}}]})",
      service_head + R"(,"task_template":"t"}]})",
      service_head + R"(,"grants":{}}]})",
  };
  // A null error marks the case where only the start of the message is compared, as the rest is
  // the UUID parser's own detail.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"("x")", "invalid type: string \"x\", expected struct NodeConfig at line 1 column 3"},
      {R"({"runtime_paused": null})", "invalid type: null, expected a boolean at line 1 column 23"},
      {R"({"settings": {"web_url": null}})", "invalid type: null, expected a string at line 1 column 29"},
      {R"({"runtime_paused": true, "runtime_paused": false})", "duplicate field `runtime_paused` at line 1 column 41"},
      {R"({"settings": {"default_provider": "Anthropic"}})",
       "unknown variant `Anthropic`, expected one of `anthropic`, `open_ai_compat`, `velmor` at line 1 column 45"},
      {R"({"personal_model_workspaces": {"k": 1}})", "invalid type: integer `1`, expected path string at line 1 column 37"},
      {cases_storage[0].c_str(), "missing field `model` at line 1 column 87"},
      {cases_storage[1].c_str(), "invalid type: string \"claude\", expected struct ModelRef at line 1 column 103"},
      {cases_storage[2].c_str(), "invalid value: integer `4294967296`, expected u32 at line 1 column 151"},
      {cases_storage[3].c_str(), "invalid value: integer `-1`, expected u32 at line 1 column 143"},
      {cases_storage[4].c_str(), nullptr},
      {cases_storage[5].c_str(), "missing field `grants` at line 1 column 264"},
      {cases_storage[6].c_str(), "missing field `task_template` at line 1 column 256"},
  };
  // `ASSERT_FALSE` ends the test at the first text that is wrongly accepted, since there would be
  // no error to read after it.
  for (const auto& c : cases) {
    auto got = NodeConfig::from_json(c.input);
    ASSERT_FALSE(got) << c.input;
    if (c.error) {
      EXPECT_EQ(got.error().to_string(), c.error) << c.input;
    } else {
      EXPECT_TRUE(got.error().message.starts_with("UUID parsing failed: ")) << got.error().message;
    }
  }
}

// Shows what the reader tolerates and how the writer tidies it: UUIDs in braces, in capitals or
// with a urn prefix, an enum given as an object with null, null for optional members, and unknown
// keys at both levels.
TEST(NodeConfigText, DefaultsOmissionsAndAcceptedForms) {
  auto config = NodeConfig::from_json(R"({
    "settings": {"node_key": "k", "default_provider": {"anthropic": null}, "newer_setting": [[[1]]]},
    "agents": [{"id": "{6F9619FF-8B86-D011-B42D-00C04FC964FF}", "name": "a", "system_prompt": "p",
                "model": {"provider": "open_ai_compat", "model": "m", "base_url": null},
                "platform_id": null, "tools_enabled": []},
               {"id": "urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964fe", "name": "b", "system_prompt": "",
                "model": {"provider": "anthropic", "model": "m", "base_url": "http://127.0.0.1:1"},
                "max_turns": 3, "platform_id": "p1", "tools_enabled": ["fs_read"]}],
    "personal_model_workspaces": {"z": "/w/z", "a": "/w/a", "a": "/w/a2"},
    "written_by_a_newer_version": {"x": 1}
  })");
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->settings.node_key, "k");
  // The settings object is present but lacks this key, so the default applies member by member,
  // not just to a missing object.
  EXPECT_EQ(config->settings.velmor_base_url, default_base_url());
  EXPECT_TRUE(config->settings.auto_update_check);
  EXPECT_EQ(config->settings.default_provider, records::ProviderKind::anthropic);
  ASSERT_EQ(config->agents.size(), 2u);
  // The first agent gives no `max_turns`; 24 is the default and is written out below.
  EXPECT_EQ(config->agents[0].max_turns, 24u);
  // In a map the last of two equal keys wins, unlike a repeated field of the record, which is an
  // error.
  EXPECT_EQ(config->personal_model_workspaces.at("a"), "/w/a2");

  auto text = config->to_json().value();
  // The expected text has lowercase hyphenated UUIDs. The first agent gave null for `base_url` and
  // `platform_id` and an empty `tools_enabled`, and none of the three is written; the second has
  // values, so they appear.
  const std::string agents = R"(  "agents": [
    {
      "id": "6f9619ff-8b86-d011-b42d-00c04fc964ff",
      "name": "a",
      "system_prompt": "p",
      "model": {
        "provider": "open_ai_compat",
        "model": "m"
      },
      "max_turns": 24
    },
    {
      "id": "6f9619ff-8b86-d011-b42d-00c04fc964fe",
      "name": "b",
      "system_prompt": "",
      "model": {
        "provider": "anthropic",
        "model": "m",
        "base_url": "http://127.0.0.1:1"
      },
      "max_turns": 3,
      "platform_id": "p1",
      "tools_enabled": [
        "fs_read"
      ]
    }
  ],)";
  EXPECT_NE(text.find(agents), std::string::npos) << text;
  // The input named z before a; the output is sorted because the member is a `std::map`.
  EXPECT_NE(text.find(R"("personal_model_workspaces": {
    "a": "/w/a2",
    "z": "/w/z"
  },)"),
            std::string::npos)
      << text;
  // Both unknown keys contain "newer", so one search proves that neither survives a read and a
  // write.
  EXPECT_EQ(text.find("newer"), std::string::npos);
  EXPECT_EQ(NodeConfig::from_json(text).value(), *config);

  // The positional form, which the writer never produces.
  auto positional = NodeConfig::from_json(R"([{"node_key": "k"}, [], [], true])");
  // The entries stand for settings, agents, services and `runtime_paused`, in the order of
  // `json_describe`; the members after them keep their defaults.
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_TRUE(positional->runtime_paused);
  EXPECT_EQ(positional->settings.node_key, "k");
}

// Both paths name the same folder, as `discover` returns them. Its parent `cfg` is missing too, so
// a test can see whether parents are created and with which mode. Tests that put files there
// beforehand call `ensure_dirs` first.
class NodeConfigFiles : public testing::Test {
 protected:
  test_support::TempDir tmp_;
  EdgePaths paths_{tmp_ / "cfg" / "velmor-edge", tmp_ / "cfg" / "velmor-edge"};
};

// Follows a new node: loading gives defaults and leaves the disk alone, then asking for the key
// creates folder, file and key together.
TEST_F(NodeConfigFiles, FirstStartCreatesPrivateFolderAndKey) {
  auto loaded = NodeConfig::load(paths_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, NodeConfig{});
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "cfg")) << "loading creates nothing";

  auto key = loaded->ensure_node_key(paths_);
  ASSERT_TRUE(key) << key.error().display();
  // 32 hex digits and four hyphens. Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen,
  // and holds the UUID version, 4 for a random one.
  ASSERT_EQ(key->size(), 36u);
  EXPECT_EQ((*key)[14], '4');
  EXPECT_EQ(*key, base::text::Uuid::parse(*key).value().to_string()) << "lowercase hyphenated";
  // The parent created on the way is checked as well as the node's own folder.
  EXPECT_EQ(file_mode(tmp_ / "cfg"), 0700u);
  EXPECT_EQ(file_mode(paths_.config_dir), 0700u);
  EXPECT_EQ(file_mode(paths_.node_config()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(paths_.config_dir / "node.json.tmp"));

  auto text = read_text(paths_.node_config());
  EXPECT_TRUE(text.ends_with("}")) << "no final line break";
  // `ensure_node_key` stores the key in the record it is called on, so `loaded` equals the file
  // without being read again.
  EXPECT_EQ(NodeConfig::load(paths_).value(), *loaded);

  // A record that has its key returns it and writes nothing.
  std::filesystem::remove(paths_.node_config());
  // With the file removed, a write would bring it back; its absence afterwards proves the early
  // return.
  EXPECT_EQ(loaded->ensure_node_key(paths_).value(), *key);
  EXPECT_FALSE(std::filesystem::exists(paths_.node_config()));
}

// Each case checks kind and display, which tells failures of reading the file (io, with path) from
// failures of its text (json, with position). The two io texts are the system's own messages for
// the error codes.
TEST_F(NodeConfigFiles, LoadingFailures) {
  ASSERT_TRUE(paths_.ensure_dirs());
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: a folder named "node.json"
    EdgeError::Kind kind;
    std::string display;
  };
  const auto path = paths_.node_config().string();
  // The last two cases put a key where the error would normally quote it. `from_json` alone
  // reports `string "x"`, while `load` strips the value and says only `string`.
  const Case cases[] = {
      {"empty file", "", EdgeError::Kind::json, "EOF while parsing a value at line 1 column 0"},
      {"blanks only", " \t\r\n ", EdgeError::Kind::json, "EOF while parsing a value at line 2 column 1"},
      {"not UTF-8", "{\"web_url\": \"\xFF\"}", EdgeError::Kind::io,
       "io error at " + path + ": Invalid or incomplete multibyte or wide character"},
      {"a folder", std::nullopt, EdgeError::Kind::io, "io error at " + path + ": Is a directory"},
      {"a bad service", R"({"services": [{}]})", EdgeError::Kind::json, "missing field `id` at line 1 column 16"},
      // The node key's value never reaches the error.
      {"the whole file a string", R"("d3b07384-d9a0-4c9f-8f2e-c0ffee000001")", EdgeError::Kind::json,
       "invalid type: string, expected struct NodeConfig at line 1 column 38"},
      {"a key of the wrong kind", R"({"settings": {"node_key": ["d3b07384-d9a0-4c9f-8f2e-c0ffee000001"]}})",
       EdgeError::Kind::json, "invalid type: sequence, expected a string at line 1 column 26"},
  };
  for (const auto& c : cases) {
    // `remove_all` because the previous case may have left a folder under this name, and writing a
    // file needs the name free.
    std::filesystem::remove_all(paths_.node_config());
    if (c.content) write_text(paths_.node_config(), *c.content);
    else std::filesystem::create_directory(paths_.node_config());
    auto got = NodeConfig::load(paths_);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind(), c.kind) << c.what;
    EXPECT_EQ(got.error().display(), c.display) << c.what;
  }
}

// Covers both sides of a save: leftovers under the temporary name do not get in the way, and a
// save that fails leaves the previous file in place.
TEST_F(NodeConfigFiles, SaveReplacesWholeAndIgnoresStaleTemporaryFile) {
  ASSERT_TRUE(paths_.ensure_dirs());
  write_text(paths_.config_dir / "node.json.tmp", "garbage from an earlier failed save");
  NodeConfig config;
  config.settings.web_url = "https://example.test";
  config.personal_model_workspaces["k"] = "/w";
  ASSERT_TRUE(config.save(paths_));
  EXPECT_EQ(NodeConfig::load(paths_).value(), config);
  EXPECT_FALSE(std::filesystem::exists(paths_.config_dir / "node.json.tmp"));
  EXPECT_EQ(file_mode(paths_.node_config()), 0600u);

  // A path that is not valid Unicode cannot be written: nothing on disk changes.
  auto before = read_text(paths_.node_config());
  // The byte FF cannot occur in UTF-8, so turning the record into JSON fails before `write_locked`
  // touches a file. That is why the text read before and after is the same.
  config.personal_model_workspaces["bad"] = std::filesystem::path("/w/\xFF");
  auto failed = config.save(paths_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), EdgeError::Kind::json);
  EXPECT_EQ(failed.error().display(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_text(paths_.node_config()), before);
}

// The temporary file is made anew for every save: a link planted under its name receives nothing.
TEST_F(NodeConfigFiles, SaveNeverWritesThroughALinkAtTheTemporaryName) {
  ASSERT_TRUE(paths_.ensure_dirs());
  const auto planted = tmp_ / "planted.txt";
  const auto temp = paths_.config_dir / "node.json.tmp";
  // Both kinds of link are tried because they fail differently: a hard link is an ordinary file to
  // `lstat`, so a check for symbolic links alone would miss it.
  for (bool hard : {true, false}) {
    write_text(planted, "");
    // Clears the name so that creating the next link cannot fail on an existing entry; a missing
    // file is no error for `remove`.
    std::filesystem::remove(temp);
    if (hard) std::filesystem::create_hard_link(planted, temp);
    else std::filesystem::create_symlink(planted, temp);
    NodeConfig config;
    config.settings.node_key = "the-node-key";
    ASSERT_TRUE(config.save(paths_)) << hard;
    // The planted file stays empty because the save unlinks the name, which removes the link and
    // not the file behind it, and then creates a new file.
    EXPECT_EQ(read_text(planted), "") << hard;
    EXPECT_EQ(NodeConfig::load(paths_).value(), config);
    EXPECT_EQ(file_mode(paths_.node_config()), 0600u);
  }
}

// The two modes stand on either side of the rule: 0775 lets the group write and becomes 0700, 0755
// lets others only read and is kept.
TEST_F(NodeConfigFiles, LooseFoldersAreMadePrivateAndForeignOnesRefused) {
  std::filesystem::create_directories(paths_.config_dir);
  ASSERT_EQ(::chmod(paths_.config_dir.c_str(), 0775), 0);
  ASSERT_TRUE(paths_.ensure_dirs());
  EXPECT_EQ(file_mode(paths_.config_dir), 0700u);
  ASSERT_EQ(::chmod(paths_.config_dir.c_str(), 0755), 0);
  ASSERT_TRUE(paths_.ensure_dirs());
  EXPECT_EQ(file_mode(paths_.config_dir), 0755u) << "only a folder that others can write into is changed";

  // Giving a folder to another user normally needs root, so without that right the rest is
  // skipped; the checks above have already run by then.
  if (::chown(paths_.config_dir.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a folder away here";
  NodeConfig config;
  auto saved = config.save(paths_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "io error at " + paths_.config_dir.string() +
                                         ": the folder belongs to another user; refusing to keep the node's files "
                                         "there");
  // The refusal comes from `ensure_dirs`, before the lock and the write, so no node.json may
  // appear in the foreign folder.
  EXPECT_FALSE(std::filesystem::exists(paths_.node_config()));
}

// The file holds the node key: one that others may read is owner-only again after the next load, and the
// warning says which file and what it was.
TEST_F(NodeConfigFiles, LooseFileIsMadePrivateAndALinkReplacedIsLogged) {
  // Set up before the first save, so that the warnings raised during the test are captured.
  test_support::LogCapture log;
  ASSERT_TRUE(paths_.ensure_dirs());
  NodeConfig config;
  config.settings.node_key = "the-node-key";
  ASSERT_TRUE(config.save(paths_));
  // Read for group and others, read and write for the group, and read for others alone: each
  // leaves a bit within 077, and each must be enough to trigger the repair.
  for (mode_t loose : {0644, 0660, 0604}) {
    ASSERT_EQ(::chmod(paths_.node_config().c_str(), loose), 0);
    // The load itself makes the repair; the mode is therefore checked after it, and the log must
    // show the old mode in octal.
    EXPECT_EQ(NodeConfig::load(paths_).value(), config);
    EXPECT_EQ(file_mode(paths_.node_config()), 0600u) << loose;
    EXPECT_NE(log.text().find(fmt::format("node.json was readable or writable by other users; made it owner-only, "
                                          "as it holds the node key path={} mode={:o}",
                                          paths_.node_config().string(), loose)),
              std::string::npos)
        << log.text();
  }

  // A link at the name is read through, and a save puts a file of its own in its place.
  const auto elsewhere = tmp_ / "elsewhere.json";
  // Moves the real file away and leaves a link under its name, so that reading still finds the
  // same content.
  std::filesystem::rename(paths_.node_config(), elsewhere);
  std::filesystem::create_symlink(elsewhere, paths_.node_config());
  auto loaded = NodeConfig::load(paths_);
  ASSERT_TRUE(loaded);
  loaded->settings.web_url = "https://example.test";
  ASSERT_TRUE(loaded->save(paths_));
  EXPECT_FALSE(std::filesystem::is_symlink(paths_.node_config()));
  // The link's former target still holds the record without the new `web_url`, which proves that
  // the save did not write through the link.
  EXPECT_EQ(NodeConfig::from_json(read_text(elsewhere)).value(), config);
  EXPECT_NE(log.text().find("node.json was a link; replaced it with a file of its own path=" +
                            paths_.node_config().string() + " was=" + elsewhere.string()),
            std::string::npos)
      << log.text();
}

// A plain file where a parent folder is needed makes `ensure_dirs` fail. The check takes only the
// start of the message, so an error naming a path below `cfg` passes as well.
TEST_F(NodeConfigFiles, FolderThatCannotBeCreatedIsNamed) {
  write_text(tmp_ / "cfg", "a file where the folder should be");
  auto failed = NodeConfig{}.save(paths_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), EdgeError::Kind::io);
  EXPECT_TRUE(failed.error().display().starts_with("io error at " + (tmp_ / "cfg").string())) << failed.error().display();
}

TEST_F(NodeConfigFiles, NodeKeySavedByAnotherProcessIsTakenOver) {
  NodeConfig desktop;  // loaded before the service made its key
  NodeConfig service;
  auto service_key = service.ensure_node_key(paths_).value();
  // `desktop` still has an empty key, so it goes past the early return, takes the lock and finds
  // the service's key on disk. Without that second look it would write a new key over the one
  // already in use.
  auto desktop_key = desktop.ensure_node_key(paths_);
  ASSERT_TRUE(desktop_key);
  EXPECT_EQ(*desktop_key, service_key);
  EXPECT_EQ(desktop.settings.node_key, service_key);
  EXPECT_EQ(NodeConfig::load(paths_).value().settings.node_key, service_key);
}

// Each round adds one entry under a name of its own, so nothing is overwritten on purpose: 2 times
// 40 rounds must give 80 entries. Had one process read the file before the other's write and saved
// after it, an entry would be gone and the count lower.
TEST_F(NodeConfigFiles, ConcurrentUpdatesFromTwoProcessesLoseNothing) {
  constexpr int rounds = 40;
  auto work = [&](const char* who) {
    for (int i = 0; i < rounds; ++i) {
      auto r = NodeConfig::update(paths_, [&](NodeConfig& c) {
        c.personal_model_workspaces[fmt::format("{}-{}", who, i)] = "/w";
      });
      // Ends the round early, so a failed update is reported as such and not just seen as a low
      // count.
      if (!r) return false;
    }
    return true;
  };
  ASSERT_TRUE(test_support::run_in_two_processes(work));
  EXPECT_EQ(NodeConfig::load(paths_).value().personal_model_workspaces.size(), 2u * rounds);
}

// Both threads save under the same temporary name. If the lock did not hold between threads of one
// process, one could unlink or move the file the other was still writing, which would show up as a
// failed save.
TEST_F(NodeConfigFiles, SavesFromTwoThreadsNeverShareTheTemporaryFile) {
  // Atomic because both threads may count a failure at the same moment; `EXPECT` runs only after
  // the joins.
  std::atomic<int> failures{0};
  auto work = [&](const char* who) {
    NodeConfig config;
    config.last_run_version = who;
    for (int i = 0; i < 40; ++i)
      if (!config.save(paths_)) ++failures;
  };
  std::thread a(work, "a"), b(work, "b");
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  auto last = NodeConfig::load(paths_);
  ASSERT_TRUE(last) << last.error().display();
  // Which thread saves last is open; what counts is that the file is one whole record from either
  // of them.
  EXPECT_TRUE(last->last_run_version == "a" || last->last_run_version == "b");
}

// Each block sets both variables for its own scope, so the result does not depend on the
// environment the tests run in.
TEST(EdgePaths, DiscoveredFromTheUsersConfigurationFolder) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/x/config");
    ScopedEnv home("HOME", "/home/u");
    auto p = EdgePaths::discover().value();
    EXPECT_EQ(p.config_dir, "/x/config/velmor-edge");
    EXPECT_EQ(p.data_dir, "/x/config/velmor-edge");
    EXPECT_EQ(p.audit_log().parent_path(), p.audit_head().parent_path());
  }
  {
    // HOME is set as well, so the result shows that a relative value is passed over in favour of
    // HOME and not treated as an error.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/ignored");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(EdgePaths::discover().value().config_dir, "/home/u/.config/velmor-edge");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    auto p = EdgePaths::discover();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().display(), "config error: no config dir on this platform");
  }
  // Two different folders, which `discover` does not produce, make visible which file belongs
  // where: of the four, only the audit log lies in `data_dir`.
  EdgePaths two{"/c", "/d"};
  EXPECT_EQ(two.node_config(), "/c/node.json");
  EXPECT_EQ(two.secrets_file(), "/c/secrets.json");
  EXPECT_EQ(two.audit_head(), "/c/audit-head.json");
  EXPECT_EQ(two.audit_log(), "/d/audit.jsonl");
}

}  // namespace
}  // namespace edge::config
