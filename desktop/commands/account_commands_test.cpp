// The platform account and tool catalog commands against the fake platform: sign-in with its cookies and
// refusals, the stored session in both stores, the continuation leases, credits, agents and the catalog with
// its cache.
#include "desktop/commands/account_commands.hpp"

#include <gtest/gtest.h>

#include "base/json/writer.hpp"
#include "desktop/commands/command_test_fixture.hpp"
#include "edge-core/runtime_drivers/model_run/continuation.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/log_capture.hpp"

namespace desktop::commands {
namespace {

namespace json = base::json;
namespace cont = edge::personal_runtimes::model_run_continuation;
using base::text::Uuid;
using platform::ui::InvokeResult;
using test_support::ScriptedReply;

// The keys stand here as id, email, name; the replies checked below come back in alphabetical
// order (email, id, name), so the expected texts differ from this one in order only.
constexpr std::string_view kMe = R"({"id":"u1","email":"ann@example.org","name":"Ann"})";

TEST(AccountCommands, TheSessionIsTheFirstNonEmptySessionCookie) {
  struct Case {
    std::vector<std::string> cookies;
    std::optional<std::string> session;
  };
  // An empty value is passed over and the search goes on, the name is matched case-sensitively,
  // and "tok;x" is cut to "tok". The byte 0x80 stops the search even though it sits in another
  // cookie, so the good "session=abc" behind it is not found; a tab does not stop it.
  const Case cases[] = {
      {{"session=", "session=abc; Path=/"}, "abc"},
      {{"session="}, std::nullopt},
      {{"theme=dark", "session=tok;x"}, "tok"},
      {{"Session=upper", "session=low"}, "low"},
      {{"a=\x80", "session=abc"}, std::nullopt},
      {{"a=b\tc", "session=abc"}, "abc"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    base::net::Headers headers{{"content-type", "application/json"}};
    for (const auto& v : c.cookies) headers.push_back({"Set-Cookie", v});
    EXPECT_EQ(session_from_cookies(headers), c.session) << testing::PrintToString(c.cookies);
  }
}

TEST(AccountCommands, AmountsAsPlainDecimalText) {
  struct Case {
    const char* json;
    std::optional<std::string> text;
  };
  // 1e21 must come out written in full, a 1 with 21 zeros, never with an exponent. The string "3"
  // loses its quotes and is not otherwise changed, while null, booleans and arrays give no text.
  const Case cases[] = {{"12", "12"},           {"12.5", "12.5"}, {"1e21", "1000000000000000000000"},
                        {"-0.25", "-0.25"},     {"0.1", "0.1"},   {"\"3\"", "3"},
                        {"null", std::nullopt}, {"false", std::nullopt}, {"[1]", std::nullopt}};
  for (const auto& c : cases) {
    const auto value = json::parse(c.json).value();
    EXPECT_EQ(amount_text(&value), c.text) << c.json;
  }
  EXPECT_EQ(amount_text(nullptr), std::nullopt);
}

// The platform is a member of this struct and so is built after the base fixture; config() may
// therefore run only once construction is over, since it reads the platform's address.
struct AccountTest : CommandFixture {
  test_support::FakePlatform platform;

  edge::config::NodeConfig config() override {
    auto config = CommandFixture::config();
    config.settings.velmor_base_url = platform.base_url();
    return config;
  }
  // Reads the credential store, or the file store when asked with true. A failed read throws in
  // value(), so nullopt here means that no session is stored.
  std::optional<std::string> stored(bool file = false) {
    return (file ? state->file_secrets : state->credential_secrets)->get("velmor/session").value();
  }
  // Writes both stores directly, without a sign-in request and without touching the leases. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void sign_in_as(std::string session) {
    ASSERT_TRUE(state->credential_secrets->set("velmor/session", session));
    ASSERT_TRUE(state->file_secrets->set("velmor/session", session));
  }
  void login_answers(std::uint16_t status, std::string body, test_support::HeaderList cookies = {}) {
    platform.script("POST /api/auth/login", ScriptedReply::json(status, std::move(body), std::move(cookies)));
  }
  // The leading space in the address and the empty password are deliberate: the sign-in must send
  // both on exactly as given, which the request body check relies on.
  InvokeResult login() { return call("velmor_login", R"({"email":" ann@example.org","password":""})"); }
  // A turn of a personal model run holding its lease.
  cont::ContinuationLease lease() {
    // One fresh id fills every place in the key and the lineage, so two leases taken in the same
    // test have different keys and cannot stand in each other's way.
    const Uuid id = Uuid::new_v4();
    return cont::admit_turn(state->continuations, cont::ContinuationKey{"c-" + id.to_string(), id, id, id, id}, id,
                            cont::TurnLineage{{}, {}, id, {}}, {}, {})
        .value();
  }
  std::size_t requests_to(std::string_view route) { return platform.requests_to(route).size(); }
};

TEST_F(AccountTest, SignInStoresTheCheckedSession) {
  // Makes the platform accept "abc", which the check with "/auth/me" after the sign-in needs;
  // without it the sign-in would end as a rejected session.
  platform.add_session("abc", std::string(kMe));
  login_answers(200, "{}", {{"Set-Cookie", "session="}, {"Set-Cookie", "session=abc; Path=/; HttpOnly"}});
  auto first = lease();
  // The session field is present but empty: the token goes to the stores and stays out of the
  // reply.
  EXPECT_EQ(json::to_string(ok(login())),
            R"({"session":"","status":"ok","user":{"email":"ann@example.org","id":"u1","name":"Ann"}})");
  EXPECT_EQ(stored(), "abc");
  EXPECT_EQ(stored(true), "abc");
  // Nothing was stored before, and none against "abc" counts as a different session, so the lease
  // taken earlier ends.
  EXPECT_TRUE(first.token().is_cancelled());  // a new session

  const auto sent = platform.requests_to("POST /api/auth/login").at(0);
  EXPECT_EQ(sent.body, R"({"email":" ann@example.org","password":""})");
  EXPECT_FALSE(sent.header("cookie"));

  // The same session again keeps the leases.
  auto second = lease();
  login_answers(200, "{}", {{"Set-Cookie", "session=abc"}});
  EXPECT_TRUE(login());
  EXPECT_FALSE(second.token().is_cancelled());
}

TEST_F(AccountTest, SignInAnswersAndFailures) {
  // A known session is stored first, so that a refused or failed sign-in which overwrote or
  // cleared it would show up in the loop.
  sign_in_as("before");
  struct Case {
    std::uint16_t status;
    std::string body;
    test_support::HeaderList cookies;
    InvokeResult want;
  };
  const auto status = [](const char* s) { return InvokeResult(json::Value(json::Object{{"status", s}})); };
  const auto error = [](const char* s) { return InvokeResult(std::unexpected(std::string(s))); };
  // 401 and 403 are answers with a status, other failures are error texts. Of the 403 bodies only
  // the string "email_not_verified" gets its own status; another word, a number, broken JSON or an
  // empty body all mean "disabled". "session=unknown" was never added to the platform, so the
  // sign-in itself succeeds and the check right after it fails.
  const Case cases[] = {
      {401, "{}", {}, status("invalid_credentials")},
      {403, R"({"detail":{"error":"email_not_verified"}})", {}, status("email_not_verified")},
      {403, R"({"detail":{"error":"banned"}})", {}, status("disabled")},
      {403, R"({"detail":{"error":1}})", {}, status("disabled")},
      {403, "not json", {}, status("disabled")},
      {403, "", {}, status("disabled")},
      {404, "{}", {}, error("velmor platform error: login: unexpected status 404 Not Found")},
      {599, "{}", {}, error("velmor platform error: login: unexpected status 599 <unknown status code>")},
      {200, "{}", {{"Set-Cookie", "session="}}, error("velmor platform error: login ok but no session cookie")},
      {200, "{}", {{"Set-Cookie", "a=\xc3\xa9"}, {"Set-Cookie", "session=abc"}},
       error("velmor platform error: login ok but no session cookie")},
      {200, "{}", {{"Set-Cookie", "session=unknown"}}, error("velmor platform error: session rejected right after login")},
  };
  for (const auto& c : cases) {
    login_answers(c.status, c.body, c.cookies);
    EXPECT_EQ(login(), c.want) << c.status << " " << c.body;
    EXPECT_EQ(stored(), "before");
  }
}

TEST_F(AccountTest, MeLogoutCreditsAndAgents) {
  // Nobody signed in: no request at all.
  EXPECT_EQ(ok(call("velmor_me")), json::Value());
  EXPECT_EQ(ok(call("velmor_credits")), json::Value());
  EXPECT_EQ(ok(call("velmor_platform_agents")), json::Value(json::Array{}));
  EXPECT_EQ(ok(call("velmor_logout")), json::Value());
  // The counts are unsigned, so a sum of zero shows that none of the four routes was asked.
  EXPECT_EQ(requests_to("GET /api/auth/me") + requests_to("GET /api/billing/me") + requests_to("GET /api/agents") +
                requests_to("POST /api/auth/logout"),
            0u);

  platform.add_session("abc", std::string(kMe));
  sign_in_as("abc");
  EXPECT_EQ(json::to_string(ok(call("velmor_me"))), R"({"email":"ann@example.org","id":"u1","name":"Ann"})");
  // A reply that names nobody answers null and keeps the session: only a 401 signs out.
  platform.script("GET /api/auth/me", ScriptedReply::json(200, R"({"email":"ann@example.org"})"));
  EXPECT_EQ(ok(call("velmor_me")), json::Value());
  EXPECT_EQ(stored(), "abc");
  EXPECT_EQ(stored(true), "abc");

  // Four replies are queued on one route and used up in order, one for each velmor_credits call
  // below: amounts, an empty object, 401, then 500. The number 12.5 and the string "3" both come
  // back as text, and the missing monthly limit as null.
  platform.script("GET /api/billing/me",
                  ScriptedReply::json(200, R"({"monthly_spent":12.5,"purchased_balance":"3","allowed":false})"));
  platform.script("GET /api/billing/me", ScriptedReply::json(200, "{}"));
  platform.script("GET /api/billing/me", ScriptedReply::json(401, "{}"));
  platform.script("GET /api/billing/me", ScriptedReply::json(500, "{}"));
  EXPECT_EQ(json::to_string(ok(call("velmor_credits"))),
            R"({"allowed":false,"limit_monthly":null,"monthly_spent":"12.5","purchased_balance":"3"})");
  // With every field missing, allowed counts as true, the two amounts are empty texts and the
  // limit is null.
  EXPECT_EQ(json::to_string(ok(call("velmor_credits"))),
            R"({"allowed":true,"limit_monthly":null,"monthly_spent":"","purchased_balance":""})");
  // The 401 gives null, as if nobody were signed in; the 500 that follows is an error.
  EXPECT_EQ(ok(call("velmor_credits")), json::Value());
  EXPECT_EQ(call("velmor_credits"),
            InvokeResult(std::unexpected(
                std::string("velmor platform error: credits: unexpected status 500 Internal Server Error"))));
  EXPECT_EQ(stored(), "abc");  // a 401 here does not sign out
  EXPECT_EQ(platform.requests_to("GET /api/billing/me").at(0).header("cookie"), "session=abc");

  // The agent with an empty id is dropped. In the other one the name 7 is no string and becomes
  // empty, and the 3 is left out of the tools while "x" and "y" stay.
  platform.script("GET /api/agents", ScriptedReply::json(200, R"({"agents":[{"id":"","name":"gone"},
      {"id":"a1","tools_enabled":["x",3,"y"],"name":7}]})"));
  // An object where the list belongs gives an empty list, not an error.
  platform.script("GET /api/agents", ScriptedReply::json(200, R"({"agents":{"id":"a1"}})"));
  EXPECT_EQ(json::to_string(ok(call("velmor_platform_agents"))),
            R"([{"description":"","id":"a1","name":"","system_prompt":"","tools_enabled":["x","y"]}])");
  EXPECT_EQ(ok(call("velmor_platform_agents")), json::Value(json::Array{}));

