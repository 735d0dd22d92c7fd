// JSON documents written as text in tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"

namespace test_support {

// The document `text` holds; a test failure (and null) when it is not JSON.
inline base::json::Value json_value(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : base::json::Value();
}

}  // namespace test_support
