/*
 * Checks the file layer against the real file system: a test that touches the disk works in its
 * own TempDir, sets up the starting state with write_plain, runs the operation and inspects what
 * is left. Content is read back through read_file, permission bits through mode_of and the whole
 * folder through names_in, so a forgotten temporary file shows up as an extra name. Tests that
 * depend on the umask change it for the whole process, and put it back before their first
 * assertion so that an early return cannot leave it altered.
 */
#include "base/fs/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/text/uuid.hpp"
#include "tests/support/temp_dir.hpp"

namespace base::fs {
namespace {

namespace stdfs = std::filesystem;

// Masking with 07777 drops the file type and keeps the set-id and sticky bits beside the nine
// permission bits. `st` starts zeroed, so a failed stat reports a failure and returns 0 instead of
// garbage. EXPECT is needed here because ASSERT only works in functions returning void.
unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Directory iteration has no defined order, so the names are sorted to be comparable with a
// literal list. Names beginning with a dot are included, which lets hidden temporary files be
// seen.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses stdio so that the setup does not rely on the code under test. The mode is set by a separate
// chmod because fopen creates files with 0666 cut by the umask. A failed ASSERT returns from this
// helper only; the calling test goes on.
void write_plain(const stdfs::path& p, std::string_view content, unsigned mode) {
  FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  ::chmod(p.c_str(), mode);
}

TEST(TempNames, BesideTheTarget) {
  EXPECT_EQ(temp_path_with_extension("/c/velmor-edge/node.json", "json.tmp"), "/c/velmor-edge/node.json.tmp");
  EXPECT_EQ(temp_path_with_extension("/c/personal-runtimes.json", "json.tmp"), "/c/personal-runtimes.json.tmp");
  const std::string unique = temp_path_unique("/c/audit-head.json").string();
  const std::string_view prefix = "/c/audit-head.tmp-";
  ASSERT_TRUE(unique.starts_with(prefix)) << unique;
  const auto uuid = text::Uuid::parse(unique.substr(prefix.size()));
  ASSERT_TRUE(uuid.has_value()) << unique;
  // Printing the parsed value back and comparing pins the exact spelling in the name, not merely
  // that it can be parsed.
  EXPECT_EQ(uuid->to_string(), unique.substr(prefix.size()));
  EXPECT_EQ(uuid->version(), 4);
  EXPECT_NE(temp_path_unique("/c/secrets.json"), temp_path_unique("/c/secrets.json"));
  const std::string hidden = temp_path_unique("/c/tools-catalog.json", "tmp-", TempName::hidden).string();
  EXPECT_TRUE(hidden.starts_with("/c/.tools-catalog.tmp-")) << hidden;
  // 36 is the length of a UUID's text: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(hidden.size(), std::string_view("/c/.tools-catalog.tmp-").size() + 36);
}

TEST(TempNames, StaleOnesOfTheirKindAreRemoved) {
  test_support::TempDir dir;
  const auto target = dir / "tools-catalog.json";
  const auto plain = temp_path_unique(target);
  const auto hidden = temp_path_unique(target, "tmp-", TempName::hidden);
  // Two of these names are near misses that must survive: one has the right prefix but no full
  // UUID after it, the other belongs to a different target.
  for (const auto& p : {target, plain, hidden, dir / ".tools-catalog.tmp-short", dir / ".notes.tmp-0"}) {
    write_plain(p, "x", 0600);
  }
  remove_stale_temps(target, "tmp-", TempName::hidden);
  // Sorted by bytes, "." comes before "t", and "tools-catalog.json" before "tools-catalog.tmp-..."
  // because "j" comes before "t".
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".notes.tmp-0", ".tools-catalog.tmp-short",
                                                             "tools-catalog.json", plain.filename().string()}));
  EXPECT_EQ(find_temps(target), std::vector<stdfs::path>{plain});
  remove_stale_temps(target);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{".notes.tmp-0", ".tools-catalog.tmp-short", "tools-catalog.json"}));
}

// The new content waits on the disk under its temporary name until the commit; dropped, it leaves nothing.
TEST(ReplaceFile, InTwoStepsTheTargetChangesOnlyAtTheCommit) {
  test_support::TempDir dir;
  const auto target = dir / "audit-head.json";
  write_plain(target, "old", 0600);
  {
    // This replacement is never committed; its destructor runs at the end of the block, before the
    // folder is listed.
    auto pending = prepare_replacement(target, "dropped");
    ASSERT_TRUE(pending.has_value()) << pending.error().message();
    EXPECT_EQ(read_file(pending->temp_path()).value(), "dropped");
    EXPECT_EQ(read_file(target).value(), "old");
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"audit-head.json"});
  auto pending = prepare_replacement(target, "new");
  ASSERT_TRUE(pending.has_value()) << pending.error().message();
  ASSERT_TRUE(pending->commit().has_value());
  EXPECT_EQ(read_file(target).value(), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"audit-head.json"});
}

