/*
 * Sends requests to the local server with scripted runtimes behind it, and compares statuses and
 * bodies, often byte for byte, with the store, its file and the calls the runtimes recorded. A
 * test sets a runtime's next result, makes the request, then looks at what was kept as well as at
 * what was answered, because many of the rules concern what a refusal leaves behind. Tables run
 * their rows against one fixture, so credentials, records and recorded calls carry over from row
 * to row. Two tests need no server and check the status table and the masking of device ids
 * directly.
 */
#include "desktop/runtimes_api/personal_runtimes_api.hpp"
#include "desktop/runtimes_api/runtimes_api_test_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "edge-core/runtime_drivers/model_run/account_steps.hpp"
#include "edge-core/runtime_drivers/acp/descriptor.hpp"
#include "edge-core/velmor/device.hpp"
#include "tests/support/log_capture.hpp"

namespace desktop::personal_runtimes_api {
namespace {

using namespace fixture;

namespace json = base::json;
using pr::ProviderErrorCode;
using pr::ProviderFailure;

// The verdict is Supported even when prerequisites are named, so a test can have an installed
// runtime of a good version that still may not connect. Version 1.2.3, the page and the command
// reappear literally in the expected card JSON, so changing them here breaks those strings.
pr::RuntimeProbe installed_probe(PersonalProvider provider, std::vector<std::string> missing = {}) {
  pr::RuntimeProbe probe;
  probe.provider = provider;
  probe.installed = true;
  probe.version = pr::RuntimeVersion{1, 2, 3};
  probe.verdict = pr::RuntimeProbe::Supported{};
  probe.missing_prerequisites = std::move(missing);
  probe.docs_url = "https://docs.example/install";
  probe.install_command = "npm install -g tool";
  return probe;
}

// Version 1.4.0 differs from the probe's 1.2.3 on purpose of telling them apart: a stored "1.4.0"
// can then only have come from the verification. Passing std::nullopt as the account makes the
// connect reply drop its account_label key.
pr::ConnectionVerification verified(ConnectionStatus status, std::optional<std::string> account = "ana@example.com") {
  pr::ConnectionVerification v;
  v.status = status;
  v.runtime_version = pr::RuntimeVersion{1, 4, 0};
  v.account_label = std::move(account);
  v.plan_label = "Plus";
  v.capabilities = {"chat"};
  return v;
}


// Serves for Kimi and MiniMax alike, since the text names no provider. The signed-in rows for both
// expect exactly this body with status 403 while the switch is off.
constexpr std::string_view kKimiDenied =
    R"({"code":"user_authorization_denied","message":"enable unverified integrations in My AI subscriptions first",)"
    R"("retryable":false,"recovery":"select_another_backend"})";

// Most refusal rows break more than one rule, so the reply tells which check ran first. A request
// without a cookie, signed out and for provider "nobody" must get the 403 of the cookie, and the
// same request with a cookie the 401 of the sign-in, not the 404 of the name.
TEST_F(RuntimesApiTest, GuardsRefuseInTheirOrder) {
  // The disconnect row passes the guards although the switch is off, so it reaches Kimi's runtime
  // and needs a successful sign-out there to give 204.
  runtime(PersonalProvider::kimi).logout_result = {};
  runtime(PersonalProvider::codex).install_result =
      pr::install::InstallOutcome{pr::install::InstallOutcome::ConfirmationRequired{"npm install -g codex"}};
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    std::optional<std::string_view> type;
    bool cookie;
    bool signed_in;
    int status;
    std::string reply;  // exact, or the beginning when `prefix`
    bool prefix = false;
  };
  const std::string p = "/edge/personal-runtimes";
  // A body is read before the guards run: "{" without a cookie gives 400 and a missing flow gives
  // 422, while a well-formed flag body without a cookie gets the 403. Provider names match
  // exactly, so "Codex" and the store's alias are both unknown. The install route takes an absent
  // body as unconfirmed, but refuses a text one with 415.
  const std::vector<Case> cases = {
      {"no cookie, unknown provider, signed out", "POST", p + "/nobody/test", "", {}, false, false, 403,
       "boot cookie required"},
      {"no cookie on the status route", "GET", p, "", {}, false, true, 403, "boot cookie required"},
      {"signed out, unknown provider", "POST", p + "/nobody/test", "", {}, true, false, 401, "sign in to Velmor first"},
      {"signed out status", "GET", p, "", {}, true, false, 401, "sign in to Velmor first"},
      {"capital letter", "POST", p + "/Codex/test", "", {}, true, true, 404, "unknown provider"},
      {"store alias", "POST", p + "/open_ai_codex/test", "", {}, true, true, 404, "unknown provider"},
      {"kimi test, switch off", "POST", p + "/kimi/test", "", {}, true, true, 403, std::string(kKimiDenied)},
      {"minimax quota, switch off", "GET", p + "/minimax/quota", "", {}, true, true, 403, std::string(kKimiDenied)},
      {"kimi disconnect, switch off", "POST", p + "/kimi/disconnect", "", {}, true, true, 204, ""},
      {"malformed body without cookie", "POST", p + "/codex/connect", "{", "application/json", false, true, 400,
       "Failed to parse the request body as JSON", true},
      {"connect without flow, no cookie", "POST", p + "/codex/connect", "{}", "application/json", false, true, 422,
       "Failed to deserialize the JSON body into the target type", true},
      {"flag as a string", "POST", p + "/flag", R"({"enabled":"true"})", "application/json", true, true, 422,
       "Failed to deserialize the JSON body into the target type", true},
      {"flag without a cookie", "POST", p + "/flag", R"({"enabled":true})", "application/json", false, false, 403,
       "boot cookie required"},
      {"GET on the flag", "GET", p + "/flag", "", {}, true, true, 405, "", true},
      {"install as text", "POST", p + "/codex/install", "yes", "text/plain", true, true, 415,
       "Expected request with `Content-Type: application/json`"},
      {"install without a body", "POST", p + "/codex/install", "", {}, true, true, 200,
       R"({"outcome":"confirmation_required","command":"npm install -g codex"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Credentials outlive a row, so both branches are needed: a signed-out row would otherwise
    // inherit the session of the row before it. The last row is a signed-in one, and the request
    // after the loop depends on that session.
    if (c.signed_in) {
      ASSERT_TRUE(credentials->set(edge::secrets::session_name, "tok"));
    } else {
      ASSERT_TRUE(credentials->remove(edge::secrets::session_name));
    }
    const auto r = call(c.method, c.path, c.body, c.type, c.cookie);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The 405 row has an empty reply with `prefix` set. Its comparison is of two empty strings and
    // holds for any body, so that row checks the status alone.
    if (c.prefix) {
      EXPECT_EQ(r.body.substr(0, c.reply.size()), c.reply);
    } else {
      EXPECT_EQ(r.body, c.reply);
    }
  }
  // The install without a body asked for nothing to run.
  EXPECT_EQ(runtime(PersonalProvider::codex).account_calls(), std::vector<std::string>{"install unconfirmed"});
  // With the switch on the same kimi request passes the guard and reaches the runtime.
  set_switch(true);
  // A cancelled sign-in maps to 502, a status no guard in the table gives. Seeing it, together
  // with the scripted text "closed", proves that the request got as far as the runtime.
  runtime(PersonalProvider::kimi).verify_result = std::unexpected(ProviderFailure(ProviderErrorCode::authentication_cancelled, "closed"));
  const auto r = call("POST", "/edge/personal-runtimes/kimi/test");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"({"code":"authentication_cancelled","message":"closed","retryable":false,"recovery":"reconnect"})");
}

// The two missing pieces have their own texts: no application is "unavailable", an application
// whose state is not registered is "not ready". Both are found before the user or the provider is
// looked at.
TEST_F(RuntimesApiTest, WithoutTheApplicationOrItsStateTheRoutesAnswer503) {
  struct Case {
    std::string name;
    std::shared_ptr<platform::ui::Application> app;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no application", nullptr, "desktop runtime unavailable"},
      {"state not registered yet", platform::ui::headless::HeadlessApp::create({}), "desktop runtime not ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server of the fixture or of the previous row goes first, so that the requests below meet
    // the one started for this row's application.
    server.reset();
    serve(c.app);
    // The flag request carries a valid body, because a malformed one would be refused with 400 or
    // 422 before the guard could answer 503. The last route has a provider in its path and runs
    // the longer guard, which must give the same reply.
    for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"GET", "/edge/personal-runtimes", ""},
             {"POST", "/edge/personal-runtimes/flag", R"({"enabled":true})"},
             {"GET", "/edge/personal-runtimes/backends", ""},
             {"POST", "/edge/personal-runtimes/codex/test", ""}}) {
      const auto r = call(method, path, body);
      EXPECT_EQ(r.status, 503) << path;
      EXPECT_EQ(r.body, c.text) << path;
    }
  }
}

