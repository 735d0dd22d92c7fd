/*
 * Turns a reply's Content-Disposition and media type into a file name, in stages that
 * choose_file_name links together. The header is first split into parameters and searched for a
 * proposal, which is still raw text and may hold a whole path. sanitize_file_name then cuts it to
 * its last component, shortens it and checks the extension, in that order, because each step can
 * change what the next one sees. If there is no proposal, or it is refused, the name is built from
 * the id. The helpers return views into the caller's text, and nothing is kept between calls.
 */
#include "desktop/edge_api/generated_file_names.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/net/url.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whitespace.hpp"

namespace desktop::edge_api {

namespace {

// Launchers on Windows, and what xdg-open may run here.
constexpr std::array<std::string_view, 29> kBlockedExtensions = {
    "js",  "exe", "bat", "cmd", "com", "scr", "ps1", "msi", "msp", "jse", "vbs",     "vbe", "wsf", "wsh", "lnk",
    "dll", "sys", "reg", "pif", "hta", "url", "scf", "msc", "cpl", "desktop", "sh", "jar", "appimage", "py",
};

// Matched exactly and with case, so "Application/PDF" is not found here and ends up as "bin".
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kExtensionByType = {{
    {"text/csv", "csv"},
    {"text/plain", "txt"},
    {"text/html", "html"},
    {"application/json", "json"},
    {"application/pdf", "pdf"},
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/jpg", "jpg"},
    {"image/svg+xml", "svg"},
}};

// The length is spelled out because the first character is NUL: built from the literal alone, the
// view would end there and forbid nothing.
constexpr std::string_view kForbidden{"\0\"*/:<>?\\|", 10};

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Looks at the first two characters only: "C:notes.txt" has a drive, "report:final.txt" has none
// and is refused later for its colon.
bool has_drive(std::string_view s) { return s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':'; }

// Drops `count` separated segments from the front, with the separator after each.
std::string_view drop_segments(std::string_view s, int count) {
  // With a count of 2, "server\share\dir\x" leaves "dir\x". Text that runs out early leaves an
  // empty view, so "\\server\share" names no file.
  for (int i = 0; i < count && !s.empty(); ++i) {
    const auto end = std::find_if(s.begin(), s.end(), is_separator);
    s.remove_prefix(static_cast<std::size_t>(end - s.begin()));
    if (!s.empty()) s.remove_prefix(1);
  }
  return s;
}

// What follows a drive, verbatim ("\\?\"), device ("\\.\") or network ("\\server\share") prefix.
std::string_view strip_prefix(std::string_view s) {
  // The longer prefixes are tested before the plain "\\" that they also start with. Taken as a
  // network path, "\\?\UNC\server\share" would lose only "?" and "UNC", and "share" would pass for
  // a file name.
  if (s.starts_with("\\\\?\\")) {
    s.remove_prefix(4);
    if (s.starts_with("UNC\\")) return drop_segments(s.substr(4), 2);
    if (has_drive(s)) return s.substr(2);
    return drop_segments(s, 1);
  }
  if (s.starts_with("\\\\.\\")) return drop_segments(s.substr(4), 1);
  if (s.starts_with("\\\\")) return drop_segments(s.substr(2), 2);
  if (has_drive(s)) return s.substr(2);
  return s;
}

// The final component as a Windows path names it: empty when the path ends in ".." or names no file.
std::string_view final_component(std::string_view path) {
  std::string_view rest = strip_prefix(path);
  std::string_view last;
  // Empty parts and "." are skipped, so "dir/./" gives "dir". A ".." is remembered like any other
  // part and matters only when it comes last: "../x.txt" gives "x.txt", "dir/.." gives nothing.
  while (!rest.empty()) {
    const auto end = std::find_if(rest.begin(), rest.end(), is_separator);
    const std::string_view part = rest.substr(0, static_cast<std::size_t>(end - rest.begin()));
    if (!part.empty() && part != ".") last = part;
    rest.remove_prefix(part.size());
    if (!rest.empty()) rest.remove_prefix(1);
  }
  return last == ".." ? std::string_view{} : last;
}

std::string_view trim_dots_and_spaces(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

bool is_dot_name(std::string_view s) { return s.empty() || s == "." || s == ".."; }

// Removes quotes at each end separately, paired or not, because splitting at ";" can leave a value
// with only its opening quote.
std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Splits at every ";", quoted ones included. An empty header still gives one empty part, and the
// last part runs to the end because substr clamps the length.
std::vector<std::string_view> parameters(std::string_view header) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto semi = header.find(';', start);
    parts.push_back(base::text::trim(header.substr(start, semi - start)));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return parts;
}

}  // namespace

// Two passes over the same parts, so the extended form wins even when it stands after the plain
// one.
std::optional<std::string> content_disposition_file_name(std::string_view content_disposition) {
  const auto parts = parameters(content_disposition);
  constexpr std::string_view extended = "filename*=";
  for (const auto part : parts) {
    if (!part.starts_with(extended)) continue;
    std::string_view value = trim_quotes(base::text::trim(part.substr(extended.size())));
    if (const auto marks = value.rfind("''"); marks != std::string_view::npos) value.remove_prefix(marks + 2);
    // Percent escapes become bytes before the text is decoded, since one character may span
    // several of them: "%C3%A9" is a single letter.
    std::string name = base::text::decode_lossy(base::net::percent_decode(value));
    if (!name.empty()) return name;
  }
  constexpr std::string_view plain = "filename=";
  for (const auto part : parts) {
    if (!part.starts_with(plain)) continue;
    const std::string_view value = trim_quotes(base::text::trim(part.substr(plain.size())));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> sanitize_file_name(std::string_view proposed) {
  std::string_view name = base::text::trim(final_component(proposed));
  if (is_dot_name(name)) return std::nullopt;
  name = trim_dots_and_spaces(name);
  // Checked again because trimming can use up the whole name, as it does with ". . .".
  if (is_dot_name(name)) return std::nullopt;
  // With no separator left, the only component that is not a plain name is a drive.
  if (has_drive(name)) return std::nullopt;
  if (name.find_first_of(kForbidden) != std::string_view::npos) return std::nullopt;

  // Both limits apply, characters first and then bytes. 130 three-byte characters become 120,
  // which are 360 bytes. The cut then starts at byte 218 and backs off to 216, where the 73rd
  // character begins, so 72 are kept.
  name = base::text::take_scalars(name, kFileNameMaxChars);
  if (name.size() > kFileNameMaxBytes) {
    // Whole characters only: back off to the start of the character that crosses the limit.
    std::size_t cut = kFileNameMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  // The cut can leave new dots or spaces at the end, so they are trimmed once more.
  name = trim_dots_and_spaces(name);
  if (is_dot_name(name)) return std::nullopt;

  // Comes after the cut, since shortening can change the extension. Only the last one counts:
  // "report.exe.pdf" passes, while ".exe" and "SETUP.EXE" are refused.
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) {
    const std::string extension = base::text::to_ascii_lower(name.substr(dot + 1));
    if (std::ranges::find(kBlockedExtensions, extension) != kBlockedExtensions.end()) return std::nullopt;
  }
  return std::string(name);
}

std::string generated_file_name(std::string_view content_type, const base::text::Uuid& id) {
  // Without a ";" find returns npos and substr takes the whole value.
  const std::string_view media_type = base::text::trim(content_type.substr(0, content_type.find(';')));
  std::string_view extension = "bin";
  for (const auto& [type, ext] : kExtensionByType) {
    if (type == media_type) extension = ext;
  }
  std::string name = id.to_string();
  name.push_back('.');
  name.append(extension);
  return name;
}

std::string choose_file_name(std::string_view content_disposition, std::string_view content_type,
                             const base::text::Uuid& id) {
  if (auto proposed = content_disposition_file_name(content_disposition)) {
    // Only one proposal is tried: when a "filename*=" is refused, a plain "filename=" beside it is
    // not looked at and the id is used.
    if (auto cleaned = sanitize_file_name(*proposed)) return std::move(*cleaned);
  }
  return generated_file_name(content_type, id);
}

}  // namespace desktop::edge_api
