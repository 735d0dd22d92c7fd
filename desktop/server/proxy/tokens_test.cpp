/*
 * Checks the token table and the query helpers without a server or a real clock: every call gets
 * an instant counted from a fixed t0, so expiry is exact to the second. The table tests also look
 * into the entries directly, to see what is stored, evicted or purged.
 */
#include "desktop/server/proxy/tokens.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace desktop::server::proxy {
namespace {

using namespace std::chrono_literals;

// Sets only the scope, which is enough to recognise the target when a lookup returns it.
FrameTarget target_named(std::string scope) {
  FrameTarget t;
  t.scope = std::move(scope);
  return t;
}

TEST(FrameTokens, MintedTokensAreHexLookedUpByDigestAndSlide) {
  FrameTokens table;
  const base::rt::Instant t0{};
  const auto token = mint_frame_token(table, target_named("/apps/demo"), t0);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(table.entries.contains(token));  // never stored as such

  auto upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(look_up_frame_token(table, upper, t0));  // well-formed, but its digest differs
  // With 63 and then 65 digits, both fail the length check before any digest is made.
  EXPECT_FALSE(look_up_frame_token(table, token.substr(1), t0));
  EXPECT_FALSE(look_up_frame_token(table, token + "0", t0));

  // Presented an hour in, it lives 7200 s from then.
  auto found = look_up_frame_token(table, token, t0 + 1h);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->scope, "/apps/demo");
  // One second before the end at t0 + 1h + 7200s; this success moves the end to t0 + 1h + 7199s +
  // 7200s.
  EXPECT_TRUE(look_up_frame_token(table, token, t0 + 1h + 7199s));
  // Exactly at the new end, which counts as expired.
  EXPECT_FALSE(look_up_frame_token(table, token, t0 + 1h + 7199s + 7200s));
  EXPECT_TRUE(table.entries.empty());  // the expired entry went with the lookup
}

TEST(FrameTokens, The129thEvictsTheOneThatExpiresFirst) {
  FrameTokens table;
  const base::rt::Instant t0{};
  std::vector<std::string> tokens;
  // Token i expires at t0 + i + 7200 s, so without lookups token 0 would be the first to go.
  for (int i = 0; i < 128; ++i) tokens.push_back(mint_frame_token(table, {}, t0 + std::chrono::seconds(i)));
  ASSERT_TRUE(look_up_frame_token(table, tokens[0], t0 + 200s));  // slides: no longer the first to expire
  // Token 0 now lasts until 7400 s, so token 1, due at 7201 s, makes room.
  const auto extra = mint_frame_token(table, {}, t0 + 201s);
  EXPECT_EQ(table.entries.size(), 128u);
  // Lookups slide too: this one and the one for the extra token move their ends to 7402 s.
  EXPECT_TRUE(look_up_frame_token(table, tokens[0], t0 + 202s));
  EXPECT_FALSE(look_up_frame_token(table, tokens[1], t0 + 202s));
  EXPECT_TRUE(look_up_frame_token(table, extra, t0 + 202s));

  // Expired ones are purged before a mint.
  (void)mint_frame_token(table, {}, t0 + 202s + 7200s + 1s);
  EXPECT_EQ(table.entries.size(), 1u);
  clear_frame_tokens(table);
  EXPECT_TRUE(table.entries.empty());
}

TEST(FrameTokenParam, AppendSoleAndStrip) {
  const std::pair<std::string, std::string> appended[] = {
      {"/a", "/a?__velmor_frame_token=T"},
      {"/a?", "/a?__velmor_frame_token=T"},
      {"/a?x=1", "/a?x=1&__velmor_frame_token=T"},
      {"http://h:1/a/b?x", "/a/b?x&__velmor_frame_token=T"},
      {"http://h:1", "/?__velmor_frame_token=T"},
  };
  // The failing row's target is printed, since all rows share this line.
  for (const auto& [target, expected] : appended) EXPECT_EQ(append_query_param(target, "T"), expected) << target;

  const std::pair<std::string, std::optional<std::string>> sole[] = {
      {"", std::nullopt},
      {"__velmor_frame_token=abc", "abc"},
      {"a=1&__velmor_frame_token=a%20b&b", "a%20b"},
      {"__velmor_frame_token=x&__velmor_frame_token=x", std::nullopt},
      {"__velmor_frame_token&__velmor_frame_token=x", "x"},  // a bare key carries no value
      {"__VELMOR_FRAME_TOKEN=x", std::nullopt},
      {"__velmor_frame_token=", ""},
  };
  for (const auto& [query, expected] : sole) {
    const auto got = sole_frame_token_param(query);
    // The view is copied to a string to compare with the expected type; it points into the row's
    // query, which is still alive.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, expected) << query;
  }

  // Keys are compared whole, so a longer name that merely begins with the parameter's stays, and
  // empty pieces survive the rejoining.
  const std::pair<std::string, std::string> stripped[] = {
      {"a=1&__velmor_frame_token=t&b=2", "a=1&b=2"},
      {"__velmor_frame_token=t", ""},
      {"__velmor_frame_token", ""},
      {"a&&b", "a&&b"},
      {"__velmor_frame_tokenx=1", "__velmor_frame_tokenx=1"},
  };
  for (const auto& [query, expected] : stripped) EXPECT_EQ(strip_frame_token_params(query), expected) << query;
}

}  // namespace
}  // namespace desktop::server::proxy
