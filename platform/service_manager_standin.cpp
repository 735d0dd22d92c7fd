/*
 * Runs services where systemd is not used: each service has a registry folder with its record, log
 * and socket, and a manager process that is launched on demand and ends when nothing is left to
 * do. The client class checks the record and then sends one request line over the socket. The
 * manager's loop handles requests, the service's lines, its exit and its deadlines one after
 * another, while separate tasks accept, read and wait, and hand it events. The service connects
 * back over the same socket to report its status and answer controls.
 */
#include "platform/service_manager_standin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <utility>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/fs/files.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/rt/channel.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "base/text/time.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "platform/sockets.hpp"

extern char** environ;

namespace platform::service_manager::standin {
namespace {

namespace asio = boost::asio;
namespace rt = base::rt;
using Local = asio::local::stream_protocol;
using namespace std::chrono_literals;

// These are names inside one service's folder, except registry.lock, which lies in the registry's
// root.
constexpr std::string_view record_name = "service.json";
constexpr std::string_view socket_name = "manager.sock";
constexpr std::string_view log_name = "service.log";
constexpr std::string_view registry_lock = "registry.lock";
constexpr std::string_view socket_lock = "manager.lock";

// How long the service has to report its first status, and to answer a control, as the original manager allows.
constexpr rt::Duration start_limit = 30s;
constexpr rt::Duration control_limit = 30s;
// A manager that was launched and never asked to start anything goes away again.
constexpr rt::Duration idle_limit = 30s;
// A client has this long to send its request line.
constexpr rt::Duration request_limit = 10s;
// An ended service's last reports are read for this long at most.
constexpr rt::Duration drain_limit = 2s;
// A client waits this long for the manager's reply; a start may take the whole start limit.
constexpr rt::Duration reply_limit = 40s;

namespace text {
constexpr std::string_view bad_name = "'{}' is not a service name (letters, digits, '-' and '_')";
constexpr std::string_view no_folder = "no folder for the service registry: set VELMOR_SCM_DIR or HOME";
constexpr std::string_view registry_failed = "service registry {}: {}";
constexpr std::string_view bad_record = "service record {} is damaged: {}";
constexpr std::string_view empty_command = "service record {} has no command line";
constexpr std::string_view spawn_failed = "cannot start {}: {}";
constexpr std::string_view no_manager = "the service manager did not come up: {}";
constexpr std::string_view manager_said = "the service manager gave an answer it should not: '{}'";
constexpr std::string_view socket_failed = "service manager socket {}: {}";
constexpr std::string_view path_too_long = "socket path too long: {}";
constexpr std::string_view lost_manager = "lost the connection to the service manager";
}  // namespace text

// ---- the registry --------------------------------------------------------------------------------------------

struct Record {
  std::string name;
  std::string display_name;
  std::string description;
  // Program and arguments in the quoting of join_command_line; start_service splits the line
  // again.
  std::string command_line;
  bool automatic_start = true;
  std::vector<std::chrono::seconds> restart_delays;
  // With zero, each failure counts as the first one, so only the first delay is ever used.
  std::chrono::seconds reset_period{0};
  bool failure_on_error_exit = true;
  // Saved by remove before the folder goes; from then on create, start and a second remove answer
  // marked_for_delete.
  bool marked_for_delete = false;
};

// The name becomes a folder name, so it can hold neither a slash nor a dot: ".." cannot lead out
// of the registry, and names that begin with a dot stay free for folders being removed.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The keys must match those that parse_record looks up. Times go out as whole unsigned seconds,
// the one number kind that parse_record takes.
std::string record_text(const Record& r) {
  base::json::Array delays;
  for (auto d : r.restart_delays) delays.emplace_back(static_cast<std::uint64_t>(d.count()));
  base::json::Object o{
      {"name", r.name},
      {"display_name", r.display_name},
      {"description", r.description},
      {"command_line", r.command_line},
      {"automatic_start", r.automatic_start},
      {"restart_delays_s", std::move(delays)},
      {"reset_period_s", static_cast<std::uint64_t>(r.reset_period.count())},
      {"failure_on_error_exit", r.failure_on_error_exit},
      {"marked_for_delete", r.marked_for_delete},
  };
  return base::json::to_pretty_string(base::json::Value(std::move(o)));
}

// Name and command line are required. Other texts and flags that are missing or of the wrong type
// fall back to defaults, but a delay or reset period that is not an unsigned integer makes the
// whole record invalid. A restart_delays_s that is not an array is passed over.
std::optional<Record> parse_record(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& v = *parsed;
  auto str = [&](std::string_view key) -> std::optional<std::string> {
    const auto* m = v.find(key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->as_string();
  };
  auto flag = [&](std::string_view key, bool fallback) {
    const auto* m = v.find(key);
    return m != nullptr && m->is_bool() ? m->as_bool() : fallback;
  };
  auto count = [](const base::json::Value& m) -> std::optional<std::uint64_t> {
    if (m.kind() != base::json::Kind::unsigned_integer) return std::nullopt;
    return m.as_u64();
  };
  Record r;
  auto name = str("name");
  auto command = str("command_line");
  if (!name || !command) return std::nullopt;
  r.name = *name;
  r.command_line = *command;
  r.display_name = str("display_name").value_or("");
  r.description = str("description").value_or("");
  r.automatic_start = flag("automatic_start", true);
  r.failure_on_error_exit = flag("failure_on_error_exit", true);
  r.marked_for_delete = flag("marked_for_delete", false);
  if (const auto* delays = v.find("restart_delays_s"); delays != nullptr && delays->is_array()) {
    for (const auto& d : delays->as_array()) {
      auto n = count(d);
      if (!n) return std::nullopt;
      // The cap of 2^30 seconds, about 34 years, keeps a huge number from turning negative in the
      // signed cast.
      r.restart_delays.emplace_back(static_cast<std::int64_t>(std::min<std::uint64_t>(*n, 1u << 30)));
    }
  }
  if (const auto* reset = v.find("reset_period_s"); reset != nullptr) {
    auto n = count(*reset);
    if (!n) return std::nullopt;
    r.reset_period = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*n, 1u << 30)));
  }
  return r;
}

// Paths and file operations of the registry. load and save take no lock themselves, so a caller
// that reads a record and then writes it holds lock() across both, as create and remove do.
struct Registry {
  std::filesystem::path dir;

  std::filesystem::path service_dir(const std::string& name) const { return dir / name; }
  std::filesystem::path record_path(const std::string& name) const { return service_dir(name) / record_name; }
  std::filesystem::path socket_path(const std::string& name) const { return service_dir(name) / socket_name; }
  std::filesystem::path log_path(const std::string& name) const { return service_dir(name) / log_name; }

  // Takes the service's folder away in one step (a rename to a name no service can have), then deletes it: the
  // record is never seen without its folder gone, and a service installed again under the same name at once
  // gets a folder of its own that the deletion cannot reach.
  void remove_service_dir(const std::string& name) const {
    // Process number and counter keep removals apart, both within one process and between several
    // running at once.
    static std::atomic<unsigned> removals{0};
    const auto doomed = dir / fmt::format(".{}.removed.{}.{}", name, ::getpid(), removals++);
    std::error_code ec;
    std::filesystem::rename(service_dir(name), doomed, ec);
    // If the rename failed, the folder is deleted where it stands. Errors end here, since the
    // caller gets no result.
    std::filesystem::remove_all(ec ? service_dir(name) : doomed, ec);
  }

