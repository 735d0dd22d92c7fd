/*
 * Keeps an agent's instructions file inside a chat folder in line with the session about to start,
 * without overwriting or deleting a file that belongs to the user. A session first claims the
 * file's path in a process-wide registry, where equal instructions share a claim and different
 * ones wait for its release. Only then does a blocking worker write or remove the file. Ownership
 * rests on two marks: a record kept in a separate folder and the generated header at the top of
 * the file. The claim goes back to the caller with the result, so the path stays reserved after
 * the disk work ends.
 */
#include "edge-core/runtime_drivers/acp/system_prompt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/crypto/digest.hpp"
#include "base/log/log.hpp"
#include "base/rt/blocking.hpp"
#include "base/rt/broadcast.hpp"
#include "base/rt/select.hpp"
#include "base/text/hex.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/runtime_drivers/acp/acp.hpp"

namespace edge::personal_runtimes::system_prompt_file {

namespace fs = std::filesystem;
namespace rt = base::rt;
using Digest = std::array<std::uint8_t, 32>;

namespace {

namespace texts {
constexpr const char* kNotOurs =
    "{} already exists and was not written by Velmor; move it, or pick another folder for this chat";
constexpr const char* kOutside =
    "{} resolves outside the chat folder; refusing to write the agent instructions there";
constexpr std::string_view kCancelled =
    "cancelled while another session in this folder was running with different instructions";
constexpr std::string_view kWaiting = "waiting for another personal runtime session in this folder to finish";
constexpr std::string_view kLeftUntouched = "instruction folder resolves outside the chat folder; left untouched";
constexpr std::string_view kTempNotRemoved = "could not remove a temporary agent instructions file";
constexpr std::string_view kBackgroundFailed = "background task failed";
}  // namespace texts

// What one claimed path holds: the digest its sessions agree on and how many of them there are. An
// entry is erased when its count reaches 0, so one found under the lock has at least one holder.
struct Entry {
  Digest digest{};
  std::uint64_t holders = 0;
};

// The process-wide registry of instruction folders, and the notification on which sessions wait for one.
struct Registry {
  std::mutex mutex;
  // Keyed by the full path of the instructions file; read and changed only under the mutex.
  std::map<fs::path, Entry> entries;
  // A wake-up signal whose value means nothing. Waiters look at the entries again after each wake,
  // so a capacity of 1 is enough.
  rt::BroadcastSender<std::uint64_t> released = rt::broadcast<std::uint64_t>(1);
  std::uint64_t releases = 0;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: sessions may release while the process ends
  return *r;
}

// Whether `inner` lies in `outer`, compared component by component.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Whether the file at `path` (not followed when it is a link) begins with the generated header.
bool begins_with_header(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer. A link fails to
  // open because of O_NOFOLLOW and so counts as having no header.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::string head(kHeaderStart.size(), '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until the header's length is
  // reached or the file ends; a shorter file never matches.
  while (got < head.size()) {
    const auto n = ::read(fd, head.data() + got, head.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == head.size() && head == kHeaderStart;
}

// Creates a new file and fails if the name is taken, because of O_EXCL. On an error after the open
// a partial file can remain, which the caller removes.
std::error_code write_whole(const fs::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return {errno, std::generic_category()};
  std::size_t done = 0;
  while (done < content.size()) {
    const auto n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return ec;
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the caller renames it into place, so that the final name does not come to point
  // at content that never reached the disk.
  if (::fsync(fd) != 0) {
    const std::error_code ec(errno, std::generic_category());
    ::close(fd);
    return ec;
  }
  if (::close(fd) != 0) return {errno, std::generic_category()};
  return {};
}

// An empty file; one already there stays empty.
std::error_code touch_record(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  ::close(fd);
  return {};
}

// A failure is only logged, since the caller is already returning the error that made the cleanup
// necessary.
void remove_temp_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    base::log::warn(acp::kLogTarget, texts::kTempNotRemoved, {{"error", ec.message()}, {"path", path.string()}});
  }
}

// A missing file counts as removed.
std::expected<void, ProviderFailure> remove_file(const fs::path& path, const fs::path& file) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(instructions_file_error("remove", file, ec.message()));
  }
  return {};
}

// Steps 3 to 5: the file-system work, on a blocking worker.
std::expected<std::optional<fs::path>, ProviderFailure> bring_in_line(const fs::path& chat, const fs::path& file,
                                                                      const std::optional<std::string>& instructions,
                                                                      const std::string& agent,
                                                                      const fs::path& record_folder) {
  using Out = std::expected<std::optional<fs::path>, ProviderFailure>;
  auto fail = [&](std::string_view verb, const std::error_code& ec) -> Out {
    return std::unexpected(instructions_file_error(verb, file, ec.message()));
  };
  const fs::path record = ownership_record(record_folder, file);
  const fs::path folder = file.parent_path();
  std::error_code ec;
  const bool owned = fs::exists(record, ec);
  if (ec) return fail("check the ownership record of", ec);

  if (instructions) {
    // With no record, anything at the path is treated as the user's, and the refusal comes before
    // any folder or file is created. symlink_status does not follow links, so even a dangling link
    // counts as existing.
    if (!owned) {
      const auto status = fs::symlink_status(file, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) return fail("inspect", ec);
      if (fs::exists(status)) {
        return std::unexpected(
            ProviderFailure(ProviderErrorCode::workspace_access_denied, fmt::format(texts::kNotOurs, file.string())));
      }
    }
    fs::create_directories(folder, ec);
    if (ec) return fail("create the folder for", ec);
    // canonical needs an existing folder, hence the creation first. It resolves links, so a
    // subfolder linked to somewhere else fails the containment test although its spelling lies
    // under the chat folder.
    const fs::path canonical_folder = fs::canonical(folder, ec);
    if (ec) return fail("resolve the folder of", ec);
    if (!lies_within(canonical_folder, chat)) {
      return std::unexpected(
          ProviderFailure(ProviderErrorCode::workspace_access_denied, fmt::format(texts::kOutside, folder.string())));
    }
    const fs::path target = canonical_folder / file.filename();
    // A record says the path was ours once; what is there now is ours only while it still carries the header.
    if (owned) {
      const auto status = fs::symlink_status(target, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) return fail("inspect", ec);
      if (fs::exists(status) && !begins_with_header(target)) {
        return std::unexpected(
            ProviderFailure(ProviderErrorCode::workspace_access_denied, fmt::format(texts::kNotOurs, file.string())));
      }
    }
    fs::create_directories(record_folder, ec);
    if (ec) return fail("record ownership of", ec);
    // The record comes before the file. If the process dies in between, the next start finds a
    // record without a file and carries on; in the opposite order it would find its own file
    // unrecorded and refuse it as foreign.
    if (auto touched = touch_record(record); touched) return fail("record ownership of", touched);
    // The temporary file sits in the target's folder, so the rename stays within one file system
    // and readers see either the old content or the new, not a half-written file.
    const fs::path temp = canonical_folder / fmt::format(".velmor-{}.tmp", base::text::Uuid::new_v4().to_simple());
    if (auto written = write_whole(temp, file_content(agent, *instructions)); written) {
      remove_temp_file(temp);
      return fail("write", written);
    }
    fs::rename(temp, target, ec);
    if (ec) {
      remove_temp_file(temp);
      return fail("replace", ec);
    }
    return std::optional<fs::path>(target);
  }

  if (!owned) return std::optional<fs::path>();
  const fs::path canonical_folder = fs::canonical(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail("resolve the folder of", ec);
  // A missing folder means there is no file to delete, so only the record is left to clear.
  if (!ec) {
    if (!lies_within(canonical_folder, chat)) {
      base::log::warn(acp::kLogTarget, texts::kLeftUntouched, {{"folder", canonical_folder.string()}});
    } else if (const fs::path target = canonical_folder / file.filename(); begins_with_header(target)) {
      if (auto removed = remove_file(target, file); !removed) return std::unexpected(std::move(removed.error()));
    }
    // A file without the header is the user's now: it stays, and only the record goes.
  }
  // Removed last: when deleting the file fails, the record survives and the next start without
  // instructions can try again.
  if (auto removed = remove_file(record, file); !removed) return std::unexpected(std::move(removed.error()));
  return std::optional<fs::path>();
}

// Claims the path, or says that another digest holds it.
bool try_claim(const fs::path& key, const Digest& digest) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // try_emplace leaves an existing entry alone. Two sessions with the same digest bring holders to
  // 2, and a third with another digest gets false until both have released.
  auto [it, inserted] = r.entries.try_emplace(key, Entry{digest, 0});
  if (!inserted && it->second.digest != digest) return false;
  ++it->second.holders;
  return true;
}

}  // namespace