// Most codes fall to 502, as failures behind this server. The exceptions are worth keeping in mind
// when adding a code: protocol_mismatch is 400, since the model route uses it to refuse a bad id,
// and unsupported_capability is 501, which a runtime without a driver gives.
TEST(RuntimesApiFailures, EachCodeHasItsStatus) {
  const std::vector<std::pair<ProviderErrorCode, int>> table = {
      {ProviderErrorCode::runtime_not_installed, 502},     {ProviderErrorCode::runtime_version_unsupported, 502},
      {ProviderErrorCode::runtime_start_failed, 502},      {ProviderErrorCode::protocol_mismatch, 400},
      {ProviderErrorCode::authentication_required, 401},   {ProviderErrorCode::authentication_cancelled, 502},
      {ProviderErrorCode::authentication_expired, 401},    {ProviderErrorCode::invalid_credentials, 401},
      {ProviderErrorCode::plan_not_eligible, 403},         {ProviderErrorCode::quota_exhausted, 429},
      {ProviderErrorCode::rate_limited, 429},              {ProviderErrorCode::provider_unavailable, 502},
      {ProviderErrorCode::workspace_offline, 502},         {ProviderErrorCode::workspace_access_denied, 403},
      {ProviderErrorCode::policy_denied, 403},             {ProviderErrorCode::user_authorization_denied, 403},
      {ProviderErrorCode::approval_timeout, 502},          {ProviderErrorCode::session_not_found, 404},
      {ProviderErrorCode::turn_cancelled, 502},            {ProviderErrorCode::runtime_crashed, 502},
      {ProviderErrorCode::unsupported_capability, 501},    {ProviderErrorCode::unknown_provider_error, 502},
  };
  // Ties the table to the number of codes, so that a newly added code stops the test here until
  // its status has been decided and a row written for it.
  ASSERT_EQ(table.size(), pr::kProviderErrorCodeCount);
  for (const auto& [code, status] : table) EXPECT_EQ(status_for(code), status) << pr::name(code);

  ProviderFailure limited(ProviderErrorCode::rate_limited, "slow down");
  // The wait is optional and appears as the last key when it is set; the other failure bodies in
  // these tests have no such key. `retryable` and `recovery` are not given here, they follow from
  // the code.
  limited.retry_after_secs = 30;
  const auto reply = failure_reply(limited);
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.find_header("content-type"), "application/json");
  EXPECT_EQ(reply.body,
            R"({"code":"rate_limited","message":"slow down","retryable":true,"recovery":"open_provider_console","retry_after_secs":30})");
}

// The count of requests to the platform is the real subject: it must grow with a session not seen
// before, and stay put for one that has a cached answer.
TEST_F(RuntimesApiTest, TheSignedInUserIsAskedOncePerSession) {
  ASSERT_EQ(call("GET", "/edge/personal-runtimes").status, 200);
  ASSERT_EQ(call("GET", "/edge/personal-runtimes/backends").status, 200);
  // Two different routes made one request between them, so the cached answer belongs to the shared
  // state and not to a route.
  EXPECT_EQ(me_calls(), 1u);

  // Another session asks again, even within the lifetime.
  fake.add_session("tok-2", me_body("0c000000-0000-4000-8000-000000000002"));
  ASSERT_TRUE(credentials->set(edge::secrets::session_name, "tok-2"));
  ASSERT_EQ(call("GET", "/edge/personal-runtimes").status, 200);
  EXPECT_EQ(me_calls(), 2u);

  // A session the platform refuses is nobody, and the entry of the earlier session stays.
  ASSERT_TRUE(credentials->set(edge::secrets::session_name, "revoked"));
  const auto refused = call("GET", "/edge/personal-runtimes");
  // A refused lookup costs a request, hence the count of 3, but must not replace the cached entry.
  // If it did, going back to "tok-2" would have to ask again and the last count would be 4.
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "sign in to Velmor first");
  EXPECT_EQ(me_calls(), 3u);
  ASSERT_TRUE(credentials->set(edge::secrets::session_name, "tok-2"));
  ASSERT_EQ(call("GET", "/edge/personal-runtimes").status, 200);
  EXPECT_EQ(me_calls(), 3u);
}

