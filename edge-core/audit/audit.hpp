// The hash-chained audit log: "audit.jsonl", one record per line, each line's hash covering its content and the
// hash of the line before it, and the checkpoint "audit-head.json" with the sequence number and hash of the last
// line, so that lines cut off the end are noticed too.
//
// The desktop and the installed runtime service may append to the same log. Appends are serialised between
// processes by an exclusive lock on "audit.jsonl"; a process that finds the file changed since its own last
// append takes the head from the last line (checked against the checkpoint) before it appends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/rt/sync.hpp"
#include "edge-core/audit/audit_file.hpp"
#include "edge-core/audit/audit_records.hpp"
#include "edge-core/error.hpp"

namespace edge::audit {

// The open log. Shared by the components that append, inside one asynchronous mutex.
struct AuditLog {
  std::uint64_t last_seq = 0;
  std::string last_hash;
  std::filesystem::path log_path;
  std::filesystem::path head_path;
  LogFile file;
  // The length of "audit.jsonl" after this process's last append (or at opening). Another length means that
  // another process has appended since.
  std::uint64_t known_length = 0;
};

// The head of the chain: the last `seq` and `hash`, or (0, genesis hash) for a log without records.
struct ChainHead {
  std::uint64_t seq = 0;
  std::string hash;
  friend bool operator==(const ChainHead&, const ChainHead&) = default;
};

// Verifies the whole log, checks it against the checkpoint (writing one when there is none) and opens the log
// for appending. Creates the folders of both paths.
std::expected<AuditLog, EdgeError> open(const std::filesystem::path& log_path,
                                        const std::filesystem::path& head_path);

// Appends one record for `event` and advances the checkpoint. The caller holds the log exclusively.
std::expected<AuditRecord, EdgeError> write_record(AuditLog& log, AuditEvent event);

// The ordinary way to record an event: waits for the log's lock (suspending the task, not the thread), appends
// and releases it. Appends under way at the same moment are written together, with one flush of the log and one
// checkpoint replacement; each returns once its own line and a checkpoint naming it are on the disk. The caller
// keeps `log` alive until the task ends.
base::rt::Task<std::expected<AuditRecord, EdgeError>> append(base::rt::Locked<AuditLog>& log, AuditEvent event);

// Reads and checks the whole log and its checkpoint (a missing checkpoint is accepted); the number of records.
std::expected<std::uint64_t, EdgeError> verify(const std::filesystem::path& log_path,
                                               const std::filesystem::path& head_path);

// The last `n` records, oldest first. The chain is not checked.
std::expected<std::vector<AuditRecord>, EdgeError> tail(const AuditLog& log, std::size_t n);

// Reads the log line by line and checks every record's sequence, link and hash.
std::expected<ChainHead, EdgeError> verify_chain(const std::filesystem::path& log_path);

std::expected<std::optional<AuditCheckpoint>, EdgeError> read_checkpoint(const std::filesystem::path& head_path);
std::expected<void, EdgeError> write_checkpoint(const std::filesystem::path& head_path, std::uint64_t seq,
                                                const std::string& hash);

}  // namespace edge::audit
