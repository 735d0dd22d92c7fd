/*
 * Polls the platform for the controls of one personal model run and turns the reply into a typed
 * batch. Three steps can fail in turn: the request, reading the body and parsing it. The last two
 * are both reported as bad JSON under the prefix of this call.
 */
#include "edge-core/velmor/personal_runs.hpp"

#include <boost/asio.hpp>

#include <utility>

#include "base/json/writer.hpp"
#include "edge-core/velmor/request.hpp"
#include "edge-core/velmor/texts.hpp"

namespace asio = boost::asio;
namespace json = base::json;

namespace edge::velmor {

using run_records::PersonalModelControlBatch;

// The coroutine keeps only a reference to client, which must outlive the wait; the two strings are
// its own and are moved into the call.
asio::awaitable<std::expected<PersonalModelControlBatch, EdgeError>> poll_personal_model_controls(
    const PlatformClient& client, std::string session, std::string node_secret, base::text::Uuid run_id,
    std::int64_t after_sequence, std::uint64_t wait_seconds) {
  const auto prefix = texts::kPollPersonalModelControls;
  request::Call call{prefix, "POST", "/edge/personal-runs/" + run_id.to_string() + "/controls/poll"};
  call.session = std::move(session);
  call.extra.push_back({"X-Velmor-Node-Secret", std::move(node_secret)});
  // Built member by member in written order: after_sequence, then wait_seconds.
  call.json = json::to_string(
      json::Value(json::Object{{"after_sequence", json::Value(static_cast<long long>(after_sequence))},
                               {"wait_seconds", wait_seconds}}));
  // The controls come in the body, so it has to be asked for; register_node leaves this unset.
  call.body = request::Body::read;
  auto reply = co_await request::send(client, std::move(call));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->body) co_return std::unexpected(EdgeError::velmor(texts::bad_json(prefix, reply->body.error().text())));
  auto batch = PersonalModelControlBatch::from_json(*reply->body);
  if (!batch) co_return std::unexpected(EdgeError::velmor(texts::bad_json(prefix, batch.error().to_string())));
  co_return std::move(*batch);
}

}  // namespace edge::velmor
