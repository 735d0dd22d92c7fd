/*
 * Turns paths, programs and windows into an allowance or a denial: the path is resolved first,
 * then compared with the denylist, then with the grants. Grant roots and programs must exist and
 * go through `resolve`; a path to be read or written may be missing and goes through
 * `canonicalize_grant_path`. Grants are compared as stored, so a set must have passed
 * `validate_grants` before the three checks use it. A denial names the path as given when
 * resolving failed, and the canonical path in the later steps.
 */
#include "edge-core/tools/policy.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "platform/host.hpp"

namespace edge::tools::policy {

namespace fs = std::filesystem;
using records::ApplicationGrant;
using records::FolderGrant;
using records::GrantSet;
using records::SandboxGrant;

namespace {

// Below the profile folder, in this order; appended as written.
constexpr std::string_view profile_entries[] = {
    ".ssh",
    ".gnupg",
    ".aws",
    ".azure",
    ".config/gcloud",
    ".kube",
    ".netrc",
    ".docker/config.json",
    ".mozilla",
    ".config/google-chrome",
    ".config/chromium",
    ".config/BraveSoftware",
    "AppData/Local/Google/Chrome",
    "AppData/Local/Microsoft/Edge",
    "AppData/Roaming/Mozilla",
    ".local/share/keyrings",
};

std::string system_text(int error) { return std::system_category().message(error); }

// The path with every link resolved, or the system's text for why it cannot be.
std::expected<fs::path, std::string> resolve(const fs::path& path) {
  // With a null buffer `realpath` allocates its result with malloc, so the owner releases it with
  // `free`.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(system_text(errno));
  return fs::path(resolved.get());
}

// A path split into components: "/" first for an absolute path, then the names. Empty components and "."
// are dropped, except a "." that begins a relative path.
std::vector<std::string_view> components(const fs::path& path) {
  // The views point into `path`, so the result must not outlive it. "/srv//Data/./x/" gives "/",
  // "srv", "Data", "x"; "./a" gives ".", "a".
  const std::string_view text = path.native();
  std::vector<std::string_view> out;
  if (text.starts_with('/')) out.emplace_back("/");
  std::size_t i = 0;
  while (i < text.size()) {
    // Without a further slash the name runs to the end of the text, and `i` becomes size + 1,
    // which ends the loop.
    const auto end = std::min(text.find('/', i), text.size());
    const auto name = text.substr(i, end - i);
    if (!name.empty() && (name != "." || (out.empty() && i == 0))) out.push_back(name);
    i = end + 1;
  }
  return out;
}

// Compares whole components from the left, so "/srv/Data2" is not within "/srv/Data" although its
// text begins alike. A root without components, such as an empty path, contains every path.
bool within(const fs::path& path, const fs::path& root, bool fold_ascii_case) {
  const auto path_parts = components(path);
  const auto root_parts = components(root);
  if (root_parts.size() > path_parts.size()) return false;
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    const bool same = fold_ascii_case ? base::text::equals_ignore_ascii_case(path_parts[i], root_parts[i])
                                      : path_parts[i] == root_parts[i];
    if (!same) return false;
  }
  return true;
}

// The entry as the checks compare it: canonical, or as it stands when that fails.
fs::path canonical_entry(const fs::path& entry) { return canonicalize_grant_path(entry).value_or(entry); }

// The first entry that contains `path`, canonicalized.
std::optional<fs::path> denylist_entry_of(std::span<const fs::path> entries, const fs::path& path) {
  // Only the entries are resolved here; `path` must already be canonical. The entry's canonical
  // form is returned because `check_path_access` puts it into the denial code.
  for (const auto& entry : entries) {
    auto canonical = canonical_entry(entry);
    if (within(path, canonical, true)) return canonical;
  }
  return std::nullopt;
}

enum class FileType { missing, directory, regular, other };

// `stat` follows links, and a failure counts as `missing` whatever its reason.
FileType type_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileType::missing;
  if (S_ISDIR(st.st_mode)) return FileType::directory;
  if (S_ISREG(st.st_mode)) return FileType::regular;
  return FileType::other;
}

PolicyDenial denial(std::string code, const fs::path& path) { return {std::move(code), path_text(path)}; }