  // The root folder is made first because the lock file lies in it. One lock covers the whole
  // registry, not one per service, and callers keep the returned object until they are done.
  Result<FileLock> lock() const {
    if (auto made = base::fs::create_private_dirs(dir); !made) {
      return std::unexpected(
          ManagerError::other(fmt::format(text::registry_failed, dir.string(), made.error().system_text())));
    }
    auto held = FileLock::acquire(dir / registry_lock);
    if (!held) {
      return std::unexpected(
          ManagerError::other(fmt::format(text::registry_failed, dir.string(), held.error().message())));
    }
    return std::move(*held);
  }

  // The record, none when the service is not installed.
  Result<std::optional<Record>> load(const std::string& name) const {
    // Checked before the name becomes part of a path; query, start, send_control and remove rely
    // on this and have no check of their own.
    if (!valid_name(name)) return std::unexpected(ManagerError::other(fmt::format(text::bad_name, name)));
    auto content = base::fs::read_file(record_path(name));
    if (!content) {
      if (content.error().not_found()) return std::optional<Record>();
      return std::unexpected(ManagerError::other(content.error().message()));
    }
    auto record = parse_record(*content);
    if (!record)
      return std::unexpected(
          ManagerError::other(fmt::format(text::bad_record, record_path(name).string(), "not a service record")));
    return record;
  }

  // Creates the service's folder if need be, so the first save also makes the place for its log
  // and socket.
  Result<void> save(const Record& record) const {
    if (auto made = base::fs::create_private_dirs(service_dir(record.name)); !made) {
      return std::unexpected(ManagerError::other(made.error().message()));
    }
    if (auto written = base::fs::replace_file(record_path(record.name), record_text(record)); !written) {
      return std::unexpected(ManagerError::other(written.error().message()));
    }
    return {};
  }
};

// ---- the line protocol ---------------------------------------------------------------------------------------
//
// One request line per client connection, one reply line: "query" -> "status <state> <controls> <exit code>",
// "start" -> "ok", "control <n>" -> a status line, "delete" -> "ok"; any of them -> "error <n>". The service
// connects once with "service" and then sends status lines and "answer <n>" to the "control <n>" lines it gets.

std::string status_line(const ServiceStatus& s) {
  // A running service that accepts stop and has exit code 0 gives "status 4 1 0"; parse_status
  // expects the same four words.
  return fmt::format("status {} {} {}", static_cast<std::uint32_t>(s.state), s.controls_accepted, s.exit_code);
}

std::optional<std::uint32_t> parse_number(std::string_view text) {
  // Ten digits are the length of 4294967295, the largest 32-bit value, so the 64-bit sum cannot
  // overflow before the range check below, which refuses 4294967296.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// The words of a line, split on single blanks.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  // Two blanks in a row give an empty word, which then fails the word counts of the callers; a
  // single blank at the end gives none. The words are views into the line, which must outlive
  // them.
  while (!line.empty()) {
    auto blank = line.find(' ');
    out.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
  }
  return out;
}

std::optional<ServiceStatus> parse_status(std::string_view line) {
  auto w = words(line);
  if (w.size() != 4 || w[0] != "status") return std::nullopt;
  auto state = parse_number(w[1]);
  auto controls = parse_number(w[2]);
  auto exit = parse_number(w[3]);
  // 1 to 7 are the values of State, so the cast below cannot leave the enumeration.
  if (!state || !controls || !exit || *state < 1 || *state > 7) return std::nullopt;
  return ServiceStatus{static_cast<State>(*state), *controls, *exit};
}

// A status line, or the error of an "error <n>" line.
Result<ServiceStatus> status_reply(std::string_view line) {
  if (auto s = parse_status(line)) return *s;
  auto w = words(line);
  if (w.size() == 2 && w[0] == "error") {
    if (auto n = parse_number(w[1])) return std::unexpected(ManagerError::of(*n));
  }
  return std::unexpected(ManagerError::other(fmt::format(text::manager_said, line)));
}

// An error line keeps its number. A well-formed status line is no answer to these requests either
// and ends as an unexpected reply.
Result<void> ok_reply(std::string_view line) {
  if (line == "ok") return {};
  auto s = status_reply(line);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::unexpected(ManagerError::other(fmt::format(text::manager_said, line)));
}

// One line without its line feed; none at the end of the stream or on an error. `buffer` keeps what was read
// beyond the line.
rt::Task<std::optional<std::string>> read_line(Local::socket& socket, std::string& buffer) {
  try {
    // The buffer may grow to 64 KiB; a longer line without a line feed makes the read fail, which
    // counts as the end of the stream.
    std::size_t n =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, 64 * 1024), '\n', asio::use_awaitable);
    // n counts the line feed too: for "ok" it is 3, of which 2 characters are returned and 3
    // erased.
    std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    co_return line;
  } catch (const boost::system::system_error& e) {
    // Cancellation is passed on, so that a timeout or an aborted task is not mistaken for a peer
    // that closed.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::nullopt;
  }
}

// The line is taken by value, so the coroutine itself owns the bytes while the write is under way.
// False means that the peer can no longer be written to.
rt::Task<bool> write_line(Local::socket& socket, std::string line) {
  line += '\n';
  try {
    co_await asio::async_write(socket, asio::buffer(line), asio::use_awaitable);
    co_return true;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return false;
  }
}

// The manager and its services are processes of this user alone.
sockets::AllowedPeers this_user() { return {.uid = ::geteuid()}; }

// A peer whose user cannot be found out is treated like one of another user.
bool peer_is_this_user(int fd) {
  auto peer = sockets::peer_uid(fd);
  return peer && this_user().admit(*peer);
}

// ---- the client ----------------------------------------------------------------------------------------------

// The manager's reply to `request`; none when no manager listens.
rt::Task<Result<std::optional<std::string>>> ask(const std::filesystem::path& socket_path, std::string request) {
  // There are three outcomes: a reply line, an error when the manager stays silent past the limit,
  // and none for whatever amounts to no manager, including a peer of another user and a failed
  // write. Callers give none its meaning; start launches a manager on it.
  auto io = rt::io_executor(co_await asio::this_coro::executor);
  Local::socket socket(io);
  try {
    co_await socket.async_connect(Local::endpoint(socket_path.string()), asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::optional<std::string>();
  }
  if (!peer_is_this_user(socket.native_handle())) co_return std::optional<std::string>();
  if (!co_await write_line(socket, std::move(request))) co_return std::optional<std::string>();
  std::string buffer;
  // At 40 s this outlasts the 30 s that the manager gives a start, so a slow start comes back as
  // request_timeout and not as a lost connection.
  auto line = co_await rt::timeout(reply_limit, read_line(socket, buffer));
  if (!line) co_return std::unexpected(ManagerError::other(std::string(text::lost_manager)));
  // A manager that closes without a word was on its way out.
  if (!*line) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(**line));
}

// ---- the service's log -----------------------------------------------------------------------------------------
//
// The service's own output, and the manager's lines about the service's ends and restarts, each of these
// "<RFC 3339 time> service manager: <text>".

