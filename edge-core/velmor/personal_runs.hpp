// The platform's side of personal model runs that the node polls: the controls of a running run.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "base/text/uuid.hpp"
#include "edge-core/error.hpp"
#include "edge-core/run_records/controls.hpp"
#include "edge-core/velmor/client.hpp"

namespace edge::velmor {

// POST "/edge/personal-runs/{run_id}/controls/poll" with {"after_sequence", "wait_seconds"}, the session cookie
// and the node secret in X-Velmor-Node-Secret. The watcher sends -1 before it has seen a control. A body that
// is no control batch fails the poll with "bad json".
boost::asio::awaitable<std::expected<run_records::PersonalModelControlBatch, EdgeError>> poll_personal_model_controls(
    const PlatformClient& client, std::string session, std::string node_secret, base::text::Uuid run_id,
    std::int64_t after_sequence, std::uint64_t wait_seconds);

}  // namespace edge::velmor
