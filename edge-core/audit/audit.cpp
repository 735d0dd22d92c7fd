#include "edge-core/audit/audit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/crypto/digest.hpp"
#include "base/fs/files.hpp"
#include "base/log/log.hpp"
#include "base/rt/channel.hpp"
#include "base/text/hex.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whitespace.hpp"
#include "edge-core/config/config.hpp"

namespace edge::audit {
namespace {

// Texts of this module.
constexpr const char* checkpoint_mismatch = "checkpoint is seq {} / {}, log is seq {} / {}";
constexpr std::string_view checkpoint_rolled_forward =
    "the audit checkpoint was one record behind the log, as an append cut short by a crash leaves it; moved it "
    "forward";
constexpr std::string_view torn_tail_cut =
    "the audit log ended in part of a line, as an append cut short by a crash leaves it; cut it off";
constexpr std::string_view torn_tail_found =
    "the audit log ends in part of a line, as an append cut short by a crash leaves it; opening the log cuts it off";
constexpr std::string_view group_rolled_forward =
    "the audit checkpoint was behind the log by the records of appends written together and cut short by a crash "
    "before their checkpoint; moved it forward";
constexpr std::string_view checkpoint_in_place = "the audit checkpoint was replaced but may not survive a crash";
constexpr std::string_view log_target = "velmor_edge::audit";

// Large enough that reading costs few system calls next to the checking of the lines.
constexpr std::size_t read_buffer = 64 * 1024;

// The most records that appends waiting together write as one.
constexpr std::size_t max_group = 256;

std::error_code invalid_utf8() { return make_error_code(FileFault::not_utf8); }

EdgeError io_error(const base::fs::Error& e) { return EdgeError::io_at(e.path, e.code); }
EdgeError json_error(base::json::Error e) { return EdgeError(std::move(e)); }

ChainHead genesis() { return ChainHead{0, std::string(genesis_hash)}; }

bool blank(std::string_view line) { return base::text::is_blank(line); }

// Whether `hash` is the digest of `text`, byte for byte (so upper-case digits do not match).
bool digest_matches(std::string_view text, std::string_view hash, base::crypto::Sha256& hasher) {
  hasher.update(text);
  const auto digest = hasher.finish();
  char hex[2 * digest.size()];
  base::text::hex_lower_to(digest, hex);
  return hash.size() == sizeof hex && std::memcmp(hash.data(), hex, sizeof hex) == 0;
}

// Whether a record's hash is the digest of its own content.
bool hash_matches(const AuditRecord& record, std::string& scratch, base::crypto::Sha256& hasher) {
  scratch.clear();
  append_hash_text(scratch, record.seq, record.ts, record.event, record.prev_hash);
  return digest_matches(scratch, record.hash, hasher);
}

// How the checkpoint stands to the head of the log.
enum class Checkpoint : std::uint8_t {
  missing,
  matches,
  // Exactly one record behind a chain that verifies through it: the mark of an append interrupted between
  // writing its line and replacing the checkpoint (most of an append's time), not of lines cut off the end.
  one_behind,
  // Further behind a chain that verifies through it, with the new checkpoint of the appends written together
  // still under its temporary name: the same for several records written as one (see group_interrupted).
  group_behind,
};

// Appends written together put their new checkpoint on the disk under its temporary name before their lines, so
// a writer stopped between the lines and the rename leaves that file behind, naming the last record of the
// group: the head itself, or a later one when the write of the lines was cut short. Every checkpoint is written
// under the log's lock, so the caller (who holds it, or reads under a shared one) sees only files of writers
// that died.
bool group_interrupted(const AuditCheckpoint& checkpoint, const ChainHead& head,
                       const std::optional<std::string>& hash_at_checkpoint, const std::filesystem::path& head_path) {
  if (checkpoint.seq + 1 >= head.seq || hash_at_checkpoint != checkpoint.hash) {
    return false;
  }
  for (const auto& temp : base::fs::find_temps(head_path, "tmp-")) {
    auto text = base::fs::read_file(temp);
    if (!text || !base::text::is_valid_utf8(*text)) {
      continue;
    }
    auto pending = AuditCheckpoint::from_json(*text);
    if (!pending || pending->seq < head.seq || pending->seq - checkpoint.seq > max_group) {
      continue;
    }
    if (pending->seq > head.seq || pending->hash == head.hash) {
      return true;
    }
  }
  return false;
}

// `before_last` is the hash that the last record links to; `hash_at_checkpoint` the hash of the record at the
// checkpoint's seq, when the chain has been read through it.
std::expected<Checkpoint, EdgeError> compare(const std::optional<AuditCheckpoint>& checkpoint, const ChainHead& head,
                                             std::string_view before_last,
                                             const std::optional<std::string>& hash_at_checkpoint,
                                             const std::filesystem::path& head_path) {
  if (!checkpoint) {
    return Checkpoint::missing;
  }
  if (checkpoint->seq == head.seq && checkpoint->hash == head.hash) {
    return Checkpoint::matches;
  }
  if (head.seq != 0 && checkpoint->seq == head.seq - 1 && checkpoint->hash == before_last) {
    return Checkpoint::one_behind;
  }
  if (group_interrupted(*checkpoint, head, hash_at_checkpoint, head_path)) {
    return Checkpoint::group_behind;
  }
  return std::unexpected(EdgeError::audit_checkpoint(
      fmt::format(checkpoint_mismatch, checkpoint->seq, checkpoint->hash, head.seq, head.hash)));
}

void warn_rolled_forward(const ChainHead& head, Checkpoint state) {
  base::log::warn(log_target, state == Checkpoint::group_behind ? group_rolled_forward : checkpoint_rolled_forward,
                  {{"seq", std::to_string(head.seq)}, {"hash", head.hash}});
}

// The head of a verified chain and the hash that its last record links to.
struct Chain {
  ChainHead head;
  std::string before_last;
  // Where a last line cut short mid-write begins, when the log ends in one.
  std::optional<std::uint64_t> torn_from;
  // The hash of the record at the seq asked for, when the chain holds it.
  std::optional<std::string> marked_hash;
};

// Checks the lines of the log one at a time, carrying the head of the chain.
class ChainChecker {
 public:
  ChainChecker(const std::filesystem::path& path, std::optional<std::uint64_t> mark) : path_(path), mark_(mark) {
    chain_.head = genesis();
  }