constexpr std::string_view manager_mark = " service manager: ";

// Opens the log anew for each line, in append mode, because the service's process writes to the
// same file. If it cannot be opened, the line is dropped and the manager carries on.
void append_manager_line(const std::filesystem::path& log, const std::shared_ptr<rt::Clock>& clock,
                         std::string_view line) {
  process::Fd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  std::string text = base::text::format_rfc3339(base::text::from_time_point(clock->wall_now()));
  text += manager_mark;
  text += line;
  text += '\n';
  (void)base::fs::write_all_fd(fd.get(), text);
}

// The blank that ends the time is also the first character of the mark. Both parts are needed:
// "done service manager: x" counts as the service's own line, because "done" is not a time.
bool is_manager_line(std::string_view line) {
  auto blank = line.find(' ');
  return blank != std::string_view::npos && line.substr(blank).starts_with(manager_mark) &&
         base::text::parse_rfc3339(line.substr(0, blank)).has_value();
}

// The last line that the service wrote, from the end of its log.
std::optional<std::string> last_service_line(const std::filesystem::path& log) {
  // Only the last 64 KiB are read, so the cost does not grow with the log; a line further back is
  // not found.
  constexpr off_t tail_bytes = 64 * 1024;
  process::Fd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  const off_t from = st.st_size > tail_bytes ? st.st_size - tail_bytes : 0;
  std::string tail(static_cast<std::size_t>(st.st_size - from), '\0');
  const auto n = ::pread(fd.get(), tail.data(), tail.size(), from);
  // An empty log reads 0 bytes and ends here; a short read only shortens the tail.
  if (n <= 0) return std::nullopt;
  tail.resize(static_cast<std::size_t>(n));
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < tail.size();) {
    auto end = tail.find('\n', at);
    if (end == std::string::npos) end = tail.size();
    lines.push_back(std::string_view(tail).substr(at, end - at));
    at = end + 1;
  }
  // A line cut by the start of the tail is not a whole line of the service's.
  const std::size_t first = from > 0 ? 1 : 0;
  // i stands one past the line looked at, since an unsigned index could not count down below 0.
  // Empty lines and the manager's own are skipped on the way back.
  for (std::size_t i = lines.size(); i > first; --i) {
    if (!lines[i - 1].empty() && !is_manager_line(lines[i - 1])) return std::string(lines[i - 1]);
  }
  return std::nullopt;
}

// 9 gives "9 (SIGKILL)"; a number that the C library has no abbreviation for is shown alone.
std::string signal_name(int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  return abbrev == nullptr ? std::to_string(signal) : fmt::format("{} (SIG{})", signal, abbrev);
}

// The client's side. query, start, send_control and remove load the record first, which tells a
// service that is not installed from one whose manager is not running, and then ask the manager
// process. If none answers, query takes that as Stopped, send_control as not_active, start
// launches one and remove deletes the folder itself.
class StandinManager final : public ServiceManager {
 public:
  StandinManager(std::filesystem::path dir, Launcher launcher)
      : registry_{std::move(dir)}, launcher_(std::move(launcher)) {}

  std::string_view kind() const override { return "standin"; }

  rt::Task<Result<void>> create(ServiceConfig config) override {
    if (!valid_name(config.name))
      co_return std::unexpected(ManagerError::other(fmt::format(text::bad_name, config.name)));
    // Held from the load to the save, so that two creates of one name cannot both find it free.
    auto lock = registry_.lock();
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    auto existing = registry_.load(config.name);
    if (!existing) co_return std::unexpected(std::move(existing.error()));
    if (*existing) {
      co_return std::unexpected(
          ManagerError::of((*existing)->marked_for_delete ? error::marked_for_delete : error::service_exists));
    }
    // The program goes first, because start_service takes the first element of the split line as
    // the program.
    std::vector<std::string> elements{config.executable.string()};
    elements.insert(elements.end(), config.arguments.begin(), config.arguments.end());
    Record record{
        .name = config.name,
        .display_name = config.display_name,
        .description = config.description,
        .command_line = join_command_line(elements),
        .automatic_start = config.automatic_start,
        .restart_delays = config.failure_actions.restart_delays,
        .reset_period = config.failure_actions.reset_period,
        .failure_on_error_exit = config.failure_on_error_exit,
    };
    co_return registry_.save(record);
  }

  rt::Task<Result<ServiceStatus>> query(std::string name) override {
    auto record = registry_.load(name);
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (!*record) co_return std::unexpected(ManagerError::of(error::does_not_exist));
    auto reply = co_await ask(registry_.socket_path(name), "query");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The default status is Stopped with exit code 0: the exit code of an earlier run is gone with
    // the manager that held it.
    if (!*reply) co_return ServiceStatus{};
    co_return status_reply(**reply);
  }

  rt::Task<Result<void>> start(std::string name) override {
    auto record = registry_.load(name);
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (!*record) co_return std::unexpected(ManagerError::of(error::does_not_exist));
    if ((*record)->marked_for_delete) co_return std::unexpected(ManagerError::of(error::marked_for_delete));
    auto socket = registry_.socket_path(name);
    auto reply = co_await ask(socket, "start");
    // A reply that is there but empty means that no manager listened. process_launcher returns
    // once a manager's socket is open, whether the new one's or that of another manager that was
    // quicker, so the request is simply sent again.
    if (reply && !*reply) {
      auto launched = co_await launcher_(registry_.dir, name);
      if (!launched) co_return std::unexpected(std::move(launched.error()));
      reply = co_await ask(socket, "start");
      if (reply && !*reply) {
        co_return std::unexpected(ManagerError::other(fmt::format(text::no_manager, socket.string())));
      }
    }
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return ok_reply(**reply);
  }

  rt::Task<Result<ServiceStatus>> send_control(std::string name, std::uint32_t code) override {
    auto record = registry_.load(name);
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (!*record) co_return std::unexpected(ManagerError::of(error::does_not_exist));
    auto reply = co_await ask(registry_.socket_path(name), fmt::format("control {}", code));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (!*reply) co_return std::unexpected(ManagerError::of(error::not_active));
    co_return status_reply(**reply);
  }

  rt::Task<Result<void>> remove(std::string name) override {
    // Held until the end, across the talk with the manager and the deletion, so no create can come
    // between the mark and the removal.
    auto lock = registry_.lock();
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    auto record = registry_.load(name);
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (!*record) co_return std::unexpected(ManagerError::of(error::does_not_exist));
    if ((*record)->marked_for_delete) co_return std::unexpected(ManagerError::of(error::marked_for_delete));
    (*record)->marked_for_delete = true;
    // The mark is saved before the manager is told, so a manager that is just coming up or about
    // to restart the service reads it in start_service and starts nothing.
    if (auto saved = registry_.save(**record); !saved) co_return std::unexpected(std::move(saved.error()));
    // A manager still running the service removes the record once the service has stopped.
    auto reply = co_await ask(registry_.socket_path(name), "delete");
    // With no manager that answers, nobody else would delete the folder. After a reply it is the
    // manager that does so, at the end of its loop.
    if (!reply || !*reply) registry_.remove_service_dir(name);
    co_return std::expected<void, ManagerError>{};
  }

