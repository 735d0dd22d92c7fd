/*
 * Exercises the local socket functions against the real kernel: pipe names become paths or
 * abstract addresses, private folders are created or refused, listeners are set up, and clients
 * are let in or turned away. Both ends of a connection mostly live in this one process, which
 * works without threads because a connect completes as soon as the listener's queue holds it.
 * Tests that need a second user switch to it as root and are skipped otherwise. Process-wide state
 * such as the umask or an environment variable is put back before the first assertion that could
 * leave the test early.
 */
#include "platform/sockets.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/other_user.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform::sockets {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

// Uses lstat, so a link reports its own mode and not its target's. The mask 07777 keeps the set-id
// and sticky bits, so a folder with one of them set does not compare equal to 0700. If lstat
// fails, the zeroed struct makes the result 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(SocketPath, MapsPipeNamesIntoTheFolder) {
  struct Case {
    std::string pipe;
    std::optional<std::string> file;  // none: refused
  };
  // The entry with a NUL gives its length, 12 (nine for the prefix, then a, NUL, b), because a
  // plain C string would end at the NUL and turn into the valid name "a". The 200-character name
  // is too long for the 108 bytes of a Linux socket path.
  const Case cases[] = {
      {R"(\\.\pipe\velmor-edge-0123456789abcdef01234567)", "velmor-edge-0123456789abcdef01234567"},
      {R"(\\.\pipe\velmor-mcp-abc)", "velmor-mcp-abc"},
      {R"(\\.\pipe\)", std::nullopt},
      {R"(\\.\pipe\..)", std::nullopt},
      {R"(\\.\pipe\.)", std::nullopt},
      {R"(\\.\pipe\a/b)", std::nullopt},
      {R"(\\.\pipe\..\..\etc)", std::nullopt},
      {R"(\\.\pipe\a\b)", std::nullopt},
      {std::string("\\\\.\\pipe\\a\0b", 12), std::nullopt},
      {"velmor-edge-abc", std::nullopt},
      {"/tmp/velmor-edge-abc", std::nullopt},
      {R"(\\.\PIPE\velmor)", std::nullopt},
      {R"(\\.\pipe\)" + std::string(200, 'x'), std::nullopt},
  };
  // The folder need not exist: socket_path_in does not check it, it just joins and validates text.
  const fs::path dir = "/run/user/1000/velmor";
  for (const auto& c : cases) {
    auto got = socket_path_in(dir, c.pipe);
    if (c.file) {
      // The streamed error() is evaluated only when the assertion fails, which matters because an
      // expected that holds a value has no error to read.
      ASSERT_TRUE(got.has_value()) << c.pipe << ": " << got.error();
      EXPECT_EQ(*got, dir / *c.file);
    } else {
      EXPECT_FALSE(got.has_value()) << c.pipe;
    }
  }
  auto err = socket_path_in(dir, "velmor-edge-abc");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(), "not a valid pipe name: velmor-edge-abc");
}

TEST(AbstractAddress, IsANulByteAndTheLastComponent) {
  auto got = abstract_address(R"(\\.\pipe\velmor-mcp-0123456789abcdef01234567)");
  ASSERT_TRUE(got.has_value()) << got.error();
  // The length 36 is one NUL, 11 characters of "velmor-mcp-" and 24 hex digits; without it the
  // string would end at its first byte and be empty.
  EXPECT_EQ(*got, std::string("\0velmor-mcp-0123456789abcdef01234567", 36));
  for (std::string bad : {std::string(R"(\\.\pipe\a/b)"), std::string("velmor-mcp-abc"),
                          R"(\\.\pipe\)" + std::string(120, 'x')}) {
    EXPECT_FALSE(abstract_address(bad).has_value()) << bad;
  }
}

TEST(PrivateDir, CreatesAMissingFolderOwnerOnly) {
  TempDir tmp;
  // With this umask a plain mkdir with 0700 would leave mode 0000, so the 0700 expected below
  // cannot come from the mode argument alone. The old mask returns before any assertion, as it
  // applies to the whole process.
  mode_t old = ::umask(0777);  // a strict umask must not leave the folder unusable
  auto got = ensure_private_dir(tmp.path() / "velmor");
  ::umask(old);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(mode_of(*got), 0700u);
  // Accepted again once it exists.
  EXPECT_TRUE(ensure_private_dir(tmp.path() / "velmor").has_value());
}

