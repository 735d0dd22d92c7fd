/*
 * Checks the two pure functions behind the main window, the remote-debugging arguments and the
 * failure page, so no application or window is needed.
 */
#include "desktop/shell/main_window.hpp"

#include <gtest/gtest.h>

namespace desktop::shell {
namespace {

TEST(MainWindow, RemoteDebuggingArguments) {
  // Surrounding blanks are trimmed, text that is no number is passed on, and blank, empty and
  // unset values all give no arguments.
  const std::pair<std::optional<std::string>, std::vector<std::string>> cases[] = {
      {" 9222 ", {"--remote-debugging-port=9222", "--remote-allow-origins=http://127.0.0.1:9222,http://localhost:9222"}},
      {"abc", {"--remote-debugging-port=abc", "--remote-allow-origins=http://127.0.0.1:abc,http://localhost:abc"}},
      {"   ", {}},
      {"", {}},
      {std::nullopt, {}},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(cdp_browser_args(value ? std::optional<std::string_view>(*value) : std::nullopt), expected)
        << value.value_or("<unset>");
  }
}

TEST(MainWindow, FailurePageEscapesTheError) {
  // Covers all four escaped characters, plus a non-ASCII letter that must survive.
  const auto page = ui_failed_page("platform: <script>alert(\"x\")</script> & more é");
  EXPECT_NE(page.find("<pre>platform: &lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; more é</pre>"),
            std::string::npos);
  EXPECT_NE(page.find("<title>Velmor Desktop — UI failed</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>Velmor Desktop could not load its UI</h1>"), std::string::npos);
  // The page has no script element of its own, so a match could come only from the error text.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
}

}  // namespace
}  // namespace desktop::shell
