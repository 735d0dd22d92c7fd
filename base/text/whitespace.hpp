// The Unicode White_Space set and trimming by it.
#pragma once

#include <string_view>

namespace base::text {

// Whether `cp` has the Unicode White_Space property (25 code points: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t cp);

// The text without white space at its start, its end, or both. Invalid UTF-8 is never trimmed.
std::string_view trim_start(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);
std::string_view trim(std::string_view utf8);

// Empty or white space only.
bool is_blank(std::string_view utf8);

}  // namespace base::text
