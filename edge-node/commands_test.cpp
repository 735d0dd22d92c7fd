/*
 * Checks the helpers behind the commands directly, without running a command or reading standard
 * input. Secret values are tested as plain strings, list lines as exact text, and the two path
 * functions against a temporary folder. The contrast between those two matters most: one creates
 * its folders, the other must leave the disk untouched.
 */
#include "edge-node/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/text/uuid.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace node {
namespace {

TEST(SecretValue, DropsOnlyTheLineBreaksAtTheEnd) {
  struct Case {
    std::string input;
    std::optional<std::string> value;  // none: refused as empty
  };
  // Spaces and tabs at either end, and line breaks before or inside the text, must survive; a mix
  // of \r and \n at the end goes in any order.
  const Case cases[] = {
      {"tok\r\n", "tok"},
      {"tok \r\n", "tok "},
      {" tok\t", " tok\t"},
      {"line one\nline two\n", "line one\nline two"},
      {"tok\n\r\n\r\r", "tok"},
      {"\r\ntok", "\r\ntok"},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"\r\n\n\r", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = secret_value(c.input);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.input;
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.has_value()) << c.input;
      EXPECT_EQ(got.error().report(), "empty secret value on stdin");
    }
  }
  // Neither byte can occur in UTF-8, so removing the line feed does not save this input.
  EXPECT_FALSE(secret_value("\xff\xfe\n").has_value());
}

// A value of any size used to be stored, and every later change of "secrets.json" then read and wrote it all.
TEST(SecretValue, RefusesMoreThanOneMebibyte) {
  // Exactly at the limit once the line feed is gone, which fails if the size is measured before
  // trimming.
  EXPECT_TRUE(secret_value(std::string(max_secret_bytes, 'x') + "\n").has_value());
  auto got = secret_value(std::string(max_secret_bytes + 1, 'x'));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().report(), "the secret value on stdin is larger than 1 MiB (1048576 bytes)");
}

TEST(ServicesList, PadsTheTriggerAndStateColumns) {
  edge::records::ServiceSpec spec;
  spec.id = *base::text::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  spec.name = "Inbox watcher with a long name";
  spec.trigger = edge::records::FolderWatch{};
  EXPECT_EQ(service_line(spec), "0f8fad5b-d9cb-469f-a165-70867728950e  watcher     disabled  Inbox watcher with a long name\n");
  spec.enabled = true;
  spec.trigger = edge::records::TelegramBot{};
  spec.name = "";
  EXPECT_EQ(service_line(spec), "0f8fad5b-d9cb-469f-a165-70867728950e  telegram    enabled   \n");
  spec.trigger = edge::records::CloudTasks{};
  // A UUID is 36 characters long as text, so the comparison starts right after it.
  EXPECT_EQ(service_line(spec).substr(36), "  cloud       enabled   \n");
  spec.trigger = edge::records::Schedule{"* * * * *"};
  EXPECT_EQ(service_line(spec).substr(36), "  schedule    enabled   \n");
  spec.name = "Nightly";
  EXPECT_EQ(service_line(spec, "config error: bad").substr(36),
            "  schedule    enabled   Nightly  (cannot start: config error: bad)\n");
}

TEST(ResolvePaths, RootGetsConfigAndDataFoldersOwnerOnly) {
  test_support::TempDir tmp;
  auto paths = resolve_paths(tmp / "new-root");
  ASSERT_TRUE(paths.has_value()) << paths.error().report();
  EXPECT_EQ(paths->config_dir, tmp / "new-root" / "config");
  EXPECT_EQ(paths->data_dir, tmp / "new-root" / "data");
  for (const auto& dir : {paths->config_dir, paths->data_dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask also covers the setuid, setgid and sticky bits, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
}

// The commands that only read find their folders without making them.
TEST(ExistingPaths, ARootMustBeAFolderAndNothingIsMade) {
  test_support::TempDir tmp;
  // One path does not exist, the other is a plain file created in its own turn; both must give the
  // same message.
  for (const auto& missing : {tmp / "new-root", tmp / "file"}) {
    if (missing.filename() == "file") test_support::write_text(missing, "x");
    auto paths = existing_paths(missing);
    ASSERT_FALSE(paths.has_value()) << missing;
    EXPECT_EQ(paths.error().report(), "no node folder at " + missing.string());
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "new-root"));
  // The folder exists but is empty: that is enough, and the paths below it are returned without
  // being there.
  auto paths = existing_paths(tmp.path());
  ASSERT_TRUE(paths.has_value()) << paths.error().report();
  EXPECT_EQ(paths->config_dir, tmp / "config");
  EXPECT_EQ(paths->data_dir, tmp / "data");
  EXPECT_FALSE(std::filesystem::exists(tmp / "config"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "data"));
}

}  // namespace
}  // namespace node
