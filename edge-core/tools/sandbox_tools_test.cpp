#include "edge-core/tools/sandbox_tools.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace edge::tools::sandbox_tools {
namespace {

TEST(ExecutableSha256, HashesTheWholeFile) {
  test_support::TempDir dir;
  const auto empty = dir.path() / "empty";
  const auto program = dir.path() / "program";
  std::ofstream(empty).close();
  std::ofstream(program, std::ios::binary) << std::string(100000, 'x') << "abc";

  EXPECT_EQ(executable_sha256(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Larger than one read, so the digest covers every chunk (hashlib.sha256 of the same bytes).
  EXPECT_EQ(executable_sha256(program), "68a21a6c380b69537b02c7f8f33ec306d70c66700e50255d9ecab76e5f4ed639");
}

TEST(ExecutableSha256, ReadErrors) {
  test_support::TempDir dir;
  const std::pair<std::filesystem::path, std::string_view> cases[] = {
      {dir.path() / "missing", "read executable failed: No such file or directory"},
      {dir.path(), "read executable failed: Is a directory"},
  };
  for (const auto& [path, text] : cases) {
    auto result = executable_sha256(path);
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_EQ(result.error(), text);
  }
}

}  // namespace
}  // namespace edge::tools::sandbox_tools