// The checks shared by the two kinds of program grant: the canonical program, a regular file outside the
// denylist. `kind` is "application" or "sandbox", which begins every code.
std::expected<fs::path, PolicyDenial> validate_program(const Denylist& denylist, const fs::path& executable,
                                                       std::string_view kind) {
  // The order decides which code a caller sees: a folder inside a denylisted place is refused as
  // "not_file", not as "denylisted".
  auto canonical = resolve(executable);
  if (!canonical) return std::unexpected(denial(fmt::format("{}_grant_invalid:{}", kind, canonical.error()), executable));
  if (type_of(*canonical) != FileType::regular) {
    return std::unexpected(denial(fmt::format("{}_grant_not_file", kind), *canonical));
  }
  if (is_denylisted(denylist.entries(), *canonical)) {
    return std::unexpected(denial(fmt::format("{}_grant_denylisted", kind), *canonical));
  }
  return std::move(*canonical);
}

}  // namespace

std::string PolicyDenial::display() const { return fmt::format("denied ({}): {}", code, path); }

Denylist Denylist::create(const fs::path& config_dir, const fs::path& data_dir) {
  return with_profile(platform::host::profile_dir().value_or(fs::path("/")), config_dir, data_dir);
}

Denylist Denylist::with_profile(const fs::path& profile_dir, const fs::path& config_dir, const fs::path& data_dir) {
  // Only the profile folder is resolved here. The entries below it are resolved at each check, so
  // one that is created or becomes a link later still counts.
  const auto profile = resolve(profile_dir).value_or(profile_dir);
  std::vector<fs::path> entries;
  entries.reserve(std::size(profile_entries) + 2);
  for (auto entry : profile_entries) entries.push_back(profile / entry);
  entries.push_back(config_dir);
  entries.push_back(data_dir);
  return Denylist(std::move(entries));
}

std::string path_text(const fs::path& path) { return base::text::decode_lossy(path.native()); }

// Recurses towards the root, dropping one component per call until a path exists, then appends the
// dropped names on the way back. With only "/srv/Data" existing, "/srv/Data/a/b.txt" and
// "/srv/Data/a" fail, "/srv/Data" resolves, and "a" and "b.txt" are added again.
std::expected<fs::path, std::string> canonicalize_grant_path(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    auto resolved = resolve(path);
    if (!resolved) return std::unexpected("canonicalize_failed:" + resolved.error());
    return resolved;
  }
  // Missing or out of reach: resolve the nearest ancestor that exists and append the rest as written.
  const auto parts = components(path);
  // This and the next test end the recursion: neither an empty path, a bare root nor a single
  // relative name leaves a parent to try.
  if (parts.empty() || parts.back() == "/") return std::unexpected(std::string("no_parent"));
  if (parts.size() == 1) return std::unexpected(std::string("relative_path"));
  // Below a missing folder ".." cannot be resolved, and `within` treats it as an ordinary name, so
  // "/srv/Data/../x" would count as inside "/srv/Data". Each appended name passes this line, so
  // the missing tail holds no "..".
  if (parts.back() == ".." || parts.back() == ".") return std::unexpected(std::string("invalid_component"));
  std::string parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // The root component is itself a slash, so none is added after it: "/", "srv", "Data", "x"
    // gives the parent "/srv/Data".
    if (i > 0 && parts[i - 1] != "/") parent += '/';
    parent += parts[i];
  }
  auto canonical_parent = canonicalize_grant_path(parent);
  if (!canonical_parent) return canonical_parent;
  return *canonical_parent / fs::path(std::string(parts.back()));
}

bool is_within(const fs::path& path, const fs::path& root) { return within(path, root, false); }

// The == of `fs::path` compares element by element and takes "a//b" and "a/b" as equal; the native
// text does not.
bool same_path(const fs::path& a, const fs::path& b) { return a.native() == b.native(); }

bool is_denylisted(std::span<const fs::path> entries, const fs::path& path) {
  return denylist_entry_of(entries, path).has_value();
}

