/*
 * Pins down which JSON types the two argument readers accept, with a null pointer standing for an
 * absent argument.
 */
#include "edge-core/tools/computer_tools.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace edge::tools::computer_tools {
namespace {

using base::json::Value;

TEST(RequireAction, OnlyAStringCounts) {
  const Value click("click");
  EXPECT_EQ(require_action(&click), "click");
  // An empty string passes, since the type is checked and not the text.
  const Value empty("");
  EXPECT_EQ(require_action(&empty), "");

  const Value others[] = {Value(), Value(3), Value(true), Value(base::json::Array{Value("click")}),
                          Value(base::json::Object{{"action", Value("click")}})};
  for (const auto& other : others) EXPECT_EQ(require_action(&other).error(), "action is required");
  EXPECT_EQ(require_action(nullptr).error(), "action is required");
}

TEST(NumberArg, NumbersOfEveryKind) {
  EXPECT_EQ(number_arg(nullptr), std::nullopt);
  // The largest 64-bit value, 2^64 - 1, has no exact double. The conversion and the expected
  // literal both round to 2^64, so comparing them for equality works.
  const std::pair<Value, std::optional<double>> cases[] = {
      {Value(5), 5.0},
      {Value(-2), -2.0},
      {Value(0.25), 0.25},
      {Value(std::numeric_limits<std::uint64_t>::max()), 18446744073709551615.0},
      {Value("5"), std::nullopt},
      {Value(), std::nullopt},
      {Value(true), std::nullopt},
      {Value(base::json::Array{Value(1)}), std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(number_arg(&value), want);
}

}  // namespace
}  // namespace edge::tools::computer_tools
