/*
 * Stores, looks up and deletes a provider's API key, and tries out a model with it. The commands
 * derive the secret's name from the provider through the same function, so a key that `secret_set`
 * stored is the one `secret_exists`, `secret_delete` and `llm_test` address. Store and client
 * errors are turned into display text by `failure`, and the first one ends the command.
 */
#include "desktop/commands/key_commands.hpp"

#include <variant>

#include "edge-core/llm/build_client.hpp"
#include "edge-core/llm/llm.hpp"
#include "edge-core/secrets/secrets.hpp"

namespace desktop::commands {
namespace {

using Done = std::expected<void, std::string>;

std::unexpected<std::string> failure(const edge::EdgeError& error) { return std::unexpected(error.display()); }

}  // namespace

base::rt::Task<Done> secret_set(state::EdgeState& state, ProviderKind provider, std::string value) {
  const std::string name = edge::secrets::llm_secret_name(provider);
  if (auto set = state.credential_secrets->set(name, value); !set) co_return failure(set.error());
  if (auto set = state.file_secrets->set(name, value); !set) co_return failure(set.error());
  co_return Done();
}

base::rt::Task<std::expected<bool, std::string>> secret_exists(state::EdgeState& state, ProviderKind provider) {
  auto stored = state.credential_secrets->get(edge::secrets::llm_secret_name(provider));
  if (!stored) co_return failure(stored.error());
  co_return stored->has_value();
}

base::rt::Task<Done> secret_delete(state::EdgeState& state, ProviderKind provider) {
  const std::string name = edge::secrets::llm_secret_name(provider);
  if (auto removed = state.credential_secrets->remove(name); !removed) co_return failure(removed.error());
  if (auto removed = state.file_secrets->remove(name); !removed) co_return failure(removed.error());
  co_return Done();
}

base::rt::Task<std::expected<std::string, std::string>> llm_test(state::EdgeState& state, ProviderKind provider,
                                                                 std::string model,
                                                                 std::optional<std::string> base_url) {
  auto key = state.credential_secrets->get(edge::secrets::llm_secret_name(provider));
  if (!key) co_return failure(key.error());
  // Two layers: the outer result says whether the store could be read, the inner optional whether
  // it held a key.
  if (!*key) co_return std::unexpected(std::string(text::kNoApiKey));
  // The key is moved out of `key` here, so `key` must not be read after this.
  auto client = edge::llm::build_client({provider, std::move(model), std::move(base_url)}, std::move(**key));

  edge::llm::LlmRequest request;
  request.messages.push_back({edge::llm::LlmRole::user, {edge::llm::Text{std::string(kModelTestPrompt)}}});
  request.max_tokens = kModelTestMaxTokens;
  auto response = co_await client->complete(request);
  if (!response) co_return failure(response.error());
  std::string answer;
  for (const auto& block : response->content) {
    // Blocks of other kinds are skipped, so an answer without text comes back as an empty string
    // and still counts as success.
    if (const auto* text = std::get_if<edge::llm::Text>(&block)) answer += text->text;
  }
  co_return answer;
}

}  // namespace desktop::commands
