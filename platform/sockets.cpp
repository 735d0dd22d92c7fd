#include "platform/sockets.hpp"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "base/rt/channel.hpp"

namespace platform::sockets {
namespace {

constexpr std::string_view sid_prefix = "S-1-22-1-";

// Texts shown when a socket folder or name is refused.
namespace text {
constexpr const char* create_failed = "cannot create socket folder {}: {}";
constexpr const char* open_failed = "cannot open socket folder {}: {}";
constexpr const char* not_a_folder = "socket folder {} is not a real folder";
constexpr const char* wrong_owner = "socket folder {} belongs to uid {}, not to this user (uid {})";
constexpr const char* wrong_mode = "socket folder {} has mode {:04o}; it must be 0700";
constexpr const char* bad_pipe_name = "not a valid pipe name: {}";
constexpr const char* path_too_long = "socket path {} is longer than {} bytes";
constexpr const char* peer_failed = "cannot read the peer's credentials: {}";
constexpr const char* in_the_way = "{} exists and is not a socket of this user";
constexpr const char* in_use = "{} is in use by a live listener";
}  // namespace text

std::string errno_text(int error) { return std::strerror(error); }

// A new close-on-exec stream socket, with `flags` added.
std::expected<process::Fd, std::string> stream_socket(int flags = 0) {
  process::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (!fd) return std::unexpected(errno_text(errno));
  return fd;
}

// A listener on `address`. `made` runs between bind and listen, while nobody can connect yet.
std::expected<process::Fd, std::string> listen_at(const Address& address, int backlog,
                                                  const std::function<int()>& made = {}) {
  auto fd = stream_socket(SOCK_NONBLOCK);
  if (!fd) return fd;
  if (::bind(fd->get(), address.get(), address.length) != 0 || (made && made() != 0) ||
      ::listen(fd->get(), backlog) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return fd;
}

// An accept failure that leaves the listener as it was: look at the next client.
bool accept_again(int error) { return error == EINTR || error == ECONNABORTED; }

}  // namespace

std::expected<std::filesystem::path, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  bool created = ::mkdir(dir.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) {
    return std::unexpected(fmt::format(text::create_failed, dir.string(), std::strerror(errno)));
  }
  // Check the folder through a descriptor opened without following a final symbolic link, so that what is
  // checked is what was opened.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return std::unexpected(fmt::format(text::not_a_folder, dir.string()));
    }
    return std::unexpected(fmt::format(text::open_failed, dir.string(), std::strerror(errno)));
  }
  struct stat st {};
  int rc = ::fstat(fd, &st);
  // A folder made just now may have lost bits to the umask; it is ours, so give it its intended mode.
  if (rc == 0 && created && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700) {
    rc = ::fchmod(fd, 0700);
    if (rc == 0) {
      rc = ::fstat(fd, &st);
    }
  }
  int saved = errno;
  ::close(fd);
  if (rc != 0) {
    return std::unexpected(fmt::format(text::open_failed, dir.string(), std::strerror(saved)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format(text::not_a_folder, dir.string()));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format(text::wrong_owner, dir.string(), st.st_uid, ::geteuid()));
  }
  if ((st.st_mode & 07777) != 0700) {
    return std::unexpected(fmt::format(text::wrong_mode, dir.string(), st.st_mode & 07777));
  }
  return dir;
}

std::expected<std::filesystem::path, std::string> runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && *xdg != '\0') {
    return ensure_private_dir(std::filesystem::path(xdg) / "velmor");
  }
  return ensure_private_dir(fmt::format("/tmp/velmor-{}", ::geteuid()));
}

std::expected<std::filesystem::path, std::string> socket_path_in(const std::filesystem::path& dir,
                                                                 std::string_view pipe_name) {
  if (!pipe_name.starts_with(pipe_prefix)) {
    return std::unexpected(fmt::format(text::bad_pipe_name, pipe_name));
  }
  std::string_view name = pipe_name.substr(pipe_prefix.size());
  bool only_dots = name.find_first_not_of('.') == std::string_view::npos;
  if (name.empty() || only_dots || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::unexpected(fmt::format(text::bad_pipe_name, pipe_name));
  }
  std::filesystem::path path = dir / std::string(name);
  constexpr std::size_t limit = sizeof(sockaddr_un::sun_path) - 1;
  if (path.native().size() > limit) {
    return std::unexpected(fmt::format(text::path_too_long, path.string(), limit));
  }
  return path;
}

