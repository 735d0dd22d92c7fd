/*
 * Exercises the log file and its locks on real files in a temporary folder: creation and
 * appending, recovery from a failed write, the backward search for the last line, and shared
 * locking. The fixture reads and writes the file through plain streams, so results are checked
 * independently of LogFile.
 */
#include "edge-core/audit/audit_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace edge::audit {
namespace {

namespace fs = std::filesystem;

class AuditFileTest : public ::testing::Test {
 protected:
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write(const std::string& text) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << text;
  }
  test_support::TempDir dir_;
  // Built from dir_, so it must be declared after it.
  fs::path path_ = dir_ / "audit.jsonl";
};

bool ascii_blank(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

// A umask of 0022 would let group and others read, so the owner-only result must come from the
// mode that open asks for.
TEST_F(AuditFileTest, CreatesTheLogOwnerOnlyAndAppends) {
  ::umask(0022);
  auto file = LogFile::open(path_);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(file->append("one\n", 0));
  EXPECT_FALSE(file->append("two\n", 4));
  EXPECT_EQ(file->size().value(), 8u);
  EXPECT_EQ(contents(), "one\ntwo\n");
}

TEST_F(AuditFileTest, AFailedAppendLeavesNothingBehind) {
  auto file = LogFile::open(path_);
  ASSERT_TRUE(file.has_value());
  ASSERT_FALSE(file->append("first line\n", 0));

  // Let the file grow by only a few more bytes: the next write goes in part, then fails.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The file holds 11 bytes and the limit is 16, so 5 of these 101 bytes fit before the failure,
  // and the file is cut back to 11.
  std::error_code failed = file->append(std::string(100, 'x') + "\n", 11);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(failed);
  EXPECT_EQ(contents(), "first line\n");
  // The next append starts on a clean line.
  EXPECT_FALSE(file->append("second line\n", 11));
  EXPECT_EQ(contents(), "first line\nsecond line\n");
}

TEST_F(AuditFileTest, LastNonBlankLine) {
  const std::string long_line(20000, 'a');  // spans several read chunks
  struct Case {
    std::string text;
    std::optional<std::string> last;
  };
  // The 9000 spaces exceed one 8192-byte chunk, so a blank line must also be joined across reads
  // before it is skipped.
  const Case cases[] = {
      {"", std::nullopt},
      {"\n\n \t\n", std::nullopt},
      {"a\n", "a"},
      {"a\nb", "b"},
      {"a\nb\n", "b"},
      {"a\r\nb\r\n", "b"},
      {"a\n\n  \n\t\n", "a"},
      {"x\n" + long_line + "\n   \n", long_line},
      {long_line, long_line},
      {"first\n" + std::string(9000, ' ') + "\n", "first"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto file = LogFile::open(path_);
    ASSERT_TRUE(file.has_value());
    auto got = file->last_line(ascii_blank);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.last) << c.text.substr(0, 40);
  }
}

TEST_F(AuditFileTest, SharedLockOfAMissingFileIsNone) {
  // The outer value means no error occurred; the inner one, that a file was there to lock.
  auto none = FileLock::shared(path_);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  write("x\n");
  auto some = FileLock::shared(path_);
  ASSERT_TRUE(some.has_value());
  EXPECT_TRUE(some->has_value());
}

}  // namespace
}  // namespace edge::audit