  rt::Task<std::optional<std::string>> last_output_line(std::string name) override {
    // No record is loaded here, so the name is checked before it becomes part of a path.
    if (!valid_name(name)) co_return std::nullopt;
    co_return last_service_line(registry_.log_path(name));
  }

 private:
  Registry registry_;
  Launcher launcher_;
};

// ---- the manager ---------------------------------------------------------------------------------------------

// The failure count of the current period and the delay it gives.
class FailureCount {
 public:
  // Counts this failure and picks its delay: with delays of 1, 5 and 60 s, the first three
  // failures wait 1, 5 and 60 s and later ones 60 s. The reset period is measured from the
  // previous failure, not from the start of the run.
  rt::Duration next_delay(const Record& record, rt::Instant now) {
    if (last_ && now - *last_ >= record.reset_period) count_ = 0;
    last_ = now;
    ++count_;
    // The largest duration stands for no restart at all; schedule_restart tests for it.
    if (record.restart_delays.empty()) return rt::Duration::max();
    // count_ is at least 1 here, so the index cannot wrap below zero.
    std::size_t index = std::min(count_, record.restart_delays.size()) - 1;
    return record.restart_delays[index];
  }

 private:
  std::size_t count_ = 0;
  std::optional<rt::Instant> last_;
};

// A connection taken in from the manager's socket, with the process that made it.
struct Accepted {
  process::Fd fd;
  pid_t pid = 0;
};

// The connections on the manager's socket that are taken in and not yet heard from, by the process that made
// each. A service that has ended may have left its greeting and reports in one of them, or in one still waiting
// on the socket, and its end is judged once the manager has heard from them. Connections are accepted only here,
// under the one lock, so that none is ever taken in without being counted.
class Intake {
 public:
  explicit Intake(int listener) : listener_(listener) {}

  // Accepts what waits on the listening socket (non-blocking) without waiting; the connections of this user come
  // back, each counted until heard from.
  std::vector<Accepted> accept_waiting() {
    std::vector<Accepted> out;
    std::lock_guard lock(mutex_);
    for (;;) {
      auto taken = sockets::take_waiting(listener_, this_user(), {});
      // A failed accept ends the round just as an empty queue does, and what was taken so far is
      // still returned.
      if (!taken || !*taken) return out;
      pending_.insert((*taken)->peer.pid);
      out.push_back({std::move((*taken)->fd), (*taken)->peer.pid});
    }
  }

  void heard(pid_t pid) {
    std::lock_guard lock(mutex_);
    // Erasing by iterator removes one entry; erasing by value would drop every connection counted
    // for this process.
    if (auto it = pending_.find(pid); it != pending_.end()) pending_.erase(it);
  }

  bool waiting_for(pid_t pid) const {
    std::lock_guard lock(mutex_);
    return pending_.contains(pid);
  }

 private:
  // Borrowed from the acceptor in run_manager, which must outlive this object.
  int listener_;
  mutable std::mutex mutex_;
  // A multiset, because one process may have several connections pending at once.
  std::multiset<pid_t> pending_;
};

// One message to the manager's loop; the kind decides which fields are set. A request has text,
// reply and pid; service_connected has the socket, the pid and the bytes read beyond the greeting.
// Events about a run carry its number, so that late ones from an earlier run can be told apart.
struct Event {
  // Every connection taken in is heard from once: as the service, as a request or as dropped.
  enum class Kind {
    request,
    service_connected,
    connection_dropped,
    service_line,
    service_closed,
    service_exited
  } kind;
  std::string text;
  std::optional<rt::OneshotSender<std::string>> reply;
  std::shared_ptr<Local::socket> socket;
  pid_t pid = 0;
  std::uint64_t run = 0;
  // service_exited: how the process ended.
  std::optional<process::ExitStatus> exit_status;
};

// Declared ahead because the manager uses it when a service exits, while its definition needs
// serve_connection.
void serve_taken(std::vector<Accepted> taken, Intake& intake, const rt::Executor& io,
                 const rt::UnboundedSender<Event>& tx);

