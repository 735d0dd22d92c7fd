/*
 * Checks the bridge transport from its small pure parts up to a served connection. A token ties
 * the pieces together: its digest names the pipe, a client derives the same name from it to
 * connect, and the client's first line must carry it. The framing cases run over a real socket
 * pair, with a thread playing the peer. The last test forks to act as another user, so it runs
 * only as root.
 */
#include "edge-core/bridges/bridge_transport.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/rt/runtime.hpp"
#include "edge-core/bridges/mcp_bridge.hpp"
#include "platform/sockets.hpp"

namespace edge::personal_runtimes {
namespace {

namespace bt = bridge_transport;

TEST(BridgeTransport, TokensAreFreshUuidPairs) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string token = bt::new_bridge_token();
    // Two UUIDs of 32 hex digits each, written without dashes. This is asserted rather than
    // expected because the indexing below reaches up to position 48.
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    // Counting from 1: the version digit at 13 and 45, the variant digit at 17 and 49.
    EXPECT_EQ(token[12], '4');
    EXPECT_EQ(token[44], '4');
    // The top two bits of a UUID's variant digit are binary 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(token[16]), std::string::npos) << token;
    EXPECT_NE(std::string("89ab").find(token[48]), std::string::npos) << token;
    // The second member of insert's result is false for a duplicate, so a repeated token fails
    // here.
    EXPECT_TRUE(seen.insert(token).second);
  }
}

TEST(BridgeTransport, PipeNameIsTheTokensDigestPrefix) {
  // SHA-256 of "abc" begins ba7816bf8f01cfea414140de.
  EXPECT_EQ(bt::pipe_name("abc"), R"(\\.\pipe\velmor-mcp-ba7816bf8f01cfea414140de)");
  // 9 characters for the pipe prefix, 11 for "velmor-mcp-" and 24 hex digits of the digest make
  // 44.
  EXPECT_EQ(bt::pipe_name("abc").size(), 44u);
  EXPECT_EQ(bt::pipe_name("abc"), bt::pipe_name("abc"));
  EXPECT_NE(bt::pipe_name("abc"), bt::pipe_name("abd"));
}

TEST(BridgeTransport, TokenComparison) {
  struct Case {
    const char* presented;
    const char* expected;
    bool match;
  };
  // The unequal pairs cover one character short, one too many, a different last character and
  // nothing presented. A comparison that stopped at the shorter length would wrongly accept the
  // first two of these and the empty one.
  const Case cases[] = {
      {"0123abcd", "0123abcd", true}, {"", "", true},         {"0123abc", "0123abcd", false},
      {"0123abcde", "0123abcd", false}, {"0123abce", "0123abcd", false}, {"", "0123abcd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bt::token_matches(c.presented, c.expected), c.match) << c.presented << " vs " << c.expected;
  }
}

TEST(BridgeTransport, OneBridgePerName) {
  const std::string token = bt::new_bridge_token();
  auto first = bt::create_bridge_pipe(token);
  ASSERT_TRUE(first) << first.error().message;
  // The first pipe is still alive here and holds the name, which is what makes this attempt fail.
  auto second = bt::create_bridge_pipe(token);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, ProviderErrorCode::runtime_start_failed);
  EXPECT_TRUE(second.error().message.starts_with("create MCP bridge pipe failed: ")) << second.error().message;
  // The name is free again once the bridge is gone.
  { auto gone = std::move(*first); }
  EXPECT_TRUE(bt::create_bridge_pipe(token));
}

