// The driver of the runtimes that speak the Agent Client Protocol (grok, kimi, minimax): one per runtime,
// reached only through `PersonalRuntime`. Sessions own their runtime process; the connection check starts a
// throw-away one in a fresh temporary folder; sign-in runs the tool's own login command and keeps it running,
// at most one per runtime, until it ends, the user signs out, or the manager shuts the driver down.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/rt/sync.hpp"
#include "edge-core/runtime_drivers/acp/launch.hpp"
#include "edge-core/personal_runtimes/runtime.hpp"

namespace edge::personal_runtimes::acp {

// How long a sign-in waits for the tool to print its address, and how often it looks.
inline constexpr auto kSignInWait = std::chrono::seconds(30);
inline constexpr auto kSignInPoll = std::chrono::milliseconds(100);

// Probe verdict of a found version against the descriptor's bounds, both inclusive.
std::variant<RuntimeProbe::Supported, RuntimeProbe::NewerThanTested, RuntimeProbe::TooOld> version_verdict(
    const RuntimeDescriptor& d, const RuntimeVersion& found);

// The status of a connection check whose session could not be opened.
ConnectionStatus status_of_failure(const ProviderFailure& failure);

class AcpDriver final : public PersonalRuntime {
 public:
  AcpDriver(store::RuntimeHomes homes, PersonalProvider provider, std::string client_version);

  PersonalProvider provider() const override { return settings_.descriptor->provider; }
  Outcome<RuntimeProbe> probe() override;
  Outcome<install::InstallOutcome> install(bool confirmed) override;
  Outcome<ConnectionVerification> verify() override;
  Outcome<LoginHandle> login(LoginFlow flow) override;
  Outcome<void> logout() override;
  Outcome<QuotaReport> quota() override;
  Outcome<std::shared_ptr<RuntimeSession>> start_session(SessionSpec spec) override;
  Outcome<std::shared_ptr<RuntimeSession>> resume_session(std::string provider_session_id, SessionSpec spec) override;
  // Ends a pending sign-in.
  Outcome<void> shutdown() override;

  const AcpSettings& settings() const { return settings_; }
  // Whether a sign-in process is held.
  base::rt::Task<bool> signing_in();

 private:
  friend std::shared_ptr<AcpDriver> set_shared_handler(std::shared_ptr<AcpDriver> driver,
                                                       std::shared_ptr<const MinimaxKeySource> source);
  base::rt::Task<void> end_sign_in();

  AcpSettings settings_;
  base::rt::Locked<std::unique_ptr<SignInProcess>> slot_;
  // Counts sign-outs and ends of sign-in, so that a sign-in waiting for its address learns it was ended.
  std::atomic<std::uint64_t> ended_{0};
};

// Installs the subscription-key source (MiniMax reads it at every launch) and returns the driver.
std::shared_ptr<AcpDriver> set_shared_handler(std::shared_ptr<AcpDriver> driver,
                                              std::shared_ptr<const MinimaxKeySource> source);

}  // namespace edge::personal_runtimes::acp
