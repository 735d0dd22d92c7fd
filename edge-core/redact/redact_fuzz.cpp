// Redaction never grows past its cap, keeps valid UTF-8 valid, and is stable: cleaning a cleaned text that
// was not cut changes nothing. The input is also tried as the secret inside the shapes that runtime output
// commonly gives a secret: there it never shows, and the result is as stable.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text/utf8.hpp"
#include "base/text/whitespace.hpp"
#include "edge-core/redact/redact.hpp"

namespace {

namespace redact = edge::redact;

void check(std::string_view in) {
  const std::string out = redact::redact(in);
  if (out.size() > redact::kOutputLimit + redact::kTruncationMarker.size()) std::abort();
  if (base::text::is_valid_utf8(in) && !base::text::is_valid_utf8(out)) std::abort();
  if (out.size() <= redact::kOutputLimit && redact::redact(out) != out) std::abort();
}

struct Shape {
  std::string_view before;
  std::string_view after;
  std::string_view stops;  // bytes that end the secret early in this shape; an input with one is not checked
};

// The secret is hidden whole, blanks included, wherever its closing quote is.
constexpr Shape kQuoted[] = {
    {"DB_PASSWORD=\"", "\" next", "\"\\"},
    {"--password='", "' -v", "'\\"},
    {"{\"password\":\"", "\",\"user\":\"bob\"}", "\"\\"},
    {"{\"log\":\"{\\\"clientSecret\\\":\\\"", "\\\"}\"}", "\"\\"},
    {"{\n  \"api_key\": \"", "\",\n  \"user\": \"bob\"\n}", "\"\\"},
    {"client_secret: '", "' # set", "'\\"},
};

// Shapes whose secret is every word of the line or lines it is given: it never shows.
struct Lines {
  std::string_view before;
  std::string_view after;
};
constexpr Lines kLineShapes[] = {
    {"-----BEGIN PRIVATE KEY-----\n", "\n-----END PRIVATE KEY-----\n"},
};

// Shapes whose secret is one word: only stability and the cap are checked.
constexpr std::string_view kWordShapes[] = {
    "postgres://admin:{}@db:5432/app", "redis://:{}@cache:6379",   "https://app.example.com/cb#access_token={}",
    "https://h.example/bot123456789:{}/getUpdates", "Authorization:Bearer {}", "accessToken={}",
    "password: {}", "--token {}", "key = {}", "Authorization: Basic {}", "Authorization: Bearer {}",
    "Cookie: theme=dark; sessionid={}; x=1", "Set-Cookie: sid={}; Path=/", "glpat-{}", "api key {}",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check(in);
  if (size > 1000) return 0;  // the shapes below stay far from the cap
  for (const Shape& shape : kQuoted) {
    const std::string text = std::string(shape.before) + std::string(in) + std::string(shape.after);
    check(text);
    if (in.empty() || in.find_first_of(shape.stops) != std::string_view::npos) continue;
    const std::string hidden = std::string(shape.before) + std::string(redact::kReplacement) + std::string(shape.after);
    if (redact::redact(text) != redact::redact(hidden)) std::abort();
  }
  for (const Lines& shape : kLineShapes) {
    const std::string text = std::string(shape.before) + std::string(in) + std::string(shape.after);
    check(text);
    // Nothing of the body shows, whatever it holds (a line of it that starts the END marker ends it early).
    if (in.find("-----END") != std::string_view::npos || !base::text::is_valid_utf8(in)) continue;
    const std::string out = redact::redact(text);
    std::string body = out.substr(shape.before.size(), out.size() - shape.before.size() - shape.after.size());
    for (auto at = body.find(redact::kReplacement); at != std::string::npos; at = body.find(redact::kReplacement, at)) {
      body.erase(at, redact::kReplacement.size());
    }
    if (!base::text::is_blank(body)) std::abort();
  }
  for (std::string_view shape : kWordShapes) {
    const std::size_t hole = shape.find("{}");
    check(std::string(shape.substr(0, hole)) + std::string(in) + std::string(shape.substr(hole + 2)));
  }
  return 0;
}