  std::expected<void, EdgeError> line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    ChainHead& head = chain_.head;
    // A line as the log writes it gives its hash text without being read into a record; any other is read.
    WrittenLine written;
    scratch_.clear();
    const bool as_written = read_written_line(line, written, scratch_);
    if (!(as_written && written.ascii) && !base::text::is_valid_utf8(line)) {
      return std::unexpected(EdgeError::io_at(path_, invalid_utf8()));
    }
    if (!as_written) {
      if (blank(line)) {
        return {};
      }
      if (!AuditRecord::deserialize_into(line, record_)) {
        return std::unexpected(EdgeError::audit_broken(head.seq + 1));
      }
      scratch_.clear();
      append_hash_text(scratch_, record_.seq, record_.ts, record_.event, record_.prev_hash);
      written = WrittenLine{record_.seq, record_.prev_hash, record_.hash};
    }
    if (written.seq != head.seq + 1 || written.prev_hash != head.hash ||
        !digest_matches(scratch_, written.hash, hasher_)) {
      return std::unexpected(EdgeError::audit_broken(written.seq));
    }
    head.seq = written.seq;
    chain_.before_last.swap(head.hash);
    head.hash.assign(written.hash);  // a copy, so that both keep their storage for the next line
    if (mark_ == head.seq) {
      chain_.marked_hash = head.hash;
    }
    return {};
  }

  Chain take() { return std::move(chain_); }

