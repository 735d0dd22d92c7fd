// The assembled router as a browser meets it, asked with curl: the guards, the boot cookie exchange, the
// embedded UI, the boot script and the connect pages.
#include "desktop/server/routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

#include "base/text/ascii.hpp"
#include "desktop/server/test_server.hpp"
#include "desktop/server/ui.hpp"
#include "edge-core/config/config.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace fixtures {
const desktop::app_config::WebUi& basic_web_ui();
}

namespace desktop::server {
namespace {

// ShellServer puts this text into the state as boot_token, so the boot parameter and the cookie of
// a case have to carry exactly this text to be let in.
const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kAgent = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kPlatform = "https://platform.example";

// One answer taken apart. The status stays 0 when curl could not be run or printed no status line,
// so it can match none of the expected codes.
struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  }
};

// curl's own text of the exchange: the head (-i) and the body.
Reply curl(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-s", "-i", "--http1.1", "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = test_support::run_peer(argv);
  Reply out;
  if (!r) return out;
  // The first empty line parts the head from the body. Without one, end is npos: the substr takes
  // the whole output as head and the body stays empty.
  const auto end = r->out.find("\r\n\r\n");
  std::istringstream head(r->out.substr(0, end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 303 See Other" the code starts at index 9, after "HTTP/1.1 ", so substr(9, 3)
  // gives "303"; the length test keeps a shorter line from reaching substr or stoi.
  if (line.size() > 12) out.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    // getline splits at the line feed and leaves the carriage return, which would make a value
    // differ from the text a case expects.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // answer_head writes a colon and one blank after a name, so the value starts two past the
    // colon; for an empty value that is the end of the line, which substr accepts.
    out.headers.emplace(base::text::to_ascii_lower(line.substr(0, colon)), line.substr(colon + 2));
  }
  if (end != std::string::npos) out.body = r->out.substr(end + 4);
  return out;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the assembled router on a test server. The state is built inside the factory because both
// origins contain the port, which is known only when the factory is called with it.
class ShellServer {
 public:
  explicit ShellServer(edge::config::EdgePaths paths = {})
      : server_([this, paths](std::uint16_t port) {
          auto s = std::make_shared<LocalServerState>();
          s->api_base = kPlatform + "/";
          s->boot_token = kToken;
          s->shell_origin = "http://127.0.0.1:" + std::to_string(port);
          s->generated_frame_origin = "http://localhost:" + std::to_string(port);
          s->paths = paths;
          s->web_ui = &fixtures::basic_web_ui();
          s->restart_tx = [this] { ++restarts; };
          // No routers are mounted, so the refusal expected on /edge/capabilities has to come from
          // what local_router itself adds.
          return local_router(std::move(s), {});
        }) {}

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path); }
  std::string shell() const { return "Host: 127.0.0.1:" + std::to_string(server_.port()); }
  std::string frame() const {
    return "Host: builder-preview." + kAgent + ".none.localhost:" + std::to_string(server_.port());
  }
  std::uint16_t port() const { return server_.port(); }

  // Atomic, because a handler may raise it on another thread while the test reads it. It is
  // declared before server_, so it exists before the server is built and is destroyed after it.
  std::atomic<int> restarts{0};

 private:
  testing::TestServer server_;
};

// Built from kToken at start-up, so it has to stay below it: within one file such constants are
// initialised in the order they are defined.
const std::string kCookie = "edge=" + kToken;

