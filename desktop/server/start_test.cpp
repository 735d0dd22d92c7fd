/*
 * Starts the server through serve_local, first with web UIs that must be refused and then with a
 * working one. A refused start has to give its exact error text in place of a port. The working
 * start is followed from the raised file limit, through one HTTP request, to the closed port after
 * cancellation.
 */
#include "desktop/server/start.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "base/rt/runtime.hpp"
#include "desktop/server/test_server.hpp"

namespace desktop::server {
namespace {

TEST(LocalServerStart, ABrokenUiBindsNothing) {
  base::rt::Runtime rt = base::rt::Runtime::multi_thread(2);
  const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>> cases = {
      {{{"assets/a.js", ""}}, "platform: missing index.html in embed — rebuild with: cmake --build --preset release "
                               "(the UI is embedded from web/)"},
      {{{"index.html", "<div></div>"}}, "platform: index.html has no #root mount point"},
      {{{"index.html", R"(<div id="root"></div><script src="./x.js"></script>)"}, {"x.js", ""}},
       "platform: index references missing embed assets (black-screen risk): ./x.js"},
  };
  for (const auto& [files, error] : cases) {
    testing::FixtureUi ui(files);
    LocalServerState s;
    s.web_ui = &ui.ui();
    base::rt::CancellationToken token;
    auto r = rt.block_on(serve_local(std::move(s), token, {}));
    // The outer result is block_on's; the inner one is serve_local's own and holds the port or the
    // error text.
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), error);
  }
}

TEST(LocalServerStart, ServesOnLoopbackUntilTheToken) {
  base::rt::Runtime rt = base::rt::Runtime::multi_thread(2);
  testing::FixtureUi ui(std::vector<std::pair<std::string, std::string>>{{"index.html", R"(<div id="root"></div>)"}});
  LocalServerState s;
  s.web_ui = &ui.ui();
  s.boot_token = "0123456789abcdef0123456789abcdef";
  base::rt::CancellationToken token;
  // The common soft limit of open files goes up to the hard one as the server starts.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlimit kept = files;
  // Lowering the soft limit first makes the raise visible, and min keeps it within the hard limit.
  // The limit belongs to the whole process, so the old values are put back after the check.
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  auto port = rt.block_on(serve_local(std::move(s), token, {}));
  ASSERT_TRUE(port && *port);
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(files.rlim_cur, files.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &kept);
  {
    // The client lives only in this block, so its connection is closed before the token is
    // cancelled.
    testing::RawClient client(**port);
    client.send(testing::request_text("GET", "/?boot=0123456789abcdef0123456789abcdef",
                                      "127.0.0.1:" + std::to_string(**port), "Connection: close\r\n"));
    auto res = client.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 303);
  }
  token.cancel();
  bool refused = false;
  // The listener may close a little after cancel returns, so the port is probed up to 200 times,
  // 10 ms apart, about two seconds of waiting in all.
  for (int i = 0; i < 200 && !refused; ++i) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect({boost::asio::ip::make_address("127.0.0.1"), **port}, ec);
    refused = static_cast<bool>(ec);
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace desktop::server
