/*
 * Signs the user in and out of the platform, answers the account queries, and keeps the stored
 * session in step with what the platform says. The session is kept in two stores: these commands
 * read it from credential_secrets, and signing in, signing out or a rejection found by velmor_me
 * changes both. Continuations of model runs are cleared when a different session is stored or the
 * session is dropped. Queries give an empty answer when nobody is signed in, and errors leave as
 * display text.
 */
#include "desktop/commands/account_commands.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/text/ascii.hpp"
#include "desktop/commands/service_control.hpp"
#include "edge-core/runtime_drivers/model_run/continuation.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "edge-core/velmor/client.hpp"
#include "edge-core/velmor/identity.hpp"
#include "edge-core/velmor/request.hpp"
#include "edge-core/velmor/texts.hpp"

namespace desktop::commands {
namespace {

namespace json = base::json;
namespace texts = edge::velmor::texts;
using edge::EdgeError;
using edge::secrets::session_name;

// The bare unexpected converts to whichever result type a command returns, so one helper serves
// them all.
std::unexpected<std::string> failure(const EdgeError& error) { return std::unexpected(error.display()); }
// Wrapped in an EdgeError first, so that a text made here is displayed in the same form as an
// error from the platform client.
std::unexpected<std::string> platform_failure(std::string text) {
  return failure(EdgeError::velmor(std::move(text)));
}

// A platform reply as these commands judge it: the status and headers, and the body read whatever the
// status (an unreadable body reads as empty).
struct PlatformReply {
  std::uint16_t status = 0;
  base::net::Headers headers;
  std::string body;
  bool ok() const { return status >= 200 && status <= 299; }
};

// A new client on the configured platform, the configuration lock held only for the copy.
base::rt::Task<edge::velmor::PlatformClient> platform_client(state::EdgeState& state) {
  std::string base_url;
  {
    auto config = co_await state.config.lock();
    base_url = config->current.settings.velmor_base_url;
  }
  // Each command makes its own client, so a changed address takes effect with the next command and
  // not in the middle of one.
  co_return edge::velmor::PlatformClient(std::move(base_url));
}

// One request to the platform's API. A session, and a body that carries a password, go only where a session
// may go (https, or http to this computer). A request that is not sent, or no answer, is "{prefix}: {cause}".
base::rt::Task<std::expected<PlatformReply, EdgeError>> platform_request(
    const edge::velmor::PlatformClient& client, std::string_view prefix, std::string method, std::string_view route,
    std::optional<std::string> session, std::optional<std::string> credential_body = std::nullopt) {
  base::net::HttpRequest http;
  http.method = std::move(method);
  http.url = co_await client.api_url(route);
  // Judged on the final URL and before any header is added. Signing in has no session yet, so the
  // credential body has to trigger the check as well.
  if ((session || credential_body) && !edge::velmor::request::secure_for_session(http.url))
    co_return std::unexpected(EdgeError::velmor(texts::insecure_base(prefix)));
  if (session) http.headers.push_back({"cookie", "session=" + *session});
  if (credential_body) {
    http.headers.push_back({"content-type", "application/json"});
    http.body = std::move(*credential_body);
  }
  auto response = co_await client.http().send(std::move(http));
  if (!response) co_return std::unexpected(EdgeError::velmor(texts::transport(prefix, response.error().text())));
  PlatformReply reply{response->status(), response->headers(), {}};
  auto body = co_await response->read_all(edge::velmor::request::kReplyLimit);
  // A failed read leaves the body empty and keeps the status. A 401 or 403 can still be judged,
  // while a 2xx that needs JSON fails later in reply_json().
  if (body) reply.body = std::move(*body);
  co_return reply;
}

// The stored session, read from the credential store.
std::expected<std::optional<std::string>, std::string> stored_session(state::EdgeState& state) {
  // The result has two layers: an error means the store could not be read, an empty optional means
  // that nobody is signed in. Callers check them in that order.
  auto session = state.credential_secrets->get(session_name);
  if (!session) return failure(session.error());
  return std::move(*session);
}

// The body of a 2xx reply as JSON, or "{prefix}: bad json: {}".
std::expected<json::Value, EdgeError> reply_json(std::string_view prefix, const PlatformReply& reply) {
  // Does not look at the status; callers must have dealt with a refusal first, or its body would
  // be taken for the answer.
  auto value = json::parse(reply.body);
  if (!value) return std::unexpected(EdgeError::velmor(texts::bad_json(prefix, value.error().to_string())));
  return std::move(*value);
}

// Both copies of the session gone, their failures passed over: the platform no longer takes it.
void forget_rejected_session(state::EdgeState& state) {
  edge::personal_runtimes::model_run_continuation::clear_all(*state.continuations);
  (void)state.credential_secrets->remove(session_name);
  (void)state.file_secrets->remove(session_name);
}

// Accepts tab and 32 to 126, which leaves out the other control characters, 127 and all bytes from
// 128 up. The parameter is unsigned because a plain char above 127 may be negative.
bool cookie_byte(unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); }

// A GET with the stored session: the 2xx reply's body as JSON, or none when nobody is signed in or the platform
// answers 401 (the stored session stays).
base::rt::Task<std::expected<std::optional<json::Value>, std::string>> signed_in_get(state::EdgeState& state,
                                                                                    std::string_view prefix,
                                                                                    std::string_view route) {
  using Body = std::optional<json::Value>;
  auto session = stored_session(state);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // Without a session no request is made, and the caller sees the same empty answer as after a
  // 401.
  if (!*session) co_return Body();
  const auto client = co_await platform_client(state);
  auto reply = co_await platform_request(client, prefix, "GET", route, **session);
  if (!reply) co_return failure(reply.error());
  // Must come before the ok() test, or a session that has run out would be reported as an
  // unexpected status.
  if (reply->status == 401) co_return Body();
  if (!reply->ok()) co_return platform_failure(texts::unexpected_status(prefix, reply->status));
  auto body = reply_json(prefix, *reply);
  if (!body) co_return failure(body.error());
  co_return Body(std::move(*body));
}

}  // namespace

