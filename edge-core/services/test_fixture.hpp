// For the services' tests: a supervisor over a real audit log, denylist, secret file and activity hub in a
// temporary folder, with scripted triggers and a scripted agent runner in place of the real ones.
//
//   class StartTest : public services_test::Fixture {};
//   TEST_F(StartTest, ...) {
//     auto spec = service("Mail", ScriptedTrigger::emits({"hello"}));
//     ASSERT_TRUE(run([&]() -> rt::Task<void> { co_await supervisor::start_service_checked(sup, spec); ... }));
//     EXPECT_EQ(actions(), (std::vector<std::string>{"service_start", ...}));
//   }
//
// The runtime runs on a manual clock that jumps to the next deadline whenever every task waits, so back-offs
// and 5-second stops take no real time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "edge-core/activity/activity.hpp"
#include "edge-core/audit/audit.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "edge-core/services/supervisor.hpp"
#include "edge-core/services/trigger.hpp"
#include "edge-core/tools/policy.hpp"
#include "tests/support/scripted_runner.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_time.hpp"

namespace edge::services::services_test {

namespace rt = base::rt;
using supervisor::EventSender;
using supervisor::TriggerEvent;

// A trigger whose runs do what the test says. Counts its runs.
class ScriptedTrigger final : public supervisor::TriggerSource {
 public:
  using Body = std::function<rt::Task<std::expected<void, EdgeError>>(EventSender, rt::CancellationToken)>;

  explicit ScriptedTrigger(Body body) : body_(std::move(body)) {}

  rt::Task<std::expected<void, EdgeError>> run(EventSender events, rt::CancellationToken cancel) const override {
    ++runs_;
    return body_(std::move(events), std::move(cancel));
  }
  int runs() const { return runs_.load(); }

  // Emits the events in order, then waits for its token and ends with success (as the real triggers do).
  static std::shared_ptr<ScriptedTrigger> emits(std::vector<std::string> texts,
                                                std::map<std::string, std::string> variables = {}) {
    return std::make_shared<ScriptedTrigger>(
        [texts, variables](EventSender events, rt::CancellationToken cancel) -> rt::Task<std::expected<void, EdgeError>> {
          for (const auto& text : texts) {
            TriggerEvent event{text, {variables.begin(), variables.end()}, nullptr};
            if (!co_await supervisor::emit_event(events, std::move(event))) co_return std::expected<void, EdgeError>{};
          }
          co_await cancel.cancelled();
          co_return std::expected<void, EdgeError>{};
        });
  }
  // Waits for its token and ends with success.
  static std::shared_ptr<ScriptedTrigger> idle() { return emits({}); }
  // Fails at once with `Config` `message`, every run.
  static std::shared_ptr<ScriptedTrigger> fails(std::string message) {
    return std::make_shared<ScriptedTrigger>(
        [message](EventSender, rt::CancellationToken) -> rt::Task<std::expected<void, EdgeError>> {
          co_return std::unexpected(EdgeError::config(message));
        });
  }
  // Never looks at its token: only an abort ends it.
  static std::shared_ptr<ScriptedTrigger> deaf() {
    return std::make_shared<ScriptedTrigger>(
        [](EventSender, rt::CancellationToken) -> rt::Task<std::expected<void, EdgeError>> {
          for (;;) co_await rt::sleep(std::chrono::hours(24));
        });
  }

 private:
  Body body_;
  mutable std::atomic<int> runs_{0};
};

class Fixture : public support::VirtualTimeTest {
 protected:
  Fixture() {
    std::filesystem::create_directories(home());
    auto log = audit::open(data_dir() / "audit.jsonl", config_dir() / "audit-head.json");
    EXPECT_TRUE(log) << log.error().display();
    audit_log = std::make_shared<rt::Locked<audit::AuditLog>>(std::move(*log));
    hub = activity::ActivityHub::create(clock);
    secret_store = std::make_shared<secrets::FileSecretStore>(config_dir() / "secrets.json");
  }

