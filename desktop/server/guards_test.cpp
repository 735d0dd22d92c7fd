/*
 * Pins down, table by table, which hosts, cookies, query parameters, paths and origins the guards
 * let through. Requests are built in memory with no connection behind them, so a guard has just
 * the method, the target and the header lines to judge by. The earlier tests ask one predicate at
 * a time; the last two run guard_middleware whole, with a Next that answers 200 "passed", so that
 * a refusal shows as a 403 with its text.
 */
#include "desktop/server/guards.hpp"

#include <gtest/gtest.h>

#include "base/rt/runtime.hpp"

namespace desktop::server {
namespace {

// Exactly 32 lower-case hex characters, the form is_simple_token accepts. The tables change it by
// one character at a time, and one relies on its last character being "f".
const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kAgent = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

LocalServerState state_on(std::string frame_origin = "http://localhost:4567") {
  LocalServerState s;
  s.boot_token = kToken;
  s.shell_origin = "http://127.0.0.1:4567";
  s.generated_frame_origin = std::move(frame_origin);
  return s;
}

// With a null connection Request::body_done() is true at once, so reading the body would give an
// empty one and touch no socket.
Request request(std::string target, HeaderLines headers) {
  return Request("GET", std::move(target), std::move(headers), nullptr);
}

Request from_host(std::string host) { return request("/", {{"Host", std::move(host)}}); }

TEST(Guards, ShellHost) {
  const auto s = state_on();
  // The host must equal the shell origin's host and port to the letter: localhost and [::1] are
  // refused although they too name this computer, and so is the right value with a blank or a
  // stray byte behind it.
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:4567", true},
      {"127.0.0.1:4568", false},
      {"localhost:4567", false},
      {"[::1]:4567", false},
      {"127.0.0.1", false},
      {"127.0.0.1:4567 ", false},
      {std::string("127.0.0.1:4567\x80"), false},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(is_desktop_shell_host(s, from_host(host)), expected) << host;
  EXPECT_FALSE(is_desktop_shell_host(s, request("/", {})));
  // Host and port agree here, but a shell origin that is not plain http makes no host the shell's.
  auto other = state_on();
  other.shell_origin = "https://127.0.0.1:4567";
  EXPECT_FALSE(is_desktop_shell_host(other, from_host("127.0.0.1:4567")));
}

TEST(Guards, FrameHost) {
  const auto s = state_on();
  const std::string t2 = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  // A frame host reads surface, agent id, team id or "none", then localhost and the port. The two
  // team surfaces need a team id and the other three need "none", so swapping them is refused
  // either way. Ids and localhost must be in lower case, and a label in front, a dot behind or a
  // port left out spoils the match.
  const std::pair<std::string, bool> cases[] = {
      {"builder-preview." + kAgent + ".none.localhost:4567", true},
      {"published-agent." + kAgent + ".none.localhost:4567", true},
      {"system-agent." + kAgent + ".none.localhost:4567", true},
      {"team-preview." + kAgent + "." + t2 + ".localhost:4567", true},
      {"published-team." + kAgent + "." + t2 + ".localhost:4567", true},
      {"team-preview." + kAgent + ".none.localhost:4567", false},
      {"builder-preview." + kAgent + "." + t2 + ".localhost:4567", false},
      {"builder-preview.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.none.localhost:4567", false},
      {"builder-preview." + kAgent + ".none.LOCALHOST:4567", false},
      {"x.builder-preview." + kAgent + ".none.localhost:4567", false},
      {"builder-preview." + kAgent + ".none.localhost.:4567", false},
      {"builder-preview." + kAgent + ".localhost:4567", false},
      {"builder-preview." + kAgent + ".none.localhost:4568", false},
      {"builder-preview." + kAgent + ".none.localhost", false},
      {"other-surface." + kAgent + ".none.localhost:4567", false},
      {"builder-preview." + kAgent + ".none.localhost:4567\x7f", false},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(is_generated_frame_host(s, from_host(host)), expected) << host;
  // A frame origin without its own port makes no host a frame host.
  for (std::string origin : {"http://localhost", "http://localhost:80", "ftp://localhost:4567", "not a url"}) {
    EXPECT_FALSE(is_generated_frame_host(state_on(origin), from_host("builder-preview." + kAgent + ".none.localhost:80")))
        << origin;
  }
  // The server's own origin again after the others: each answer is of the origin asked.
  EXPECT_TRUE(is_generated_frame_host(s, from_host("builder-preview." + kAgent + ".none.localhost:4567")));
}

TEST(Guards, SimpleTokenAndShellOnlyPaths) {
  EXPECT_TRUE(is_simple_token(kToken));
  // In order: empty, 33 characters, 31 characters, upper-case hex, and a "g", which is no hex
  // digit.
  for (const std::string& bad : std::vector<std::string>{"", kToken + "0", kToken.substr(1), "0123456789ABCDEF0123456789abcdef",
                          "0123456789abcdef0123456789abcdeg"}) {
    EXPECT_FALSE(is_simple_token(bad)) << bad;
  }
  // "/edge" covers itself and what lies below its slash, so "/edgex" is outside, while
  // "/edge-connect" matches as a whole path and not with a slash added. Paths are compared
  // undecoded and by case: "/%65dge/x" would decode to "/edge/x" and still does not count.
  const std::pair<std::string, bool> paths[] = {
      {"/edge", true},           {"/edge/", true},          {"/edge/capabilities", true},
      {"/edge-connect", true},   {"/__velmor_desktop_boot.js", true}, {"/edgex", false},
      {"/edge-connect/", false}, {"/Edge", false},          {"/%65dge/x", false},
      {"/", false},
  };
  for (const auto& [path, expected] : paths) EXPECT_EQ(is_shell_only_path(path), expected) << path;
}

TEST(Guards, BootCookie) {
  const auto s = state_on();
  // Pairs are split at ";" and trimmed at their ends, but nothing within a pair is forgiven: in
  // "edge =" the blank belongs to the name, and quotes around the value belong to the value.
  const std::pair<std::string, bool> cases[] = {
      {"edge=" + kToken, true},
      {"theme=dark; edge=" + kToken, true},
      {"  edge=" + kToken + "  ;x=1", true},
      {"edge=" + kToken + "0", false},
      {"Edge=" + kToken, false},
      {"edge =" + kToken, false},
      {"edge=\"" + kToken + "\"", false},
      {"xedge=" + kToken, false},
      {"edge=", false},
      {"edge=" + kToken + "\x80", false},
  };
  for (const auto& [cookie, expected] : cases) {
    EXPECT_EQ(has_boot_cookie(s, request("/", {{"Host", "127.0.0.1:4567"}, {"Cookie", cookie}})), expected) << cookie;
  }
  // Only the first Cookie header counts, and only from the shell host.
  EXPECT_FALSE(has_boot_cookie(
      s, request("/", {{"Host", "127.0.0.1:4567"}, {"Cookie", "a=b"}, {"Cookie", "edge=" + kToken}})));
  EXPECT_FALSE(has_boot_cookie(
      s, request("/", {{"Host", "builder-preview." + kAgent + ".none.localhost:4567"}, {"Cookie", "edge=" + kToken}})));
  EXPECT_FALSE(has_boot_cookie(s, request("/", {{"Host", "127.0.0.1:4567"}})));
}

TEST(Guards, BootParameter) {
  const auto s = state_on();
  // The first boot parameter decides, even when it is empty or wrong, so a right one behind it
  // does not help. The value is compared undecoded: "%66" is "f" and would complete the token, yet
  // it is refused.
  const std::pair<std::string, bool> cases[] = {
      {"/?boot=" + kToken, true},
      {"/desktop/x?a=1&boot=" + kToken, true},
      {"/?boot=wrong&boot=" + kToken, false},
      {"/?boot=&boot=" + kToken, false},
      {"/?boot=" + kToken + "0", false},
      {"/?boot=0123456789abcdef0123456789abcde%66", false},
      {"/?xboot=" + kToken, false},
      {"/", false},
      {"/?", false},
  };
  for (const auto& [target, expected] : cases) EXPECT_EQ(query_has_boot_token(target, s), expected) << target;
}

TEST(Guards, Middleware) {
  const auto s = state_on();
  const std::string frame = "builder-preview." + kAgent + ".none.localhost:4567";
  struct Case {
    std::string path, host, answer;
  };
  // The path is judged before the host: "/edge-connect" on localhost:4567 gets the shell-only
  // text, while "/assets/app.js" on the same host gets the text about the host. A frame host
  // passes for paths that are not the shell's own, "/edgex" among them.
  const Case cases[] = {
      {"/", "127.0.0.1:4567", "passed"},
      {"/edge/capabilities", "127.0.0.1:4567", "passed"},
      {"/edge", frame, "403 route requires the trusted Desktop shell"},
      {"/edge/capabilities", frame, "403 route requires the trusted Desktop shell"},
      {"/edge-connect", frame, "403 route requires the trusted Desktop shell"},
      {"/__velmor_desktop_boot.js", frame, "403 route requires the trusted Desktop shell"},
      {"/edge-connect", "localhost:4567", "403 route requires the trusted Desktop shell"},
      {"/__velmor_generated_frame_boot.js", frame, "passed"},
      {"/api/x", frame, "passed"},
      {"/edgex", frame, "passed"},
      {"/assets/app.js", "localhost:4567", "403 invalid Desktop loopback host"},
      {"/", "evil.example:4567", "403 invalid Desktop loopback host"},
      {"/", std::string("127.0.0.1:4567\x80"), "403 invalid Desktop loopback host"},
  };
  base::rt::Runtime rt = base::rt::Runtime::current_thread();
  for (const auto& c : cases) {
    auto req = request(c.path, {{"Host", c.host}});
    // Captures nothing, so the coroutine keeps no reference to the lambda; the middleware may hand
    // on the task and let the Next go.
    Next next = [](Request&) -> base::rt::Task<Response> { co_return Response::text(200, "passed"); };
    auto res = rt.block_on(guard_middleware(s, req, next));
    ASSERT_TRUE(res);
    // A pass is compared by its body alone and a refusal as "403 text", so one column of the table
    // holds both.
    EXPECT_EQ(res->status == 200 ? res->body : std::to_string(res->status) + " " + res->body, c.answer)
        << c.path << " " << c.host;
    if (res->status != 200) {
      EXPECT_EQ(res->find_header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

// A request that can change something is answered only when it names no origin or the one of the host it is
// sent to; reads, and the sign-in callbacks that an identity provider posts to, are not asked.
TEST(Guards, OriginOfRequestsThatChangeSomething) {
  const auto s = state_on();
  const std::string shell = "127.0.0.1:4567";
  const std::string frame = "builder-preview." + kAgent + ".none.localhost:4567";
  const std::string other_frame = "system-agent." + kAgent + ".none.localhost:4567";
  // A WebSocket handshake is a GET, but it opens a channel that can send, so the guard asks for
  // its origin as it does for a POST.
  const HeaderLines upgrade = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}};
  struct Case {
    std::string name, method, path, host;
    // None means that no Origin line is sent, which passes; the text "null" is a value that a
    // browser sends, and it is refused.
    std::optional<std::string> origin;
    HeaderLines more;
    bool refused;
  };
  const Case cases[] = {
      {"shell POST without Origin", "POST", "/edge/killswitch", shell, std::nullopt, {}, false},
      {"shell POST from the shell", "POST", "/edge/killswitch", shell, "http://127.0.0.1:4567", {}, false},
      {"shell POST from another port", "POST", "/edge/killswitch", shell, "http://127.0.0.1:8080", {}, true},
      {"shell POST from another site", "POST", "/edge-connect", shell, "http://evil.example", {}, true},
      {"shell POST from an opaque origin", "POST", "/api/agents", shell, "null", {}, true},
      {"shell PUT, DELETE and OPTIONS alike", "DELETE", "/api/agents/x", shell, "http://localhost:4567", {}, true},
      {"shell OPTIONS", "OPTIONS", "/api/agents", shell, "http://evil.example", {}, true},
      {"shell read from another site", "GET", "/api/agents", shell, "http://evil.example", {}, false},
      {"shell HEAD from another site", "HEAD", "/edge/capabilities", shell, "http://evil.example", {}, false},
      {"socket from another site", "GET", "/api/chat/ws/x", shell, "http://evil.example", upgrade, true},
      {"socket from the shell", "GET", "/api/chat/ws/x", shell, "http://127.0.0.1:4567", upgrade, false},
      {"socket of any letter case", "GET", "/api/x", shell, "http://evil.example", {{"Upgrade", "WebSocket"}}, true},
      {"socket without Origin", "GET", "/api/chat/ws/x", shell, std::nullopt, upgrade, false},
      {"sign-in callback posted by its provider", "POST", "/auth/google/callback", shell,
       "https://accounts.google.com", {}, false},
      {"frame POST from itself", "POST", "/api/agents/x/state/y", frame, "http://" + frame, {}, false},
      {"frame POST from the shell", "POST", "/api/agents/x/state/y", frame, "http://127.0.0.1:4567", {}, true},
      {"frame POST from another frame", "POST", "/api/agents/x/state/y", frame, "http://" + other_frame, {}, true},
      {"frame socket from another frame", "GET", "/api/chat/ws/x", frame, "http://" + other_frame, upgrade, true},
  };
  base::rt::Runtime rt = base::rt::Runtime::current_thread();
  for (const auto& c : cases) {
    HeaderLines headers{{"Host", c.host}};
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    headers.insert(headers.end(), c.more.begin(), c.more.end());
    // Built directly because the request() helper fixes the method to GET.
    Request req(c.method, c.path, std::move(headers), nullptr);
    Next next = [](Request&) -> base::rt::Task<Response> { co_return Response::text(200, "passed"); };
    auto res = rt.block_on(guard_middleware(s, req, next));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.refused ? 403 : 200) << c.name;
    EXPECT_EQ(res->body, c.refused ? "request from another origin refused" : "passed") << c.name;
  }
}

}  // namespace
}  // namespace desktop::server
