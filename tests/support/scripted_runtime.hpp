// A personal runtime whose turns follow a script, for tests of what drives runtime sessions. The script is a
// JSON Lines file, one step per line:
//
//   {"emit": {"event": "assistant_text_delta", "text": "a"}}     an event on the session's stream
//   {"sleep_ms": 200}                                            a wait on the runtime's clock
//   {"stall": true}                                              the turn ends only when it is interrupted or
//                                                                the spec's token fires (status "cancelled")
//   {"cloud_tool": {"call_id": "c1", "name": "lookup", "arguments": {}}}
//                                                                a call through the spec's cloud tools, waited for
//   {"end": "completed"}                                         the turn's result
//   {"end": "completed", "status": "refusal", "usage": {"input": 1200, "output": 300}}
//   {"end": "failed", "code": "rate_limited", "message": "slow down"}
//
// Events name their kind under "event" with the fields of the event's own JSON form; the kinds read here are
// session_created, assistant_text_delta, reasoning_summary_delta, tool_call_started, file_diff_updated,
// turn_completed, turn_failed and runtime_exited. A script that ends without "end" completes the turn.
//
//   auto runtime = std::make_shared<test_support::ScriptedRuntime>(PersonalProvider::codex, script_path);
//   runtime->script = other_path;                                 // for the sessions started from now on
//   runtime->resume_failure = ProviderFailure(ProviderErrorCode::session_not_found, "gone");
//   ... runtime->calls (what the driver was asked), runtime->specs (the specs it got), runtime->sessions
//   runtime->verify_result = ConnectionVerification{...};        // the account operations, unsupported until set
//   ... runtime->account_calls() ("probe", "install confirmed", "login browser", "verify", "logout", ...)
//
// Header-only, so that test-support itself needs no edge core.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/rt/broadcast.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/cancel.hpp"
#include "base/rt/select.hpp"
#include "edge-core/bridges/cloud_tool_executor.hpp"
#include "edge-core/personal_runtimes/runtime.hpp"

namespace test_support {

namespace scripted_detail {

namespace pr = edge::personal_runtimes;
namespace json = base::json;

inline std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

inline pr::NormalizedProviderEvent event_from(const json::Value& v) {
  namespace ev = pr::events;
  const std::string kind = text_of(v, "event");
  if (kind == "session_created") return {ev::SessionCreated{text_of(v, "provider_session_id")}};
  if (kind == "assistant_text_delta") return {ev::AssistantTextDelta{text_of(v, "text")}};
  if (kind == "reasoning_summary_delta") return {ev::ReasoningSummaryDelta{text_of(v, "text")}};
  if (kind == "tool_call_started") return {ev::ToolCallStarted{text_of(v, "id")}};
  if (kind == "file_diff_updated") {
    ev::FileDiffUpdated diff;
    if (const json::Value* files = v.find("files"); files && files->is_array()) {
      for (const auto& f : files->as_array()) diff.files.push_back(f.as_string());
    }
    diff.patch_or_reference = text_of(v, "patch_or_reference");
    return {std::move(diff)};
  }
  if (kind == "turn_completed") return {ev::TurnCompleted{}};
  if (kind == "turn_failed") {
    return {ev::TurnFailed{pr::provider_error_code_from_name(text_of(v, "code")).value_or(
                               pr::ProviderErrorCode::unknown_provider_error),
                           text_of(v, "sanitized_message"), false}};
  }
  if (kind == "runtime_exited") return {ev::RuntimeExited{0, true}};
  ADD_FAILURE() << "the script names an unknown event: " << kind;
  return {ev::TurnStarted{}};
}

}  // namespace scripted_detail

// Every line of the script, parsed; a line that is not JSON fails the test.
inline std::vector<base::json::Value> read_script(const std::filesystem::path& path) {
  std::vector<base::json::Value> steps;
  std::ifstream in(path);
  EXPECT_TRUE(in) << "no script at " << path;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto step = base::json::parse(line);
    EXPECT_TRUE(step) << path << ": " << line;
    if (step) steps.push_back(std::move(*step));
  }
  return steps;
}

class ScriptedSession final : public edge::personal_runtimes::RuntimeSession {
 public:
  ScriptedSession(std::string id, std::vector<base::json::Value> script,
                  edge::personal_runtimes::SessionSpec spec = {})
      : id_(std::move(id)), script_(std::move(script)), spec_(std::move(spec)) {}

