// ASCII-only case handling: only A-Z and a-z change; every other byte, UTF-8 included, stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace base::text {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

std::string to_ascii_lower(std::string_view text);
std::string to_ascii_upper(std::string_view text);

// Inline: header names and other short words are compared on every request, most of them of other lengths.
constexpr bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}
// Without the spaces and tabs at either end (HTTP's optional white space around a header value).
std::string_view trim_blanks(std::string_view text);

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);
bool ends_with_ignore_ascii_case(std::string_view text, std::string_view suffix);

}  // namespace base::text
