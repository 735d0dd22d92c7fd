#include "edge-core/tools/fs_tools.hpp"

#include "base/text/utf8.hpp"

namespace edge::tools::fs_tools {

namespace {
constexpr std::string_view binary_file = "binary file: only UTF-8 text files can be read";
}  // namespace

std::expected<std::string, std::string> decode_text(std::string_view bytes, bool truncated) {
  if (base::text::is_valid_utf8(bytes)) return std::string(bytes);
  if (truncated) {
    if (auto complete = base::text::valid_utf8_until_cut(bytes)) return std::string(bytes.substr(0, *complete));
  }
  return std::unexpected(std::string(binary_file));
}

}  // namespace edge::tools::fs_tools
