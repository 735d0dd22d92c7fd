/*
 * Reads, writes and orders semantic versions. Parsing peels the text from the right: build
 * metadata, then the pre-release, then the three numbers, so a fault in a suffix is reported
 * before one in the core. Ordering relies on what parsing guarantees, above all that numeric
 * pre-release identifiers have no leading zeros.
 */
#include "base/text/semver.hpp"

#include <algorithm>
#include <charconv>

namespace base::text {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// True for an empty string, so callers rule that out first.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }
bool identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The order of the checks picks the message. After them the part holds nothing but digits, so the
// conversion can fail only by exceeding 64 bits.
std::expected<std::uint64_t, std::string> number(std::string_view part, std::string_view what) {
  if (part.empty()) return std::unexpected(std::string(what) + " version is empty");
  if (!all_digits(part)) return std::unexpected(std::string(what) + " version `" + std::string(part) + "` is not a number");
  if (part.size() > 1 && part[0] == '0')
    return std::unexpected(std::string(what) + " version `" + std::string(part) + "` has a leading zero");
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || end != part.data() + part.size())
    return std::unexpected(std::string(what) + " version `" + std::string(part) + "` is too large");
  return v;
}

// Splits at dots and checks each identifier. A trailing dot leaves an empty rest, which the next
// turn refuses. With numeric_without_zero, "01" is refused but "0" and "0a" pass.
std::expected<std::vector<std::string>, std::string> identifiers(std::string_view text, std::string_view what,
                                                                 bool numeric_without_zero) {
  std::vector<std::string> out;
  for (;;) {
    const auto dot = text.find('.');
    const auto id = text.substr(0, dot);
    if (id.empty()) return std::unexpected(std::string(what) + " has an empty identifier");
    if (!std::all_of(id.begin(), id.end(), identifier_char))
      return std::unexpected(std::string(what) + " identifier `" + std::string(id) + "` has a character outside [0-9A-Za-z-]");
    if (numeric_without_zero && id.size() > 1 && id[0] == '0' && all_digits(id))
      return std::unexpected(std::string(what) + " identifier `" + std::string(id) + "` has a leading zero");
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// Numeric identifiers are compared as text and never converted, so their length has no limit: "2"
// is below "11" because it is shorter, and at equal length text order is number order.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  if (an && bn) {
    // No leading zeros, so the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  SemVer v;
  auto core = text;
  // The plus is sought before the hyphen because build metadata may contain hyphens: in
  // "1.0.0+a-b" the hyphen must not start a pre-release.
  const auto plus = core.find('+');
  if (plus != std::string_view::npos) {
    auto build = identifiers(core.substr(plus + 1), "build metadata", false);
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
    core = core.substr(0, plus);
  }
  // Only the first hyphen separates; later ones belong to the identifiers, so "1.0.0-x-y" has the
  // single identifier "x-y".
  const auto minus = core.find('-');
  if (minus != std::string_view::npos) {
    auto pre = identifiers(core.substr(minus + 1), "pre-release", true);
    if (!pre) return std::unexpected(pre.error());
    v.pre_release = std::move(*pre);
    core = core.substr(0, minus);
  }
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((dot == std::string_view::npos) != (i == 2))
      return std::unexpected("expected MAJOR.MINOR.PATCH, found `" + std::string(text) + "`");
    parts[i] = core.substr(0, dot);
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  const std::string_view names[3] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    auto n = number(parts[i], names[i]);
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
  }
  return v;
}

// Writes the identifiers as stored, without checking them; an empty list adds no lead character.
std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  const auto join = [&out](char lead, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      out += i == 0 ? lead : '.';
      out += ids[i];
    }
  };
  join('-', pre_release);
  join('+', build);
  return out;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Settled before the identifiers are compared, since by length alone the empty list of a release
  // would sort below its pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const auto n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  // All shared identifiers are equal here, so the longer list wins: "alpha.1" is above "alpha".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace base::text
