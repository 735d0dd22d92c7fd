/*
 * Runs the account steps as coroutines that end in a result or a ProviderFailure at the first step
 * that fails. The manager supplies the provider's driver, the stored connection and the cached
 * model list, which are the state the steps share. Steps that act on a connection load it before
 * they ask the runtime anything, and write to the store what came of it. An interactive connect
 * ends while the sign-in is still open, so a later verify is what records the account here.
 * Failures that may quote the store pass through mask_device before they leave.
 */
#include "edge-core/runtime_drivers/model_run/account_steps.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/crypto/random.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"
#include "base/text/whitespace.hpp"

namespace edge::personal_runtimes::manager {

namespace rt = base::rt;

namespace {

// A failure whose message may quote a store error naming this device's entries.
ProviderFailure masked(ProviderFailure failure, std::string_view device_id) {
  failure.message = mask_device(std::move(failure.message), device_id);
  return failure;
}

// `text` is a pattern with one {} for the store's error. It arrives as a parameter, not a
// compile-time constant, hence fmt::runtime. Only the error is masked, before it is put into the
// pattern.
ProviderFailure store_failure(std::string_view text, const EdgeError& error, std::string_view device_id) {
  return ProviderFailure(ProviderErrorCode::unknown_provider_error,
                         fmt::format(fmt::runtime(text), mask_device(error.display(), device_id)));
}

// Tells only device_code apart: every other flow becomes a browser login, subscription_key
// included, so connect must branch that flow off before it calls this.
LoginFlow interactive_flow(ConnectFlow flow) {
  if (flow == ConnectFlow::device_code) return LoginFlow{LoginFlow::DeviceCode{}};
  return LoginFlow{LoginFlow::Browser{}};
}

}  // namespace

// The match is exact and case-sensitive, so "Browser" or " browser" gives nullopt.
std::optional<ConnectFlow> parse_connect_flow(std::string_view text) {
  if (text == "browser") return ConnectFlow::browser;
  if (text == "device_code") return ConnectFlow::device_code;
  if (text == "subscription_key") return ConnectFlow::subscription_key;
  return std::nullopt;
}

std::string mask_device(std::string text, std::string_view device_id) {
  // An empty id would be found at every position, and the loop would insert masks without end.
  if (device_id.empty()) return text;
  // The search resumes behind the inserted mask, so an id that itself occurs in "<device>" is not
  // matched again. With the id "ab" and the text "x ab ab", the first hit at 2 gives "x <device>
  // ab"; the search goes on from 2 + 8 = 10 and finds the second at 11.
  for (auto at = text.find(device_id); at != std::string::npos;
       at = text.find(device_id, at + texts::kDeviceMask.size())) {
    text.replace(at, device_id.size(), texts::kDeviceMask);
  }
  return text;
}

rt::Task<std::expected<install::InstallOutcome, ProviderFailure>> install(PersonalRuntimeManager& manager,
                                                                         PersonalProvider provider, bool confirmed) {
  auto runtime = manager.runtime_for(provider);
  if (!runtime) co_return std::unexpected(std::move(runtime.error()));
  auto outcome = co_await (*runtime)->install(confirmed);
  // A failed install leaves the cached model list as it was.
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // A fresh or updated runtime may offer other models.
  manager.forget_cached_models(provider);
  co_return std::move(*outcome);
}

rt::Task<std::expected<LoginProgress, ProviderFailure>> connect(PersonalRuntimeManager& manager, ConnectionOwner owner,
                                                               ConnectFlow flow, LoginFlow::SubscriptionKey key) {
  auto connection = manager.load_connection(owner.provider, owner.user_id, owner.device_id);
  if (!connection) co_return std::unexpected(masked(std::move(connection.error()), owner.device_id));
  auto runtime = manager.runtime_for(owner.provider);
  if (!runtime) co_return std::unexpected(std::move(runtime.error()));
  // Dropped before the outcome is known, so the next listing is read anew even when the sign-in
  // below fails.
  manager.forget_cached_models(owner.provider);

  if (flow != ConnectFlow::subscription_key) {
    auto probe = co_await (*runtime)->probe();
    if (!probe) co_return std::unexpected(std::move(probe.error()));
    if (!probe->installed) {
      co_return std::unexpected(ProviderFailure(
          ProviderErrorCode::runtime_not_installed,
          fmt::format(fmt::runtime(texts::kRuntimeNotInstalled), display_name(owner.provider))));
    }
    // Only the first missing prerequisite is named; with two missing, the user learns of the
    // second on the next attempt.
    if (!probe->missing_prerequisites.empty()) {
      co_return std::unexpected(
          ProviderFailure(ProviderErrorCode::runtime_not_installed,
                          fmt::format(fmt::runtime(texts::kPrerequisiteMissing), probe->missing_prerequisites.front())));
    }
    // Marked before the login starts: if the store cannot take the new status, no sign-in is
    // begun.
    if (auto marked = manager.update_connection(*connection, ConnectionStatus::connecting, std::nullopt); !marked) {
      co_return std::unexpected(masked(std::move(marked.error()), owner.device_id));
    }
    auto login = co_await (*runtime)->login(interactive_flow(flow));
    if (!login) {
      // When this write fails too, its failure is returned in place of the login's. The login's
      // code is read here, before its error is moved out below.
      if (auto marked = manager.update_connection(*connection, ConnectionStatus::error, login.error().code); !marked) {
        co_return std::unexpected(masked(std::move(marked.error()), owner.device_id));
      }
      co_return std::unexpected(std::move(login.error()));
    }
    LoginProgress progress;
    progress.verification_uri = std::move(login->url);
    progress.user_code = std::move(login->user_code);
    // The driver has only handed out the address and code; the user has yet to finish, so the
    // account labels stay unset and the stored status stays connecting.
    progress.pending = true;
    co_return progress;
  }

  // The key is checked trimmed but stored as it was typed.
  if (base::text::trim(key.key).empty()) {
    base::crypto::wipe(key.key);
    co_return std::unexpected(ProviderFailure(ProviderErrorCode::invalid_credentials, texts::kKeyEmpty));
  }
  // The result is kept and looked at only after the wipe, so a failed write does not skip wiping
  // the key.
  auto stored = write_subscription_key(*manager.store(), *connection, key.key);
  base::crypto::wipe(key.key);
  if (!stored) co_return std::unexpected(store_failure(texts::kStoreKeyFailed, stored.error(), owner.device_id));
  auto verification = co_await (*runtime)->verify();
  if (!verification) co_return std::unexpected(std::move(verification.error()));
  auto recorded = manager.record_verification(*connection, *verification);
  if (!recorded) co_return std::unexpected(masked(std::move(recorded.error()), owner.device_id));
  LoginProgress progress;
  progress.account_label = verification->account_label;
  progress.plan_label = verification->plan_label;
  // Any status other than connected counts as pending, even though the check itself succeeded and
  // was recorded.
  progress.pending = verification->status != ConnectionStatus::connected;
  co_return progress;
}

rt::Task<std::expected<ProviderConnection, ProviderFailure>> verify(PersonalRuntimeManager& manager,
                                                                   ConnectionOwner owner) {
  auto connection = manager.load_connection(owner.provider, owner.user_id, owner.device_id);
  if (!connection) co_return std::unexpected(masked(std::move(connection.error()), owner.device_id));
  auto runtime = manager.runtime_for(owner.provider);
  if (!runtime) co_return std::unexpected(std::move(runtime.error()));
  auto verification = co_await (*runtime)->verify();
  // Returning here comes before both the cache drop and the record, which is what keeps a failed
  // check from changing anything.
  if (!verification) co_return std::unexpected(std::move(verification.error()));
  manager.forget_cached_models(owner.provider);
  auto recorded = manager.record_verification(*connection, *verification);
  if (!recorded) co_return std::unexpected(masked(std::move(recorded.error()), owner.device_id));
  co_return std::move(*recorded);
}

rt::Task<std::expected<QuotaView, ProviderFailure>> quota(PersonalRuntimeManager& manager, PersonalProvider provider,
                                                         std::string_view console_url) {
  auto runtime = manager.runtime_for(provider);
  if (!runtime) co_return std::unexpected(std::move(runtime.error()));
  // Copied before the wait, so the fallback does not depend on the caller's characters while the
  // runtime answers.
  const std::string fallback(console_url);
  auto report = co_await (*runtime)->quota();
  // Whatever kept the runtime from telling, the user can still read the quota on the provider's page.
  if (!report) co_return QuotaView{quota_view::Managed{fallback}};
  if (auto* windows = std::get_if<std::vector<UsageWindow>>(&report->value)) {
    co_return QuotaView{quota_view::Buckets{std::move(*windows)}};
  }
  // A report without usage windows must hold a string, which is passed on instead of console_url;
  // std::get would throw on any other alternative.
  co_return QuotaView{quota_view::Managed{std::get<std::string>(std::move(report->value))}};
}

rt::Task<std::expected<ProviderConnection, ProviderFailure>> set_model(PersonalRuntimeManager& manager,
                                                                      ConnectionOwner owner,
                                                                      std::optional<std::string> model) {
  auto connection = manager.load_connection(owner.provider, owner.user_id, owner.device_id);
  if (!connection) co_return std::unexpected(masked(std::move(connection.error()), owner.device_id));
  // Stays empty for no model or a blank one, which skips the checks below and clears the stored
  // model. "  m1 " becomes "m1", "   " becomes empty.
  std::optional<std::string> chosen;
  if (model) {
    const auto trimmed = base::text::trim(*model);
    if (!trimmed.empty()) chosen = std::string(trimmed);
  }
  if (chosen) {
    // Counts Unicode scalars, not bytes: 128 two-byte letters take 256 bytes and pass, 129 plain
    // letters do not.
    if (base::text::count_scalars(*chosen) > kModelIdMaxScalars) {
      co_return std::unexpected(ProviderFailure(ProviderErrorCode::protocol_mismatch, texts::kModelTooLong));
    }
    // Read afresh: a model just added to the subscription counts at once.
    manager.forget_cached_models(owner.provider);
    auto offered = co_await manager.list_models(owner.provider);
    // Without a list the choice cannot be checked, so the model stored before is kept.
    if (!offered) co_return std::unexpected(std::move(offered.error()));
    const bool known = std::any_of(offered->begin(), offered->end(),
                                   [&](const RuntimeModel& m) { return m.id == *chosen; });
    if (!known) {
      co_return std::unexpected(
          ProviderFailure(ProviderErrorCode::protocol_mismatch,
                          fmt::format(fmt::runtime(texts::kModelNotOffered), display_name(owner.provider), *chosen)));
    }
  }
  auto updated = manager.store()->update(connection->id, [&](ProviderConnection& c) { c.model = chosen; });
  if (!updated) co_return std::unexpected(store_failure(texts::kUpdateFailed, updated.error(), owner.device_id));
  // The outer result tells whether the store worked, the inner one whether the connection was
  // still there. It may have been removed while the model list was awaited.
  if (!*updated) {
    co_return std::unexpected(ProviderFailure(ProviderErrorCode::session_not_found, texts::kModelConnectionGone));
  }
  co_return std::move(**updated);
}

rt::Task<std::expected<ContinuationCleanup, ProviderFailure>> disconnect(
    PersonalRuntimeManager& manager, model_run_continuation::ContinuationTable* continuations, ConnectionOwner owner) {
  // Looked up before load_connection, so it shows what was stored when the request came. If it is
  // empty, the sign-out and removal still run, but no continuations are cleared.
  const auto before = manager.store()->find(owner.provider, owner.user_id, owner.device_id);
  auto connection = manager.load_connection(owner.provider, owner.user_id, owner.device_id);
  if (!connection) co_return std::unexpected(masked(std::move(connection.error()), owner.device_id));
  auto runtime = manager.runtime_for(owner.provider);
  if (!runtime) co_return std::unexpected(std::move(runtime.error()));
  // The sign-out comes first: if it fails, the connection stays stored and the disconnect can be
  // tried again.
  if (auto signed_out = co_await (*runtime)->logout(); !signed_out) {
    co_return std::unexpected(std::move(signed_out.error()));
  }
  manager.forget_cached_models(owner.provider);
  if (auto removed = manager.store()->remove(connection->id); !removed) {
    co_return std::unexpected(store_failure(texts::kForgetFailed, removed.error(), owner.device_id));
  }
  if (!before) co_return ContinuationCleanup::nothing_stored;
  // Parsed only after the sign-out and removal, so a malformed id cannot hold those up. It ends in
  // identity_unparsed, a result and not a failure.
  const auto user = base::text::Uuid::parse(owner.user_id);
  const auto device = base::text::Uuid::parse(owner.device_id);
  if (!user || !device) co_return ContinuationCleanup::identity_unparsed;
  // A null table is allowed; there is then nothing to forget, and the step still answers cleared.
  if (continuations) model_run_continuation::forget_identity(*continuations, *user, *device, before->id);
  co_return ContinuationCleanup::cleared;
}

}  // namespace edge::personal_runtimes::manager