std::expected<GrantSet, PolicyDenial> validate_grants(const Denylist& denylist, const GrantSet& grants) {
  GrantSet out;
  out.folders.reserve(grants.folders.size());
  for (const auto& grant : grants.folders) {
    auto root = resolve(grant.path);
    if (!root) return std::unexpected(denial("grant_root_invalid:" + root.error(), grant.path));
    if (type_of(*root) != FileType::directory) return std::unexpected(denial("grant_root_not_directory", *root));
    // Asks whether the root lies in a denylisted place, not whether it contains one. The whole
    // profile folder may be granted, since `check_path_access` refuses the places below it before
    // it looks at grants.
    if (is_denylisted(denylist.entries(), *root)) return std::unexpected(denial("grant_root_denylisted", *root));
    out.folders.push_back(FolderGrant{std::move(*root), grant.read, grant.write});
  }
  out.applications.reserve(grants.applications.size());
  for (const auto& grant : grants.applications) {
    auto executable = validate_program(denylist, grant.executable, "application");
    if (!executable) return std::unexpected(std::move(executable.error()));
    out.applications.push_back(ApplicationGrant{std::move(*executable), grant.capabilities});
  }
  out.sandbox.reserve(grants.sandbox.size());
  for (const auto& grant : grants.sandbox) {
    auto executable = validate_program(denylist, grant.executable, "sandbox");
    if (!executable) return std::unexpected(std::move(executable.error()));
    // Limits are tested after the program, so an entry with both wrong is reported for its
    // program.
    if (grant.max_runtime_secs < 1 || grant.max_runtime_secs > 3600) {
      return std::unexpected(denial("sandbox_runtime_out_of_range", *executable));
    }
    if (grant.memory_limit_mb < 16 || grant.memory_limit_mb > 4096) {
      return std::unexpected(denial("sandbox_memory_out_of_range", *executable));
    }
    out.sandbox.push_back(SandboxGrant{std::move(*executable), grant.max_runtime_secs, grant.memory_limit_mb});
  }
  // Copied unchanged; nothing in this validation looks at them.
  out.net_allowlist = grants.net_allowlist;
  out.allow_overwrite = grants.allow_overwrite;
  return out;
}

std::expected<fs::path, PolicyDenial> check_path_access(const Denylist& denylist, std::span<const FolderGrant> folders,
                                                        const fs::path& path, AccessMode mode) {
  auto canonical = canonicalize_grant_path(path);
  if (!canonical) return std::unexpected(denial(std::move(canonical.error()), path));
  // The code names the entry, whose case may differ from the path's: ".SSH/new" in the profile
  // folder is refused with an entry ending in ".ssh".
  if (auto entry = denylist_entry_of(denylist.entries(), *canonical)) {
    return std::unexpected(denial("denylist:" + path_text(*entry), *canonical));
  }
  // A grant without the wanted right is skipped rather than refused, so a later grant that
  // contains the path can still allow it.
  for (const auto& grant : folders) {
    const bool has_right = mode == AccessMode::read ? grant.read : grant.write;
    if (has_right && is_within(*canonical, grant.path)) return std::move(*canonical);
  }
  return std::unexpected(denial(fmt::format("no_grant:{}", display(mode)), *canonical));
}

std::expected<SandboxGrant, PolicyDenial> check_sandbox_executable(const Denylist& denylist, const GrantSet& grants,
                                                                   const fs::path& executable) {
  auto canonical = resolve(executable);
  if (!canonical) return std::unexpected(denial("sandbox_executable_invalid:" + canonical.error(), executable));
  // Asked again although validation did so, because a link may have changed since the set was
  // validated.
  if (is_denylisted(denylist.entries(), *canonical)) {
    return std::unexpected(denial("sandbox_executable_denylisted", *canonical));
  }
  for (const auto& grant : grants.sandbox) {
    // The first match decides; a later grant of the same program with wider limits has no effect.
    if (same_path(grant.executable, *canonical)) {
      return SandboxGrant{std::move(*canonical), grant.max_runtime_secs, grant.memory_limit_mb};
    }
  }
  return std::unexpected(denial("no_sandbox_grant", *canonical));
}

std::expected<void, PolicyDenial> check_application(const Denylist& denylist, const GrantSet& grants,
                                                    const computer::WindowIdentity& window,
                                                    records::ComputerCapability capability) {
  auto canonical = resolve(window.executable);
  if (!canonical) return std::unexpected(denial("window_identity_invalid:" + canonical.error(), window.executable));
  if (is_denylisted(denylist.entries(), *canonical)) {
    return std::unexpected(denial("application_denylisted", *canonical));
  }
  for (const auto& grant : grants.applications) {
    if (!same_path(grant.executable, *canonical)) continue;
    // A grant that lacks the capability falls through to the next one, so the refusal is settled
    // only after the last grant.
    for (auto granted : grant.capabilities) {
      if (granted == capability) return {};
    }
  }
  // The code carries the capability's name from its JSON description, as in
  // "no_application_grant:pointer_click".
  const auto name = json_describe(base::json::Tag<records::ComputerCapability>{}).name_of(capability);
  return std::unexpected(denial(fmt::format("no_application_grant:{}", name), *canonical));
}

}  // namespace edge::tools::policy
