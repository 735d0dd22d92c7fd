/*
 * Turns activity under one folder into trigger events that list the changed files of each burst. A
 * watcher thread, fed by inotify or by periodic scans, calls a ChangeHandler; the handler that run
 * builds passes created and modified paths through a channel to the coroutine. There glob_match
 * drops the paths that do not count, a sorted set merges repeats, and the batch goes out once no
 * path has arrived for the debounce interval. Polling takes over when setting up the inotify
 * watches hits the system's limit. Patterns are expanded and checked once, in Glob::compile, so
 * matching can rely on well-formed classes.
 */
#include "edge-core/services/watcher.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/rt/channel.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/select.hpp"
#include "base/text/utf8.hpp"
#include "edge-core/services/texts.hpp"

namespace edge::services::watcher {

namespace fs = std::filesystem;
namespace rt = base::rt;

// ---- glob ------------------------------------------------------------------------------------------------------

namespace {

// More alternatives than this (after spelling out every brace group) are refused.
constexpr std::size_t kMaxAlternatives = 1024;

std::expected<std::u32string, std::string> code_points(std::string_view utf8) {
  if (!base::text::is_valid_utf8(utf8)) return std::unexpected(std::string("pattern is not valid UTF-8"));
  std::u32string out;
  base::text::for_each_scalar(utf8, [&](char32_t c) { out.push_back(c); });
  return out;
}

// Spells out the brace groups of p from i until the end, or (inside a group) until its "," or "}".
std::expected<std::vector<std::u32string>, std::string> expand(const std::u32string& p, std::size_t& i, int depth) {
  // One empty prefix, not none: appending to it or crossing it with a group's alternatives then
  // needs no special first case, and an empty branch, as in "{,a}", still yields an empty string.
  std::vector<std::u32string> result = {U""};
  auto append = [&](std::u32string_view piece) {
    for (auto& r : result) r.append(piece);
  };
  while (i < p.size()) {
    const char32_t c = p[i];
    if (c == U'[') {
      // A "]" directly after "[" or "[!" is a member, not the end, so "[]]" is the class holding
      // "]", while "[]" is refused as unclosed. The class is copied whole, which keeps commas and
      // braces inside it from acting as group syntax.
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == U'!') ++j;
      if (j < p.size() && p[j] == U']') ++j;
      while (j < p.size() && p[j] != U']') ++j;
      if (j >= p.size()) return std::unexpected(std::string("unclosed character class"));
      append(std::u32string_view(p).substr(i, j + 1 - i));
      i = j + 1;
    } else if (c == U'{') {
      ++i;
      std::vector<std::u32string> alternatives;
      for (;;) {
        // The recursive call shares i and stops on the "," or "}" that ended its branch, or at the
        // end of the pattern. For "a{b,c{d,e}}f" the branches give b, then cd and ce; crossed with
        // the prefix a and followed by f they become abf, acdf and acef.
        auto sub = expand(p, i, depth + 1);
        if (!sub) return sub;
        alternatives.insert(alternatives.end(), sub->begin(), sub->end());
        if (i >= p.size()) return std::unexpected(std::string("unclosed alternate group"));
        if (p[i++] == U'}') break;  // else a ","
      }
      // Tested before the cross product is built, since each group multiplies the count: ten
      // groups of two make 1024 and pass, an eleventh would make 2048 and is refused.
      if (result.size() * alternatives.size() > kMaxAlternatives) {
        return std::unexpected(std::string("too many alternatives"));
      }
      std::vector<std::u32string> crossed;
      for (const auto& r : result)
        for (const auto& a : alternatives) crossed.push_back(r + a);
      result = std::move(crossed);
    } else if ((c == U',' || c == U'}') && depth > 0) {
      // i stays on the "," or "}" so that the calling loop can read it and tell whether another
      // branch follows.
      return result;
    } else if (c == U'}') {
      return std::unexpected(std::string("unopened alternate group"));
    } else {
      // Outside a group a comma arrives here too, so "a,b" matches just the name "a,b".
      append(std::u32string_view(&p[i], 1));
      ++i;
    }
  }
  return result;
}

// Checks the classes of one alternative.
std::expected<void, std::string> check_classes(const std::u32string& alt) {
  for (std::size_t i = 0; i < alt.size(); ++i) {
    if (alt[i] != U'[') continue;
    // expand has let through only closed classes, so the scan below meets the closing "]" before
    // the string ends. It has to split members and ranges the same way as class_matches, or a
    // range could be checked here and read differently there.
    std::size_t j = i + 1;
    if (j < alt.size() && alt[j] == U'!') ++j;
    const std::size_t first = j;
    for (; alt[j] != U']' || j == first; ++j) {
      // A "-" forms a range only with a member on both sides. In "[a-]" the character after it is
      // the closing "]", so a and "-" are two single members.
      if (j + 2 < alt.size() && alt[j + 1] == U'-' && alt[j + 2] != U']') {
        if (alt[j + 2] < alt[j]) return std::unexpected(std::string("invalid range in character class"));
        j += 2;
      }
    }
    i = j;
  }
  return {};
}

// Matches the class starting at alt[i] ("[") against c; sets `end` to the index after its "]".
bool class_matches(const std::u32string& alt, std::size_t i, char32_t c, std::size_t& end) {
  // Relies on expand and check_classes having run: the class is closed and its ranges ascend. For
  // "[!a-c]" and c equal to b, the range sets hit, and hit != negated gives false.
  std::size_t j = i + 1;
  bool negated = false;
  if (alt[j] == U'!') negated = true, ++j;
  const std::size_t first = j;
  bool hit = false;
  // The scan goes on after a hit, because end has to be found in either case.
  for (; alt[j] != U']' || j == first; ++j) {
    if (j + 2 < alt.size() && alt[j + 1] == U'-' && alt[j + 2] != U']') {
      hit = hit || (c >= alt[j] && c <= alt[j + 2]);
      j += 2;
    } else {
      hit = hit || c == alt[j];
    }
  }
  end = j + 1;
  return hit != negated;
}

// One alternative against a name: `*` any run, `?` one character, `[...]` one of a class, else itself. The
// usual single back-tracking point at the last star is enough, since only `*` spans more than one character.
bool matches_one(const std::u32string& alt, const std::u32string& name) {
  std::size_t p = 0, n = 0;
  std::size_t star = std::u32string::npos, star_n = 0;
  while (n < name.size()) {
    if (p < alt.size() && alt[p] == U'*') {
      // The star first stands for an empty run: p moves past it while n stays, and both places are
      // remembered for a retry. A later star replaces an earlier one.
      star = ++p;
      star_n = n;
      continue;
    }
    if (p < alt.size()) {
      std::size_t next = p + 1;
      bool ok = false;
      if (alt[p] == U'?') ok = true;
      else if (alt[p] == U'[') ok = class_matches(alt, p, name[n], next);
      else ok = alt[p] == name[n];
      if (ok) {
        p = next;
        ++n;
        continue;
      }
    }
    // On a mismatch the last star takes one more character and matching resumes behind it. With
    // "*ab" against "aab", b fails at index 1, so star_n becomes 1 and "ab" then fits from there.
    // Without a star there is nothing to retry.
    if (star == std::u32string::npos) return false;
    p = star;
    n = ++star_n;
  }
  while (p < alt.size() && alt[p] == U'*') ++p;
  // The name is used up, so what is left of the pattern may only be stars: "report*" matches
  // "report", but "*a*b*c" fails on "xxaxxcxxb" because c remains.
  return p == alt.size();
}

}  // namespace

