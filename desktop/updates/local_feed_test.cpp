/*
 * Runs the check and the install on real files: a feed folder whose manifest each test writes, and
 * the fixture's installation with a program that can be started. The check cases turn on the
 * digests of installed files. The install cases look at contents, modes, backups and which program
 * came up. The refusal cases confirm that the installed program keeps its bytes.
 */
#include "desktop/updates/local_feed.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "desktop/updates/install_test_fixture.hpp"

namespace desktop::updates {
namespace {

namespace fs = std::filesystem;
using testing::sha256_of;
using test_support::read_text;
using test_support::write_text;
using Check = std::expected<std::optional<records::UpdateInfo>, std::string>;
using Install = std::expected<void, std::string>;

struct LocalFeedTest : ::testing::Test, testing::Installation {
  // Built from the fixture's dir, which is ready because base classes are constructed before
  // members.
  fs::path feed = dir / "feed";
  LocalFeedTest() {
    // The mode is set outright: under a umask of 002 the new folder would be writable by the
    // group, and the feed would be refused.
    fs::create_directories(feed);
    ::chmod(feed.c_str(), 0755);
  }
  // latest.json listing name -> (path in the feed, digest).
  void manifest(const std::vector<std::tuple<std::string, std::string, std::string>>& files,
                std::string version = "1.0.0", std::string notes = R"("Fixes.")") {
    // Doubled braces in the format strings give single ones in the JSON. The notes go in raw, so a
    // caller passes either a quoted string or null.
    std::string members;
    for (const auto& [name, path, digest] : files)
      members += fmt::format(R"({}"{}": {{"sha256": "{}", "path": "{}"}})", members.empty() ? "" : ",", name, digest, path);
    write_text(feed / "latest.json",
               fmt::format(R"({{"version": "{}", "notes": {}, "files": {{{}}}}})", version, notes, members));
  }
  // A payload in the feed and its digest.
  std::string payload(const std::string& path, const std::string& content) {
    // The digest belongs to the content given here. Writing the same path again later leaves a
    // manifest that no longer fits.
    write_text(feed / path, content);
    ::chmod((feed / path).c_str(), 0644);
    return sha256_of(content);
  }
  Check check() { return check_local_feed(feed.string(), "0.3.0"); }
};

TEST_F(LocalFeedTest, TheCheckRestsOnTheDigestsOfTheInstalledFiles) {
  const auto installed = sha256_of(read_text(exe));
  struct Case {
    std::string name;
    std::string digest;
    std::string version;
    std::string notes;
    Check result;
  };
  // The current version comes from the argument and the offered one from the manifest. Both are
  // 0.3.0, which shows that the digests decide and not the versions.
  const records::UpdateInfo offered{"0.3.0", "0.3.0", "Fixes.", std::nullopt};
  const Case cases[] = {
      {"all match, another version", installed, "9.9.9", R"("x")", Check(std::nullopt)},
      {"upper-case digest", base::text::to_ascii_upper(installed), "9.9.9", "null", Check(std::nullopt)},
      {"a file differs, same version", std::string(64, '0'), "0.3.0", R"("Fixes.")", Check(offered)},
      {"a longer digest never matches", installed + "0", "0.3.0", R"("Fixes.")", Check(offered)},
  };
  for (const auto& c : cases) {
    // No payload "p" exists: the check reads only installed files, and the path merely has to stay
    // inside the feed.
    manifest({{"velmor-desktop", "p", c.digest}}, c.version, c.notes);
    EXPECT_EQ(check(), c.result) << c.name;
  }
  // The program itself matches, so the offer rests on lib/new.so, which is not installed. Null
  // notes become no notes.
  manifest({{"velmor-desktop", "p", installed}, {"lib/new.so", "q", installed}}, "1.0.0", "null");
  EXPECT_EQ(check(), Check(records::UpdateInfo{"0.3.0", "1.0.0", std::nullopt, std::nullopt}));
}

TEST_F(LocalFeedTest, ManifestFaultsOfCheckAndInstall) {
  const auto missing = fmt::format("local update feed missing latest.json in {}", feed.string());
  EXPECT_EQ(check(), Check(std::unexpected(missing)));
  auto install = install_from_local_feed(feed.string());
  ASSERT_FALSE(install);
  // Only the beginning is compared, because the system's own error text follows.
  EXPECT_TRUE(install.error().starts_with("read " + (feed / "latest.json").string() + ": ")) << install.error();

  // A folder of that name is not a regular file, so the check reports the manifest as missing.
  fs::create_directories(feed / "latest.json");
  EXPECT_EQ(check(), Check(std::unexpected(missing)));
  fs::remove(feed / "latest.json");

  manifest({});
  EXPECT_EQ(check(), Check(std::unexpected(std::string("local update manifest has no files"))));

  // An unknown member and a repeated one: the manifest has to fail in parsing, before its empty
  // file list could be reported.
  write_text(feed / "latest.json", R"({"version": "1", "extra": 1, "files": {}, "files": {}})");
  auto parsed = check();
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().starts_with("parse latest.json: ")) << parsed.error();
}

TEST(PlatformFeedUrlTest, TrailingSlashesGo) {
  const std::string path = "/public/desktop/releases/{{target}}/{{arch}}/{{current_version}}";
  EXPECT_EQ(platform_feed_url("https://p.example/api//"), "https://p.example/api" + path);
  EXPECT_EQ(platform_feed_url("https://p.example"), "https://p.example" + path);
  // An empty base leaves the path alone, with its leading slash.
  EXPECT_EQ(platform_feed_url(""), path);
}

TEST_F(LocalFeedTest, InstallReplacesTheFilesKeepsBackupsAndStartsTheNewInstance) {
  const auto old_bytes = read_text(exe);
  // An older backup already stands there, and the install has to put the file it replaces in its
  // place.
  write_text(exe.string() + ".old", "a much older one");
  const auto v2 = program("v2");
  manifest({{"velmor-desktop", "bin/velmor-desktop", payload("bin-velmor-desktop", v2)},
            {"share/notes.txt", "notes.txt", payload("notes.txt", "new notes")}});
  // Payload paths below the feed.
  fs::create_directories(feed / "bin");
  // A move does not change the contents, so the digest in the manifest still holds.
  fs::rename(feed / "bin-velmor-desktop", feed / "bin" / "velmor-desktop");
  ::chmod((feed / "bin" / "velmor-desktop").c_str(), 0755);

  ASSERT_TRUE(install_from_local_feed(feed.string()));
  EXPECT_EQ(read_text(exe), v2);
  EXPECT_EQ(read_text(exe.string() + ".old"), old_bytes);
  // The mode is the payload's own, set to 0755 above.
  EXPECT_EQ(test_support::file_mode(exe), 0755u);
  EXPECT_EQ(read_text(app_dir / "share" / "notes.txt"), "new notes");
  // A file that was not installed before leaves no backup.
  EXPECT_FALSE(fs::exists(app_dir / "share" / "notes.txt.old"));
  EXPECT_EQ(started(), expected_start("v2"));
}

TEST_F(LocalFeedTest, AnEmptyManifestInstallsNothingAndRelaunches) {
  manifest({});
  // With nothing to stage or commit the install goes straight to the relaunch, so the old program
  // comes up again.
  ASSERT_TRUE(install_from_local_feed(feed.string()));
  EXPECT_EQ(started(), expected_start("old"));
}

TEST_F(LocalFeedTest, AChangedPayloadIsCaughtBeforeAnythingIsReplaced) {
  const auto before = read_text(exe);
  // The digest of a.txt is right, yet the file must not appear in the installation: nothing is
  // committed until each payload has passed.
  manifest({{"a.txt", "a.txt", payload("a.txt", "A")}, {"velmor-desktop", "p", sha256_of("what was published")}});
  payload("p", "something else");
  EXPECT_EQ(install_from_local_feed(feed.string()),
            Install(std::unexpected(std::string(
                "sha256 mismatch for velmor-desktop: feed file was changed after publish"))));
  EXPECT_FALSE(fs::exists(app_dir / "a.txt"));
  EXPECT_EQ(read_text(exe), before);

  // The path stays inside the feed, so it passes the path test and fails only when the payload is
  // looked for.
  manifest({{"velmor-desktop", "gone", sha256_of("x")}});
  EXPECT_EQ(install_from_local_feed(feed.string()),
            Install(std::unexpected("feed file missing: " + (feed / "gone").string())));
}

TEST_F(LocalFeedTest, UnsafePathsAndWritableFilesAreRefusedBeforeAnythingIsTouched) {
  const auto before = read_text(exe);
  // Both links point outside the folder they lie in. Names that go through them contain no "..",
  // so they are caught only when the links are resolved.
  fs::create_symlink(dir.path(), app_dir / "out");
  fs::create_symlink(dir.path(), feed / "up");
  const auto digest = payload("p", "new");
  struct Case {
    std::string name;
    std::string path;
    std::string refused;
  };
  // The first four cases have a bad target name, the last two a bad payload path; the other half
  // is good, so the message shows which one was judged.
  const Case cases[] = {
      {"../x", "p", "../x"},
      {"/etc/x", "p", "/etc/x"},
      {"./velmor-desktop", "p", "./velmor-desktop"},
      {"out/x", "p", "out/x"},
      {"velmor-desktop", "../p", "../p"},
      {"velmor-desktop", "up/p", "up/p"},
  };
  for (const auto& c : cases) {
    manifest({{c.name, c.path, digest}});
    const auto text = "local update manifest has an unsafe path: " + c.refused;
    EXPECT_EQ(check(), Check(std::unexpected(text))) << c.name << " " << c.path;
    EXPECT_EQ(install_from_local_feed(feed.string()), Install(std::unexpected(text)));
  }
  // This is where "out/x" would have landed through the link.
  EXPECT_FALSE(fs::exists(dir / "x"));

  // Whoever else can write the folder, the manifest or a payload would choose what runs as this user.
  manifest({{"velmor-desktop", "p", digest}});
  ::chmod((feed / "p").c_str(), 0664);
  // Only the install reads payloads, so it is the one asked here; the manifest and the folder are
  // tested through the check.
  EXPECT_EQ(install_from_local_feed(feed.string()),
            Install(std::unexpected(
                (feed / "p").string() + " can be changed by other users; refusing to use it")));
  ::chmod((feed / "p").c_str(), 0644);
  ::chmod((feed / "latest.json").c_str(), 0646);
  // The payload's mode was put back first, so the manifest is the only thing left to refuse.
  EXPECT_EQ(check(), Check(std::unexpected((feed / "latest.json").string() +
                                           " can be changed by other users; refusing to use it")));
  ::chmod((feed / "latest.json").c_str(), 0644);
  ::chmod(feed.c_str(), 0775);
  EXPECT_EQ(check(), Check(std::unexpected(feed.string() + " can be changed by other users; refusing to use it")));
  EXPECT_EQ(read_text(exe), before);
  EXPECT_EQ(started(10), "");
}

TEST_F(LocalFeedTest, AFailingSecondFilePutsTheFirstBack) {
  const auto before = read_text(exe);
  // The second target is a folder with something in it: it cannot be replaced by a file.
  fs::create_directories(app_dir / "z-dir" / "inside");
  // link() cannot link a folder, so replace_keeping_backup fails for z-dir with had_backup false;
  // roll_back is not told of it and leaves its contents alone.
  manifest({{"velmor-desktop", "p", payload("p", program("v2"))}, {"z-dir", "q", payload("q", "file")}});
  auto install = install_from_local_feed(feed.string());
  ASSERT_FALSE(install);
  EXPECT_EQ(read_text(exe), before);
  EXPECT_TRUE(fs::is_directory(app_dir / "z-dir" / "inside"));
  // A failed install returns before the relaunch, so neither program may have started.
  EXPECT_EQ(started(10), "");
}

}  // namespace
}  // namespace desktop::updates
