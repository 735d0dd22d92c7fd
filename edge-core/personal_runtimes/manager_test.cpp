/*
 * Runs the manager against in-memory secrets and fake drivers and sessions, on the fixture's
 * virtual clock, which tests advance by hand. The connection store is the real one, opened in a
 * temporary directory. Closes and driver shutdowns are appended to one shared log, so a test can
 * check their order across objects, while counters and failure switches on the fakes show when the
 * manager asked a driver and how it took a refusal. Asynchronous steps run inside block_on, whose
 * own result is asserted too.
 */
#include "edge-core/personal_runtimes/manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/rt/runtime.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_time.hpp"

namespace edge::personal_runtimes {
namespace {

namespace rt = base::rt;
using namespace std::chrono_literals;

// A secret store in a map. An unknown key reads as an empty optional, not as an error, which
// separates a key that was never saved from a store that cannot be read.
class MemorySecrets final : public secrets::SecretStore {
 public:
  std::expected<void, EdgeError> set(std::string_view key, std::string_view value) override {
    values[std::string(key)] = std::string(value);
    return {};
  }
  std::expected<std::optional<std::string>, EdgeError> get(std::string_view key) override {
    if (fail) return std::unexpected(EdgeError::secret("locked"));
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::optional<std::string>();
    return it->second;
  }
  std::expected<void, EdgeError> remove(std::string_view key) override {
    values.erase(std::string(key));
    return {};
  }
  std::map<std::string, std::string> values;
  // Makes only get fail; set and remove keep working, and saved keys are readable again once this
  // is cleared.
  bool fail = false;
};

// Everything the manager asked of its sessions and drivers, in order.
using Log = std::vector<std::string>;

// Its id goes into the log on close, so tests can tell which of several sessions was closed. The
// log is held by reference and must outlive the session.
class FakeSession final : public RuntimeSession {
 public:
  FakeSession(std::string id, Log& log) : id_(std::move(id)), log_(log) {}
  std::string provider_session_id() const override { return id_; }
  rt::BroadcastReceiver<NormalizedProviderEvent> subscribe() override { return events_.subscribe(); }
  Outcome<TurnOutcome> run_turn(TurnInput) override { co_return TurnOutcome{}; }
  Outcome<void> interrupt() override { co_return std::expected<void, ProviderFailure>{}; }
  rt::Task<void> close() override {
    log_.push_back("close " + id_);
    co_return;
  }

 private:
  std::string id_;
  Log& log_;
  rt::BroadcastSender<NormalizedProviderEvent> events_ = rt::broadcast<NormalizedProviderEvent>(16);
};

// A driver whose probe and model list can be steered per test; the other calls succeed with
// default results, and start and resume give a null session.
class FakeRuntime final : public PersonalRuntime {
 public:
  FakeRuntime(PersonalProvider provider, Log& log) : provider_(provider), log_(log) {}
  PersonalProvider provider() const override { return provider_; }
  Outcome<RuntimeProbe> probe() override {
    if (probe_fails) co_return std::unexpected(ProviderFailure(ProviderErrorCode::runtime_start_failed, "no"));
    RuntimeProbe p;
    p.provider = provider_;
    p.installed = true;
    p.version = RuntimeVersion{1, 0, 0};
    co_return p;
  }
  Outcome<install::InstallOutcome> install(bool) override { co_return install::InstallOutcome{}; }
  Outcome<ConnectionVerification> verify() override { co_return ConnectionVerification{}; }
  Outcome<LoginHandle> login(LoginFlow) override { co_return LoginHandle{}; }
  Outcome<void> logout() override { co_return std::expected<void, ProviderFailure>{}; }
  Outcome<std::vector<RuntimeModel>> list_models() override {
    ++model_requests;
    // A plain return that hands on the task of the base class. A function with co_return could not
    // do this, so the set case lives in answer_models, a coroutine of its own.
    if (!models) return PersonalRuntime::list_models();
    return answer_models();
  }
  Outcome<QuotaReport> quota() override { co_return QuotaReport{}; }
  Outcome<std::shared_ptr<RuntimeSession>> start_session(SessionSpec) override { co_return nullptr; }
  Outcome<std::shared_ptr<RuntimeSession>> resume_session(std::string, SessionSpec) override { co_return nullptr; }
  Outcome<void> shutdown() override {
    log_.push_back("shutdown " + std::string(name(provider_)));
    co_return std::expected<void, ProviderFailure>{};
  }

