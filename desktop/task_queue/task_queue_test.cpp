/*
 * Drives the polling loop against a fake platform, a scripted credential store and a virtual
 * clock, so that waits of minutes can be checked exactly. The fixture wires these into one shared
 * state and replaces the run path with one that records its calls. Most loop tests script replies
 * or queue tasks, run the loop until a condition on the recorded traffic holds, and then cancel
 * the shutdown token. After that they compare requests, log text and elapsed time. The pure
 * helpers for refusal and redaction are tested without the fixture.
 */
#include "desktop/task_queue/task_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "base/json/value.hpp"
#include "base/rt/channel.hpp"
#include "desktop/state/edge_state.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "platform/ui/headless/headless.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_time.hpp"

namespace desktop::task_queue {
namespace {

namespace rt = base::rt;
using namespace std::chrono_literals;
using base::text::Uuid;
using test_support::FakePlatform;
using test_support::ScriptedReply;

constexpr std::string_view kNodeKey = "6f1c2a4e-93b0-4d7e-8a15-2c9e7b3d5f01";
constexpr std::string_view kAgent = "0d000000-0000-4000-8000-000000000001";
constexpr std::string_view kTaskId = "7a000000-0000-4000-8000-0000000000aa";
constexpr std::string_view kSession = "sess-7f3e9c";

ScriptedReply status(std::uint16_t code) { return ScriptedReply::json(code, "{}"); }

// A credential store whose two entries can be made to fail; everything else as a plain map.
class ScriptedStore : public edge::secrets::SecretStore {
 public:
  std::expected<void, edge::EdgeError> set(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mutex);
    // Only writing the node secret can be made to fail; other keys are still stored, so a test can
    // sign in while the secret is locked.
    if (key == edge::secrets::node_secret_name && fail_secret_write)
      return std::unexpected(edge::EdgeError::secret("keyring locked"));
    values[std::string(key)] = std::string(value);
    return {};
  }
  std::expected<std::optional<std::string>, edge::EdgeError> get(std::string_view key) override {
    std::lock_guard lock(mutex);
    // The callback runs before the failure flag and the map are looked at, so what it changes
    // already counts for this same read.
    if (key == edge::secrets::session_name && on_session_read) on_session_read(*this, ++session_reads);
    if (key == edge::secrets::session_name && fail_session)
      return std::unexpected(edge::EdgeError::secret("no Secret Service answered"));
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<void, edge::EdgeError> remove(std::string_view key) override {
    std::lock_guard lock(mutex);
    values.erase(std::string(key));
    return {};
  }

  // Not recursive: on_session_read runs while it is held and must change the fields directly,
  // since calling set, get or remove from there would lock it a second time.
  std::mutex mutex;
  std::map<std::string, std::string> values;
  bool fail_session = false;
  bool fail_secret_write = false;
  // Called with the count of session reads so far, under the lock.
  std::function<void(ScriptedStore&, int)> on_session_read;
  int session_reads = 0;
};

// The arguments of one call to the run path, without the application and the state.
struct RunCall {
  Uuid agent_id;
  std::vector<edge::run_records::ChatTurn> conversation;
  std::string base_url;
  std::string session;
  std::optional<Uuid> task_id;
};

// Owns everything the loop touches. The store is shared with the state, so a test can change
// credentials while the loop runs.
class DispatchTest : public support::VirtualTimeTest {
 protected:
  DispatchTest() {
    fake.add_session(std::string(kSession), R"({"id":"u","email":"a@example.com","name":"Ana"})");
    fake.set_empty_poll_hold(20ms);
    edge::config::NodeConfig config;
    config.settings.velmor_base_url = fake.base_url();
    // The poll route and the queued tasks use this same key; with another one the loop would poll
    // a route that the tests do not count.
    config.settings.node_key = std::string(kNodeKey);
    state = std::make_shared<state::EdgeState>(std::move(config));
    state->credential_secrets = store;
    EXPECT_TRUE(store->set(edge::secrets::session_name, kSession));
    // The loop finds its state through the application, and ends at once when none is managed
    // there.
    app->manage(state);
  }

