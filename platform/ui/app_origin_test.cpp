/*
 * Drives serve_app_asset against an in-memory table of four assets and checks the status, MIME
 * type, body and policy header of the replies. Each test builds a Context from that table and a
 * policy text of its choice. A policy that already allows inline styles gets no nonce, so its
 * header is compared as a fixed string; a strict one gets a random nonce and is matched by
 * pattern.
 */
#include "platform/ui/app_origin.hpp"

#include <map>
#include <set>
#include <regex>

#include <gtest/gtest.h>

namespace platform::ui {
namespace {

struct Assets final : AssetProvider {
  // The index carries the placeholder twice, so a replacement that stopped after the first would
  // be caught.
  std::map<std::string, std::string, std::less<>> files{
      {"/index.html",
       "<head><style nonce=\"__VELMOR_STYLE_NONCE__\">a{}</style><style nonce=\"__VELMOR_STYLE_NONCE__\"></style>"},
      {"/maintenance.html", "<script>go()</script>"},
      {"/assets/app.js", "export {}"},
      {"/assets/app.css", "body{}"},
  };
  void setup() const override {}
  std::optional<std::string> get(std::string_view key) const override {
    const auto it = files.find(key);
    return it == files.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void iterate(const std::function<void(std::string_view)>& visit) const override {
    for (const auto& [k, v] : files) visit(k);
  }
  // The shared script hash comes first, then the page's own. The order shows in the policy text:
  // "/maintenance.html" ends in 'sha256-G' 'sha256-M'.
  std::vector<PolicyHash> csp_hashes(std::string_view key) const override {
    std::vector<PolicyHash> h{{PolicyHash::Kind::script, "'sha256-G'"}};
    if (key == "/maintenance.html") h.push_back({PolicyHash::Kind::script, "'sha256-M'"});
    return h;
  }
};

Context context(std::string csp) {
  Context c;
  c.configuration.csp = std::move(csp);
  c.assets = std::make_shared<Assets>();
  return c;
}

// A missing header reads as "", which is how the table states that scripts, styles and 404 replies
// carry no policy.
std::string header(const AssetReply& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "";
}

constexpr std::string_view kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

TEST(AppOrigin, ServesTheTableWithEachPagesPolicy) {
  const auto c = context(std::string(kPolicy));
  struct Case {
    std::string path;
    std::uint16_t status;
    std::string type;
    std::string body_start;
    std::string policy;
  };
  const std::string page_policy = std::string(kPolicy) + "; script-src 'self' 'sha256-G'";
  const std::vector<Case> cases = {
      {"/", 200, "text/html", "<head>", page_policy},
      {"/index.html", 200, "text/html", "<head>", page_policy},
      {"/desktop/open", 200, "text/html", "<head>", page_policy},
      {"/maintenance.html", 200, "text/html", "<script>", page_policy + " 'sha256-M'"},
      {"/assets/app.js", 200, "text/javascript", "export", ""},
      {"/assets/app%2Ecss", 200, "text/css", "body", ""},
      {"/assets/missing.js", 404, "text/plain", "not found", ""},
      {"/Index.html", 404, "text/plain", "not found", ""},
      {"/../index.html", 404, "text/plain", "not found", ""},
  };
  for (const auto& k : cases) {
    const auto r = serve_app_asset(c, k.path);
    EXPECT_EQ(r.status, k.status) << k.path;
    EXPECT_EQ(r.mime_type, k.type) << k.path;
    EXPECT_TRUE(r.body.starts_with(k.body_start)) << k.path << ": " << r.body;
    EXPECT_EQ(header(r, "Content-Security-Policy"), k.policy) << k.path;
  }
}

TEST(AppOrigin, EveryReplyHasAFreshStyleNonce) {
  const auto c = context(std::string(kPolicy));
  // 16 random bytes make 24 base64 characters, padding included.
  const std::regex nonce("nonce=\"([A-Za-z0-9+/=]{24})\"");
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    const auto body = serve_app_asset(c, "/").body;
    EXPECT_EQ(body.find("__VELMOR_STYLE_NONCE__"), std::string::npos);
    std::vector<std::string> in_page;
    for (std::sregex_iterator it(body.begin(), body.end(), nonce), end; it != end; ++it) in_page.push_back((*it)[1]);
    ASSERT_EQ(in_page.size(), 2u);
    EXPECT_EQ(in_page[0], in_page[1]);
    seen.insert(in_page[0]);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(AppOrigin, AStrictStyleListGetsTheNonce) {
  const auto r = serve_app_asset(context("default-src 'self'; style-src 'self'; img-src 'self'"), "/");
  const std::regex expected(
      "default-src 'self'; style-src 'self' 'nonce-([A-Za-z0-9+/=]{24})'; img-src 'self'; script-src 'self' 'sha256-G'");
  // The match results point into policy, which therefore has to be a named string that outlives
  // them.
  std::smatch m;
  const auto policy = header(r, "Content-Security-Policy");
  ASSERT_TRUE(std::regex_match(policy, m, expected)) << policy;
  EXPECT_NE(r.body.find("nonce=\"" + m[1].str() + "\""), std::string::npos);
}

}  // namespace
}  // namespace platform::ui
