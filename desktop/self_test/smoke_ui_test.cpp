/*
 * Tests the self-test from two sides. self_test as a whole runs against the real server with the
 * edge routes mounted, and the tests then inspect what is left in the temporary folder. The two
 * groups of checks also run against a scripted server that answers correctly except for one
 * replaced reply, which brings out failure texts that a working server would not produce. The
 * string helpers are tested directly.
 */
#include "desktop/self_test/smoke_ui.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/rt/runtime.hpp"
#include "desktop/edge_api/router.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace fixtures {
// Options stores the address of what these return, so the objects must outlast the run they are
// used in.
const desktop::app_config::WebUi& basic_web_ui();
const desktop::app_config::WebUi& no_root_web_ui();
}  // namespace fixtures

namespace desktop::self_test {
namespace {

namespace fs = std::filesystem;
using test_support::ScriptedReply;

std::vector<server::Router> desktop_routers() {
  std::vector<server::Router> routers;
  routers.push_back(edge_api::router());
  return routers;
}

// Counts direct children, not those of subfolders; throws if the folder does not exist.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(SelfTest, TheDesktopsServerPassesAndOnlyTheStoreAndTheFakeApplicationGo) {
  test_support::TempDir temp;
  auto runtime = base::rt::Runtime::multi_thread();
  // The result has two layers: the outer one is block_on's, the inner one self_test's own success
  // text or Failure. The tests check them in that order before reading either value.
  auto outcome = runtime.block_on(self_test({&fixtures::basic_web_ui(), temp.path(), desktop_routers}));
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << outcome->error().chain();
  EXPECT_TRUE((*outcome)->starts_with("smoke-ui ok: port="));
  // The fixture's style sheet and script, and the boot script the server puts into the page.
  EXPECT_TRUE((*outcome)->ends_with(", assets_checked=3, boot+platform+api-guard+edge-grants")) << **outcome;
  // Left: the run's own folder, owner-only, with the paths root and the grants the run wrote in it.
  ASSERT_EQ(entries(temp.path()), 1u);
  // Taking the first entry is enough, as the count above has just been asserted to be 1.
  const auto run = fs::directory_iterator(temp.path())->path();
  EXPECT_TRUE(run.filename().string().starts_with("velmor-smoke-")) << run;
  EXPECT_EQ(fs::status(run).permissions(), fs::perms::owner_all);
  // The secret store file and the fake application lay directly in this folder, so a count of 1
  // shows that both are gone and the paths root stayed.
  ASSERT_EQ(entries(run), 1u);
  const auto root = fs::directory_iterator(run)->path();
  EXPECT_TRUE(root.filename().string().starts_with("velmor-smoke-paths-"));
  EXPECT_TRUE(fs::is_directory(root / "config"));
  EXPECT_TRUE(fs::is_directory(root / "data"));
}

// The fake application is written in a folder made for the run: a link that another user planted at its name
// in the temporary folder leads nowhere, and the file it points at keeps its content.
TEST(SelfTest, ALinkPlantedAtTheFakeApplicationsNameIsNotFollowed) {
  test_support::TempDir temp;
  test_support::TempDir home;
  const auto precious = home.path() / "notes.txt";
  {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the run starts.
    std::ofstream(precious) << "mine";
  }
  fs::create_symlink(precious, temp.path() / kFakeApplication);
  auto runtime = base::rt::Runtime::multi_thread();
  auto outcome = runtime.block_on(self_test({&fixtures::basic_web_ui(), temp.path(), desktop_routers}));
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << outcome->error().chain();
  std::ifstream in(precious);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
  // The planted link itself must survive too: the run neither replaced nor removed it.
  EXPECT_TRUE(fs::is_symlink(temp.path() / kFakeApplication));
}

TEST(SelfTest, AnIndexWithoutTheRootMountPointFailsFirst) {
  test_support::TempDir temp;
  auto runtime = base::rt::Runtime::multi_thread();
  auto outcome = runtime.block_on(self_test({&fixtures::no_root_web_ui(), temp.path(), desktop_routers}));
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  // The wording is that of the embedded-index check, not of the page check "platform index missing
  // #root", so the run ended before a server was started.
  EXPECT_EQ(outcome->error().chain(), "platform: index.html has no #root mount point");
  EXPECT_EQ(entries(temp.path()), 0u);
}

// A server that answers each check as the desktop's does, unless a case replaces one answer.
class ScriptedServer {
 public:
  // The handler holds `this`, so the object must stay where it was built while the server answers.
  explicit ScriptedServer(std::map<std::string, ScriptedReply> replaced) : replaced_(std::move(replaced)) {
    server_.set_handler([this](const test_support::RecordedRequest& r) { return answer(r); });
  }
  std::string base() const { return server_.url(); }