// Writes `bytes` into one end of a socket pair from a thread of its own, then closes it, and reads frames from
// the other end until the end of input or an error.
std::vector<std::string> frames_of(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Writing needs its own thread: the cases at the size limit may not fit the socket's buffer, and
  // a single thread would block in send with nobody reading. Capturing `bytes` by reference holds
  // because the thread is joined before this function returns.
  std::thread writer([fd = fds[1], &bytes] {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  auto runtime = base::rt::Runtime::current_thread();
  bt::Stream stream(runtime.context());
  // The stream owns this descriptor from here on and closes it; the writer closes the other one.
  stream.assign(boost::asio::local::stream_protocol(), fds[0]);
  auto read = runtime.block_on([&stream]() -> base::rt::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    bt::FrameReader reader(stream);
    for (;;) {
      auto frame = co_await bt::read_frame(reader);
      if (!frame) {
        // A refusal becomes the last entry of the list, so a case can state the frames and the
        // error that follows them in one comparison.
        out.push_back("error: " + frame.error());
        break;
      }
      // Two layers: the outer result carries an error, the inner optional is empty at the end of
      // input. An empty frame is a present, empty string and does not stop the loop.
      if (!*frame) break;
      out.push_back(std::move(**frame));
    }
    co_return out;
  });
  // The reader stops at a refused frame; the writer may still be blocked on the rest.
  stream.close();
  // Joining only works after the close above, which makes a blocked send fail and lets the thread
  // finish.
  writer.join();
  EXPECT_TRUE(read);
  return read ? *read : std::vector<std::string>{};
}

TEST(BridgeTransport, Frames) {
  const std::string at_limit(bt::kMaxFrameBytes, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {"a carriage return stays with its frame", "{\"a\":1}\r\n{}\n", {"{\"a\":1}\r", "{}"}},
      {"the last bytes without a line feed form a frame", "one\ntwo", {"one", "two"}},
      {"a close right after a line feed is the end of input", "one\n", {"one"}},
      {"empty frames are frames", "\n\n", {"", ""}},
      {"nothing at all", "", {}},
      {"invalid UTF-8 becomes U+FFFD", "a\xFF" "b\n", {"a\xEF\xBF\xBD" "b"}},
      {"a frame of exactly the limit passes", at_limit + "\nx\n", {at_limit, "x"}},
      {"one byte more is refused", at_limit + "a\nx\n", {"error: MCP frame exceeds the size limit"}},
      {"refused without waiting for its line feed", at_limit + at_limit, {"error: MCP frame exceeds the size limit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frames_of(c.bytes), c.frames);
  }
}

// A client of the bridge's abstract address, as `mcp-bridge` connects.
int connect_to(const std::string& token) {
  auto address = platform::sockets::abstract_address(bt::pipe_name(token));
  EXPECT_TRUE(address);
  auto fd = platform::sockets::connect_to(*address);
  // The descriptor is released to the caller, who must close it; -1 means that no connection was
  // made.
  return fd ? fd->release() : -1;
}

TEST(BridgeTransport, CancelledBeforeAClientCame) {
  const std::string token = bt::new_bridge_token();
  auto pipe = bt::create_bridge_pipe(token);
  ASSERT_TRUE(pipe);
  auto runtime = base::rt::Runtime::current_thread();
  base::rt::CancellationToken cancel;
  cancel.cancel();
  // The token is cancelled before serving starts, so no client comes and a null session context
  // will do.
  auto served = runtime.block_on(bt::serve_bridge_connection(std::move(*pipe), nullptr, token, cancel));
  ASSERT_TRUE(served);
  EXPECT_TRUE(*served);
  // The pipe went with the wait.
  EXPECT_EQ(connect_to(token), -1);
}

TEST(BridgeTransport, OneClientOfThisUserOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const std::string token = bt::new_bridge_token();
  auto pipe = bt::create_bridge_pipe(token);
  ASSERT_TRUE(pipe);
  // The bridge has to make progress while this thread blocks in waitpid and recv, so it runs on a
  // worker thread.
  auto runtime = base::rt::Runtime::multi_thread(1);
  base::rt::CancellationToken cancel;
  auto served = runtime.spawn([pipe = std::move(*pipe), token, cancel]() mutable {
    return bt::serve_bridge_connection(std::move(pipe), std::make_shared<mcp_bridge::BridgeSessionContext>(), token,
                                       cancel);
  });

  // A stranger reaches the abstract name, and is closed before anything is read.
  pid_t stranger = ::fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    // Each exit code tells the parent what happened: 3 for no change of user, 2 for no connection,
    // 1 for a byte, a timeout or an error, 0 for an orderly close. _exit keeps the child from
    // running the test program's own exit handlers.
    if (::setuid(65534) != 0) ::_exit(3);
    int fd = connect_to(token);
    if (fd < 0) ::_exit(2);
    // With this limit, a bridge that kept the stranger's connection open would fail the test after
    // five seconds instead of hanging it.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    ::_exit(::recv(fd, &byte, 1, 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(stranger, &status, 0), stranger);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The bridge's one connection is still there for its own client.
  int fd = connect_to(token);
  ASSERT_GE(fd, 0);
  // The token line and the first request travel in one send, so the bridge has to split them at
  // the line feed.
  const std::string hello = R"({"token":")" + token + "\"}\n" + R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + "\n";
  ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  std::string reply;
  // Reads byte by byte up to the line feed. A close or an error ends the loop early, and the
  // comparison then shows the partial reply.
  for (char c; reply.find('\n') == std::string::npos && ::recv(fd, &c, 1, 0) == 1;) reply += c;
  EXPECT_EQ(reply, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  // Nobody else gets in, with the right token or not.
  EXPECT_EQ(connect_to(token), -1);

  ::close(fd);
  auto ended = runtime.block_on(served.join());
  // Three layers: the runtime's result, the joined task's, and below them the bridge's own, which
  // counts a client's close as a normal end.
  ASSERT_TRUE(ended && *ended);
  EXPECT_TRUE(**ended);
}

}  // namespace
}  // namespace edge::personal_runtimes