  // Set: the list to answer, or a failure; unset: the interface's default.
  std::optional<std::expected<std::vector<RuntimeModel>, ProviderFailure>> models;
  int model_requests = 0;
  bool probe_fails = false;

 private:
  Outcome<std::vector<RuntimeModel>> answer_models() { co_return *models; }
  PersonalProvider provider_;
  Log& log_;
};

// Member order matters: the store needs the directory and the secrets, the drivers need the log,
// and the manager is built from the store and the drivers. Destruction runs the other way, so the
// log outlives the drivers.
struct ManagerFixture : support::VirtualTimeTest {
  test_support::TempDir dir;
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  std::shared_ptr<PersonalRuntimeStore> store{std::move(*PersonalRuntimeStore::open(dir.path(), secrets))};
  Log log;
  std::shared_ptr<FakeRuntime> codex = std::make_shared<FakeRuntime>(PersonalProvider::codex, log);
  std::shared_ptr<FakeRuntime> kimi = std::make_shared<FakeRuntime>(PersonalProvider::kimi, log);
  std::shared_ptr<FakeRuntime> minimax = std::make_shared<FakeRuntime>(PersonalProvider::minimax, log);
  // No driver is registered for grok, which the lookup, model list and probe tests rely on.
  PersonalRuntimeManager manager{{.runtime_root = dir / "runtimes",
                                  .device_name = "desk",
                                  .store = store,
                                  .runtimes = {codex, kimi, minimax},
                                  .clock = clock}};
};

using ManagerTest = ManagerFixture;

TEST_F(ManagerTest, DriverLookup) {
  EXPECT_EQ(manager.runtime_for(PersonalProvider::kimi).value_or(nullptr), kimi);
  auto grok = manager.runtime_for(PersonalProvider::grok);
  ASSERT_FALSE(grok);
  EXPECT_EQ(grok.error().code, ProviderErrorCode::unsupported_capability);
  EXPECT_EQ(grok.error().message, "Grok runtime is not supported by this provider runtime");
  EXPECT_EQ(manager.client_version(), "0.3.0");
}

TEST_F(ManagerTest, ModelCacheIsFreshFor599WholeSeconds) {
  codex->models = std::vector<RuntimeModel>{{"gpt-5", "GPT-5", true}};
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto first = co_await manager.list_models(PersonalProvider::codex);
    EXPECT_EQ(first.value_or(std::vector<RuntimeModel>{}).size(), 1u);
    // The list was stored at 0 s, so its age is now 599.999 s, which truncates to 599 and is still
    // fresh; the next list_models makes no request.
    clock->advance(599s + 999ms);
    EXPECT_TRUE(manager.cached_models(PersonalProvider::codex));
    (void)co_await manager.list_models(PersonalProvider::codex);
    EXPECT_EQ(codex->model_requests, 1);
    // Now exactly 600 s, one over the limit, so the entry is stale and the driver is asked a
    // second time.
    clock->advance(1ms);
    EXPECT_FALSE(manager.cached_models(PersonalProvider::codex));
    EXPECT_TRUE(manager.cached_models_or_empty(PersonalProvider::codex).empty());
    (void)co_await manager.list_models(PersonalProvider::codex);
    EXPECT_EQ(codex->model_requests, 2);
    // No time passes here, so the third request comes from the forgetting alone.
    manager.forget_cached_models(PersonalProvider::codex);
    (void)co_await manager.list_models(PersonalProvider::codex);
    EXPECT_EQ(codex->model_requests, 3);
  }));
}

