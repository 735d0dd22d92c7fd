// File operations on what the policy allowed, for the agents' file tools and the MCP bridge's workspace tools
// alike. The policy decides on a canonical path; between that decision and the operation a folder on the way
// can be renamed or swapped for a link to a place that no grant opens. So nothing here opens a path by name:
// every operation starts from the descriptor of the grant root that allowed the path and walks down to it
// without following any link and without leaving that root, and a new or replaced file is written and renamed
// inside the one folder descriptor reached that way. A link met on the way fails the operation (ELOOP).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "edge-core/tools/policy.hpp"
#include "platform/process.hpp"

namespace edge::tools::granted_files {

// What policy::check_granted_access allowed: the canonical path and the deciding grant's root.
using policy::GrantedPath;

// Opens the allowed object itself with `flags`. -1 and errno as open(2) gives them.
std::expected<platform::process::Fd, int> open(const GrantedPath& granted, int flags);

// A regular file read from its start.
struct ReadFault {
  enum Step : std::uint8_t { open, metadata, not_regular, read } step;
  int error = 0;  // errno, for open, metadata and read
};

// At most `limit` bytes of the regular file at `granted`, opened without blocking, so that a FIFO or a device
// answers at once instead of waiting for a writer.
std::expected<std::string, ReadFault> read_regular(const GrantedPath& granted, std::size_t limit);

// Opens the allowed folder for listing.
std::expected<platform::process::Fd, int> open_folder(const GrantedPath& granted);

// What is at `granted` now, without following a link: nothing when it, or a folder above it, is missing.
std::expected<std::optional<struct stat>, int> stat_target(const GrantedPath& granted);

struct WriteFault {
  enum Step : std::uint8_t { mkdir, metadata, not_regular, create, write } step;
  int error = 0;  // errno, except for not_regular
};

enum class Existing : std::uint8_t {
  refuse,   // the file is created, exclusively: one that appeared meanwhile fails with EEXIST
  replace,  // an existing regular file is replaced; a missing one is created
};

// Writes `content` as the whole file at `granted`. Missing folders above it are created (0777 less the umask)
// when `make_folders`, else they fail with ENOENT. A replaced file keeps its permission bits, its owner and its
// group; where the owner or group cannot be kept, its set-user-ID and set-group-ID bits are dropped. A failed
// replacement leaves the old content and no temporary file; a failed creation leaves no file.
std::expected<void, WriteFault> write_file(const GrantedPath& granted, std::string_view content, Existing existing,
                                           bool make_folders);

}  // namespace edge::tools::granted_files