  auto held = lease();
  EXPECT_EQ(ok(call("velmor_logout")), json::Value());
  EXPECT_TRUE(held.token().is_cancelled());
  EXPECT_EQ(platform.requests_to("POST /api/auth/logout").at(0).header("cookie"), "session=abc");
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(stored(true), std::nullopt);

  // A session the platform no longer takes is forgotten in both stores.
  sign_in_as("expired");
  // The platform was never told of "expired", so it refuses it. Forgetting a refused session must
  // end the leases just as a sign-out does.
  auto other = lease();
  EXPECT_EQ(ok(call("velmor_me")), json::Value());
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(stored(true), std::nullopt);
  EXPECT_TRUE(other.token().is_cancelled());
}

TEST_F(AccountTest, ToolCatalogFromThePlatformTheCacheOrTheBuiltInList) {
  // Capturing has to start before the first call, since the warning is looked for in this text
  // later.
  test_support::LogCapture log;
  // With no session stored the built-in list is given without asking the platform, and it has no
  // fetch time.
  auto catalog = ok(call("tools_catalog"));
  EXPECT_EQ(catalog.find("source")->as_string(), "fallback");
  EXPECT_TRUE(catalog.find("fetched_at")->is_null());
  EXPECT_EQ(catalog.find("tools")->as_array().size(), 11u);
  EXPECT_EQ(requests_to("GET /api/tools/catalog"), 0u);

  sign_in_as("abc");
  platform.script("GET /api/tools/catalog", ScriptedReply::json(500, "{}"));
  EXPECT_EQ(ok(call("tools_catalog")).find("source")->as_string(), "fallback");
  const std::string warning =
      "tools catalog fetch failed, using cache/fallback: velmor platform error: tools catalog: unexpected status 500 "
      "Internal Server Error";
  const std::string logged = log.text();
  ASSERT_NE(logged.find(warning), std::string::npos) << logged;
  // The first and the last place of the warning are the same, so it was logged exactly once.
  EXPECT_EQ(logged.find(warning), logged.rfind(warning));

  // The entry with an empty key is dropped. The string "true" is not a boolean, so required
  // becomes false, and the 1 is left out of the runtimes.
  platform.script("GET /api/tools/catalog", ScriptedReply::json(200, R"({"tools":[{"key":"","label":"no key"},
      {"key":"web","label":"Web","required":"true","runtimes":["cloud",1]}]})"));
  auto fetched = ok(call("tools_catalog"));
  EXPECT_EQ(json::to_string(*fetched.find("tools")),
            R"([{"description":"","key":"web","label":"Web","required":false,"runtimes":["cloud"]}])");
  EXPECT_EQ(fetched.find("source")->as_string(), "network");
  ASSERT_TRUE(fetched.find("fetched_at")->is_string());

