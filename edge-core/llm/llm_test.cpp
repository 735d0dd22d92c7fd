/*
 * Tests the shared call layer: parse_retry_after directly, the rest through whole clients, so that
 * retries, caps, error texts and cancellation are seen as a caller sees them. The providers are
 * local fakes that play scripted replies and record requests. Tests that involve retry pauses run
 * on a ManualClock, so a minute of waiting costs no real minute; timed_call does this for one call
 * and notes when each attempt arrived.
 */
#include "edge-core/llm/llm.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "edge-core/llm/anthropic.hpp"
#include "edge-core/llm/openai.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/llm_calls.hpp"
#include "base/rt/cancel.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"

using namespace edge::llm;
using test_support::FakeProvider;
using test_support::ScriptedReply;
namespace rt = base::rt;

// The rows mark the edges of the format: leading zeros are fine, the largest 64-bit value is taken
// and one more is refused, and blanks are not trimmed, so a space after the 3 or a tab before it
// gives none.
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
  // A 429 is normally retried, but 3600 seconds is above the 60 of kMaxRetryAfter, so this reply
  // is final at once and its body becomes the error text.
  ScriptedReply long_pause = ScriptedReply::text(429, "slow down", {{"retry-after", "3600"}});
  ScriptedReply empty = ScriptedReply::json(200, "");
  // The reply below announces 1000 bytes, sends a few and closes. The retry loop looks only at the
  // status, so this 200 is not tried again, and the failed read is parsed as an empty document.
  ScriptedReply cut = ScriptedReply::json(200, R"({"id":)");
  cut.content_length = 1000;
  cut.close_after = true;
  // The prefix of each text comes from the error's kind; after it stand the label of the client
  // that ran, then the status and body or the parser's message.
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
      {"2xx whose body cannot be read", false, {cut}, edge::EdgeError::Kind::llm,
       "llm error: openai_compat: bad response json: EOF while parsing a value at line 1 column 0", 1},
      {"2xx that is not JSON", false, {ScriptedReply::text(200, "<html>")}, edge::EdgeError::Kind::llm,
       "llm error: openai_compat: bad response json: expected value at line 1 column 1", 1},
      {"a pause longer than a minute ends the call", true, {long_pause}, edge::EdgeError::Kind::llm,
       "llm error: anthropic: 429 Too Many Requests: slow down", 1},
  };
  for (const auto& c : cases) {
    FakeProvider provider;
    for (const auto& r : c.replies) provider.push(r);
    LlmRequest request{"", {{LlmRole::user, {Text{"hi"}}}}, {}, 10};
    // A placeholder until one branch assigns it; its cancelled kind matches no row, so it cannot
    // pass for a real outcome.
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

// What a provider sends back is read up to a cap: a long error body is quoted in part, a longer one not at all,
// and a reply that announces more than a model's reply can hold fails before it is read.
TEST(ModelCall, RepliesAreReadUpToTheirCaps) {
  // Only the announced length is over the cap while the body is two bytes, so the test reaches the
  // limit without sending 64 MiB.
  ScriptedReply huge_reply = ScriptedReply::json(200, "{}");
  huge_reply.content_length = kModelReplyLimit + 1;
  huge_reply.close_after = true;
  // Above the quoting limit but below the read limit, so it is read in full and then cut.
  const std::string long_error(20000, 'e');
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string display;
  };
  // One byte over the read cap replaces the quoted body with the reader's own message, still
  // behind the status. The oversized 200 shows no status, because read_response formats it like a
  // transport error.
  const Case cases[] = {
      {"a long error body", ScriptedReply::text(400, long_error),
       "llm error: anthropic: 400 Bad Request: " + long_error.substr(0, base::net::kErrorTextBodyLimit) +
           " \xE2\x80\xA6[truncated]"},
      {"an error body over the read cap", ScriptedReply::text(400, std::string(base::net::kErrorBodyReadLimit + 1, 'e')),
       "llm error: anthropic: 400 Bad Request: response body too large (over 1 MiB)"},
      {"a reply over the model cap", huge_reply, "llm error: anthropic: response body too large (over 64 MiB)"},
  };
  for (const auto& c : cases) {
    FakeProvider provider;
    provider.push(c.reply);
    LlmRequest request{"", {{LlmRole::user, {Text{"hi"}}}}, {}, 10};
    auto got = test_support::run_llm(anthropic::new_client("k", "m", provider.anthropic_base_url()), request);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().display(), c.display) << c.name;
  }
}

