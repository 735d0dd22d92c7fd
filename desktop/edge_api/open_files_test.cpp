/*
 * Pins how links are normalized or refused, where the open-files folder lies, and how that folder
 * is opened, pruned and written to. The first two tests compare plain input and output; the rest
 * work on real files under a TempDir of their own and read modes, links and contents back from the
 * file system. There `OpenFilesFolder::open` comes first, since `path()`, `prune` and `save` need
 * the folder it yields.
 */
#include "desktop/edge_api/open_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <map>

#include "base/fs/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace desktop::edge_api {
namespace {

namespace fs = std::filesystem;

TEST(OpenExternalUrl, NormalizesOrRefuses) {
  // The first three rows show the normal form: scheme and host in lower case, default port 443
  // dropped, `/a/../b` folded to `/b`, an empty path made `/`, and surrounding space trimmed,
  // U+00A0 and U+3000 included. Port 8080 is not the default, so it stays.
  const std::pair<std::string_view, std::expected<std::string, std::string>> cases[] = {
      {" HTTPS://Example.COM:443/a/../b ", "https://example.com/b"},
      {"\u00a0http://127.0.0.1:8080/x?y#z\u3000", "http://127.0.0.1:8080/x?y#z"},
      {"http://app.localhost", "http://app.localhost/"},
      {"https://exa mple.com", std::unexpected("invalid URL: invalid domain character")},
      {"not a url", std::unexpected("invalid URL: relative URL without a base")},
      {"file:///etc/passwd", std::unexpected("refusing to open a file: URL externally")},
      {"javascript:alert(1)", std::unexpected("refusing to open a javascript: URL externally")},
      {"velmor://open", std::unexpected("refusing to open a velmor: URL externally")},
  };
  for (const auto& [link, expected] : cases) EXPECT_EQ(open_external_url(link), expected) << link;
}

TEST(OpenFilesFolder, LiesInTheUsersCacheFolder) {
  const std::map<std::string, std::string> with_cache = {{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}};
  // A relative XDG_CACHE_HOME counts as unset, so the folder falls back to `.cache` under HOME.
  const std::map<std::string, std::string> relative_cache = {{"XDG_CACHE_HOME", "c"}, {"HOME", "/h"}};
  auto lookup = [](const std::map<std::string, std::string>& env) {
    return [&env](const char* name) -> std::optional<std::string> {
      const auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
  };
  EXPECT_EQ(open_files_folder(lookup(with_cache)), "/c/velmor-open-files");
  EXPECT_EQ(open_files_folder(lookup(relative_cache)), "/h/.cache/velmor-open-files");
}

// lutimes stamps a symlink itself, where utimes would follow it and age the target instead.
void set_mtime(const fs::path& path, std::chrono::system_clock::time_point when) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  const timeval times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

TEST(OpenFilesFolder, PrunesOnlyOldRegularFiles) {
  test_support::TempDir tmp;
  auto folder = OpenFilesFolder::open(tmp / "cache" / "velmor-open-files");
  ASSERT_TRUE(folder) << folder.error();
  struct stat st {};
  ASSERT_EQ(::stat(folder->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto now = std::chrono::system_clock::now();
  const fs::path dir = folder->path();
  ASSERT_TRUE(base::fs::replace_file(dir / "old", "x"));
  ASSERT_TRUE(base::fs::replace_file(dir / "recent", "x"));
  ASSERT_TRUE(base::fs::replace_file(tmp / "target", "x"));
  fs::create_directory(dir / "old-folder");
  fs::create_symlink(tmp / "target", dir / "old-link");
  // One second over an hour goes and 59 minutes stays, so the age limit lies between the two.
  set_mtime(dir / "old", now - std::chrono::seconds(3601));
  set_mtime(dir / "recent", now - std::chrono::minutes(59));
  // Old enough to go by age alone; the folder and the link must stay because neither is a regular
  // file. The target is aged too, so a prune reaching through the link would show up as a missing
  // target.
  set_mtime(dir / "old-folder", now - std::chrono::hours(5));
  set_mtime(dir / "old-link", now - std::chrono::hours(5));
  set_mtime(tmp / "target", now - std::chrono::hours(5));

  folder->prune(now);
  EXPECT_FALSE(fs::exists(dir / "old"));
  EXPECT_TRUE(fs::exists(dir / "recent"));
  EXPECT_TRUE(fs::is_directory(dir / "old-folder"));
  EXPECT_TRUE(fs::is_symlink(dir / "old-link"));
  EXPECT_TRUE(fs::exists(tmp / "target"));
}

TEST(OpenFilesFolder, SavesPrivateFilesWithoutFollowingLinks) {
  test_support::TempDir tmp;
  auto folder = OpenFilesFolder::open(tmp / "velmor-open-files");
  ASSERT_TRUE(folder) << folder.error();
  ASSERT_TRUE(base::fs::replace_file(tmp / "elsewhere", "keep"));
  // Occupies the very name saved below: the save has to replace the link with a regular file and
  // leave `elsewhere` as it was.
  fs::create_symlink(tmp / "elsewhere", folder->path() / "id-report.pdf");

  // 36 + 1 + 218 = 255, the usual Linux limit for one file name, so a temporary name made by
  // appending to it would be too long.
  const std::string longest = std::string(36, 'a') + "-" + std::string(218, 'b');  // 255 bytes
  for (const std::string& name : {std::string("id-report.pdf"), longest}) {
    auto saved = folder->save(name, "%PDF");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, folder->path() / name);
    struct stat st {};
    ASSERT_EQ(::lstat(saved->c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*base::fs::read_file(*saved), "%PDF");
  }
  EXPECT_EQ(*base::fs::read_file(tmp / "elsewhere"), "keep");
}

TEST(OpenFilesFolder, RefusesAFolderThatIsNotOurs) {
  test_support::TempDir tmp;
  fs::create_directory(tmp / "real");
  fs::create_symlink(tmp / "real", tmp / "planted");
  // The link leads to a real directory, so a check that follows links would accept it.
  auto linked = OpenFilesFolder::open(tmp / "planted");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("planted"), std::string::npos) << linked.error();

  ASSERT_TRUE(base::fs::replace_file(tmp / "file", ""));
  EXPECT_FALSE(OpenFilesFolder::open(tmp / "file"));
}

}  // namespace
}  // namespace desktop::edge_api