  // The platform gone: the copy kept, with its time.
  runtime.block_on([&]() -> base::rt::Task<void> {
    // The address is changed in the live configuration, which works because each call builds its
    // client from it. The lock is released when this coroutine ends, before the next command runs.
    auto config = co_await state->config.lock();
    config->current.settings.velmor_base_url = "http://127.0.0.1:1";
  }).value();
  auto cached = ok(call("tools_catalog"));
  EXPECT_EQ(cached.find("source")->as_string(), "cache");
  // The time must be that of the original fetch, not of the read from the cache.
  EXPECT_EQ(cached.find("fetched_at")->as_string(), fetched.find("fetched_at")->as_string());
  EXPECT_EQ(*cached.find("tools"), *fetched.find("tools"));
}

TEST_F(AccountTest, ThePasswordTravelsOnlyWhereASessionMay) {
  // The fake platform's own address is accepted for sign-in in the other tests; this plain http
  // address names another host and must be refused.
  runtime.block_on([&]() -> base::rt::Task<void> {
    auto config = co_await state->config.lock();
    config->current.settings.velmor_base_url = "http://velmor.invalid";
  }).value();
  auto refused = login();
  ASSERT_FALSE(refused);
  // The error has to be about the address itself; a failed connection would not satisfy this
  // check.
  EXPECT_TRUE(refused.error().starts_with("velmor platform error: login: the platform address")) << refused.error();
}

}  // namespace
}  // namespace desktop::commands