// Returns the first non-empty session value among the Set-Cookie headers, or nothing.
std::optional<std::string> session_from_cookies(const base::net::Headers& headers) {
  constexpr std::string_view kPrefix = "session=";
  for (const auto& header : headers) {
    if (!base::text::equals_ignore_ascii_case(header.name, "set-cookie")) continue;
    const std::string_view value = header.value;
    // The bytes are checked before the cookie's name, so a byte outside the range ends the whole
    // search even when it stands in another cookie.
    for (unsigned char c : value)
      if (!cookie_byte(c)) return std::nullopt;
    if (!value.starts_with(kPrefix)) continue;
    std::string_view session = value.substr(kPrefix.size());
    // "session=abc; Path=/" gives "abc". Without a semicolon find() returns npos and substr()
    // keeps the whole rest.
    session = session.substr(0, session.find(';'));
    // An empty value is passed over, and a later header may still supply the session.
    if (!session.empty()) return std::string(session);
  }
  return std::nullopt;
}

// Strings pass through unchanged, numbers are printed without an exponent, and a missing value or
// one of another type gives nothing. So 12.5 becomes "12.5" and 1e21 is written out as a 1 with 21
// zeros.
std::optional<std::string> amount_text(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->as_string();
  if (!value->is_number()) return std::nullopt;
  // Fixed notation can be long: the largest double has 309 digits before the point, which fits
  // here.
  char buffer[512];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value->number_as_double(), std::chars_format::fixed);
  if (error != std::errc()) return std::nullopt;
  // to_chars writes no terminating zero, so the string is built from the range it reports.
  return std::string(buffer, end);
}

