/*
 * Checks the frame's exact bytes and its length bound over a real pair of connected Unix sockets.
 * The first test reads the raw bytes from the far end, and the second runs a writer and read_frame
 * against each other.
 */
#include "edge-core/ipc/socket_frame.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "base/rt/runtime.hpp"

namespace edge::ipc {
namespace {

using namespace std::chrono_literals;
namespace sockets = platform::sockets;

// Both ends of a connected pair on `runtime`.
struct Pair {
  sockets::LocalSocket a;
  sockets::LocalSocket b;
  explicit Pair(base::rt::Runtime& runtime) : a(runtime.context()), b(runtime.context()) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // From here the socket object owns the descriptor and closes it.
    a.assign(sockets::Local(), fds[0]);
    b.assign(sockets::Local(), fds[1]);
  }
};

TEST(Frame, IsALittleEndianLengthThenTheBytes) {
  auto runtime = base::rt::Runtime::current_thread();
  Pair pair(runtime);
  auto written = runtime.block_on(write_frame(pair.a, "{\"ok\":true}"));
  ASSERT_TRUE(written && *written);
  std::string wire(15, '\0');
  // 15 is 4 length bytes plus 11 of JSON. MSG_DONTWAIT makes a missing frame fail the test instead
  // of hanging it.
  ASSERT_EQ(::recv(pair.b.native_handle(), wire.data(), wire.size(), MSG_DONTWAIT), 15);
  EXPECT_EQ(wire, std::string("\x0b\0\0\0{\"ok\":true}", 15));
}

TEST(Frame, ARequestIsBoundedAndAReplyIsNot) {
  auto runtime = base::rt::Runtime::multi_thread(2);
  const std::string large(max_request_bytes + 1, 'x');
  for (bool bounded : {false, true}) {
    Pair pair(runtime);
    auto writing = runtime.spawn(write_frame(pair.a, large));
    auto read = runtime.block_on(
        read_frame(pair.b, bounded ? std::optional<std::uint32_t>(max_request_bytes) : std::nullopt, 5s));
    ASSERT_TRUE(read.has_value());
    if (bounded) {
      EXPECT_EQ(read->error(), "invalid IPC message length");
      // The refused body stays unread, so the writer could wait on a full socket buffer forever;
      // closing this end makes its write fail and lets the join return.
      pair.b.close();
    } else {
      ASSERT_TRUE(read->has_value()) << read->error();
      EXPECT_EQ(**read, large);
    }
    (void)runtime.block_on(writing.join());
  }
}

}  // namespace
}  // namespace edge::ipc
