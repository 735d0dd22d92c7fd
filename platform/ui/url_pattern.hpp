// URL patterns in the form the capability's remote origins use: "protocol://hostname[:port][pathname]". The
// protocol is matched exactly; in the host, port and path "*" matches any run of characters (none included),
// every other character only itself. A component the pattern leaves out matches anything, and so do the query
// and the fragment, which the form has no place for. A URL on its scheme's default port has the empty port.
#pragma once

#include "base/net/url.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace platform::ui {

class UrlPattern {
 public:
  // Refuses what the form does not cover (named groups, regular expressions, optional parts) rather than
  // reading it as literal text.
  static std::expected<UrlPattern, std::string> parse(std::string_view pattern);

  bool test(const base::net::Url& url) const;
  bool test(std::string_view url) const;  // false for text that is not a URL

  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string protocol_;
  std::string hostname_;
  std::string port_;
  std::string pathname_;
};

// A glob on a label: "*" matches any run of characters, "?" any one character, all else only itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace platform::ui