  // The run path of these tests: records each call and answers `result`.
  RunPath scripted() {
    // This lambda is a coroutine, so `this` is read from the closure while it runs; poll_loop
    // keeps the closure alive in its own `run` parameter for as long as it awaits the call.
    return [this](AppHandle, std::shared_ptr<state::EdgeState>, Uuid agent_id,
                  std::vector<edge::run_records::ChatTurn> conversation, std::string base_url, std::string session,
                  std::optional<Uuid> task_id) -> rt::Task<records::TaskRunResult> {
      {
        std::lock_guard lock(calls_mutex);
        calls.push_back({agent_id, std::move(conversation), std::move(base_url), std::move(session), task_id});
      }
      // Returns a copy of `result`, so a test sets that field before it starts the loop.
      co_return result;
    };
  }

  // Runs the loop until `until` holds, then shuts the desktop down.
  void run_loop(const std::function<bool()>& until) {
    // The token stays cancelled afterwards. A test that runs the loop a second time must first put
    // a new token into the state, or the loop ends before its first cycle.
    support::run_until(runtime, poll_loop(app, scripted()), until, [this] { state->shutdown.cancel(); });
  }

  static std::string poll_route() { return "POST /api/edge/nodes/" + std::string(kNodeKey) + "/tasks/poll"; }
  std::size_t polls() const { return fake.requests_to(poll_route()).size(); }
  std::vector<test_support::RecordedRequest> posts() const {
    std::vector<test_support::RecordedRequest> out;
    for (const auto& r : fake.requests())
      if (r.method == "POST" && r.target.ends_with("/result")) out.push_back(r);
    return out;
  }
  std::size_t call_count() {
    std::lock_guard lock(calls_mutex);
    return calls.size();
  }
  // The back-offs that the poll error lines name, in order.
  static std::vector<int> backoffs(const std::string& log) {
    std::vector<int> out;
    // The dot does not match a line break, so each match stays within one log line and the
    // captured number belongs to that line's error.
    static const std::regex line("dispatch poll error: .*; backing off ([0-9]+)s");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
      out.push_back(std::stoi((*it)[1]));
    return out;
  }