// Owns one service in its manager process. The state below is changed only by run and the handlers
// it awaits, one event at a time; other tasks reach it through the channel and the intake. A run
// goes from start_service through the service's connection and status lines to its exit, then by
// settle_exit to on_exit, which may set restart_at_ for the next run.
class Manager {
 public:
  // `listener`: the manager's listening socket, non-blocking.
  Manager(Registry registry, std::string name, std::shared_ptr<rt::Clock> clock, int listener)
      : registry_(std::move(registry)), name_(std::move(name)), clock_(std::move(clock)), intake_(listener) {
    auto [tx, rx] = rt::unbounded_channel<Event>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  rt::UnboundedSender<Event>& sender() { return *tx_; }
  Intake& intake() { return intake_; }

  // Until the service has stopped with nothing left to do.
  rt::Task<void> run() {
    idle_until_ = clock_->now() + idle_limit;
    // A child, a restart that is due or the idle wait of a new manager keeps the loop going. When
    // a run ends without a restart, all three are empty and the process ends, so a later start
    // launches a new manager.
    while (child_ || restart_at_ || idle_until_) {
      auto deadline = next_deadline();
      std::optional<Event> event;
      if (deadline) {
        auto r = co_await rt::race(rx_->recv(), rt::sleep_until(*deadline));
        // When the sleep wins, the event stays empty and on_time looks for what is due.
        if (r.index() == 0) event = std::move(std::get<0>(r));
      } else {
        event = co_await rx_->recv();
      }
      if (event) {
        co_await handle(std::move(*event));
      } else {
        co_await on_time();
      }
    }
    // Done only after the loop, when the last run has ended and its note has been written to the
    // log in this folder.
    if (deleting_) registry_.remove_service_dir(name_);
  }

 private:
  // The earliest deadline that is set; with none, run waits for events alone.
  std::optional<rt::Instant> next_deadline() const {
    std::optional<rt::Instant> out;
    for (const auto& d : {start_deadline_, control_deadline_, restart_at_, idle_until_, exit_deadline_}) {
      if (d && (!out || *d < *out)) out = d;
    }
    return out;
  }

  // Several deadlines may be due at once, so each is tested against the same moment. One that has
  // been acted on is cleared, or the loop would wake for it again at once.
  rt::Task<void> on_time() {
    auto now = clock_->now();
    if (start_deadline_ && *start_deadline_ <= now) {
      // Only the waiting clients are answered. The process is left running, and a report that
      // comes later still becomes its status.
      start_deadline_.reset();
      answer_starts(fmt::format("error {}", error::request_timeout));
    }
    if (control_deadline_ && *control_deadline_ <= now) {
      control_deadline_.reset();
      // The control at the front gets the timeout and makes way for the next one in the queue.
      finish_control(fmt::format("error {}", error::request_timeout));
      co_await next_control();
    }
    if (idle_until_ && *idle_until_ <= now) idle_until_.reset();
    // The drain limit has passed, so the run is judged by what has been heard so far.
    if (exit_deadline_ && *exit_deadline_ <= now && child_) on_exit();
    if (restart_at_ && *restart_at_ <= now) {
      restart_at_.reset();
      if (!deleting_ && !child_) {
        auto started = start_service();
        if (started) {
          note(fmt::format("restarting {}", name_));
        } else {
          // A restart that fails counts as one more failure for next_delay, and the note tells
          // when the next try is due.
          note(fmt::format("restarting {} failed: {}{}", name_, started.error().text, restart_text(schedule_restart())));
        }
      }
    }
  }

  // Events that came from a new connection first tell the intake that it has been heard from and
  // call settle_exit last, since the end of a run may have been waiting for just that connection.
  rt::Task<void> handle(Event event) {
    switch (event.kind) {
      case Event::Kind::request:
        intake_.heard(event.pid);
        co_await on_request(std::move(event));
        settle_exit();
        break;
      case Event::Kind::connection_dropped:
        intake_.heard(event.pid);
        settle_exit();
        break;
      case Event::Kind::service_connected:
        intake_.heard(event.pid);
        // Only the process this manager started may speak for the service.
        if (child_ && event.pid == child_->pid() && !service_socket_) {
          service_socket_ = std::move(event.socket);
          rt::spawn(read_service(service_socket_, std::move(event.text), run_, *tx_));
        } else {
          // This also closes a second connection of the service's own process; the first one keeps
          // speaking for it.
          boost::system::error_code ec;
          event.socket->close(ec);
        }
        settle_exit();
        break;
      case Event::Kind::service_line:
        // Lines of an earlier run may still be queued when a new one begins; without the number
        // they would overwrite the new run's status.
        if (event.run == run_) co_await on_service_line(event.text);
        break;
      case Event::Kind::service_closed:
        if (event.run == run_ && child_) {
          // A service may close its connection and keep running, so this only records that no more
          // lines will come.
          service_closed_ = true;
          settle_exit();
        }
        break;
      case Event::Kind::service_exited:
        if (event.run == run_ && child_) {
          // The exit can overtake reports that are still queued or unread, so it is only recorded
          // here and settle_exit decides when to judge it.
          exited_ = true;
          exit_status_ = event.exit_status;
          // The service's connection may still wait on the socket: it is taken in before the end is judged.
          auto io = rt::io_executor(co_await asio::this_coro::executor);
          serve_taken(intake_.accept_waiting(), intake_, io, *tx_);
          settle_exit();
        }
        break;
    }
  }

  // Judges the end of a run once what the service sent before it ended has been handled: its connection, taken
  // in and heard from, and every line on it up to its end. The drain limit bounds the wait (a process of its own
  // may still hold the connection open).
  void settle_exit() {
    if (!exited_ || !child_) return;
    // With a connection, its end must have been read; without one, none from this process may be
    // pending. A service that never connected meets the second condition and is judged at once.
    bool heard_all = service_socket_ ? service_closed_ : !intake_.waiting_for(child_->pid());
    if (heard_all) {
      on_exit();
    } else if (!exit_deadline_) {
      exit_deadline_ = clock_->now() + drain_limit;
    }
  }

  // Either the reply is sent at the end, or its sender moves into a waiting list and the method
  // returns early: a start waits for the service's report, a control for its answer.
  rt::Task<void> on_request(Event event) {
    auto w = words(event.text);
    std::string reply;
    if (event.text == "query") {
      reply = status_line(status_);
    } else if (event.text == "delete") {
      // A running child is not stopped here; the loop goes on until it has ended. Clearing the
      // other two reasons to wait lets a manager without a child finish right after this reply.
      deleting_ = true;
      restart_at_.reset();
      idle_until_.reset();
      reply = "ok";
    } else if (event.text == "start") {
      if (deleting_) {
        reply = fmt::format("error {}", error::marked_for_delete);
      } else if (child_) {
        reply = fmt::format("error {}", error::already_running);
      } else if (auto started = start_service(); !started) {
        // The reply line carries only a number, so a failure with code 0, such as an empty command
        // line, goes out as file_not_found.
        reply = fmt::format("error {}", started.error().code == 0 ? error::file_not_found : started.error().code);
      } else {
        // The idle limit ends with the first start, and a start by request takes the place of a
        // restart that was still waiting.
        idle_until_.reset();
        restart_at_.reset();
        start_waiters_.push_back(std::move(*event.reply));
        start_deadline_ = clock_->now() + start_limit;
        co_return;
      }
    } else if (w.size() == 2 && w[0] == "control" && parse_number(w[1])) {
      std::uint32_t code = *parse_number(w[1]);
      // A process that has reported Stopped but has not ended yet counts as not active too.
      if (!child_ || status_.state == State::stopped) {
        reply = fmt::format("error {}", error::not_active);
      } else if (!service_socket_) {
        reply = fmt::format("error {}", 1061);
      } else if (!accepted(code)) {
        reply = fmt::format("error {}", error::invalid_service_control);
      } else {
        controls_.push_back({code, std::move(*event.reply)});
        // A set control_deadline_ means that a control is out with the service; this one then
        // waits its turn in the queue.
        if (!control_deadline_) co_await next_control();
        co_return;
      }
    } else {
      reply = fmt::format("error {}", error::invalid_service_control);
    }
    (void)event.reply->send(std::move(reply));
  }

  // Interrogate and the codes 128 to 255 pass whatever the service has announced; the others named
  // here need their bit in its latest status. With controls_accepted at 1, stop passes and
  // shutdown, which needs 4, does not.
  bool accepted(std::uint32_t code) const {
    if (code == control::interrogate || (code >= 128 && code <= 255)) return true;
    if (code == control::stop) return (status_.controls_accepted & accept::stop) != 0;
    if (code == control::shutdown) return (status_.controls_accepted & accept::shutdown) != 0;
    if (code == control::pause || code == control::continue_) return (status_.controls_accepted & 0x2) != 0;
    if (code == control::paramchange) return (status_.controls_accepted & 0x8) != 0;
    return false;
  }

  // Sends the oldest control and leaves it at the front until its answer or its limit, because an
  // answer names no control that it could be matched by. One that cannot be written is answered
  // with not_active and the next is tried.
  rt::Task<void> next_control() {
    while (!control_deadline_ && !controls_.empty()) {
      auto code = controls_.front().first;
      if (service_socket_ && co_await write_line(*service_socket_, fmt::format("control {}", code))) {
        control_deadline_ = clock_->now() + control_limit;
        co_return;
      }
      finish_control(fmt::format("error {}", error::not_active));
    }
  }

  void finish_control(std::string reply) {
    if (controls_.empty()) return;
    (void)controls_.front().second.send(std::move(reply));
    controls_.pop_front();
  }

  rt::Task<void> on_service_line(const std::string& line) {
    if (auto s = parse_status(line)) {
      status_ = *s;
      // Stays set until the next start, so that on_exit can tell a reported stop from a process
      // that just died.
      if (s->state == State::stopped) reported_stopped_ = true;
      // A start is answered once the service runs, or once a service that stopped while it started has ended
      // (on_exit), when what it wrote on its way out is in its log.
      if (s->state != State::start_pending && s->state != State::stopped) {
        start_deadline_.reset();
        answer_starts("ok");
      }
      co_return;
    }
    auto w = words(line);
    // An answer counts only while a control is out; otherwise the line is ignored.
    if (w.size() == 2 && w[0] == "answer" && control_deadline_) {
      if (auto n = parse_number(w[1])) {
        control_deadline_.reset();
        // On success the client gets the status last reported, which may be older than the
        // control: if a service answers a stop before it reports StopPending, the reply is still
        // "status 4 1 0".
        finish_control(*n == 0 ? status_line(status_) : fmt::format("error {}", *n));
        co_await next_control();
      }
    }
  }

  void answer_starts(const std::string& reply) {
    for (auto& waiter : start_waiters_) (void)waiter.send(reply);
    start_waiters_.clear();
  }

  // Closes a run: waiting starts and controls get their answers, the status becomes Stopped and a
  // restart may be scheduled. The process's exit status and reported_stopped_ stay until the next
  // start, as the note for the log is made from them.
  void on_exit() {
    if (!child_) return;
    // A process that dies without reporting its stop has failed, even with exit status 0. A
    // reported stop with exit code 3 is clean only if failure_on_error_exit is off.
    bool clean = reported_stopped_ && (status_.exit_code == 0 || !record_.failure_on_error_exit);
    // Read before status_ is replaced below.
    std::uint32_t exit_code = reported_stopped_ ? status_.exit_code : error::process_aborted;
    // From here on, further exit and close events of this run are dropped, although its number
    // still matches.
    child_.reset();
    exit_deadline_.reset();
    if (service_socket_) {
      boost::system::error_code ec;
      service_socket_->close(ec);
      service_socket_.reset();
    }
    status_ = ServiceStatus{State::stopped, 0, exit_code};
    start_deadline_.reset();
    // Reaches only starts still waiting for the service to run. One that stopped in order during
    // its start gives "ok", as the start itself worked.
    answer_starts(reported_stopped_ ? std::string("ok") : fmt::format("error {}", error::process_aborted));
    control_deadline_.reset();
    while (!controls_.empty()) finish_control(fmt::format("error {}", error::not_active));
    std::optional<rt::Duration> restart;
    // A clean end and a service being deleted get no restart, which leaves the loop in run nothing
    // to wait for.
    if (!clean && !deleting_) restart = schedule_restart();
    note(exit_text() + restart_text(restart));
  }

  // When the restart is due, or none when the failure actions give none.
  std::optional<rt::Duration> schedule_restart() {
    auto delay = failures_.next_delay(record_, clock_->now());
    if (delay == rt::Duration::max()) return std::nullopt;
    // A delay too long for the clock stops at the end of its range and does not wrap round into
    // the past.
    restart_at_ = rt::saturating_add(clock_->now(), delay);
    return delay;
  }

  // How the service's process ended, for its log.
  std::string exit_text() const {
    if (exit_status_ && exit_status_->signal) return fmt::format("{} was ended by signal {}", name_, signal_name(*exit_status_->signal));
    if (exit_status_ && exit_status_->code) {
      std::string text = fmt::format("{} exited with status {}", name_, *exit_status_->code);
      // The process's status and the code it reported can differ, so the note shows both: "exited
      // with status 0 (service exit code 3)".
      if (reported_stopped_ && status_.exit_code != 0) text += fmt::format(" (service exit code {})", status_.exit_code);
      return text;
    }
    // Used when no exit status is known, as when the wait for the process failed.
    return fmt::format("{} ended", name_);
  }

  static std::string restart_text(std::optional<rt::Duration> delay) {
    if (!delay) return {};
    return fmt::format("; restarting in {} s", std::chrono::duration_cast<std::chrono::seconds>(*delay).count());
  }

  void note(std::string_view line) const { append_manager_line(registry_.log_path(name_), clock_, line); }

  // Serves both a client's start and a restart. The record is read from disk each time, so a
  // removal mark set since the last run is seen. status_ and the flags of the run change only
  // after the spawn has worked.
  Result<void> start_service() {
    auto record = registry_.load(name_);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record || (*record)->marked_for_delete) {
      // Makes the end of the loop delete whatever is left of the folder.
      deleting_ = true;
      return std::unexpected(ManagerError::of(error::marked_for_delete));
    }
    record_ = std::move(**record);
    auto elements = split_command_line(record_.command_line);
    if (elements.empty()) {
      return std::unexpected(
          ManagerError::other(fmt::format(text::empty_command, registry_.record_path(name_).string())));
    }

    // Append mode keeps the output of earlier runs, and both output streams share this one file.
    // If it cannot be opened, the service still starts, with its output discarded.
    process::Fd log(::open(registry_.log_path(name_).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    std::string socket_entry = registry_.socket_path(name_).string();
    std::vector<process::EnvVar> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      auto key = entry.substr(0, eq);
      // The first is set afresh below. The second must not reach the service, because
      // connect_service would then prefer systemd to this manager.
      if (key == socket_variable || key == "NOTIFY_SOCKET") continue;
      env.push_back({key, entry.substr(eq + 1)});
    }
    env.push_back({socket_variable, socket_entry});

    process::Command command;
    command.program = elements.front();
    command.args.assign(elements.begin() + 1, elements.end());
    command.env = std::move(env);
    command.stdin_stream = process::Stdio::null();
    command.stdout_stream = log ? process::Stdio::descriptor(log.get()) : process::Stdio::null();
    command.stderr_stream = log ? process::Stdio::descriptor(log.get()) : process::Stdio::null();
    auto child = process::Child::spawn(command);
    if (!child) {
      // These two failures become numbers that a client can tell apart; others keep their text,
      // which a failed restart writes to the log.
      if (child.error().error == ENOENT) return std::unexpected(ManagerError::of(error::file_not_found));
      if (child.error().error == EACCES) return std::unexpected(ManagerError::of(error::access_denied));
      return std::unexpected(
          ManagerError::other(fmt::format(text::spawn_failed, command.program, child.error().system_text())));
    }
    // Shared with watch_exit, so that the process object lives on for its wait after on_exit has
    // let go of child_.
    child_ = std::make_shared<process::Child>(std::move(*child));
    // Raised before the watcher is given it; events still queued from the previous run no longer
    // match.
    ++run_;
    reported_stopped_ = false;
    exited_ = false;
    exit_status_.reset();
    service_closed_ = false;
    // No controls are accepted until the service's first report says so.
    status_ = ServiceStatus{State::start_pending, 0, 0};
    rt::spawn(watch_exit(child_, run_, *tx_));
    return {};
  }

  static rt::Task<void> watch_exit(std::shared_ptr<process::Child> child, std::uint64_t run,
                                   rt::UnboundedSender<Event> tx) {
    auto status = co_await child->wait();
    Event event{.kind = Event::Kind::service_exited, .run = run};
    // The event goes out even when the wait failed, or the manager would hold on to this child for
    // good.
    if (status) event.exit_status = *status;
    (void)tx.send(std::move(event));
  }

  // Posts the lines in their order and service_closed last, which settle_exit relies on to know
  // that no report is outstanding. The buffer may already hold whole lines; those are handed on
  // before more is read from the socket.
  static rt::Task<void> read_service(std::shared_ptr<Local::socket> socket, std::string buffer, std::uint64_t run,
                                     rt::UnboundedSender<Event> tx) {
    for (;;) {
      auto line = co_await read_line(*socket, buffer);
      if (!line) {
        (void)tx.send(Event{.kind = Event::Kind::service_closed, .run = run});
        co_return;
      }
      (void)tx.send(Event{.kind = Event::Kind::service_line, .text = std::move(*line), .run = run});
    }
  }

  Registry registry_;
  std::string name_;
  std::shared_ptr<rt::Clock> clock_;
  Intake intake_;
  // Both channel ends are filled in the constructor's body, because one call makes the two
  // together.
  std::optional<rt::UnboundedSender<Event>> tx_;
  std::optional<rt::Receiver<Event>> rx_;

  // As read at the latest start; on_exit judges the run by these settings and not by what the file
  // holds by then.
  Record record_;
  std::shared_ptr<process::Child> child_;
  // Numbers the runs from 1; 0 means that none has been started.
  std::uint64_t run_ = 0;
  std::shared_ptr<Local::socket> service_socket_;
  ServiceStatus status_;
  bool reported_stopped_ = false;
  bool exited_ = false;
  std::optional<process::ExitStatus> exit_status_;
  bool service_closed_ = false;
  bool deleting_ = false;
  FailureCount failures_;
  std::vector<rt::OneshotSender<std::string>> start_waiters_;
  // The front entry is the one sent to the service while control_deadline_ is set; the others have
  // not been sent yet.
  std::deque<std::pair<std::uint32_t, rt::OneshotSender<std::string>>> controls_;
  std::optional<rt::Instant> start_deadline_;
  std::optional<rt::Instant> control_deadline_;
  std::optional<rt::Instant> restart_at_;
  // Set once when run begins; after it is cleared it never comes back.
  std::optional<rt::Instant> idle_until_;
  // Set only while the last reports of an ended process are awaited.
  std::optional<rt::Instant> exit_deadline_;
};

// One connection taken in from process `pid` of this user: a client's request, or the service reporting in.
rt::Task<void> serve_connection(Local::socket socket, pid_t pid, rt::UnboundedSender<Event> tx) {
  // Shared, because a service's socket lives on in the manager after this coroutine ends, while a
  // client's stays here for the reply.
  auto shared = std::make_shared<Local::socket>(std::move(socket));
  std::string buffer;
  auto first = co_await rt::timeout(request_limit, read_line(*shared, buffer));
  // Silence and a closed connection are treated alike. The event must go out all the same, or the
  // intake would go on counting this process as not yet heard from.
  if (!first || !*first) {
    (void)tx.send(Event{.kind = Event::Kind::connection_dropped, .pid = pid});
    co_return;
  }
  std::string line = std::move(**first);
  if (line == "service") {
    // What the service sent behind its greeting goes to the manager's reader with the socket.
    (void)tx.send(
        Event{.kind = Event::Kind::service_connected, .text = std::move(buffer), .socket = shared, .pid = pid});
    co_return;
  }
  auto [reply_tx, reply_rx] = rt::oneshot<std::string>();
  (void)tx.send(
      Event{.kind = Event::Kind::request, .text = std::move(line), .reply = std::move(reply_tx), .pid = pid});
  // If the manager goes away without answering, there is nothing to write and the socket closes;
  // the client's ask takes that as no manager.
  auto reply = co_await reply_rx.recv();
  if (reply) (void)co_await write_line(*shared, std::move(*reply));
}

// Serves each connection taken in; one that cannot be served counts as heard from.
void serve_taken(std::vector<Accepted> taken, Intake& intake, const rt::Executor& io,
                 const rt::UnboundedSender<Event>& tx) {
  for (auto& connection : taken) {
    Local::socket socket(io);
    boost::system::error_code ec;
    // Once this succeeds the socket owns the descriptor, and the release below prevents a second
    // close. If it fails, the descriptor stays with the connection, which closes it.
    socket.assign(Local(), connection.fd.get(), ec);
    if (ec) {
      intake.heard(connection.pid);
      continue;
    }
    (void)connection.fd.release();
    rt::spawn(serve_connection(std::move(socket), connection.pid, tx));
  }
}

// Takes in the connections on the manager's socket. The wait for the next one is under way before those already
// waiting are taken, so that none arriving in between goes unseen.
rt::Task<void> accept_loop(Local::acceptor& acceptor, Intake& intake, rt::UnboundedSender<Event> tx) {
  auto io = rt::io_executor(co_await asio::this_coro::executor);
  for (;;) {
    auto [ready_tx, ready_rx] = rt::oneshot<boost::system::error_code>();
    acceptor.async_wait(Local::acceptor::wait_read,
                        [ready = std::move(ready_tx)](boost::system::error_code ec) mutable { (void)ready.send(ec); });
    serve_taken(intake.accept_waiting(), intake, io, tx);
    auto waited = co_await ready_rx.recv();
    // A cancelled wait ends the loop; after another error the next round simply tries again.
    if (!waited || *waited == asio::error::operation_aborted) co_return;
  }
}

// Binds the manager's socket, unless another manager serves it already (then none).
Result<std::optional<sockets::PathListener>> bind_socket(const Registry& registry, const std::string& name) {
  auto dir = registry.service_dir(name);
  if (auto made = base::fs::create_private_dirs(dir); !made)
    return std::unexpected(ManagerError::other(made.error().message()));
  // Managers launched for the same service at the same time bind one after the other, so the later
  // one finds the socket in use.
  auto lock = FileLock::acquire(dir / socket_lock);
  if (!lock)
    return std::unexpected(ManagerError::other(fmt::format(text::socket_failed, dir.string(), lock.error().message())));
  auto path = registry.socket_path(name);
  // A local socket address has room for a short path only, so one that does not fit gets a message
  // of its own before the bind is tried.
  if (!sockets::address_of(path.native())) {
    return std::unexpected(ManagerError::other(fmt::format(text::path_too_long, path.string())));
  }
  auto listener = sockets::listen_on_path(path, 16);
  if (!listener) {
    // Another manager already serves the name. That is an empty result and no failure, and
    // run_manager reports ready for it too.
    if (listener.error().kind == sockets::ListenFailure::in_use) return std::optional<sockets::PathListener>();
    return std::unexpected(ManagerError::other(fmt::format(text::socket_failed, path.string(), listener.error().text)));
  }
  return std::optional<sockets::PathListener>(std::move(*listener));
}

// ---- the service's side --------------------------------------------------------------------------------------

// Writes a whole line on a socket that asio may have made non-blocking, or on a pipe.
bool write_blocking(int fd, std::string line) {
  line += '\n';
  std::string_view rest = line;
  // Begins as if on a socket, where MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
  // ENOTSOCK switches to write for the rest, as when "ready" goes to a pipe.
  bool socket = true;
  while (!rest.empty()) {
    ssize_t n = socket ? ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL) : ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Waits up to a second for room and then tries again, as often as it takes; there is no
      // limit on the whole write.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The service's end of the connection. Reports and answers are written on fd_, while
// serve_controls reads through a duplicate. Both refer to the same open socket, so a non-blocking
// mode that asio sets applies to fd_ as well, and write_blocking has to cope with a full buffer.
class StandinConnection final : public ServiceConnection {
 public:
  explicit StandinConnection(process::Fd fd) : fd_(std::move(fd)) {}

  Result<void> report(const ServiceStatus& status) override {
    if (!write_blocking(fd_.get(), status_line(status)))
      return std::unexpected(ManagerError::of(error::controller_connect));
    return {};
  }

  rt::Task<void> serve_controls(ControlHandler handler) override {
    // asio's socket closes what it is given, and report still needs fd_ afterwards.
    int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) co_return;
    auto io = rt::io_executor(co_await asio::this_coro::executor);
    Local::socket socket(io);
    boost::system::error_code ec;
    socket.assign(Local(), copy, ec);
    // Nothing owns the copy yet when assign fails, so it is closed by hand.
    if (ec) {
      ::close(copy);
      co_return;
    }
    std::string buffer;
    for (;;) {
      auto line = co_await read_line(socket, buffer);
      if (!line) co_return;
      auto w = words(*line);
      if (w.size() != 2 || w[0] != "control") continue;
      auto code = parse_number(w[1]);
      // A control whose number cannot be read is answered too, because the manager sends no other
      // control until it has an answer or its limit passes.
      std::uint32_t answer = code ? handler(*code) : error::call_not_implemented;
      if (!write_blocking(fd_.get(), fmt::format("answer {}", answer))) co_return;
    }
  }

 private:
  process::Fd fd_;
};

}  // namespace