// An absent id and an empty one are treated alike. Accepting "" as a user would make all such
// sessions share one set of records, which is why the store is checked to be empty at the end.
TEST_F(RuntimesApiTest, AReplyWithoutAUserIdIsNobody) {
  fake.add_session("blank", R"({"email":"a@example.com"})");
  fake.add_session("empty", R"({"id":"","email":"a@example.com"})");
  for (const auto* session : {"blank", "empty"}) {
    SCOPED_TRACE(session);
    ASSERT_TRUE(credentials->set(edge::secrets::session_name, session));
    EXPECT_EQ(call("GET", "/edge/personal-runtimes").status, 401);
    EXPECT_EQ(call("POST", "/edge/personal-runtimes/codex/test").status, 401);
    // The backends route does not demand a user. It answers 200 with the managed entry alone where
    // the status and test routes give 401.
    const auto backends = call("GET", "/edge/personal-runtimes/backends");
    EXPECT_EQ(backends.status, 200);
    EXPECT_EQ(json::parse(backends.body)->find("backends")->as_array().size(), 1u);
  }
  // No record was made for user "".
  EXPECT_TRUE(store->snapshot().connections.empty());
}

// Follows one set of records through three requests: made on first sight, then one runtime removed
// and another found, then the first installed again. Runtimes with no scripted probe, here Grok
// and MiniMax, count as not installed.
TEST_F(RuntimesApiTest, CardsAreMadeOnFirstSightAndFollowTheInstallation) {
  runtime(PersonalProvider::codex).probe_result = installed_probe(PersonalProvider::codex);
  auto kimi = installed_probe(PersonalProvider::kimi, {"Git"});
  // Found 1.2.3 against a required 2.0.0, with Git missing as well. The record still becomes
  // disconnected rather than not_installed: the status follows `installed` alone, and the verdict
  // and the prerequisites are shown in the probe.
  kimi.verdict = pr::RuntimeProbe::TooOld{{1, 2, 3}, {2, 0, 0}};
  runtime(PersonalProvider::kimi).probe_result = kimi;
  // Decides the device name at the top of the reply, "Desk-7", while the cards carry "PC-1", so
  // the test notices if the two are mixed up. It is unset before the first assertion, because a
  // failing ASSERT leaves the test at once and the variable would reach later tests.
  setenv("COMPUTERNAME", "Desk-7", 1);
  const auto first = call("GET", "/edge/personal-runtimes");
  unsetenv("COMPUTERNAME");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.content_type, "application/json");
  // Four records, the switch off notwithstanding.
  ASSERT_EQ(store->snapshot().connections.size(), 4u);
  // The request made the records and their ids, so the expected JSON can be built only after
  // reading them back. The count asserted above makes these dereferences reasonable for the four
  // providers.
  const auto codex = *store->find(PersonalProvider::codex, kUser, kNode);
  const auto grok = *store->find(PersonalProvider::grok, kUser, kNode);
  const auto kimi_c = *store->find(PersonalProvider::kimi, kUser, kNode);
  const auto minimax = *store->find(PersonalProvider::minimax, kUser, kNode);
  EXPECT_EQ(codex.status, ConnectionStatus::disconnected);
  EXPECT_EQ(grok.status, ConnectionStatus::not_installed);

  const std::string notice =
      R"("runs_on_this_device":"Runs on this device using your provider account.","credentials_stay_local":"Your provider credentials stay on this device and are never sent to Velmor Cloud.","provider_receives":"The provider may receive the task prompt, selected context, and files you approve.","execution_backend":"This is an execution backend, so behavior and available tools may differ from Velmor Managed.","quota_managed":"Quota is managed by provider")";
  // Optional fields of a connection, such as the model or the last error code, are left out of the
  // JSON when unset, not written as null, so a fresh record has just these keys. Doubled braces
  // are fmt's way of writing a literal one.
  const auto connection = [](const pr::ProviderConnection& c, std::string_view status, std::string_view kind) {
    return fmt::format(R"({{"id":"{}","provider":"{}","device_id":"{}","user_id":"{}","auth_kind":"{}","status":"{}",)"
                       R"("capabilities":[],"allowed_task_classes":["coding","interactive_agent"]}})",
                       c.id.to_string(), pr::name(c.provider), kNode, kUser, kind, status);
  };
  const std::string expected =
      fmt::format(R"({{"enabled":true,"unverified_enabled":false,"device_id":"{}","device_name":"Desk-7","cards":[)", kNode) +
      R"({"provider":"codex","display_name":"OpenAI Codex","unverified":false,"enabled":true,"connection":)" +
      connection(codex, "disconnected", "managed_oauth") +
      R"(,"probe":{"provider":"codex","installed":true,"version":{"major":1,"minor":2,"patch":3},"verdict":{"verdict":"supported"},"missing_prerequisites":[],"install":{"docs_url":"https://docs.example/install","command":"npm install -g tool"}},)"
      R"("device_name":"PC-1","console_url":"https://chatgpt.com/codex/settings/usage","copy":{)" + notice +
      R"(},"allowed_task_classes":["coding","interactive_agent"]},)"
      R"({"provider":"grok","display_name":"Grok","unverified":false,"enabled":true,"connection":)" +
      connection(grok, "not_installed", "managed_oauth") +
      R"(,"probe":{"provider":"grok","installed":false,"missing_prerequisites":[],"install":{"docs_url":""}},)"
      R"("device_name":"PC-1","console_url":"https://console.x.ai","copy":{)" + notice +
      R"(},"allowed_task_classes":["coding","interactive_agent"]},)"
      R"({"provider":"kimi","display_name":"Kimi Code","unverified":true,"enabled":false,"connection":)" +
      connection(kimi_c, "disconnected", "device_code") +
      R"(,"probe":{"provider":"kimi","installed":true,"version":{"major":1,"minor":2,"patch":3},"verdict":{"verdict":"too_old","found":{"major":1,"minor":2,"patch":3},"required":{"major":2,"minor":0,"patch":0}},"missing_prerequisites":[{"name":"Git","docs_url":")" +
      std::string(pr::acp::descriptor(PersonalProvider::kimi).prerequisites.at(0).download_url) +
      R"("}],"install":{"docs_url":"https://docs.example/install","command":"npm install -g tool"}},)";
  // The expected text stops after Kimi's probe, so the comparison covers the head of the reply and
  // the first two cards in full. What follows is checked by searching for MiniMax's connection and
  // Kimi's scope notice.
  EXPECT_EQ(first.body.substr(0, expected.size()), expected);
  EXPECT_NE(first.body.find(connection(minimax, "not_installed", "subscription_key")), std::string::npos);
  EXPECT_NE(first.body.find(R"("scope_notice":"Kimi Code membership is intended for development tasks.")"), std::string::npos);

  // Uninstalled: not_installed with its code, in the file too; the switch shows on the unverified cards.
  runtime(PersonalProvider::codex).probe_result = std::unexpected(ProviderFailure(ProviderErrorCode::runtime_not_installed, "gone"));
  ASSERT_TRUE(store->set_status(grok.id, ConnectionStatus::connected, std::nullopt));
  // Grok now is connected in the store and installed by its probe. Finding a runtime lifts a
  // record from not_installed to disconnected, but must not take a working connection down with
  // it.
  runtime(PersonalProvider::grok).probe_result = installed_probe(PersonalProvider::grok);
  set_switch(true);
  const auto second = json::parse(call("GET", "/edge/personal-runtimes").body);
  ASSERT_TRUE(second);
  const auto& cards = second->find("cards")->as_array();
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_TRUE(second->find("unverified_enabled")->as_bool());
  // Cards keep a fixed provider order, which the indexes rely on: 0 is Codex, 1 is Grok, 2 is Kimi
  // and 3 is MiniMax.
  const auto status_of = [&](std::size_t i) { return cards[i].find("connection")->find("status")->as_string(); };
  EXPECT_EQ(status_of(0), "not_installed");
  EXPECT_EQ(cards[0].find("connection")->find("last_error_code")->as_string(), "runtime_not_installed");
  EXPECT_EQ(status_of(1), "connected");  // installed and connected stays
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(cards[i].find("enabled")->as_bool()) << i;
  EXPECT_EQ(store->get(codex.id)->last_error_code, ProviderErrorCode::runtime_not_installed);
  // Reads the file anew, since the line above sees just the store's memory. A status kept in
  // memory alone would be lost at the next start.
  auto reread = pr::StoreFile::from_json(file_text());
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->connections.at(codex.id).status, ConnectionStatus::not_installed);

  // Reinstalled: disconnected, the code gone.
  runtime(PersonalProvider::codex).probe_result = installed_probe(PersonalProvider::codex);
  const auto third = json::parse(call("GET", "/edge/personal-runtimes").body);
  const auto& card = third->find("cards")->as_array()[0];
  EXPECT_EQ(card.find("connection")->find("status")->as_string(), "disconnected");
  // A null pointer means that the key is absent. The code must go when the runtime comes back, or
  // the card would show an old error beside a healthy status.
  EXPECT_EQ(card.find("connection")->find("last_error_code"), nullptr);
  EXPECT_EQ(pr::StoreFile::from_json(file_text())->connections.at(codex.id).status, ConnectionStatus::disconnected);
}