TEST(PrivateDir, RefusesFoldersOthersCouldReachOrReplace) {
  TempDir tmp;
  const fs::path open_dir = tmp.path() / "open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  // mkdir's mode is cut by the umask, while chmod sets exactly the 0755 that the expected message
  // quotes.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  const fs::path real = tmp.path() / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  const fs::path link = tmp.path() / "link";
  // The link leads to a folder that would itself be accepted, so the refusal must come from the
  // link.
  fs::create_directory_symlink(real, link);
  const fs::path file = tmp.path() / "file";
  { FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }

  struct Case {
    fs::path dir;
    std::string error;
  };
  const Case cases[] = {
      {open_dir, "socket folder " + open_dir.string() + " has mode 0755; it must be 0700"},
      {link, "socket folder " + link.string() + " is not a real folder"},
      {file, "socket folder " + file.string() + " is not a real folder"},
  };
  for (const auto& c : cases) {
    auto got = ensure_private_dir(c.dir);
    ASSERT_FALSE(got.has_value()) << c.dir;
    EXPECT_EQ(got.error(), c.error);
  }

  // The parent "no" does not exist, and a missing parent is reported as an error instead of being
  // created along the way.
  auto missing_parent = ensure_private_dir(tmp.path() / "no" / "velmor");
  ASSERT_FALSE(missing_parent.has_value());
  EXPECT_TRUE(missing_parent.error().starts_with("cannot create socket folder ")) << missing_parent.error();
}

TEST(PrivateDir, RefusesAFolderOfAnotherUser) {
  TempDir tmp;
  fs::path dir;
  uid_t other = 0;
  // Root can give a folder away, so it makes one that differs in its owner alone. Any other user
  // cannot chown, and takes "/" instead, where `other` stays 0 for root.
  if (::geteuid() == 0) {
    dir = tmp.path() / "theirs";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    other = 65534;
    ASSERT_EQ(::chown(dir.c_str(), other, static_cast<gid_t>(-1)), 0);
  } else {
    dir = "/";  // owned by root
  }
  auto got = ensure_private_dir(dir);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "socket folder " + dir.string() + " belongs to uid " + std::to_string(other) +
                             ", not to this user (uid " + std::to_string(::geteuid()) + ")");
}

TEST(RuntimeDir, UsesTheRuntimeFolderOfTheSession) {
  TempDir tmp;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv. An
  // unset variable is remembered as none, so it is unset again and not left empty.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  auto got = socket_path(R"(\\.\pipe\velmor-edge-abc)");
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, tmp.path() / "velmor" / "velmor-edge-abc");
  EXPECT_EQ(mode_of(tmp.path() / "velmor"), 0700u);
}

TEST(Sid, UnixUserForm) {
  EXPECT_EQ(sid_for_uid(1000), "S-1-22-1-1000");
  EXPECT_EQ(current_user_sid(), "S-1-22-1-" + std::to_string(::geteuid()));
  struct Case {
    const char* sid;
    std::optional<uid_t> uid;
  };
  // 4294967294 is the largest uid accepted. 4294967296 is 2^32 and would wrap to 0, root's uid, if
  // it were cut to 32 bits. Leading zeros and signs are refused, so a uid has a single spelling.
  const Case cases[] = {
      {"S-1-22-1-0", 0},
      {"S-1-22-1-1000", 1000},
      {"S-1-22-1-4294967294", 4294967294u},
      {"S-1-22-1-4294967295", std::nullopt},  // (uid_t)-1 names nobody
      {"S-1-22-1-4294967296", std::nullopt},
      {"S-1-22-1-", std::nullopt},
      {"S-1-22-1-01000", std::nullopt},
      {"S-1-22-1-+1", std::nullopt},
      {"S-1-22-1-10x", std::nullopt},
      {"S-1-22-2-1000", std::nullopt},
      {"S-1-5-21-1-2-3-1001", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uid_from_sid(c.sid), c.uid) << c.sid;
  }
}

