/*
 * Runs check_invoke over hand-built permission lists and compares each answer, and the refusal
 * text, with what is expected. The lists are filled in directly, without going through resolve(),
 * so the outcome rests on the grants alone. One test walks a table of calls with own commands
 * checked; the other switches that check off in its own copy of the lists and asks again.
 */
#include "platform/ui/invoke_check.hpp"

#include <gtest/gtest.h>

namespace platform::ui {
namespace {

ResolvedPermissions lists() {
  const auto grant = [](std::vector<std::string> windows, std::optional<std::string> remote) {
    CommandGrant g;
    g.windows = std::move(windows);
    if (remote) g.remote = UrlPattern::parse(*remote).value();
    return g;
  };
  ResolvedPermissions r;
  // A grant covers either local pages or one remote pattern, so a command open to both needs two.
  // `any` and `fenced` have only the local one, `mine` only the remote one.
  r.allowed["plugin:x|open"] = {grant({"main"}, std::nullopt), grant({"main"}, "http://127.0.0.1:*")};
  r.allowed["plugin:x|any"] = {grant({"*"}, std::nullopt)};
  r.allowed["plugin:x|fenced"] = {grant({"*"}, std::nullopt)};
  r.denied["plugin:x|fenced"] = {grant({"popup-*"}, std::nullopt)};
  r.allowed["mine"] = {grant({"main"}, "http://127.0.0.1:*")};
  return r;
}

TEST(InvokeCheck, TableOfCalls) {
  const auto r = lists();
  struct Case {
    std::string_view key, window;
    std::optional<std::string_view> url;
    bool pass;
  };
  const Case cases[] = {
      {"plugin:x|open", "main", std::nullopt, true},
      {"plugin:x|open", "main", "http://127.0.0.1:5000/", true},
      {"plugin:x|open", "main", "https://127.0.0.1:5000/", false},
      {"plugin:x|open", "main", "not a url", false},
      {"plugin:x|open", "hud", std::nullopt, false},
      {"plugin:x|other", "main", std::nullopt, false},
      {"plugin:x|any", "popup-1", std::nullopt, true},
      {"plugin:x|any", "popup-1", "http://127.0.0.1:1/", false},
      // A matching denial wins over the allowance.
      {"plugin:x|fenced", "main", std::nullopt, true},
      {"plugin:x|fenced", "popup-1", std::nullopt, false},
      // Own commands are checked from local pages too.
      {"mine", "main", "http://127.0.0.1:1/", true},
      {"mine", "main", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The window label doubles as the web view label, so a case cannot tell which of the two
    // matched.
    const auto got = check_invoke(r, {c.key, c.window, c.window, c.url});
    EXPECT_EQ(got.has_value(), c.pass) << c.key << " from " << c.window << " " << c.url.value_or("(local)");
    if (!got) {
      EXPECT_EQ(got.error(), "Command " + std::string(c.key) + " not allowed by ACL");
    }
  }
}

TEST(InvokeCheck, OwnCommandsFromLocalPagesPassWhenNotChecked) {
  auto r = lists();
  r.own_commands_checked = false;
  EXPECT_TRUE(check_invoke(r, {"mine", "any", "any", std::nullopt}).has_value());
  // Switching the check off spares local pages only: this remote call is still matched against the
  // grant for `main`, and window `any` does not fit it.
  EXPECT_FALSE(check_invoke(r, {"mine", "any", "any", "http://127.0.0.1:1/"}).has_value());
  EXPECT_FALSE(check_invoke(r, {"plugin:x|open", "hud", "hud", std::nullopt}).has_value());
  EXPECT_EQ(command_not_found("approval_decide"), "Command approval_decide not found");
}

}  // namespace
}  // namespace platform::ui