TEST_F(RuntimesApiTest, AStoreThatCannotBeWrittenAnswers502) {
  // A directory stands where the save wants its temporary file, so opening that for writing fails.
  // Unlike a change of permissions, this also works when the tests run as a privileged user.
  fs::create_directories(dir / "personal-runtimes.json.tmp");
  const auto r = call("GET", "/edge/personal-runtimes");
  // Even this GET has to write, because it makes the missing records. A failed save is not a
  // runtime's failure, so the reply is plain text and not the JSON error body.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_NE(r.body.find("personal-runtimes.json"), std::string::npos) << r.body;
}

TEST_F(RuntimesApiTest, TheFlagIsSavedOrKeptAsItWas) {
  // The unknown key "other" is ignored. Below, "[false]" is accepted too: an array is read as the
  // fields in their order, so its first element is `enabled`.
  const auto on = call("POST", "/edge/personal-runtimes/flag", R"({"enabled":true,"other":1})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, R"({"enabled":true})");
  // Loads the configuration from disk, which shows that the 200 came after a save and not merely
  // after a change in memory.
  EXPECT_TRUE(edge::config::NodeConfig::load(state->paths)->settings.personal_ai_runtimes);
  EXPECT_EQ(call("POST", "/edge/personal-runtimes/flag", "[false]").body, R"({"enabled":false})");

  // Signed out, the flag still works: it needs no user.
  ASSERT_TRUE(credentials->remove(edge::secrets::session_name));
  EXPECT_EQ(call("POST", "/edge/personal-runtimes/flag", R"({"enabled":true})").status, 200);
  ASSERT_TRUE(credentials->set(edge::secrets::session_name, "tok"));

  // "node.json" cannot be written: 500 with the save's text, and the switch stays on.
  std::ofstream(dir / "file") << "x";
  // Both paths name the regular file just written. Nothing can be created beneath a file, so
  // saving the configuration has to fail.
  state->paths = {dir / "file", dir / "file"};
  const auto failed = call("POST", "/edge/personal-runtimes/flag", R"({"enabled":false})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.content_type, "text/plain; charset=utf-8");
  EXPECT_FALSE(failed.body.empty());
  // The switch was true before the failed request and must read true after it. A handler that
  // changed the value first and did not restore it would leave memory and file disagreeing until
  // the next start.
  const auto status = json::parse(call("GET", "/edge/personal-runtimes").body);
  EXPECT_TRUE(status->find("unverified_enabled")->as_bool());
}

TEST_F(RuntimesApiTest, BackendsListTheVisibleConnections) {
  // Signed out: the managed entry alone, keys in byte order.
  ASSERT_TRUE(credentials->remove(edge::secrets::session_name));
  const auto alone = call("GET", "/edge/personal-runtimes/backends");
  EXPECT_EQ(alone.status, 200);
  const std::string name = edge::velmor::device_name();
  // The managed entry writes its missing connection and provider as null, whereas a personal entry
  // simply lacks `model` or `models` when it has none. A reader of the list has to cope with both.
  EXPECT_EQ(alone.body, fmt::format(R"({{"backends":[{{"allowed_task_classes":[],"connection_id":null,"device_id":"{}",)"
                                    R"("device_name":"{}","id":"velmor_managed","label":"Velmor managed",)"
                                    R"("provider":null,"selectable":true}}]}})",
                                    kNode, name));
  ASSERT_TRUE(credentials->set(edge::secrets::session_name, "tok"));

  auto codex = put(PersonalProvider::codex, ConnectionStatus::disconnected);
  // Kimi is put before Grok, yet the list has Grok at 2 and Kimi at 3: entries follow the provider
  // order, not the order in which records were made.
  auto kimi = put(PersonalProvider::kimi, ConnectionStatus::connected);
  ASSERT_TRUE(store->update(kimi.id, [](pr::ProviderConnection& c) { c.model = "k2"; }));
  auto grok = put(PersonalProvider::grok, ConnectionStatus::connected);
  put(PersonalProvider::codex, ConnectionStatus::connected, "0c000000-0000-4000-8000-000000000009");  // another user
  // The listing gives "k2" the name "Kimi K2", and the stored choice is "k2", so the entry can
  // show both the list and the chosen model. Grok's listing fails, to show that such a failure
  // costs the entry its `models` and nothing more.
  runtime(PersonalProvider::kimi).models_result = std::vector<pr::RuntimeModel>{{"k2", "Kimi K2", true}};
  runtime(PersonalProvider::grok).models_result = std::unexpected(ProviderFailure(ProviderErrorCode::provider_unavailable, "down"));

  const auto entries = [&] {
    auto parsed = json::parse(call("GET", "/edge/personal-runtimes/backends").body);
    // The deduced return type is a value, so the array is copied out before `parsed` is destroyed.
    // Returning a reference here would leave the caller with a dangling one.
    return parsed->find("backends")->as_array();
  };
  set_switch(true);
  auto list = entries();
  // Managed, Codex, Grok and Kimi make four. The second Codex record belongs to another user and
  // must not appear, although it is on the same device and connected.
  ASSERT_EQ(list.size(), 4u);
  // The id joins the device and the connection, so the same provider on two devices gives two
  // distinct backends.
  EXPECT_EQ(list[1].find("id")->as_string(), fmt::format("personal:{}:{}", kNode, codex.id.to_string()));
  EXPECT_EQ(list[1].find("label")->as_string(), fmt::format("My OpenAI Codex on {}", name));
  // A disconnected backend stays in the list with its reason, so that the user learns why it
  // cannot be chosen. Since it is not connected, its runtime is not asked for models, and the key
  // is missing.
  EXPECT_FALSE(list[1].find("selectable")->as_bool());
  EXPECT_EQ(list[1].find("blocked_reason")->as_string(), "Disconnected — connect it in Settings");
  EXPECT_EQ(list[1].find("models"), nullptr);
  EXPECT_EQ(list[2].find("provider")->as_string(), "grok");
  EXPECT_TRUE(list[2].find("selectable")->as_bool());
  EXPECT_EQ(list[2].find("models"), nullptr);  // its listing failed
  EXPECT_EQ(json::to_string(list[3]),
            fmt::format(R"({{"allowed_task_classes":["coding","interactive_agent"],"connection_id":"{0}","device_id":"{1}",)"
                        R"("device_name":"{2}","id":"personal:{1}:{0}","label":"My Kimi Code on {2}","model":"k2",)"
                        R"("models":[{{"display_name":"Kimi K2","id":"k2","is_default":true}}],"provider":"kimi","selectable":true}})",
                        kimi.id.to_string(), kNode, name));
  // Only connected runtimes were asked for their models.
  EXPECT_TRUE(runtime(PersonalProvider::codex).account_calls().empty());

  // The switch off hides kimi at once; the record stays.
  set_switch(false);
  list = entries();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].find("provider")->as_string(), "grok");
  EXPECT_TRUE(store->get(kimi.id));
}