TEST(Sockets, RealSocketAtTheMappedPathReportsItsPeer) {
  TempDir tmp;
  auto dir = ensure_private_dir(tmp.path() / "velmor");
  ASSERT_TRUE(dir.has_value()) << dir.error();
  auto path = socket_path_in(*dir, R"(\\.\pipe\velmor-edge-0123456789abcdef01234567)");
  ASSERT_TRUE(path.has_value()) << path.error();

  auto server = listen_on_path(*path, 1);
  ASSERT_TRUE(server.has_value()) << server.error().text;
  auto client = connect_to(path->native());
  ASSERT_TRUE(client.has_value()) << client.error();
  // The client is already queued when connect_to returns, so take_waiting finds it without
  // waiting.
  auto accepted = take_waiting(server->fd.get(), {.uid = ::geteuid()}, {});
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  ASSERT_TRUE(accepted->has_value());

  auto uid = peer_uid((*accepted)->fd.get());
  ASSERT_TRUE(uid.has_value()) << uid.error();
  EXPECT_EQ(*uid, ::geteuid());
  // The client was made by this same process, so the kernel reports our own pid.
  EXPECT_EQ((*accepted)->peer.pid, ::getpid());
  EXPECT_FALSE(peer_uid(-1).has_value());
  // Nobody else waits.
  auto none = take_waiting(server->fd.get(), {.uid = ::geteuid()}, {});
  // Two layers: the outer value says that accept did not fail, the empty inner one that no client
  // was waiting.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(ListenOnPath, ReplacesOnlyADeadSocketOfItsOwn) {
  TempDir tmp;
  auto dir = ensure_private_dir(tmp.path() / "velmor");
  ASSERT_TRUE(dir.has_value()) << dir.error();
  const fs::path path = *dir / "endpoint";

  // Left by a listener that ended without removing it: taken over, owner-only.
  {
    // bind creates the socket file and closing the descriptor does not remove it. As listen is
    // never called, a connection to it is refused, just as after a listener that died.
    auto left = address_of(path.native());
    ASSERT_TRUE(left);
    process::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(::bind(fd.get(), left->get(), left->length), 0) << std::strerror(errno);
  }
  auto first = listen_on_path(path, 4);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(mode_of(path), 0600u);

  // Alive: left alone.
  auto second = listen_on_path(path, 4);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, ListenFailure::in_use);
  // Nobody accepts here, so connections stay queued. The backlog of 4 leaves room; with a full
  // queue this blocking connect would wait.
  EXPECT_TRUE(connect_to(path.native()).has_value());

  // The first listener's file goes with it ...
  first->file = SocketFile();
  // Assigning an empty SocketFile drops the old one and removes its file. first->fd is still open,
  // so the removal does not depend on closing the socket.
  EXPECT_FALSE(fs::exists(path));
  // ... unless another listener has taken the path over since.
  auto third = listen_on_path(path, 4);
  ASSERT_TRUE(third.has_value()) << third.error().text;
  // Frees the path behind the third listener's back, so the fourth binds a new file there. The
  // path is the same for both; the device and inode numbers kept in SocketFile tell them apart.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto fourth = listen_on_path(path, 4);
  ASSERT_TRUE(fourth.has_value()) << fourth.error().text;
  third->file = SocketFile();
  // Succeeds only if the fourth listener's file survived, since the third one's was unlinked and
  // can no longer be reached by path.
  EXPECT_TRUE(connect_to(path.native()).has_value());
  fourth->file = SocketFile();
  EXPECT_FALSE(fs::exists(path));

  // Anything else in its place is never removed, and a link is not followed.
  const fs::path target = tmp.path() / "target";
  // The target does not exist, so finding it afterwards would show that something was created
  // through the link.
  fs::create_symlink(target, path);
  auto linked = listen_on_path(path, 4);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().kind, ListenFailure::in_the_way);
  EXPECT_EQ(linked.error().text, path.string() + " exists and is not a socket of this user");
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_FALSE(fs::exists(target));
  fs::remove(path);
  { FILE* f = std::fopen(path.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  auto file = listen_on_path(path, 4);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind, ListenFailure::in_the_way);
  EXPECT_TRUE(fs::is_regular_file(path));
}

TEST(ListenAbstract, TheFirstListenerHoldsTheName) {
  // The pid keeps test runs in the same network namespace from competing for one abstract name.
  auto address = abstract_address(R"(\\.\pipe\velmor-test-)" + std::to_string(::getpid()));
  ASSERT_TRUE(address.has_value()) << address.error();
  EXPECT_FALSE(connect_to(*address).has_value());
  auto first = listen_abstract(*address, 4);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(listen_abstract(*address, 4).has_value());
  EXPECT_TRUE(connect_to(*address).has_value());
  first->reset();
  // An abstract name has no file to clean up: it vanishes with the socket that bound it.
  EXPECT_FALSE(connect_to(*address).has_value());
}

