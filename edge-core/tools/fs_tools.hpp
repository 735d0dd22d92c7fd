#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace edge::tools::fs_tools {

// The text of bytes read from a file. Reads stop at a byte limit, so when `truncated` says the file went on, a
// multi-byte character cut off at the very end is dropped rather than taken for binary content; any other
// invalid UTF-8 refuses the file.
std::expected<std::string, std::string> decode_text(std::string_view bytes, bool truncated);

}  // namespace edge::tools::fs_tools
