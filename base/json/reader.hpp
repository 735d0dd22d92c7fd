// Reading JSON text into a Value.
//
// One value is read from the whole text: leading and trailing white space (space, tab, line feed, carriage
// return) is skipped and anything else after the value is "trailing characters". Strings must be valid UTF-8
// without raw control characters; u-escapes may form surrogate pairs. Objects and arrays nest at most 127
// levels deep (the outermost is the first). Errors name the 1-based line and column of the byte at which the
// fault was found (the column counts bytes from the start of its line; at the end of the text, the last byte).
#pragma once

#include <string_view>

#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace base::json {

inline constexpr int kMaxDepth = 127;

Result<Value> parse(std::string_view text);

}  // namespace base::json
