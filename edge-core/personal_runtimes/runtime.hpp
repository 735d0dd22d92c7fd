// The two interfaces through which the manager and its callers drive a personal runtime: `PersonalRuntime`, one
// driver per provider, and `RuntimeSession`, one live conversation; and the records that travel through them.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/describe.hpp"
#include "base/rt/broadcast.hpp"
#include "base/rt/cancel.hpp"
#include "base/rt/sync.hpp"
#include "base/rt/task.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/audit/audit_records.hpp"
#include "edge-core/personal_runtimes/events.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/personal_runtimes/install.hpp"
#include "edge-core/personal_runtimes/store.hpp"
#include "edge-core/records/service.hpp"
#include "edge-core/run_records/messages.hpp"

namespace edge::audit {
struct AuditLog;
}
namespace edge::activity {
class ActivityHub;
}
namespace edge::tools::policy {
class Denylist;
}

namespace edge::bridges {
// The cloud tools of one personal model-run turn.
class CloudToolExecutor;
}  // namespace edge::bridges

namespace edge::personal_runtimes {

// "OpenAI Codex", "Grok", "Kimi Code", "MiniMax": the providers' names in messages.
std::string_view display_name(PersonalProvider provider);
// authentication_required "{display name} is not connected on this device".
ProviderFailure not_connected_failure(PersonalProvider provider);

// Whether the platform's control plane takes reports; written by the task reporter after every post, read by
// governance without a lock. Online when created.
struct ControlPlaneState {
  std::atomic<bool> online{true};
};

// What every governance decision of one session or delegated task reads.
struct GovernanceContext {
  records::GrantSet grants;
  std::string task_id;
  audit::Actor actor;
  std::shared_ptr<const tools::policy::Denylist> denylist;
  std::shared_ptr<base::rt::Locked<audit::AuditLog>> audit;
  std::shared_ptr<activity::ActivityHub> activity;
  base::rt::CancellationToken cancel;
  std::shared_ptr<ControlPlaneState> control_plane;
  base::text::Uuid connection_id;
  bool writable = false;
  PersonalProvider provider = PersonalProvider::codex;
  // The folder the runtime works in; a relative path that a runtime acts on is taken from here.
  std::filesystem::path workspace;
};

// An MCP server that the runtime is told to start. The bridge's entry carries its token in `env`, so the
// values are wiped when an entry is released.
struct McpServerEntry {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;