TEST_F(ManagerTest, ModelListFailures) {
  kimi->models.reset();  // the interface's default: unsupported, cached as an empty list
  codex->models = std::unexpected(ProviderFailure(ProviderErrorCode::provider_unavailable, "down"));
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    // Two rounds tell a cached answer from a repeated one: kimi's empty list is stored, so it is
    // asked once, while codex fails each time and is asked twice.
    for (int i = 0; i < 2; ++i) {
      auto none = co_await manager.list_models(PersonalProvider::kimi);
      EXPECT_TRUE(none && none->empty());
      auto down = co_await manager.list_models(PersonalProvider::codex);
      EXPECT_FALSE(down);
    }
    EXPECT_EQ(kimi->model_requests, 1);
    EXPECT_EQ(codex->model_requests, 2);
    auto missing = co_await manager.list_models(PersonalProvider::grok);
    EXPECT_EQ(missing ? ProviderErrorCode::unknown_provider_error : missing.error().code,
              ProviderErrorCode::unsupported_capability);
  }));
}

TEST_F(ManagerTest, ConnectionsAndVerification) {
  auto c = manager.load_connection(PersonalProvider::kimi, "u", "d");
  ASSERT_TRUE(c);
  EXPECT_TRUE(manager.update_connection(*c, ConnectionStatus::connecting, std::nullopt));
  EXPECT_EQ(store->get(c->id)->status, ConnectionStatus::connecting);
  auto verified = manager.record_verification(*c, {ConnectionStatus::connected, RuntimeVersion{0, 9, 1}, "acct", {}, {}});
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->runtime_version, "0.9.1");
  EXPECT_EQ(verified->connected_at, base::text::from_time_point(clock->wall_now()));

  // With the connection gone, the same old copy gives two outcomes: a status update still
  // succeeds, while a verification fails for want of a record to return.
  ASSERT_TRUE(store->remove(c->id));
  EXPECT_TRUE(manager.update_connection(*c, ConnectionStatus::error, ProviderErrorCode::runtime_crashed));
  auto gone = manager.record_verification(*c, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ProviderErrorCode::session_not_found);
  EXPECT_EQ(gone.error().message, "connection disappeared while verifying");
}

TEST_F(ManagerTest, MinimaxKeySources) {
  // Built before any MiniMax connection is loaded and used to the end, so the later results show
  // that it looks up the active id at each call.
  auto shared = manager::active_minimax_key(manager.active_minimax_connection(), store);
  auto before = shared();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().code, ProviderErrorCode::authentication_required);
  EXPECT_EQ(before.error().message, "no MiniMax connection is active on this device");

  // One user on two devices, hence two connections. The second is loaded last and becomes active,
  // so saving a key for the first leaves the shared source without one.
  auto first = *manager.load_connection(PersonalProvider::minimax, "u", "d1");
  auto second = *manager.load_connection(PersonalProvider::minimax, "u", "d2");
  ASSERT_TRUE(write_subscription_key(*store, first, "sk-first-key-123456"));
  auto unsaved = shared();
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().message, "MiniMax Subscription Key is not saved on this device");
  ASSERT_TRUE(write_subscription_key(*store, second, "sk-second-key-123456"));
  EXPECT_EQ(shared().value_or(""), "sk-second-key-123456");
  // Bound to the first id, this source ignores which connection is active.
  EXPECT_EQ(manager::session_minimax_key(store, first.id)().value_or(""), "sk-first-key-123456");
  // Loading the first again makes it the active one.
  ASSERT_TRUE(manager.load_connection(PersonalProvider::minimax, "u", "d1"));
  EXPECT_EQ(shared().value_or(""), "sk-first-key-123456");

  // Reads now fail, which gives a different code from a key that was never saved.
  secrets->fail = true;
  auto locked = shared();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code, ProviderErrorCode::invalid_credentials);
  EXPECT_EQ(locked.error().message, "read Subscription Key failed: secret store error: locked");
  secrets->fail = false;
  // Removal leaves the first id in the active cell, so the source still has an id but finds no
  // connection for it in the store.
  ASSERT_TRUE(store->remove(first.id));
  auto removed = shared();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, ProviderErrorCode::session_not_found);
  EXPECT_EQ(removed.error().message, "the MiniMax connection no longer exists");
}

