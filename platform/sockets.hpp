// Owner-only local sockets in place of named pipes.
//
// The daemon and the MCP bridge name their endpoints with pipe names of the form "\\.\pipe\<name>"; those names
// travel unchanged between processes and are what the rest of the program knows. On this platform each name maps
// to a Unix domain stream socket "<name>" inside a per-user runtime folder, which must be a real folder (not a
// symbolic link), owned by the current user and closed to everybody else (mode 0700).
//
// Accounts are named with the Unix-user SID form "S-1-22-1-<uid>", so the configuration keeps an owner SID as the
// program has always stored it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::sockets {

// The prefix that every pipe name starts with.
inline constexpr std::string_view pipe_prefix = R"(\\.\pipe\)";

// The runtime folder for sockets: "$XDG_RUNTIME_DIR/velmor" when the variable is set and not empty, else
// "/tmp/velmor-<uid>". Created 0700 when missing; refused unless it is a real folder of this user with mode 0700.
std::expected<std::filesystem::path, std::string> runtime_dir();

// Checks (and creates when missing, with mode 0700) `dir` as a socket folder, as runtime_dir() does.
std::expected<std::filesystem::path, std::string> ensure_private_dir(const std::filesystem::path& dir);

// The socket path of a pipe name inside `dir` (which is not checked here). Refuses names that are not of the
// form "\\.\pipe\<name>", names that hold a path separator, NUL or only dots, and paths longer than a socket
// address holds.
std::expected<std::filesystem::path, std::string> socket_path_in(const std::filesystem::path& dir,
                                                                 std::string_view pipe_name);

// The socket path of a pipe name inside the checked runtime folder.
std::expected<std::filesystem::path, std::string> socket_path(std::string_view pipe_name);

// The abstract-namespace address of a pipe name, for endpoints that a client must find from the name alone (its
// environment may not say where the runtime folder is): a NUL byte followed by the name without its
// "\\.\pipe\" prefix. Refuses what socket_path_in refuses, and names longer than an address holds.
std::expected<std::string, std::string> abstract_address(std::string_view pipe_name);

// "S-1-22-1-<uid>".
std::string sid_for_uid(uid_t uid);
// The SID of the user this process runs as.
std::string current_user_sid();
// The uid of a SID of the form "S-1-22-1-<uid>"; none for any other text.
std::optional<uid_t> uid_from_sid(std::string_view sid);

// The uid of the process at the other end of a connected Unix socket (SO_PEERCRED).
std::expected<uid_t, std::string> peer_uid(int socket_fd);

}  // namespace platform::sockets