  std::string provider_session_id() const override { return id_; }
  base::rt::BroadcastReceiver<edge::personal_runtimes::NormalizedProviderEvent> subscribe() override {
    return events_.subscribe();
  }

  edge::personal_runtimes::Outcome<edge::personal_runtimes::TurnOutcome> run_turn(
      edge::personal_runtimes::TurnInput input) override {
    namespace pr = edge::personal_runtimes;
    namespace json = base::json;
    {
      std::lock_guard lock(mutex);
      prompts.push_back(input.text);
      inputs.push_back(input);
    }
    for (const auto& step : script_) {
      if (const auto* emit = step.find("emit")) {
        events_.send(scripted_detail::event_from(*emit));
      } else if (const auto* ms = step.find("sleep_ms")) {
        co_await base::rt::sleep(std::chrono::milliseconds(ms->as_u64()));
      } else if (step.find("stall")) {
        auto stop = spec_.governance ? spec_.governance->cancel : interrupted_;
        (void)co_await base::rt::race(interrupted_.cancelled(), stop.cancelled());
        co_return pr::TurnOutcome{pr::TurnStatus::cancelled, std::nullopt};
      } else if (const auto* tool = step.find("cloud_tool")) {
        EXPECT_TRUE(spec_.cloud_tools) << "the spec has no cloud tools";
        if (!spec_.cloud_tools) continue;
        const json::Value* args = tool->find("arguments");
        auto result = co_await spec_.cloud_tools->call(edge::bridges::CloudToolCall{
            scripted_detail::text_of(*tool, "call_id"), scripted_detail::text_of(*tool, "name"),
            args ? *args : json::Value(json::Object{})});
        std::lock_guard lock(mutex);
        cloud_results.push_back(std::move(result));
      } else if (const auto* end = step.find("end")) {
        if (end->as_string() == "completed") {
          pr::TurnOutcome outcome;
          const auto status = scripted_detail::text_of(step, "status");
          if (status == "cancelled") outcome.status = pr::TurnStatus::cancelled;
          if (status == "refusal") outcome.status = pr::TurnStatus::refusal;
          if (status == "max_tokens") outcome.status = pr::TurnStatus::max_tokens;
          if (const json::Value* usage = step.find("usage")) {
            outcome.usage = pr::TokenUsage{usage->find("input")->as_u64(), usage->find("output")->as_u64()};
          }
          co_return outcome;
        }
        co_return std::unexpected(pr::ProviderFailure(
            pr::provider_error_code_from_name(scripted_detail::text_of(step, "code"))
                .value_or(pr::ProviderErrorCode::unknown_provider_error),
            scripted_detail::text_of(step, "message")));
      }
    }
    co_return pr::TurnOutcome{};
  }

  edge::personal_runtimes::Outcome<void> interrupt() override {
    ++interrupts;
    interrupted_.cancel();
    co_return std::expected<void, edge::personal_runtimes::ProviderFailure>{};
  }
  base::rt::Task<void> close() override {
    ++closes;
    co_return;
  }

  std::mutex mutex;
  std::vector<std::string> prompts;
  std::vector<edge::personal_runtimes::TurnInput> inputs;
  std::vector<std::expected<edge::bridges::CloudToolResult, edge::personal_runtimes::ProviderFailure>> cloud_results;
  std::atomic<int> interrupts{0};
  std::atomic<int> closes{0};

 private:
  std::string id_;
  std::vector<base::json::Value> script_;
  edge::personal_runtimes::SessionSpec spec_;
  base::rt::CancellationToken interrupted_;
  base::rt::BroadcastSender<edge::personal_runtimes::NormalizedProviderEvent> events_ =
      base::rt::broadcast<edge::personal_runtimes::NormalizedProviderEvent>(256);
};

class ScriptedRuntime final : public edge::personal_runtimes::PersonalRuntime {
 public:
  using Failure = edge::personal_runtimes::ProviderFailure;
  template <class T>
  using Outcome = edge::personal_runtimes::Outcome<T>;

  ScriptedRuntime(edge::personal_runtimes::PersonalProvider provider, std::filesystem::path script)
      : script(std::move(script)), provider_(provider) {}