base::rt::Task<std::expected<records::PlatformSessionStatus, std::string>> velmor_login(state::EdgeState& state,
                                                                                        std::string email,
                                                                                        std::string password) {
  const auto client = co_await platform_client(state);
  json::Object credentials{{"email", json::Value(std::move(email))}, {"password", json::Value(std::move(password))}};
  // The password goes in as the credential body, which puts it under the same address rule as a
  // session.
  auto reply = co_await platform_request(client, text::kLogin, "POST", "/auth/login", std::nullopt,
                                         json::to_string(json::Value(std::move(credentials))));
  if (!reply) co_return failure(reply.error());
  const auto session = session_from_cookies(reply->headers);
  // A body that is not JSON becomes an empty Value instead of an error, because only the 403
  // branch looks into it.
  const json::Value body = json::parse(reply->body).value_or(json::Value());

  if (reply->ok()) {
    // A 2xx reply without a usable cookie is a failure: there would be nothing to store.
    if (!session) co_return platform_failure(std::string(text::kNoSessionCookie));
    // The new session is tried out before anything is stored, so a failure here leaves the earlier
    // sign-in as it was.
    auto user = co_await edge::velmor::me(client, *session);
    if (!user) co_return failure(user.error());
    if (!*user) co_return platform_failure(std::string(text::kSessionRejected));
    auto previous = stored_session(state);
    if (!previous) co_return std::unexpected(std::move(previous.error()));
    // The old session has to be read before set() replaces it. Having had none also counts as
    // different and clears the continuations; signing in to the same session keeps them.
    if (*previous != session) edge::personal_runtimes::model_run_continuation::clear_all(*state.continuations);
    // The sign-in counts as done only when both stores have taken the session; a failure of either
    // is returned in place of the user.
    if (auto set = state.credential_secrets->set(session_name, *session); !set) co_return failure(set.error());
    if (auto set = state.file_secrets->set(session_name, *session); !set) co_return failure(set.error());
    co_return records::session_status::Ok{std::move(**user), std::string()};
  }
  // Wrong credentials and closed accounts are answers, returned as values; the error side is for
  // requests that could not be judged.
  if (reply->status == 401) co_return records::session_status::InvalidCredentials{};
  if (reply->status == 403) {
    // Looks for {"detail":{"error":"email_not_verified"}}. A 403 with any other error, or with
    // none, is taken as a disabled account.
    const json::Value* detail = body.find("detail");
    const json::Value* error = detail ? detail->find("error") : nullptr;
    if (error != nullptr && error->is_string() && error->as_string() == "email_not_verified")
      co_return records::session_status::EmailNotVerified{};
    co_return records::session_status::Disabled{};
  }
  co_return platform_failure(texts::unexpected_status(text::kLogin, reply->status));
}

base::rt::Task<std::expected<std::optional<records::PlatformUser>, std::string>> velmor_me(state::EdgeState& state) {
  auto session = stored_session(state);
  if (!session) co_return std::unexpected(std::move(session.error()));
  if (!*session) co_return std::optional<records::PlatformUser>();
  const auto client = co_await platform_client(state);
  // me_answer() tells a rejected session apart from a reply that names no user; both reach the
  // caller as no user, but only the first removes the stored session.
  auto answer = co_await edge::velmor::me_answer(client, **session);
  if (!answer) co_return failure(answer.error());
  // Only a rejected session is forgotten: a reply that names nobody says nothing about the session.
  if (answer->rejected) forget_rejected_session(state);
  co_return std::move(answer->user);
}

base::rt::Task<std::expected<void, std::string>> velmor_logout(state::EdgeState& state) {
  // Done first, so the continuations are gone even if a later step fails and the command returns
  // an error.
  edge::personal_runtimes::model_run_continuation::clear_all(*state.continuations);
  auto session = stored_session(state);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The platform is told on a best-effort basis: its answer is dropped, so signing out also works
  // while it cannot be reached.
  if (*session) {
    const auto client = co_await platform_client(state);
    (void)co_await platform_request(client, "logout", "POST", "/auth/logout", **session);
  }
  // Unlike the platform's answer, a failure to remove the session here is reported, since the user
  // would otherwise still be signed in on this device.
  if (auto removed = state.credential_secrets->remove(session_name); !removed) co_return failure(removed.error());
  if (auto removed = state.file_secrets->remove(session_name); !removed) co_return failure(removed.error());
  co_return std::expected<void, std::string>();
}