TEST_F(ManagerTest, SessionsAreClosedWhenRemovedReplacedOrShutDown) {
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    // The map looks only at the key and the session object, so the remaining identity fields can
    // stay empty.
    const auto entry = [&](std::string key, std::string id) {
      ActiveSession s;
      s.user_id = "u";
      s.session_key = std::move(key);
      s.session = std::make_shared<FakeSession>(std::move(id), log);
      return s;
    };
    // Must add nothing to the log, which is expected to start with the close of s1.
    co_await manager.remove_active_session("unknown");
    co_await manager.insert_active_session(entry("task-1", "s1"));
    co_await manager.insert_active_session(entry("task-2", "s2"));
    co_await manager.insert_active_session(entry("task-1", "s3"));  // replaces s1, which is closed
    EXPECT_EQ((co_await manager.active_session("task-1"))->session->provider_session_id(), "s3");
    co_await manager.remove_active_session("task-2");
    co_await manager.shutdown();
    EXPECT_FALSE(co_await manager.active_session("task-1"));
  }));
  // s1 is closed by the replacement, s2 by the removal and s3 by the shutdown; the drivers follow
  // after the last session, in the key order of the manager's map.
  EXPECT_EQ(log, (Log{"close s1", "close s2", "close s3", "shutdown codex", "shutdown kimi", "shutdown minimax"}));
}

TEST_F(ManagerTest, ProbesAllFourInOrder) {
  // Two ways to read as not installed: grok has no driver and kimi's probe fails. Both must still
  // carry their own provider in the right slot.
  kimi->probe_fails = true;
  auto probes = runtime.block_on(manager.probe_runtimes());
  ASSERT_TRUE(probes);
  std::vector<std::pair<PersonalProvider, bool>> seen;
  for (const auto& p : *probes) seen.emplace_back(p.provider, p.installed);
  EXPECT_EQ(seen, (std::vector<std::pair<PersonalProvider, bool>>{{PersonalProvider::codex, true},
                                                                  {PersonalProvider::grok, false},
                                                                  {PersonalProvider::kimi, false},
                                                                  {PersonalProvider::minimax, true}}));
}

TEST(ProviderDisclosure, TextsByProvider) {
  const auto codex = manager::provider_disclosure(PersonalProvider::codex);
  // With no scope notice the member is missing from the JSON altogether, and the others come out
  // in the record's order.
  EXPECT_EQ(*base::json::write(codex),
            R"({"runs_on_this_device":"Runs on this device using your provider account.",)"
            R"("credentials_stay_local":"Your provider credentials stay on this device and are never sent to Velmor Cloud.",)"
            R"("provider_receives":"The provider may receive the task prompt, selected context, and files you approve.",)"
            R"("execution_backend":"This is an execution backend, so behavior and available tools may differ from Velmor Managed.",)"
            R"("quota_managed":"Quota is managed by provider"})");
  EXPECT_EQ(manager::provider_disclosure(PersonalProvider::grok), codex);
  EXPECT_EQ(manager::provider_disclosure(PersonalProvider::kimi).scope_notice,
            "Kimi Code membership is intended for development tasks.");
  auto minimax = manager::provider_disclosure(PersonalProvider::minimax);
  EXPECT_EQ(minimax.scope_notice,
            "Use a Token Plan Subscription Key. Quota is shared across tools connected to the same subscription.");
  // Clearing the notice and comparing with codex shows that minimax differs in that field alone.
  minimax.scope_notice.reset();
  EXPECT_EQ(minimax, codex);
}

}  // namespace
}  // namespace edge::personal_runtimes
