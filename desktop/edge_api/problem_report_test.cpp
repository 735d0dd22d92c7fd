/*
 * Tests the parts of the problem report without a server: the choice of candidate folders from the
 * environment and user-dirs.dirs, the walk through those folders until one takes the report, the
 * spacing of concurrent reports in time, and the JSON that describes the result. The environment
 * and the archive writer are passed in as functions, so the tests decide what is set and which
 * folder fails. The real file touched here is user-dirs.dirs in a temporary home.
 */
#include "desktop/edge_api/problem_report.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/fs/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace desktop::edge_api {
namespace {

namespace fs = std::filesystem;

// The map is captured by value, so the lookup stays valid after the temporary map passed in is
// gone. A name that is not in the map reads as an unset variable.
EnvLookup env_of(const std::map<std::string, std::string>& values) {
  return [values](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  };
}

TEST(ProblemReportFolders, DownloadsThenDocumentsThenTemp) {
  test_support::TempDir home;
  ASSERT_TRUE(base::fs::replace_file(home / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                                                              "XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n"));
  const std::string h = home.path().string();
  // XDG_CONFIG_HOME is the home itself, which is why user-dirs.dirs lies directly in it. The
  // trailing slash of "/srv/docs/" is dropped in the result.
  EXPECT_EQ(problem_report_folders(env_of({{"HOME", h}, {"XDG_CONFIG_HOME", h}, {"TMPDIR", "/var/tmp"}})),
            (std::vector<fs::path>{home / "Downloads", "/srv/docs", "/var/tmp"}));

  // The home folder itself, or no entry, leaves a folder out; a relative TMPDIR is not taken.
  ASSERT_TRUE(base::fs::replace_file(home / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n"));
  // With both user folders left out and TMPDIR refused, "/tmp" remains as the fallback, so the
  // list is not empty.
  EXPECT_EQ(problem_report_folders(env_of({{"HOME", h}, {"XDG_CONFIG_HOME", h}, {"TMPDIR", "tmp"}})),
            (std::vector<fs::path>{"/tmp"}));
}

TEST(WriteProblemReport, TheFirstFolderThatTakesIt) {
  test_support::LogCapture logs;
  const std::vector<fs::path> folders = {"/downloads", "/documents", "/tmp"};
  std::vector<fs::path> tried;
  // `ok_at` counts tries from 1. The folder is recorded before the comparison, so the size is at
  // least 1 there and 0 means that no try succeeds. `tried` is shared by the writers made here and
  // has to be cleared before a new walk.
  auto failing_until = [&tried](std::size_t ok_at) -> ReportWriter {
    return [&tried, ok_at](const fs::path& folder) -> std::expected<WrittenReport, std::string> {
      tried.push_back(folder);
      if (tried.size() == ok_at) return WrittenReport{folder / "r.zip", 10, {"summary.txt"}};
      return std::unexpected("create " + folder.string() + ": Permission denied");
    };
  };

  auto first = write_problem_report(folders, failing_until(1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, "/downloads/r.zip");
  EXPECT_EQ(tried.size(), 1u);

  tried.clear();
  auto second = write_problem_report(folders, failing_until(2));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, "/documents/r.zip");
  const std::string log = logs.text();
  EXPECT_NE(log.find("problem report could not be written to /downloads: create /downloads: Permission denied"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("problem report written to /documents instead"), std::string::npos) << log;

  tried.clear();
  auto none = write_problem_report(folders, failing_until(0));
  // When no folder takes the report, the caller gets the last folder's error, not the first one's.
  EXPECT_EQ(none.error(), "create /tmp: Permission denied");
  EXPECT_EQ(tried, folders);
  EXPECT_EQ(write_problem_report({}, failing_until(1)).error(), "no directory to write the problem report into");
}

TEST(WriteProblemReport, OneAtATimeInLaterSeconds) {
  std::vector<std::chrono::sys_seconds> seconds;
  std::mutex mutex;
  // The writer is handed the time to use. Archive names carry it to the second, as in
  // 20261219-120000, so two reports in one second would claim the same name.
  auto write = [&](std::chrono::system_clock::time_point now) -> std::expected<WrittenReport, std::string> {
    // Guards the vector on its own account, so the test stays free of a data race even if the two
    // writes were to overlap.
    std::lock_guard lock(mutex);
    seconds.push_back(std::chrono::floor<std::chrono::seconds>(now));
    return WrittenReport{};
  };
  std::thread a([&] { (void)write_in_turn(write); });
  std::thread b([&] { (void)write_in_turn(write); });
  a.join();
  b.join();
  ASSERT_EQ(seconds.size(), 2u);
  EXPECT_NE(seconds[0], seconds[1]);
}

TEST(ProblemReportResult, DeclaredOrder) {
  EXPECT_EQ(problem_report_result_json({"/home/u/Downloads/velmor-desktop-report-20261219-120000.zip", 512,
                                        {"summary.txt", "desktop.log", "audit-tail.jsonl", "node.json"}}),
            R"({"path":"/home/u/Downloads/velmor-desktop-report-20261219-120000.zip","directory":"/home/u/Downloads",)"
            R"("bytes":512,"entries":["summary.txt","desktop.log","audit-tail.jsonl","node.json"]})");
}

}  // namespace
}  // namespace desktop::edge_api
