// Whether a personal model run really belongs here: this Desktop's node, the signed-in user, and a connection
// of theirs on this device whose runtime may be used.
#pragma once

#include <expected>
#include <string_view>

#include "base/rt/task.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/personal_runtimes/store.hpp"
#include "edge-core/run_records/queued_runs.hpp"

namespace desktop::state {
struct EdgeState;
}

namespace desktop::model_runs {

namespace texts {
inline constexpr std::string_view kInvalidNodeIdentity = "this Desktop has an invalid node identity";
inline constexpr std::string_view kAnotherNode = "the model run targets another Desktop node";
inline constexpr std::string_view kNobodySignedIn = "nobody is signed in to Velmor on this device";
inline constexpr std::string_view kAnotherUser = "the model run belongs to another Velmor user";
inline constexpr std::string_view kConnectionGone = "the selected personal connection no longer exists on this device";
inline constexpr std::string_view kConnectionOfSomeoneElse =
    "the selected connection does not belong to this user and device";
}  // namespace texts

// The run's connection. The dispatch's node is compared as a UUID with `node_key` (the configured text), the
// connection's device as text with it.
base::rt::Task<std::expected<edge::personal_runtimes::ProviderConnection, edge::personal_runtimes::ProviderFailure>>
authorize_connection(state::EdgeState& state, std::string node_key, const edge::run_records::PersonalModelRunDispatch& dispatch);

}  // namespace desktop::model_runs