base::rt::Task<std::expected<std::optional<records::PlatformQuota>, std::string>> velmor_credits(
    state::EdgeState& state) {
  auto body = co_await signed_in_get(state, text::kCredits, "/billing/me");
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (!*body) co_return std::optional<records::PlatformQuota>();
  const json::Value& quota = **body;
  // Only a JSON false denies. A missing field, a null or the string "false" leaves the quota
  // allowed.
  const json::Value* allowed = quota.find("allowed");
  // A missing spent amount or balance becomes an empty text, while a missing monthly limit stays
  // absent, so the caller can tell that no limit was given.
  co_return records::PlatformQuota{amount_text(quota.find("monthly_spent")).value_or(""),
                                   amount_text(quota.find("purchased_balance")).value_or(""),
                                   amount_text(quota.find("limit_monthly")),
                                   allowed == nullptr || !allowed->is_bool() || allowed->as_bool()};
}

base::rt::Task<std::expected<std::vector<records::PlatformAgent>, std::string>> velmor_platform_agents(
    state::EdgeState& state) {
  auto body = co_await signed_in_get(state, text::kAgents, "/agents");
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The body is empty when nobody is signed in, hence the test before the lookup. That case and a
  // reply without an agents array both give an empty list, not an error.
  const json::Value* agents = *body ? (*body)->find("agents") : nullptr;
  if (agents == nullptr || !agents->is_array()) co_return std::vector<records::PlatformAgent>();
  co_return records::PlatformAgent::from_platform_json(agents->as_array());
}

// Trouble with the platform does not fail this command: it is logged, and the catalog is built
// without the fetched categories. An unreadable session store does fail it.
base::rt::Task<std::expected<edge::tools::ToolCatalogView, std::string>> tools_catalog(state::EdgeState& state) {
  auto session = stored_session(state);
  if (!session) co_return std::unexpected(std::move(session.error()));
  const auto client = co_await platform_client(state);

  std::optional<std::vector<edge::tools::ToolCategory>> fetched;
  if (*session) {
    // This coroutine captures by reference, which holds because it is awaited below while the
    // lambda, `client` and `session` are still in scope.
    auto fetch = [&]() -> base::rt::Task<std::expected<std::vector<edge::tools::ToolCategory>, EdgeError>> {
      using Tools = std::vector<edge::tools::ToolCategory>;
      auto reply = co_await platform_request(client, text::kToolsCatalog, "GET", "/tools/catalog", **session);
      if (!reply) co_return std::unexpected(std::move(reply.error()));
      // Both statuses count as having no tools to offer, so they give an empty list and no
      // warning.
      if (reply->status == 404 || reply->status == 401) co_return Tools();
      if (!reply->ok())
        co_return std::unexpected(EdgeError::velmor(texts::unexpected_status(text::kToolsCatalog, reply->status)));
      auto body = reply_json(text::kToolsCatalog, *reply);
      if (!body) co_return std::unexpected(std::move(body.error()));
      Tools tools;
      const json::Value* listed = body->find("tools");
      if (listed == nullptr || !listed->is_array()) co_return tools;
      // An element that cannot be read as a category is left out, and the rest of the list is
      // kept.
      for (const auto& element : listed->as_array())
        if (auto category = edge::tools::ToolCategory::from_platform_json(element))
          tools.push_back(std::move(*category));
      co_return tools;
    };
    auto tools = co_await fetch();
    if (!tools)
      base::log::warn(kLogTarget, fmt::format(fmt::runtime(text::kCatalogFetchFailed), tools.error().display()));
    else if (!tools->empty())
      fetched = std::move(*tools);
  }
  // An empty list was not moved into `fetched`, so catalog() gets the same input for a signed-out
  // user, a 401, a 404 and a failed request.
  co_return edge::tools::catalog(state.paths, std::move(fetched));
}

}  // namespace desktop::commands