std::expected<std::filesystem::path, std::string> socket_path(std::string_view pipe_name) {
  auto dir = runtime_dir();
  if (!dir) {
    return std::unexpected(std::move(dir.error()));
  }
  return socket_path_in(*dir, pipe_name);
}

std::expected<std::string, std::string> abstract_address(std::string_view pipe_name) {
  // The same name rules as for a socket file; the folder plays no part here.
  auto checked = socket_path_in("/", pipe_name);
  if (!checked) return std::unexpected(std::move(checked.error()));
  std::string address(1, '\0');
  address += pipe_name.substr(pipe_prefix.size());
  if (address.size() > sizeof(sockaddr_un::sun_path)) {
    return std::unexpected(fmt::format(text::path_too_long, pipe_name, sizeof(sockaddr_un::sun_path)));
  }
  return address;
}

std::string sid_for_uid(uid_t uid) { return fmt::format("{}{}", sid_prefix, uid); }

std::string current_user_sid() { return sid_for_uid(::geteuid()); }

std::optional<uid_t> uid_from_sid(std::string_view sid) {
  if (!sid.starts_with(sid_prefix)) {
    return std::nullopt;
  }
  std::string_view digits = sid.substr(sid_prefix.size());
  // One spelling per uid: no sign, no leading zeros.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0') || digits.front() < '0' ||
      digits.front() > '9') {
    return std::nullopt;
  }
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  if (ec != std::errc() || end != digits.data() + digits.size() || uid == static_cast<uid_t>(-1)) {
    return std::nullopt;
  }
  return uid;
}

std::expected<PeerCredentials, std::string> peer_credentials(int socket_fd) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(fmt::format(text::peer_failed, std::strerror(errno)));
  }
  return PeerCredentials{.pid = cred.pid, .uid = cred.uid};
}

std::expected<uid_t, std::string> peer_uid(int socket_fd) {
  auto peer = peer_credentials(socket_fd);
  if (!peer) return std::unexpected(std::move(peer.error()));
  return peer->uid;
}

namespace {

// One netlink socket of socket diagnostics per thread, opened at the first question: a question is one message
// out and its answer in, both without a wait (the kernel answers within the send).
struct DiagSocket {
  int fd = -1;
  int open_error = 0;
  std::uint32_t sequence = 0;
  DiagSocket() {
    fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) open_error = errno;
  }
  ~DiagSocket() {
    if (fd >= 0) ::close(fd);
  }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
};

TcpPeerFailure diag_failure(int error, std::string_view what) {
  const bool unavailable = error == EPROTONOSUPPORT || error == EAFNOSUPPORT || error == EOPNOTSUPP;
  return TcpPeerFailure{unavailable, fmt::format("socket diagnostics: {}: {}", what, std::strerror(error))};
}

// The two ends of a TCP connection of this computer, as `socket_fd` sees them.
struct Ends {
  sockaddr_storage own{};
  sockaddr_storage peer{};
};

std::expected<Ends, TcpPeerFailure> ends_of(int socket_fd) {
  Ends ends;
  socklen_t own_size = sizeof ends.own;
  socklen_t peer_size = sizeof ends.peer;
  if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&ends.own), &own_size) != 0) {
    return std::unexpected(diag_failure(errno, "the connection's own address"));
  }
  if (::getpeername(socket_fd, reinterpret_cast<sockaddr*>(&ends.peer), &peer_size) != 0) {
    return std::unexpected(diag_failure(errno, "the connection's peer"));
  }
  const auto family = ends.own.ss_family;
  if (family != ends.peer.ss_family || (family != AF_INET && family != AF_INET6)) {
    return std::unexpected(TcpPeerFailure{false, "socket diagnostics: not a TCP connection of this computer"});
  }
  return ends;
}

// Writes an address and port, in network order, into a socket id's fields.
void put(const sockaddr_storage& address, std::uint16_t& port, std::uint32_t (&ip)[4]) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    port = in.sin_port;
    std::memcpy(ip, &in.sin_addr, sizeof in.sin_addr);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = in6.sin6_port;
    std::memcpy(ip, &in6.sin6_addr, sizeof in6.sin6_addr);
  }
}

struct DiagAnswer {
  uid_t uid = 0;
  std::uint8_t state = 0;
  bool held = false;
};