TEST(ReplaceFile, WritesPrivatelyAndLeavesNoTemporaryFile) {
  test_support::TempDir dir;
  const auto target = dir / "secrets.json";
  // An existing file with a looser mode is replaced by a private one.
  write_plain(target, "old", 0644);
  // With no umask in force, the 0600 found later must come from the mode given by replace_file
  // itself.
  const mode_t old_mask = ::umask(0);
  // The length is given because the content holds a zero byte: 3 + 1 + 7 = 11. Built from the bare
  // literal, the string would end after "new".
  const auto r = replace_file(target, std::string("new\0content", 11));
  ::umask(old_mask);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(read_file(target).value(), std::string("new\0content", 11));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"secrets.json"});
}

TEST(ReplaceFile, GivesTheModeAskedForWhateverTheUmask) {
  test_support::TempDir dir;
  const auto target = dir / "notes.txt";
  write_plain(target, "old", 0640);
  // A umask of 077 would cut a requested 0664 down to 0600 at creation, so the test passes only if
  // the mode is also set explicitly. The old file's 0640 differs from both values, so keeping the
  // old mode would fail too.
  const mode_t old_mask = ::umask(077);
  const auto r = replace_file(target, "new", {.mode = 0664});
  ::umask(old_mask);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(read_file(target).value(), "new");
  EXPECT_EQ(mode_of(target), 0664u);
}

