// The problem report through the assembled local router, with real archives checked by python's zipfile.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/fs/files.hpp"
#include "desktop/edge_api/test_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace desktop::edge_api {
namespace {

namespace fs = std::filesystem;
using testing::EdgeServer;

// The command's exit status and what it printed.
std::pair<int, std::string> run(const std::string& command) {
  // The command runs through the shell, so a path put into it has to be quoted by the caller.
  std::string out;
  // Standard error is folded into the captured text, so a failing tool's message shows up in the
  // assertion that prints it.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  char buf[4096];
  while (const auto n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // pclose waits for the child and gives its wait status rather than the bare exit code; 0 still
  // means a normal exit with code 0, which is what the tests compare with.
  return {::pclose(pipe), out};
}

struct ReportFolders {
  EdgeServer& server;
  fs::path downloads = server.account.home / "Downloads";
  fs::path documents = server.account.home / "Documents";
  fs::path temp = server.account.home / "tmp";
  // Declared after `temp` because members are initialised in declaration order and this one reads
  // temp.c_str().
  test_support::ScopedEnv tmpdir{"TMPDIR", temp.c_str()};

  explicit ReportFolders(EdgeServer& s) : server(s) {
    EXPECT_TRUE(base::fs::replace_file(server.account.home / "config" / "user-dirs.dirs",
                                       "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n"));
  }
  // A file where the folder should be: nothing can be created in it.
  static void block(const fs::path& folder) {
    // The folder may already hold an archive from an earlier row, so it is removed with its
    // contents before an empty file takes its name.
    fs::remove_all(folder);
    EXPECT_TRUE(base::fs::replace_file(folder, ""));
  }
};

TEST(ProblemReportRoute, WritesIntoTheFirstFolderThatTakesIt) {
  EdgeServer server;
  ReportFolders folders(server);
  // The blocked folders are a growing prefix of the search order: with nothing blocked Downloads
  // takes the report, with Downloads blocked Documents does, with both blocked the temporary
  // folder does.
  for (const auto& [blocked, expected] : std::vector<std::pair<std::vector<fs::path>, fs::path>>{
           {{}, folders.downloads},
           {{folders.downloads}, folders.documents},
           {{folders.downloads, folders.documents}, folders.temp},
       }) {
    for (const auto& folder : blocked) ReportFolders::block(folder);
    auto r = server.post("/edge/diagnostics/report", "");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.content_type, "application/json");
    const auto path_start = r.body.find(R"({"path":")" + expected.string() + "/velmor-desktop-report-");
    EXPECT_EQ(path_start, 0u) << r.body;
    EXPECT_NE(r.body.find(R"(","directory":")" + expected.string() + R"(","bytes":)"), std::string::npos) << r.body;
    EXPECT_TRUE(r.body.ends_with(R"(,"entries":["summary.txt","desktop.log","audit-tail.jsonl","node.json"]})"))
        << r.body;
    // The opening {"path":" is 9 characters long, so the path starts at index 9 and runs to the
    // next quote.
    const std::string path = r.body.substr(9, r.body.find('"', 9) - 9);
    // The reported size has to match the finished file on disk, not a count taken before the
    // archive was closed.
    EXPECT_NE(r.body.find(R"("bytes":)" + std::to_string(fs::file_size(path)) + ","), std::string::npos);
    const auto tested = run("/usr/bin/python3 -m zipfile -t '" + path + "'");
    EXPECT_EQ(tested.first, 0) << tested.second;
    const auto listed = run("unzip -l '" + path + "'");
    EXPECT_EQ(listed.first, 0) << listed.second;
    const auto node_json = run("unzip -p '" + path + "' node.json");
    // The archive carries the node's settings, but the key's value must be masked before it gets
    // there.
    EXPECT_NE(node_json.second.find(R"("node_key": "[redacted]")"), std::string::npos) << node_json.second;
    // Takes the blocking files away again, so that the next row sets up its own.
    for (const auto& folder : blocked) fs::remove(folder);
  }

  // Every folder refused: the temporary folder's error.
  ReportFolders::block(folders.downloads);
  ReportFolders::block(folders.documents);
  ReportFolders::block(folders.temp);
  auto r = server.post("/edge/diagnostics/report", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("problem report failed: ")) << r.body;
  EXPECT_NE(r.body.find(folders.temp.string()), std::string::npos) << r.body;
  // The folders are still blocked here, so 403 rather than 500 shows that the cookie is tested
  // before any write is tried.
  EXPECT_EQ(server.send({.method = "POST", .target = "/edge/diagnostics/report", .cookie = {}}).status, 403);
}

TEST(ProblemReportRoute, TwoAtOnceWriteTwoArchives) {
  EdgeServer server;
  ReportFolders folders(server);
  testing::Reply a, b;
  std::thread first([&] { a = server.post("/edge/diagnostics/report", ""); });
  b = server.post("/edge/diagnostics/report", "");
  first.join();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  // The path is part of the body, so different bodies mean different file names.
  EXPECT_NE(a.body, b.body);
  std::size_t archives = 0;
  for (const auto& entry : fs::directory_iterator(folders.downloads)) {
    ++archives;
    // Testing each file as a zip also catches a leftover partial file, which the count below would
    // reveal as well.
    EXPECT_EQ(run("/usr/bin/python3 -m zipfile -t '" + entry.path().string() + "'").first, 0);
  }
  EXPECT_EQ(archives, 2u);
}

}  // namespace
}  // namespace desktop::edge_api