// The first problem found wins: bad UTF-8, then brace and bracket structure, then ranges. Ranges
// are checked last, on the expanded alternatives, where the classes are known to be closed.
std::expected<Glob, std::string> Glob::compile(std::string_view pattern) {
  auto points = code_points(pattern);
  if (!points) return std::unexpected(points.error());
  std::size_t i = 0;
  auto alternatives = expand(*points, i, 0);
  if (!alternatives) return std::unexpected(alternatives.error());
  for (const auto& alt : *alternatives) {
    if (auto checked = check_classes(alt); !checked) return std::unexpected(checked.error());
  }
  Glob glob;
  glob.alternatives_ = std::move(*alternatives);
  return glob;
}

// Compares code points rather than bytes, so "?" takes "é" as one character. The name's encoding
// is not checked here; glob_match does that before it calls.
bool Glob::matches(std::string_view name) const {
  std::u32string points;
  base::text::for_each_scalar(name, [&](char32_t c) { points.push_back(c); });
  for (const auto& alt : alternatives_)
    if (matches_one(alt, points)) return true;
  return false;
}

bool glob_match(const fs::path& path, const Glob* glob) {
  // A path such as "/" or one ending in a slash has no last name to test.
  if (!path.has_filename()) return false;
  const fs::path filename = path.filename();
  const std::string& name = filename.native();
  if (!base::text::is_valid_utf8(name)) return false;
  if (name.starts_with('.')) return false;
  // The comparison is exact and includes the last name, so the output folder itself is dropped
  // along with everything in it, while a name in other letter case is kept.
  for (const auto& component : path)
    if (component.native() == texts::output_folder) return false;
  std::error_code ec;
  // A path that no longer exists is not a directory and goes on to the glob, so a file deleted or
  // renamed since its event still counts.
  if (fs::is_directory(path, ec)) return false;
  return glob == nullptr || glob->matches(name);
}