TEST(ReplaceFile, FixedTemporaryNameOverwritesAStaleOne) {
  test_support::TempDir dir;
  const auto target = dir / "node.json";
  const auto temp = temp_path_with_extension(target, "json.tmp");
  // The stale file is longer than the new "{}", so a missing truncation would leave old bytes at
  // the end. Its 0644 matters as well: the mode passed to open has no effect on a file that
  // already exists, yet the result must be 0600.
  write_plain(temp, "stale content from an earlier failed save", 0644);
  const auto r = replace_file(target, "{}", {.temp_path = temp, .create_new = false, .flush = false});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(read_file(target).value(), "{}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(stdfs::exists(temp));
}

// Each row breaks one step and states which path the error names and whether the temporary file
// remains. In the "temp exists" row removal is switched on, yet the file must stay with its
// content, since this call did not create it.
TEST(ReplaceFile, Failures) {
  struct Case {
    const char* name;
    bool target_is_folder;    // the rename cannot replace a folder
    bool temp_exists;         // a create-new temporary file that already exists
    bool folder_missing;
    bool remove_temp;
    const char* blamed;       // "target", "temp"
    bool temp_left;
  };
  const Case cases[] = {
      {"rename fails, temp removed", true, false, false, true, "target", false},
      {"rename fails, temp kept", true, false, false, false, "target", true},
      {"temp exists", false, true, false, true, "temp", true},
      {"folder missing", false, false, true, true, "temp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const stdfs::path folder = c.folder_missing ? dir / "missing" : dir.path();
    const auto target = folder / "audit-head.json";
    const auto temp = folder / "audit-head.tmp-fixed";
    if (c.target_is_folder) stdfs::create_directory(target);
    if (!c.target_is_folder && !c.folder_missing) write_plain(target, "old", 0600);
    if (c.temp_exists) write_plain(temp, "someone else's", 0600);

    const auto r = replace_file(target, "new", {.temp_path = temp, .remove_temp_on_failure = c.remove_temp});
    ASSERT_FALSE(r.has_value());
    // The string_view makes this a comparison of text; two `const char*` would be compared by
    // address.
    EXPECT_EQ(r.error().path, std::string_view(c.blamed) == "target" ? target : temp);
    EXPECT_FALSE(r.error().system_text().empty());
    EXPECT_EQ(stdfs::exists(temp), c.temp_left);
    if (c.temp_exists) {
      EXPECT_EQ(read_file(temp).value(), "someone else's");
    }
    if (c.target_is_folder) {
      EXPECT_TRUE(stdfs::is_directory(target));
    } else if (!c.folder_missing) {
      EXPECT_EQ(read_file(target).value(), "old");
    }
  }
}

// Writer w stores 4096 + w copies of the letter 'a' + w, so writer 2 stores 4098 times "c". Length
// and letter both identify the writer, and any mixture of two writers breaks the final comparison.
// The writers share one target and rely on the default unique temporary names; a shared name would
// make create-new fail and raise `failures`.
TEST(ReplaceFile, ConcurrentWritersNeverMix) {
  test_support::TempDir dir;
  const auto target = dir / "secrets.json";
  std::vector<std::thread> writers;
  std::atomic<int> failures = 0;
  for (int w = 0; w < 6; ++w) {
    // `w` is captured by value because the loop changes it while the thread is already running.
    writers.emplace_back([&, w] {
      const std::string content(4096 + w, static_cast<char>('a' + w));
      for (int i = 0; i < 30; ++i) {
        if (!replace_file(target, content, {.flush = false})) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string final_content = read_file(target).value();
  // Stops the test before the first character of an empty string is used to work out the writer.
  ASSERT_GE(final_content.size(), 4096u);
  const int w = final_content[0] - 'a';
  EXPECT_EQ(final_content, std::string(4096 + w, static_cast<char>('a' + w)));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"secrets.json"});
}

TEST(PrivateDirs, CreatesMissingFoldersOwnerOnly) {
  test_support::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto deep = dir / "config" / "velmor-edge";
  // Clearing the umask shows that 0700 is asked for at creation and does not come from the
  // environment.
  const mode_t old_mask = ::umask(0);
  const auto r = create_private_dirs(deep);
  ::umask(old_mask);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(mode_of(dir / "config"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_EQ(mode_of(dir.path()), 0755u);  // an existing folder is left alone
  // A second call on folders that already exist must succeed.
  EXPECT_TRUE(create_private_dirs(deep).has_value());
}

TEST(PrivateDirs, ErrorNamesTheFolder) {
  test_support::TempDir dir;
  write_plain(dir / "file", "", 0600);
  // The parent is a regular file, so the system answers ENOTDIR; the error must name the folder
  // asked for, not the file in the way.
  const auto through_file = create_private_dirs(dir / "file" / "sub");
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(through_file.error().path, dir / "file" / "sub");
  EXPECT_EQ(through_file.error().code, std::errc::not_a_directory);

  const auto is_file = create_private_dirs(dir / "file");
  ASSERT_FALSE(is_file.has_value());
  EXPECT_EQ(is_file.error().path, dir / "file");
}

TEST(ReadFile, MissingFolderAndContent) {
  test_support::TempDir dir;
  const auto missing = read_file(dir / "node.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(missing.error().message(), (dir / "node.json").string() + ": No such file or directory");

  // Linux lets a folder be opened read-only and fails at the read with EISDIR, so this must not
  // come back as empty content.
  const auto folder = read_file(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_FALSE(folder.error().not_found());
  EXPECT_EQ(folder.error().code, std::errc::is_a_directory);

  const std::string big(200'000, 'z');
  write_plain(dir / "big", big, 0600);
  EXPECT_EQ(read_file(dir / "big").value(), big);
}

// Writes alternate between two handles to show that each one lands at the current end. With
// ordinary file offsets, `b` would start at 0 and overwrite "one\n", leaving "two\nthree\n".
TEST(AppendFile, AppendsPrivatelyFromSeveralHandles) {
  test_support::TempDir dir;
  const auto log = dir / "audit.jsonl";
  {
    auto a = AppendFile::open(log);
    ASSERT_TRUE(a.has_value());
    auto b = AppendFile::open(log);
    ASSERT_TRUE(b.has_value());
    ASSERT_TRUE(a->write_all("one\n").has_value());
    ASSERT_TRUE(b->write_all("two\n").has_value());
    ASSERT_TRUE(a->write_all("three\n").has_value());
    ASSERT_TRUE(a->sync().has_value());
  }
  EXPECT_EQ(read_file(log).value(), "one\ntwo\nthree\n");
  EXPECT_EQ(mode_of(log), 0600u);
  // Touching a file that already has content must neither truncate it nor fail.
  ASSERT_TRUE(touch_private_file(log).has_value());
  EXPECT_EQ(read_file(log).value(), "one\ntwo\nthree\n");
  ASSERT_TRUE(touch_private_file(dir / "desktop.log").has_value());
  EXPECT_EQ(mode_of(dir / "desktop.log"), 0600u);

  // Opening for append creates the file but not its folder.
  const auto bad = AppendFile::open(dir / "no" / "such.log");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().path, dir / "no" / "such.log");
}

}  // namespace
}  // namespace base::fs