 private:
  const std::filesystem::path& path_;
  std::optional<std::uint64_t> mark_;
  Chain chain_;
  AuditRecord record_;  // the line being checked
  std::string scratch_;
  base::crypto::Sha256 hasher_;
};

// The chain of the log, with the hash of the record at `mark` when one is asked for.
std::expected<Chain, EdgeError> read_chain(const std::filesystem::path& log_path,
                                           std::optional<std::uint64_t> mark = std::nullopt);

// The record a line holds, if it holds a whole one. A last line without its line feed that holds none is part of
// a line left by a writer stopped in the middle of its append (it can end in part of a character): no checkpoint
// names it, as the checkpoint is written after the line.
std::optional<AuditRecord> whole_record(std::string_view line) {
  auto record = AuditRecord::deserialize(line);  // which refuses text that is not UTF-8
  if (!record) {
    return std::nullopt;
  }
  return std::move(*record);
}

// Called only once the checkpoint agrees with the chain before the part of a line: a line that the checkpoint
// names is evidence, and stays.
std::expected<void, std::error_code> cut_torn_tail(LogFile& file, std::uint64_t torn_from) {
  if (auto cut = file.cut_back(torn_from)) {
    return std::unexpected(cut);
  }
  base::log::warn(log_target, torn_tail_cut, {{"offset", std::to_string(torn_from)}});
  return {};
}

// Another process has appended since this one last did: continue from the last line, provided that it is sound
// and agrees with the checkpoint.
std::expected<void, EdgeError> take_head_from_file(AuditLog& log, std::uint64_t length) {
  // Read first, so that a read of the chain keeps the hash at its seq; the faults of the log come first still.
  auto checkpoint = read_checkpoint(log.head_path);
  const std::optional<std::uint64_t> mark =
      checkpoint && *checkpoint ? std::optional<std::uint64_t>((*checkpoint)->seq) : std::nullopt;
  auto last = log.file.last_line(blank);
  if (!last) {
    return std::unexpected(EdgeError::io_at(log.log_path, last.error()));
  }
  Chain chain{genesis(), {}};
  bool read_whole_chain = false;
  if (*last) {
    auto ends_clean = log.file.ends_with_line_feed(length);
    if (!ends_clean) {
      return std::unexpected(EdgeError::io_at(log.log_path, ends_clean.error()));
    }
    // A line cut short can end in part of a character, so the text is checked only once it is known whole.
    if (*ends_clean && !base::text::is_valid_utf8(**last)) {
      return std::unexpected(EdgeError::io_at(log.log_path, invalid_utf8()));
    }
    auto record = whole_record(**last);
    if (!record && !*ends_clean) {
      // The other writer was stopped in the middle of its line: the chain is read whole to find the line before.
      auto read = read_chain(log.log_path, mark);
      if (!read) {
        return std::unexpected(std::move(read.error()));
      }
      chain = std::move(*read);
      read_whole_chain = true;
    } else {
      if (!record) {
        return std::unexpected(EdgeError::audit_broken(log.last_seq + 1));
      }
      std::string scratch;
      base::crypto::Sha256 hasher;
      if (!hash_matches(*record, scratch, hasher)) {
        return std::unexpected(EdgeError::audit_broken(record->seq));
      }
      chain.head = ChainHead{record->seq, std::move(record->hash)};
      chain.before_last = std::move(record->prev_hash);
    }
  }
  if (!checkpoint) {
    return std::unexpected(std::move(checkpoint.error()));
  }
  auto state = compare(*checkpoint, chain.head, chain.before_last, chain.marked_hash, log.head_path);
  if (!state && !read_whole_chain && mark && *mark + 1 < chain.head.seq) {
    // Further behind than one record: only the records between the checkpoint and the last line can tell the
    // mark of appends written together and cut short from a fault.
    auto read = read_chain(log.log_path, mark);
    if (!read) {
      return std::unexpected(std::move(read.error()));
    }
    chain = std::move(*read);
    state = compare(*checkpoint, chain.head, chain.before_last, chain.marked_hash, log.head_path);
  }
  if (!state) {
    return std::unexpected(std::move(state.error()));
  }
  if (chain.torn_from) {
    if (auto cut = cut_torn_tail(log.file, *chain.torn_from); !cut) {
      return std::unexpected(EdgeError::io_at(log.log_path, cut.error()));
    }
    length = *chain.torn_from;
  }
  if (*state != Checkpoint::matches) {
    // The other writer was stopped before its checkpoint (or left none): bring it up to its last line.
    if (auto written = write_checkpoint(log.head_path, chain.head.seq, chain.head.hash); !written) {
      return written;
    }
    if (*state != Checkpoint::missing) {
      warn_rolled_forward(chain.head, *state);
      base::fs::remove_stale_temps(log.head_path, "tmp-");
    }
  }
  log.last_seq = chain.head.seq;
  log.last_hash = std::move(chain.head.hash);
  log.known_length = length;
  return {};
}

std::expected<void, EdgeError> create_parent(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) {
    return {};
  }
  if (auto made = base::fs::create_private_dirs(parent); !made) {
    return std::unexpected(io_error(made.error()));
  }
  return {};
}