// The TCP socket of this computer whose own address is `own` and whose peer is `peer`; without a peer, the
// listener that takes connections to `own`.
std::expected<DiagAnswer, TcpPeerFailure> ask(const sockaddr_storage& own, const sockaddr_storage* peer) {
  thread_local DiagSocket diag;
  if (diag.fd < 0) return std::unexpected(diag_failure(diag.open_error, "open"));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } question{};
  question.header.nlmsg_len = sizeof question;
  question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  question.header.nlmsg_flags = NLM_F_REQUEST;
  question.header.nlmsg_seq = ++diag.sequence;
  question.request.sdiag_family = static_cast<std::uint8_t>(own.ss_family);
  question.request.sdiag_protocol = IPPROTO_TCP;
  question.request.idiag_states = ~0u;
  auto& id = question.request.id;
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  put(own, id.idiag_sport, id.idiag_src);
  if (peer) put(*peer, id.idiag_dport, id.idiag_dst);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.fd, &question, sizeof question, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::unexpected(diag_failure(errno, "ask"));
  }
  // An answer left over from an earlier question that failed half way is passed over.
  while (true) {
    alignas(nlmsghdr) char answer[1024];
    const ssize_t n = ::recv(diag.fd, answer, sizeof answer, MSG_DONTWAIT);
    if (n < 0) return std::unexpected(diag_failure(errno, "answer"));
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(header, static_cast<unsigned>(n))) {
      return std::unexpected(TcpPeerFailure{false, "socket diagnostics: a short answer"});
    }
    if (header->nlmsg_seq != question.header.nlmsg_seq) continue;
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      return std::unexpected(diag_failure(-error->error, peer ? "the peer's socket" : "the listener"));
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return std::unexpected(TcpPeerFailure{false, "socket diagnostics: an answer of another kind"});
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    return DiagAnswer{.uid = found->idiag_uid, .state = found->idiag_state, .held = found->idiag_inode != 0};
  }
}

}  // namespace

std::expected<TcpPeer, TcpPeerFailure> tcp_peer(int socket_fd) {
  const auto ends = ends_of(socket_fd);
  if (!ends) return std::unexpected(ends.error());
  // The peer's socket is the one whose own address is our peer's and whose peer is us.
  const auto found = ask(ends->peer, &ends->own);
  if (!found) return std::unexpected(found.error());
  return TcpPeer{.uid = found->uid, .established = found->state == TCP_ESTABLISHED, .held = found->held};
}

std::optional<bool> listener_is_own(int socket_fd) {
  const auto ends = ends_of(socket_fd);
  if (!ends) return std::nullopt;
  // The listener itself, not the connection it took: that one names its owner only once it has been accepted
  // on some kernels, and is root's until then.
  const auto found = ask(ends->peer, nullptr);
  if (!found || found->state != TCP_LISTEN) return std::nullopt;
  return AllowedPeers{::geteuid(), true}.admit(found->uid);
}

