/*
 * Checks the failure record from its code tables through redaction and its JSON and log forms to
 * the classification of JSON-RPC errors. The code table test writes out each expected entry by
 * hand, so a shifted name, flag or hint shows up as a mismatch. The classification test relies on
 * that: it takes the expected flag and hint from is_retryable and recovery_for instead of listing
 * them again.
 */
#include "edge-core/personal_runtimes/provider_failure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "edge-core/bridges/jsonrpc.hpp"
#include "edge-core/redact/redact.hpp"

namespace edge::personal_runtimes {
namespace {

using enum ProviderErrorCode;

// What the tables must hold for one code. The hint is given by its wire name, so comparing it
// checks the recovery table and the hint names at once.
struct CodeRow {
  ProviderErrorCode code;
  const char* name;
  bool retryable;
  const char* recovery;
  const char* camel;
};

TEST(ProviderFailure, CodeTables) {
  // Rows must stand in enum order, because the loop below compares each row's index with the value
  // of its code.
  const std::vector<CodeRow> rows = {
      {runtime_not_installed, "runtime_not_installed", false, "update_runtime", "RuntimeNotInstalled"},
      {runtime_version_unsupported, "runtime_version_unsupported", false, "update_runtime",
       "RuntimeVersionUnsupported"},
      {runtime_start_failed, "runtime_start_failed", true, "retry", "RuntimeStartFailed"},
      {protocol_mismatch, "protocol_mismatch", false, "retry", "ProtocolMismatch"},
      {authentication_required, "authentication_required", false, "reconnect", "AuthenticationRequired"},
      {authentication_cancelled, "authentication_cancelled", false, "reconnect", "AuthenticationCancelled"},
      {authentication_expired, "authentication_expired", false, "reconnect", "AuthenticationExpired"},
      {invalid_credentials, "invalid_credentials", false, "reconnect", "InvalidCredentials"},
      {plan_not_eligible, "plan_not_eligible", false, "open_provider_console", "PlanNotEligible"},
      {quota_exhausted, "quota_exhausted", false, "open_provider_console", "QuotaExhausted"},
      {rate_limited, "rate_limited", true, "open_provider_console", "RateLimited"},
      {provider_unavailable, "provider_unavailable", true, "retry", "ProviderUnavailable"},
      {workspace_offline, "workspace_offline", false, "retry", "WorkspaceOffline"},
      {workspace_access_denied, "workspace_access_denied", false, "select_another_backend",
       "WorkspaceAccessDenied"},
      {policy_denied, "policy_denied", false, "select_another_backend", "PolicyDenied"},
      {user_authorization_denied, "user_authorization_denied", false, "select_another_backend",
       "UserAuthorizationDenied"},
      {approval_timeout, "approval_timeout", false, "retry", "ApprovalTimeout"},
      {session_not_found, "session_not_found", false, "retry", "SessionNotFound"},
      {turn_cancelled, "turn_cancelled", false, "retry", "TurnCancelled"},
      {runtime_crashed, "runtime_crashed", true, "retry", "RuntimeCrashed"},
      {unsupported_capability, "unsupported_capability", false, "select_another_backend", "UnsupportedCapability"},
      {unknown_provider_error, "unknown_provider_error", false, "retry", "UnknownProviderError"},
  };
  // A code added to the enum and its count without a row here stops the test; the loop alone would
  // pass and leave that code unchecked.
  ASSERT_EQ(rows.size(), kProviderErrorCodeCount);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const CodeRow& r = rows[i];
    SCOPED_TRACE(r.name);
    // Pins the numeric value itself. Inserting a code in the middle would shift those after it
    // away from their bits in the retry mask, and fails here.
    EXPECT_EQ(static_cast<std::size_t>(r.code), i);
    EXPECT_EQ(name(r.code), r.name);
    // With the line above, this makes a round trip from code to name and back.
    EXPECT_EQ(provider_error_code_from_name(r.name), r.code);
    const ProviderFailure f(r.code, "boom");
    EXPECT_EQ(f.retryable, r.retryable);
    EXPECT_EQ(name(f.recovery), r.recovery);
    // No code brings a delay of its own, not even rate_limited.
    EXPECT_FALSE(f.retry_after_secs.has_value());
    EXPECT_EQ(f.display(), std::string(r.camel) + ": boom");
  }
  // Capitals are enough to make a name unknown.
  EXPECT_EQ(provider_error_code_from_name("Rate_Limited"), std::nullopt);
  EXPECT_EQ(recovery_hint_from_name("retry"), RecoveryHint::retry);
  // The hints have no row table, so the value of the last one is pinned: a hint inserted before it
  // would make this 5.
  EXPECT_EQ(static_cast<int>(RecoveryHint::retry), 4);
}

TEST(ProviderFailure, MessagesAreRedacted) {
  // Just the key is replaced, and the words around it stay readable.
  const ProviderFailure token(runtime_crashed, "child exited: key sk-abcdefghijklmnop leaked");
  EXPECT_EQ(token.message, "child exited: key [redacted] leaked");

  // Of the 5005 characters passed in, the first 2000 remain and the marker stands for the rest, so
  // the tail disappears.
  const ProviderFailure long_text(provider_unavailable, std::string(5000, 'x') + " tail");
  EXPECT_EQ(long_text.message, std::string(2000, 'x') + std::string(redact::kTruncationMarker));

  // An empty message is accepted, and the log form keeps its separator, so it ends in a space.
  const ProviderFailure empty(turn_cancelled, "");
  EXPECT_EQ(empty.message, "");
  EXPECT_EQ(empty.display(), "TurnCancelled: ");
}

TEST(ProviderFailure, PolicyDenied) {
  // The reason contains a colon and the detail is a path; both are expected to come through
  // redaction unchanged.
  const ProviderFailure f = ProviderFailure::policy_denied("no_grant:write", "/home/u/.ssh/id_rsa");
  EXPECT_EQ(f.code, policy_denied);
  EXPECT_EQ(f.message, "denied by Velmor policy (no_grant:write): /home/u/.ssh/id_rsa");
  EXPECT_FALSE(f.retryable);
  EXPECT_EQ(f.recovery, RecoveryHint::select_another_backend);
  // Formatting the failure directly goes through the fmt::formatter specialisation and must give
  // the same text as display().
  EXPECT_EQ(fmt::format("{}", f), "PolicyDenied: " + f.message);
}

TEST(ProviderFailure, JsonForm) {
  // The quotes inside the message check escaping. Comparing the whole text also pins the member
  // order and shows that an empty delay leaves out its key instead of writing null.
  ProviderFailure f(rate_limited, "slow \"down\"");
  EXPECT_EQ(f.to_json(), R"({"code":"rate_limited","message":"slow \"down\"","retryable":true,"recovery":"open_provider_console"})");
  // Once set, the delay appears as the last member and as a number.
  f.retry_after_secs = 30;
  EXPECT_EQ(f.to_json(),
            R"({"code":"rate_limited","message":"slow \"down\"","retryable":true,"recovery":"open_provider_console","retry_after_secs":30})");
}

