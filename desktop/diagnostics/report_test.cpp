#include "desktop/diagnostics/report.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "tests/support/files.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace desktop::diagnostics {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;
using Checked = std::expected<void, std::string>;
using Text = std::expected<std::string, std::string>;

// 2025-12-18T09:26:53.12Z
constexpr base::text::Timestamp kTime{1766050013, 120000000};

struct ReportTest : ::testing::Test {
  test_support::TempDir dir;
  edge::config::EdgePaths paths{dir / "config", dir / "data"};
  fs::path out = dir / "reports";
  ProblemReportSummary summary{"0.3.0", "platform releases (signed)", "https://velmor.example", "linux (x86_64)",
                               false};
  ReportTest() {
    fs::create_directories(paths.config_dir);
    fs::create_directories(paths.data_dir);
  }
  std::string archive_name() const { return (out / "velmor-desktop-report-20251218-092653.zip").string(); }
  // An entry of the archive as python's zipfile reads it.
  std::string entry(const std::string& name) const {
    auto read = test_support::run_peer(
        {"python3", "-c", "import sys,zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]).decode())",
         archive_name(), name});
    return read && read->exit_code == 0 ? read->out : "(unreadable)";
  }
};

TEST_F(ReportTest, TheSummaryText) {
  summary.runtime_service_configured = false;
  EXPECT_EQ(summary_text(summary, kTime),
            "Velmor Desktop problem report\n"
            "Generated: 2025-12-18T09:26:53.120+00:00\n"
            "\n"
            "App version: 0.3.0\n"
            "Update channel: platform releases (signed)\n"
            "Server: https://velmor.example\n"
            "OS: linux (x86_64)\n"
            "Runtime service configured: no (background work runs in the app process)\n"
            "\n"
            "This bundle contains:\n"
            "- summary.txt \xE2\x80\x94 this file\n"
            "- desktop.log \xE2\x80\x94 the last 512 KB of the desktop log\n"
            "- audit-tail.jsonl \xE2\x80\x94 the last 500 records of the local audit chain\n"
            "- node.json \xE2\x80\x94 this machine's node configuration\n"
            "\n"
            "It never contains the secret store (secrets.json), the audit\n"
            "checkpoint, or anything else from the OS keychain. Values that\n"
            "look like credentials are replaced with [redacted] in every file\n"
            "above.\n");
  summary.runtime_service_configured = true;
  EXPECT_NE(summary_text(summary, kTime).find("Runtime service configured: yes\n"), std::string::npos);
}

TEST_F(ReportTest, TailsAtTheirLimits) {
  const auto log = dir / "desktop.log";
  // 524,288 bytes in lines of 64.
  std::string whole;
  while (whole.size() < kDesktopLogLimit) whole += std::string(63, 'a' + whole.size() / 64 % 26) + "\n";
  write_text(log, whole);
  EXPECT_EQ(read_tail(log, kDesktopLogLimit), (std::pair{whole, false}));
  write_text(log, "x" + whole);
  // Cut: the first line left is the first whole one inside the last 524,288 bytes.
  EXPECT_EQ(read_tail(log, kDesktopLogLimit), (std::pair{whole.substr(64), true}));
  write_text(log, std::string("\xFF\n", 2) + "ok\n");
  EXPECT_EQ(read_tail(log, 100), (std::pair{std::string("\xEF\xBF\xBD\nok\n"), false}));

  std::string audit;
  for (int i = 1; i <= 501; ++i) audit += fmt::format("{{\"seq\":{}}}\n", i);
  write_text(paths.audit_log(), audit);
  auto tail = audit_tail_text(paths, paths.audit_log());
  ASSERT_TRUE(tail);
  const auto note = fmt::format("(truncated: only the last 500 records of {} are included)\n", paths.audit_log().string());
  EXPECT_EQ(*tail, note + audit.substr(audit.find("{\"seq\":2}")));
  write_text(paths.audit_log(), "{\"seq\":1}\r\n{\"seq\":2}\n");
  EXPECT_EQ(audit_tail_text(paths, paths.audit_log()), "{\"seq\":1}\n{\"seq\":2}\n");
  write_text(paths.audit_log(), "");
  EXPECT_EQ(audit_tail_text(paths, paths.audit_log()), "\n");

  write_text(paths.node_config(), std::string(kNodeConfigLimit, ' '));
  EXPECT_EQ(read_small_file(paths, paths.node_config())->size(), kNodeConfigLimit);
  write_text(paths.node_config(), std::string(kNodeConfigLimit + 1, ' '));
  EXPECT_EQ(read_small_file(paths, paths.node_config()),
            fmt::format("({} is 1048577 bytes, larger than the 1048576-byte limit, and was left out)\n",
                        paths.node_config().string()));
  fs::remove(paths.node_config());
  EXPECT_EQ(read_small_file(paths, paths.node_config()),
            fmt::format("({} is not present on this machine)\n", paths.node_config().string()));
}

TEST_F(ReportTest, TheSecretStoreAndTheCheckpointAreNeverRead) {
  for (const auto& path : {paths.secrets_file(), paths.audit_head(), paths.config_dir / "" / "secrets.json"}) {
    write_text(path, "{}");
    const auto refusal = fmt::format("refusing to put {} into a problem report", path.string());
    EXPECT_EQ(ensure_reportable(paths, path), Checked(std::unexpected(refusal)));
    EXPECT_EQ(read_small_file(paths, path), Text(std::unexpected(refusal)));
    EXPECT_EQ(audit_tail_text(paths, path), Text(std::unexpected(refusal)));
  }
  EXPECT_TRUE(ensure_reportable(paths, paths.node_config()));
}