  edge::personal_runtimes::PersonalProvider provider() const override { return provider_; }
  Outcome<edge::personal_runtimes::RuntimeProbe> probe() override {
    note("probe");
    co_return probe_result;
  }
  Outcome<edge::personal_runtimes::install::InstallOutcome> install(bool confirmed) override {
    note(confirmed ? "install confirmed" : "install unconfirmed");
    co_return install_result;
  }
  Outcome<edge::personal_runtimes::ConnectionVerification> verify() override {
    note("verify");
    co_return verify_result;
  }
  Outcome<edge::personal_runtimes::LoginHandle> login(edge::personal_runtimes::LoginFlow flow) override {
    namespace pr = edge::personal_runtimes;
    if (std::holds_alternative<pr::LoginFlow::Browser>(flow.value)) note("login browser");
    if (std::holds_alternative<pr::LoginFlow::DeviceCode>(flow.value)) note("login device_code");
    if (std::holds_alternative<pr::LoginFlow::SubscriptionKey>(flow.value)) note("login key");
    co_return login_result;
  }
  Outcome<void> logout() override {
    note("logout");
    co_return logout_result;
  }
  Outcome<std::vector<edge::personal_runtimes::RuntimeModel>> list_models() override {
    note("list_models");
    co_return models_result;
  }
  Outcome<edge::personal_runtimes::QuotaReport> quota() override {
    note("quota");
    co_return quota_result;
  }

  // What the account operations answer; each is "unsupported" until a test scripts it.
  std::expected<edge::personal_runtimes::RuntimeProbe, Failure> probe_result = std::unexpected(unsupported());
  std::expected<edge::personal_runtimes::install::InstallOutcome, Failure> install_result =
      std::unexpected(unsupported());
  std::expected<edge::personal_runtimes::ConnectionVerification, Failure> verify_result =
      std::unexpected(unsupported());
  std::expected<edge::personal_runtimes::LoginHandle, Failure> login_result = std::unexpected(unsupported());
  std::expected<void, Failure> logout_result = std::unexpected(unsupported());
  std::expected<std::vector<edge::personal_runtimes::RuntimeModel>, Failure> models_result =
      std::unexpected(unsupported());
  std::expected<edge::personal_runtimes::QuotaReport, Failure> quota_result = std::unexpected(unsupported());

  // The account operations asked for, in order ("probe", "install confirmed", "login device_code", ...).
  std::vector<std::string> account_calls() const {
    std::lock_guard lock(account_mutex_);
    return account_calls_;
  }

  Outcome<std::shared_ptr<edge::personal_runtimes::RuntimeSession>> start_session(
      edge::personal_runtimes::SessionSpec spec) override {
    record("start " + spec.session_key, spec);
    if (start_failure) co_return std::unexpected(*start_failure);
    co_return make_session("ps-" + std::to_string(sessions.size() + 1), spec);
  }
  Outcome<std::shared_ptr<edge::personal_runtimes::RuntimeSession>> resume_session(
      std::string provider_session_id, edge::personal_runtimes::SessionSpec spec) override {
    record("resume " + provider_session_id, spec);
    if (resume_failure) co_return std::unexpected(*resume_failure);
    co_return make_session(provider_session_id, spec);
  }
  Outcome<void> shutdown() override { co_return std::expected<void, Failure>{}; }

  // Read anew for every session.
  std::filesystem::path script;
  // What the driver was asked, in order ("start <key>", "resume <id>"), and the spec of each.
  std::vector<std::string> calls;
  std::vector<edge::personal_runtimes::SessionSpec> specs;
  std::vector<std::shared_ptr<ScriptedSession>> sessions;
  std::optional<Failure> start_failure;
  std::optional<Failure> resume_failure;

 private:
  static Failure unsupported() {
    return Failure(edge::personal_runtimes::ProviderErrorCode::unsupported_capability, "not scripted");
  }
  void record(std::string call, const edge::personal_runtimes::SessionSpec& spec) {
    calls.push_back(std::move(call));
    specs.push_back(spec);
  }
  std::shared_ptr<edge::personal_runtimes::RuntimeSession> make_session(std::string id,
                                                                       const edge::personal_runtimes::SessionSpec& spec) {
    auto session = std::make_shared<ScriptedSession>(std::move(id), read_script(script), spec);
    sessions.push_back(session);
    return session;
  }

  void note(std::string call) {
    std::lock_guard lock(account_mutex_);
    account_calls_.push_back(std::move(call));
  }

  edge::personal_runtimes::PersonalProvider provider_;
  mutable std::mutex account_mutex_;
  std::vector<std::string> account_calls_;
};

}  // namespace test_support