 private:
  ScriptedReply answer(const test_support::RecordedRequest& r) {
    // Without a '?' find gives npos and substr keeps the whole target; "/?boot=x" becomes "/", so
    // boot exchange and index page share the route "GET /".
    const auto path = r.target.substr(0, r.target.find('?'));
    const auto route = r.method + " " + path;
    // Replacements win before the cookie is looked at. One for "GET /" therefore hits the boot
    // exchange, which is the first request sent.
    if (auto it = replaced_.find(route); it != replaced_.end()) return it->second;
    const bool cookie = r.header("cookie") == "edge=" + std::string(kBootToken);
    if (route == "GET /" && !cookie)
      return ScriptedReply::text(303, "", {{"Location", "/"}, {"Set-Cookie", "edge=probe-door-label; HttpOnly"}});
    // The page mixes a relative and a rooted spelling of one asset with a remote and a data
    // reference, to show which of them get fetched.
    if (route == "GET /")
      return ScriptedReply::text(200, R"(<div id="root"></div><script src="/__velmor_desktop_boot.js"></script>)"
                                      R"(<script src="assets/app.js"></script><link href="/assets/app.js">)"
                                      R"(<img src="https://cdn.example/x.js"><img src="data:a.js">)");
    if (route == "GET /__velmor_desktop_boot.js")
      return ScriptedReply::text(200, "window.__VELMOR_DESKTOP__={api:'https://velmor-smoke.invalid'}");
    // From here on a request without the cookie is refused, which is what the two guard checks
    // expect.
    if (!cookie) return ScriptedReply::text(403, "");
    if (route == "GET /edge/capabilities") return ScriptedReply::json(200, R"({"computerUse":true,"updates":true})");
    if (route == "PUT /edge/agents/" + std::string(kTestAgent) + "/grants") return ScriptedReply::json(200, "{}");
    if (route == "GET /edge/agents/" + std::string(kTestAgent) + "/grants")
      return ScriptedReply::json(404, R"({"capabilities":["observe_windows"]})");
    if (route == "POST /edge/agents/" + std::string(kTestAgent) + "/run") return ScriptedReply::json(503, "{}");
    if (path.starts_with("/assets/") || path == "/__velmor_desktop_boot.js") return ScriptedReply::text(200, "x");
    return ScriptedReply::text(404, "");
  }

  // Declared before the server and so destroyed after it: the handler reads this map for as long
  // as the server exists.
  std::map<std::string, ScriptedReply> replaced_;
  test_support::FakeHttpServer server_;
};

TEST(SelfTest, EachCheckFailsWithItsOwnText) {
  struct Case {
    std::string route;
    ScriptedReply reply;
    std::string failure;  // empty: every check passes
  };
  const std::string agent(kTestAgent);
  // An empty route replaces nothing and is the passing case. The third "GET /" reply has the right
  // status and Location but no Set-Cookie, so it gets past two comparisons and ends at the cookie
  // with nothing after the colon.
  const Case cases[] = {
      {"", ScriptedReply::text(200, ""), ""},
      {"GET /", ScriptedReply::text(302, "", {{"Location", "/"}}), "boot status 302 Found, expected 303"},
      {"GET /", ScriptedReply::text(303, "", {{"Location", "/index.html"}}),
       "boot Location=/index.html, expected /"},
      {"GET /", ScriptedReply::text(303, "", {{"Location", "/"}}), "boot missing edge cookie: "},
      {"GET /assets/app.js", ScriptedReply::text(404, ""), "platform asset /assets/app.js -> 404 Not Found"},
      {"GET /api/health", ScriptedReply::text(200, ""), "unauthenticated /api status 200 OK, expected 403"},
      {"PUT /edge/agents/" + agent + "/grants", ScriptedReply::json(400, R"({"error":"bad"})"),
       R"(/edge grants PUT status 400 Bad Request body={"error":"bad"})"},
      {"POST /edge/agents/" + agent + "/run", ScriptedReply::json(400, "{}"),
       "/edge run without app status 400 Bad Request, expected 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    std::map<std::string, ScriptedReply> replaced;
    if (!c.route.empty()) replaced.emplace(c.route, c.reply);
    ScriptedServer server(std::move(replaced));
    auto runtime = base::rt::Runtime::current_thread();
    // The lambda is a coroutine that captures by reference; the server it uses lives until the end
    // of this loop pass, after block_on has returned.
    auto checked = runtime.block_on([&]() -> base::rt::Task<std::expected<std::uint64_t, Failure>> {
      auto assets = co_await check_pages_and_guards(server.base());
      if (!assets) co_return assets;
      // The file need not exist: the check merely sends its path as text, and the scripted server
      // does not look at it.
      auto granted = co_await check_grants_and_run(server.base(), "/tmp/velmor-smoke-fake-app.exe");
      if (!granted) co_return std::unexpected(std::move(granted.error()));
      co_return assets;
    });
    ASSERT_TRUE(checked);
    if (c.failure.empty()) {
      ASSERT_TRUE(*checked) << checked->error().chain();
      // The boot script, "assets/app.js" and "/assets/app.js"; remote and data references are not fetched.
      EXPECT_EQ(**checked, 3u);
    } else {
      ASSERT_FALSE(*checked);
      EXPECT_EQ(checked->error().chain(), c.failure);
    }
  }
}

TEST(SelfTest, TheGrantBodyHoldsAnyPathAsOneJsonString) {
  EXPECT_EQ(json_string_body(R"(C:\Temp\app.exe)"), R"(C:\\Temp\\app.exe)");
  // The input holds a real line break, while the raw string on the right holds the six characters
  // of its escape.
  EXPECT_EQ(json_string_body("/tmp/a\"b\n"), R"(/tmp/a\"b\u000a)");
  EXPECT_EQ(asset_url("http://h:1", "assets/app.js"), "http://h:1/assets/app.js");
  EXPECT_EQ(asset_url("http://h:1", "/assets/app.js"), "http://h:1/assets/app.js");
}

}  // namespace
}  // namespace desktop::self_test