std::expected<std::string, std::error_code> read_whole(int fd) {
  std::string out;
  const auto buf = std::make_unique_for_overwrite<char[]>(read_buffer);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), read_buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (n == 0) {
      return out;
    }
    out.append(buf.get(), static_cast<std::size_t>(n));
  }
}

// Steps shared by open and verify: the chain, then the checkpoint against it.
std::expected<std::pair<Chain, Checkpoint>, EdgeError> chain_and_checkpoint(const std::filesystem::path& log_path,
                                                                            const std::filesystem::path& head_path) {
  // The checkpoint is read first, so that the chain's read keeps the hash at its seq; a fault of the chain is
  // still the one reported.
  auto checkpoint = read_checkpoint(head_path);
  const std::optional<std::uint64_t> mark =
      checkpoint && *checkpoint ? std::optional<std::uint64_t>((*checkpoint)->seq) : std::nullopt;
  auto chain = read_chain(log_path, mark);
  if (!chain) {
    return std::unexpected(std::move(chain.error()));
  }
  if (!checkpoint) {
    return std::unexpected(std::move(checkpoint.error()));
  }
  auto state = compare(*checkpoint, chain->head, chain->before_last, chain->marked_hash, head_path);
  if (!state) {
    return std::unexpected(std::move(state.error()));
  }
  return std::pair{std::move(*chain), *state};
}

std::expected<Chain, EdgeError> read_chain(const std::filesystem::path& log_path, std::optional<std::uint64_t> mark) {
  int fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      return Chain{genesis(), {}};
    }
    const std::error_code code = errno == ELOOP ? make_error_code(FileFault::symbolic_link)
                                                : std::error_code(errno, std::system_category());
    return std::unexpected(EdgeError::io_at(log_path, code));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  ChainChecker checker(log_path, mark);
  std::uint64_t offset = 0;  // of the end of what has been read
  std::string pending;  // the start of a line that continues in the next read
  const auto buf = std::make_unique_for_overwrite<char[]>(read_buffer);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), read_buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(EdgeError::io_at(log_path, {errno, std::system_category()}));
    }
    if (n == 0) {
      break;
    }
    offset += static_cast<std::uint64_t>(n);
    std::string_view chunk(buf.get(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
      if (nl == nullptr) {
        pending.append(chunk);
        break;
      }
      std::size_t len = static_cast<const char*>(nl) - chunk.data();
      std::expected<void, EdgeError> ok;
      if (pending.empty()) {
        ok = checker.line(chunk.substr(0, len));
      } else {
        pending.append(chunk.substr(0, len));
        ok = checker.line(pending);
        pending.clear();
      }
      if (!ok) {
        return std::unexpected(std::move(ok.error()));
      }
      chunk.remove_prefix(len + 1);
    }
  }
  if (!pending.empty()) {
    if (auto ok = checker.line(pending); !ok) {
      // Part of a line is an append cut short; a whole record that fails to link is a fault.
      if (whole_record(pending)) {
        return std::unexpected(std::move(ok.error()));
      }
      Chain chain = checker.take();
      chain.torn_from = offset - pending.size();
      return chain;
    }
  }
  return checker.take();
}

}  // namespace