TEST_F(ReportTest, TheOperatingSystemLine) {
  const std::string base = "linux (x86_64)";
  struct Case {
    std::optional<std::pair<int, std::string>> answer;
    std::string text;
  };
  const std::string long_line(250, 'L');
  const Case cases[] = {
      {std::nullopt, base},
      {std::pair{1, std::string("Linux 6.1.0")}, base},
      {std::pair{0, std::string(" \n\t\n")}, base},
      {std::pair{0, std::string("\n  Linux 6.1.0-18-amd64 #1 SMP x86_64  \r\nmore\n")},
       base + " \xE2\x80\x94 Linux 6.1.0-18-amd64 #1 SMP x86_64"},
      {std::pair{0, long_line}, base + " \xE2\x80\x94 " + std::string(200, 'L')},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    EXPECT_EQ(windows_version([&](const std::vector<std::string>& argv) {
                asked = argv;
                return c.answer;
              }),
              c.text);
    EXPECT_EQ(asked, (std::vector<std::string>{"uname", "-srvm"}));
  }
  // The real one names the kernel, never the host.
  const auto real = windows_version();
  EXPECT_TRUE(real.starts_with(base + " \xE2\x80\x94 Linux ")) << real;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(real.find(host), std::string::npos) << real;
}

TEST(UpdateFeedDescriptionTest, ByKind) {
  EXPECT_EQ(update_feed_description(commands::PlatformFeed{}), "platform releases (signed)");
  EXPECT_EQ(update_feed_description(commands::UrlFeed{"https://u.example/f"}), "custom endpoint: https://u.example/f");
  EXPECT_EQ(update_feed_description(commands::FolderFeed{"/srv/updates"}), "local folder: /srv/updates");
}

TEST_F(ReportTest, OneArchiveThroughThreeReaders) {
  write_text(paths.data_dir / "desktop.log", "started\nlogin token=abc123 ok\n");
  write_text(paths.audit_log(), "{\"kind\":\"start\"}\n{\"kind\":\"grant\",\"secret\":\"s\"}\n");
  write_text(paths.node_config(), "{\n  \"settings\": {\n    \"node_key\": \"nk-1\"\n  }\n}\n");
  write_text(paths.secrets_file(), "{\"never\":\"here\"}");
  // A link where the report goes is replaced, not followed.
  fs::create_directories(out);
  write_text(dir / "elsewhere", "keep me");
  fs::create_symlink(dir / "elsewhere", archive_name());

  auto archive = write_problem_report_zip(paths, summary, kTime, out);
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive->path, archive_name());
  EXPECT_EQ(archive->entries, (std::vector<std::string>{"summary.txt", "desktop.log", "audit-tail.jsonl", "node.json"}));
  EXPECT_EQ(archive->bytes, fs::file_size(archive_name()));
  EXPECT_EQ(read_text(dir / "elsewhere"), "keep me");
  EXPECT_FALSE(fs::is_symlink(archive_name()));

  auto tested = test_support::run_peer({"python3", "-m", "zipfile", "-t", archive_name()});
  ASSERT_TRUE(tested);
  EXPECT_EQ(tested->exit_code, 0) << tested->out << tested->err;
  auto unzip = test_support::run_peer({"unzip", "-tq", archive_name()});
  ASSERT_TRUE(unzip);
  EXPECT_EQ(unzip->exit_code, 0) << unzip->out;
  auto info = test_support::run_peer({"zipinfo", "-v", archive_name()});
  ASSERT_TRUE(info);
  for (const auto* want : {"compression method:                             deflated",
                           "file last modified on (DOS date/time):          1980 Jan 1 00:00:00",
                           "Unix file attributes (100644 octal):            -rw-r--r--"}) {
    EXPECT_NE(info->out.find(want), std::string::npos) << want << "\n" << info->out;
  }

  EXPECT_EQ(entry("desktop.log"), "started\nlogin token=[redacted] ok\n");
  EXPECT_EQ(entry("audit-tail.jsonl"), "{\"kind\":\"start\"}\n{\"kind\":\"grant\",\"secret\":\"[redacted]\"}\n");
  EXPECT_EQ(entry("node.json"), "{\n  \"settings\": {\n    \"node_key\": \"[redacted]\"\n  }\n}\n");
  EXPECT_EQ(entry("summary.txt"), summary_text(summary, kTime));
  EXPECT_EQ(test_support::file_mode(archive_name()), 0600u);
}

TEST_F(ReportTest, AFailureKeepsWhatWasWrittenAndMissingFilesAreNoted) {
  write_text(paths.node_config(), std::string("{\"bad\":\"\xC3\x28\"}", 12));
  auto archive = write_problem_report_zip(paths, summary, kTime, out);
  ASSERT_FALSE(archive);
  EXPECT_TRUE(archive.error().starts_with("read " + paths.node_config().string() + ": ")) << archive.error();
  auto names = test_support::run_peer(
      {"python3", "-c", "import sys,zipfile; print(zipfile.ZipFile(sys.argv[1]).namelist())", archive_name()});
  ASSERT_TRUE(names);
  EXPECT_EQ(names->out, "['summary.txt', 'desktop.log', 'audit-tail.jsonl']\n");
  EXPECT_EQ(entry("desktop.log"),
            fmt::format("({} is not present on this machine)\n", (paths.data_dir / "desktop.log").string()));

  write_text(dir / "file", "");
  auto blocked = write_problem_report_zip(paths, summary, kTime, dir / "file" / "reports");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("create " + (dir / "file" / "reports").string() + ": ")) << blocked.error();
}

}  // namespace
}  // namespace desktop::diagnostics