TEST(LocalRoutes, BootCookieExchangeAndEmbeddedUi) {
  ShellServer s;
  const std::string csp =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; "
      "font-src 'self' data:; connect-src 'self' ws: wss: ipc: http://ipc.localhost; frame-src 'self' blob: "
      "http://*.localhost:" + std::to_string(s.port()) + "; object-src 'none'; base-uri 'none'";
  const std::string index = read_file(std::filesystem::path(VELMOR_SOURCE_DIR) / "tests/fixtures/web-ui-basic/index.html");
  const std::string tagged = inject_desktop_boot_tag(index);
  // Stops the test if the injection changed nothing; the index cases would otherwise compare
  // against an untagged page and prove nothing about the boot tag.
  ASSERT_NE(tagged, index);
  const std::string app_js =
      read_file(std::filesystem::path(VELMOR_SOURCE_DIR) / "tests/fixtures/web-ui-basic/assets/app.js");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string body;
    std::map<std::string, std::string> headers;
  };
  // Each case is a curl run of its own without a cookie jar, so a cookie set by one answer does
  // not reach the next. A redirect drops the whole query, not just the boot parameter:
  // "/desktop/x?a=1&boot=..." leads to "/desktop/x". HEAD expects no body but still the full size
  // of app.js as its length.
  const Case cases[] = {
      {"boot parameter on /",
       {s.url("/?boot=" + kToken)},
       303,
       "",
       {{"location", "/"},
        {"set-cookie", "edge=" + kToken + "; Path=/; HttpOnly; SameSite=Strict"},
        {"cache-control", "no-store"}}},
      {"boot parameter on a client route",
       {s.url("/desktop/x?a=1&boot=" + kToken)},
       303,
       "",
       {{"location", "/desktop/x"}, {"cache-control", "no-store"}}},
      // The Location is a path of this origin whatever the request's path began with: two slashes, or a slash
      // and a backslash, would make the browser read the next segment as another host.
      {"boot parameter on a path of two slashes",
       {"--path-as-is", s.url("//evil.example/x?boot=" + kToken)},
       303,
       "",
       {{"location", "/evil.example/x"}}},
      {"boot parameter on a path of a slash and a backslash",
       {"--path-as-is", s.url("/\\/\\evil.example/x?boot=" + kToken)},
       303,
       "",
       {{"location", "/evil.example/x"}}},
      {"boot parameter from a frame host", {"-H", s.frame(), s.url("/?boot=" + kToken)}, 404, "not found", {}},
      {"a wrong boot parameter", {s.url("/?boot=ffffffffffffffffffffffffffffffff")}, 403, "boot cookie required",
       {{"content-type", "text/plain; charset=utf-8"}}},
      {"index with the cookie",
       {"-b", kCookie, s.url("/")},
       200,
       tagged,
       {{"content-type", "text/html"},
        {"content-security-policy", csp},
        {"x-content-type-options", "nosniff"},
        {"cache-control", "<none>"},
        {"set-cookie", "<none>"}}},
      {"an asset byte for byte", {"-b", kCookie, s.url("/assets/app.js")}, 200, app_js,
       {{"content-type", "text/javascript"}, {"x-content-type-options", "nosniff"}}},
      {"HEAD of an asset", {"-I", "-b", kCookie, s.url("/assets/app.js")}, 200, "",
       {{"content-length", std::to_string(app_js.size())}, {"content-type", "text/javascript"}}},
      {"a missing asset is the index", {"-b", kCookie, s.url("/assets/gone.js")}, 200, tagged,
       {{"content-type", "text/html"}}},
      {"two leading slashes", {"-b", kCookie, "--path-as-is", s.url("//index.html")}, 200, tagged, {}},
      {"an encoded /edge is a UI path", {"-b", kCookie, "--path-as-is", s.url("/%65dge/x")}, 200, tagged, {}},
      {"UI from a frame host", {"-H", s.frame(), "-b", kCookie, s.url("/assets/app.js")}, 404, "not found", {}},
      {"the API from a frame host", {"-H", s.frame(), s.url("/edge/capabilities")}, 403,
       "route requires the trusted Desktop shell", {}},
      {"the connect page from a frame host", {"-H", s.frame(), s.url("/edge-connect")}, 403,
       "route requires the trusted Desktop shell", {}},
      {"the boot script from a frame host", {"-H", s.frame(), s.url("/__velmor_desktop_boot.js")}, 403,
       "route requires the trusted Desktop shell", {}},
      {"localhost is not the shell",
       {"-H", "Host: localhost:" + std::to_string(s.port()), "-b", kCookie, s.url("/")}, 403,
       "invalid Desktop loopback host", {}},
      {"a 0x80 byte in the Host", {"-H", s.shell() + "\x80", "-b", kCookie, s.url("/")}, 403,
       "invalid Desktop loopback host", {}},
      {"the boot script without the cookie", {s.url("/__velmor_desktop_boot.js")}, 403,
       "trusted Desktop shell required", {}},
  };
  for (const auto& c : cases) {
    const auto r = curl(c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    for (const auto& [name, value] : c.headers) EXPECT_EQ(r.header(name), value) << c.name << ": " << name;
  }

  const auto script = curl({"-b", kCookie, s.url("/__velmor_desktop_boot.js")});
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header("content-type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(script.header("cache-control"), "no-store");
  // Only the front of the script is fixed, but as plain text, so the order of the keys and the
  // spacing count too.
  EXPECT_TRUE(script.body.starts_with(
      R"(window.__VELMOR_DESKTOP__={"capabilities":{"approvals":false,"computerUse":true,"diagnostics":true,)"
      R"("firstRun":true,"localGrants":true,"localRun":true,"personalModelRunsV3":true,"personalRuntimes":true,)"
      R"("pickApplication":true,"unifiedMainWindow":true,"updateScheduler":true,"updates":true},)"
      R"("connectPath":"/edge-connect","displaySession":"none","edgeBase":"/edge",)"
      R"("generatedFrameOpenPath":"/edge/generated-frames/open",)"
      R"("generatedFrameOrigin":"http://localhost:)" + std::to_string(s.port()) +
      R"(","serverUrl":"https://platform.example/"};)" "\n"))
      << script.body.substr(0, 400);
}

// Walks the connect page from first view to saved settings on one server and one temporary folder.
// The steps build on each other through "node.json" and the restart counter.
TEST(LocalRoutes, ConnectPages) {
  test_support::TempDir dir;
  edge::config::EdgePaths paths{dir.path(), dir.path()};
  ShellServer s(paths);
  // Loads the settings afresh on each call, so the check sees what reached the disk.
  // "<unreadable>" equals none of the expected URLs, so a failed load fails the case.
  const auto stored = [&] {
    auto c = edge::config::NodeConfig::load(paths);
    return c ? c->settings.velmor_base_url : std::string("<unreadable>");
  };
  const std::string form = "Content-Type: application/x-www-form-urlencoded";

  // GET: the boot parameter or the cookie.
  auto page = curl({s.url("/edge-connect?boot=" + kToken)});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("set-cookie"), "edge=" + kToken + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(page.header("cache-control"), "no-store");
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.header("content-security-policy").find("frame-src 'self' blob: http://*.localhost:"),
            std::string::npos);
  EXPECT_NE(page.body.find(R"(value="https://platform.example/")"), std::string::npos);
  EXPECT_NE(page.body.find("<title>Connect — Velmor Desktop</title>"), std::string::npos);
  EXPECT_NE(page.body.find("Use production (app.velmor.ai)"), std::string::npos);
  EXPECT_EQ(curl({"-b", kCookie, s.url("/edge-connect")}).status, 200);
  const auto refused = curl({s.url("/edge-connect")});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "boot cookie required");

  // An empty in_body is found in any text, so for the redirect, which has one, the body goes
  // unchecked.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string in_body;  // a part of the answer
    std::string stored;   // "velmor_base_url" of "node.json" afterwards
  };
  const std::string defaults(edge::config::default_base_url());
  const Case cases[] = {
      {"blank", {"-b", kCookie, "-d", "server_url=%20%20"}, 200, "<p class=\"err\">Server URL is required.</p>",
       defaults},
      {"blank keeps the current URL in the field", {"-b", kCookie, "-d", "server_url="}, 200,
       R"(value="https://platform.example/")", defaults},
      {"capital scheme", {"-b", kCookie, "-d", "server_url=HTTPS://x"}, 200,
       R"(value="HTTPS://x" placeholder)", defaults},
      {"a quote stays in the field", {"-b", kCookie, "-d", "server_url=ftp://a\"<b>"}, 200,
       R"(value="ftp://a&quot;&lt;b>")", defaults},
      {"the same URL", {"-b", kCookie, "-d", "server_url=%20https://platform.example//"}, 303, "", defaults},
      {"no cookie", {"-d", "server_url=https://other.example"}, 403,
       "open Velmor Desktop from the app shell first", defaults},
      {"JSON", {"-b", kCookie, "-H", "Content-Type: application/json", "-d", "{\"server_url\":\"x\"}"}, 415,
       "Form requests must have `Content-Type: application/x-www-form-urlencoded`", defaults},
      {"no server_url", {"-b", kCookie, "-d", "action=continue"}, 422, "Failed to deserialize form body", defaults},
      {"a new URL", {"-b", kCookie, "-d", "server_url=%20http://127.0.0.1:9/%20&action=continue"}, 200,
       "<h1>Restarting Velmor Desktop…</h1>", "http://127.0.0.1:9"},
      {"prod", {"-b", kCookie, "-d", "server_url=&action=prod"}, 200, "Restarting", defaults},
  };
  // The restarts expected so far. The total grows with each page that says "Restarting", so a
  // restart after a refused form shows at that very case.
  int restarts = 0;
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back(s.url("/edge-connect"));
    const auto r = curl(args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_NE(r.body.find(c.in_body), std::string::npos) << c.name << ": " << r.body;
    if (r.status == 303) {
      EXPECT_EQ(r.header("location"), "/") << c.name;
      EXPECT_EQ(r.header("cache-control"), "no-store") << c.name;
    }
    if (r.body.find("Restarting") != std::string::npos) ++restarts;
    EXPECT_EQ(s.restarts, restarts) << c.name;
    EXPECT_EQ(stored(), c.stored) << c.name;
  }

  // Over 2 MiB (curl waits for "100 Continue", which never comes for a body refused unread).
  const auto big = dir / "big.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // curl opens it. With "server_url=" in front it is 11 bytes over 2 MiB.
  std::ofstream(big) << "server_url=" << std::string(2 * 1024 * 1024, 'x');
  const auto over = curl({"-b", kCookie, "-H", form, "--data-binary", "@" + big.string(), s.url("/edge-connect")});
  EXPECT_EQ(over.status, 413);
}

TEST(LocalRoutes, ConnectSaveFailureShowsTheErrorAndRestartsNothing) {
  test_support::TempDir dir;
  // An ordinary file where the settings folder is expected: nothing can be created below it, even
  // when the test runs as root, whom missing write permission would not stop.
  std::ofstream(dir / "not-a-folder") << "x";
  ShellServer s(edge::config::EdgePaths{dir / "not-a-folder", dir / "not-a-folder"});
  const auto r = curl({"-b", kCookie, "-d", "server_url=https://other.example", s.url("/edge-connect")});
  // A failed save is still a 200: the form comes back with the reason and the typed URL in its
  // field, ready for another try.
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<p class=\"err\">Could not save: "), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"(value="https://other.example")"), std::string::npos);
  EXPECT_EQ(s.restarts, 0);
}

}  // namespace
}  // namespace desktop::server