  // The supervisor, made on first use so that a test can change `context` before.
  std::shared_ptr<supervisor::Supervisor> sup() {
    if (!sup_) {
      supervisor::SupervisorContext c = std::move(context);
      c.runner = runner;
      c.denylist = std::make_shared<tools::policy::Denylist>(
          tools::policy::Denylist::with_profile(home(), config_dir(), data_dir()));
      c.audit = audit_log;
      c.activity = hub;
      c.secrets = secret_store;
      c.clock = clock;
      auto scripted = triggers;
      c.build_trigger = [scripted](const supervisor::SupervisorContext&, const records::ServiceSpec& spec,
                                   const records::GrantSet&) -> std::expected<supervisor::BuiltTrigger, EdgeError> {
        auto* found = scripted.get();
        auto it = found->find(spec.id);
        if (it == found->end()) return std::unexpected(EdgeError::config("no scripted trigger"));
        return supervisor::BuiltTrigger{it->second.first, it->second.second.value()};
      };
      sup_ = supervisor::create(std::move(c));
    }
    return sup_;
  }

  // A service with its scripted trigger and reply target; ids are made from `n`.
  records::ServiceSpec service(std::string name, std::shared_ptr<ScriptedTrigger> trigger, int n = 0,
                              supervisor::ReplyTarget reply = {}) {
    records::ServiceSpec spec;
    spec.id = id(n == 0 ? ++next_id_ : n);
    spec.name = std::move(name);
    spec.enabled = true;
    spec.trigger = records::Schedule{"* * * * *"};
    spec.agent.name = "helper";
    spec.task_template = "do it";
    (*triggers)[spec.id] = {std::move(trigger), OwnedReply{std::move(reply)}};
    return spec;
  }

  static base::text::Uuid id(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return *base::text::Uuid::parse(text);
  }

  std::filesystem::path home() const { return dir / "home"; }
  std::filesystem::path config_dir() const { return dir / "config"; }
  std::filesystem::path data_dir() const { return dir / "data"; }

  // Every audit record, oldest first.
  std::vector<audit::AuditRecord> records() const {
    std::vector<audit::AuditRecord> out;
    std::ifstream in(data_dir() / "audit.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto record = audit::AuditRecord::deserialize(line);
      EXPECT_TRUE(record) << line;
      if (record) out.push_back(std::move(*record));
    }
    return out;
  }
  // "action/outcome" of every record.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.event.action + "/" + r.event.outcome);
    return out;
  }
  // From now on every append fails: the checkpoint cannot be renamed over a folder that holds a file.
  void break_audit() const {
    std::filesystem::remove(config_dir() / "audit-head.json");
    std::filesystem::create_directories(config_dir() / "audit-head.json" / "x");
  }
  // "kind: text" of every activity event so far.
  std::vector<std::string> activity_lines() const {
    std::vector<std::string> out;
    for (const auto& e : hub->recent(activity::ActivityHub::recent_capacity)) {
      out.push_back(std::string(activity::json_describe(base::json::Tag<activity::ActivityKind::Type>{})
                                    .name_of(e.kind.type)) +
                    ": " + e.text);
    }
    return out;
  }

  template <class F>
  void run(F body) {
    auto done = runtime.block_on(std::move(body));
    ASSERT_TRUE(done) << done.error().message();
  }

  // Lets every task that can run do so, and the clock jump to their next deadline once (`by` later at most).
  static rt::Task<void> settle(rt::Duration by = std::chrono::milliseconds(1)) { co_await rt::sleep(by); }

  test_support::TempDir dir;
  std::shared_ptr<rt::Locked<audit::AuditLog>> audit_log;
  std::shared_ptr<activity::ActivityHub> hub;
  std::shared_ptr<secrets::FileSecretStore> secret_store;
  std::shared_ptr<test_support::ScriptedAgentRunner> runner = std::make_shared<test_support::ScriptedAgentRunner>();
  supervisor::SupervisorContext context;

 private:
  // ReplyTarget is copyable; kept in an optional so the map can default-construct its slots.
  using OwnedReply = std::optional<supervisor::ReplyTarget>;
  using Scripted = std::unordered_map<base::text::Uuid,
                                      std::pair<std::shared_ptr<const supervisor::TriggerSource>, OwnedReply>>;
  std::shared_ptr<Scripted> triggers = std::make_shared<Scripted>();
  std::shared_ptr<supervisor::Supervisor> sup_;
  int next_id_ = 0;
};

}  // namespace edge::services::services_test