// An installation may change which models a runtime offers, so the cached list has to go once the
// install route has run. Here it goes even though the outcome is that the runtime was there
// already.
TEST_F(RuntimesApiTest, InstallHandsTheOutcomeOverAndDropsTheModelList) {
  runtime(PersonalProvider::grok).install_result =
      pr::install::InstallOutcome{pr::install::InstallOutcome::AlreadyInstalled{{0, 9, 1}}};
  runtime(PersonalProvider::grok).models_result = std::vector<pr::RuntimeModel>{{"g1", "G1", true}};
  // Fills the cache first; without this the check that no list is cached would hold before the
  // install request too. It also accounts for the leading "list_models" among the recorded calls.
  ASSERT_TRUE(co_list(PersonalProvider::grok));
  const auto r = call("POST", "/edge/personal-runtimes/grok/install", R"({"confirmed":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"outcome":"already_installed","version":{"major":0,"minor":9,"patch":1}})");
  EXPECT_FALSE(manager->cached_models(PersonalProvider::grok));
  // An object without `confirmed` counts as unconfirmed, just like an absent body, and the runtime
  // is told so. Consent to run an installer therefore has to be stated.
  EXPECT_EQ(call("POST", "/edge/personal-runtimes/grok/install", "{}").status, 200);
  EXPECT_EQ(runtime(PersonalProvider::grok).account_calls(),
            (std::vector<std::string>{"list_models", "install confirmed", "install unconfirmed"}));

  runtime(PersonalProvider::minimax).install_result =
      pr::install::InstallOutcome{pr::install::InstallOutcome::ManualInstallRequired{"https://docs.example/mm"}};
  set_switch(true);
  EXPECT_EQ(call("POST", "/edge/personal-runtimes/minimax/install", R"({"confirmed":true})").body,
            R"({"outcome":"manual_install_required","docs_url":"https://docs.example/mm"})");
  runtime(PersonalProvider::kimi).install_result =
      std::unexpected(ProviderFailure(ProviderErrorCode::runtime_not_installed, "installer failed (exit code: 1): no npm"));
  // An installer that ran and failed is a runtime's failure: JSON body and 502. An outcome that
  // merely asks for a manual install is a result, and comes with 200.
  const auto failed = call("POST", "/edge/personal-runtimes/kimi/install", R"({"confirmed":true})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, R"({"code":"runtime_not_installed","message":"installer failed (exit code: 1): no npm",)"
                         R"("retryable":false,"recovery":"update_runtime"})");
}

// Connecting goes through three stages: the flow and key are checked, the record is made and the
// runtime probed, then the sign-in starts. The rows fail at one stage after another, and `calls`
// and `stored` show how far the request came.
TEST_F(RuntimesApiTest, ConnectFlows) {
  const auto key_route = "/edge/personal-runtimes/codex/connect";
  auto& codex = runtime(PersonalProvider::codex);
  struct Case {
    std::string name;
    std::string body;
    std::expected<pr::RuntimeProbe, ProviderFailure> probe;
    std::expected<pr::LoginHandle, ProviderFailure> login;
    int status;
    std::string reply;
    std::vector<std::string> calls;
    std::optional<ConnectionStatus> stored;  // none: no record
    std::optional<ProviderErrorCode> last_error = std::nullopt;
  };
  const auto failure = [](ProviderErrorCode code, std::string text) { return std::unexpected(ProviderFailure(code, text)); };
  const pr::LoginHandle device{std::nullopt, "https://auth.example/device", "ABCD-1234"};
  // The first three rows stop at the text checks and leave neither a call nor a record. A default
  // RuntimeProbe is one that is not installed. With Git and Node both missing, the message names
  // the first. A probe that fails leaves the new record as made, without an error code, while a
  // sign-in that fails marks it as error and keeps the code.
  const std::vector<Case> cases = {
      {"a flow in capitals", R"({"flow":"Browser"})", installed_probe(PersonalProvider::codex), device, 400,
       "unknown flow Browser", {}, std::nullopt},
      {"a key flow without a key", R"({"flow":"subscription_key"})", installed_probe(PersonalProvider::codex), device,
       400, "a Subscription Key is required", {}, std::nullopt},
      {"a key flow with a null key", R"({"flow":"subscription_key","key":null})", installed_probe(PersonalProvider::codex),
       device, 400, "a Subscription Key is required", {}, std::nullopt},
      {"device code", R"({"flow":"device_code","key":"ignored"})", installed_probe(PersonalProvider::codex), device, 200,
       R"({"verification_uri":"https://auth.example/device","user_code":"ABCD-1234","pending":true})",
       {"probe", "login device_code"}, ConnectionStatus::connecting},
      {"browser", R"({"flow":"browser"})", installed_probe(PersonalProvider::codex), pr::LoginHandle{}, 200,
       R"({"pending":true})", {"probe", "login browser"}, ConnectionStatus::connecting},
      {"not installed", R"({"flow":"browser"})", pr::RuntimeProbe{}, device, 502,
       R"({"code":"runtime_not_installed","message":"OpenAI Codex runtime is not installed","retryable":false,"recovery":"update_runtime"})",
       {"probe"}, ConnectionStatus::not_installed},
      {"two prerequisites missing", R"({"flow":"browser"})", installed_probe(PersonalProvider::codex, {"Git", "Node"}),
       device, 502,
       R"({"code":"runtime_not_installed","message":"Git is required before connecting","retryable":false,"recovery":"update_runtime"})",
       {"probe"}, ConnectionStatus::not_installed},
      {"a probe that fails", R"({"flow":"browser"})", failure(ProviderErrorCode::runtime_crashed, "probe died"), device,
       502, R"({"code":"runtime_crashed","message":"probe died","retryable":true,"recovery":"retry"})", {"probe"},
       ConnectionStatus::not_installed},
      {"a sign-in that cannot start", R"({"flow":"browser"})", installed_probe(PersonalProvider::codex),
       failure(ProviderErrorCode::authentication_cancelled, "cancelled"), 502,
       R"({"code":"authentication_cancelled","message":"cancelled","retryable":false,"recovery":"reconnect"})",
       {"probe", "login browser"}, ConnectionStatus::error, ProviderErrorCode::authentication_cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the row without records, so that `stored` reflects this request alone. Otherwise the
    // three refused rows could not show that they make none, if they were moved behind a row that
    // does.
    for (const auto& [id, _] : store->snapshot().connections) ASSERT_TRUE(store->remove(id));
    codex.probe_result = c.probe;
    codex.login_result = c.login;
    // The runtime's record of calls grows over the whole test, so the row compares what was added
    // after this point. The device code row adds two calls, and the browser row after it therefore
    // starts at 2.
    const auto before = codex.account_calls().size();
    const auto r = call("POST", key_route, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    const auto calls = codex.account_calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), c.calls);
    const auto stored = store->find(PersonalProvider::codex, kUser, kNode);
    ASSERT_EQ(stored.has_value(), c.stored.has_value());
    if (stored) {
      EXPECT_EQ(stored->status, *c.stored);
      EXPECT_EQ(stored->last_error_code, c.last_error);
      // The kind of sign-in belongs to the provider and not to the flow: Codex stays managed_oauth
      // for the device code flow as well.
      EXPECT_EQ(stored->auth_kind, pr::AuthKind::managed_oauth);
    }
  }
}

TEST_F(RuntimesApiTest, ASubscriptionKeyIsStoredAsSentAndNowhereElse) {
  test_support::LogCapture log;
  // MiniMax is one of the unverified integrations. Without the switch the guard would answer 403
  // and the key would never be looked at.
  set_switch(true);
  auto& minimax = runtime(PersonalProvider::minimax);
  const std::string route = "/edge/personal-runtimes/minimax/connect";

  // Blank after trimming: 401, nothing stored, but the record exists.
  const auto blank = call("POST", route, R"({"flow":"subscription_key","key":"   "})");
  EXPECT_EQ(blank.status, 401);
  EXPECT_EQ(blank.body, R"({"code":"invalid_credentials","message":"the Subscription Key is empty","retryable":false,"recovery":"reconnect"})");
  // The record is made before the key is judged, because the name of the keyring entry is built
  // from the record. The star on the next line opens the expected result, and the std::nullopt
  // inside says that there is no such entry.
  const auto record = store->find(PersonalProvider::minimax, kUser, kNode);
  ASSERT_TRUE(record);
  EXPECT_EQ(*store_secrets->get(pr::subscription_key_name(*record)), std::nullopt);

  // A failed check keeps the key and the status.
  const std::string key = " sk-cp-Zq81Tx0vLm \u3000";
  minimax.verify_result = std::unexpected(ProviderFailure(ProviderErrorCode::invalid_credentials, "rejected"));
  const auto refused = call("POST", route, fmt::format(R"({{"flow":"subscription_key","key":"{}"}})", key));
  // The key is written before the runtime checks it, and a rejection does not take it back. The
  // stored value still has its leading space and the trailing wide space: trimming serves to find
  // a blank key, and does not change what is kept.
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(*store_secrets->get(pr::subscription_key_name(*record)), key);
  EXPECT_EQ(store->get(record->id)->status, ConnectionStatus::not_installed);

  minimax.verify_result = verified(ConnectionStatus::connected);
  const auto ok = call("POST", route, fmt::format(R"({{"flow":"subscription_key","key":"{}"}})", key));
  EXPECT_EQ(ok.status, 200);
  // `pending` is false because the verification reported connected. The reply carries labels but
  // never the key.
  EXPECT_EQ(ok.body, R"({"account_label":"ana@example.com","plan_label":"Plus","pending":false})");
  const auto connected = *store->get(record->id);
  EXPECT_EQ(connected.status, ConnectionStatus::connected);
  EXPECT_EQ(connected.runtime_version, "1.4.0");
  ASSERT_TRUE(connected.connected_at);
  EXPECT_EQ(*store_secrets->get(pr::subscription_key_name(*record)), key);
  // A later check keeps the first connection time; a pending one says so.
  minimax.verify_result = verified(ConnectionStatus::expired, std::nullopt);
  EXPECT_EQ(call("POST", route, R"({"flow":"subscription_key","key":"other"})").body, R"({"plan_label":"Plus","pending":true})");
  EXPECT_EQ(store->get(record->id)->connected_at, connected.connected_at);
  // Three checks for four requests: the blank key was refused without asking the runtime. There is
  // no probe or login among them either, so the key flow skips both steps of the other flows.
  EXPECT_EQ(minimax.account_calls(), (std::vector<std::string>{"verify", "verify", "verify"}));

  // The search text leaves out the spaces around the key, so a trimmed copy would be found as well
  // as an exact one. The capture was opened before the first request and thus covers all four.
  for (const auto& where : {file_text(), ok.body, log.text()}) {
    EXPECT_EQ(where.find("sk-cp-Zq81Tx0vLm"), std::string::npos) << where;
  }
}

// A keyring that refuses writes with an error naming the entry, as a locked keyring does.
class RefusingSecrets final : public edge::secrets::SecretStore {
 public:
  // Puts the entry's name into the error, and that name contains the device id. This is what gives
  // the test below something to mask.
  std::expected<void, edge::EdgeError> set(std::string_view key, std::string_view) override {
    return std::unexpected(edge::EdgeError::secret(fmt::format("the keyring is locked, {} not written", key)));
  }
  // Reading answers "no entry" and removing succeeds, so the store opens and works normally until
  // a key is written.
  std::expected<std::optional<std::string>, edge::EdgeError> get(std::string_view) override { return std::nullopt; }
  std::expected<void, edge::EdgeError> remove(std::string_view) override { return {}; }
};

TEST_F(RuntimesApiTest, AKeyThatCannotBeStoredNamesNoDevice) {
  // Uses another file as well as the refusing keyring, so no records come over from the fixture's
  // own store.
  auto opened = pr::PersonalRuntimeStore::load(dir / "other-runtimes.json", std::make_shared<RefusingSecrets>());
  ASSERT_TRUE(opened);
  store = std::move(*opened);
  // Comes after the store is replaced, so that the runtimes are set up again around the new one.
  // In the other order the request would not meet the refusing keyring.
  use_drivers({runtimes[0], runtimes[1], runtimes[2], runtimes[3]});
  set_switch(true);
  const auto r = call("POST", "/edge/personal-runtimes/minimax/connect", R"({"flow":"subscription_key","key":"k"})");
  EXPECT_EQ(r.status, 502);
  // The record exists despite the 502, as its id is part of the name the write was attempted
  // under. The message may show the user and the connection, but has <device> in place of the
  // device id.
  const auto id = store->find(PersonalProvider::minimax, kUser, kNode)->id.to_string();
  EXPECT_EQ(json::parse(r.body)->find("message")->as_string(),
            fmt::format("store Subscription Key failed: secret store error: the keyring is locked, "
                        "personal_runtime/{}/<device>/{}/subscription_key not written", kUser, id));
  // A key that was not stored is not checked: the failed write ends the request before the runtime
  // is asked.
  EXPECT_TRUE(runtime(PersonalProvider::minimax).account_calls().empty());
}

TEST_F(RuntimesApiTest, TestRecordsWhatTheRuntimeReports) {
  auto& grok = runtime(PersonalProvider::grok);
  // Set before there is any record for Grok, so one request shows both that the test route makes
  // the record and that a failed check does not alter it.
  grok.verify_result = std::unexpected(ProviderFailure(ProviderErrorCode::authentication_required, "sign in"));
  const auto failed = call("POST", "/edge/personal-runtimes/grok/test");
  EXPECT_EQ(failed.status, 401);
  // The record was made first, and the failure left it as made.
  auto record = store->find(PersonalProvider::grok, kUser, kNode);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, ConnectionStatus::not_installed);
  EXPECT_FALSE(record->last_verified_at);

  grok.verify_result = verified(ConnectionStatus::connected);
  const auto ok = call("POST", "/edge/personal-runtimes/grok/test");
  EXPECT_EQ(ok.status, 200);
  const auto connection = json::read<pr::ProviderConnection>(ok.body);
  ASSERT_TRUE(connection) << ok.body;
  EXPECT_EQ(connection->status, ConnectionStatus::connected);
  EXPECT_EQ(connection->account_label, "ana@example.com");
  // Compares all fields, so the reply has to be the record as stored after the check. Looking it
  // up by the first request's id also shows that the second request updated that record and did
  // not make another.
  EXPECT_EQ(*store->get(record->id), *connection);
}

TEST_F(RuntimesApiTest, QuotaFallsBackToTheConsolePage) {
  auto& codex = runtime(PersonalProvider::codex);
  // No quota is scripted yet, and the route answers 200-style content instead of an error: the
  // kind "managed" with the provider's own usage page.
  EXPECT_EQ(call("GET", "/edge/personal-runtimes/codex/quota").body,
            R"({"kind":"managed","console_url":"https://chatgpt.com/codex/settings/usage"})");
  codex.quota_result = pr::QuotaReport{std::vector<pr::UsageWindow>{{"primary", 42.5, 300, std::nullopt}}};
  const auto buckets = call("GET", "/edge/personal-runtimes/codex/quota");
  EXPECT_EQ(buckets.status, 200);
  // 44 is the length of the expected beginning, up to the closing quote of "primary". The numbers
  // of the window are not compared here.
  EXPECT_EQ(buckets.body.substr(0, 44), R"({"kind":"buckets","buckets":[{"id":"primary")");
  // The quota route never makes a record.
  EXPECT_TRUE(store->snapshot().connections.empty());
}

TEST_F(RuntimesApiTest, ModelChoice) {
  auto& codex = runtime(PersonalProvider::codex);
  // The limit is 128 characters, and this id sits exactly on it. The other one has 100 characters
  // but 200 bytes, so it would be refused if the limit were counted in bytes.
  const std::string at_limit(128, 'm');
  const std::string two_byte = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\u00e9";
    return s;
  }();
  // Both long ids are offered by the runtime. Their acceptance or refusal then depends on the
  // length rule alone and not on their absence from the list.
  codex.models_result = std::vector<pr::RuntimeModel>{{"m1", "M one", true}, {at_limit, "long", false}, {two_byte, "e", false}};
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::optional<std::string> stored;  // the model after the request
    std::string message = "";           // of a refusal
    bool asks_runtime = true;
  };
  // The order of the rows matters, since they share one record and a refusal must keep the earlier
  // choice. The 129 character row expects the model of the row before it, and "M1" expects the
  // "m1" just stored, which also shows that letter case counts. Null, blank and missing all clear
  // the choice.
  const std::vector<Case> cases = {
      {"128 characters", fmt::format(R"({{"model":"{}"}})", at_limit), 200, at_limit},
      {"129 characters", fmt::format(R"({{"model":"{}m"}})", at_limit), 400, at_limit, "the model id is too long", false},
      {"100 two-byte characters", fmt::format(R"({{"model":"{}"}})", two_byte), 200, two_byte},
      {"trimmed", R"({"model":"  m1  "})", 200, "m1"},
      {"another case", R"({"model":"M1"})", 400, "m1", "OpenAI Codex does not offer the model `M1` on this subscription"},
      {"null clears", R"({"model":null})", 200, std::nullopt, "", false},
      {"blank clears", R"({"model":"   "})", 200, std::nullopt, "", false},
      {"missing clears", R"({})", 200, std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = codex.account_calls().size();
    const auto r = call("POST", "/edge/personal-runtimes/codex/model", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(json::read<pr::ProviderConnection>(r.body)->model, c.stored);
    } else {
      EXPECT_EQ(json::parse(r.body)->find("message")->as_string(), c.message);
      EXPECT_EQ(json::parse(r.body)->find("code")->as_string(), "protocol_mismatch");
    }
    EXPECT_EQ(store->find(PersonalProvider::codex, kUser, kNode)->model, c.stored);
    // The length check and the clearing come before the runtime is asked, so those rows add no
    // call. The others add exactly one, because the cached list is not used for a choice.
    EXPECT_EQ(codex.account_calls().size() - before, c.asks_runtime ? 1u : 0u);
  }
  // Every choice reads the list afresh, so a model just added counts at once.
  codex.models_result = std::vector<pr::RuntimeModel>{{"m2", "M two", false}};
  EXPECT_EQ(call("POST", "/edge/personal-runtimes/codex/model", R"({"model":"m2"})").status, 200);
  // Clearing works without the runtime at all.
  manager.reset();
  // This manager has the same store but no runtimes, as for a provider without a driver. Clearing
  // touches the record alone and still gives 200, while choosing needs the list and ends in 501.
  state->personal_runtimes = std::make_shared<pr::PersonalRuntimeManager>(
      pr::PersonalRuntimeManager::Options{.runtime_root = dir / "runtimes", .store = store});
  EXPECT_EQ(call("POST", "/edge/personal-runtimes/codex/model", R"({"model":null})").status, 200);
  const auto none = call("POST", "/edge/personal-runtimes/codex/model", R"({"model":"m2"})");
  EXPECT_EQ(none.status, 501);
  EXPECT_EQ(none.body, R"({"code":"unsupported_capability","message":"OpenAI Codex runtime is not supported by this provider runtime","retryable":false,"recovery":"select_another_backend"})");
}

// Disconnecting has to be repeatable: the second request finds no record and still answers 204.
// The order inside matters as well, with the sign-out first, so that a failure there leaves
// everything in place for another try.
TEST_F(RuntimesApiTest, DisconnectForgetsTheConnectionOnce) {
  auto& codex = runtime(PersonalProvider::codex);
  codex.logout_result = {};
  const auto connection = put(PersonalProvider::codex, ConnectionStatus::connected);
  // Gives the connection a key, so that the check after the loop shows the keyring entry going
  // together with the record.
  ASSERT_TRUE(pr::write_subscription_key(*store, connection, "k"));
  // A continuation of the connection, so that its clearing shows.
  const auto user = *base::text::Uuid::parse(kUser);
  const auto node = *base::text::Uuid::parse(kNode);
  // The key includes the connection's id, which is how disconnecting can find the continuations
  // that belong to it. Using another id here would leave this one untouched by the first request.
  const cont::ContinuationKey key{"conv-1", user, node, connection.id, base::text::Uuid::new_v4()};
  // Stores a continuation by running a turn to its end: admitted, then completed with "ps-1". The
  // lease is moved into the completion, as it is used up there. The final check makes sure that a
  // later absence means clearing and not a failed setup.
  const auto remember = [&] {
    auto lease = cont::admit_turn(state->continuations, key, base::text::Uuid::new_v4(), cont::TurnLineage{}, {}, {});
    ASSERT_TRUE(lease);
    ASSERT_TRUE(cont::complete(std::move(*lease), "ps-1", {}));
    ASSERT_TRUE(state->continuations->has_stored(key));
  };
  remember();

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto r = call("POST", "/edge/personal-runtimes/codex/disconnect");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(store->find(PersonalProvider::codex, kUser, kNode));
    // The first clears the connection's continuations; the second found no connection and clears nothing.
    EXPECT_EQ(state->continuations->has_stored(key), i == 1);
    remember();
  }
  EXPECT_EQ(*store_secrets->get(pr::subscription_key_name(connection)), std::nullopt);
  // The runtime is asked to sign out both times, although the second request has no record. The
  // sign-out thus does not depend on what the store knows.
  EXPECT_EQ(codex.account_calls(), (std::vector<std::string>{"logout", "logout"}));

  // A failed sign-out removes nothing.
  const auto kept = put(PersonalProvider::codex, ConnectionStatus::connected);
  codex.logout_result = std::unexpected(ProviderFailure(ProviderErrorCode::runtime_crashed, "logout died"));
  // The record must survive the failed sign-out. Removing it first would show the user as
  // disconnected while the runtime still holds the account.
  EXPECT_EQ(call("POST", "/edge/personal-runtimes/codex/disconnect").status, 502);
  EXPECT_TRUE(store->get(kept.id));
}

