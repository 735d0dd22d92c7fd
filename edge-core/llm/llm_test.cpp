#include "edge-core/llm/llm.hpp"

#include <gtest/gtest.h>

#include "edge-core/llm/anthropic.hpp"
#include "edge-core/llm/openai.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/llm_calls.hpp"

using namespace edge::llm;
using test_support::FakeProvider;
using test_support::ScriptedReply;

TEST(RetryAfter, OnlyWholeSecondsCount) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"2", 2},
      {"+3", 3},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"1.5", std::nullopt},
      {"-1", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"3 ", std::nullopt},
      {"\t3", std::nullopt},
      {"3\x01", std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_retry_after(text), want) << '"' << text << '"';
}

// Outcomes that involve no wait between attempts.
TEST(ModelCall, FinalOutcomesAndTheirTexts) {
  struct Case {
    const char* name;
    bool anthropic;
    std::vector<ScriptedReply> replies;
    edge::EdgeError::Kind kind;
    const char* display;
    std::size_t requests;
  };
  ScriptedReply long_pause = ScriptedReply::text(429, "slow down", {{"retry-after", "3600"}});
  ScriptedReply empty = ScriptedReply::json(200, "");
  const Case cases[] = {
      {"401", false, {ScriptedReply::json(401, R"({"error":"bad key"})")}, edge::EdgeError::Kind::llm_auth,
       R"(llm auth error: openai_compat: 401 Unauthorized: {"error":"bad key"})", 1},
      {"403 whatever the body says", true, {ScriptedReply::text(403, "fine, really")}, edge::EdgeError::Kind::llm_auth,
       "llm auth error: anthropic: 403 Forbidden: fine, really", 1},
      {"400 is not retried", true, {ScriptedReply::text(400, "bad request body")}, edge::EdgeError::Kind::llm,
       "llm error: anthropic: 400 Bad Request: bad request body", 1},
      {"404 is not retried", false, {ScriptedReply::text(404, "no such model")}, edge::EdgeError::Kind::llm,
       "llm error: openai_compat: 404 Not Found: no such model", 1},
      {"invalid UTF-8 in the body is replaced", false, {ScriptedReply::text(418, "a\xff" "b")},
       edge::EdgeError::Kind::llm, "llm error: openai_compat: 418 I'm a teapot: a\xEF\xBF\xBD" "b", 1},
      {"2xx with an empty body", true, {empty}, edge::EdgeError::Kind::llm,
       "llm error: anthropic: bad response json: EOF while parsing a value at line 1 column 0", 1},
      {"2xx that is not JSON", false, {ScriptedReply::text(200, "<html>")}, edge::EdgeError::Kind::llm,
       "llm error: openai_compat: bad response json: expected value at line 1 column 1", 1},
      {"a pause longer than a minute ends the call", true, {long_pause}, edge::EdgeError::Kind::llm,
       "llm error: anthropic: 429 Too Many Requests: slow down", 1},
  };
  for (const auto& c : cases) {
    FakeProvider provider;
    for (const auto& r : c.replies) provider.push(r);
    LlmRequest request{"", {{LlmRole::user, {Text{"hi"}}}}, {}, 10};
    std::expected<LlmResponse, edge::EdgeError> got = std::unexpected(edge::EdgeError::cancelled());
    if (c.anthropic) {
      got = test_support::run_llm(anthropic::new_client("k", "m", provider.anthropic_base_url()), request);
    } else {
      got = test_support::run_llm(openai::new_client("k", "m", provider.openai_base_url()), request);
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name;
    EXPECT_EQ(got.error().display(), c.display) << c.name;
    EXPECT_EQ(provider.requests().size(), c.requests) << c.name;
  }
}

TEST(ModelCall, AnUnbuildableUrlFailsAtOnceWithoutARequest) {
  const char* bases[] = {"", "not a url", "ftp://127.0.0.1"};
  for (const char* base : bases) {
    LlmRequest request{"", {}, {}, 1};
    auto got = test_support::run_llm(openai::new_client("k", "m", std::string(base)), request);
    ASSERT_FALSE(got) << base;
    EXPECT_EQ(got.error().kind(), edge::EdgeError::Kind::llm) << base;
    EXPECT_TRUE(got.error().display().starts_with("llm error: openai_compat: invalid request: "))
        << got.error().display();
  }
}
