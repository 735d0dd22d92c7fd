/*
 * Sends calls through a Bridge and compares each answer with what reached the dispatcher and the
 * recorded xdg-open. The fixture supplies the permission lists and a dispatch lambda that answers
 * at once, keeps the responder for later or declines the command; its call() turns the responder's
 * answer into a return value. GoogleTest builds a new fixture for each TEST_F, so dispatched
 * requests and recorded runs do not carry over between tests. The origin comparison is also tested
 * alone, through the static reachable().
 */
#include "platform/ui/bridge.hpp"

#include "tests/support/recording_program.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace platform::ui {
namespace {

using base::json::Object;
using base::json::Value;

// `result` stays empty until reply() runs, which lets a test tell "not answered yet" from an
// answer. A second reply would overwrite the first unnoticed.
struct Answer final : InvokeResponder {
  std::optional<InvokeResult> result;
  void reply(InvokeResult r) override { result = std::move(r); }
};

// The main window's lists: its own `denylist`, the opener's two commands and URL scope, for pages of the
// server's origin.
ResolvedPermissions main_window_permissions() {
  ResolvedPermissions p;
  // The port is a wildcard, so a page on port 43118 fits this grant too; it is the origin check
  // that must stop it.
  const auto remote = UrlPattern::parse("http://127.0.0.1:*");
  // "unknown_to_dispatcher" is granted so that its case gets past the permission check, while
  // "get_settings" is left out so that its case ends there.
  for (const char* command : {"denylist", "slow", "unknown_to_dispatcher", "plugin:opener|open_url",
                              "plugin:opener|reveal_item_in_dir"})
    p.allowed[command].push_back(CommandGrant{{"main"}, {}, *remote, std::nullopt});
  // Neither file: nor javascript: is listed, which the two refused-URL cases rely on.
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"})
    p.group_scopes["opener"].allowed.push_back(Object{{"url", url}});
  return p;
}

struct BridgeTest : testing::Test {
  // Members are initialised in the order they are declared, so the recorded program is set up
  // before make() creates the opener. `bridge` comes last and is destroyed first, before the
  // members its lambda reaches through `this`.
  test_support::RecordingProgram program{"xdg-open"};
  std::vector<InvokeRequest> dispatched;
  std::shared_ptr<InvokeResponder> kept;
  Bridge bridge = make();

  Bridge make() {
    AppSetup setup;
    setup.context.permissions.resolved = main_window_permissions();
    setup.dispatch = [this](InvokeRequest request, std::shared_ptr<InvokeResponder> responder) {
      // False makes the bridge answer "not found". The return comes before the push, so a declined
      // request never shows up in `dispatched`.
      if (request.command == "unknown_to_dispatcher") return false;
      dispatched.push_back(request);
      if (request.command == "slow") {
        kept = responder;  // answered later
      } else {
        responder->reply(Value("ok"));
      }
      // True means the request was taken, not that it was answered: "slow" returns it with the
      // reply still open.
      return true;
    };
    return Bridge(setup, make_xdg_opener());
  }