EdgeError poll_watch_error(const fs::path& path, std::string_view message) {
  return EdgeError::config(fmt::format(fmt::runtime(texts::poll_watch), path.string(), message));
}

// ---- inotify -----------------------------------------------------------------------------------------------------

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// A real folder (a link to one does not count).
bool is_real_directory(const fs::path& path) {
  // lstat looks at the link itself, so a link to a folder fails the test and the tree walk neither
  // leaves the folder through it nor runs in a circle.
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Owns both descriptors and one reader thread. The eventfd exists only to wake that thread out of
// poll for shutdown; after the first successful watch_recursive, events reach the handler from the
// reader thread.
class InotifyWatcher final : public ChangeWatcher {
 public:
  InotifyWatcher(int fd, int wake, ChangeHandler handler) : fd_(fd), wake_(wake), handler_(std::move(handler)) {}
  ~InotifyWatcher() override {
    // The write makes wake_ readable, so read_events returns. The join has to come before the
    // closes, or the thread could poll a descriptor number already closed and reused. For the same
    // reason the watcher must not be destroyed from inside its handler: the thread would be
    // joining itself.
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
      thread_.join();
    }
    ::close(fd_);
    ::close(wake_);
  }

  std::expected<void, WatchFailure> watch_recursive(const fs::path& folder) override {
    // The watches are set before the thread starts; what happens in between waits in the kernel's
    // queue. Files already present are not reported. If adding fails, no thread is started and the
    // destructor just closes the descriptors.
    if (auto added = add_tree(folder, false); !added) return added;
    if (!thread_.joinable()) thread_ = std::thread([this] { read_events(); });
    return {};
  }

 private:
  // IN_ONLYDIR and IN_DONT_FOLLOW make the kernel refuse a path that was swapped for a file or
  // link after is_real_directory looked at it. IN_EXCL_UNLINK ends events for files already
  // unlinked from the folder but still open elsewhere.
  static constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

  // Watches `folder` and every real folder below it. With `report`, every file found is reported as created:
  // it appeared with its folder, before the folder had a watch. Only the top folder's failure counts.
  std::expected<void, WatchFailure> add_tree(const fs::path& folder, bool report) {
    // The watch is added before the folder is listed. The other order would lose a file made
    // between the two steps; this one may report it twice, which the set in run merges.
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
    if (wd < 0) {
      // Saved at once, because building the message may change errno. ENOSPC is how inotify
      // reports that the user's watch limit is used up.
      const int error = errno;
      return std::unexpected(WatchFailure{errno_text(error), error == ENOSPC});
    }
    {
      std::lock_guard lock(mutex_);
      // inotify returns the same descriptor for a folder that is already watched, so after a move
      // within the tree this assignment replaces the old path with the new one.
      folders_[wd] = folder;
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path child = it->path();
      if (is_real_directory(child)) {
        auto added = add_tree(child, report);
        // Reaching the limit is passed up from any depth, which lets the first watch fall back to
        // polling. Other failures, such as a subfolder that vanished or may not be read, cost only
        // that subtree.
        if (!added && added.error().limit_reached) return added;
      } else if (report) {
        handler_(ChangeEvent{ChangeKind::create, {child}});
      }
    }
    return {};
  }

  void read_events() {
    // Events are read in place through a cast, so the buffer needs the alignment of inotify_event.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        handler_(std::unexpected(errno_text(errno)));
        return;
      }
      // Tested before the read, so a request to stop takes effect even while events are still
      // waiting.
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        // The descriptor is non-blocking, so a wake-up without data gives EAGAIN and simply leads
        // back to poll.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Records vary in length: len counts the name and its padding and is 0 without a name. The
        // step has to use it to land on the next header.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        handle(*event);
      }
    }
  }

  void handle(const inotify_event& event) {
    // Comes before the lookup because an overflow event belongs to no watch; its descriptor is -1.
    if (event.mask & IN_Q_OVERFLOW) {
      handler_(std::unexpected(std::string("event queue overflow")));
      return;
    }
    fs::path folder;
    {
      // The path is copied and the lock released before any handler call or add_tree. add_tree
      // takes the same mutex, which is not recursive, so holding it here would deadlock.
      std::lock_guard lock(mutex_);
      auto it = folders_.find(event.wd);
      if (it == folders_.end()) return;
      folder = it->second;
      // The kernel sends this last for a watch it has removed, for instance after the folder was
      // deleted. Erasing the entry keeps a stale path from being used.
      if (event.mask & IN_IGNORED) {
        folders_.erase(it);
        return;
      }
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      handler_(ChangeEvent{ChangeKind::other, {folder}});
      return;
    }
    // No name means the event concerns the watched folder itself, such as a change of its
    // attributes.
    if (event.len == 0) return;
    const fs::path path = folder / event.name;
    if (event.mask & IN_CREATE) {
      handler_(ChangeEvent{ChangeKind::create, {path}});
    } else if (event.mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB)) {
      handler_(ChangeEvent{ChangeKind::modify, {path}});
    } else if (event.mask & IN_DELETE) {
      handler_(ChangeEvent{ChangeKind::remove, {path}});
    }
    // A folder that appears (made here or moved in) gets its watches, and what it already holds is reported.
    if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO)) && is_real_directory(path)) {
      // The folder is looked at again because it may be gone by now. With report set, files
      // written before the watch existed come out as created.
      if (auto added = add_tree(path, true); !added) handler_(std::unexpected(added.error().message));
    }
  }

  int fd_;
  int wake_;
  ChangeHandler handler_;
  std::mutex mutex_;  // guards folders_
  std::unordered_map<int, fs::path> folders_;
  std::thread thread_;
};

