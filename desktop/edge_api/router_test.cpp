// The frame every /edge route shares, through the assembled local router: the boot cookie, the order in which a
// request is taken apart, the body reader's refusals, the lookup of the desktop and the capability flags.
#include "desktop/edge_api/router.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/commands/pause.hpp"
#include "desktop/edge_api/test_fixture.hpp"

namespace desktop::edge_api {
namespace {

using testing::Call;
using testing::Desktop;
using testing::EdgeServer;

constexpr std::string_view kText = "text/plain; charset=utf-8";
// Opens the 422 replies, given for a body that is well-formed JSON but does not fit the record;
// malformed JSON gets 400 and another text.
constexpr std::string_view kJsonData = "Failed to deserialize the JSON body into the target type: ";

// A KillBody with a member that no field names, holding `depth` arrays one inside the other.
std::string nested_member(std::size_t depth) {
  // The body's own object is one more level, so nested_member(126) reaches 127 levels and is
  // accepted, while nested_member(127) reaches 128 and is refused.
  return R"({"paused":true,"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(EdgeFrame, CapabilitiesAreTheBuildsFlagsOnEveryKindOfServer) {
  constexpr std::string_view kFlags =
      R"({"approvals":false,"computerUse":true,"diagnostics":true,"firstRun":true,"localGrants":true,)"
      R"("localRun":true,"personalModelRunsV3":true,"personalRuntimes":true,"pickApplication":true,)"
      R"("unifiedMainWindow":true,"updateScheduler":true,"updates":true})";
  // The flags must not depend on the desktop, so the servers without its state, or without a
  // desktop, give the same 200.
  for (auto kind : {Desktop::with_state, Desktop::without_state, Desktop::none}) {
    EdgeServer server(kind);
    auto r = server.get("/edge/capabilities");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, kFlags);
    // HEAD is the GET without its body.
    auto head = server.send({.method = "HEAD", .target = "/edge/capabilities"});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
  }
}

TEST(EdgeFrame, StateRoutesNeedTheDesktopAndItsState) {
  struct Case {
    Desktop kind;
    int status;
    std::string body;
  } cases[] = {
      {Desktop::with_state, 200, R"({"paused":false})"},
      {Desktop::without_state, 503, "desktop runtime not ready"},
      {Desktop::none, 503, "desktop runtime unavailable"},
  };
  // A desktop that exists but has no state yet and a missing desktop both give 503, told apart by
  // their texts.
  for (const auto& c : cases) {
    EdgeServer server(c.kind);
    // The POST sets the value that is already in force, so one expected body serves for both the
    // read and the write.
    for (auto r : {server.get("/edge/killswitch"), server.post("/edge/killswitch", R"({"paused":false})")}) {
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// Without the cookie, or with another token in it, every route answers 403 and changes nothing, so neither
// "node.json" nor the grants file is written.
TEST(EdgeFrame, EveryRouteWantsTheBootCookie) {
  // Well-formed ids, so that a refusal cannot be put down to the path.
  const std::string agent = "/edge/agents/3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  const std::string run = "/edge/runs/9b2c6c4e-1d7a-4f0e-9a55-6f1f4b7b8c11";
  // The bodies here decode, because an unreadable one would be refused before the cookie is looked
  // at and would hide the 403.
  const Call calls[] = {
      {.method = "GET", .target = "/edge/capabilities"},
      {.method = "GET", .target = "/edge/applications?q=x"},
      {.method = "POST", .target = "/edge/pick-application"},
      {.method = "GET", .target = "/edge/grants"},
      {.method = "GET", .target = "/edge/agents"},
      {.method = "GET", .target = agent + "/grants"},
      {.method = "PUT", .target = agent + "/grants", .body = "{}"},
      {.method = "POST", .target = agent + "/grants/applications", .body = R"({"executable":"/bin/x"})"},
      {.method = "PUT", .target = agent + "/grants/applications", .body = "[]"},
      {.method = "POST", .target = agent + "/grants/applications/remove", .body = R"({"executable":"/bin/x"})"},
      {.method = "POST", .target = agent + "/run", .body = R"({"task":"t","computer_consent":true})"},
      {.method = "GET", .target = run},
      {.method = "POST", .target = run + "/cancel"},
      {.method = "GET", .target = "/edge/session"},
      {.method = "GET", .target = "/edge/killswitch"},
      {.method = "POST", .target = "/edge/killswitch", .body = R"({"paused":true})"},
      {.method = "GET", .target = "/edge/emergency-shortcut"},
      {.method = "PUT", .target = "/edge/emergency-shortcut", .body = R"({"shortcut":"Ctrl+Shift+F12"})"},
      {.method = "POST", .target = "/edge/quit"},
  };
  // Three ways to fail: no cookie, the right name with a wrong token, and the right token under a
  // wrong name.
  for (const std::optional<std::string>& cookie :
       {std::optional<std::string>(), std::optional<std::string>("edge=ffffffffffffffffffffffffffffffff"),
        std::optional<std::string>("other=" + std::string(testing::kToken))}) {
    // A new server for each cookie, so that a trace left by one round cannot be blamed on another.
    EdgeServer server;
    // The file exists from the start, so an unwanted save shows as a changed write time rather
    // than as a new file.
    const auto before = std::filesystem::last_write_time(server.account.folder() / "node.json");
    // The call is copied because its cookie is overwritten below.
    for (auto call : calls) {
      call.cookie = cookie;
      auto r = server.send(call);
      EXPECT_EQ(r.status, 403) << call.method << " " << call.target;
      EXPECT_EQ(r.content_type, kText);
      EXPECT_EQ(r.body, "boot cookie required");
    }
    // The calls include a pause, a pick-application and a quit; a handler that acted before
    // testing the cookie would leave the desktop paused, a dialog recorded or an exit recorded.
    EXPECT_FALSE(server.run(commands::is_paused(*server.state)));
    EXPECT_TRUE(server.account.app->dialog_records().empty());
    EXPECT_TRUE(server.account.app->exits().empty());
    EXPECT_EQ(std::filesystem::last_write_time(server.account.folder() / "node.json"), before);
    EXPECT_FALSE(std::filesystem::exists(server.account.folder() / "desktop-agent-grants.json"));
  }
}

// The body is read before the cookie is looked at: a request without it still gets the body's refusal.
TEST(EdgeFrame, BodiesAreDecodedBeforeTheCookieIsTested) {
  struct Case {
    std::string name;
    std::optional<std::string> content_type;
    std::string body;
    int status;
    std::string reply;  // the whole body, or its start when it ends with "…"
  } cases[] = {
      {"not JSON", "application/json", "{paused", 400, "Failed to parse the request body as JSON: …"},
      {"trailing", "application/json", R"({"paused":true} x)", 400, "Failed to parse the request body as JSON: …"},
      {"repeated", "application/json", R"({"paused":true,"paused":false})", 422,
       std::string(kJsonData) + "duplicate field `paused` at line 1 column …"},
      {"empty object", "application/json", "{}", 422, std::string(kJsonData) + "missing field `paused` at line 1 …"},
      {"empty array", "application/json", "[]", 422,
       std::string(kJsonData) + "invalid length 0, expected struct KillBody with 1 element at line 1 …"},
      {"string", "application/json", R"({"paused":"yes"})", 422,
       std::string(kJsonData) + "paused: invalid type: string \"yes\", expected a boolean at line 1 …"},
      {"plain text", "text/plain", R"({"paused":true})", 415, "Expected request with `Content-Type: application/json`"},
      {"no type", std::nullopt, R"({"paused":true})", 415, "Expected request with `Content-Type: application/json`"},
      {"no body", "application/json", "", 400, "Failed to parse the request body as JSON: …"},
      // Nesting counts in members that the record skips as in those it reads: 128 levels with the body's own
      // object, and so 200.
      {"too deep in a skipped member", "application/json", nested_member(127), 400,
       "Failed to parse the request body as JSON: x: recursion limit exceeded at line 1 column 146"},
      {"far too deep in a skipped member", "application/json", nested_member(200), 400,
       "Failed to parse the request body as JSON: x: recursion limit exceeded at line 1 column 146"},
  };
  // One server serves the whole table, since a refused body changes nothing that a later row could
  // see.
  EdgeServer server;
  for (const auto& c : cases) {
    // The empty cookie is given on purpose: left out of a call, the cookie defaults to the valid
    // one, and the rows would no longer show which check comes first.
    auto r = server.send(
        {.method = "POST", .target = "/edge/killswitch", .body = c.body, .content_type = c.content_type, .cookie = {}});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.content_type, kText) << c.name;
    // The ellipsis takes three bytes in UTF-8, so three are cut off to leave the text that the
    // reply must start with.
    const auto stem = c.reply.ends_with("…") ? c.reply.substr(0, c.reply.size() - 3) : c.reply;
    if (c.reply.ends_with("…")) {
      EXPECT_TRUE(r.body.starts_with(stem)) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.name;
    }
  }
  // Several refused bodies ask for a pause, for example the one with trailing text, and none of
  // them may have taken effect.
  EXPECT_FALSE(server.run(commands::is_paused(*server.state)));
}

TEST(EdgeFrame, BodiesThatDecode) {
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    std::string reply;
  } cases[] = {
      {"extra member", "application/json", R"({"paused":true,"why":{"a":[1,null]}})", R"({"paused":true})"},
      {"array form", "application/json", "[true]", R"({"paused":true})"},
      {"+json suffix", "application/merge-patch+json", R"({"paused":false})", R"({"paused":false})"},
      {"charset", "application/json; charset=utf-8", R"({"paused":false})", R"({"paused":false})"},
      {"skipped member at the nesting limit", "application/json", nested_member(126), R"({"paused":true})"},
  };
  // The rows share one server without depending on each other, because each body sets the pause
  // state that its own reply then reports.
  EdgeServer server;
  // "[true]" fills the record by position instead of by name. The last row holds 126 arrays inside
  // the body's object, 127 levels in all, which is one below the count that is refused.
  for (const auto& c : cases) {
    auto r = server.send({.method = "POST", .target = "/edge/killswitch", .body = c.body, .content_type = c.content_type});
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
}

TEST(EdgeFrame, BodiesAreReadUpToTwoMebibytes) {
  EdgeServer server;
  // 16 bytes long, so 2,097,136 spaces bring it to exactly 2 * 1024 * 1024 = 2,097,152. Spaces
  // after a JSON value are legal, so the length is all that differs between the two requests.
  const std::string value = R"({"paused":false})";
  const std::string fits = value + std::string(2'097'152 - value.size(), ' ');
  auto read = server.post("/edge/killswitch", fits);
  EXPECT_EQ(read.status, 200) << read.body;
  // One byte past the limit is refused for its length, although the JSON in it is still valid.
  auto over = server.post("/edge/killswitch", fits + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
}

TEST(EdgeFrame, OtherMethodsAndOtherPaths) {
  EdgeServer server;
  auto wrong = server.send({.method = "PUT", .target = "/edge/killswitch", .body = "{}"});
  // The method is judged before the body: "{}" would otherwise give 422 for the missing field.
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "");
  auto put_caps = server.send({.method = "DELETE", .target = "/edge/capabilities"});
  EXPECT_EQ(put_caps.status, 405);
  // A path under /edge that no route holds goes to the embedded UI, as every unknown path does.
  auto other = server.get("/edge/nothing-here");
  // These checks rule out a refusal by the /edge frame without fixing what the UI itself answers.
  EXPECT_NE(other.status, 405);
  EXPECT_NE(other.body, "boot cookie required");
}

}  // namespace
}  // namespace desktop::edge_api