// The text must begin with exactly kHeaderStart. Otherwise begins_with_header would not recognise
// the file at the next start, and it would be refused as the user's.
std::string file_content(std::string_view agent, std::string_view instructions) {
  return fmt::format(
      "<!-- Generated by Velmor for agent {}: its instructions, rewritten at every session start. Local edits are "
      "discarded. -->\n\n{}\n",
      agent, instructions);
}

Digest instructions_digest(const std::optional<std::string>& instructions) {
  // The leading byte separates "no instructions" from "empty instructions": the first hashes a
  // single 0 byte, the second a single 1 byte, so the two never share a claim.
  std::string data(1, instructions ? '\1' : '\0');
  if (instructions) data += *instructions;
  return base::crypto::sha256(data);
}

// Hashing the whole path gives a flat file name without separators. The same file must always be
// spelled the same way to find its record, which is why materialize resolves the chat folder
// first.
fs::path ownership_record(const fs::path& record_folder, const fs::path& file) {
  return record_folder / base::crypto::sha256_hex(file.string());
}

FolderClaim& FolderClaim::operator=(FolderClaim&& other) noexcept {
  if (this != &other) {
    // The claim held so far is given back before the other is taken over; the source is then
    // emptied so that one hold is not released twice.
    release();
    key_ = std::move(other.key_);
    other.key_.reset();
  }
  return *this;
}

