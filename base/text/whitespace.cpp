#include "base/text/whitespace.hpp"

#include "base/text/utf8.hpp"

namespace base::text {

bool is_white_space(char32_t cp) {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto step = detail::next_utf8(utf8.substr(i));
    if (!step.ok || !is_white_space(step.cp)) break;
    i += step.len;
  }
  return utf8.substr(i);
}

std::string_view trim_end(std::string_view utf8) {
  // An ASCII byte is always a character of its own (a sequence that it breaks ends before it), so ASCII at the
  // end is taken off, or kept, byte by byte; only text that ends in another byte is walked.
  while (!utf8.empty() && static_cast<unsigned char>(utf8.back()) < 0x80) {
    if (!is_white_space(static_cast<unsigned char>(utf8.back()))) return utf8;
    utf8.remove_suffix(1);
  }
  // Walks forward so that a stray continuation byte is never mistaken for the end of a character.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto step = detail::next_utf8(utf8.substr(i));
    i += step.len;
    if (!step.ok || !is_white_space(step.cp)) end = i;
  }
  return utf8.substr(0, end);
}

std::string_view trim(std::string_view utf8) { return trim_end(trim_start(utf8)); }

bool is_blank(std::string_view utf8) { return trim_start(utf8).empty(); }

}  // namespace base::text