// ---- polling -----------------------------------------------------------------------------------------------------

struct EntryState {
  // Either field changing counts as a modification, so a new timestamp alone is enough even when
  // the size stays the same.
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  friend bool operator==(const EntryState&, const EntryState&) = default;
};
using Snapshot = std::map<fs::path, EntryState>;

// One thread compares successive snapshots. The two root paths are written before it starts and
// not afterwards, so it reads them without a lock; the mutex is there for stop_.
class PollingWatcher final : public ChangeWatcher {
 public:
  PollingWatcher(ChangeHandler handler, std::chrono::milliseconds interval)
      : handler_(std::move(handler)), interval_(interval) {}
  ~PollingWatcher() override {
    {
      // Setting the flag under the mutex keeps the notification from slipping in between the
      // thread's test of stop_ and its going to sleep. The join then waits for a round in progress
      // to end.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::expected<void, WatchFailure> watch_recursive(const fs::path& folder) override {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return std::unexpected(WatchFailure{ec.message()});
    if (!fs::is_directory(root, ec)) return std::unexpected(WatchFailure{"not a folder"});
    // Opened only to learn whether the folder can be listed; scan ignores such errors and would
    // show an unreadable folder as empty.
    fs::directory_iterator probe(root, ec);
    if (ec) return std::unexpected(WatchFailure{ec.message()});
    if (thread_.joinable()) return std::unexpected(WatchFailure{"already watching a folder"});
    root_ = root;
    shown_root_ = folder;
    // Taken before this call returns, so existing files form the baseline and are not reported as
    // created.
    Snapshot first = scan();
    thread_ = std::thread([this, first = std::move(first)]() mutable { poll_loop(std::move(first)); });
    return {};
  }

 private:
  static std::int64_t mtime_of(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }

  bool inside_root(const fs::path& path) const {
    // With root /a, the path /a/b gives "b", /a itself gives "." and /ab gives "../ab"; only the
    // last is outside. Both paths must be canonical, since the comparison looks at names alone.
    auto rel = path.lexically_relative(root_);
    return !rel.empty() && *rel.begin() != "..";
  }

  Snapshot scan() const {
    Snapshot out;
    std::set<std::pair<dev_t, ino_t>> visited;
    struct stat st{};
    // A root that is gone gives an empty snapshot, so the next comparison reports its entries as
    // removed and polling goes on.
    if (::stat(root_.c_str(), &st) != 0) return out;
    // The root counts as visited from the start, so a link back to it is listed but not walked.
    visited.emplace(st.st_dev, st.st_ino);
    walk(root_, shown_root_, visited, out);
    return out;
  }

  // Walks `real` (a folder inside the root), naming its entries under `shown`.
  void walk(const fs::path& real, const fs::path& shown, std::set<std::pair<dev_t, ino_t>>& visited,
            Snapshot& out) const {
    std::error_code ec;
    fs::directory_iterator it(real, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path entry = it->path();
      const fs::path name = shown / entry.filename();
      struct stat st{};
      if (::lstat(entry.c_str(), &st) != 0) continue;
      fs::path target = entry;
      if (S_ISLNK(st.st_mode)) {
        // Followed only to a place inside the watched folder; elsewhere the link itself is what is watched.
        std::error_code link_ec;
        const fs::path resolved = fs::canonical(entry, link_ec);
        struct stat followed{};
        // A broken link or one leading outside keeps its own lstat result, which is not a
        // directory, so it is not entered.
        if (!link_ec && inside_root(resolved) && ::stat(resolved.c_str(), &followed) == 0) {
          st = followed;
          target = resolved;
        }
      }
      out[name] = EntryState{mtime_of(st), static_cast<std::int64_t>(st.st_size)};
      // Device and inode identify a folder whatever path led to it. The walk reads the real target
      // but keeps the link's name for what it finds.
      if (S_ISDIR(st.st_mode) && visited.emplace(st.st_dev, st.st_ino).second) walk(target, name, visited, out);
    }
  }

  void poll_loop(Snapshot last) {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // Returns true only on a stop; a timeout falls through to the next round. The lock is
        // released before scanning, so the destructor can set stop_ meanwhile.
        if (wake_.wait_for(lock, interval_, [this] { return stop_; })) return;
      }
      Snapshot now = scan();
      // A rename shows up here as a created new name and, in the loop below, a removed old one.
      for (const auto& [path, state] : now) {
        auto it = last.find(path);
        if (it == last.end()) handler_(ChangeEvent{ChangeKind::create, {path}});
        else if (!(it->second == state)) handler_(ChangeEvent{ChangeKind::modify, {path}});
      }
      for (const auto& [path, state] : last) {
        if (!now.contains(path)) handler_(ChangeEvent{ChangeKind::remove, {path}});
      }
      last = std::move(now);
    }
  }

  ChangeHandler handler_;
  std::chrono::milliseconds interval_;
  fs::path root_;        // canonical
  fs::path shown_root_;  // as given: the names reported begin with it
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<ChangeWatcher>, std::string> native_watcher(ChangeHandler handler) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // Kept because close may overwrite errno. Until the watcher is built this function owns fd and
    // has to close it itself; from then on the destructor closes both.
    const int error = errno;
    ::close(fd);
    return std::unexpected(errno_text(error));
  }
  return std::make_unique<InotifyWatcher>(fd, wake, std::move(handler));
}