TEST(ProviderFailure, CodeReadsFromItsNamesOnly) {
  EXPECT_EQ(base::json::read<ProviderErrorCode>(R"("runtime_crashed")"), runtime_crashed);
  // Besides the plain string, the reader accepts an object whose single key is the name and whose
  // value is null.
  EXPECT_EQ(base::json::read<ProviderErrorCode>(R"({"rate_limited":null})"), rate_limited);
  EXPECT_EQ(base::json::write(unknown_provider_error), R"("unknown_provider_error")");
  const auto bad = base::json::read<ProviderErrorCode>(R"("Rate_Limited")");
  ASSERT_FALSE(bad.has_value());
  // The start of the error shows the rejected text and that the accepted names are listed in table
  // order; the long middle of the list is not compared.
  EXPECT_TRUE(bad.error().to_string().starts_with(
      "unknown variant `Rate_Limited`, expected one of `runtime_not_installed`, `runtime_version_unsupported`, "))
      << bad.error().to_string();
  // Column 14 is the closing quote: the name has 12 characters and the two quotes make 14.
  EXPECT_TRUE(bad.error().to_string().ends_with("`unknown_provider_error` at line 1 column 14"))
      << bad.error().to_string();
}

// One error reply and the failure it must become.
struct RpcCase {
  const char* name;
  std::int64_t code;
  const char* message;
  const char* data;  // JSON text, or nullptr for none
  ProviderErrorCode expected;
  std::optional<std::uint64_t> retry_after;
  const char* expected_message;  // nullptr: the error's own message
};

