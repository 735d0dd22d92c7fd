#include "edge-core/tools/fs_tools.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace edge::tools::fs_tools {
namespace {

using namespace std::string_view_literals;

TEST(DecodeText, Table) {
  constexpr std::string_view binary = "binary file: only UTF-8 text files can be read";
  struct Case {
    std::string_view bytes;
    bool truncated;
    std::optional<std::string_view> text;  // none: refused as binary
  };
  const Case cases[] = {
      {"plain text\n", false, "plain text\n"},
      {"", false, ""},
      {"caf\xc3\xa9", false, "caf\xc3\xa9"},
      {"caf\xc3\xa9", true, "caf\xc3\xa9"},
      // A character cut by the read limit: text when the file went on, binary when these were all its bytes.
      {"caf\xc3", true, "caf"},
      {"caf\xc3", false, std::nullopt},
      {"snow\xe2\x98", true, "snow"},
      {"\xf0\x9f\x98", true, ""},
      // Invalid bytes anywhere but a cut final character are binary, truncated or not.
      {"ab\xffyz", true, std::nullopt},
      {"ab\xffyz", false, std::nullopt},
      {"\xc3\xa9\xc3", false, std::nullopt},
      {"x\xc3(\xc3", true, std::nullopt},
      {"\x00\x01\x02"sv, false, "\x00\x01\x02"sv},
      {"\xed\xa0\x80", false, std::nullopt},  // an encoded surrogate
      {"abc\xc0", true, std::nullopt},        // a byte that never starts a character
  };
  for (const auto& c : cases) {
    auto result = decode_text(c.bytes, c.truncated);
    if (c.text) {
      ASSERT_TRUE(result.has_value()) << c.bytes;
      EXPECT_EQ(*result, *c.text);
    } else {
      ASSERT_FALSE(result.has_value()) << c.bytes;
      EXPECT_EQ(result.error(), binary);
    }
  }
}

}  // namespace
}  // namespace edge::tools::fs_tools
