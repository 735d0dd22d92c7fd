/*
 * Runs the client against real local sockets in a temporary runtime folder. A scripted peer plays
 * the daemon for the reply checks, while the other tests leave the socket absent, abandoned or
 * full and expect the connect to fail without waiting. Each call goes through one helper that
 * blocks on the coroutine and returns its plain outcome.
 */
#include "edge-core/ipc/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/rt/runtime.hpp"
#include "platform/sockets.hpp"
#include "tests/support/daemon_peer.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace edge::ipc {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using test_support::ScopedEnv;
using test_support::TempDir;

constexpr std::string_view kKey = "client-test-node-key";

// `runtime` is initialised from `dir`, so `dir` must be declared first; it is also destroyed last,
// after the environment guard. The socket path is derived like the client's own, from the node key
// and the folder in the environment, so both sides meet at the same file.
struct Folder {
  TempDir dir;
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().c_str()};
  std::filesystem::path socket() const { return platform::sockets::socket_path(pipe_name(kKey)).value(); }
};

// Two layers can fail: the outer one when the runtime did not finish the task, reported here as
// "not run", and the inner one with the client's own text, which the tests compare.
std::expected<Value, std::string> send(base::rt::Runtime& runtime, std::string_view key = kKey) {
  auto got = runtime.block_on(send_request(std::string(key), request::Status{}));
  EXPECT_TRUE(got);
  return got ? std::move(*got) : std::unexpected(std::string("not run"));
}

Value json(std::string_view text) { return base::json::read<Value>(text).value(); }

TEST(SendRequest, ReadsOnlyAWellFormedSignedAnswerToItsOwnRequest) {
  struct Case {
    const char* name;
    std::string peer;
    std::expected<Value, std::string> want;
  };
  // `ok` counts only as the boolean true, so "true" beside an error text yields that text, and 1
  // without one yields the general failure.
  std::vector<Case> cases = {
      {"result", R"({"body":{"ok":true,"result":{"paused":false,"services":[]}}})",
       json(R"({"paused":false,"services":[]})")},
      {"no result is null", R"({"body":{"ok":true}})", Value()},
      {"false is a value", R"({"body":{"ok":true,"result":false}})", Value(false)},
      {"the service's error", R"({"body":{"ok":false,"error":"service not found"}})",
       std::unexpected("service not found")},
      {"ok as a string", R"({"body":{"ok":"true","error":"refused"}})", std::unexpected("refused")},
      {"ok as a number", R"({"body":{"ok":1}})", std::unexpected("daemon request failed")},
      {"error not a string", R"({"body":{"ok":false,"error":7}})", std::unexpected("daemon request failed")},
      {"body an array", R"({"body":[true]})", std::unexpected("daemon request failed")},
      {"body a string", R"({"body":"ok"})", std::unexpected("daemon request failed")},
      {"body null", R"({"body":null})", std::unexpected("daemon request failed")},
      {"another key", R"({"key":"other"})", std::unexpected("invalid IPC response authentication")},
      {"another nonce", R"({"nonce":"other"})", std::unexpected("IPC response version/nonce mismatch")},
      {"version 2", R"({"version":2})", std::unexpected("IPC response version/nonce mismatch")},
      {"length 0", R"({"length":0})", std::unexpected("invalid IPC response length")},
      {"length over 1 MiB", R"({"length":1048577})", std::unexpected("invalid IPC response length")},
      {"white space after the reply", R"({"trailing":" \n"})", Value()},
      {"closed without a byte", R"({"close":"before_length"})",
       std::unexpected("read IPC response length failed: unexpected end of file")},
      {"closed after the length", R"({"close":"after_length"})",
       std::unexpected("read IPC response failed: early eof")},
  };
  Folder folder;
  std::vector<std::string> peer_cases;
  // The peer answers in list order and each send opens one connection, so the sends below must
  // follow the same order as this list.
  for (const auto& c : cases) peer_cases.push_back(c.peer);
  // Beside the table: exactly 1 MiB, and text after the value.
  peer_cases.push_back(R"({"pad_to":1048576})");
  peer_cases.push_back(R"({"trailing":"x"})");
  test_support::DaemonPeer peer(folder.socket(), std::string(kKey), peer_cases);
  ASSERT_TRUE(peer.ready());

  auto runtime = base::rt::Runtime::multi_thread(2);
  for (const auto& c : cases) EXPECT_EQ(send(runtime), c.want) << c.name;

  auto full = send(runtime);
  ASSERT_TRUE(full) << full.error();
  ASSERT_TRUE(full->is_string());
  // Of the 1048576 bytes of the frame, fewer than 576 may go to the envelope around the padding.
  EXPECT_GT(full->as_string().size(), 1048000u);
  EXPECT_EQ(full->as_string().find_first_not_of('x'), std::string::npos);

  auto trailing = send(runtime);
  ASSERT_FALSE(trailing);
  // The column depends on the length of the reply, so only the text before it is compared.
  EXPECT_TRUE(trailing.error().starts_with("invalid IPC response: trailing characters at line 1 column "))
      << trailing.error();
}

TEST(SendRequest, FailsAtOnceWithoutAListener) {
  Folder folder;
  auto runtime = base::rt::Runtime::multi_thread(1);
  const auto started = std::chrono::steady_clock::now();
  // No socket at all, and an empty node key: a name all the same, and nobody there.
  for (std::string_view key : {kKey, std::string_view()}) {
    EXPECT_EQ(send(runtime, key), std::unexpected(std::string("connect to Velmor runtime service failed: "
                                                              "No such file or directory")));
  }
  // A socket file that nobody listens on any more.
  {
    auto listener = platform::sockets::listen_on_path(folder.socket(), 1);
    ASSERT_TRUE(listener);
    platform::process::Fd keep = std::move(listener->fd);
    auto leftover = std::move(listener->file);
    // Closing the descriptor while the file stays turns "No such file or directory" into
    // "Connection refused".
    keep.reset();
    EXPECT_EQ(send(runtime), std::unexpected(std::string("connect to Velmor runtime service failed: "
                                                         "Connection refused")));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(SendRequest, AFullQueueFailsAtOnceInsteadOfWaiting) {
  Folder folder;
  // Listening, never accepting, with a queue of one: once it is full a connect would block.
  auto listener = platform::sockets::listen_on_path(folder.socket(), 0);
  ASSERT_TRUE(listener);
  std::vector<platform::process::Fd> queued;
  for (int i = 0; i < 8; ++i) {
    auto fd = platform::sockets::connect_now(folder.socket().native());
    // The loop ends at the first failed connect, which shows that the queue is full; eight tries
    // are more than the queue takes.
    if (!fd) break;
    queued.push_back(std::move(*fd));
  }
  auto runtime = base::rt::Runtime::multi_thread(1);
  const auto started = std::chrono::steady_clock::now();
  auto got = send(runtime);
  ASSERT_FALSE(got);
  // The text of EAGAIN, which a non-blocking connect to a local socket gives when the queue is
  // full.
  EXPECT_EQ(got.error(), "connect to Velmor runtime service failed: Resource temporarily unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace edge::ipc
