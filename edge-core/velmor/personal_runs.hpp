// The platform's side of personal model runs that the node polls: the controls of a running run.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/json/describe.hpp"
#include "base/json/value.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/error.hpp"
#include "edge-core/velmor/client.hpp"

namespace edge::velmor {

// One poll's controls in the platform's order, passed on unread, and the platform's position after them.
struct PersonalModelControlBatch {
  std::vector<base::json::Value> controls;
  std::uint64_t next_sequence = 0;

  friend bool operator==(const PersonalModelControlBatch&, const PersonalModelControlBatch&) = default;
};
const base::json::Record<PersonalModelControlBatch>& json_describe(base::json::Tag<PersonalModelControlBatch>);

// POST "/edge/personal-runs/{run_id}/controls/poll" with {"after_sequence", "wait_seconds"}, the session cookie
// and the node secret in X-Velmor-Node-Secret. The watcher sends -1 before it has seen a control.
boost::asio::awaitable<std::expected<PersonalModelControlBatch, EdgeError>> poll_personal_model_controls(
    const PlatformClient& client, std::string session, std::string node_secret, base::text::Uuid run_id,
    std::int64_t after_sequence, std::uint64_t wait_seconds);

}  // namespace edge::velmor
