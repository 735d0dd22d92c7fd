/*
 * Splits a URL pattern into protocol, host, port and path, and later compares each part with the
 * same part of a URL. Parts left out are stored as "*", so testing needs no special case for them.
 * Host, port, path and label globs share one wildcard matcher; only label globs give "?" a
 * meaning.
 */
#include "platform/ui/url_pattern.hpp"

#include <algorithm>

namespace platform::ui {
namespace {

// Iterative wildcard match with one backtrack point: linear for patterns with a single star, and never
// exponential.
bool wildcard(std::string_view pattern, std::string_view text, bool question_is_any) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    // The star is tested before the literal comparison, so a "*" in the pattern stays a wildcard
    // even where the text has a "*". It first matches nothing and remembers where to resume.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == text[t] || (question_is_any && pattern[p] == '?'))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the latest star take one more character and tries again. With "*ab" on "aab", "b"
      // fails against the second "a", so the star takes the first "a" and "ab" then fits. Earlier
      // stars need no retry, as their shortest match leaves the most text.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over after trailing stars means the text was too short.
  return p == pattern.size();
}

constexpr std::string_view kUnsupported = ":(){}?+\\";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) { return wildcard(pattern, text, true); }

std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view pattern) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected("URL pattern `" + std::string(pattern) + "` " + std::string(why));
  };
  UrlPattern out;
  out.text_ = std::string(pattern);
  const auto sep = pattern.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("has no protocol");
  const auto protocol = pattern.substr(0, sep);
  if (!std::all_of(protocol.begin(), protocol.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
               c == '-' || c == '.';
      }))
    return fail("has a protocol that is not a plain scheme");
  std::transform(protocol.begin(), protocol.end(), std::back_inserter(out.protocol_), lower);
  auto rest = pattern.substr(sep + 3);
  const auto path_at = rest.find('/');
  // No slash means any path, but a lone "/" at the end matches only the root path.
  out.pathname_ = path_at == std::string_view::npos ? "*" : std::string(rest.substr(path_at));
  auto authority = rest.substr(0, path_at);
  // An IPv6 literal keeps its colons inside the brackets.
  const auto port_at = authority.find(':', authority.starts_with('[') ? authority.find(']') : 0);
  // In "[::1]:80" the search starts at the bracket's end and finds the colon at index 5, leaving
  // "[::1]" as the host.
  auto host = authority.substr(0, port_at);
  out.port_ = port_at == std::string_view::npos ? "*" : std::string(authority.substr(port_at + 1));
  if (host.empty()) return fail("has no hostname");
  std::transform(host.begin(), host.end(), std::back_inserter(out.hostname_), lower);
  const auto bad = [](std::string_view s, std::string_view chars) { return s.find_first_of(chars) != s.npos; };
  // A bracketed host is exempt because its colons belong to the address. A "?" or "#" in the path
  // is refused, since query and fragment cannot be matched.
  if (bad(out.hostname_.starts_with('[') ? std::string_view() : std::string_view(out.hostname_), kUnsupported) ||
      bad(out.port_, kUnsupported) || bad(out.pathname_, kUnsupported) || out.pathname_.find('#') != out.pathname_.npos)
    return fail("uses a part of the pattern syntax that is not supported here");
  // Digits and stars may mix, as in "80*", and the empty port passes too.
  if (!std::all_of(out.port_.begin(), out.port_.end(), [](char c) { return c == '*' || (c >= '0' && c <= '9'); }))
    return fail("has a port that is neither digits nor `*`");
  return out;
}

bool UrlPattern::test(const base::net::Url& url) const {
  if (url.scheme() != protocol_) return false;
  const auto host = url.host();
  if (!host || !wildcard(hostname_, *host, false)) return false;
  // A missing port becomes empty text, which "*" matches but "443" does not.
  const auto port = url.port() ? std::to_string(*url.port()) : std::string();
  return wildcard(port_, port, false) && wildcard(pathname_, url.path(), false);
}

bool UrlPattern::test(std::string_view url) const {
  const auto parsed = base::net::Url::parse(url);
  return parsed && test(*parsed);
}

}  // namespace platform::ui
