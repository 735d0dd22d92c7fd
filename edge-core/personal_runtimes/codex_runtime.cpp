#include "edge-core/personal_runtimes/codex_runtime.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/text/whitespace.hpp"

namespace edge::personal_runtimes::codex_runtime {

namespace json = base::json;


namespace {

bool is_version_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

std::optional<RuntimeVersion> version_of_run(std::string_view run) {
  std::vector<std::uint64_t> numbers;
  std::size_t i = 0;
  while (i < run.size()) {
    const std::size_t dot = run.find('.', i);
    const std::string_view piece = run.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    i = dot == std::string_view::npos ? run.size() : dot + 1;
    if (piece.empty()) continue;
    if (numbers.size() == 3) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    numbers.push_back(n);
  }
  if (numbers.size() < 2) return std::nullopt;
  return RuntimeVersion{numbers[0], numbers[1], numbers.size() == 3 ? numbers[2] : 0};
}

}  // namespace

std::optional<RuntimeVersion> parse_version(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_version_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_version_char(text[end])) ++end;
    if (auto v = version_of_run(text.substr(i, end - i))) return v;
    i = end;
  }
  return std::nullopt;
}

std::optional<RuntimeVersion> parse_release_version(std::string_view text) {
  auto v = parse_version(text);
  if (!v || to_string(*v) != base::text::trim(text)) return std::nullopt;
  return v;
}

const json::Record<PackageRelease>& json_describe(json::Tag<PackageRelease>) {
  static const json::Record<PackageRelease> r("PackageRelease", {json::field<&PackageRelease::version>("version")});
  return r;
}

json::Result<PackageRelease> PackageRelease::from_json(std::string_view bytes) {
  return json::read<PackageRelease>(bytes);
}

std::expected<RuntimeVersion, std::string> release_version(std::string_view body) {
  auto release = PackageRelease::from_json(body);
  if (!release) return std::unexpected(release.error().to_string());
  auto v = parse_release_version(release->version);
  if (!v) return std::unexpected(std::string(kInvalidReleaseVersion));
  return *v;
}

}  // namespace edge::personal_runtimes::codex_runtime