// Clearing continuations needs the device id as a UUID, which "node-key-7" is not. That step is
// then skipped with a log line, and must not keep the user from disconnecting.
TEST_F(RuntimesApiTest, ADeviceIdThatIsNoUuidStillDisconnects) {
  test_support::LogCapture log;
  runtime(PersonalProvider::grok).logout_result = {};
  {
    // The inner block matters: the guard has to be released before the request, because the
    // handler reads the device id under this same lock and would otherwise wait for the test,
    // which is waiting for it.
    auto config = rt.block_on(state->config.lock());
    ASSERT_TRUE(config);
    (*config)->current.settings.node_key = "node-key-7";
  }
  // The record needs the changed device id spelled out. Under the fixture's usual one the request
  // would find no connection and answer 204 without proving anything.
  put(PersonalProvider::grok, ConnectionStatus::connected, std::string(kUser), "node-key-7");
  EXPECT_EQ(call("POST", "/edge/personal-runtimes/grok/disconnect").status, 204);
  EXPECT_FALSE(store->find(PersonalProvider::grok, kUser, "node-key-7"));
  EXPECT_NE(log.text().find("could not parse disconnect identity for consent cleanup"), std::string::npos);
}

// The example has the id twice, and both must be replaced. An empty id has to leave the text as it
// is: an empty search text matches at every position, so replacing it blindly would fill the
// message with <device> or never end.
TEST(RuntimesApiSteps, StoreErrorsHideTheDeviceId) {
  EXPECT_EQ(pr::manager::mask_device("secret store error: personal_runtime/u/NODE/c/subscription_key (NODE)", "NODE"),
            "secret store error: personal_runtime/u/<device>/c/subscription_key (<device>)");
  EXPECT_EQ(pr::manager::mask_device("nothing here", ""), "nothing here");
}

}  // namespace
}  // namespace desktop::personal_runtimes_api
