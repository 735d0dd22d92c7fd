// Percent-encoding of bytes (RFC 3986): every byte but the unreserved characters written as "%" and two
// upper-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace base::text {

// The unreserved characters (ASCII letters and digits, "-", ".", "_", "~") are kept; every other byte,
// including each byte of a multi-byte character, is escaped. Any bytes are accepted.
std::string percent_encode_unreserved(std::string_view bytes);

}  // namespace base::text