TEST(TakeWaiting, ClosesPeersItDoesNotAdmitBeforeReadingAndGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  auto address = abstract_address(R"(\\.\pipe\velmor-admit-)" + std::to_string(::getpid()));
  ASSERT_TRUE(address.has_value());
  auto listener = listen_abstract(*address, 4);
  ASSERT_TRUE(listener.has_value()) << listener.error();

  pid_t stranger = ::fork();
  ASSERT_GE(stranger, 0);
  // The child leaves through _exit so that it does not run the test program's own exit handlers.
  // Its status tells the parent what happened: 3 for setuid, 2 for connect, 1 for a read that was
  // not a clean end, 0 for the expected close.
  if (stranger == 0) {
    if (::setuid(65534) != 0) ::_exit(3);
    auto fd = connect_to(*address);
    if (!fd) ::_exit(2);
    // Closed by the server without a byte: the read sees the end.
    char byte;
    ::_exit(::recv(fd->get(), &byte, 1, 0) == 0 ? 0 : 1);
  }
  // The stranger is in the queue before our own client.
  for (int i = 0; i < 200; ++i) {
    // poll sees the queued client without taking it. It waits at most about two seconds (200 times
    // 10 ms); if the stranger never comes, the check on the number of refusals fails.
    pollfd p{listener->get(), POLLIN, 0};
    if (::poll(&p, 1, 10) == 1) break;
  }
  auto own = connect_to(*address);
  ASSERT_TRUE(own.has_value()) << own.error();

  std::vector<RefusedPeer> refused;
  // One call has to refuse the stranger and still return our own client, which is second in the
  // queue.
  auto taken = take_waiting(listener->get(), {.uid = ::geteuid()}, [&](const RefusedPeer& p) { refused.push_back(p); });
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ((*taken)->peer.pid, ::getpid());
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_TRUE(refused[0].has_value());
  EXPECT_EQ(*refused[0], 65534u);
  int status = 0;
  // Reaped after take_waiting, because the child's recv blocks until the server closes its
  // connection.
  ASSERT_EQ(::waitpid(stranger, &status, 0), stranger);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Root is let in only where the rule says so.
  EXPECT_TRUE((AllowedPeers{.uid = 1000, .root_too = true}.admit(0)));
  EXPECT_FALSE((AllowedPeers{.uid = 1000}.admit(0)));
  EXPECT_TRUE((AllowedPeers{.uid = 1000}.admit(1000)));
}

// A TCP socket on 127.0.0.1, opened as `owner`'s; with `port`, connected there, else listening on a port of its own.
int tcp_socket_as(uid_t owner, std::optional<std::uint16_t> port = std::nullopt) {
  // Just the socket call runs as `owner`: a socket belongs to the user that made it, so bind,
  // listen and connect can follow as the test's own user.
  const int fd = test_support::opened_as(owner, [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  EXPECT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which port_of reads back.
  at.sin_port = htons(port.value_or(0));
  if (port) {
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  } else {
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in at{};
  socklen_t size = sizeof at;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size), 0);
  return ntohs(at.sin_port);
}

TEST(TcpPeers, TheKernelNamesTheUserAtTheOtherEnd) {
  if (!test_support::can_play_stranger()) GTEST_SKIP() << "acting as another user needs root";
  const uid_t me = ::geteuid();
  for (const uid_t listener_owner : {me, test_support::kStranger}) {
    for (const uid_t client_owner : {me, test_support::kStranger}) {
      SCOPED_TRACE(testing::Message() << "listener " << listener_owner << ", client " << client_owner);
      const int listener = tcp_socket_as(listener_owner);
      const int client = tcp_socket_as(client_owner, port_of(listener));
      // Before the listener takes the connection in, and after.
      EXPECT_EQ(listener_is_own(client), listener_owner == me);
      // The connection was complete before this accept, waiting in the listener's queue, so the
      // client could already ask about the listener. A result of none would equal neither true nor
      // false and fail the comparison.
      const int taken = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(taken, 0);
      EXPECT_EQ(listener_is_own(client), listener_owner == me);
      const auto peer = tcp_peer(taken);
      ASSERT_TRUE(peer.has_value()) << peer.error().text;
      EXPECT_EQ(peer->uid, client_owner);
      EXPECT_TRUE(peer->established);
      EXPECT_TRUE(peer->held);
      // A client that has gone is held by none.
      ::close(client);
      const auto gone = tcp_peer(taken);
      // The kernel may still list the closed client's socket while the connection winds down, or
      // may have dropped it; both outcomes are accepted. The first test also keeps `held` from
      // being read when there is no value.
      EXPECT_TRUE(!gone.has_value() || !gone->held);
      ::close(taken);
      ::close(listener);
    }
  }
  // A socket that is no connection says so, and no listener is anyone's.
  const int listener = tcp_socket_as(me);
  EXPECT_FALSE(tcp_peer(listener).has_value());
  // The answer is none and not false, so "cannot tell" stays distinct from "belongs to somebody
  // else".
  EXPECT_EQ(listener_is_own(listener), std::nullopt);
  ::close(listener);
}

}  // namespace
}  // namespace platform::sockets
