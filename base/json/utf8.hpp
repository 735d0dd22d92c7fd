// Checking that bytes are well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>

namespace base::json::detail {

// The check the reader uses: the widest that this processor runs. The n bytes at p are checked; `readable`
// bytes from p may be read (whole blocks past the n are read and masked rather than copied).
bool utf8_valid(const char* p, std::size_t n, std::size_t readable = 0);

// Each width on its own, for the tests; false when this build or processor lacks it.
bool utf8_valid_sse2(const char* p, std::size_t n, std::size_t readable = 0);
bool utf8_valid_avx2(const char* p, std::size_t n, std::size_t readable = 0);
bool have_sse2();
bool have_avx2();

}  // namespace base::json::detail
