/*
 * Lets an agent search its linked knowledge base through the platform's retrieval service. A call
 * runs in a fixed order: the query is checked, the session is read from the secret store, and only
 * then is the search sent, raced against the run's cancellation. Each step that fails ends the
 * call with an error text instead of JSON, so a bad query never touches the store and a missing
 * session never reaches the network.
 */
#include "edge-core/tools/memory.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/rt/select.hpp"
#include "base/text/whitespace.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "edge-core/velmor/agents.hpp"

namespace edge::tools::memory {

namespace json = base::json;

llm::ToolDefinition definition() {
  llm::ToolDefinition d;
  d.name = std::string(kName);
  d.description =
      "Search the agent's knowledge base (documents linked to this agent in Velmor). Use before answering "
      "questions the documents may cover.";
  d.parameters = json::Object{
      {"type", "object"},
      {"properties",
       json::Object{
           {"query", json::Object{{"type", "string"}, {"description", "What to look for"}}},
           {"k", json::Object{{"type", "integer"}, {"description", "Max chunks to return, default 5"}}},
       }},
      {"required", json::Array{"query"}},
  };
  return d;
}

std::uint32_t chunk_count(const json::Value* k) {
  // Only a non-negative integer literal reads as unsigned; negatives, fractions and texts take the default.
  if (k == nullptr || k->kind() != json::Kind::unsigned_integer) return kDefaultK;
  const std::uint64_t n = k->as_u64();
  if (n == 0) return 1;
  // The minimum is taken in 64 bits, before the narrowing: 4294967297 gives 20, while a cast done
  // first would wrap it to 1.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kMaxK));
}

MemorySearchTool::MemorySearchTool(std::string agent_id, velmor::PlatformClient client,
                                   std::shared_ptr<secrets::SecretStore> secrets)
    : agent_id_(std::move(agent_id)), client_(std::move(client)), secrets_(std::move(secrets)) {}

base::rt::Task<ToolResult> MemorySearchTool::call(const ToolContext& context, json::Value arguments) const {
  const json::Value* query = arguments.is_object() ? arguments.find("query") : nullptr;
  if (query == nullptr || !query->is_string() || base::text::is_blank(query->as_string())) {
    co_return std::unexpected(std::string(kQueryRequired));
  }
  const std::uint32_t k = chunk_count(arguments.find("k"));

  // Two failures are told apart here: the store could not be read, which relays its error, and the
  // store holds no session, which asks the user to sign in.
  auto session = secrets_->get(secrets::session_name);
  if (!session) co_return std::unexpected(session.error().display());
  if (!*session) co_return std::unexpected(std::string(kSignIn));

  // Index 0 is the search's own result and index 1 the cancellation, so the order of the two
  // arguments decides how the result is read below.
  auto searched = co_await base::rt::race(
      velmor::rag_search(client_, std::move(**session), agent_id_, query->as_string(), k), context.cancel.cancelled());
  if (searched.index() == 1) co_return std::unexpected(EdgeError::cancelled().display());
  auto& chunks = std::get<0>(searched);
  if (!chunks) co_return std::unexpected(chunks.error().display());

  json::Array found;
  found.reserve(chunks->size());
  for (const auto& chunk : *chunks) found.push_back(chunk.serialize());
  json::Object result{{"chunks", std::move(found)}};
  // Emptiness is asked of `chunks`, since `found` has been moved from by now.
  if (chunks->empty()) result.insert_or_assign("note", std::string(kNothingFound));
  co_return json::Value(std::move(result));
}

}  // namespace edge::tools::memory
