// Semantic versions (SemVer 2.0.0): MAJOR.MINOR.PATCH with an optional pre-release and build metadata, their text
// form and their precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace base::text {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers after "-" and after "+", as written; empty when absent.
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // Strict: no leading "v", no white space, no leading zero in a numeric part or numeric pre-release identifier,
  // no empty identifier, only [0-9A-Za-z-] in identifiers, numbers that fit in 64 bits. The error describes the
  // fault.
  static std::expected<SemVer, std::string> parse(std::string_view text);

  std::string to_string() const;

  // Precedence: numbers first, a pre-release below its release, identifiers compared in turn (numeric ones as
  // numbers and below alphanumeric ones, a longer list above its prefix). Build metadata takes no part, so two
  // versions that differ only in it are equivalent.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace base::text
