// Reading JSON text into a Value.
//
// One value is read from the whole text: leading and trailing white space (space, tab, line feed, carriage
// return) is skipped and anything else after the value is "trailing characters". Strings must be valid UTF-8
// without raw control characters; u-escapes may form surrogate pairs. Objects and arrays nest at most 127
// levels deep (the outermost is the first). Errors name the place where the reader stood when it found the
// fault: the 1-based line and the number of bytes taken on that line, so a fault found at a byte counts that
// byte, and one found right after a line feed is at column 0 of the next line.
#pragma once

#include <string_view>

#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace base::json {

inline constexpr int kMaxDepth = 127;

Result<Value> parse(std::string_view text);

}  // namespace base::json