TEST(ProviderFailure, ClassifyRpcError) {
  // The "unknown variant" row carries a retry_after of 5 but expects no delay, as that path
  // returns before data is read. The status rows use messages without any of the searched words,
  // since a word match would win before the status is looked at. The fractional and negative
  // delays show that a bad delay is dropped while the code is kept.
  const std::vector<RpcCase> cases = {
      {"method not found", -32601, "Method not found", nullptr, unsupported_capability, std::nullopt,
       "thread/start is not supported by this provider runtime"},
      {"unknown variant", -32600, "unknown variant `x`, expected `y`", R"({"retry_after":5})", unsupported_capability,
       std::nullopt, "thread/start is not supported by this provider runtime"},
      {"unknown variant other case", -32600, "Unknown Variant quota", nullptr, quota_exhausted, std::nullopt, nullptr},
      {"expired before quota", -1, "quota check: token expired", nullptr, authentication_expired, std::nullopt, nullptr},
      {"401", -1, "HTTP 401 from upstream", nullptr, invalid_credentials, std::nullopt, nullptr},
      {"unauthorized any case", -1, "UnAuthorized", nullptr, invalid_credentials, std::nullopt, nullptr},
      {"not logged in", -1, "You are Not Logged In", nullptr, authentication_required, std::nullopt, nullptr},
      {"account authentication", -1, "account authentication needed", nullptr, authentication_required, std::nullopt,
       nullptr},
      {"status 503 with delay", -32000, "upstream failed", R"({"status":503,"retry_after":30})",
       provider_unavailable, 30, nullptr},
      {"status 403", -32000, "forbidden", R"({"status":403})", plan_not_eligible, std::nullopt, nullptr},
      {"status 429", -32000, "busy", R"({"status":429})", rate_limited, std::nullopt, nullptr},
      {"status low 16 bits", -32000, "busy", R"({"status":65937})", invalid_credentials, std::nullopt, nullptr},
      {"status 404", -32000, "missing", R"({"status":404})", unknown_provider_error, std::nullopt, nullptr},
      {"status negative", -32000, "bad", R"({"status":-401})", unknown_provider_error, std::nullopt, nullptr},
      {"status text", -32000, "bad", R"({"status":"401"})", unknown_provider_error, std::nullopt, nullptr},
      {"data not an object", -32000, "bad", R"([401])", unknown_provider_error, std::nullopt, nullptr},
      {"rate limit with fractional delay", -32000, "Rate limit hit", R"({"retry_after":2.5})", rate_limited,
       std::nullopt, nullptr},
      {"rate limit with negative delay", -32000, "rate limit hit", R"({"retry_after":-1})", rate_limited,
       std::nullopt, nullptr},
      {"word match keeps the delay", -32000, "quota used up", R"({"retry_after":60})", quota_exhausted, 60, nullptr},
      {"nothing matches", -32000, "something odd", nullptr, unknown_provider_error, std::nullopt, nullptr},
      {"message redacted", -32000, "bad key sk-abcdefghijklmnop", nullptr, unknown_provider_error, std::nullopt,
       "bad key [redacted]"},
  };
  for (const RpcCase& c : cases) {
    SCOPED_TRACE(c.name);
    // data starts out absent, so a case with nullptr covers a reply without data, which differs
    // from an object that lacks the keys.
    jsonrpc::JsonRpcError error{c.code, c.message, std::nullopt};
    if (c.data != nullptr) {
      auto parsed = base::json::parse(c.data);
      // Malformed JSON in a case ends the whole test here, before an absent value could be
      // dereferenced.
      ASSERT_TRUE(parsed.has_value());
      error.data = std::move(*parsed);
    }
    const ProviderFailure f = classify_rpc_error("thread/start", error);
    EXPECT_EQ(f.code, c.expected);
    EXPECT_EQ(f.retryable, is_retryable(c.expected));
    EXPECT_EQ(f.recovery, recovery_for(c.expected));
    EXPECT_EQ(f.retry_after_secs, c.retry_after);
    // Matching ignores case, but the message must keep its own, as in "You are Not Logged In".
    // Cases where the method text or redaction changes it state the result themselves.
    EXPECT_EQ(f.message, c.expected_message != nullptr ? c.expected_message : c.message);
  }
}

}  // namespace
}  // namespace edge::personal_runtimes
