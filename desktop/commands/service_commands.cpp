/*
 * Manages the node's services by keeping three things in step: the configuration, which holds the
 * service specs; two secret stores, which hold the Telegram tokens; and the running daemon, which
 * is told about changes by request. Saving writes the token first, then the spec, then asks for a
 * reload; deleting goes the other way and removes the tokens last. Starting, stopping and running
 * a service are plain requests, and errors reach the caller as text.
 */
#include "desktop/commands/service_commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "desktop/commands/config_commands.hpp"
#include "desktop/commands/daemon.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "edge-core/services/telegram.hpp"

namespace desktop::commands {
namespace {

using edge::records::ServiceSpec;
using edge::secrets::SecretStore;
using Done = std::expected<void, std::string>;

std::unexpected<std::string> failure(const edge::EdgeError& error) { return std::unexpected(error.display()); }

// For requests where success alone matters: the reply's content is dropped and an error text is
// passed on unchanged.
base::rt::Task<Done> request(state::EdgeState& state, edge::ipc::DaemonRequest body) {
  auto reply = co_await daemon_request(state, std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Done();
}

// Puts a store's earlier value back, or forgets the name where it held none.
std::expected<void, edge::EdgeError> restore(SecretStore& store, std::string_view name,
                                             const std::optional<std::string>& previous) {
  return previous ? store.set(name, *previous) : store.remove(name);
}

}  // namespace

base::rt::Task<std::expected<std::vector<records::ServiceView>, std::string>> services_list(state::EdgeState& state) {
  std::string node_key;
  {
    auto config = co_await state.config.lock();
    // The key is copied so that the configuration lock is free while the daemon is asked; a slow
    // reply then does not hold up other users of the configuration.
    node_key = config->current.settings.node_key;
  }
  auto status = co_await daemon_request_with_timeout(std::move(node_key), edge::ipc::request::Status{});
  if (!status) co_return std::unexpected(std::move(status.error()));
  auto rows = records::services_from_status(*status);
  if (!rows) co_return std::unexpected(rows.error().message);

  std::vector<records::ServiceView> views;
  // Locked again after the reply, so the list follows the configuration as it is now and in its
  // order. With A and B configured and a status reporting B and C, A is listed as stopped, B with
  // its row, and C is left out.
  auto config = co_await state.config.lock();
  for (const auto& spec : config->current.services) {
    auto row = std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.id == spec.id; });
    // A service the daemon did not report gets a stopped row built from its spec, so each
    // configured service appears once.
    records::ServiceStatusInfo status_row =
        row != rows->end() ? *row
                           : records::ServiceStatusInfo{spec.id, spec.name, edge::services::supervisor::Stopped{},
                                                        std::nullopt, std::nullopt};
    views.push_back({spec, std::move(status_row)});
  }
  co_return views;
}

