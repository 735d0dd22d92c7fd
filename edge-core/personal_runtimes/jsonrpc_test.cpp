/*
 * Checks how error objects are read, first through the fallback of response_error and then through
 * from_value, whose error texts the fallback hides.
 */
#include "edge-core/personal_runtimes/jsonrpc.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace edge::personal_runtimes::jsonrpc {
namespace {

namespace json = base::json;

TEST(JsonRpcError, ReadsErrorObjectsAndFallsBackOnMalformedOnes) {
  struct Case {
    const char* error_member;
    JsonRpcError expected;
  };
  const JsonRpcError malformed{-32603, "malformed error object", std::nullopt};
  // Both layouts, by member and by position, are covered. An extra member is ignored, but a fourth
  // array element is refused. 9223372036854775808 is one above the largest int64, so that code
  // does not fit and the whole object counts as malformed.
  const Case cases[] = {
      {R"({"code": -32601, "message": "no such method", "data": null})", {-32601, "no such method", std::nullopt}},
      {R"({"message": "busy", "code": 429, "data": {"status": 429}, "extra": 1})",
       {429, "busy", json::Value(json::Object{{"status", 429}})}},
      {R"([-1, "m", [1]])", {-1, "m", json::Value(json::Array{json::Value(1)})}},
      {R"([-1, "m"])", {-1, "m", std::nullopt}},
      {R"({"code": 1.5, "message": "m"})", malformed},
      {R"({"code": 9223372036854775808, "message": "m"})", malformed},
      {R"({"code": 1})", malformed},
      {R"([1, "m", null, 4])", malformed},
      {R"("failed")", malformed},
      {"null", malformed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(response_error(*json::parse(c.error_member)), c.expected) << c.error_member;
  }
  // With both required members absent, the error names the first one, `code`.
  auto missing = JsonRpcError::from_value(*json::parse(R"({"data": 1})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "missing field `code`");
  auto not_object = JsonRpcError::from_value(json::Value("x"));
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().to_string(), "invalid type: string \"x\", expected struct JsonRpcError");
}

}  // namespace
}  // namespace edge::personal_runtimes::jsonrpc