// VELMOR_SCM_DIR is taken as it stands, while the other two count only as absolute paths. With
// only HOME=/home/u set, the result is /home/u/.local/share/velmor-service-manager.
Result<std::filesystem::path> default_dir() {
  if (const char* dir = std::getenv("VELMOR_SCM_DIR"); dir != nullptr && *dir != '\0')
    return std::filesystem::path(dir);
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
    return std::filesystem::path(data) / "velmor-service-manager";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    return std::filesystem::path(home) / ".local" / "share" / "velmor-service-manager";
  }
  return std::unexpected(ManagerError::other(std::string(text::no_folder)));
}

std::shared_ptr<ServiceManager> make_manager(std::filesystem::path dir, Launcher launcher) {
  return std::make_shared<StandinManager>(std::move(dir), std::move(launcher));
}

// The life of one manager process. ready is called once a socket for this service is being served,
// by this manager or by another that was there first, and not at all on an error. It comes before
// run, so a client may connect while the loop is only starting; its connection waits on the
// socket.
rt::Task<Result<void>> run_manager(std::filesystem::path dir, std::string name, std::function<void()> ready) {
  Registry registry{std::move(dir)};
  if (!valid_name(name)) co_return std::unexpected(ManagerError::other(fmt::format(text::bad_name, name)));
  auto listener = bind_socket(registry, name);
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  if (!*listener) {
    ready();
    co_return std::expected<void, ManagerError>{};
  }
  // Removes the socket when the manager is done with it.
  sockets::SocketFile socket_file = std::move((*listener)->file);
  auto io = rt::io_executor(co_await asio::this_coro::executor);
  Local::acceptor acceptor(io);
  boost::system::error_code ec;
  // The acceptor takes over the descriptor; the release that follows keeps the listener from
  // closing it a second time.
  acceptor.assign(Local(), (*listener)->fd.get(), ec);
  if (ec) {
    co_return std::unexpected(
        ManagerError::other(fmt::format(text::socket_failed, registry.socket_path(name).string(), ec.message())));
  }
  (void)(*listener)->fd.release();
  auto clock = co_await rt::current_clock();
  // Declared after the acceptor, whose descriptor it borrows, and so destroyed before it.
  Manager manager(registry, name, clock, acceptor.native_handle());
  auto accepting = rt::spawn(accept_loop(acceptor, manager.intake(), manager.sender()));
  ready();
  co_await manager.run();
  // The accept task refers to the acceptor and the intake, so it must have ended before either
  // goes: abort asks it to stop and join waits until it has.
  accepting.abort();
  (void)co_await accepting.join();
  acceptor.close(ec);
  co_return std::expected<void, ManagerError>{};
}