base::rt::Task<Done> service_save(state::EdgeState& state, ServiceSpec spec,
                                  std::optional<std::string> telegram_token) {
  const std::string name = edge::secrets::service_secret_name(spec.id, kTelegramTokenSecret);
  // A missing or empty token means "keep the stored one": neither store is read or written.
  const bool token_given = telegram_token && !telegram_token->empty();
  // Each store's earlier token: "secrets.json" may hold one alone (the node writes only there), and the
  // runtime service reads tokens from that store only.
  std::optional<std::string> previous_credential;
  std::optional<std::string> previous_file;
  if (token_given) {
    // Both earlier values are read before either store is changed, so a failed read leaves both
    // tokens as they were.
    auto credential = state.credential_secrets->get(name);
    if (!credential) co_return failure(credential.error());
    auto file = state.file_secrets->get(name);
    if (!file) co_return failure(file.error());
    previous_credential = std::move(*credential);
    previous_file = std::move(*file);
    // The tokens go in before the spec is saved, so they are in place when the daemon is asked to
    // reload.
    if (auto set = state.credential_secrets->set(name, *telegram_token); !set) co_return failure(set.error());
    if (auto set = state.file_secrets->set(name, *telegram_token); !set) co_return failure(set.error());
  }

  auto saved = co_await change_config(state, [&](edge::config::NodeConfig& config) {
    // Replaces the spec with the same id where it stands, keeping its position in the list; a new
    // id goes to the end.
    auto same = std::find_if(config.services.begin(), config.services.end(),
                             [&](const ServiceSpec& s) { return s.id == spec.id; });
    if (same != config.services.end())
      *same = spec;
    else
      config.services.push_back(spec);
  });
  if (!saved) {
    if (!token_given) co_return saved;
    // Both restores are attempted before either result is looked at, so a failure in one store
    // does not keep the other from getting its earlier token back.
    auto credential = restore(*state.credential_secrets, name, previous_credential);
    auto file = restore(*state.file_secrets, name, previous_file);
    // If both restores failed, the credential store's error is the one reported, together with the
    // error of the save.
    const auto& first = !credential ? credential : file;
    if (!first) co_return std::unexpected(fmt::format(fmt::runtime(text::kRestoreSecretFailed), saved.error(),
                                                      first.error().display()));
    co_return saved;
  }
  // A failed reload becomes the command's error, but the spec and the token stay saved.
  co_return co_await request(state, edge::ipc::request::Reload{});
}

// The reply to the stop request is discarded, so a service that is not running, or a daemon that
// does not answer, does not keep the spec from being removed.
base::rt::Task<Done> service_delete(state::EdgeState& state, base::text::Uuid id) {
  (void)co_await daemon_request(state, edge::ipc::request::StopService{id});
  auto saved = co_await change_config(state, [&](edge::config::NodeConfig& config) {
    std::erase_if(config.services, [&](const ServiceSpec& s) { return s.id == id; });
  });
  if (!saved) co_return saved;
  // The tokens are removed after a successful reload, so a daemon still working from the old
  // configuration keeps the token it may need. After a failure here the delete can be repeated:
  // erasing an absent id changes nothing and the steps below are reached again.
  if (auto reloaded = co_await request(state, edge::ipc::request::Reload{}); !reloaded) co_return reloaded;
  const std::string name = edge::secrets::service_secret_name(id, kTelegramTokenSecret);
  if (auto removed = state.credential_secrets->remove(name); !removed) co_return failure(removed.error());
  if (auto removed = state.file_secrets->remove(name); !removed) co_return failure(removed.error());
  co_return Done();
}

base::rt::Task<Done> service_start(state::EdgeState& state, base::text::Uuid id) {
  co_return co_await request(state, edge::ipc::request::StartService{id});
}

base::rt::Task<Done> service_stop(state::EdgeState& state, base::text::Uuid id) {
  co_return co_await request(state, edge::ipc::request::StopService{id});
}

base::rt::Task<Done> service_run_now(state::EdgeState& state, base::text::Uuid id) {
  co_return co_await request(state, edge::ipc::request::RunServiceNow{id});
}

base::rt::Task<std::expected<std::string, std::string>> telegram_validate_token(const state::EdgeState& state,
                                                                                std::string token) {
  std::optional<std::string> base_url;
  // An empty setting is passed on as no address at all, leaving the choice to the client.
  if (!state.telegram_base_url.empty()) base_url = state.telegram_base_url;
  auto client = edge::services::telegram::client_new(std::move(token), std::move(base_url));
  // getMe takes no parameters and answers with the bot that owns the token, so a successful reply
  // shows that the token is accepted.
  auto me = co_await edge::services::telegram::call_api(client, "getMe", base::json::Value(base::json::Object{}));
  if (!me) co_return failure(me.error());
  const base::json::Value* username = me->find("username");
  // A reply without a text username still counts as a valid token and gives an empty string, so
  // callers must not read an empty name as a failure.
  co_return username != nullptr && username->is_string() ? username->as_string() : std::string();
}

}  // namespace desktop::commands
