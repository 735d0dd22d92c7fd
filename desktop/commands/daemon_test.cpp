/*
 * Measures the reply limit against a scripted service on a real socket. One request meets silence
 * and must give up; the other gets its answer later than the limit and must still receive it.
 */
#include "desktop/commands/daemon.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/json/record.hpp"
#include "base/rt/runtime.hpp"
#include "platform/sockets.hpp"
#include "tests/support/daemon_peer.hpp"
#include "tests/support/desktop_account.hpp"

namespace desktop::commands {
namespace {

using namespace std::chrono_literals;
// The configuration, the socket name and the peer all use this key, so the desktop finds the peer.
constexpr std::string_view kKey = "daemon-test-node-key";

// Real time: a 3-second limit and a reply after 4 seconds.
TEST(DaemonRequest, OnlyStatusPauseAndResumeAreBoundedByThreeSeconds) {
  test_support::DesktopAccount account;
  edge::config::NodeConfig config;
  config.settings.node_key = std::string(kKey);
  account.write_config(config);
  auto state = account.start();
  ASSERT_TRUE(state);
  auto socket = platform::sockets::socket_path(edge::ipc::pipe_name(kKey)).value();
  test_support::DaemonPeer peer(socket, std::string(kKey),
                                {R"({"silent":true})", R"({"delay":4,"body":{"ok":true,"result":{"drained":true}}})"});
  // The peer must be listening first, or the request would fail to connect instead of timing out.
  ASSERT_TRUE(peer.ready());
  auto runtime = base::rt::Runtime::multi_thread(2);

  auto started = std::chrono::steady_clock::now();
  auto status = runtime.block_on(daemon_request(*state, edge::ipc::request::Status{})).value();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(status, std::unexpected(std::string(text::kDaemonTimedOut)));
  EXPECT_GE(took, 3s);
  // The upper bound shows that the limit ended the wait.
  EXPECT_LT(took, 4s);

  started = std::chrono::steady_clock::now();
  auto drained = runtime.block_on(daemon_request(*state, edge::ipc::request::Drain{})).value();
  // The reply comes after 4 seconds, past the 3-second limit, so a success proves that `drain` has
  // none.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
  ASSERT_TRUE(drained) << drained.error();
  EXPECT_EQ(base::json::write(*drained).value(), R"({"drained":true})");
}

}  // namespace
}  // namespace desktop::commands