int manager_process_main(const std::filesystem::path& dir, const std::string& name) {
  // Leave the caller's session and process group, so that the caller's end does not end the manager: this
  // process goes at once, and its child (which does not inherit the parent-death signal) carries on.
  pid_t child = ::fork();
  if (child < 0) return 1;
  // The parent returns before it is known whether the manager comes up; that is told on standard
  // output. The child leaves only through _exit and never returns into the caller's code.
  if (child > 0) return 0;
  ::setsid();
  // The manager outlives its caller and should not keep the caller's working directory in use.
  if (::chdir("/") != 0) ::_exit(1);

  // Opened ahead for the ready callback, which puts it in place of the three standard streams once
  // "ready" is out. This also lets go of the pipe that the launcher reads.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto runtime = rt::Runtime::current_thread();
  auto ran = runtime.block_on(run_manager(dir, name, [null] {
    (void)write_blocking(STDOUT_FILENO, "ready");
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
  }));
  // Either the runtime itself or run_manager may have failed. Before ready was called, the
  // launcher reads the reason from the pipe; afterwards standard output normally leads to
  // /dev/null.
  if (!ran || !*ran) {
    std::string reason = !ran ? ran.error().message() : ran->error().text;
    (void)write_blocking(STDOUT_FILENO, "error " + reason);
    ::_exit(1);
  }
  ::_exit(0);
}

