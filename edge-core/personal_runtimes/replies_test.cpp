// The personal-runtimes API's replies through their declarations: compact text in declared order with the
// omissions each record makes, and the backends' value form in key order, which python3's json writes alike.
#include "edge-core/personal_runtimes/replies.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "tests/support/python_json.hpp"

namespace edge::personal_runtimes {
namespace {

namespace json = base::json;
using records::TaskClass;

// Spelled in lower case with hyphens, the same form the expected texts of both tests contain.
const base::text::Uuid kId = base::text::Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff").value();

// A failed write becomes a text starting with "error ", so it shows as a mismatch in its own row
// and the result is not dereferenced without a value.
template <class T>
std::string compact(const T& record) {
  auto text = json::write(record);
  return text ? *text : "error " + text.error().to_string();
}

// Leaves provider and auth_kind alone, so kBareConnection also pins their defaults, codex and
// managed_oauth.
ProviderConnection bare_connection() {
  ProviderConnection c;
  c.id = kId;
  c.device_id = "d";
  c.user_id = "u";
  c.status = ConnectionStatus::connected;
  return c;
}

// The five texts fill runs_on_this_device through quota_managed in order; the last member,
// scope_notice, is absent and so missing from the card's text.
const DataFlowNotice kNotice{"here", "local", "prompts", "cloud", "provider", std::nullopt};
// Expected both as a row of its own and inside the card's row. The absent account_label,
// last_error_code and model do not appear, while the empty lists stay as [].
constexpr char kBareConnection[] =
    R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","provider":"codex","device_id":"d","user_id":"u",)"
    R"("auth_kind":"managed_oauth","status":"connected","capabilities":[],"allowed_task_classes":[]})";

// Builds the records first, then compares their texts in one table. Several records are copies of
// one another with a single member changed, so each row shows what that member does to the text.
TEST(Replies, CompactText) {
  ProviderConnection full = bare_connection();
  full.provider = PersonalProvider::kimi;
  full.auth_kind = AuthKind::device_code;
  full.account_label = "me@example.com";
  // This list and the task classes below are given out of order; the expected text has alpha
  // before zeta and coding before interactive_agent, so the output does not depend on the order of
  // insertion.
  full.capabilities = {"zeta", "alpha"};
  full.allowed_task_classes = {TaskClass::interactive_agent, TaskClass::coding};
  full.last_error_code = ProviderErrorCode::rate_limited;
  full.model = "k2";

  // The absent version and verdict must leave no keys behind, while the install hint has both of
  // its members.
  RuntimeInstallStatus missing{PersonalProvider::grok, false, std::nullopt, std::nullopt, {{"node", "https://n"}},
                               {"https://g", "npm i -g grok"}};
  // Version 0.9.1 is below the required 1.0.0. The install hint has no command here, so only
  // docs_url remains in it.
  RuntimeInstallStatus too_old{PersonalProvider::codex, true, RuntimeVersion{0, 9, 1},
                               VersionVerdict{RuntimeProbe::TooOld{{0, 9, 1}, {1, 0, 0}}}, {}, {"https://c", std::nullopt}};
  // Only the verdict changes and the version stays 0.9.1. The card's row therefore expects 0.9.1
  // beside "supported": writing does not check one against the other.
  RuntimeInstallStatus supported = too_old;
  supported.verdict = RuntimeProbe::Supported{};
  // Only this record's verdict is compared below, so its version, still 0.9.1, need not agree with
  // the found 2.0.0.
  RuntimeInstallStatus newer = too_old;
  newer.verdict = RuntimeProbe::NewerThanTested{{2, 0, 0}, {1, 4, 0}};

  // The task classes go through task_class_list, so the row also covers its ordering: coding comes
  // out first although it is given second.
  const ProviderCard card{PersonalProvider::codex, "Codex", false, true, bare_connection(), supported, "PC",
                          "https://console", kNotice, task_class_list({TaskClass::interactive_agent, TaskClass::coding})};
  DataFlowNotice scoped = kNotice;
  scoped.scope_notice = "workspace only";

  // JSON has no infinity, so the "week" window expects "used_percent":null while "5h" keeps 12.5.
  // The "week" window also lacks a duration, and its key is left out.
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      {"connection, bare", compact(bare_connection()), kBareConnection},
      {"connection, full", compact(full),
       R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","provider":"kimi","device_id":"d","user_id":"u",)"
       R"("auth_kind":"device_code","status":"connected","account_label":"me@example.com","capabilities":["alpha","zeta"],)"
       R"("allowed_task_classes":["coding","interactive_agent"],"last_error_code":"rate_limited","model":"k2"})"},
      {"install status, not installed", compact(missing),
       R"({"provider":"grok","installed":false,"missing_prerequisites":[{"name":"node","docs_url":"https://n"}],)"
       R"("install":{"docs_url":"https://g","command":"npm i -g grok"}})"},
      {"install status, too old", compact(too_old),
       R"({"provider":"codex","installed":true,"version":{"major":0,"minor":9,"patch":1},)"
       R"("verdict":{"verdict":"too_old","found":{"major":0,"minor":9,"patch":1},"required":{"major":1,"minor":0,"patch":0}},)"
       R"("missing_prerequisites":[],"install":{"docs_url":"https://c"}})"},
      {"install status, newer than tested", compact(newer.verdict),
       R"({"verdict":"newer_than_tested","found":{"major":2,"minor":0,"patch":0},"tested":{"major":1,"minor":4,"patch":0}})"},
      {"install status, supported", compact(supported.verdict), R"({"verdict":"supported"})"},
      {"card", compact(card),
       R"({"provider":"codex","display_name":"Codex","unverified":false,"enabled":true,"connection":)" +
           std::string(kBareConnection) +
           R"(,"probe":{"provider":"codex","installed":true,"version":{"major":0,"minor":9,"patch":1},)"
           R"("verdict":{"verdict":"supported"},"missing_prerequisites":[],"install":{"docs_url":"https://c"}},)"
           R"("device_name":"PC","console_url":"https://console","copy":{"runs_on_this_device":"here",)"
           R"("credentials_stay_local":"local","provider_receives":"prompts","execution_backend":"cloud",)"
           R"("quota_managed":"provider"},"allowed_task_classes":["coding","interactive_agent"]})"},
      {"notice with scope", compact(scoped),
       R"({"runs_on_this_device":"here","credentials_stay_local":"local","provider_receives":"prompts",)"
       R"("execution_backend":"cloud","quota_managed":"provider","scope_notice":"workspace only"})"},
      {"pairing status", compact(DevicePairingStatus{true, false, "dev-1", "PC", {}}),
       R"({"enabled":true,"unverified_enabled":false,"device_id":"dev-1","device_name":"PC","cards":[]})"},
      {"login pending", compact(LoginProgress{.pending = true}), R"({"pending":true})"},
      {"login device code", compact(LoginProgress{std::nullopt, std::nullopt, "https://v", "AB-12", true}),
       R"({"verification_uri":"https://v","user_code":"AB-12","pending":true})"},
      {"login done", compact(LoginProgress{"me", "Pro", std::nullopt, std::nullopt, false}),
       R"({"account_label":"me","plan_label":"Pro","pending":false})"},
      {"quota managed", compact(QuotaView{quota_view::Managed{"https://c"}}),
       R"({"kind":"managed","console_url":"https://c"})"},
      {"quota, no windows", compact(QuotaView{quota_view::Buckets{}}), R"({"kind":"buckets","buckets":[]})"},
      {"quota, windows", compact(QuotaView{quota_view::Buckets{{{"week", inf, {}, {}}, {"5h", 12.5, 300, {}}}}}),
       R"({"kind":"buckets","buckets":[{"id":"week","used_percent":null},)"
       R"({"id":"5h","used_percent":12.5,"window_duration_mins":300}]})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every differing row by
  // name.
  for (const auto& row : rows) EXPECT_EQ(row.text, row.expected) << row.name;
}

// Covers the value form, whose keys are sorted, in contrast to the declared order that the compact
// rows expect.
TEST(Replies, SelectableModelsAreWrittenInKeyOrder) {
  // The two backends are near opposites. The first has no provider, connection, blocked reason,
  // model or models, which shows what becomes null and what disappears; the second fills all of
  // these but has no task classes, which stay as []. The check mark in "Mini ✓" must come out as
  // itself and not as an escape.
  const std::vector<SelectableModel> backends = {
      {"b1", "Cloud", std::nullopt, std::nullopt, "d", "PC", true, std::nullopt, {"coding"}, std::nullopt, {}},
      {"b2", "Codex", PersonalProvider::codex, kId, "d", "PC", false, "expired", {}, "gpt",
       {{"gpt", "GPT", true}, {"mini", "Mini ✓", false}}},
  };
  auto value = to_value_selectable_models(backends);
  // Stops here on a failed conversion, since the value is dereferenced next.
  ASSERT_TRUE(value) << value.error().to_string();
  const std::string text = json::to_string(*value);
  EXPECT_EQ(text,
            R"([{"allowed_task_classes":["coding"],"connection_id":null,"device_id":"d","device_name":"PC","id":"b1",)"
            R"("label":"Cloud","provider":null,"selectable":true},)"
            R"({"allowed_task_classes":[],"blocked_reason":"expired","connection_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff",)"
            R"("device_id":"d","device_name":"PC","id":"b2","label":"Codex","model":"gpt","models":[{"display_name":"GPT",)"
            R"("id":"gpt","is_default":true},{"display_name":"Mini ✓","id":"mini","is_default":false}],"provider":"codex",)"
            R"("selectable":false}])");
  // No backends at all must still give an array, not null.
  EXPECT_EQ(json::to_string(to_value_selectable_models({}).value()), "[]");

  const std::vector<std::string> texts = {text};
  // The text must come back from python3 byte for byte, which checks key order, spacing and the
  // check mark against an independent writer. If python3 cannot be run, the test fails; it is not
  // skipped.
  const auto python = test_support::python_sorted_json(texts);
  ASSERT_TRUE(python) << "python3 failed";
  EXPECT_EQ(*python, texts);
}

}  // namespace
}  // namespace edge::personal_runtimes
