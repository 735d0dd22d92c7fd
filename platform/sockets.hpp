// Owner-only local sockets in place of named pipes.
//
// The daemon and the MCP bridge name their endpoints with pipe names of the form "\\.\pipe\<name>"; those names
// travel unchanged between processes and are what the rest of the program knows. On this platform each name maps
// to a Unix domain stream socket "<name>" inside a per-user runtime folder, which must be a real folder (not a
// symbolic link), owned by the current user and closed to everybody else (mode 0700).
//
// Accounts are named with the Unix-user SID form "S-1-22-1-<uid>", so the configuration keeps an owner SID as the
// program has always stored it.
//
// Every local endpoint of the program is set up here: the daemon socket, the service manager stand-in and the MCP
// bridge listen and connect through these functions, and every server takes in its clients through
// accept_admitted (or take_waiting), which closes a peer of the wrong user before a byte is read from it.
//
//   auto listener = sockets::listen_on_path(path, SOMAXCONN);         // the stale-socket probe, mode 0600
//   LocalAcceptor acceptor(io);
//   acceptor.assign(Local(), listener->fd.release());
//   auto client = co_await sockets::accept_admitted(acceptor, {.uid = owner, .root_too = true}, log_refusal);
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "base/rt/task.hpp"
#include "platform/process.hpp"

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

// The process at the other end of a connected Unix socket (SO_PEERCRED).
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};
std::expected<PeerCredentials, std::string> peer_credentials(int socket_fd);
// Its uid alone.
std::expected<uid_t, std::string> peer_uid(int socket_fd);

// ---- peers of TCP connections on this computer --------------------------------------------------------------------
//
// A loopback TCP peer is a process of this computer, and its socket belongs to the user that made it: the kernel's
// socket diagnostics (what `ss -e` shows) name that user for every socket of this network namespace, to any user.

// The socket at the other end of a connected TCP socket whose peer address is on this computer.
struct TcpPeer {
  uid_t uid = 0;
  // A full, established socket. Only such a socket names its owner: one still being set up, or one that has
  // closed and lingers, is reported as root's.
  bool established = false;
  // A process holds it: one that a listener has not taken in yet, or that its process has closed, is held by
  // none.
  bool held = false;
};
struct TcpPeerFailure {
  bool unavailable = false;  // this kernel answers no socket diagnostics
  std::string text;
};
// The peer of `socket_fd`; a failure when none can be found (its socket is gone) or the kernel cannot tell.
std::expected<TcpPeer, TcpPeerFailure> tcp_peer(int socket_fd);
// Whether the listener at the other end of a connection that this process made to this computer belongs to this
// process's user or root; none while no listener takes connections at that address, or the kernel cannot tell.
std::optional<bool> listener_is_own(int socket_fd);

// ---- addresses, listening and connecting ------------------------------------------------------------------------

using Local = boost::asio::local::stream_protocol;
using LocalSocket = Local::socket;
using LocalAcceptor = Local::acceptor;

// A Unix socket address: the path of a socket file, or an abstract name (whose first byte is NUL, as
// abstract_address gives it).
struct Address {
  sockaddr_un value{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&value); }
};
// None when the name does not fit into an address (or a path holds a NUL byte).
std::optional<Address> address_of(std::string_view name);

// Why a listener could not be set up, with the text that says so.
enum class ListenFailure {
  in_use,      // a live listener answers on the path
  in_the_way,  // something that is not a socket of this user holds the path
  failed,      // the system refused; the text is its error's
};
struct ListenError {
  ListenFailure kind = ListenFailure::failed;
  std::string text;
};

struct PathListener;

// A socket file this process listens on. Dropping it removes the file while it is still the one made here, so
// that a listener which took the path over since then keeps its socket.
class SocketFile {
 public:
  SocketFile() = default;
  SocketFile(SocketFile&& other) noexcept;
  SocketFile& operator=(SocketFile&& other) noexcept;
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;
  ~SocketFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend std::expected<PathListener, ListenError> listen_on_path(const std::filesystem::path& path, int backlog);
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

struct PathListener {
  process::Fd fd;  // non-blocking, close-on-exec
  SocketFile file;
};

// Listens on a socket file at `path`, whose folder only this user can change (ensure_private_dir). The socket
// is 0600 before anyone can connect to it. A socket file of this user that nobody answers on any more, left by a
// listener that ended without removing it, is replaced; a live listener there is `in_use`; anything else in its
// place (a link, which is never followed, a file, another user's socket) is `in_the_way` and left alone.
std::expected<PathListener, ListenError> listen_on_path(const std::filesystem::path& path, int backlog);

// Listens on an abstract address (abstract_address). Such a name belongs to whoever binds it first, so a second
// listener on it fails; anybody may connect to it, which is why its clients are taken in by accept_admitted.
// Non-blocking and close-on-exec; the error is the system's text.
std::expected<process::Fd, std::string> listen_abstract(std::string_view address, int backlog);

// A blocking, close-on-exec stream connection to a socket file or an abstract address, or the system's text.
std::expected<process::Fd, std::string> connect_to(std::string_view name);
// The same without waiting: a missing socket, nobody listening and a listener whose queue is full all fail at
// once. The descriptor stays non-blocking.
std::expected<process::Fd, std::string> connect_now(std::string_view name);

// ---- taking in clients ---------------------------------------------------------------------------------------------

// Whom a server takes in: the user `uid`, and root as well when `root_too`.
struct AllowedPeers {
  uid_t uid = 0;
  bool root_too = false;
  bool admit(uid_t peer) const { return peer == uid || (root_too && peer == 0); }
};

// A client that was turned away: its uid, or why its credentials could not be read.
using RefusedPeer = std::expected<uid_t, std::string>;
using OnRefused = std::function<void(const RefusedPeer&)>;

struct TakenClient {
  process::Fd fd;  // close-on-exec
  PeerCredentials peer;
};

// The next client waiting on the non-blocking `listener` that `allowed` admits, without waiting for one: none
// when no client waits. A client it does not admit is closed before a byte is read from it, told to `refused`
// (when set), and the next one is looked at; so it goes after an accept that leaves the listener as it was (the
// client left before it was taken, a signal). Any other failure of accept is returned.
std::expected<std::optional<TakenClient>, boost::system::error_code> take_waiting(int listener,
                                                                                  const AllowedPeers& allowed,
                                                                                  const OnRefused& refused);

// As take_waiting, waiting until an admitted client comes. An abandoned wait ends as every abandoned wait of the
// runtime does. The acceptor's listener must be non-blocking (as the listen functions above make it).
base::rt::Task<std::expected<LocalSocket, boost::system::error_code>> accept_admitted(LocalAcceptor& acceptor,
                                                                                       AllowedPeers allowed,
                                                                                       OnRefused refused);

}  // namespace platform::sockets
