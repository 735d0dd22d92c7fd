#include "desktop/server/boot_script.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "desktop/records/inputs.hpp"
#include "desktop/server/extract.hpp"
#include "desktop/server/guards.hpp"
#include "desktop/server/routes.hpp"
#include "desktop/server/test_server.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/peer_process.hpp"

namespace desktop::server {
namespace {

TEST(DesktopBootScript, BootObjectIsJsonWithTheServerUrlAsConfigured) {
  LocalServerState s;
  s.generated_frame_origin = "http://localhost:1";
  // The value holds quotes, a backslash and a non-ASCII letter: the expected tail escapes the
  // first two and leaves "é" as it is.
  s.api_base = "https://a.example/\"q\"\\é/";
  s.display_session = "wayland";
  const auto js = desktop_boot_js(s);
  const std::string tail = R"(,"generatedFrameOrigin":"http://localhost:1","serverUrl":"https://a.example/\"q\"\\é/"};)";
  const auto end = js.find(";\n");
  ASSERT_NE(end, std::string::npos);
  // The +1 keeps the semicolon; the +2 further down skips it and the line break to reach the
  // handlers.
  EXPECT_TRUE(js.substr(0, end + 1).ends_with(tail)) << js.substr(0, end + 1);
  EXPECT_TRUE(js.starts_with(R"(window.__VELMOR_DESKTOP__={"capabilities":{"approvals":false,)"));
  EXPECT_NE(js.find(R"(},"connectPath":"/edge-connect","displaySession":"wayland","edgeBase":"/edge",)"),
            std::string::npos);
  // The handler script follows the line break and runs at once.
  EXPECT_TRUE(js.substr(end + 2).starts_with("(function () {"));
  EXPECT_TRUE(js.ends_with("})();\n"));
}

// What reached the stand-ins of the two open routes: the path, the URL and whether the boot cookie came along.
struct Posts {
  // Guards `seen`, as requests may be handled on different threads.
  std::mutex mutex;
  base::json::Array seen;
};

// The handlers capture the shared pointer by value, so the record lives as long as the routes that
// write to it.
Router recording_routes(std::shared_ptr<Posts> posts) {
  Router r;
  for (std::string path : {"/edge/open-external", "/edge/open-generated-file"}) {
    r.route("POST", path, [posts, path](Request& req) -> base::rt::Task<Response> {
      auto body = co_await extract::json<records::OpenExternalBody>(req);
      if (!body) co_return Response::rejection(body.error());
      const bool cookie = has_boot_cookie(req.state<LocalServerState>(), req);
      // Locked after the last co_await: a mutex must be released by the thread that took it, and a
      // suspended coroutine may resume on another.
      std::lock_guard lock(posts->mutex);
      posts->seen.push_back(base::json::Value(base::json::Array{path, body->url, cookie}));
      co_return Response::empty(204);
    });
  }
  r.route("GET", "/__test/posts", [posts](Request&) -> base::rt::Task<Response> {
    std::lock_guard lock(posts->mutex);
    Response res = Response::text(200, base::json::to_string(base::json::Value(posts->seen)));
    co_return res;
  });
  r.route("GET", "/__test/frame", [](Request&) -> base::rt::Task<Response> {
    co_return Response::html(200, "<!DOCTYPE html><html><head><title>frame</title></head><body>frame</body></html>");
  });
  return r;
}

TEST(DesktopBootScript, InChromium) {
  const std::string dir = std::string(VELMOR_SOURCE_DIR) + "/tests/support/browser/";
  auto installed = test_support::run_peer({"bash", dir + "install_puppeteer.sh", "boot script browser test"});
  ASSERT_TRUE(installed);
  // Exit code 77 means that the browser tools are not to be had, and skips the test; other
  // non-zero codes fail it.
  if (installed->exit_code == 77) GTEST_SKIP() << installed->out;
  ASSERT_EQ(installed->exit_code, 0) << installed->out << installed->err;

  const std::string token = "0123456789abcdef0123456789abcdef";
  testing::FixtureUi ui(std::vector<std::pair<std::string, std::string>>{
      {"index.html", R"(<!DOCTYPE html><html><head><title>shell</title></head><body><div id="root"></div>)"
                     R"(</body></html>)"}});
  auto posts = std::make_shared<Posts>();
  testing::TestServer server([&](std::uint16_t port) {
    auto s = std::make_shared<LocalServerState>();
    s->api_base = "https://platform.example";
    s->boot_token = token;
    s->shell_origin = "http://127.0.0.1:" + std::to_string(port);
    s->generated_frame_origin = "http://localhost:" + std::to_string(port);
    // The state keeps a bare pointer; `ui` is declared before the server and so outlives it.
    s->web_ui = &ui.ui();
    std::vector<Router> mounted;
    mounted.push_back(recording_routes(posts));
    return local_router(std::move(s), std::move(mounted));
  });
  auto run = test_support::run_peer({"node", dir + "boot_script_test.js", "http://" + server.host(), token});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
}

}  // namespace
}  // namespace desktop::server
