#pragma once

#include <string>
#include <string_view>

namespace base::text {

// The text in double quotes with the escapes of a diagnostic rendering: quote, backslash, \n, \r, \t, \0, and
// \u{hex} (lowercase, no leading zeros) for every other character that is not printable (controls, DEL, format
// characters such as U+00AD, separators but the space, private use, unassigned code points) or that extends a
// grapheme (combining marks). Bytes that are not UTF-8 are kept as they are. Error texts
// ("invalid type: string \"x\"...") and debug forms of errors show payloads this way.
std::string debug_quoted(std::string_view text);

// The text in POSIX shell single quotes, for a command line shown to the user or run by a shell: nothing inside
// is special but the quote itself, which becomes '\''.
std::string shell_single_quoted(std::string_view text);

}  // namespace base::text