// A provider that redirects elsewhere never hands the key on: not the Authorization of an OpenAI-style
// client, not the x-api-key of an Anthropic one.
TEST(ModelCall, ARedirectToAnotherOriginCarriesNoKey) {
  // Each client keeps its key in a different header. Authorization is withheld without being
  // named, while x-api-key is withheld because it is listed in credential_headers.
  for (const bool anthropic : {true, false}) {
    test_support::FakeHttpServer elsewhere;
    // Answers 401, so the llm_auth error expected below shows that the redirect was followed and
    // this answer was used.
    elsewhere.set_handler([](const test_support::RecordedRequest&) { return ScriptedReply::text(401, "who?"); });
    FakeProvider provider;
    const std::string path = anthropic ? "/v1/messages" : "/v1/chat/completions";
    provider.push(ScriptedReply::text(307, "", {{"Location", elsewhere.url(path)}}));
    LlmRequest request{"", {{LlmRole::user, {Text{"hi"}}}}, {}, 10};
    auto got = anthropic
                   ? test_support::run_llm(anthropic::new_client("sk-key", "m", provider.anthropic_base_url()), request)
                   : test_support::run_llm(openai::new_client("sk-key", "m", provider.openai_base_url()), request);
    ASSERT_FALSE(got) << anthropic;
    EXPECT_EQ(got.error().kind(), edge::EdgeError::Kind::llm_auth) << got.error().display();
    // One request at each server: the redirect is followed within a single attempt and does not
    // count as a retry.
    ASSERT_EQ(provider.requests().size(), 1u);
    EXPECT_TRUE(provider.requests()[0].header(anthropic ? "x-api-key" : "authorization")) << "sent to the provider";
    ASSERT_EQ(elsewhere.requests().size(), 1u) << anthropic;
    const auto landed = elsewhere.requests()[0];
    EXPECT_EQ(landed.target, path);
    EXPECT_EQ(landed.method, "POST") << "a 307 repeats the request";
    EXPECT_FALSE(landed.header("x-api-key")) << anthropic;
    EXPECT_FALSE(landed.header("authorization")) << anthropic;
  }
}

// The failure comes back in the same form as a transport error, label first. The ftp row is a
// well-formed URL, so the scheme is checked as well.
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

namespace {

// One model call on a current-thread runtime whose manual clock jumps ahead whenever the call only waits;
// the fake provider notes the virtual time at which each attempt arrived.
struct TimedCall {
  std::expected<LlmResponse, edge::EdgeError> result = std::unexpected(edge::EdgeError::cancelled());
  // One entry for each request that reached the handler, in order; it stays empty when connections
  // are refused.
  std::vector<std::chrono::milliseconds> arrivals;
  std::chrono::milliseconds elapsed{0};
};

TimedCall timed_call(FakeProvider& provider, const LlmClient& client, std::vector<ScriptedReply> replies) {
  auto clock = std::make_shared<rt::ManualClock>();
  // The handler runs on the server's side while block_on occupies this thread, so arrivals and
  // next are shared and need the lock.
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> arrivals;
  std::size_t next = 0;
  provider.server().set_handler([&](const test_support::RecordedRequest&) {
    std::lock_guard lock(mutex);
    arrivals.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock->elapsed()));
    // An attempt beyond the script gets a 599, which is itself retryable and has its own text, so
    // an unexpected attempt shows up both in the arrivals and in the error.
    return next < replies.size() ? replies[next++] : ScriptedReply::text(599, "script ran out");
  });
  auto runtime = rt::Runtime::current_thread(clock);
  LlmRequest request{"", {{LlmRole::user, {Text{"hi"}}}}, {}, 10};
  TimedCall out;
  auto done = runtime.block_on(client.complete(request));
  EXPECT_TRUE(done);
  // The outer result says whether the runtime finished the operation; the call's own success or
  // error is the value inside it.
  if (done) out.result = std::move(*done);
  std::lock_guard lock(mutex);
  out.arrivals = arrivals;
  out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->elapsed());
  // The handler refers to locals of this function, so it has to be removed before they go.
  provider.server().set_handler(nullptr);
  return out;
}

}  // namespace