  // Works only for commands answered before Bridge::call returns; "slow" would fail the
  // expectation below. The local origin is fixed, so a case varies the page against it.
  InvokeResult call(std::string page, std::string command, Value args = Object{}, std::string window = "main") {
    auto answer = std::make_shared<Answer>();
    bridge.call({window, window, "http://127.0.0.1:43117", std::move(page), std::move(command), std::move(args)},
                answer);
    EXPECT_TRUE(answer->result.has_value());
    // EXPECT_TRUE does not stop the test, so a missing answer becomes an error value instead of a
    // read of an empty optional.
    return answer->result.value_or(std::unexpected(std::string("no answer")));
  }
};

// The expected text shows which stage ended a call: kNoBridge for the origin, "not allowed by ACL"
// for the permission lists, and the other errors for the opener or the dispatcher.
TEST_F(BridgeTest, OriginThenPermissionThenOpenerOrDispatcher) {
  struct Case {
    const char* name;
    std::string window;
    std::string page;
    std::string command;
    Value args;
    InvokeResult expected;
  };
  const std::string local = "http://127.0.0.1:43117/";
  // "localhost" is refused although it usually names the same machine, since the host must match
  // as written. "computer-hud" passes the origin check and fails only because the grants name
  // "main".
  const std::vector<Case> cases = {
      {"own command", "main", local + "?boot=x", "denylist", Object{}, Value("ok")},
      {"another loopback port", "main", "http://127.0.0.1:43118/", "denylist", Object{},
       std::unexpected(std::string(kNoBridge))},
      {"outside page", "main", "https://example.org/", "denylist", Object{}, std::unexpected(std::string(kNoBridge))},
      {"localhost by name", "main", "http://localhost:43117/", "denylist", Object{},
       std::unexpected(std::string(kNoBridge))},
      {"not in the lists", "main", local, "get_settings", Object{},
       std::unexpected(std::string("Command get_settings not allowed by ACL"))},
      {"other window", "computer-hud", local, "denylist", Object{},
       std::unexpected(std::string("Command denylist not allowed by ACL"))},
      {"allowed but unknown", "main", local, "unknown_to_dispatcher", Object{},
       std::unexpected(std::string("Command unknown_to_dispatcher not found"))},
      {"file URL refused", "main", local, "plugin:opener|open_url", Object{{"url", "file:///etc/passwd"}},
       std::unexpected(std::string("Not allowed to open url file:///etc/passwd"))},
      {"javascript URL refused", "main", local, "plugin:opener|open_url", Object{{"url", "javascript:alert(1)"}},
       std::unexpected(std::string("Not allowed to open url javascript:alert(1)"))},
      {"chosen program refused", "main", local, "plugin:opener|open_url",
       Object{{"url", "https://example.org/"}, {"with", "/bin/sh"}},
       std::unexpected(std::string("opening with a chosen program is not allowed"))},
      {"url missing", "main", local, "plugin:opener|open_url", Object{},
       std::unexpected(std::string("command open_url missing required key url"))},
      {"relative reveal", "main", local, "plugin:opener|reveal_item_in_dir", Object{{"paths", base::json::Array{"a"}}},
       std::unexpected(std::string("invalid args `paths` for command `reveal_item_in_dir`: expected absolute paths"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.page, c.command, c.args, c.window), c.expected) << c.name;
  }
  // Only the one own call that passed everything reached the dispatcher, with its page and window.
  ASSERT_EQ(dispatched.size(), 1u);
  // Only the origin is compared, but the request carries the whole page URL, query included.
  EXPECT_EQ(dispatched[0].page_url, local + "?boot=x");
  EXPECT_EQ(dispatched[0].window_label, "main");
  // None of the refused opener calls ran the program.
  EXPECT_EQ(program.calls(std::chrono::milliseconds(200)), "");
}

// A null Value is the opener's success answer. The recording puts "|" after each argument and a
// line break after each run, so the expected text means one run with one argument.
TEST_F(BridgeTest, OpenUrlHandsExactlyTheUrlToXdgOpen) {
  EXPECT_EQ(call("http://127.0.0.1:43117/", "plugin:opener|open_url", Object{{"url", "https://example.org/"}}), Value());
  EXPECT_EQ(program.calls(), "https://example.org/|\n");
}

// The space, ";", "$(id)" and both quotes would be split or expanded by a shell. Getting the same
// text back with a single "|" at its end shows that none of it was interpreted.
TEST_F(BridgeTest, AUrlWithShellWordsIsOneArgument) {
  const std::string url = "https://example.org/a b;touch x$(id)'\"";
  EXPECT_EQ(call("http://127.0.0.1:43117/", "plugin:opener|open_url", Object{{"url", url}}), Value());
  EXPECT_EQ(program.calls(), url + "|\n");
}

TEST_F(BridgeTest, ADispatcherAnswersLater) {
  auto answer = std::make_shared<Answer>();
  // Goes to the bridge directly, because the fixture's call() demands an answer before it returns.
  bridge.call({"main", "main", "http://127.0.0.1:43117", "http://127.0.0.1:43117/", "slow", Object{}}, answer);
  EXPECT_FALSE(answer->result.has_value());
  ASSERT_TRUE(kept);
  kept->reply(Value(7));
  EXPECT_EQ(answer->result, InvokeResult(Value(7)));
}

TEST(BridgeReachable, OnlyTheWindowsOwnOrigin) {
  struct Case {
    std::string origin;
    std::string page;
    bool reachable;
  };
  // Scheme, host and port count; path, query, fragment and user info do not. An empty origin
  // matches no page, not even "about:blank", which has no origin of its own to compare.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000/x?y#z", true},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5001/", false},
      {"http://127.0.0.1:5000", "https://127.0.0.1:5000/", false},
      {"http://127.0.0.1:5000", "http://user@127.0.0.1:5000/", true},
      {"http://127.0.0.1:5000", "not a url", false},
      {"", "about:blank", false},
      {"", "http://127.0.0.1:5000/", false},
      {"velmor-app://localhost", "velmor-app://localhost/index.html", true},
      {"velmor-app://localhost", "data:text/html,x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Bridge::reachable(c.origin, c.page), c.reachable) << c.origin << " " << c.page;
}

}  // namespace
}  // namespace platform::ui