std::expected<ChainHead, EdgeError> verify_chain(const std::filesystem::path& log_path) {
  auto chain = read_chain(log_path);
  if (!chain) {
    return std::unexpected(std::move(chain.error()));
  }
  return std::move(chain->head);
}

std::expected<std::optional<AuditCheckpoint>, EdgeError> read_checkpoint(const std::filesystem::path& head_path) {
  auto text = base::fs::read_file(head_path);
  if (!text) {
    if (text.error().not_found()) {
      return std::optional<AuditCheckpoint>();
    }
    return std::unexpected(io_error(text.error()));
  }
  if (!base::text::is_valid_utf8(*text)) {
    return std::unexpected(EdgeError::io_at(head_path, invalid_utf8()));
  }
  auto checkpoint = AuditCheckpoint::from_json(*text);
  if (!checkpoint) {
    return std::unexpected(json_error(checkpoint.error()));
  }
  return std::optional<AuditCheckpoint>(std::move(*checkpoint));
}

namespace {

// A new checkpoint on the disk under its temporary name, put in place by its commit().
std::expected<base::fs::PendingReplacement, EdgeError> prepare_checkpoint(const std::filesystem::path& head_path,
                                                                         std::uint64_t seq, const std::string& hash) {
  if (auto made = create_parent(head_path); !made) {
    return std::unexpected(std::move(made.error()));
  }
  base::fs::ReplaceOptions options;
  options.temp_path = base::fs::temp_path_unique(head_path, "tmp-");
  options.create_new = true;
  options.flush = true;
  options.remove_temp_on_failure = true;
  auto pending = base::fs::prepare_replacement(head_path, AuditCheckpoint{seq, hash}.to_json(), options);
  if (!pending) {
    return std::unexpected(io_error(pending.error()));
  }
  return std::move(*pending);
}

}  // namespace

std::expected<void, EdgeError> write_checkpoint(const std::filesystem::path& head_path, std::uint64_t seq,
                                                const std::string& hash) {
  auto pending = prepare_checkpoint(head_path, seq, hash);
  if (!pending) {
    return std::unexpected(std::move(pending.error()));
  }
  if (auto committed = pending->commit(); !committed) {
    return std::unexpected(io_error(committed.error()));
  }
  return {};
}

