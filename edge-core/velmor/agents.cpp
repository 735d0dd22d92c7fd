/*
 * Fetches an agent's settings and searches its knowledge with two coroutines built alike: put the
 * id into the route, fill in a request::Call, await request::send, then turn the body into a typed
 * result. Each step that fails ends the call with an EdgeError, so a caller gets either a full
 * result or one error. A refused HTTP status is already an error from request::send, so it is not
 * checked again here. Nothing is kept between calls.
 */
#include "edge-core/velmor/agents.hpp"

#include <boost/asio.hpp>

#include <utility>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"
#include "edge-core/velmor/request.hpp"
#include "edge-core/velmor/texts.hpp"

namespace asio = boost::asio;
namespace json = base::json;

namespace edge::velmor {

asio::awaitable<std::expected<AgentRuntimeConfig, EdgeError>> agent_runtime_config(const PlatformClient& client,
                                                                                   std::string session,
                                                                                   std::string agent_id) {
  // An id that cannot stand as one path segment, such as "..", ends the call here, before any
  // network use.
  auto route = request::route_with(texts::kRuntimeConfig, "/edge/agents/{}/runtime-config", agent_id, "agent id");
  if (!route) co_return std::unexpected(std::move(route.error()));
  request::Call call{texts::kRuntimeConfig, "GET", std::move(*route)};
  call.session = std::move(session);
  call.body = request::Body::read;
  auto reply = co_await request::send(client, std::move(call));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->body) co_return std::unexpected(EdgeError::velmor(texts::runtime_config_read_body(reply->body.error().text())));
  // The text is decoded once and used twice, for parsing and for quoting in the error, so bytes
  // that are not valid UTF-8 cannot spoil the message.
  const std::string body = base::text::decode_lossy(*reply->body);
  auto config = AgentRuntimeConfig::from_json(body);
  if (!config) {
    co_return std::unexpected(
        EdgeError::velmor(texts::runtime_config_bad_json(reply->status, config.error().to_string(), body)));
  }
  co_return std::move(*config);
}

asio::awaitable<std::expected<std::vector<RagChunk>, EdgeError>> rag_search(const PlatformClient& client,
                                                                            std::string session, std::string agent_id,
                                                                            std::string query, std::uint32_t k) {
  const auto fail = [](std::string text) { return std::unexpected(EdgeError::velmor(std::move(text))); };
  auto route = request::route_with(texts::kRagSearch, "/edge/agents/{}/rag-search", agent_id, "agent id");
  if (!route) co_return std::unexpected(std::move(route.error()));
  request::Call call{texts::kRagSearch, "POST", std::move(*route)};
  call.session = std::move(session);
  call.json = json::to_string(json::Value(json::Object{{"k", k}, {"query", std::move(query)}}));
  call.body = request::Body::read;
  auto reply = co_await request::send(client, std::move(call));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->body) co_return fail(texts::bad_json(texts::kRagSearch, reply->body.error().text()));
  auto parsed = json::parse(*reply->body);
  if (!parsed) co_return fail(texts::bad_json(texts::kRagSearch, parsed.error().to_string()));

  // A body that is valid JSON but no object, such as [1,2] or null, also has no "chunks" and gives
  // an empty list; {"chunks":null} does have one and fails below as not a sequence.
  const json::Value* chunks = parsed->find("chunks");
  if (!chunks) co_return std::vector<RagChunk>{};
  if (!chunks->is_array()) {
    co_return fail(texts::rag_bad_chunks(json::invalid_type(json::describe(*chunks), json::text::a_sequence).to_string()));
  }
  // One malformed chunk fails the whole list; no partial result is returned.
  auto list = RagChunk::list_from_value(chunks->as_array());
  if (!list) co_return fail(texts::rag_bad_chunks(list.error().to_string()));
  co_return std::move(*list);
}

}  // namespace edge::velmor