void FolderClaim::release() {
  if (!key_) return;
  // The key is cleared before the registry is told, which makes a second call do nothing.
  auto key = std::move(*key_);
  key_.reset();
  release_folder_claim(key);
}

void release_folder_claim(const fs::path& key) {
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (auto it = r.entries.find(key); it != r.entries.end()) {
      if (--it->second.holders == 0) r.entries.erase(it);
    }
    ++r.releases;
  }
  // Sent after the lock is dropped, so woken sessions can take the mutex at once. It goes out even
  // while holders remain; a waiter that still cannot claim waits again.
  r.released.send(0);
}

std::uint64_t holders(const fs::path& key) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(key);
  return it == r.entries.end() ? 0 : it->second.holders;
}

// `verb` opens the message, so "write" gives "write the agent instructions file <path> failed:
// <error>".
ProviderFailure instructions_file_error(std::string_view verb, const fs::path& path, std::string_view error) {
  return ProviderFailure(ProviderErrorCode::workspace_access_denied,
                         fmt::format("{} the agent instructions file {} failed: {}", verb, path.string(), error));
}

rt::Task<std::expected<Materialized, ProviderFailure>> materialize(fs::path chat_folder, std::string relative,
                                                                  std::optional<std::string> instructions,
                                                                  std::string agent, fs::path record_folder,
                                                                  rt::CancellationToken cancel) {
  std::error_code ec;
  fs::path chat = fs::canonical(chat_folder, ec);
  if (ec) chat = chat_folder;
  fs::path file = chat;
  // Joins the parts one at a time and skips empty ones, so "/a//b.md" becomes a/b.md under the
  // chat folder. Appending a path with a leading slash whole would replace the chat folder
  // instead.
  for (std::size_t start = 0; start <= relative.size();) {
    const auto slash = relative.find('/', start);
    const auto part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty()) file /= part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // A session without instructions takes a claim too, because its work may delete the file that a
  // running session depends on.
  const Digest digest = instructions_digest(instructions);

  bool logged = false;
  for (;;) {
    // Subscribed before looking, so that a release between the look and the wait still wakes us.
    auto notified = registry().released.subscribe();
    if (try_claim(file, digest)) break;
    if (!logged) {
      base::log::info(acp::kLogTarget, texts::kWaiting, {{"path", file.string()}});
      logged = true;
    }
    auto next = notified.recv();
    auto stop = cancel.cancelled();
    auto woke = co_await rt::race(std::move(next), std::move(stop));
    // Index 1 is the cancellation; any other outcome leads back to another claim attempt.
    // Cancellation is watched only during this wait, so once the path is claimed the disk work
    // runs to its end.
    if (woke.index() == 1) {
      co_return std::unexpected(ProviderFailure(ProviderErrorCode::turn_cancelled, texts::kCancelled));
    }
  }
  FolderClaim claim(file);

  // Captured by value, so the worker thread does not depend on this coroutine's locals.
  auto work = [chat, file, instructions, agent, record_folder] {
    return bring_in_line(chat, file, instructions, agent, record_folder);
  };
  auto done = co_await rt::spawn_blocking(std::move(work));
  // Two layers of failure: the outer one means the background task itself failed, the inner one
  // carries the error from bring_in_line.
  if (!done) {
    co_return std::unexpected(ProviderFailure(ProviderErrorCode::workspace_access_denied, texts::kBackgroundFailed));
  }
  if (!*done) co_return std::unexpected(std::move(done->error()));
  co_return Materialized{std::move(**done), std::move(claim)};
}

}  // namespace edge::personal_runtimes::system_prompt_file
