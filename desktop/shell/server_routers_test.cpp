// The whole table of the desktop's local server, walked route by route: a route added without its checks fails
// here, whatever its path, without a list of routes to keep up to date.
#include "desktop/shell/server_routers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "desktop/commands/pause.hpp"
#include "desktop/edge_api/test_fixture.hpp"
#include "desktop/server/guards.hpp"
#include "desktop/server/routes.hpp"

namespace desktop::shell {
namespace {

using edge_api::testing::Call;
using edge_api::testing::Desktop;
using edge_api::testing::EdgeServer;

// A value for each path parameter: a UUID unless the parameter names something else.
std::string concrete_path(std::string_view pattern) {
  static const std::map<std::string, std::string, std::less<>> values = {{"provider", "codex"}, {"*path", "x"}};
  std::string out;
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    const auto open = pattern.find('{', pos);
    if (open == std::string_view::npos) {
      out += pattern.substr(pos);
      break;
    }
    const auto close = pattern.find('}', open);
    out += pattern.substr(pos, open - pos);
    const auto name = pattern.substr(open + 1, close - open - 1);
    const auto it = values.find(name);
    out += it != values.end() ? it->second : "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    pos = close + 1;
  }
  return out;
}

// What the route must answer without the boot cookie from the shell host: the words of the check it owes,
// which the request's path decides.
std::string refusal_without_cookie(std::string_view method, std::string_view pattern) {
  if (pattern == "/edge/generated-frames/open") return "generated frames require the trusted Desktop shell";
  if (pattern == "/__velmor_desktop_boot.js") return "trusted Desktop shell required";
  if (pattern == "/__velmor_generated_frame_boot.js") return "generated frame token required";
  if (pattern == "/edge-connect" && method == "POST") return "open Velmor Desktop from the app shell first";
  if (pattern == "/edge-connect" || pattern == "/edge" || pattern.starts_with("/edge/")) return "boot cookie required";
  return "missing Desktop proxy authorization";
}

// And from a frame host, where the guard answers for the shell's own paths.
std::string refusal_from_frame(std::string_view path) {
  if (server::is_shell_only_path(path)) return std::string(server::texts::shell_required);
  if (path == "/__velmor_generated_frame_boot.js") return "generated frame token required";
  return "missing Desktop proxy authorization";
}

struct Body {
  std::string content_type;
  std::string text;
};

// Bodies that the routes read before they look at the cookie, so that the cookie is what refuses: a route with
// a body record of its own needs one here (the walk says which). Every other route is sent "{}".
const std::map<std::string, Body, std::less<>>& bodies() {
  static const std::map<std::string, Body, std::less<>> b = {
      {"POST /edge-connect", {"application/x-www-form-urlencoded", "server_url=https%3A%2F%2Fp.example&action=save"}},
      {"PUT /edge/agents/{agent_id}/grants", {"application/json", R"({"applications":[]})"}},
      {"POST /edge/agents/{agent_id}/grants/applications", {"application/json", R"({"executable":"/bin/x"})"}},
      {"PUT /edge/agents/{agent_id}/grants/applications", {"application/json", "[]"}},
      {"POST /edge/agents/{agent_id}/grants/applications/remove", {"application/json", R"({"executable":"/bin/x"})"}},
      {"POST /edge/agents/{agent_id}/run", {"application/json", R"({"task":"t","computer_consent":true})"}},
      {"POST /edge/killswitch", {"application/json", R"({"paused":true})"}},
      {"PUT /edge/emergency-shortcut", {"application/json", R"({"shortcut":"Ctrl+Shift+F12"})"}},
      {"POST /edge/first-run", {"application/json", R"({"done":true})"}},
      {"POST /edge/update/dismiss", {"application/json", R"({"version":"9.9.9"})"}},
      {"POST /edge/update/auto-check", {"application/json", R"({"enabled":false})"}},
      {"PUT /edge/update/feed", {"application/json", R"({"feed":"production"})"}},
      {"POST /edge/autostart", {"application/json", R"({"enabled":true})"}},
      {"POST /edge/open-external", {"application/json", R"({"url":"https://example.com/"})"}},
      {"POST /edge/open-generated-file", {"application/json", R"({"url":"https://example.com/"})"}},
      {"POST /edge/personal-runtimes/flag", {"application/json", R"({"enabled":true})"}},
      {"POST /edge/personal-runtimes/{provider}/connect", {"application/json", R"({"flow":"device"})"}},
      {"POST /edge/personal-runtimes/{provider}/model", {"application/json", R"({"model":"m"})"}},
  };
  return b;
}

bool read_before_cookie(int status) { return status == 400 || status == 413 || status == 415 || status == 422; }

TEST(ServerRouters, EveryRouteRefusesWithoutTheCookieAndFromAFrameHost) {
  EdgeServer server(Desktop::with_state, nullptr, server_routers);
  const std::string frame_host =
      "builder-preview.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.none.localhost:" + std::to_string(server.port());
  const auto before = std::filesystem::last_write_time(server.account.folder() / "node.json");

  // The table of the router the desktop serves, as its own state and the mounted routers make it.
  auto state = std::make_shared<server::LocalServerState>();
  std::vector<std::pair<std::string, std::string>> routes;
  std::map<std::string, std::set<std::string>, std::less<>> methods_of;
  server::local_router(state, server_routers()).each_route([&](std::string_view method, std::string_view pattern) {
    routes.emplace_back(method, pattern);
    methods_of[std::string(pattern)].insert(std::string(method));
  });
  ASSERT_GT(routes.size(), 40u);

  std::size_t asked = 0;
  for (const auto& [method, pattern] : routes) {
    const std::string path = concrete_path(pattern);
    // A route of every method is asked as a read and as a write.
    const std::vector<std::string> ask = method.empty() ? std::vector<std::string>{"GET", "POST"}
                                                        : std::vector<std::string>{method};
    for (const auto& m : ask) {
      SCOPED_TRACE(m + " " + pattern);
      Call call{.method = m, .target = path, .cookie = std::nullopt};
      if (m != "GET" && m != "HEAD") {
        const auto it = bodies().find(m + " " + pattern);
        const Body body = it != bodies().end() ? it->second : Body{"application/json", "{}"};
        call.content_type = body.content_type;
        call.body = body.text;
      } else {
        call.content_type = std::nullopt;
      }
      const auto without_cookie = server.send(call);
      EXPECT_FALSE(read_before_cookie(without_cookie.status))
          << "answered " << without_cookie.status << " " << without_cookie.body
          << " before looking at the cookie: give the walk a body that the route reads";
      EXPECT_EQ(without_cookie.status, 403) << without_cookie.body;
      EXPECT_EQ(without_cookie.body, refusal_without_cookie(m, pattern));

      call.host = frame_host;
      const auto from_frame = server.send(call);
      EXPECT_EQ(from_frame.status, 403) << from_frame.body;
      EXPECT_EQ(from_frame.body, refusal_from_frame(path));
      ++asked;
    }
    // The local API answers a method that its path does not take with 405, before anything else.
    if (!method.empty() && (pattern == "/edge" || pattern.starts_with("/edge/"))) {
      for (std::string other : {"PATCH", "DELETE", "PUT"}) {
        if (methods_of[pattern].contains(other)) continue;
        SCOPED_TRACE(other + " " + pattern);
        const auto wrong = server.send({.method = other, .target = path, .body = "{}", .cookie = std::nullopt});
        EXPECT_EQ(wrong.status, 405);
        EXPECT_EQ(wrong.body, "");
        break;
      }
    }
  }
  EXPECT_GT(asked, routes.size());
  // Nothing was done: no setting saved, no grant written, the kill switch where it was, no dialog shown.
  EXPECT_FALSE(server.run(commands::is_paused(*server.state)));
  EXPECT_TRUE(server.account.app->dialog_records().empty());
  EXPECT_EQ(std::filesystem::last_write_time(server.account.folder() / "node.json"), before);
  EXPECT_FALSE(std::filesystem::exists(server.account.folder() / "desktop-agent-grants.json"));
}

}  // namespace
}  // namespace desktop::shell