// Without a usable header the pauses are 500 and 1000 ms, so attempts arrive at 0, 500 and 1500. A
// usable one replaces the pause for that attempt only: "+3" and then "0" give 0, 3000 and 3000.
TEST(ModelCall, RetriesWaitAsToldInVirtualTime) {
  using ms = std::chrono::milliseconds;
  auto with_retry_after = [](const char* value) {
    return ScriptedReply::text(429, "busy", {{"retry-after", value}});
  };
  // Announces 100 bytes but sends three. The read fails for a reason other than size, so the error
  // text ends right after the status and its colon.
  ScriptedReply unreadable = ScriptedReply::text(500, "cut");
  unreadable.content_length = 100;
  unreadable.close_after = true;
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::vector<ms> arrivals;
    const char* error;  // null: success
  };
  // A pause of 60 seconds is still waited because the limit is a strict comparison; 3600 is above
  // it and leaves a single arrival.
  const Case cases[] = {
      {"429 with retry-after 2, then 200", {with_retry_after("2"), FakeProvider::openai_text("ok")}, {ms(0), ms(2000)},
       nullptr},
      {"three 503s",
       {ScriptedReply::text(503, "one"), ScriptedReply::text(503, "two"), ScriptedReply::text(503, "three")},
       {ms(0), ms(500), ms(1500)}, "llm error: openai_compat: 503 Service Unavailable: three"},
      {"fraction, date and negative fall back",
       {with_retry_after("1.5"), with_retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), with_retry_after("-1")},
       {ms(0), ms(500), ms(1500)}, "llm error: openai_compat: 429 Too Many Requests: busy"},
      {"plus sign and zero", {with_retry_after("+3"), with_retry_after("0"), FakeProvider::openai_text("ok")},
       {ms(0), ms(3000), ms(3000)}, nullptr},
      {"a minute is still waited", {with_retry_after("60"), FakeProvider::openai_text("ok")}, {ms(0), ms(60000)},
       nullptr},
      {"retry-after 3600 ends at once", {with_retry_after("3600")}, {ms(0)},
       "llm error: openai_compat: 429 Too Many Requests: busy"},
      {"a 500 whose body cannot be read", {unreadable, unreadable, unreadable}, {ms(0), ms(500), ms(1500)},
       "llm error: openai_compat: 500 Internal Server Error: "},
  };
  for (const auto& c : cases) {
    FakeProvider provider;
    auto client = openai::new_client("k", "m", provider.openai_base_url());
    auto call = timed_call(provider, client, c.replies);
    EXPECT_EQ(call.arrivals, c.arrivals) << c.name;
    if (c.error) {
      ASSERT_FALSE(call.result) << c.name;
      EXPECT_EQ(call.result.error().display(), c.error) << c.name;
    } else {
      EXPECT_TRUE(call.result) << c.name << ": " << call.result.error().display();
    }
  }
}

// The client points at a refused port, so the provider sees nothing and is there only because
// timed_call needs one. The attempts are counted by time instead: 500 and 1000 ms add up to 1500,
// where two attempts would give 500 and four 3500.
TEST(ModelCall, RefusedConnectionsAreTriedThreeTimes) {
  FakeProvider provider;
  auto base = fmt::format("http://127.0.0.1:{}", test_support::refused_port());
  auto client = anthropic::new_client("k", "m", base);
  auto call = timed_call(provider, client, {});
  ASSERT_FALSE(call.result);
  EXPECT_EQ(call.result.error().display(), "llm error: anthropic: connection failed: Connection refused");
  EXPECT_EQ(call.elapsed, std::chrono::milliseconds(1500));
}

// Cancelled while waiting to retry, and while the provider has not answered yet.
TEST(ModelCall, ACancelledCallReturnsAtOnceAndSendsNothingMore) {
  struct Case {
    const char* name;
    ScriptedReply first;
    bool in_virtual_time;  // cancelled by a task after 200 ms on the clock, else by a thread once the request is in
    const char* outcome;
  };
  // The first row is cancelled inside the 500 ms backoff. In the second no virtual time has passed
  // when the cancel comes, hence 0 ms.
  const Case cases[] = {
      {"during the retry wait", ScriptedReply::text(503, "busy"), true, "run cancelled at 200 ms"},
      {"before any answer", ScriptedReply::stall(), false, "run cancelled at 0 ms"},
  };
  for (const auto& [name, first, in_virtual_time, expected] : cases) {
    FakeProvider provider;
    provider.push(first);
    // There to be served if a second attempt were made; the request count at the end shows that it
    // stayed unused.
    provider.push(FakeProvider::openai_text("too late"));
    auto client = openai::new_client("k", "m", provider.openai_base_url());
    auto clock = std::make_shared<rt::ManualClock>();
    auto runtime = rt::Runtime::current_thread(clock);
    rt::CancellationToken token;
    const auto real_start = std::chrono::steady_clock::now();
    auto outcome = runtime.block_on([&]() -> rt::Task<std::string> {
      // Both are declared outside the branches so that they outlive the call; a jthread joins when
      // it is destroyed.
      std::optional<rt::JoinHandle<void>> canceller;
      std::jthread watcher;
      if (in_virtual_time) {
        // The token is captured by value, so the cancel reaches the call only because copies share
        // one state.
        canceller = rt::spawn([token]() -> rt::Task<void> {
          co_await rt::sleep(std::chrono::milliseconds(200));
          token.cancel();
        });
      } else {
        watcher = std::jthread([&provider, token] {
          // Holds the cancel back until the request has arrived, so it falls in the middle of the
          // call and not before it.
          provider.server().wait_for_requests(1);
          token.cancel();
        });
      }
      LlmRequest request{"", {{LlmRole::user, {Text{"hi"}}}}, {}, 10};
      auto result = co_await complete_cancellable(client, request, token);
      const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(clock->elapsed());
      // Gives a stray retry ten virtual seconds to go out, far more than the 300 ms left of the
      // backoff, before the requests are counted.
      co_await rt::sleep(std::chrono::seconds(10));
      co_return fmt::format("{} at {} ms", result ? "answered" : result.error().display(), at.count());
    });
    ASSERT_TRUE(outcome) << name;
    EXPECT_EQ(*outcome, expected) << name;
    EXPECT_EQ(provider.requests().size(), 1u) << name;
    // Measured in real time, since a call that truly blocked would not show on the virtual clock.
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(5)) << name;
  }
}
