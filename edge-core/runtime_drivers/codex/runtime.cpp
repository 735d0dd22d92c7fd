/*
 * Finds the Codex program that is in use, records which version that is, and builds the npm
 * command that installs one. Version text has two readers: parse_version picks a version out of
 * surrounding words, and parse_release_version builds on it but accepts only the exact form. The
 * strict reader guards both the record file and the registry's answer, because its result names a
 * folder. The record only names a version, so that version must already be installed in its folder
 * or read_current_version finds nothing.
 */
#include "edge-core/runtime_drivers/codex/runtime.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/fs/files.hpp"
#include "base/json/record.hpp"
#include "base/text/quote.hpp"
#include "base/text/whitespace.hpp"

namespace edge::personal_runtimes::codex_runtime {

namespace json = base::json;


namespace {

bool is_version_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Takes a run made only of digits and dots, as parse_version cuts it out, and needs two or three
// numbers in it.
std::optional<RuntimeVersion> version_of_run(std::string_view run) {
  std::vector<std::uint64_t> numbers;
  std::size_t i = 0;
  while (i < run.size()) {
    const std::size_t dot = run.find('.', i);
    const std::string_view piece = run.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    i = dot == std::string_view::npos ? run.size() : dot + 1;
    // Leading, trailing and doubled dots give empty pieces, which are skipped: "..1..2..3.." still
    // reads as 1.2.3.
    if (piece.empty()) continue;
    if (numbers.size() == 3) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // A number above 18446744073709551615 does not fit 64 bits; from_chars reports it and the run
    // is rejected rather than wrapped.
    if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    numbers.push_back(n);
  }
  // A lone number such as the 7 in "build 7" is no version, while 1.2 gets a patch number of 0.
  if (numbers.size() < 2) return std::nullopt;
  return RuntimeVersion{numbers[0], numbers[1], numbers.size() == 3 ? numbers[2] : 0};
}

}  // namespace

std::filesystem::path cli_folder(const store::RuntimeHomes& homes) { return homes.root() / "codex" / "cli"; }

std::filesystem::path version_folder(const store::RuntimeHomes& homes, std::string_view version_text) {
  return cli_folder(homes) / std::string(version_text);
}

std::optional<std::filesystem::path> official_executable_path(const std::filesystem::path& version_folder) {
  for (std::string_view package : {kPlatformPackage, std::string_view("codex")}) {
    auto program = version_folder / "node_modules" / "@openai" / std::string(package) / "vendor" /
                   std::string(kTargetTriple) / "bin" / "codex";
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts. Any one of the owner, group
    // and other execute bits is enough, which does not prove that the current user may run the
    // program.
    if (::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return program;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> read_current_version(const store::RuntimeHomes& homes) {
  auto text = base::fs::read_file(cli_folder(homes) / std::string(kVersionRecord));
  if (!text) return std::nullopt;
  auto version = parse_release_version(*text);
  if (!version) return std::nullopt;
  // The folder name is rebuilt from the parsed numbers and not taken from the file, so a line end
  // after the version does no harm and the record cannot bring a slash into the path.
  return official_executable_path(version_folder(homes, to_string(*version)));
}

std::expected<void, std::string> write_current_version(const store::RuntimeHomes& homes,
                                                       const RuntimeVersion& version) {
  auto written = base::fs::replace_file(cli_folder(homes) / std::string(kVersionRecord), to_string(version));
  if (!written) return std::unexpected(written.error().message());
  return {};
}

std::vector<std::string> npm_install_arguments(const store::RuntimeHomes& homes, std::string_view version_text) {
  return {"install",  "--prefix", version_folder(homes, version_text).string(), "--no-save", "--ignore-scripts",
          fmt::format("{}@{}", kPackage, version_text)};
}

std::string shell_quoted(std::string_view word) {
  const auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  };
  // The empty word needs its own check: all_of is true for an empty range, and an unquoted empty
  // word would vanish from the command line.
  if (!word.empty() && std::all_of(word.begin(), word.end(), safe)) return std::string(word);
  return base::text::shell_single_quoted(word);
}

std::string install_command_line(const store::RuntimeHomes& homes, std::string_view npm) {
  std::string out = shell_quoted(npm);
  for (const auto& arg : npm_install_arguments(homes, "latest")) {
    out += ' ';
    out += shell_quoted(arg);
  }
  return out;
}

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
  // Writing the version back and comparing is the whole check. "1.2" becomes "1.2.0", "00.147.0"
  // becomes "0.147.0", and "v0.147.0" loses its letter, so each differs from its input and is
  // refused.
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