std::expected<std::unique_ptr<ChangeWatcher>, std::string> polling_watcher(ChangeHandler handler,
                                                                          std::chrono::milliseconds interval) {
  return std::make_unique<PollingWatcher>(std::move(handler), interval);
}

// ---- the trigger ---------------------------------------------------------------------------------------------------

rt::Task<std::expected<void, EdgeError>> FolderWatchTrigger::run(supervisor::EventSender events,
                                                                 rt::CancellationToken cancel) const {
  std::optional<Glob> glob;
  if (glob_) {
    auto compiled = Glob::compile(*glob_);
    if (!compiled) {
      co_return std::unexpected(
          EdgeError::config(fmt::format(fmt::runtime(texts::invalid_glob), *glob_, compiled.error())));
    }
    glob.emplace(std::move(*compiled));
  }

  auto [changes, queue] = rt::unbounded_channel<fs::path>();
  // Runs on the watcher's thread and only hands paths over; filtering and timing stay in the
  // coroutine. Removals and the loss of the folder stop here.
  ChangeHandler handler = [changes = std::move(changes)](std::expected<ChangeEvent, std::string> event) {
    if (!event) return;  // the watcher's own troubles, the loss of the folder among them
    if (event->kind != ChangeKind::create && event->kind != ChangeKind::modify) return;
    for (auto& path : event->paths) (void)changes.send(std::move(path));
  };

  // The handler is copied, not moved, because the polling fallback may need it as well.
  auto native = native_watcher(handler);
  if (!native) co_return std::unexpected(EdgeError::config(fmt::format(fmt::runtime(texts::watcher_init), native.error())));
  std::unique_ptr<ChangeWatcher> watcher;
  // The simulated failure does not touch the folder, so even a missing folder goes on to the
  // polling watcher and gets that watcher's error.
  auto watched = options_.simulate_watch_limit
                     ? std::expected<void, WatchFailure>(std::unexpected(WatchFailure{errno_text(ENOSPC), true}))
                     : (*native)->watch_recursive(path_);
  if (watched) {
    watcher = std::move(*native);
  } else if (watched.error().limit_reached) {
    native->reset();
    auto polling = polling_watcher(handler, poll_interval);
    if (!polling) {
      co_return std::unexpected(EdgeError::config(fmt::format(fmt::runtime(texts::poll_watcher_init), polling.error())));
    }
    auto polled = (*polling)->watch_recursive(path_);
    if (!polled) co_return std::unexpected(poll_watch_error(path_, polled.error().message));
    watcher = std::move(*polling);
  } else {
    co_return std::unexpected(
        EdgeError::config(fmt::format(fmt::runtime(texts::watch_failed), path_.string(), watched.error().message)));
  }
  // Drops the local copy of the sending end, leaving the watcher's copy. The channel can then
  // close when the watcher lets go of it.
  handler = nullptr;

  const rt::Duration debounce = debounce_;
  for (;;) {
    auto first = queue.recv();
    auto stop = cancel.cancelled();
    auto woke = co_await rt::race(std::move(first), std::move(stop));
    // Index 1 is the cancellation, and an empty result means the channel has closed. Both are a
    // normal end.
    if (woke.index() == 1 || !std::get<0>(woke)) co_return std::expected<void, EdgeError>{};

    std::set<fs::path> batch;
    // A rejected path still opens a burst and starts the quiet interval; it just adds nothing to
    // the batch.
    if (glob_match(*std::get<0>(woke), glob ? &*glob : nullptr)) batch.insert(std::move(*std::get<0>(woke)));
    for (;;) {
      auto next = queue.recv();
      // A new timer per round means that each arriving path, counted or not, starts the quiet
      // interval again. With 750 ms, paths at 0, 200 and 400 ms end the burst at about 1150 ms.
      auto timer = rt::sleep(debounce);
      auto stopped = cancel.cancelled();
      auto quiet = rt::race(std::move(timer), std::move(stopped));
      auto got = co_await rt::race(std::move(next), std::move(quiet));
      if (got.index() == 1) {
        // Cancelling in mid-burst drops the batch collected so far.
        if (std::get<1>(got).index() == 1) co_return std::expected<void, EdgeError>{};
        break;
      }
      if (!std::get<0>(got)) co_return std::expected<void, EdgeError>{};
      if (glob_match(*std::get<0>(got), glob ? &*glob : nullptr)) batch.insert(std::move(*std::get<0>(got)));
    }
    if (batch.empty()) continue;

    std::string files;
    for (const auto& path : batch) {
      if (!files.empty()) files += '\n';
      // glob_match checks the encoding of the last name only; a folder above it may hold other
      // bytes, hence the lossy decoding.
      files += base::text::decode_lossy(path.native());
    }
    supervisor::TriggerEvent event;
    event.text = fmt::format(fmt::runtime(texts::files_changed), batch.size());
    event.variables.emplace("files", std::move(files));
    auto sent = co_await supervisor::emit_event(events, std::move(event));
    if (!sent) co_return std::expected<void, EdgeError>{};
  }
}

}  // namespace edge::services::watcher