  FakePlatform fake;
  std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
  std::shared_ptr<state::EdgeState> state;
  AppHandle app = platform::ui::headless::HeadlessApp::create({});
  std::mutex calls_mutex;
  std::vector<RunCall> calls;
  records::TaskRunResult result;
};

TEST(DispatchRefusal, OnlyComputerTasksWithAUuidAgentRun) {
  struct Case {
    std::string kind;
    std::optional<std::string> agent_id;
    std::optional<std::string_view> refused;
  };
  const std::string agent(kAgent);
  const Case cases[] = {
      {"agent", agent, text::kNotComputer},  // what a task without "kind" reads as
      {"Computer", agent, text::kNotComputer},
      {"computer-use", agent, text::kNotComputer},
      {"computer ", agent, text::kNotComputer},
      {"computer", std::nullopt, text::kNoAgent},
      {"agent", std::nullopt, text::kNotComputer},  // the kind is looked at first
      {"computer", "abc", text::kInvalidAgent},
      {"computer", "", text::kInvalidAgent},
      {"computer", " " + agent, text::kInvalidAgent},
      {"computer", agent, std::nullopt},
      {"computer", "0D000000-0000-4000-8000-00000000000A", std::nullopt},
      {"computer", "{" + agent + "}", std::nullopt},
      {"computer", "urn:uuid:" + agent, std::nullopt},
      {"computer", "0d000000000040008000000000000001", std::nullopt},
  };
  for (const auto& c : cases) {
    // Only the kind and the agent id are set, because refusal reads nothing else of a task.
    edge::velmor::PolledTask task;
    task.kind = c.kind;
    task.agent_id = c.agent_id;
    // The cases show that the kind must match exactly, including case and spaces, while the agent
    // id may be in upper case, in braces, with the "urn:uuid:" prefix or without hyphens, but not
    // with a leading space.
    EXPECT_EQ(refusal(task), c.refused) << c.kind << " / " << c.agent_id.value_or("(none)");
  }
}

TEST(DispatchRedaction, EveryOccurrenceIsReplaced) {
  EXPECT_EQ(redacted("poll /nodes/k1/tasks k1", "k1"), "poll /nodes/[redacted]/tasks [redacted]");
  EXPECT_EQ(redacted("nothing here", ""), "nothing here");
  // A value that the replacement itself contains is not replaced again and again.
  EXPECT_EQ(redacted("a d a", "d"), "a [redacted] a");
}

TEST_F(DispatchTest, FailedPollsBackOffDoublingUpTo60AndASuccessResetsTheSeries) {
  test_support::LogCapture log;
  // Eight failures are enough to see the limit twice: the sixth wait is 32 s, and the seventh and
  // eighth are 60 s each.
  for (int i = 0; i < 8; ++i) fake.script(poll_route(), status(500));
  // The ninth poll succeeds without a task, which must reset the series, so the failure scripted
  // next is logged with 1 s again.
  fake.script(poll_route(), ScriptedReply::json(200, R"({"task":null})"));
  fake.script(poll_route(), status(401));
  const auto started = clock->elapsed();
  // Ten replies are scripted. An eleventh poll shows that the wait after the tenth was logged and
  // has passed.
  run_loop([&] { return polls() >= 11; });
  const auto text = log.text();
  EXPECT_EQ(backoffs(text), (std::vector<int>{1, 2, 4, 8, 16, 32, 60, 60, 1}));
  // The first eight waits alone add up to 1 + 2 + 4 + 8 + 16 + 32 + 60 + 60 = 183 s.
  EXPECT_GE(clock->elapsed() - started, 183s);
  EXPECT_NE(text.find("dispatch poll error: velmor platform error: poll tasks: unexpected status 500 Internal "
                      "Server Error; backing off 1s"),
            std::string::npos);
  EXPECT_NE(text.find("dispatch poll error: velmor platform error: poll tasks: session expired \u2014 sign in to "
                      "Velmor again; backing off 1s"),
            std::string::npos);
  EXPECT_NE(text.find("dispatch poller started"), std::string::npos);
  // Every cycle registers again before it polls.
  EXPECT_GE(fake.registrations().size(), 11u);
  // The key is part of the poll route, so it must not reach the log through an error text either.
  EXPECT_EQ(text.find(kNodeKey), std::string::npos);
}

TEST_F(DispatchTest, SignedOutNothingIsSentAndTheWaitIsTenSecondsWithOneLineEach) {
  struct Case {
    bool fail;
    std::string_view shown;
  };
  for (const auto& c : {Case{false, "dispatch: no session yet (nothing stored); waiting"},
                        Case{true, "dispatch: no session yet (secret store error: no Secret Service answered); "
                                   "waiting"}}) {
    test_support::LogCapture log;
    ASSERT_TRUE(store->remove(edge::secrets::session_name));
    store->fail_session = c.fail;
    const auto started = clock->elapsed();
    // The fake keeps its requests over both cases, so each case measures from the counts at its
    // own start.
    const auto before = fake.requests().size();
    const auto polls_before = polls();
    std::optional<std::size_t> sent_signed_out;
    std::optional<base::rt::Duration> signed_in_at;
    store->session_reads = 0;
    // The user signs in just before the seventh look, which is 60 s after the first.
    store->on_session_read = [&](ScriptedStore& s, int reads) {
      if (reads != 7) return;
      // Counted at the moment of signing in, before the loop can send anything with the new
      // session.
      sent_signed_out = fake.requests().size() - before;
      signed_in_at = clock->elapsed() - started;
      s.fail_session = false;
      // Written straight into the map because the store's lock is already held here.
      s.values[std::string(edge::secrets::session_name)] = std::string(kSession);
    };
    // Waiting for a new poll as well shows that the loop goes on by itself once the session is
    // there.
    run_loop([&] { return signed_in_at && polls() > polls_before; });
    // The callback refers to locals of this iteration, so it is taken out before they go away.
    store->on_session_read = nullptr;
    // Six waits of 10 s lie between the first look and the seventh.
    EXPECT_EQ(signed_in_at, base::rt::Duration(60s));
    const auto text = log.text();
    std::size_t lines = 0;
    for (auto at = text.find(c.shown); at != std::string::npos; at = text.find(c.shown, at + 1)) ++lines;
    EXPECT_EQ(lines, 6u) << text;  // at 0, 10, ..., 50 s
    EXPECT_EQ(sent_signed_out, 0u);
    // run_loop has cancelled the old token; the second case needs a fresh one for its loop to
    // start.
    state->shutdown = rt::CancellationToken();
  }
}

TEST_F(DispatchTest, ARefusedRegistrationIsWarnedAndThePollFollowsInTheSameCycle) {
  test_support::LogCapture log;
  fake.script("PUT /api/edge/nodes/me", status(500));
  run_loop([&] { return polls() >= 1; });
  const auto requests = fake.requests();
  std::vector<std::string> routes;
  // Requests for the platform configuration are left out, so the first two entries are the
  // registration and the poll.
  for (const auto& r : requests)
    if (!r.target.ends_with("/config/platform")) routes.push_back(r.method + " " + r.target);
  ASSERT_GE(routes.size(), 2u);
  EXPECT_EQ(routes[0], "PUT /api/edge/nodes/me");
  EXPECT_EQ(routes[1], poll_route());
  const auto text = log.text();
  EXPECT_NE(text.find("dispatch: register_node failed: velmor platform error: register node: unexpected status 500 "
                      "Internal Server Error"),
            std::string::npos);
  // A failed registration must not start the back-off, which belongs to failed polls alone.
  EXPECT_EQ(text.find("backing off"), std::string::npos);
}

TEST_F(DispatchTest, ARegisteredNodeIsLoggedWithoutItsKeySessionOrSecret) {
  test_support::LogCapture log;
  // The registration line is written before the poll of the same cycle, so it is in the log by
  // now.
  run_loop([&] { return polls() >= 2; });
  const auto text = log.text();
  EXPECT_NE(text.find("dispatch: registered node [redacted] at " + fake.base_url()), std::string::npos);
  // The test put no node secret into the store, so finding one here also shows that the loop's
  // cycle left it there; a missing entry makes at() throw.
  const auto secret = store->values.at(std::string(edge::secrets::node_secret_name));
  for (std::string_view hidden : {kNodeKey, kSession, std::string_view(secret)})
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
}

TEST_F(DispatchTest, TasksAreDecidedRunAndPostedOneAtATime) {
  const std::string agent(kAgent);
  // Has an agent but no kind, so it is refused for its kind.
  fake.queue_task(std::string(kNodeKey), R"({"id":"t-agent","prompt":"p","agent_id":")" + agent + R"("})");
  fake.queue_task(std::string(kNodeKey), R"({"id":"t-none","prompt":"p","kind":"computer"})");
  // The additional "personal_runtime" object must not keep the task from being read and run.
  fake.queue_task(std::string(kNodeKey),
                  R"({"id":")" + std::string(kTaskId) + R"(","prompt":"open the report","kind":"computer",)"
                  R"("agent_id":")" + agent + R"(","personal_runtime":{"broken":true}})");
  // The agent id is in braces and is still accepted; the task id is no UUID, yet the outcome must
  // be posted under it.
  fake.queue_task(std::string(kNodeKey), R"({"id":"not-a-uuid","prompt":"again","kind":"computer","agent_id":"{)" +
                                             agent + R"(}"})");
  // The run id is set to show that it does not appear in the posted body, which is compared in
  // full below.
  result.run_id = Uuid::new_v4();
  result.ok = true;
  result.final_text = "Done.";
  result.files_created = {"/tmp/report.txt"};
  run_loop([&] { return posts().size() >= 4; });
  const auto sent = posts();
  // The posts arrive in the order in which the tasks were queued, since the loop posts one outcome
  // before it polls for the next task.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].target, "/api/edge/tasks/t-agent/result");
  EXPECT_EQ(sent[0].body,
            R"({"error":"This device only runs computer-use tasks right now.","files_created":[],"ok":false,)"
            R"("result_text":""})");
  EXPECT_EQ(sent[1].body,
            R"({"error":"No agent was attached to this task.","files_created":[],"ok":false,"result_text":""})");
  EXPECT_EQ(sent[2].target, "/api/edge/tasks/" + std::string(kTaskId) + "/result");
  EXPECT_EQ(sent[2].body, R"({"error":null,"files_created":["/tmp/report.txt"],"ok":true,"result_text":"Done."})");
  EXPECT_EQ(sent[3].target, "/api/edge/tasks/not-a-uuid/result");
  std::lock_guard lock(calls_mutex);
  // The two refused tasks never reach the run path, but they are posted like the others.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].agent_id.to_string(), kAgent);
  EXPECT_EQ(calls[0].task_id, Uuid::parse(kTaskId).value());
  EXPECT_EQ(calls[0].conversation, (std::vector<edge::run_records::ChatTurn>{{"user", "open the report"}}));
  EXPECT_EQ(calls[0].session, kSession);
  EXPECT_EQ(calls[0].base_url, fake.base_url());
  EXPECT_EQ(calls[1].task_id, std::nullopt);  // runs, but nothing is forwarded to a task it cannot name
}

TEST_F(DispatchTest, AnEmptyTaskIdIsRefusedByTheClientAndWarned) {
  test_support::LogCapture log;
  fake.queue_task(std::string(kNodeKey), R"({"prompt":"p","kind":"agent"})");
  // The second poll comes only after the attempt to post the first outcome, and shows that a
  // failed post does not end the loop.
  run_loop([&] { return polls() >= 2; });
  // The client turns the empty id down itself, so the fake sees no request for it.
  EXPECT_TRUE(posts().empty());
  EXPECT_NE(log.text().find("dispatch post result failed: velmor platform error: post result: the task id is empty "
                            "or a dot segment and cannot be sent"),
            std::string::npos);
}

TEST_F(DispatchTest, ShutdownEndsEachWaitAtOnce) {
  struct Case {
    std::string_view name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"session", [&] { (void)store->remove(edge::secrets::session_name); }},
      {"node credential", [&] { store->fail_secret_write = true; }},
      {"back-off", [&] { for (int i = 0; i < 8; ++i) fake.script(poll_route(), status(500)); }},
  };
  for (const auto& c : cases) {
    (void)store->set(edge::secrets::session_name, kSession);
    (void)store->remove(edge::secrets::node_secret_name);
    store->fail_secret_write = false;
    // Each case ends with a cancelled token, so the next one starts with a new one.
    state->shutdown = rt::CancellationToken();
    // Runs after the credentials have been reset, so each case disturbs only the one step it
    // names.
    c.arrange();
    const auto started = clock->elapsed();
    ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
      auto loop = rt::spawn(poll_loop(app, scripted()));
      // Well inside the first wait: 10 s for the credentials, 1 s after the first failed poll.
      co_await rt::sleep(500ms);
      state->shutdown.cancel();
      (void)co_await loop.join();
    }));
    // The virtual clock must show the 500 ms and no more. A loop that slept its wait out would end
    // at 10 s, or at 1 s in the back-off case.
    EXPECT_EQ(clock->elapsed() - started, 500ms) << c.name;
  }
}

TEST_F(DispatchTest, ShutdownDuringAPollLetsItsTaskBeDecidedAndPostedFirst) {
  auto task = ScriptedReply::json(200, R"({"task":{"id":"t-late","prompt":"p","kind":"agent"}})");
  // Holds the reply back, so that the shutdown arrives while the poll is still waiting for its
  // answer.
  task.head_delay = 300ms;
  fake.script(poll_route(), task);
  run_loop([&] { return polls() >= 1; });  // shut down as soon as the poll is under way
  const auto sent = posts();
  // The poll is not cut short by the shutdown; the task it brings is refused for its kind, and
  // that outcome is posted before the loop looks at the token again.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/api/edge/tasks/t-late/result");
  // The loop ends at the start of the next cycle, before a second poll.
  EXPECT_EQ(polls(), 1u);
}

TEST_F(DispatchTest, WithoutTheSharedStateTheLoopEndsAtOnce) {
  // No state is managed in this application, so the loop returns before it reads a credential or
  // sends a request.
  AppHandle bare = platform::ui::headless::HeadlessApp::create({});
  ASSERT_TRUE(runtime.block_on(poll_loop(bare, scripted())));
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace desktop::task_queue
