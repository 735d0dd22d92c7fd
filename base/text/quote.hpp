#pragma once

#include <string>
#include <string_view>

namespace base::text {

// The text in double quotes with the escapes of a diagnostic rendering: quote, backslash, \n, \r, \t, \0, and
// \u{hex} for the other control characters and DEL. Bytes from 0x80 on are kept as they are. Error texts
// ("invalid type: string \"x\"...") and debug forms of errors show payloads this way.
std::string debug_quoted(std::string_view text);

}  // namespace base::text