  McpServerEntry() = default;
  McpServerEntry(std::string name, std::string command, std::vector<std::string> args,
                 std::vector<std::pair<std::string, std::string>> env)
      : name(std::move(name)), command(std::move(command)), args(std::move(args)), env(std::move(env)) {}
  McpServerEntry(const McpServerEntry&) = default;
  McpServerEntry(McpServerEntry&&) noexcept = default;
  McpServerEntry& operator=(const McpServerEntry&) = default;
  McpServerEntry& operator=(McpServerEntry&&) noexcept = default;
  ~McpServerEntry();
};

using run_records::RuntimeToolImage;

// One model of a runtime's list.
struct RuntimeModel {
  std::string id;
  std::string display_name;
  bool is_default = false;
  friend bool operator==(const RuntimeModel&, const RuntimeModel&) = default;
};
const base::json::Record<RuntimeModel>& json_describe(base::json::Tag<RuntimeModel>);

// What a driver needs to start or resume a session.
struct SessionSpec {
  std::string session_key;  // the delegated task id or the personal model run id
  std::string agent_id;
  records::TaskClass task_class = records::TaskClass::coding;
  std::filesystem::path workspace;
  bool workspace_writable = false;
  std::shared_ptr<const GovernanceContext> governance;
  std::vector<std::string> allowed_tool_capabilities;
  std::vector<McpServerEntry> mcp_servers;
  std::shared_ptr<bridges::CloudToolExecutor> cloud_tools;
  std::optional<std::string> model;
  std::optional<std::string> instructions;
};

struct TurnInput {
  std::string text;
  std::vector<RuntimeToolImage> images;  // empty for a delegated task
};

struct TurnOutcome {
  TurnStatus status = TurnStatus::completed;
  std::optional<TokenUsage> usage;
  friend bool operator==(const TurnOutcome&, const TurnOutcome&) = default;
};

// What a probe found of a runtime's installation.
struct RuntimeProbe {
  struct Supported {};
  struct NewerThanTested {
    RuntimeVersion found;
    RuntimeVersion tested;
  };
  struct TooOld {
    RuntimeVersion found;
    RuntimeVersion required;
  };
  PersonalProvider provider = PersonalProvider::codex;
  bool installed = false;
  std::optional<RuntimeVersion> version;
  std::optional<std::variant<Supported, NewerThanTested, TooOld>> verdict;  // none when not installed
  std::vector<std::string> missing_prerequisites;
  std::string docs_url;
  std::string install_command;
};

// The verdict of a found version against a supported range, both ends included: too old below `minimum`, newer
// than tested above `tested`.
std::variant<RuntimeProbe::Supported, RuntimeProbe::NewerThanTested, RuntimeProbe::TooOld> version_verdict(
    const RuntimeVersion& found, const RuntimeVersion& minimum, const RuntimeVersion& tested);

// How the user signs in. A subscription key is wiped before its memory is released.
struct LoginFlow {
  struct Browser {};
  struct DeviceCode {};
  struct SubscriptionKey {
    std::string key;
    SubscriptionKey() = default;
    explicit SubscriptionKey(std::string k) : key(std::move(k)) {}
    SubscriptionKey(const SubscriptionKey&) = default;
    SubscriptionKey(SubscriptionKey&&) noexcept = default;
    SubscriptionKey& operator=(const SubscriptionKey&) = default;
    SubscriptionKey& operator=(SubscriptionKey&&) noexcept = default;
    ~SubscriptionKey();
  };
  std::variant<Browser, DeviceCode, SubscriptionKey> value;
};

struct LoginHandle {
  std::optional<std::string> login_id;
  std::optional<std::string> url;
  std::optional<std::string> user_code;
};

// A runtime's quota: its windows, or the page of the provider's console where the user reads it.
struct QuotaReport {
  std::variant<std::vector<UsageWindow>, std::string> value;
};

template <class T>
using Outcome = base::rt::Task<std::expected<T, ProviderFailure>>;

// One live conversation with a runtime.
class RuntimeSession {
 public:
  virtual ~RuntimeSession() = default;
  // The provider's id of the conversation, used to resume it later.
  virtual std::string provider_session_id() const = 0;
  // Sees only the events sent after it subscribed.
  virtual base::rt::BroadcastReceiver<NormalizedProviderEvent> subscribe() = 0;
  virtual Outcome<TurnOutcome> run_turn(TurnInput input) = 0;
  virtual Outcome<void> interrupt() = 0;
  // Ends the session and its runtime process.
  virtual base::rt::Task<void> close() = 0;
};

// One driver per provider.
class PersonalRuntime {
 public:
  virtual ~PersonalRuntime() = default;
  virtual PersonalProvider provider() const = 0;
  virtual Outcome<RuntimeProbe> probe() = 0;
  virtual Outcome<install::InstallOutcome> install(bool confirmed) = 0;
  virtual Outcome<ConnectionVerification> verify() = 0;
  virtual Outcome<LoginHandle> login(LoginFlow flow) = 0;
  virtual Outcome<void> logout() = 0;
  // A driver without a model list keeps this: unsupported_capability, "list_models is not supported by this
  // provider runtime".
  virtual Outcome<std::vector<RuntimeModel>> list_models();
  virtual Outcome<QuotaReport> quota() = 0;
  virtual Outcome<std::shared_ptr<RuntimeSession>> start_session(SessionSpec spec) = 0;
  virtual Outcome<std::shared_ptr<RuntimeSession>> resume_session(std::string provider_session_id,
                                                                   SessionSpec spec) = 0;
  virtual Outcome<void> shutdown() = 0;
};

}  // namespace edge::personal_runtimes