Launcher process_launcher(StandinCommand command) {
  return [command = std::move(command)](const std::filesystem::path& dir,
                                        const std::string& name) -> rt::Task<Result<void>> {
    // The command must yield at least the program, since the first element is taken without a
    // check.
    auto argv = command(dir, name);
    process::Command cmd;
    cmd.program = argv.front();
    cmd.args.assign(argv.begin() + 1, argv.end());
    cmd.stdin_stream = process::Stdio::null();
    cmd.stderr_stream = process::Stdio::null();
    auto child = process::Child::spawn(cmd);
    if (!child)
      co_return std::unexpected(ManagerError::other(fmt::format(text::no_manager, child.error().system_text())));
    process::Pipe out(child->take_stdout());
    std::string said;
    char buffer[512];
    // The line may come in pieces. Reading ends at a line feed, at 4 KiB, at the end of the stream
    // or when a single read brings nothing within the reply limit.
    while (said.find('\n') == std::string::npos && said.size() < 4096) {
      auto n = co_await rt::timeout(reply_limit, out.read_some(buffer));
      if (!n || !*n || **n == 0) break;
      said.append(buffer, **n);
    }
    // Without a line feed find gives npos, and substr then keeps everything.
    said = said.substr(0, said.find('\n'));
    if (said == "ready") co_return std::expected<void, ManagerError>{};
    if (said.starts_with("error ")) said = said.substr(6);
    if (said.empty()) said = "it ended without a word";
    co_return std::unexpected(ManagerError::other(fmt::format(text::no_manager, said)));
  };
}

Result<std::unique_ptr<ServiceConnection>> connect_as_service(const std::filesystem::path& socket) {
  auto fd = sockets::connect_to(socket.native());
  // The user at the other end is checked before anything is written. The greeting must be the
  // first line, because serve_connection tells a service from a client by it.
  if (!fd || !peer_is_this_user(fd->get()) || !write_blocking(fd->get(), "service")) {
    return std::unexpected(ManagerError::of(error::controller_connect));
  }
  return std::make_unique<StandinConnection>(std::move(*fd));
}

}  // namespace platform::service_manager::standin