std::optional<Address> address_of(std::string_view name) {
  Address address;
  address.value.sun_family = AF_UNIX;
  bool abstract = !name.empty() && name.front() == '\0';
  // A path needs room for its terminating NUL and may hold no other; an abstract name is counted by its length.
  if (abstract ? name.size() > sizeof address.value.sun_path
               : name.size() >= sizeof address.value.sun_path || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::memcpy(address.value.sun_path, name.data(), name.size());
  address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  return address;
}

SocketFile::SocketFile(SocketFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), dev_(other.dev_), ino_(other.ino_) {}

SocketFile& SocketFile::operator=(SocketFile&& other) noexcept {
  if (this != &other) {
    SocketFile old(std::move(*this));
    path_ = std::exchange(other.path_, {});
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

SocketFile::~SocketFile() {
  struct stat st {};
  if (!path_.empty() && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

std::expected<PathListener, ListenError> listen_on_path(const std::filesystem::path& path, int backlog) {
  auto failed = [](std::string why) { return std::unexpected(ListenError{ListenFailure::failed, std::move(why)}); };
  auto address = address_of(path.native());
  if (!address) {
    return failed(fmt::format(text::path_too_long, path.string(), sizeof(sockaddr_un::sun_path) - 1));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      return std::unexpected(ListenError{ListenFailure::in_the_way, fmt::format(text::in_the_way, path.string())});
    }
    // A socket of ours: replaced only when nobody answers on it.
    auto probe = stream_socket();
    if (!probe) return failed(std::move(probe.error()));
    if (::connect(probe->get(), address->get(), address->length) == 0) {
      return std::unexpected(ListenError{ListenFailure::in_use, fmt::format(text::in_use, path.string())});
    }
    // Refused: nobody listens any more. Gone: it went since it was looked at.
    if (errno != ECONNREFUSED && errno != ENOENT) return failed(errno_text(errno));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed(errno_text(errno));
  } else if (errno != ENOENT) {
    return failed(errno_text(errno));
  }

  // The folder is this user's alone, so what was just bound is what chmod reaches.
  auto fd = listen_at(*address, backlog, [&] { return ::chmod(path.c_str(), 0600); });
  if (!fd) return failed(std::move(fd.error()));
  PathListener listener{.fd = std::move(*fd), .file = {}};
  if (::lstat(path.c_str(), &st) == 0) {
    listener.file.path_ = path;
    listener.file.dev_ = st.st_dev;
    listener.file.ino_ = st.st_ino;
  }
  return listener;
}

std::expected<process::Fd, std::string> listen_abstract(std::string_view address, int backlog) {
  auto parsed = address_of(address);
  if (!parsed) return std::unexpected(fmt::format(text::path_too_long, address, sizeof(sockaddr_un::sun_path)));
  return listen_at(*parsed, backlog);
}

namespace {
std::expected<process::Fd, std::string> connect_with(std::string_view name, int flags) {
  auto address = address_of(name);
  if (!address) return std::unexpected(fmt::format(text::path_too_long, name, sizeof(sockaddr_un::sun_path) - 1));
  auto fd = stream_socket(flags);
  if (!fd) return fd;
  // A Unix stream connect completes or fails at once; a full queue is EAGAIN, not a wait.
  if (::connect(fd->get(), address->get(), address->length) != 0) return std::unexpected(errno_text(errno));
  return fd;
}
}  // namespace

std::expected<process::Fd, std::string> connect_to(std::string_view name) { return connect_with(name, 0); }

std::expected<process::Fd, std::string> connect_now(std::string_view name) {
  return connect_with(name, SOCK_NONBLOCK);
}

std::expected<std::optional<TakenClient>, boost::system::error_code> take_waiting(int listener,
                                                                                  const AllowedPeers& allowed,
                                                                                  const OnRefused& refused) {
  for (;;) {
    process::Fd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      int error = errno;
      if (accept_again(error)) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return std::optional<TakenClient>();
      return std::unexpected(boost::system::error_code(error, boost::system::system_category()));
    }
    auto peer = peer_credentials(fd.get());
    if (peer && allowed.admit(peer->uid)) return std::optional<TakenClient>(TakenClient{std::move(fd), *peer});
    fd.reset();
    if (refused) refused(peer ? RefusedPeer(peer->uid) : RefusedPeer(std::unexpected(std::move(peer.error()))));
  }
}

base::rt::Task<std::expected<LocalSocket, boost::system::error_code>> accept_admitted(LocalAcceptor& acceptor,
                                                                                       AllowedPeers allowed,
                                                                                       OnRefused refused) {
  for (;;) {
    // The wait is under way before the clients already there are taken: the reactor reports a listener's
    // readiness once, so a client arriving between the last look and a later wait would go unseen.
    auto [ready_tx, ready_rx] = base::rt::oneshot<boost::system::error_code>();
    acceptor.async_wait(LocalAcceptor::wait_read,
                        [ready = std::move(ready_tx)](boost::system::error_code ec) mutable { (void)ready.send(ec); });
    auto taken = take_waiting(acceptor.native_handle(), allowed, refused);
    if (!taken || *taken) {
      boost::system::error_code ignored;
      acceptor.cancel(ignored);
    }
    if (!taken) co_return std::unexpected(taken.error());
    if (*taken) {
      LocalSocket socket(acceptor.get_executor());
      boost::system::error_code ec;
      socket.assign(Local(), (*taken)->fd.get(), ec);
      if (ec) co_return std::unexpected(ec);
      (void)(*taken)->fd.release();
      co_return socket;
    }
    auto waited = co_await ready_rx.recv();
    if (waited && *waited && *waited != boost::asio::error::operation_aborted) co_return std::unexpected(*waited);
  }
}

}  // namespace platform::sockets
