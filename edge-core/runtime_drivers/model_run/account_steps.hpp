// What the personal-runtimes API does with a user's runtime once its guards have passed: install it, connect a
// subscription, check who it is signed in as, read its quota, pick its model and disconnect it. No HTTP here:
// every step answers its result or the ProviderFailure that the API turns into its error reply.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/rt/task.hpp"
#include "edge-core/personal_runtimes/install.hpp"
#include "edge-core/personal_runtimes/manager.hpp"
#include "edge-core/runtime_drivers/model_run/continuation.hpp"
#include "edge-core/personal_runtimes/replies.hpp"
#include "edge-core/personal_runtimes/runtime.hpp"

namespace edge::personal_runtimes::manager {

namespace texts {
inline constexpr std::string_view kKeyRequired = "a Subscription Key is required";
inline constexpr std::string_view kUnknownFlow = "unknown flow {}";
inline constexpr std::string_view kKeyEmpty = "the Subscription Key is empty";
inline constexpr std::string_view kStoreKeyFailed = "store Subscription Key failed: {}";
inline constexpr std::string_view kRuntimeNotInstalled = "{} runtime is not installed";
inline constexpr std::string_view kPrerequisiteMissing = "{} is required before connecting";
inline constexpr std::string_view kForgetFailed = "forget connection failed: {}";
inline constexpr std::string_view kUpdateFailed = "update connection failed: {}";
inline constexpr std::string_view kModelTooLong = "the model id is too long";
inline constexpr std::string_view kModelNotOffered = "{} does not offer the model `{}` on this subscription";
inline constexpr std::string_view kModelConnectionGone = "the connection disappeared while saving the model";
inline constexpr std::string_view kDisconnectIdentity = "could not parse disconnect identity for consent cleanup";
// Stands in for this device's id inside a quoted store error: the id is the node key.
inline constexpr std::string_view kDeviceMask = "<device>";
}  // namespace texts

// A model id may have at most this many Unicode scalar values.
inline constexpr std::size_t kModelIdMaxScalars = 128;

enum class ConnectFlow { browser, device_code, subscription_key };

// Exactly "browser", "device_code" or "subscription_key".
std::optional<ConnectFlow> parse_connect_flow(std::string_view text);

// Whose connection a step acts on.
struct ConnectionOwner {
  PersonalProvider provider = PersonalProvider::codex;
  std::string user_id;
  std::string device_id;
};

// `text` with every occurrence of the device id replaced by "<device>".
std::string mask_device(std::string text, std::string_view device_id);

// Hands the install to the provider's driver; the model list is dropped after any successful outcome.
base::rt::Task<std::expected<install::InstallOutcome, ProviderFailure>> install(PersonalRuntimeManager& manager,
                                                                               PersonalProvider provider,
                                                                               bool confirmed);

// Starts the browser or device-code sign-in (the connection becomes connecting, or error with the failure's
// code when the driver cannot start it), or stores and checks a subscription key. The key, moved in, is wiped
// before the step ends whichever way it ends; it is stored exactly as given.
base::rt::Task<std::expected<LoginProgress, ProviderFailure>> connect(PersonalRuntimeManager& manager,
                                                                     ConnectionOwner owner, ConnectFlow flow,
                                                                     LoginFlow::SubscriptionKey key = {});

// Asks the runtime who it is signed in as and records the answer; a failed check changes nothing.
base::rt::Task<std::expected<ProviderConnection, ProviderFailure>> verify(PersonalRuntimeManager& manager,
                                                                         ConnectionOwner owner);

// The runtime's quota, or the provider's console page whenever the runtime cannot tell; fails only when the
// provider has no driver.
base::rt::Task<std::expected<QuotaView, ProviderFailure>> quota(PersonalRuntimeManager& manager, PersonalProvider provider,
                                std::string_view console_url);

// Chooses the model (trimmed; checked against the runtime's list read afresh) or clears it (none, or blank).
base::rt::Task<std::expected<ProviderConnection, ProviderFailure>> set_model(PersonalRuntimeManager& manager,
                                                                            ConnectionOwner owner,
                                                                            std::optional<std::string> model);

// What a disconnect cleaned up besides the connection.
enum class ContinuationCleanup { cleared, nothing_stored, identity_unparsed };

// Signs the runtime out, forgets the connection with its key, and clears the continuations bound to the
// connection that was stored before the request.
base::rt::Task<std::expected<ContinuationCleanup, ProviderFailure>> disconnect(
    PersonalRuntimeManager& manager, model_run_continuation::ContinuationTable* continuations,
    ConnectionOwner owner);

}  // namespace edge::personal_runtimes::manager