std::expected<AuditLog, EdgeError> open(const std::filesystem::path& log_path,
                                        const std::filesystem::path& head_path) {
  for (const auto* path : {&log_path, &head_path}) {
    if (const auto parent = path->parent_path(); !parent.empty()) {
      if (auto made = config::ensure_private_dir(parent); !made) {
        return std::unexpected(std::move(made.error()));
      }
    }
  }
  auto file = LogFile::open(log_path);
  if (!file) {
    return std::unexpected(EdgeError::io_at(log_path, file.error()));
  }
  // Held while the log is read and the checkpoint written, so that no other process appends in between.
  auto lock = file->lock_exclusive();
  if (!lock) {
    return std::unexpected(EdgeError::io_at(log_path, lock.error()));
  }
  auto checked = chain_and_checkpoint(log_path, head_path);
  if (!checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto& [chain, checkpoint] = *checked;
  ChainHead& head = chain.head;
  if (chain.torn_from) {
    if (auto cut = cut_torn_tail(*file, *chain.torn_from); !cut) {
      return std::unexpected(EdgeError::io_at(log_path, cut.error()));
    }
  }
  if (checkpoint != Checkpoint::matches) {
    if (auto written = write_checkpoint(head_path, head.seq, head.hash); !written) {
      return std::unexpected(std::move(written.error()));
    }
    if (checkpoint != Checkpoint::missing) {
      warn_rolled_forward(head, checkpoint);
    }
  }
  // Every checkpoint is written under that lock, so a temporary one found now was left by a writer that died
  // (once the checkpoint is checked, as it can be the mark of appends that were cut short).
  base::fs::remove_stale_temps(head_path, "tmp-");
  auto length = file->size();
  if (!length) {
    return std::unexpected(EdgeError::io_at(log_path, length.error()));
  }
  AuditLog log;
  log.last_seq = head.seq;
  log.last_hash = std::move(head.hash);
  log.log_path = log_path;
  log.head_path = head_path;
  log.known_length = *length;
  log.file = std::move(*file);
  return log;
}

std::expected<std::uint64_t, EdgeError> verify(const std::filesystem::path& log_path,
                                               const std::filesystem::path& head_path) {
  // A shared lock keeps a line that another process is appending from being read half-written.
  auto lock = FileLock::shared(log_path);
  if (!lock) {
    return std::unexpected(EdgeError::io_at(log_path, lock.error()));
  }
  auto checked = chain_and_checkpoint(log_path, head_path);
  if (!checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // A checkpoint behind as an interrupted append leaves it is what opening the log moves forward; verification
  // writes nothing.
  const Chain& chain = checked->first;
  if (chain.torn_from) {
    base::log::warn(log_target, torn_tail_found, {{"offset", std::to_string(*chain.torn_from)}});
  }
  if (checked->second == Checkpoint::one_behind || checked->second == Checkpoint::group_behind) {
    warn_rolled_forward(chain.head, checked->second);
  }
  return chain.head.seq;
}

namespace {

// Appends one record for each event, in their order, with one write and one flush of their lines and one
// replacement of the checkpoint; all of them are written or none.
std::expected<std::vector<AuditRecord>, EdgeError> write_records(AuditLog& log, std::span<AuditEvent> events) {
  auto lock = log.file.lock_exclusive();
  if (!lock) {
    return std::unexpected(EdgeError::io_at(log.log_path, lock.error()));
  }
  auto length = log.file.size();
  if (!length) {
    return std::unexpected(EdgeError::io_at(log.log_path, length.error()));
  }
  if (*length != log.known_length) {
    if (auto ok = take_head_from_file(log, *length); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    *length = log.known_length;  // shorter than the file was when it ended in a line cut short
  }

  std::string lines;
  lines.reserve(320 * events.size());
  // A last line without its line feed (the log accepts one) must not have these records glued onto it.
  auto ends_clean = log.file.ends_with_line_feed(*length);
  if (!ends_clean) {
    return std::unexpected(EdgeError::io_at(log.log_path, ends_clean.error()));
  }
  if (!*ends_clean) {
    lines.push_back('\n');
  }
  std::vector<AuditRecord> records;
  records.reserve(events.size());
  for (AuditEvent& event : events) {
    make_text_valid(event);
    AuditRecord record;
    record.seq = (records.empty() ? log.last_seq : records.back().seq) + 1;
    record.prev_hash = records.empty() ? log.last_hash : records.back().hash;
    record.ts = base::text::now_utc();
    record.hash = record_hash(record.seq, record.ts, event, record.prev_hash);
    record.event = std::move(event);
    record.append_line(lines);
    lines.push_back('\n');
    records.push_back(std::move(record));
  }
  const AuditRecord& last = records.back();

  // The new checkpoint reaches the disk before the lines, under its temporary name: a writer stopped between
  // the lines and the rename leaves it as the mark of what it was writing (see group_interrupted). Dropped
  // without its rename, it is removed.
  auto checkpoint = prepare_checkpoint(log.head_path, last.seq, last.hash);
  if (!checkpoint) {
    return std::unexpected(std::move(checkpoint.error()));
  }
  if (auto failed = log.file.append(lines, *length)) {
    return std::unexpected(EdgeError::io_at(log.log_path, failed));
  }
  if (auto committed = checkpoint->commit(); !committed) {
    // Reported as failed, so the lines must go: lines without their checkpoint would be taken for the mark of an
    // interrupted append at best. Unless the new checkpoint is in place after all (only syncing its folder
    // failed): then the append has happened.
    auto now = read_checkpoint(log.head_path);
    const bool in_place = now && *now && (*now)->seq == last.seq && (*now)->hash == last.hash;
    if (!in_place) {
      // When even the cut fails, the file is longer than known and the next append takes the head from it.
      (void)log.file.cut_back(*length);
      return std::unexpected(io_error(committed.error()));
    }
    base::log::warn(log_target, checkpoint_in_place, {{"error", io_error(committed.error()).display()}});
  }
  log.known_length = *length + lines.size();
  log.last_seq = last.seq;
  log.last_hash = last.hash;
  return records;
}

// What wakes an append that waits for another to write it.
enum class Turn : std::uint8_t {
  written,  // its result is in
  lead,     // it writes the appends waiting now, its own among them
};

// An append waiting to be written, and what became of it.
struct WaitingAppend {
  AuditEvent event;
  std::optional<std::expected<AuditRecord, EdgeError>> result;
  std::optional<base::rt::OneshotSender<Turn>> wake;
  bool leads = false;  // handed the lead, which it passes on should it be abandoned before it writes
};

// The appends of one log that wait to be written; kept only while some are under way. At most one of them (the
// leader) writes at a time, for all that wait.
struct AppendQueue {
  std::vector<std::shared_ptr<WaitingAppend>> waiting;
  bool led = false;
  std::size_t under_way = 0;
};

struct AppendQueues {
  std::mutex mutex;
  std::unordered_map<const void*, AppendQueue> by_log;  // by the address of the log's lock
};

AppendQueues& append_queues() {
  static AppendQueues queues;
  return queues;
}

// Under the queues' mutex: the wake-up that hands the lead to the first waiting append, or none when nothing
// waits and the log is left without a leader.
std::optional<base::rt::OneshotSender<Turn>> pass_lead(AppendQueue& queue) {
  if (queue.waiting.empty()) {
    queue.led = false;
    return std::nullopt;
  }
  queue.waiting.front()->leads = true;
  return std::exchange(queue.waiting.front()->wake, std::nullopt);
}

void wake(std::optional<base::rt::OneshotSender<Turn>> sender, Turn turn) {
  if (sender) {
    (void)sender->send(turn);
  }
}

}  // namespace

std::expected<AuditRecord, EdgeError> write_record(AuditLog& log, AuditEvent event) {
  auto records = write_records(log, std::span<AuditEvent>(&event, 1));
  if (!records) {
    return std::unexpected(std::move(records.error()));
  }
  return std::move(records->front());
}

// Appends that are under way at the same moment are written together: one of them at a time, the leader, takes
// the log's lock and writes every append waiting by then (its own among them) with one flush of the log and one
// checkpoint replacement, hands each its record and passes the lead to an append that came meanwhile. A crowd
// of appends so costs about as much as one, and an append still returns only once its line and a checkpoint
// naming it are on the disk. The others wait for their turn, not for the lock, so that none has to pass
// through it only to find its record written.
base::rt::Task<std::expected<AuditRecord, EdgeError>> append(base::rt::Locked<AuditLog>& log, AuditEvent event) {
  const void* key = &log;
  AppendQueues& queues = append_queues();
  auto [turn_sender, turn] = base::rt::oneshot<Turn>();
  auto mine = std::make_shared<WaitingAppend>(WaitingAppend{std::move(event), std::nullopt, std::move(turn_sender)});
  bool leading = false;
  {
    std::lock_guard lock(queues.mutex);
    AppendQueue& queue = queues.by_log[key];
    queue.waiting.push_back(mine);
    ++queue.under_way;
    if (!queue.led) {
      queue.led = true;
      leading = true;
      mine->wake.reset();
    }
  }
  // Also when the task is abandoned while it waits: an append that nobody took is not written, and a leader
  // that goes passes the lead on.
  struct Leave {
    AppendQueues& queues;
    const void* key;
    const std::shared_ptr<WaitingAppend>& mine;
    const bool& leading;
    ~Leave() {
      std::optional<base::rt::OneshotSender<Turn>> next;
      {
        std::lock_guard lock(queues.mutex);
        auto it = queues.by_log.find(key);
        std::erase(it->second.waiting, mine);
        if (leading || mine->leads) {
          next = pass_lead(it->second);
        }
        if (--it->second.under_way == 0) {
          queues.by_log.erase(it);
        }
      }
      wake(std::move(next), Turn::lead);
    }
  } leave{queues, key, mine, leading};

  if (!leading) {
    auto woken = co_await turn.recv();
    if (woken && *woken == Turn::written) {
      co_return std::move(*mine->result);
    }
    leading = true;
  }
  auto guard = co_await log.lock();
  while (!mine->result) {
    std::vector<std::shared_ptr<WaitingAppend>> group;
    {
      std::lock_guard lock(queues.mutex);
      auto& waiting = queues.by_log.at(key).waiting;
      const std::size_t n = std::min(waiting.size(), max_group);
      group.assign(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
      waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::vector<AuditEvent> events;
    events.reserve(group.size());
    for (auto& waiting : group) {
      events.push_back(std::move(waiting->event));
    }
    auto records = write_records(*guard, events);
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (records) {
        group[i]->result.emplace(std::move((*records)[i]));
      } else {
        group[i]->result.emplace(std::unexpected(records.error().clone()));
      }
      wake(std::exchange(group[i]->wake, std::nullopt), Turn::written);
    }
  }
  co_return std::move(*mine->result);
}

std::expected<std::vector<AuditRecord>, EdgeError> tail(const AuditLog& log, std::size_t n) {
  auto lock = FileLock::shared(log.log_path);
  if (!lock) {
    return std::unexpected(EdgeError::io_at(log.log_path, lock.error()));
  }
  if (!*lock) {
    return std::vector<AuditRecord>();
  }
  // Read through the locked descriptor, which did not follow a link.
  auto text = read_whole((*lock)->fd());
  if (!text) {
    return std::unexpected(EdgeError::io_at(log.log_path, text.error()));
  }
  // A last line without its line feed is shown when it is a whole record; part of a line, which the next append
  // cuts off, is not.
  std::string_view rest = *text;
  std::optional<AuditRecord> last_record;
  if (const std::size_t nl = rest.rfind('\n'); nl + 1 != rest.size()) {
    const std::string_view unterminated = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    last_record = whole_record(unterminated);
    rest.remove_suffix(unterminated.size());
  }
  if (!base::text::is_valid_utf8(rest)) {
    return std::unexpected(EdgeError::io_at(log.log_path, invalid_utf8()));
  }
  std::vector<std::string_view> lines;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!blank(line)) {
      lines.push_back(line);
    }
  }
  const std::size_t known = lines.size() + (last_record ? 1 : 0);
  const std::size_t first = known > n ? known - n : 0;
  std::vector<AuditRecord> records;
  records.reserve(known - first);
  for (std::size_t i = first; i < lines.size(); ++i) {
    auto record = AuditRecord::deserialize(lines[i]);
    if (!record) {
      return std::unexpected(json_error(record.error()));
    }
    records.push_back(std::move(*record));
  }
  if (last_record && n > 0) {
    records.push_back(std::move(*last_record));
  }
  return records;
}

}  // namespace edge::audit
