// The cloud tools of one personal model run. The runtime asks for a cloud tool like for any other; this side
// does not run it but announces the call to the platform as a "tool_call" event and waits until the platform's
// `tool_result` control comes back through the run's control watcher. The state is shared by the run's
// execution (as the session's CloudToolExecutor), its control watcher and the run itself.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/crypto/siphash.hpp"
#include "base/json/value.hpp"
#include "base/rt/cancel.hpp"
#include "base/rt/channel.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/bridges/cloud_tool_executor.hpp"
#include "edge-core/personal_runtimes/cloud_tool_definition.hpp"
#include "edge-core/runtime_drivers/model_run/events.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/run_records/controls.hpp"

namespace edge::personal_runtimes::model_run {

using bridges::CloudToolResult;

inline constexpr std::size_t kMaxToolCallIdChars = 256;

namespace texts {
inline constexpr std::string_view kBadCallId = "tool call id must contain between 1 and 256 characters";
inline constexpr std::string_view kArgumentsNotObject = "tool arguments must be a JSON object";
inline constexpr std::string_view kToolNotAvailable = bridges::kToolNotAvailableToTurn;
inline constexpr std::string_view kDuplicateCallId = "duplicate tool call id {}";
inline constexpr std::string_view kTurnEndedBeforeResult = "the model turn ended before its tool result arrived";
inline constexpr std::string_view kControlProtocol = "model-run control uses protocol v{}, this Desktop speaks v{}";
inline constexpr std::string_view kControlForAnotherRun = "received a control for another personal model run";
inline constexpr std::string_view kToolCallNotPending = "tool call {} is no longer pending";
}  // namespace texts

class ModelRunCloudTools final : public bridges::CloudToolExecutor {
 public:
  ModelRunCloudTools(base::text::Uuid run_id, std::vector<CloudToolDefinition> tools, CloudEventSink sink,
                     base::rt::CancellationToken interrupt);

  std::vector<CloudToolDefinition> definitions() const override { return tools_; }
  base::rt::Task<std::expected<CloudToolResult, ProviderFailure>> call(bridges::CloudToolCall call) override;

  const base::text::Uuid& run_id() const { return run_id_; }
  const base::rt::CancellationToken& interrupt_token() const { return interrupt_; }
  // How many calls wait for their result now.
  std::size_t pending_count() const;

 private:
  friend base::rt::Task<std::expected<CloudToolResult, ProviderFailure>> check_tool_call(
      std::shared_ptr<ModelRunCloudTools> state, std::string call_id, std::string name, base::json::Value arguments);
  friend void abort_pending_tool_calls(ModelRunCloudTools& state);
  friend std::expected<void, ProviderFailure> apply_control(ModelRunCloudTools& state,
                                                            const run_records::PersonalModelRunControl& control);

  struct KeyedHash {
    base::crypto::SipHashKey key;
    std::size_t operator()(const std::string& s) const { return base::crypto::siphash24(key, s); }
  };

  const std::vector<CloudToolDefinition> tools_;
  const CloudEventSink sink_;
  const base::rt::CancellationToken interrupt_;
  const base::text::Uuid run_id_;
  mutable std::mutex mutex_;  // one insert, remove or clear at a time; never held across a wait
  std::unordered_map<std::string, base::rt::OneshotSender<CloudToolResult>, KeyedHash> pending_;
  std::weak_ptr<ModelRunCloudTools> self_;

  friend std::shared_ptr<ModelRunCloudTools> make_cloud_tools(base::text::Uuid, std::vector<CloudToolDefinition>,
                                                              CloudEventSink, base::rt::CancellationToken);
};

// ModelRunCloudTools::new: the state, shared, with no call pending.
std::shared_ptr<ModelRunCloudTools> make_cloud_tools(base::text::Uuid run_id, std::vector<CloudToolDefinition> tools,
                                                     CloudEventSink sink, base::rt::CancellationToken interrupt);

// One cloud tool call: checked, registered, announced as "tool_call", then waited for until its result arrives
// or the run's interrupt token fires.
base::rt::Task<std::expected<CloudToolResult, ProviderFailure>> check_tool_call(std::shared_ptr<ModelRunCloudTools> state,
                                                                                std::string call_id, std::string name,
                                                                                base::json::Value arguments);

// Cancels the interrupt token, then drops every waiting call, which ends with "the model turn ended before its
// tool result arrived". New calls are not refused; they end at once.
void abort_pending_tool_calls(ModelRunCloudTools& state);

// Applies one control of the platform to the run: a cancel fires the interrupt token, a tool result goes to
// the call that waits for it. Refuses another protocol version, another run and a call that no longer waits.
std::expected<void, ProviderFailure> apply_control(ModelRunCloudTools& state,
                                                   const run_records::PersonalModelRunControl& control);

}  // namespace edge::personal_runtimes::model_run
