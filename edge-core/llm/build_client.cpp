/*
 * Maps the provider of a model reference to a concrete client. The velmor case yields the same
 * class as open_ai_compat, but from the factory that sends the key as a session.
 */
#include "edge-core/llm/build_client.hpp"

#include "edge-core/llm/anthropic.hpp"
#include "edge-core/llm/openai.hpp"

namespace edge::llm {

std::shared_ptr<LlmClient> build_client(const records::ModelRef& model, std::string key) {
  switch (model.provider) {
    case records::ProviderKind::anthropic:
      return std::make_shared<AnthropicClient>(anthropic::new_client(std::move(key), model.model, model.base_url));
    case records::ProviderKind::open_ai_compat:
      return std::make_shared<OpenAiCompatClient>(openai::new_client(std::move(key), model.model, model.base_url));
    case records::ProviderKind::velmor:
      return std::make_shared<OpenAiCompatClient>(
          openai::new_session_client(std::move(key), model.model, model.base_url));
  }
  // Reached when the provider matches none of the cases; the caller then gets a null pointer.
  return nullptr;
}

}  // namespace edge::llm
