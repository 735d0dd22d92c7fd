// Sandboxed runs of one granted program.
//
//   sandbox::Request request;
//   request.program = "/usr/bin/printf";          // the checked program; a copy of it is what runs
//   request.program_file = opened;                 // as the caller opened it to check it (else opened here)
//   request.pinned_sha256 = digest;                // the staged copy must have exactly this digest
//   request.arguments = {"%s", "hello"};           // argv[1...], never given to a shell
//   request.run_root = data_dir;                   // the run folder is made below it
//   request.max_runtime_secs = 10;
//   request.memory_limit_mb = 256;
//   auto outcome = co_await sandbox::run(std::move(request));
//
// Every run gets a folder of its own, "velmor.edge.sandbox.<32 hex>" (0700), holding the staged "payload.exe"
// and "stdin.txt" (empty), "stdout.txt" and "stderr.txt"; the folder is removed after the run, also after a
// failure. The program runs as "./payload.exe" in that folder, in a session and process group of its own, with:
//   - a new user namespace that maps its uid to itself (no capabilities once it has started); a root caller is
//     first switched to the unprivileged user 65534, who is handed the run folder, so that files only root
//     may read stay closed;
//   - a new network namespace with no interface up, not even loopback;
//   - Landlock at the best ABI the kernel offers: read on the system folders, execute only on the staged copy
//     and its ELF interpreter, read and write on the run folder, nothing anywhere else (and, where the kernel
//     knows them, no TCP and no abstract sockets or signals outside the sandbox);
//   - a new mount namespace in which the run folder is a file system of its own (tmpfs) of `memory_limit_mb`
//     MiB and kRunFolderFiles files, the staged copy bound into it, so that a run cannot fill the node's disk;
//   - a seccomp filter that refuses new processes (fork, vfork, clone without CLONE_THREAD; clone3 is answered
//     ENOSYS so that the C library falls back to clone), local sockets and io_uring; changes of mode, owner,
//     times and extended attributes by name (the forms on an open descriptor stay, for the program's own
//     files); limits, priorities and scheduling of any process but itself; the kernel's keyrings (keyctl,
//     add_key, request_key); and memfd_create, whose pages the memory limit would not count;
//   - RLIMIT_AS from `memory_limit_mb`, RLIMIT_FSIZE of as many bytes (the output files outside the run's own
//     file system), no core files, no new privileges, and no descriptor but its three standard streams.
// When a facility is missing, the run fails with an error text naming it; nothing ever runs unconfined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/rt/task.hpp"
#include "platform/process.hpp"

namespace platform::sandbox {

// The exit code of a run that was ended at its time limit.
inline constexpr std::uint32_t kTimedOutExitCode = 0xD04B0001;
// The bytes of each stream that a run keeps; one more is read to tell that there was more.
inline constexpr std::size_t kOutputCap = 1048576;
// The files (inodes) that the run folder holds at most.
inline constexpr unsigned kRunFolderFiles = 4096;
// The user that a root caller's program runs as.
inline constexpr unsigned kUnprivilegedId = 65534;

inline constexpr std::string_view kStagedCopyChanged = "sandbox executable changed after it was checked";

struct Request {
  std::filesystem::path program;
  // The program as the caller opened and checked it; the copy is made from this descriptor, never from
  // `program` by name, so a file swapped in since cannot be what runs. Without it, `program` is opened.
  std::shared_ptr<const process::Fd> program_file;
  // Lowercase hexadecimal SHA-256 that the staged copy must have.
  std::string pinned_sha256;
  std::vector<std::string> arguments;
  // The program's complete environment, in this order.
  std::vector<std::pair<std::string, std::string>> environment;
  // The folder below which the run folder is made (the node's data folder).
  std::filesystem::path run_root;
  std::uint32_t max_runtime_secs = 0;
  std::uint32_t memory_limit_mb = 0;
};

struct Output {
  std::string bytes;  // at most kOutputCap
  bool truncated = false;
};

struct Outcome {
  // A normal exit gives its status, a death by signal N gives 128 + N, a run ended at its limit
  // kTimedOutExitCode.
  std::uint32_t exit_code = 0;
  bool timed_out = false;
  Output stdout_output;
  Output stderr_output;
};

// Runs the program; fails with a text such as "user namespace failed: Operation not permitted (os error 1)"
// when a step cannot be done. A program that runs and fails is an Outcome, not an error.
base::rt::Task<std::expected<Outcome, std::string>> run(Request request);

// The Landlock ABI version of this kernel, or the errno that says why there is none.
std::expected<int, int> landlock_abi();

}  // namespace platform::sandbox
