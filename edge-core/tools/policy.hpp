// The grant and denylist policy: what an agent run, a background service or a personal runtime may touch on
// this computer. A run's `GrantSet` opens folders, programs for the sandbox and applications for computer use;
// the `Denylist` names the places that no grant opens (credential folders, browser profiles, the node's own
// folders).
//
// Every decision is made on canonical paths: absolute, with every link resolved by the file system. A path that
// does not exist yet is resolved through its nearest existing ancestor, the missing tail appended as written.
// Containment and executable equality compare exact bytes, since the file systems are case-sensitive; only
// denylist membership ignores the case of ASCII letters, where that refuses more.
//
// Nothing is cached: every check reads the file system afresh, so a link created or a folder moved takes effect
// at the next check. A caller works on the canonical path that a check returns, never on the path it was given.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "edge-core/computer/window_records.hpp"
#include "edge-core/records/service.hpp"
#include "edge-core/tools/path_access.hpp"

namespace edge::tools::policy {

using AccessMode = PathAccess;

// A refusal: what was refused (`code`, some with a detail after a colon, such as "no_grant:write") and the path
// it concerns. Printed "denied ({code}): {path}".
struct PolicyDenial {
  std::string code;
  std::string path;

  std::string display() const;
  friend bool operator==(const PolicyDenial&, const PolicyDenial&) = default;
};

// The places that no grant opens, in a fixed order: sixteen below the user's profile folder, then the node's
// configuration and data folders as given. Built once per process and shared read-only.
class Denylist {
 public:
  // The profile folder is the user's home folder (platform::host::profile_dir), "/" when there is none.
  static Denylist create(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir);
  // The same with the profile folder given; it is canonicalized, and kept as given when that fails.
  static Denylist with_profile(const std::filesystem::path& profile_dir, const std::filesystem::path& config_dir,
                               const std::filesystem::path& data_dir);

  const std::vector<std::filesystem::path>& entries() const { return entries_; }

 private:
  explicit Denylist(std::vector<std::filesystem::path> entries) : entries_(std::move(entries)) {}
  std::vector<std::filesystem::path> entries_;
};

// A path's text for denials, audit records and results: its bytes as UTF-8, each invalid sequence as U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The canonical form of a path that may not exist yet. Fails with a code: "canonicalize_failed:{system text}"
// (an existing path, or existing ancestor, cannot be resolved), "no_parent" (an empty path or a bare root),
// "relative_path" (a missing relative name of one component) or "invalid_component" (a missing path ending in
// "..").
std::expected<std::filesystem::path, std::string> canonicalize_grant_path(const std::filesystem::path& path);

// Whether `path` is `root` or lies below it, component by component ("/" separates; repeated and trailing
// separators and "." components are ignored; ".." is a component of its own). Exact bytes.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Whether two paths are the same text, byte for byte. Neither is canonicalized here.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `path` lies within any of the entries, each canonicalized afresh (kept as it is when that fails) and
// compared ignoring the case of ASCII letters.
bool is_denylisted(std::span<const std::filesystem::path> entries, const std::filesystem::path& path);

// The grant set in canonical form, lists in their order: folder roots that exist as folders, programs that
// exist as regular files, none of them denylisted, sandbox limits of 1 to 3600 seconds and 16 to 4096 MiB.
// The first bad entry refuses the whole set. Every caller validates a set before using it.
std::expected<records::GrantSet, PolicyDenial> validate_grants(const Denylist& denylist,
                                                              const records::GrantSet& grants);

// Decides `path` for reading or writing: the denylist first, then the first folder grant (of a validated set)
// that has the right and contains the path. Gives the canonical path.
std::expected<std::filesystem::path, PolicyDenial> check_path_access(const Denylist& denylist,
                                                                     std::span<const records::FolderGrant> folders,
                                                                     const std::filesystem::path& path,
                                                                     AccessMode mode);

// Decides the program of a sandboxed run: the first sandbox grant naming the canonical program gives its limits,
// returned with the canonical program.
std::expected<records::SandboxGrant, PolicyDenial> check_sandbox_executable(const Denylist& denylist,
                                                                           const records::GrantSet& grants,
                                                                           const std::filesystem::path& executable);

// Decides a computer-use action on a window: allowed when some application grant of the window's canonical
// program lists the capability (grants of one program add up).
std::expected<void, PolicyDenial> check_application(const Denylist& denylist, const records::GrantSet& grants,
                                                    const computer::WindowIdentity& window,
                                                    records::ComputerCapability capability);

}  // namespace edge::tools::policy
