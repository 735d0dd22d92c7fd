// Personal model runs against the fake platform: the run task from acceptance to the terminal event, the
// publisher's retries and give-up, the control watcher, the forwarder and the poller. The shared state holds a
// scripted codex runtime, a connection of the signed-in user on this node, and a mapped workspace.
#include "desktop/model_runs/personal_model_runs.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/rt/blocking.hpp"
#include "base/rt/select.hpp"
#include "desktop/model_runs/personal_model_run_ctrl.hpp"
#include "desktop/state/edge_state.hpp"
#include "base/text/base64.hpp"
#include "edge-core/runtime_drivers/acp/driver.hpp"
#include "edge-core/runtime_drivers/codex/codex.hpp"
#include "edge-core/personal_runtimes/environment.hpp"
#include "edge-core/tools/fs_tools.hpp"
#include "edge-core/runtime_drivers/codex/runtime.hpp"
#include "edge-core/personal_runtimes/manager.hpp"
#include "edge-core/runtime_drivers/model_run/continuation.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "edge-core/velmor/identity.hpp"
#include "edge-core/velmor/node.hpp"
#include "platform/credentials.hpp"
#include "platform/process.hpp"
#include "platform/ui/headless/headless.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/codex_cli.hpp"
#include "tests/support/desktop_account.hpp"
#include "tests/support/fake_platform.hpp"
#include "base/fs/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scripted_runtime.hpp"
#include "tests/support/tool_context.hpp"
#include "tests/support/virtual_time.hpp"

namespace desktop::model_runs {
namespace {

namespace rt = base::rt;
namespace json = base::json;
namespace pr = edge::personal_runtimes;
namespace mr = edge::personal_runtimes::model_run;
namespace cont = edge::personal_runtimes::model_run_continuation;
namespace rr = edge::run_records;
namespace fs = std::filesystem;
using base::text::Uuid;
using pr::ProviderErrorCode;
using test_support::FakePlatform;
using test_support::ScriptedReply;
using namespace std::chrono_literals;

// The node's identity in two roles. As a UUID it is the dispatch's target, and as plain text it is
// the device of a connection. The lower case matters for the second role: a connection whose
// device is the same id in upper case does not belong to a node configured with this text.
constexpr std::string_view kNodeText = "5a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
// The signed-in user. The fake session's answer, the connection's owner and the dispatch's user_id
// are all built from this text; a dispatch that names another user is refused with
// session_not_found before a runtime is called.
constexpr std::string_view kUserText = "0c000000-0000-4000-8000-000000000001";
// One text with three uses: stored under node_secret_name, given to register_node, and passed to
// accept_run. Keep them on this constant so that the platform and the node hold the same secret.
constexpr std::string_view kSecret = "q3K7zR1yEAMqRQQbu0OjPQQfN3dwziTuiWVso30oA42=";

// Dereferences the parse result unchecked, so it takes only text that is known to be a well-formed
// UUID.
Uuid uuid(std::string_view text) { return *Uuid::parse(text); }
// Pads the number to the last twelve digits: 7 gives a run ending in 000000000007, 150 one ending
// in 000000000150. The fake platform keeps events by run id, so the runs of one test need
// different numbers unless they are meant to share their events.
Uuid run_uuid(int n) { return uuid(fmt::format("1a000000-0000-4000-8000-{:012}", n)); }

// Method, space and path form the key under which the fake platform both scripts replies and finds
// recorded requests.
std::string events_route(const Uuid& run) { return "POST /api/edge/personal-runs/" + run.to_string() + "/events"; }
// The path without its query, which makes it a prefix for finding recorded polls; poll_target()
// adds the query for an exact match.
std::string poll_path() { return "/api/edge/nodes/" + std::string(kNodeText) + "/personal-runs/poll"; }

// The body is an empty object whatever the code. With 200 that is enough for a posted event, but a
// run poll needs a batch in its answer and takes this one for bad JSON.
ScriptedReply status(std::uint16_t code) { return ScriptedReply::json(code, "{}"); }

// One run poll as the platform received it: the target includes the query, the body the cursor.
struct RecordedPoll {
  std::string target;
  std::string body;
};

// Base of the tests here. It assembles everything accept_run and poll_loop look up through the
// app: configuration, credentials, connection store, runtime manager and continuation table, all
// pointed at one fake platform. A run started on the inherited runtime uses the virtual clock, so
// waits of minutes take little real time; the events it posted are read back from the fake
// platform afterwards.
class ModelRunsTest : public support::VirtualTimeTest {
 protected:
  // GoogleTest's fatal assertions cannot be used in a constructor, so the checks here are EXPECT
  // and the constructor runs on after a failed one. The first message of a failing test is
  // therefore the one to read.
  ModelRunsTest() {
    fake.add_session("tok", fmt::format(R"({{"id":"{}","email":"a@example.com","name":"Ana"}})", kUserText));
    // The watcher and the poller ask to be held for up to 25 seconds when nothing is queued. A
    // short hold brings them back soon, so a test that queues something later does not sit through
    // the full wait.
    fake.set_empty_poll_hold(20ms);
    // Only the folder of "conv-1" is created here. "conv-2" and "conv-3" are mapped below without
    // a folder, and an agent or builder turn in them still has to run.
    fs::create_directories(workspace);
    auto opened = pr::PersonalRuntimeStore::load(tools.config_dir() / "personal-runtimes.json", store_secrets);
    EXPECT_TRUE(opened);
    store = std::move(*opened);
    // The store must be open before this. The manager below shares the same store object, so
    // connections that a test adds later are found too.
    connection = add_connection(pr::PersonalProvider::codex, std::string(kUserText), std::string(kNodeText));
    auto manager = std::make_shared<pr::PersonalRuntimeManager>(pr::PersonalRuntimeManager::Options{
        .runtime_root = tools.dir / "runtimes", .store = store, .runtimes = {codex, kimi}, .clock = clock});

    edge::config::NodeConfig config;
    config.settings.velmor_base_url = fake.base_url();
    config.settings.node_key = std::string(kNodeText);
    // Three conversations, so that a test can run turns whose continuations do not meet under one
    // key.
    config.personal_model_workspaces["conv-1"] = workspace;
    config.personal_model_workspaces["conv-2"] = tools.dir / "ws" / "conv-2";
    config.personal_model_workspaces["conv-3"] = tools.dir / "ws" / "conv-3";
    state = std::make_shared<state::EdgeState>(std::move(config));
    state->credential_secrets = credentials;
    state->denylist = tools.context.denylist;
    state->audit = tools.context.audit;
    state->activity = tools.context.activity;
    state->personal_runtimes = manager;
    state->continuations = cont::ContinuationTable::create(7200, 128, clock);
    state->identity_cache = std::make_shared<edge::velmor::IdentityResolver>(fake.base_url(), credentials);
    // The poller reads its session and node secret from these credentials, while accept_run is
    // handed both directly. Removing the session entry thus signs out the poller and leaves direct
    // calls as they were.
    EXPECT_TRUE(credentials->set(edge::secrets::session_name, "tok"));
    EXPECT_TRUE(credentials->set(edge::secrets::node_secret_name, kSecret));
    // Publishes the state through the app. accept_run and poll_loop receive only the app, and a
    // run on an app without this call ends with "Desktop is shutting down". It comes after the
    // fields are filled in.
    app->manage(state);
    // This counts as the first registration at the fake platform. Tests that count registrations
    // start from one: a poller that registers once brings the total to two.
    auto registered = runtime.block_on(
        edge::velmor::register_node(client, "tok", std::string(kNodeText), "PC", std::string(kSecret)));
    // Two layers, as throughout these tests: the outer result says whether the runtime carried the
    // task through, the inner one is the task's own answer.
    EXPECT_TRUE(registered && *registered);
    // The default turn: one piece of text, the stream's end, and the runtime's completed status. A
    // run on it posts "accepted", "assistant_delta" and "completed", three posts, which tests that
    // script replies per post rely on.
    codex->script = script({R"({"emit":{"event":"assistant_text_delta","text":"Hello"}})",
                            R"({"emit":{"event":"turn_completed"}})", R"({"end":"completed"})"});
    kimi->script = codex->script;
  }

  // Stores a connected connection and returns it, so that the caller can put its id into a
  // dispatch. The model set here is the one the runtime's spec must carry.
  pr::ProviderConnection add_connection(pr::PersonalProvider provider, std::string user, std::string device) {
    auto c = pr::ProviderConnection::create(provider, std::move(user), std::move(device));
    c.status = pr::ConnectionStatus::connected;
    c.model = "gpt-x";
    EXPECT_TRUE(store->put(c));
    return c;
  }

  // Writes one JSON step per line to a new file. The counter gives each call its own name, so an
  // earlier script stays intact when a test replaces it, and the stream is closed on return,
  // before a runtime reads the file.
  fs::path script(std::initializer_list<std::string_view> lines) {
    const auto path = tools.dir / ("script-" + std::to_string(++scripts) + ".jsonl");
    std::ofstream out(path);
    for (auto line : lines) out << line << '\n';
    return path;
  }

  // A dispatch that the node accepts as it stands; tests break one field to provoke one refusal.
  // The prompt is appended after the history, so dispatch(4, {user, assistant}) carries three
  // messages and the last is the new request. The number also ends client_send_id, which keeps
  // sends apart as it does runs.
  rr::PersonalModelRunDispatch dispatch(int n, std::vector<edge::llm::ModelMessage> history = {}) {
    rr::PersonalModelRunDispatch d;
    d.protocol_version = 3;
    d.run_id = run_uuid(n);
    d.node_key = uuid(kNodeText);
    d.connection_id = connection.id;
    d.surface = rr::PersonalModelSurface::agent;
    d.conversation_id = "conv-1";
    d.agent_id = uuid("0d000000-0000-4000-8000-000000000001");
    d.user_id = uuid(kUserText);
    d.send_intent.version = 1;
    d.send_intent.request_text = "Say hello";
    d.send_intent.fallback_model = "gpt";
    d.send_intent.client_send_id = uuid(fmt::format("0e000000-0000-4000-8000-{:012}", n));
    d.messages = std::move(history);
    // The same words as request_text above. Keep the two alike when changing either.
    d.messages.push_back(user("Say hello"));
    return d;
  }

  using llm_message = edge::llm::ModelMessage;
  static llm_message user(std::string text) {
    llm_message m;
    m.role = edge::llm::MessageRole::user;
    m.content = edge::llm::MessageContent(std::move(text));
    return m;
  }
  static llm_message assistant(std::string text) {
    llm_message m;
    m.role = edge::llm::MessageRole::assistant;
    m.content = edge::llm::MessageContent(std::move(text));
    return m;
  }

  // Runs accept_run to its end on the virtual-time runtime, so the run's posts are complete when
  // this returns. A failure of the runtime itself is reported by the EXPECT and folded into
  // unknown_provider_error, which leaves callers a single layer to check.
  std::expected<void, pr::ProviderFailure> accept(rr::PersonalModelRunDispatch d, std::string node_key = std::string(kNodeText)) {
    auto r = runtime.block_on(accept_run(app, client, "tok", std::string(kSecret), std::move(node_key), std::move(d)));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : std::unexpected(pr::ProviderFailure(ProviderErrorCode::unknown_provider_error, "runtime"));
  }

  // The posted events of the run, each as its value.
  std::vector<json::Value> events(const Uuid& run) const {
    // Holds the events the platform took, in order. A post that was answered with a scripted
    // failure is absent, so retries show up in requests_to() and not here.
    std::vector<json::Value> out;
    for (const auto& text : fake.posted_events(run.to_string())) out.push_back(*json::parse(text));
    return out;
  }
  static std::vector<std::string> types(const std::vector<json::Value>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.find("type")->as_string());
    return out;
  }
  // Each event as its type and what it says: the text of a delta, the final text, or a failure's code and
  // message.
  static std::vector<std::string> lines(const std::vector<json::Value>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      auto line = e.find("type")->as_string();
      if (const auto* text = e.find("text")) line += " " + text->as_string();
      if (const auto* text = e.find("final_text")) line += " " + text->as_string();
      // A failure event carries "code" and "message" together, so the message is read without a
      // check of its own.
      if (const auto* code = e.find("code")) line += " " + code->as_string() + " " + e.find("message")->as_string();
      out.push_back(std::move(line));
    }
    return out;
  }

  // Declared first because the members below need it while they are constructed: the workspace
  // path and both secret files lie in its folders. In the same way the fake platform has to
  // precede the client that takes its URL.
  test_support::ToolContextFixture tools;
  FakePlatform fake;
  edge::velmor::PlatformClient client{fake.base_url()};
  fs::path workspace = tools.dir / "ws" / "conv-1";
  // Sign-in session and node secret. The connection store keeps its secrets in a second file, so
  // removing the session does not touch connections.
  std::shared_ptr<edge::secrets::SecretStore> credentials =
      std::make_shared<edge::secrets::FileSecretStore>(tools.config_dir() / "credentials.json");
  std::shared_ptr<edge::secrets::SecretStore> store_secrets =
      std::make_shared<edge::secrets::FileSecretStore>(tools.config_dir() / "secrets.json");
  std::shared_ptr<pr::PersonalRuntimeStore> store;
  pr::ProviderConnection connection;
  // Constructed without a script; the constructor's body sets the default one. A script has to be
  // in place before the run that plays it starts.
  std::shared_ptr<test_support::ScriptedRuntime> codex =
      std::make_shared<test_support::ScriptedRuntime>(pr::PersonalProvider::codex, fs::path());
  std::shared_ptr<test_support::ScriptedRuntime> kimi =
      std::make_shared<test_support::ScriptedRuntime>(pr::PersonalProvider::kimi, fs::path());
  std::shared_ptr<state::EdgeState> state;
  AppHandle app = platform::ui::headless::HeadlessApp::create({});
  int scripts = 0;
};

// The full mapping from runtime steps to posted events, and what the runtime is told about the
// run.
TEST_F(ModelRunsTest, ARunStreamsItsTurnAndCompletes) {
  codex->script = script({
      R"({"emit":{"event":"assistant_text_delta","text":"Hel"}})",
      R"({"emit":{"event":"reasoning_summary_delta","text":"thinking"}})",
      R"({"emit":{"event":"tool_call_started","id":"t1"}})",
      R"({"emit":{"event":"assistant_text_delta","text":"lo"}})",
      R"({"emit":{"event":"assistant_text_delta","text":"!"}})",
      R"({"emit":{"event":"turn_completed"}})",
      R"({"end":"completed","usage":{"input":1200,"output":300}})",
  });
  const auto d = dispatch(1);
  auto done = accept(d);
  ASSERT_TRUE(done) << done.error().display();

  const auto posted = events(d.run_id);
  // Seven script lines, seven events, but not one for one. Each text piece is posted on its own,
  // tool_call_started and turn_completed leave no event of their own, "accepted" comes first, and
  // the token counts of the end line become "usage" just before "completed".
  EXPECT_EQ(types(posted), (std::vector<std::string>{"accepted", "assistant_delta", "reasoning_delta", "assistant_delta",
                                                     "assistant_delta", "usage", "completed"}));
  // Sequences run from 0 without gaps, here 0 to 6, over every type of event. The skipped tool
  // call uses no number.
  for (std::size_t i = 0; i < posted.size(); ++i) {
    EXPECT_EQ(posted[i].find("sequence")->as_u64(), i);
    EXPECT_EQ(posted[i].find("run_id")->as_string(), d.run_id.to_string());
    EXPECT_EQ(posted[i].find("protocol_version")->as_u64(), 3u);
  }
  // With no reset the reason is left out of the object altogether, not sent as null, so the raw
  // text is searched.
  EXPECT_EQ(json::to_string(posted[0]).find("context_reset_reason"), std::string::npos);
  EXPECT_EQ(posted[0].find("provider")->as_string(), "codex");
  EXPECT_FALSE(posted[0].find("context_reset")->as_bool());
  // The total is computed: 1200 prompt tokens and 300 completion tokens give 1500. The cache
  // counts, which the script does not mention, are sent as null and not as 0.
  EXPECT_EQ(json::to_string(*posted[5].find("usage")),
            R"({"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":300,"model":"personal:codex",)"
            R"("prompt_tokens":1200,"total_tokens":1500})");
  // The final text joins the text pieces "Hel", "lo" and "!"; the reasoning between them is not
  // part of it.
  EXPECT_EQ(posted.back().find("final_text")->as_string(), "Hello!");

  ASSERT_EQ(codex->specs.size(), 1u);
  const auto& spec = codex->specs[0];
  // The run id doubles as the session key, which is why the manager can be asked for the run's
  // session by that id below.
  EXPECT_EQ(spec.session_key, d.run_id.to_string());
  EXPECT_EQ(spec.agent_id, d.agent_id.to_string());
  EXPECT_EQ(spec.workspace, workspace);
  EXPECT_TRUE(spec.workspace_writable);
  EXPECT_EQ(spec.allowed_tool_capabilities, (std::vector<std::string>{"fs.read", "fs.write", "fs.list"}));
  EXPECT_EQ(spec.model, "gpt-x");
  ASSERT_TRUE(spec.governance);
  EXPECT_EQ(spec.governance->task_id, d.run_id.to_string());
  // The audit trail names the run as the actor, not the agent id, and its only folder grant gives
  // read and write.
  EXPECT_EQ(spec.governance->actor, edge::audit::Actor::agent(d.run_id));
  ASSERT_EQ(spec.governance->grants.folders.size(), 1u);
  EXPECT_TRUE(spec.governance->grants.folders[0].read);
  EXPECT_TRUE(spec.governance->grants.folders[0].write);
  // The run's session is closed once the run is over.
  EXPECT_EQ(codex->sessions[0]->closes, 1);
  // An empty answer from the manager shows that it forgot the session too, beyond the runtime
  // having closed it.
  EXPECT_FALSE(runtime.block_on(state->personal_runtimes->active_session(d.run_id.to_string())).value());
}

// Each refusal is posted as a single "failed" event that takes sequence 0, since no "accepted"
// went before it, and no runtime is called.
TEST_F(ModelRunsTest, RefusedRunsReportOneFailedEventAtSequenceZero) {
  const auto other_user = add_connection(pr::PersonalProvider::codex, "0c000000-0000-4000-8000-000000000009",
                                         std::string(kNodeText));
  std::string upper_node(kNodeText);
  // The cast to unsigned char is required: std::toupper is undefined for negative values, which a
  // plain char can hold.
  for (auto& c : upper_node) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto upper_device = add_connection(pr::PersonalProvider::codex, std::string(kUserText), upper_node);
  const auto kimi_connection = add_connection(pr::PersonalProvider::kimi, std::string(kUserText), std::string(kNodeText));
  // An empty change leaves the dispatch valid, and an empty message means that the wording is not
  // compared. The code is compared in each case.
  struct Case {
    std::string name;
    std::function<void(rr::PersonalModelRunDispatch&)> change;
    std::string node_key;
    ProviderErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"send rules", [](auto& d) { d.send_intent.version = 2; }, std::string(kNodeText), ProviderErrorCode::protocol_mismatch, ""},
      {"invalid node key", {}, "not-a-uuid", ProviderErrorCode::protocol_mismatch, "this Desktop has an invalid node identity"},
      {"other node", [](auto& d) { d.node_key = run_uuid(99); }, std::string(kNodeText), ProviderErrorCode::session_not_found,
       "the model run targets another Desktop node"},
      {"other user", [](auto& d) { d.user_id = run_uuid(98); }, std::string(kNodeText), ProviderErrorCode::session_not_found,
       "the model run belongs to another Velmor user"},
      {"connection gone", [](auto& d) { d.connection_id = run_uuid(97); }, std::string(kNodeText),
       ProviderErrorCode::session_not_found, "the selected personal connection no longer exists on this device"},
      {"connection of another user", [&](auto& d) { d.connection_id = other_user.id; }, std::string(kNodeText),
       ProviderErrorCode::session_not_found, "the selected connection does not belong to this user and device"},
      {"device id in upper case", [&](auto& d) { d.connection_id = upper_device.id; }, std::string(kNodeText),
       ProviderErrorCode::session_not_found, "the selected connection does not belong to this user and device"},
      {"kimi without unverified integrations", [&](auto& d) { d.connection_id = kimi_connection.id; },
       std::string(kNodeText), ProviderErrorCode::user_authorization_denied,
       "enable unverified integrations in My AI subscriptions first"},
  };
  int n = 10;
  // The number is raised before use, so the eight cases take runs 11 to 18 and none reads
  // another's events.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = dispatch(++n);
    // Calling an empty std::function throws, and the node key case has no change to make.
    if (c.change) c.change(d);
    auto done = accept(d, c.node_key);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(done.error().message, c.message);
    }
    const auto posted = events(d.run_id);
    ASSERT_EQ(types(posted), std::vector<std::string>{"failed"});
    EXPECT_EQ(posted[0].find("sequence")->as_u64(), 0u);
    EXPECT_EQ(posted[0].find("code")->as_string(), pr::name(c.code));
    // What the platform reads is the same text the caller gets back, so the desktop's log and the
    // platform agree on the reason.
    EXPECT_EQ(posted[0].find("message")->as_string(), done.error().message);
    // These refusals depend on the dispatch or on the node's settings, so the platform is told not
    // to try the same run again.
    EXPECT_FALSE(posted[0].find("retryable")->as_bool());
    // A root turn refused after admission leaves no scope behind.
    EXPECT_EQ(state->continuations->describe().find("scope"), std::string::npos);
  }
  // Checked once after the loop and so for all the cases together: neither runtime saw even a
  // start.
  EXPECT_TRUE(codex->calls.empty());
  EXPECT_TRUE(kimi->calls.empty());

  // The configured node key in upper case still names this node (the dispatch's is compared as a UUID), and
  // then only a connection whose device is that very text belongs to it.
  auto d = dispatch(40);
  // The accepted counterpart of the "device id in upper case" case. Node key and device are now
  // the same upper-case text, while the dispatch still names the node in lower case.
  d.connection_id = upper_device.id;
  auto done = accept(d, upper_node);
  EXPECT_TRUE(done) << done.error().display();
  EXPECT_EQ(types(events(d.run_id)).back(), "completed");
}

// The app here was never given a state. accept_run then returns its failure without posting,
// although the client and token it holds would allow a post.
TEST_F(ModelRunsTest, WithoutTheSharedStateNothingIsPosted) {
  AppHandle bare = platform::ui::headless::HeadlessApp::create({});
  const auto d = dispatch(2);
  auto r = runtime.block_on(accept_run(bare, client, "tok", std::string(kSecret), std::string(kNodeText), d));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().display(), "WorkspaceOffline: Desktop is shutting down");
  EXPECT_TRUE(fake.requests_to(events_route(d.run_id)).empty());
}

// A continuation is stored only if the turn came from the agent surface and its terminal event
// reached the platform. Otherwise a later turn could resume a session whose last answer the
// platform never saw.
TEST_F(ModelRunsTest, OnlyADeliveredAgentTurnStoresItsContinuation) {
  struct Case {
    std::string name;
    std::string conversation;
    rr::PersonalModelSurface surface;
    int failed_posts;  // of the terminal event, after the first two events went through
    bool stored;
  };
  // Each case has its own conversation. With a shared one, the continuation stored by the first
  // case would be found again by the two that expect none.
  const std::vector<Case> cases = {
      {"agent turn", "conv-1", rr::PersonalModelSurface::agent, 0, true},
      {"builder turn", "conv-2", rr::PersonalModelSurface::builder, 0, false},
      {"completed never delivered", "conv-3", rr::PersonalModelSurface::agent, 3, false},
  };
  int n = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = dispatch(++n);
    d.conversation_id = c.conversation;
    d.surface = c.surface;
    if (c.failed_posts > 0) {
      // Replies are used up in order, one per post. The two 200s let "accepted" and the text delta
      // through, and the three 500s then meet all three attempts for "completed".
      fake.script(events_route(d.run_id), ScriptedReply::json(200, "{}"));
      fake.script(events_route(d.run_id), ScriptedReply::json(200, "{}"));
      for (int i = 0; i < c.failed_posts; ++i) fake.script(events_route(d.run_id), status(500));
    }
    auto done = accept(d);
    if (c.failed_posts > 0) {
      ASSERT_FALSE(done);
      // The run as a whole fails although the runtime's turn went well: an undelivered terminal
      // event outweighs the turn's own success.
      EXPECT_EQ(done.error().display(),
                "WorkspaceOffline: publish personal model event failed: velmor platform error: post personal model "
                "events: unexpected status 500 Internal Server Error");
    } else {
      EXPECT_TRUE(done) << done.error().display();
    }
    // Looked up by the key of this dispatch, after the run has returned.
    EXPECT_EQ(state->continuations->has_stored(cont::ContinuationKey::of(d)), c.stored);
  }
}

TEST_F(ModelRunsTest, ASecondTurnResumesTheFirstTurnsSession) {
  const auto first = dispatch(3);
  ASSERT_TRUE(accept(first));
  // The history repeats what the first turn left: its prompt and the scripted reply "Hello". The
  // new prompt is appended to it by dispatch().
  auto second = dispatch(4, {user("Say hello"), assistant("Hello")});
  ASSERT_TRUE(accept(second));
  // One start and one resume: "ps-1" is the id that the first turn's session gave itself, so the
  // second turn did go on with that session.
  EXPECT_EQ(codex->calls, (std::vector<std::string>{"start " + first.run_id.to_string(), "resume ps-1"}));
  const auto posted = events(second.run_id);
  // A resumed session still knows the conversation, so nothing is reported as reset.
  EXPECT_FALSE(posted[0].find("context_reset")->as_bool());

  // The runtime cannot resume the third turn's session: a fresh one starts, and the platform hears why.
  codex->resume_failure = pr::ProviderFailure(ProviderErrorCode::session_not_found, "gone");
  // Two whole turns of history, because two were completed. The resume is attempted for this one
  // too and meets the failure set above.
  auto third = dispatch(5, {user("Say hello"), assistant("Hello"), user("Say hello"), assistant("Hello")});
  ASSERT_TRUE(accept(third));
  const auto reset = events(third.run_id);
  // The run still succeeds; only "accepted" tells the platform that the provider's memory of the
  // conversation began anew, and why.
  EXPECT_TRUE(reset[0].find("context_reset")->as_bool());
  EXPECT_EQ(reset[0].find("context_reset_reason")->as_string(), "provider_resume_unsupported");
}

// How the ways a turn can end map to the run's result, and when a cancel takes effect.
TEST_F(ModelRunsTest, TurnStatusesAndCancellations) {
  // One way to end a turn. The two flags separate a cancel that arrives before any session from
  // one that meets a running session.
  struct Case {
    std::string name;
    std::vector<std::string_view> script;
    std::vector<std::string> controls;  // batches queued before the run, in order
    std::optional<std::string> failure;  // the display, or success
    bool session_started = true;
    bool cancel_once_started = false;  // a cancel queued once the session runs
  };
  constexpr std::string_view kEnd = R"({"emit":{"event":"turn_completed"}})";
  // Each batch is formatted with the run's id.
  const std::string cancel =
      R"({{"controls":[{{"type":"cancel","protocol_version":3,"run_id":"{}","sequence":0,)"
      R"("created_at":"2026-12-19T08:00:00Z"}}],"next_sequence":1}})";
  // A refusal and a reached token limit count as completed turns, since the provider did answer. A
  // cancelled status is a failure even though the end line says "completed". With a cancel already
  // queued, the run ends before a session is started.
  const std::vector<Case> cases = {
      {"refusal", {R"({"emit":{"event":"assistant_text_delta","text":"No"}})", kEnd, R"({"end":"completed","status":"refusal"})"},
       {}, std::nullopt},
      {"max tokens", {kEnd, R"({"end":"completed","status":"max_tokens"})"}, {}, std::nullopt},
      {"cancelled status", {kEnd, R"({"end":"completed","status":"cancelled"})"}, {},
       "TurnCancelled: the personal model turn was cancelled"},
      {"runtime failure", {R"({"emit":{"event":"turn_failed","code":"rate_limited"}})", R"({"end":"failed","code":"rate_limited","message":"slow down"})"},
       {}, "RateLimited: slow down"},
      {"cancel queued before the run", {R"({"end":"completed"})"}, {cancel},
       "TurnCancelled: personal model run was cancelled by the user", false},
      {"cancel during the turn", {R"({"stall":true})"}, {},
       "TurnCancelled: personal model run was cancelled before the provider prompt started", true, true},
  };
  int n = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The runtime is shared by the cases, so its list of sessions grows. Remembering the size
    // tells this case's session from earlier ones.
    const auto before = codex->sessions.size();
    // Written by hand because script() takes an initializer list and the case holds a vector.
    codex->script = tools.dir / ("case-" + std::to_string(++scripts) + ".jsonl");
    {
      // The inner block closes the stream, which flushes the lines before the run opens the file.
      std::ofstream out(codex->script);
      for (auto line : c.script) out << line << '\n';
    }
    auto d = dispatch(++n);
    // The batch is a format template chosen at run time, hence fmt::runtime. Its doubled braces
    // come out as single JSON braces and its one placeholder becomes the run id.
    for (const auto& batch : c.controls) fake.queue_controls(d.run_id.to_string(), fmt::format(fmt::runtime(batch), d.run_id.to_string()));
    auto outcome = runtime.block_on([&]() -> rt::Task<std::expected<void, pr::ProviderFailure>> {
      // Spawned rather than awaited, so that this coroutine can watch the session and queue the
      // cancel while the run goes on.
      auto run = rt::spawn(accept_run(app, client, "tok", std::string(kSecret), std::string(kNodeText), d));
      if (c.cancel_once_started) {
        // Once the turn has its prompt: a cancel that comes while the prompt still waits for "accepted" to be
        // delivered ends the run before the turn, without an interrupt.
        const auto turn_started = [&] {
          // No new session yet. back() would otherwise give the session of an earlier case, whose
          // prompts are already filled.
          if (codex->sessions.size() == before) return false;
          auto& session = *codex->sessions.back();
          // The session's mutex guards its prompts, which the run fills in while this looks.
          std::lock_guard lock(session.mutex);
          return !session.prompts.empty();
        };
        // In real time: the watcher's polls keep the virtual clock still meanwhile.
        while (!turn_started()) {
          (void)co_await rt::spawn_blocking([] { std::this_thread::sleep_for(10ms); });
        }
        fake.queue_controls(d.run_id.to_string(), fmt::format(fmt::runtime(cancel), d.run_id.to_string()));
      }
      // The join adds a layer of its own; a task that could not be joined is turned into an
      // ordinary failure, like a failed runtime in accept().
      auto joined = co_await run.join();
      co_return joined ? std::move(*joined) : std::unexpected(pr::ProviderFailure(ProviderErrorCode::unknown_provider_error, "join"));
    });
    ASSERT_TRUE(outcome);
    auto done = std::move(*outcome);
    if (c.failure) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().display(), *c.failure);
      const auto posted = events(d.run_id);
      ASSERT_FALSE(posted.empty());
      // However the run failed, the last thing the platform hears is "failed", with the message
      // that the caller got.
      EXPECT_EQ(posted.back().find("type")->as_string(), "failed");
      EXPECT_EQ(posted.back().find("message")->as_string(), done.error().message);
    } else {
      EXPECT_TRUE(done) << done.error().display();
    }
    // A cancel queued in advance must leave the number of sessions unchanged; the other cases add
    // exactly one.
    EXPECT_EQ(codex->sessions.size(), before + (c.session_started ? 1 : 0));
    // The case is picked out by its name, so renaming it above would silently drop this check. The
    // stalled turn has to be interrupted once, not once for the cancel and again for the run's
    // end.
    if (c.name == "cancel during the turn") {
      EXPECT_EQ(codex->sessions.back()->interrupts, 1);
    }
  }
}


// --- the publisher ---

class PublisherTest : public ModelRunsTest {
 protected:
  // Runs publish_events alone. The tests play the run: they put events into the channel through
  // the sink, then read what was posted, what the delivery watch shows and whether the run was
  // interrupted.
  PublisherTest() {
    auto [s, r] = mr::cloud_event_channel(run, clock);
    sink.emplace(std::move(s));
    receiver.emplace(std::move(r));
  }
  // Hands the receiving end to the publisher and runs it until it returns, so events have to be
  // emitted first. The receiver is spent afterwards: a second call needs a new channel, as the
  // loop over refusals sets one up.
  std::expected<void, pr::ProviderFailure> publish() {
    auto [tx, rx] = rt::watch<DeliveryWatch>(std::nullopt);
    delivered.emplace(std::move(rx));
    // The interrupt and the end flag are shared with the fixture, which is how a test sees the
    // publisher give the run up.
    PublisherInputs inputs{"tok", std::string(kSecret), client, std::move(*receiver), std::move(tx), interrupt, end,
                           state->continuations, run};
    auto r = runtime.block_on(publish_events(std::move(inputs)));
    receiver.reset();
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : std::unexpected(pr::ProviderFailure(ProviderErrorCode::unknown_provider_error, "runtime"));
  }
  // The fatal assertion only leaves this helper; the test goes on after a failed emit.
  void emit(pr::PersonalModelRunEvent::Body body) { ASSERT_TRUE(mr::relay_cloud_events(*sink, std::move(body))); }

  Uuid run = run_uuid(60);
  std::optional<mr::CloudEventSink> sink;
  std::optional<rt::Receiver<pr::PersonalModelRunEvent>> receiver;
  std::optional<rt::WatchReceiver<DeliveryWatch>> delivered;
  rt::CancellationToken interrupt;
  std::shared_ptr<EndFlag> end = std::make_shared<EndFlag>();
};

TEST_F(PublisherTest, AFailedPostIsRetriedAfter250And500MsAndNothingFollowsTheTerminalEvent) {
  // Both failures meet the first heartbeat, which then passes on its third attempt.
  fake.script(events_route(run), status(500));
  fake.script(events_route(run), status(500));
  emit(pr::run_events::Heartbeat{});
  emit(pr::run_events::Completed{"done"});
  // Accepted by the channel but queued behind "completed", and so never posted.
  emit(pr::run_events::Heartbeat{});
  const auto started = clock->elapsed();
  auto r = publish();
  ASSERT_TRUE(r) << r.error().display();
  // 250 ms before the second attempt and 500 ms before the third make 750 ms, exact because the
  // clock is virtual.
  EXPECT_EQ(clock->elapsed() - started, 750ms);
  // Three posts for the first heartbeat and one for "completed" make four. The heartbeat behind
  // the terminal event adds none.
  EXPECT_EQ(fake.requests_to(events_route(run)).size(), 4u);
  EXPECT_EQ(types(events(run)), (std::vector<std::string>{"heartbeat", "completed"}));
  for (const auto& request : fake.requests_to(events_route(run))) {
    auto body = json::parse(request.body);
    ASSERT_TRUE(body);
    // Events are not gathered into batches, not even those already waiting in the channel. Each
    // retry therefore repeats a single event.
    EXPECT_EQ(body->find("events")->as_array().size(), 1u);
  }
  // The watch holds the sequence delivered last: the heartbeat was 0 and "completed" was 1. It is
  // closed because the publisher dropped its sender on return.
  EXPECT_EQ(delivered->borrow(), DeliveryWatch(1));
  EXPECT_TRUE(delivered->is_closed());
  // Retries that succeed in the end leave the run alone.
  EXPECT_FALSE(interrupt.is_cancelled());
  // The receiving end is gone: a later emit fails and uses no sequence.
  auto late = mr::relay_cloud_events(*sink, pr::run_events::Heartbeat{});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "the cloud event channel closed");
}

// After the third refused attempt the publisher interrupts the run and ends its turn scope. The
// count of give-ups stays at one whether or not the watcher was earlier.
TEST_F(PublisherTest, ThreeRefusalsGiveTheRunUpOnce) {
  for (bool watcher_first : {false, true}) {
    SCOPED_TRACE(watcher_first ? "after the watcher gave up" : "first to give up");
    // The first pass leaves its token cancelled, its flag closed and its receiver spent, so the
    // second needs a new one of each, and another run id for its own route.
    run = run_uuid(watcher_first ? 62 : 61);
    auto [s, r] = mr::cloud_event_channel(run, clock);
    sink.emplace(std::move(s));
    receiver.emplace(std::move(r));
    interrupt = rt::CancellationToken();
    end = std::make_shared<EndFlag>();
    // Plays the watcher that failed first. The publisher must still report its failure but not
    // raise the count again.
    if (watcher_first) end->give_up();
    auto d = dispatch(watcher_first ? 62 : 61);
    // Admits the turn as a run would, so that there is a scope to end. The lease has to stay alive
    // up to the checks, because its token is what shows that the scope was cancelled.
    auto lease = cont::admit_turn(state->continuations, cont::ContinuationKey::of(d), run,
                                  cont::TurnLineage::of(d, interrupt), mr::context_digest(d), *mr::prior_history_digest(d));
    ASSERT_TRUE(lease);
    // Exactly as many refusals as there are attempts. A fourth attempt would be answered normally
    // and turn the expected failure into a success.
    for (int i = 0; i < 3; ++i) fake.script(events_route(run), status(401));
    emit(pr::run_events::Heartbeat{});
    auto out = publish();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(),
              "WorkspaceOffline: publish personal model event failed: velmor platform error: post personal model "
              "events: session expired \u2014 sign in again");
    EXPECT_TRUE(interrupt.is_cancelled());
    EXPECT_TRUE(lease->token().is_cancelled());
    EXPECT_FALSE(end->open);
    // One in both passes: raised by the publisher in the first, already raised by give_up() in the
    // second.
    EXPECT_EQ(end->ended, 1u);
    EXPECT_EQ(fake.requests_to(events_route(run)).size(), 3u);
  }
}

// A stream that merely ends is a failure for the caller but no give-up: the heartbeat was posted,
// and neither the interrupt nor the end flag is touched.
TEST_F(PublisherTest, EveryEmitterGoneBeforeATerminalEventEndsTheStream) {
  emit(pr::run_events::Heartbeat{});
  // Drops the last sender. The channel then closes once the heartbeat in it has been taken, which
  // ends the publisher's wait for more.
  sink.reset();
  auto out = publish();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "personal model event stream closed before a terminal event");
  EXPECT_FALSE(interrupt.is_cancelled());
  EXPECT_EQ(end->ended, 0u);
}

// --- the forwarder ---

TEST_F(ModelRunsTest, ForwarderStreamsTextKeepsItAndBeatsEvery15Seconds) {
  // Both ends stay with the test: the sink is lent to the forwarder, and the receiver is drained
  // after the forwarder has ended.
  auto [sink, rx] = mr::cloud_event_channel(run_uuid(70), clock);
  auto text = std::make_shared<TextBuffer>();
  auto provider = rt::broadcast<pr::NormalizedProviderEvent>(16);
  const auto started = clock->wall_now();
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    // subscribe() is evaluated here, before the task first runs, so nothing sent below can come
    // before the subscription.
    auto forwarder = rt::spawn(forward_provider_events(provider.subscribe(), sink, text));
    // Long enough for the beats at 15 and 30 seconds and too short for the one at 45.
    co_await rt::sleep(40s);
    for (auto piece : {"Hel", "lo", "!"}) provider.send({pr::events::AssistantTextDelta{piece}});
    provider.send({pr::events::ReasoningSummaryDelta{"hmm"}});
    // Not meant for the platform: it appears nowhere among the expected events.
    provider.send({pr::events::QuotaUpdated{}});
    // Ends the forwarder. The text sent after it is neither forwarded nor kept, which is why the
    // buffer ends as "Hello!".
    provider.send({pr::events::TurnCompleted{}});
    provider.send({pr::events::AssistantTextDelta{"late"}});
    (void)co_await forwarder.join();
  }));
  std::vector<std::string> got;
  std::vector<std::chrono::seconds> beats;
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    for (;;) {
      // The test still holds the sink, so the channel does not close and a plain recv() would wait
      // forever once it is empty. The timer winning the race, index 1, means that everything has
      // been read.
      auto r = co_await rt::race(rx.recv(), rt::sleep(1ms));
      if (r.index() == 1 || !std::get<0>(r)) co_return;
      const auto& event = *std::get<0>(r);
      std::visit(
          [&](const auto& body) {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, pr::run_events::Heartbeat>) {
              got.push_back("heartbeat");
              // Measured from the event's own timestamp, which is set when the event is emitted,
              // so reading the channel later does not shift the beats.
              beats.push_back(std::chrono::duration_cast<std::chrono::seconds>(
                  base::text::to_time_point(event.emitted_at) - started));
            } else if constexpr (std::is_same_v<T, pr::run_events::AssistantDelta>) {
              got.push_back("text " + body.text);
            } else if constexpr (std::is_same_v<T, pr::run_events::ReasoningDelta>) {
              got.push_back("reasoning " + body.text);
            } else {
              got.push_back("other");
            }
          },
          event.body);
    }
  }));
  // The heartbeats come first because the text was sent only after 40 seconds. Each text piece
  // stays an event of its own.
  EXPECT_EQ(got, (std::vector<std::string>{"heartbeat", "heartbeat", "text Hel", "text lo", "text !", "reasoning hmm"}));
  EXPECT_EQ(beats, (std::vector<std::chrono::seconds>{15s, 30s}));
  EXPECT_EQ(runtime.block_on([&]() -> rt::Task<std::string> { co_return *co_await text->lock(); }).value(), "Hello!");
}

// A forwarder that can no longer reach the publisher still collects text. It notices the closed
// channel for good only when a heartbeat cannot be sent.
TEST_F(ModelRunsTest, AForwarderWithAClosedChannelKeepsTheTextAndEndsAtTheNextHeartbeat) {
  // The receiver is moved into a block that ends at once, which closes the channel before the
  // forwarder starts.
  auto [sink, rx] = mr::cloud_event_channel(run_uuid(71), clock);
  { auto gone = std::move(rx); }
  auto text = std::make_shared<TextBuffer>();
  auto provider = rt::broadcast<pr::NormalizedProviderEvent>(16);
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    const auto started = clock->elapsed();
    auto forwarder = rt::spawn(forward_provider_events(provider.subscribe(), sink, text));
    provider.send({pr::events::AssistantTextDelta{"kept"}});
    (void)co_await forwarder.join();
    // The text at the start also failed to go out, yet the task did not stop there. It ended with
    // the first heartbeat, after 15 seconds.
    EXPECT_EQ(clock->elapsed() - started, 15s);
    EXPECT_EQ(*co_await text->lock(), "kept");
  }));
}

// --- the control watcher ---

class WatcherTest : public ModelRunsTest {
 protected:
  // Runs poll_controls alone, with the cloud tools, the session slot and the two cancellation
  // tokens that a run would share with it. Keeping the user's cancel apart from the interrupt lets
  // the tests tell a cancelled run from a broken one.
  WatcherTest() {
    auto [s, r] = mr::cloud_event_channel(run, clock);
    sink.emplace(std::move(s));
    receiver.emplace(std::move(r));
    // One known tool, "lookup", so that a test can have calls waiting for a result from the
    // platform.
    tools = mr::make_cloud_tools(run, {pr::CloudToolDefinition{"lookup", "Looks up", json::Value(json::Object{})}},
                                 *sink, interrupt);
  }
  // The fixture keeps its own handles to the tokens, the slot and the end flag, and so sees what
  // the watcher does to them. Only the counter is given away, so its receiver closes when the
  // watcher ends.
  WatcherInputs inputs(rt::WatchSender<std::uint64_t> counter) {
    return WatcherInputs{client, "tok",     std::string(kSecret), run, tools, slot, user_cancel, interrupt, end,
                         std::move(counter), state->continuations};
  }
  std::string controls_route() const { return "POST /api/edge/personal-runs/" + run.to_string() + "/controls/poll"; }
  std::vector<std::string> poll_bodies() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests_to(controls_route())) out.push_back(r.body);
    return out;
  }
  // One tool result as the platform words it. It finds its call by call_id; the sequence only
  // places it among the controls.
  std::string tool_result(std::uint64_t sequence, std::string call_id) const {
    return fmt::format(R"({{"type":"tool_result","protocol_version":3,"run_id":"{}","sequence":{},)"
                       R"("created_at":"2026-12-19T08:00:00Z","call_id":"{}","content":"r","success":true,"images":[]}})",
                       run.to_string(), sequence, call_id);
  }
  std::string cancel(std::uint64_t sequence) const {
    return fmt::format(R"({{"type":"cancel","protocol_version":3,"run_id":"{}","sequence":{},)"
                       R"("created_at":"2026-12-19T08:00:00Z"}})",
                       run.to_string(), sequence);
  }

  Uuid run = run_uuid(80);
  std::optional<mr::CloudEventSink> sink;
  std::optional<rt::Receiver<pr::PersonalModelRunEvent>> receiver;
  rt::CancellationToken interrupt;
  rt::CancellationToken user_cancel;
  std::shared_ptr<EndFlag> end = std::make_shared<EndFlag>();
  std::shared_ptr<SessionSlot> slot = std::make_shared<SessionSlot>();
  // Hides the base fixture's member of the same name: within these tests "tools" means the run's
  // cloud tools and not the folders and context of ModelRunsTest.
  std::shared_ptr<mr::ModelRunCloudTools> tools;
};

TEST_F(WatcherTest, TheCursorFollowsEachControlAndTheWaitFollowsTheSession) {
  test_support::LogCapture log;
  // Results for two calls that nobody made. The batch also announces a next sequence of 9, well
  // past its last control at 5, so that the two can be told apart in the next poll.
  fake.queue_controls(run.to_string(), "{\"controls\":[" + tool_result(4, "x") + "," + tool_result(5, "y") +
                                           "],\"next_sequence\":9}");
  auto [counter, counted] = rt::watch<std::uint64_t>(0);
  // The receiver is copied into the lambda, which is mutable because waiting for a change alters
  // it.
  ASSERT_TRUE(runtime.block_on([&, counted = counted]() mutable -> rt::Task<void> {
    auto watching = inputs(std::move(counter));
    auto watcher = rt::spawn(poll_controls(std::move(watching)));
    // The polls before this point find the slot empty. Filling it only after changes of the
    // counter ensures that such polls were made.
    EXPECT_TRUE(co_await counted.changed());
    EXPECT_TRUE(co_await counted.changed());
    {
      // The lock is held for this block only, since the watcher looks into the same slot before
      // its next poll.
      auto filled = co_await slot->lock();
      *filled = std::make_shared<test_support::ScriptedSession>("ps-1", std::vector<json::Value>{});
    }
    while (counted.borrow() < 4) EXPECT_TRUE(co_await counted.changed());
    // Nothing in this test ends the run from the platform's side, so the interrupt is what stops
    // the watcher.
    interrupt.cancel();
    (void)co_await watcher.join();
  }));
  const auto bodies = poll_bodies();
  ASSERT_GE(bodies.size(), 4u);
  // Before any control the cursor is -1. Afterwards it is 5, the sequence of the last control, and
  // neither the announced 9 nor 8. The wait is 1 second while there is no session and 25 once the
  // slot is filled.
  EXPECT_EQ(bodies[0], R"({"after_sequence":-1,"wait_seconds":1})");
  EXPECT_EQ(bodies[1], R"({"after_sequence":5,"wait_seconds":1})");
  EXPECT_EQ(bodies.back(), R"({"after_sequence":5,"wait_seconds":25})");
  const auto text = log.text();
  // A result without a waiting call is logged and passed over. The second of the pair is still
  // handled, and neither token nor the end flag is affected by it.
  EXPECT_NE(text.find("ignored stale personal model control: SessionNotFound: tool call x is no longer pending"),
            std::string::npos);
  EXPECT_NE(text.find("tool call y is no longer pending"), std::string::npos);
  EXPECT_FALSE(user_cancel.is_cancelled());
  EXPECT_EQ(end->ended, 0u);
}

// Controls in one batch are all applied, even those after a cancel. The watcher stops only after
// the batch, without polling again.
TEST_F(WatcherTest, ACancelFollowedByAToolResultAppliesBothThenStops) {
  test_support::LogCapture log;
  auto [counter, counted] = rt::watch<std::uint64_t>(0);
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto call = rt::spawn(mr::check_tool_call(tools, "c1", "lookup", json::Value(json::Object{})));
    // Gives the call time to enter itself as pending. Without that, its result could arrive first
    // and be dropped as stale.
    co_await rt::sleep(1ms);
    // The cancel is placed before the result on purpose: stopping at the cancel would leave the
    // call without its answer.
    fake.queue_controls(run.to_string(), "{\"controls\":[" + cancel(2) + "," + tool_result(3, "c1") + "],\"next_sequence\":4}");
    auto watching = inputs(std::move(counter));
    (void)co_await poll_controls(std::move(watching));
    // The call wakes to both its result and the cancelled run; either may win.
    auto result = co_await call.join();
    // GoogleTest's own ASSERT macros use a plain return, which a coroutine does not allow; hence
    // the CO_ variant.
    CO_ASSERT_TRUE(result.has_value());
    if (*result) {
      EXPECT_EQ((*result)->content, "r");
    } else {
      EXPECT_EQ(result->error().message, "the model turn ended before its tool result arrived");
    }
  }));
  // The tool result found its call: applied, not refused.
  EXPECT_EQ(log.text().find("ignored stale personal model control"), std::string::npos);
  EXPECT_EQ(tools->pending_count(), 0u);
  EXPECT_TRUE(user_cancel.is_cancelled());
  EXPECT_TRUE(interrupt.is_cancelled());  // the cancel's own application
  // One poll was counted, and the closed receiver shows that the watcher dropped its sender when
  // it returned.
  EXPECT_EQ(counted.borrow(), 1u);
  EXPECT_TRUE(counted.is_closed());
  EXPECT_EQ(poll_bodies().size(), 1u);
}

// Unlike a post, a refused control poll is not tried again: one 401 ends the watcher, interrupts
// the run and wakes the calls that wait for results.
TEST_F(WatcherTest, AFailedPollInterruptsTheRunAndEndsWaitingCalls) {
  test_support::LogCapture log;
  fake.script(controls_route(), status(401));
  end->give_up();  // the publisher was first: the count stays at one
  auto [counter, counted] = rt::watch<std::uint64_t>(0);
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    std::vector<rt::JoinHandle<std::expected<mr::CloudToolResult, pr::ProviderFailure>>> calls;
    // Three calls, so that the wake-up is seen to reach every waiting one and not just the first.
    for (auto id : {"a", "b", "c"}) calls.push_back(rt::spawn(mr::check_tool_call(tools, id, "lookup", json::Value(json::Object{}))));
    co_await rt::sleep(1ms);
    auto watching = inputs(std::move(counter));
    (void)co_await poll_controls(std::move(watching));
    for (auto& call : calls) {
      auto r = co_await call.join();
      CO_ASSERT_TRUE(r && !*r);
      EXPECT_EQ(r->error().message, "the model turn ended before its tool result arrived");
    }
  }));
  EXPECT_TRUE(interrupt.is_cancelled());
  // The user did not cancel anything. Setting this token as well would make the run end as
  // "cancelled by the user".
  EXPECT_FALSE(user_cancel.is_cancelled());
  EXPECT_EQ(end->ended, 1u);
  EXPECT_TRUE(counted.is_closed());
  EXPECT_NE(log.text().find("personal model control poll failed: velmor platform error: poll personal model controls: "
                            "session expired \u2014 sign in again"),
            std::string::npos);
}

// --- execution, on its own ---

class ExecutionTest : public ModelRunsTest {
 public:
  // Sets up execute_run with the test in the place of both watcher and publisher: sending on the
  // counter says that a control poll was finished, sending on the delivery watch says that an
  // event was delivered. The members are public because the cases below reach them through a
  // reference to this base, which protected access would not allow.
  ExecutionTest() {
    auto [s, r] = mr::cloud_event_channel(d.run_id, clock);
    sink.emplace(std::move(s));
    receiver.emplace(std::move(r));
    auto [bundle, sender] = new_control_bundle(run_token, std::nullopt);
    controls.emplace(std::move(bundle));
    counter.emplace(std::move(sender));
    auto [tx, rx] = rt::watch<DeliveryWatch>(std::nullopt);
    delivered_tx.emplace(std::move(tx));
    delivered.emplace(std::move(rx));
    tools = mr::make_cloud_tools(d.run_id, {}, *sink, run_token);
  }
  rt::JoinHandle<std::expected<ExecutionResult, pr::ProviderFailure>> start() {
    // The run gets copies of the control bundle and the delivery receiver, while the senders stay
    // with the fixture. Dropping a sender is thus how a test makes the watcher or the publisher
    // disappear.
    ExecutionInputs inputs{connection, *controls, state, std::make_shared<const rr::PersonalModelRunDispatch>(d),
                           run_token,  slot,      tools, nullptr, std::string(kNodeText), *sink, *delivered};
    return rt::spawn(execute_run(std::move(inputs)));
  }

  // Built after the base fixture, whose connection id it takes over.
  rr::PersonalModelRunDispatch d = dispatch(90);
  rt::CancellationToken run_token;
  std::optional<mr::CloudEventSink> sink;
  std::optional<rt::Receiver<pr::PersonalModelRunEvent>> receiver;
  std::optional<ControlBundle> controls;
  std::optional<rt::WatchSender<std::uint64_t>> counter;
  std::optional<rt::WatchSender<DeliveryWatch>> delivered_tx;
  std::optional<rt::WatchReceiver<DeliveryWatch>> delivered;
  std::shared_ptr<SessionSlot> slot = std::make_shared<SessionSlot>();
  std::shared_ptr<mr::ModelRunCloudTools> tools;
};

// The order of a run's start: first one finished control poll, then the session, then the delivery
// of "accepted", and only then the prompt.
TEST_F(ExecutionTest, ThePromptWaitsForAcceptedAndASilentForwarderIsAbortedAfterFiveSeconds) {
  // There is no turn_completed, so the forwarder is never told that the stream is over and goes on
  // listening after the runtime has ended.
  codex->script = script({R"({"emit":{"event":"assistant_text_delta","text":"partial"}})", R"({"end":"completed"})"});
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto run = start();
    co_await rt::sleep(1s);
    EXPECT_TRUE(codex->sessions.empty());  // still waiting for one more control poll
    // The count only has to move on from its initial 0. This is what lets a cancel that was queued
    // in advance stop a run before it starts a session.
    counter->send(1);
    co_await rt::sleep(1s);
    CO_ASSERT_TRUE(codex->sessions.size() == 1u);
    EXPECT_TRUE(codex->sessions[0]->prompts.empty());  // "accepted" not delivered yet
    // 0 is the sequence of "accepted", the first event of a run.
    delivered_tx->send(0);
    const auto sent = clock->elapsed();
    auto done = co_await run.join();
    CO_ASSERT_TRUE(done && *done);
    // The scripted turn takes no virtual time, so the whole 5 seconds are the wait for the
    // forwarder. The text it had collected by then still becomes the final text.
    EXPECT_EQ(clock->elapsed() - sent, 5s);
    EXPECT_EQ((*done)->final_text, "partial");
    EXPECT_EQ((*done)->provider_session_id, "ps-1");
    EXPECT_EQ(codex->sessions[0]->prompts.size(), 1u);
  }));
}

// Each wait of a starting run names its own cause of failure, and the user's cancel outranks the
// interrupt.
TEST_F(ExecutionTest, ItsWaitsEndWithTheirOwnFailures) {
  struct Case {
    std::string name;
    std::function<void(ExecutionTest&)> act;  // once the run waits for its control poll
    std::string display;
  };
  // In "both" the interrupt comes first, and the message still speaks of the user. Resetting an
  // optional drops the sender and closes its watch. The last case first sends 1, because without a
  // finished control poll the run would not get as far as waiting for "accepted".
  const std::vector<Case> cases = {
      {"user cancel before any session", [](ExecutionTest& t) { t.controls->user_cancel.cancel(); },
       "TurnCancelled: personal model run was cancelled by the user"},
      {"interrupt", [](ExecutionTest& t) { t.run_token.cancel(); }, "WorkspaceOffline: personal model run was interrupted"},
      {"both", [](ExecutionTest& t) { t.run_token.cancel(); t.controls->user_cancel.cancel(); },
       "TurnCancelled: personal model run was cancelled by the user"},
      {"watcher gone", [](ExecutionTest& t) { t.counter.reset(); }, "WorkspaceOffline: personal model control watcher stopped"},
      {"publisher gone before accepted", [](ExecutionTest& t) { t.counter->send(1); t.delivered_tx.reset(); },
       "WorkspaceOffline: personal model event publisher stopped before Accepted was acknowledged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutionTest* self = this;
    // Earlier cases cancelled the token and dropped senders, so each case gets a new token, bundle
    // and delivery watch.
    auto [bundle, sender] = new_control_bundle(run_token = rt::CancellationToken(), std::nullopt);
    controls.emplace(std::move(bundle));
    counter.emplace(std::move(sender));
    auto [tx, rx] = rt::watch<DeliveryWatch>(std::nullopt);
    delivered_tx.emplace(std::move(tx));
    delivered.emplace(std::move(rx));
    ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
      auto run = start();
      // Lets the run reach its first wait before the case acts on it.
      co_await rt::sleep(1s);
      c.act(*self);
      auto done = co_await run.join();
      CO_ASSERT_TRUE(done && !*done);
      EXPECT_EQ(done->error().display(), c.display);
    }));
  }
}

// --- the poller ---

class PollerTest : public ModelRunsTest {
 protected:
  // Runs the poller until `until` holds, looked at every 5 ms of real time, then shuts it down. The wait for
  // the ticks does not keep the runtime busy, so the virtual clock jumps over the poller's own waits.
  void run_poller(const std::function<bool()>& until) { run_poller(until, [] { return false; }, {}); }
  // The same, and once `when` holds, `change` edits the configuration under its lock while the poller runs.
  void run_poller(const std::function<bool()>& until, const std::function<bool()>& when,
                  const std::function<void(edge::config::NodeConfig&)>& change) {
    auto [tick, ticks] = rt::unbounded_channel<int>();
    std::atomic<bool> done{false};
    // An ordinary thread and an unbounded channel, so that the ticks follow real time and a send
    // never has to wait. The flag is captured by reference, so the thread has to be joined before
    // this function returns.
    std::thread ticker([&done, tick = std::move(tick)] {
      while (!done) {
        std::this_thread::sleep_for(5ms);
        (void)tick.send(0);
      }
    });
    // EXPECT on purpose: an ASSERT would return past the join, and destroying a thread that is
    // still joinable terminates the program.
    EXPECT_TRUE(runtime.block_on([&, ticks = std::move(ticks)]() mutable -> rt::Task<void> {
      auto poller = rt::spawn(poll_loop(app));
      bool changed = false;
      // The condition is tested before each wait, so one that already holds stops the poller
      // without a tick.
      while (!until()) {
        if (!changed && when()) {
          // The lock ends with this block, before the next wait, so the poller can read the
          // changed settings. The flag keeps the edit to a single time.
          auto config = co_await state->config.lock();
          change(config->current);
          changed = true;
        }
        (void)co_await ticks.recv();
      }
      // A cancelled token stays cancelled. A test that runs the poller a second time has to put a
      // new one into the state first.
      state->shutdown.cancel();
      (void)co_await poller.join();
    }));
    done = true;
    ticker.join();
  }
  std::vector<RecordedPoll> polls() const {
    std::vector<RecordedPoll> out;
    for (const auto& r : fake.requests()) {
      // Compares only the start of the target, so polls count whatever their query is. Polls for a
      // different node key are left out.
      if (r.method == "POST" && r.target.starts_with(poll_path())) out.push_back({r.target, r.body});
    }
    return out;
  }
  // The queue's wrapper around a run. The run is written by the same JSON code that reads it on
  // the node's side.
  std::string entry(const rr::PersonalModelRunDispatch& d) const {
    return R"({"queue_id":"q","run":)" + *json::write(d) + "}";
  }
  // The exact target with its query. Scripted replies need it in this order, since they are
  // matched by the whole text.
  static std::string poll_target() {
    return poll_path() + "?supports_agent_lineage=true&supports_delegation_lineage=true&supports_input_context=true";
  }
};

// A run id that arrives again while its task is in flight is passed over; once the task is done,
// the same id starts a new one.
TEST_F(PollerTest, PollsWithTheCursorAndStartsOneTaskPerRunInFlight) {
  // Refused by the Send rules: each task posts one "failed" event, at sequence 0.
  auto d = dispatch(100);
  d.send_intent.version = 2;
  const auto run = d.run_id.to_string();
  // The same run twice in one batch. Two tasks would post two events, and the check for exactly
  // one event below would be missed.
  fake.queue_runs(std::string(kNodeText), "[" + entry(d) + "," + entry(d) + "]", "17-3");
  bool queued_again = false;
  run_poller([&] {
    const auto posted = fake.posted_events(run).size();
    if (posted == 1 && !queued_again) {
      std::this_thread::sleep_for(50ms);  // the task leaves the in-flight set after its event
      fake.queue_runs(std::string(kNodeText), "[" + entry(d) + "]", "17-4");
      queued_again = true;
    }
    // Waits for the event of the run that was queued again, which proves that the id was free by
    // then.
    return posted == 2;
  });
  const auto sent = polls();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, poll_target());
  // The first poll starts from "0-0"; the next one repeats the cursor that came with the batch,
  // although both its entries were for a run that was refused.
  EXPECT_EQ(sent[0].body, R"({"cursor":"0-0","wait_seconds":25})");
  EXPECT_EQ(sent[1].body, R"({"cursor":"17-3","wait_seconds":25})");
  const auto posted = events(d.run_id);
  // Both are at sequence 0, because each task numbers its events from the start.
  ASSERT_EQ(types(posted), (std::vector<std::string>{"failed", "failed"}));
  EXPECT_EQ(posted[1].find("sequence")->as_u64(), 0u);
  // One registration for the whole time, with a valid proof.
  const auto registrations = fake.registrations();
  ASSERT_EQ(registrations.size(), 2u);  // the fixture's own, then the poller's
  EXPECT_TRUE(registrations[1].proof_valid);
}

// The cursor belongs to one pair of base URL and node key. When either changes while the poller
// runs, it begins again at "0-0" and registers before it polls under the new identity.
TEST_F(PollerTest, AnotherBaseUrlOrNodeKeyStartsAtTheFirstCursorAndRegistersAgain) {
  FakePlatform other;
  other.add_session("tok", fmt::format(R"({{"id":"{}","email":"a@example.com","name":"Ana"}})", kUserText));
  other.set_empty_poll_hold(20ms);
  const std::string other_node = "6b2c3d4e-5f60-4b7c-9d8e-9f0a1b2c3d4e";
  struct Case {
    std::string name;
    FakePlatform* platform;
    std::string node_key;
  };
  const Case cases[] = {{"another node key", &fake, other_node}, {"another base URL", &other, std::string(kNodeText)}};
  const auto poll_route = [](const std::string& node) { return "POST /api/edge/nodes/" + node + "/personal-runs/poll?"
                                                               "supports_agent_lineage=true&supports_delegation_lineage=true"
                                                               "&supports_input_context=true"; };
  const auto bodies = [](const FakePlatform& platform, const std::string& route) {
    std::vector<std::string> out;
    for (const auto& r : platform.requests_to(route)) out.push_back(r.body);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case ended its poller by cancelling this token, and a poller started on it
    // would stop at once.
    state->shutdown = rt::CancellationToken();
    // The fake platform keeps the requests of earlier cases, so this case's polls are found from
    // this offset on.
    const auto before = bodies(fake, poll_route(std::string(kNodeText))).size();
    const auto registered = c.platform->registrations().size();
    // A batch without runs that still moves the cursor. It gives the old identity a cursor other
    // than the first, which the new one must not inherit.
    fake.queue_runs(std::string(kNodeText), "[]", "5-1");
    // The settings change only after two polls under the old identity, one with the first cursor
    // and one with the carried one. The poller is stopped at the first poll under the new
    // identity.
    run_poller([&] { return !c.platform->requests_to(poll_route(c.node_key)).empty(); },
               [&] { return bodies(fake, poll_route(std::string(kNodeText))).size() >= before + 2; },
               [&](edge::config::NodeConfig& config) {
                 config.settings.velmor_base_url = c.platform->base_url();
                 config.settings.node_key = c.node_key;
               });
    const auto old_bodies = bodies(fake, poll_route(std::string(kNodeText)));
    ASSERT_GE(old_bodies.size(), before + 2);
    EXPECT_EQ(old_bodies[before], R"({"cursor":"0-0","wait_seconds":25})");
    EXPECT_EQ(old_bodies[before + 1], R"({"cursor":"5-1","wait_seconds":25})");  // carried
    // at() throws when no poll was recorded, where an index would read past the end.
    EXPECT_EQ(bodies(*c.platform, poll_route(c.node_key)).at(0), R"({"cursor":"0-0","wait_seconds":25})");
    // Registered again, under the new identity, before that poll.
    const auto registrations = c.platform->registrations();
    ASSERT_GT(registrations.size(), registered);
    EXPECT_TRUE(registrations.back().proof_valid);
    // The node key in the body shows that the latest registration was made for the new identity
    // and not repeated for the old one.
    EXPECT_NE(registrations.back().body.find(c.node_key), std::string::npos) << registrations.back().body;

    // Puts the original identity back, because the next case starts from it. The configuration is
    // guarded by an asynchronous lock, hence the small coroutine.
    ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
      auto config = co_await state->config.lock();
      config->current.settings.velmor_base_url = fake.base_url();
      config->current.settings.node_key = std::string(kNodeText);
    }));
  }
}

// Any failed poll doubles the wait, be it a refused session, a server error or an unreadable
// answer, and is followed by a new registration.
TEST_F(PollerTest, FailedPollsBackOffDoublingAndRegisterAgain) {
  test_support::LogCapture log;
  const auto target = "POST " + poll_target();
  fake.script(target, status(401));
  fake.script(target, status(500));
  fake.script(target, status(500));
  // A success by its status, but the empty object holds no batch, so it counts as the fourth
  // failure.
  fake.script(target, status(200));  // no batch: bad json
  const auto started = clock->elapsed();
  // Four failed polls and two good ones. The second good one makes sure that the fifth had been
  // dealt with before the log is read.
  run_poller([&] { return polls().size() >= 6; });
  const auto text = log.text();
  EXPECT_NE(text.find("personal model-run poll failed: velmor platform error: poll personal model runs: session "
                      "expired \u2014 sign in to Velmor again; backing off 1s"),
            std::string::npos);
  EXPECT_NE(text.find("poll personal model runs: unexpected status 500 Internal Server Error; backing off 2s"),
            std::string::npos);
  EXPECT_NE(text.find("; backing off 4s"), std::string::npos);
  EXPECT_NE(text.find("poll personal model runs: bad json: "), std::string::npos);
  EXPECT_NE(text.find("; backing off 8s"), std::string::npos);
  EXPECT_EQ(text.find("backing off 16s"), std::string::npos);  // the fifth poll succeeded
  // The four waits add up: 1 + 2 + 4 + 8 = 15 seconds of virtual time.
  EXPECT_GE(clock->elapsed() - started, 15s);
  // Every failed poll is followed by a new registration.
  EXPECT_EQ(fake.registrations().size(), 1u + 5u);
}

TEST_F(PollerTest, SignedOutItWaitsTenSecondsWithoutLogging) {
  test_support::LogCapture log;
  ASSERT_TRUE(credentials->remove(edge::secrets::session_name));
  const auto started = clock->elapsed();
  // A minute on the virtual clock, which moves on only while the poller is waiting. Its passing
  // shows that the signed-out poller sleeps instead of spinning.
  run_poller([&] { return clock->elapsed() - started >= 60s; });
  // Without a session there is nothing to poll with, so the platform hears nothing and the log
  // stays free of repeated complaints.
  EXPECT_TRUE(polls().empty());
  EXPECT_EQ(log.text().find("personal model runs:"), std::string::npos);
}

// The wait after a failure ends with the shutdown token and is not slept through. The wait also
// stops doubling at 60 seconds.
TEST_F(PollerTest, ShutdownEndsALongBackOffAtOnce) {
  const auto target = "POST " + poll_target();
  for (int i = 0; i < 8; ++i) fake.script(target, status(500));
  const auto started = clock->elapsed();
  // Without run_poller here, because the shutdown has to come at an exact moment of virtual time
  // and not at a tick of real time.
  ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
    auto poller = rt::spawn(poll_loop(app));
    // The eighth failure, at 1 + 2 + 4 + 8 + 16 + 32 + 60 = 123 s, waits 60 s more.
    co_await rt::sleep(130s);
    state->shutdown.cancel();
    (void)co_await poller.join();
  }));
  // Exactly the moment of the cancel. Sleeping to the end of the last wait would give 183 seconds
  // and a ninth poll.
  EXPECT_EQ(clock->elapsed() - started, 130s);
  EXPECT_EQ(polls().size(), 8u);
}

// --- the real Codex CLI ---

const fs::path kDesktopExe = fs::path(VELMOR_BINARY_DIR) / "velmor-desktop";

// The pinned Codex CLI installed as the current codex runtime of `homes`, its model provider `provider` as a
// loopback Responses stand-in.
void install_codex_cli(const pr::store::RuntimeHomes& homes, test_support::FakeHttpServer& provider) {
  // The folder's name and the version recorded below have to agree, since the runtime is found
  // through the recorded one. Change both together.
  const auto folder = pr::codex_runtime::version_folder(homes, "0.147.0");
  fs::create_directories(folder);
  fs::create_directory_symlink(fs::path(VELMOR_SOURCE_DIR) / "tests/support/codex-cli/node_modules",
                               folder / "node_modules");
  // A failed ASSERT leaves only this helper; the test that called it goes on and fails later for
  // want of a runtime.
  ASSERT_TRUE(pr::codex_runtime::write_current_version(homes, pr::RuntimeVersion{0, 147, 0}));
  test_support::answer_as_responses_api(provider);
  const auto codex_home = homes.root() / "codex/home";
  fs::create_directories(codex_home);
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // CLI is started. The provider's URL is known only at run time, which is why the file is written
  // here and not kept as a fixture.
  std::ofstream(codex_home / "config.toml") << "model_provider = \"loopback\"\n\n[model_providers.loopback]\n"
                                            << "name = \"loopback\"\nbase_url = \"" << provider.url("/v1") << "\"\n"
                                            << "wire_api = \"responses\"\n";
}

// The pinned Codex CLI as the codex runtime, its model provider a loopback Responses stand-in. Its homes live in
// the build tree: the tool refuses to create its helpers below a temporary folder.
TEST_F(PollerTest, AQueuedRunOnTheRealCodexCli) {
  // 2 means that the tool could not be fetched, which skips the test. Any other value except 0 is
  // a broken installation and fails it.
  const int installed = test_support::codex_cli_install_status();
  if (installed == 2) GTEST_SKIP() << "npm cannot reach the registry, so the Codex CLI is not installed";
  ASSERT_EQ(installed, 0) << "tests/steps/16-codex-cli.sh failed";
  const auto root = fs::path(VELMOR_BINARY_DIR) / "model-runs-codex-test";
  // The folder lies in the build tree and outlives a test run, so what an earlier run left is
  // cleared first.
  fs::remove_all(root);
  const pr::store::RuntimeHomes homes(root / "runtimes");
  test_support::FakeHttpServer provider;
  install_codex_cli(homes, provider);
  fs::create_directories(root / "user-home/.codex");
  // Keeps the CLI away from the developer's own home folder. The variable gets its old value back
  // when the test ends.
  test_support::ScopedEnv home_env("HOME", (root / "user-home").c_str());
  pr::codex::CodexDriver::Options options;
  options.homes = homes;
  options.client_version = "0.3.0";
  options.registry_url = "http://127.0.0.1:9";  // nothing may be fetched
  auto driver = std::make_shared<pr::codex::CodexDriver>(std::move(options));
  // Replaces the scripted runtimes by the real driver. The store is the fixture's own, so the
  // dispatch's connection is still found.
  state->personal_runtimes = std::make_shared<pr::PersonalRuntimeManager>(pr::PersonalRuntimeManager::Options{
      .runtime_root = homes.root(), .store = store, .runtimes = {driver}, .clock = clock});

  edge::llm::ModelMessage system;
  system.role = edge::llm::MessageRole::system;
  system.content = edge::llm::MessageContent(std::string("Answer in two words."));
  auto d = dispatch(120, {system});
  fake.queue_runs(std::string(kNodeText), "[" + entry(d) + "]", "1-0");
  // Ends at "failed" as well, so that a broken run shows its events in the checks below and does
  // not wait for a "completed" that never comes.
  run_poller([&] {
    const auto posted = fake.posted_events(d.run_id.to_string());
    return !posted.empty() && (posted.back().find(R"("type":"completed")") != std::string::npos ||
                               posted.back().find(R"("type":"failed")") != std::string::npos);
  });
  (void)runtime.block_on(state->personal_runtimes->shutdown());

  const auto posted = events(d.run_id);
  // The second delta is " there" with its leading space, so two spaces follow the type. The final
  // text joins the pieces without adding anything.
  EXPECT_EQ(lines(posted), (std::vector<std::string>{"accepted", "assistant_delta Hello", "assistant_delta  there",
                                            "completed Hello there"}));
  EXPECT_EQ(fake.requests_to(events_route(d.run_id)).size(), 4u);  // one post each
  for (std::size_t i = 0; i < posted.size(); ++i) EXPECT_EQ(posted[i].find("sequence")->as_u64(), i);
  ASSERT_FALSE(posted.empty());
  EXPECT_FALSE(posted[0].find("context_reset")->as_bool());
  EXPECT_EQ(json::to_string(posted[0]).find("context_reset_reason"), std::string::npos);

  ASSERT_GE(provider.request_count(), 1u);
  // The turn's input: the system message as a developer item, the prompt in the user's items, apart.
  auto request = json::parse(provider.requests().back().body);
  ASSERT_TRUE(request && request->find("input"));
  // Both are filled from the last request the model provider received, which holds the whole input
  // of the turn.
  std::string developer, user_input;
  for (const auto& item : request->find("input")->as_array()) {
    const auto* role = item.find("role");
    const auto* content = item.find("content");
    // Items without a role or content are no messages and are passed over.
    if (!role || !content) continue;
    (role->as_string() == "developer" ? developer : user_input) += json::to_string(*content);
  }
  EXPECT_NE(developer.find("Answer in two words."), std::string::npos);
  // The instructions must not appear a second time in the user's part, where they would count as
  // something the user said.
  EXPECT_EQ(user_input.find("Answer in two words."), std::string::npos);
  EXPECT_NE(user_input.find("Use the following JSON as the complete Velmor conversation"), std::string::npos);
  EXPECT_NE(user_input.find("velmor_conversation_json>"), std::string::npos);
  EXPECT_NE(user_input.find("Say hello"), std::string::npos);
}

// Once through the executable: the headless desktop on folders of its own, signed in as a sign-in leaves it,
// with the real Codex CLI installed and a connected codex connection. Its poller registers this node and takes
// the queued run, which goes through to "completed". Proxy settings keep every https request in the loopback:
// the Codex update check and the update feed reach nothing.
TEST_F(PollerTest, AQueuedRunThroughTheDesktopExecutable) {
  const int installed = test_support::codex_cli_install_status();
  if (installed == 2) GTEST_SKIP() << "npm cannot reach the registry, so the Codex CLI is not installed";
  ASSERT_EQ(installed, 0) << "tests/steps/16-codex-cli.sh failed";
  ASSERT_TRUE(fs::exists(kDesktopExe)) << kDesktopExe << " is not built";
  // In the build tree: the Codex CLI refuses to create its helpers below a temporary folder.
  const auto root = fs::path(VELMOR_BINARY_DIR) / "model-runs-desktop-test";
  fs::remove_all(root);
  const auto home = root / "home";
  const auto folder = root / "config/velmor-edge";
  fs::create_directories(home / ".codex");
  fs::create_directories(root / "run");
  // The XDG rules want the runtime folder to be accessible to its owner alone.
  fs::permissions(root / "run", fs::perms::owner_all);

  // RuntimeHomes::create() below works out its folder in this process. With the same XDG_DATA_HOME
  // that the child gets, the CLI is installed where the child will look for it.
  test_support::ScopedEnv data_env("XDG_DATA_HOME", (root / "data").c_str());
  auto homes = pr::store::RuntimeHomes::create();
  ASSERT_TRUE(homes);
  test_support::FakeHttpServer provider;
  install_codex_cli(*homes, provider);

  edge::config::NodeConfig config;
  config.settings.velmor_base_url = fake.base_url();
  config.settings.node_key = std::string(kNodeText);
  const edge::config::EdgePaths paths{folder, folder};
  ASSERT_TRUE(paths.ensure_dirs());
  ASSERT_TRUE(config.save(paths));
  // The same kind of store and the same fallback file that a sign-in leaves behind, so the child
  // finds its session without a system keyring.
  auto signed_in = std::make_shared<edge::secrets::CredentialSecretStore>(
      std::make_shared<platform::credentials::FileBackend>(folder / platform::credentials::fallback_file_name));
  ASSERT_TRUE(signed_in->set(edge::secrets::session_name, "tok"));
  auto runtimes = pr::PersonalRuntimeStore::open(folder, signed_in);
  ASSERT_TRUE(runtimes);
  // The child cannot see the fixture's store, so it needs a connection in its own folder. The
  // dispatch below has to name this one.
  auto codex_connection = pr::ProviderConnection::create(pr::PersonalProvider::codex, std::string(kUserText),
                                                         std::string(kNodeText));
  codex_connection.status = pr::ConnectionStatus::connected;
  ASSERT_TRUE((*runtimes)->put(codex_connection));

  auto d = dispatch(150);
  d.connection_id = codex_connection.id;
  const auto run = d.run_id.to_string();
  fake.queue_runs(std::string(kNodeText), "[" + entry(d) + "]", "1-0");
  // The fixture has registered the node already; only what comes on top of it belongs to the
  // child.
  const auto registered_before = fake.registrations().size();

  // The variables are only seen while the child starts, so their texts live here.
  std::vector<std::pair<std::string, std::string>> env = {
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      {"XDG_DATA_HOME", (root / "data").string()},
      {"XDG_RUNTIME_DIR", (root / "run").string()},
      {"VELMOR_SHELL", "headless"},
      {"VELMOR_LOG", "info"},
      {"https_proxy", "http://127.0.0.1:9"},
      {"no_proxy", "127.0.0.1"},
  };
  // The child gets the list built here as its environment, so a sanitizer build's options have to
  // be passed on by hand or the child would run with the defaults.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.emplace_back(name, value);
  }
  platform::process::Command command;
  command.program = kDesktopExe.string();
  command.env.emplace();
  for (const auto& [name, value] : env) command.env->push_back({name, value});
  command.stdin_stream = platform::process::Stdio::null();
  command.stdout_stream = platform::process::Stdio::null();
  command.stderr_stream = platform::process::Stdio::inherit();
  command.contain_descendants = true;
  auto desktop = platform::process::Child::spawn(command);
  ASSERT_TRUE(desktop);
  // Read when called and not now, so that a failure message shows the log as it stands at that
  // moment.
  const auto log = [&] { return base::fs::read_file(folder / "desktop.log").value_or("(no desktop.log)"); };
  // Remembered and not asserted yet: the child has to be stopped first, and its log is then
  // complete when the result is checked.
  const bool ended = test_support::eventually(
      [&] {
        const auto posted = fake.posted_events(run);
        return !posted.empty() && (posted.back().find(R"("type":"completed")") != std::string::npos ||
                                   posted.back().find(R"("type":"failed")") != std::string::npos);
      },
      90s);
  // An ordinary termination request. The exit code 0 below shows that the desktop took it as a
  // regular shutdown and was not killed by it.
  ASSERT_EQ(::kill(desktop->pid(), SIGTERM), 0);
  ASSERT_TRUE(test_support::eventually([&] { return desktop->try_wait().has_value(); }, 60s)) << log();
  EXPECT_EQ(desktop->try_wait()->code, 0) << log();
  ASSERT_TRUE(ended) << log();

  // The poller registers once; the desktop's dispatch loop registers again before each of its task polls (the
  // last one perhaps cut short by the exit).
  const auto registrations = fake.registrations();
  const auto task_polls = fake.requests_to("POST /api/edge/nodes/" + std::string(kNodeText) + "/tasks/poll").size();
  // One registration by the poller and one per task poll, with room for one whose poll was cut
  // off. With 3 task polls the child has made 4 or 5.
  ASSERT_GE(registrations.size(), registered_before + 1 + task_polls);
  ASSERT_LE(registrations.size(), registered_before + 2 + task_polls);
  for (const auto& registration : registrations) EXPECT_TRUE(registration.proof_valid);
  // The requests at the route and the registrations the fake platform recorded agree, so none was
  // turned away.
  EXPECT_EQ(fake.requests_to("PUT /api/edge/nodes/me").size(), registrations.size());
  const auto sent = polls();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].target, poll_target());
  EXPECT_EQ(sent[0].body, R"({"cursor":"0-0","wait_seconds":25})");
  EXPECT_EQ(lines(events(d.run_id)), (std::vector<std::string>{"accepted", "assistant_delta Hello", "assistant_delta  there",
                                            "completed Hello there"}))
      << log();
  // The child's configuration maps no workspace for this conversation, so the run made one under
  // the home folder, named after the conversation id.
  EXPECT_TRUE(fs::is_directory(home / "Velmor" / folder_name(d.conversation_id)));
  // Not reached when an ASSERT stopped the test. The folder then stays until the next run clears
  // it.
  fs::remove_all(root);
}

// --- the ACP SDK's agent as grok ---

const fs::path kAcpSdk = fs::path(VELMOR_SOURCE_DIR) / "tests/support/acp-sdk";

// Two usual folders are tried first; the bare name leaves the search to PATH.
std::string node_program() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    if (fs::exists(fs::path(dir) / "node")) return (fs::path(dir) / "node").string();
  }
  return "node";
}

// The SDK's agent as the program `command` in `bin`, playing `scenario`.
void install_acp_agent(const fs::path& bin, const std::string& command, const json::Value& scenario) {
  // A small shell script acts as the program. exec lets node take the shell's place, so it
  // receives signals and the pipes directly, and "$@" passes on the driver's arguments. The paths
  // are put in unquoted and therefore must not contain spaces. The scenario's name includes the
  // command, so two agents can share a folder.
  const auto scenario_path = bin / (command + "-scenario.json");
  std::ofstream(scenario_path) << json::to_string(scenario);
  std::ofstream(bin / command) << "#!/bin/sh\nexec " << node_program() << " " << (kAcpSdk / "agent.mjs").string() << " "
                               << scenario_path.string() << " \"$@\"\n";
  // A file written through a stream is not executable, and the driver could not start it without
  // this.
  fs::permissions(bin / command, fs::perms::owner_all);
}

// The official SDK's agent side, on PATH as `grok`: its instructions in session/new, the Send's image in
// session/prompt, its message and thought chunks streamed, and its file requests held to the run's grants (the
// prompt spill folder readable, not writable).
TEST_F(ModelRunsTest, AGrokRunOnTheAcpSdkAgent) {
  if (!fs::exists(kAcpSdk / "node_modules/@agentclientprotocol/sdk/package.json")) {
    GTEST_SKIP() << "the ACP SDK is not installed: tests/steps/15-sdk-shapes.sh could not reach npm";
  }
  const auto bin = tools.dir / "bin";
  const auto log_path = tools.dir / "agent.log";
  fs::create_directories(bin);
  const pr::store::RuntimeHomes homes(tools.dir / "runtimes");
  // The folder is derived from the workspace in the same way as the runtime's own, so the run's
  // grants cover it. Any other place would make the read below fail.
  const auto spill = edge::tools::fs_tools::runtime_session_folder(pr::store::runtime_home(homes, pr::PersonalProvider::grok),
                                                                  "sessions", workspace);
  ASSERT_TRUE(spill);
  fs::create_directories(*spill);
  std::ofstream(*spill / "prompt.txt") << "spilled prompt";
  // Four steps: a message piece, a thought, a read of the spilled prompt and a write to that same
  // file. Using one path for both shows that the grant allows reading alone.
  const auto scenario = json::Value(json::Object{
      {"log", log_path.string()},
      {"initialize", *json::parse(R"({"protocolVersion":1,"agentCapabilities":{"promptCapabilities":{"image":true}}})")},
      {"prompt",
       *json::parse(R"({"steps":[)"
                    R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi"}}},)"
                    R"({"update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"pondering"}}},)"
                    R"({"read":{"path":")" + (*spill / "prompt.txt").string() + R"("}},)"
                    R"({"write":{"path":")" + (*spill / "prompt.txt").string() + R"(","content":"changed"}}]})")}});
  install_acp_agent(bin, "grok", scenario);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The agent's folder comes first so that this "grok" is found before an installed one. The old
  // path stays behind it for the shell and its tools.
  test_support::ScopedEnv path_env("PATH", (bin.string() + ":" + old_path).c_str());

  state->personal_runtimes = std::make_shared<pr::PersonalRuntimeManager>(pr::PersonalRuntimeManager::Options{
      .runtime_root = homes.root(),
      .store = store,
      .runtimes = {std::make_shared<pr::acp::AcpDriver>(homes, pr::PersonalProvider::grok, "1")},
      .clock = clock});
  const auto grok = add_connection(pr::PersonalProvider::grok, std::string(kUserText), std::string(kNodeText));
  edge::llm::ModelMessage system;
  system.role = edge::llm::MessageRole::system;
  system.content = edge::llm::MessageContent(std::string("Be a helpful grok."));
  auto d = dispatch(130, {system});
  d.connection_id = grok.id;
  // Encoded here so that the same text can be looked for in what the agent received.
  const rr::RuntimeToolImage image{"image/png", base::text::base64_encode(std::string("png-bytes")), std::nullopt};
  d.input_context = rr::PersonalModelInputContext{"", {image}};
  // On the real clock: the driver's own waits cannot count on the virtual one, which the watcher's polls hold.
  auto real = rt::Runtime::multi_thread(2);
  auto ran = real.block_on(accept_run(app, client, "tok", std::string(kSecret), std::string(kNodeText), d));
  ASSERT_TRUE(ran);
  ASSERT_TRUE(*ran) << ran->error().display();
  (void)real.block_on(state->personal_runtimes->shutdown());

  std::vector<std::string> seen;
  for (const auto& event : events(d.run_id)) {
    const auto type = event.find("type")->as_string();
    const auto* text = event.find("text");
    seen.push_back(text ? type + " " + text->as_string() : type);
  }
  // Only "text" is looked at, so "completed" appears bare although it carries a final text. The
  // thought arrives as a reasoning delta, and the two file requests leave no event.
  EXPECT_EQ(seen, (std::vector<std::string>{"accepted", "assistant_delta Hi", "reasoning_delta pondering", "completed"}));

  std::map<std::string, std::vector<json::Value>> received;
  {
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) {
      auto entry = json::parse(line);
      // Each line of the agent's log is an object with a method and its params. They are grouped
      // by method, since several lines can share one.
      if (entry) received[entry->find("method")->as_string()].push_back(*entry->find("params"));
    }
  }
  ASSERT_EQ(received["session/new"].size(), 1u);
  const auto session_new = json::to_string(received["session/new"][0]);
  EXPECT_NE(session_new.find("systemPromptOverride"), std::string::npos) << session_new;
  EXPECT_NE(session_new.find("Be a helpful grok."), std::string::npos) << session_new;
  ASSERT_EQ(received["session/prompt"].size(), 1u);
  const auto prompt = json::to_string(received["session/prompt"][0]);
  EXPECT_NE(prompt.find(image.data), std::string::npos) << prompt;
  // The system message travels in session/new only. Repeating it in the prompt would present it as
  // the user's words.
  EXPECT_EQ(prompt.find("Be a helpful grok."), std::string::npos);
  // The agent logs the replies to its own file requests under this name, in the order of the
  // steps: the read, then the write.
  ASSERT_EQ(received["(answers)"].size(), 1u);
  const auto& answers = received["(answers)"][0].as_array();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_NE(json::to_string(answers[0]).find("spilled prompt"), std::string::npos) << json::to_string(answers[0]);
  // The refusal reaches the agent as an error reply, and the turn still completes.
  EXPECT_TRUE(answers[1].find("error")) << json::to_string(answers[1]);
  // An error reply alone would not prove it, so the file itself is read again.
  EXPECT_EQ(base::fs::read_file(*spill / "prompt.txt").value_or(""), "spilled prompt");
}


// A cancel that the platform sends once the runtime has the prompt is the user's cancel of the turn, whichever
// of the turn's race wakes first: the user's token, the interrupt that follows it at once, or the turn that the
// runtime ends on that interrupt. On as many threads as the desktop has on a large machine, where the order of
// the three varies from try to try (with two, the user's token nearly always wakes first).
TEST_F(ModelRunsTest, ACancelOnceTheRuntimeHasThePromptIsTheUsersCancelOfTheTurn) {
  // The stream says the turn is over first, so that nothing waits for the forwarder once the turn has ended.
  codex->script = script({R"({"emit":{"event":"turn_completed"}})", R"({"stall":true})"});
  auto pool = rt::Runtime::multi_thread(16);
  // Forty tries, because one try shows only one of the possible orders. The runs take the numbers
  // 150 to 189.
  for (int attempt = 0; attempt < 40; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto before = codex->sessions.size();
    auto d = dispatch(150 + attempt);
    const auto run_text = d.run_id.to_string();
    auto run = pool.spawn(accept_run(app, client, "tok", std::string(kSecret), std::string(kNodeText), d));
    // The pool runs on the real clock, so this thread looks again and again until the prompt is
    // there. A cancel sent earlier would end the run by another path.
    ASSERT_TRUE(test_support::eventually([&] {
      if (codex->sessions.size() == before) return false;
      auto& session = *codex->sessions.back();
      std::lock_guard lock(session.mutex);
      return !session.prompts.empty();
    }));
    fake.queue_controls(run_text, fmt::format(R"({{"controls":[{{"type":"cancel","protocol_version":3,"run_id":"{}",)"
                                              R"("sequence":0,"created_at":"2026-12-19T08:00:00Z"}}],"next_sequence":1}})",
                                              run_text));
    auto ran = pool.block_on(run.join());
    // Three layers here: the runtime's, the join's and the run's own. The first two have to
    // succeed for the third to mean anything.
    ASSERT_TRUE(ran && *ran);
    ASSERT_FALSE(**ran);
    // The same words whichever of the three was first. An interrupt that was taken for the cause
    // would read "personal model run was interrupted".
    EXPECT_EQ((*ran)->error().display(),
              "TurnCancelled: personal model run was cancelled before the provider prompt started");
  }
}

// --- the cloud tools through the official MCP client ---

const fs::path kMcpSdk = fs::path(VELMOR_SOURCE_DIR) / "tests/support/mcp-sdk";

// The SDK's client on the bridge that the run's session start launched, as a runtime uses it: it lists the
// run's tools, and a tool the turn was not given is refused in the model turn's words. Each call of the turn's
// tool becomes a posted "tool_call" that waits for the platform. The first gets the queued `tool_result`; the
// second is still waiting when a control poll is refused, which gives the run up.
TEST_F(ModelRunsTest, CloudToolsThroughTheOfficialMcpClient) {
  if (!fs::exists(kMcpSdk / "node_modules/@modelcontextprotocol/sdk/package.json")) {
    GTEST_SKIP() << "the MCP SDK is not installed: tests/steps/15-sdk-shapes.sh could not reach npm";
  }
  ASSERT_TRUE(fs::exists(kDesktopExe)) << kDesktopExe << " is not built";
  // Tells the manager which program to start as the bridge. It has to be set before the run, as
  // the session's start puts the launch into its spec.
  state->personal_runtimes->with_bridge_launch(pr::BridgeLaunch{kDesktopExe, {}});
  // The turn ends only when it is interrupted, which keeps the run and its tools alive while the
  // client makes its calls.
  codex->script = script({R"({"stall":true})"});
  auto d = dispatch(140);
  // The only tool this turn is given. "Search" in the plan below is left out on purpose.
  d.tools = {{"function", {"web_lookup", "Looks a page up", *json::parse(R"({"type":"object"})"), std::nullopt}}};
  const auto run = d.run_id.to_string();
  const auto tool_calls = [&] {
    std::vector<json::Value> out;
    for (auto& event : events(d.run_id)) {
      if (event.find("type")->as_string() == "tool_call") out.push_back(std::move(event));
    }
    return out;
  };

  // The bridge is served while the client runs, so the run lives on a pool of its own, on the real clock.
  auto pool = rt::Runtime::multi_thread(2);
  // Stays empty if the runtime itself failed, which the check at the end tells from a run that
  // failed.
  std::optional<std::expected<void, pr::ProviderFailure>> ran;
  std::thread running([&] {
    auto r = pool.block_on(accept_run(app, client, "tok", std::string(kSecret), std::string(kNodeText), d));
    if (r) ran = std::move(*r);
  });
  // Once "accepted" is posted the session has been started, so its spec can be read.
  ASSERT_TRUE(test_support::eventually([&] { return !fake.posted_events(run).empty(); })) << "no \"accepted\" was posted";
  ASSERT_EQ(codex->specs.size(), 1u);
  ASSERT_EQ(codex->specs[0].mcp_servers.size(), 1u);
  // The bridge proves which run it belongs to with this token; the client gets it through the
  // plan, as a runtime would through the server's environment.
  const std::string token = codex->specs[0].mcp_servers[0].env.at(0).second;

  // Three calls made one after another: a refused one, one that gets its result, and one that is
  // left waiting.
  const std::string plan = json::to_string(json::Value(json::Array{json::Value(json::Object{
      {"token", json::Value(token)},
      {"calls", *json::parse(R"([{"name":"Search","arguments":{"q":"zero"}},)"
                             R"({"name":"web_lookup","arguments":{"q":"one"}},)"
                             R"({"name":"web_lookup","arguments":{"q":"two"}}])")},
  })}));
  std::optional<test_support::PeerResult> peer;
  // The client blocks until all its calls are answered, and the answers are queued from this
  // thread, so it needs a thread of its own.
  std::thread client_thread([&] {
    peer = test_support::run_peer({"env", "XDG_CONFIG_HOME=" + (tools.dir / "xdg-config").string(),
                                   "XDG_DATA_HOME=" + (tools.dir / "xdg-data").string(), node_program(),
                                   (kMcpSdk / "bridge_client.mjs").string(), kDesktopExe.string()},
                                  plan);
  });
  const bool first_called = test_support::eventually([&] { return tool_calls().size() == 1; });
  if (first_called) {
    // The result has to name the call_id that the run chose, so it is read from the posted event.
    // The content says "no such page" with success false, to show that a tool's own failure
    // reaches the client as an error with its text and image.
    fake.queue_controls(run, fmt::format(R"({{"controls":[{{"type":"tool_result","protocol_version":3,"run_id":"{}",)"
                                         R"("sequence":1,"created_at":"2026-12-19T08:00:00Z","call_id":"{}",)"
                                         R"("content":"no such page","success":false,)"
                                         R"("images":[{{"mime_type":"image/png","data":"cG5n"}}]}}],"next_sequence":2}})",
                                         run, tool_calls()[0].find("call_id")->as_string()));
  }
  const bool second_called = first_called && test_support::eventually([&] { return tool_calls().size() == 2; });
  // Scripted only once the second call is waiting. The watcher's next poll then fails and ends the
  // run with that call open.
  if (second_called) fake.script("POST /api/edge/personal-runs/" + run + "/controls/poll", status(401));
  if (!second_called) state->shutdown.cancel();  // nothing else would end the stalled turn
  // Both threads are joined before any further ASSERT: leaving the test with a joinable thread
  // would terminate the program.
  client_thread.join();
  running.join();
  ASSERT_TRUE(first_called && second_called) << (peer ? peer->err : "");

  ASSERT_TRUE(peer) << "node could not be started";
  ASSERT_EQ(peer->exit_code, 0) << peer->err;
  auto report = json::parse(peer->out);
  ASSERT_TRUE(report && report->is_array() && report->as_array().size() == 1) << peer->out;
  const json::Value& bridge = report->as_array()[0];
  EXPECT_EQ(json::to_string(*bridge.find("tools")), R"(["web_lookup"])") << peer->out;
  // The three texts keep their causes apart: refused by policy, answered with a failure, and cut
  // off by the end of the turn.
  EXPECT_EQ(json::to_string(*bridge.find("calls")),
            R"([{"isError":true,"text":"denied_by_policy: Search is not available to this model turn"},)"
            R"({"images":[{"data":"cG5n","mimeType":"image/png"}],"isError":true,"text":"no such page"},)"
            R"({"isError":true,"text":"tool_failed: the model turn ended before its tool result arrived"}])")
      << peer->out;

  const auto calls = tool_calls();
  // Two and not three: the refused "Search" was never posted to the platform.
  ASSERT_EQ(calls.size(), 2u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].find("name")->as_string(), "web_lookup");
    EXPECT_EQ(json::to_string(*calls[i].find("arguments")), i == 0 ? R"({"q":"one"})" : R"({"q":"two"})");
  }
  // The same tool called twice gets two ids; otherwise the first result could also answer the
  // second call.
  EXPECT_NE(calls[0].find("call_id")->as_string(), calls[1].find("call_id")->as_string());
  const auto posted = events(d.run_id);
  // The tool's result is the platform's own and is not posted back. The given-up run still reports
  // "failed" as its last event.
  EXPECT_EQ(types(posted), (std::vector<std::string>{"accepted", "tool_call", "tool_call", "failed"}));
  ASSERT_TRUE(ran);
  ASSERT_FALSE(*ran);
  EXPECT_EQ(ran->error().message, "personal model run was interrupted");
}

// The SDK's agent on PATH as `kimi`: with unverified integrations off the run is refused before the runtime is
// asked for anything, and the agent never starts; turned on, the same run goes through it.
TEST_F(ModelRunsTest, AKimiRunOnTheAcpSdkAgentNeedsUnverifiedIntegrations) {
  if (!fs::exists(kAcpSdk / "node_modules/@agentclientprotocol/sdk/package.json")) {
    GTEST_SKIP() << "the ACP SDK is not installed: tests/steps/15-sdk-shapes.sh could not reach npm";
  }
  const auto bin = tools.dir / "bin";
  const auto log_path = tools.dir / "kimi.log";
  fs::create_directories(bin);
  install_acp_agent(bin, "kimi", json::Value(json::Object{
      {"log", log_path.string()},
      {"initialize", *json::parse(R"({"protocolVersion":1})")},
      {"prompt", *json::parse(R"({"steps":[)"
                              R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi"}}}]})")}}));
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  test_support::ScopedEnv path_env("PATH", (bin.string() + ":" + old_path).c_str());
  const pr::store::RuntimeHomes homes(tools.dir / "runtimes");
  state->personal_runtimes = std::make_shared<pr::PersonalRuntimeManager>(pr::PersonalRuntimeManager::Options{
      .runtime_root = homes.root(),
      .store = store,
      .runtimes = {std::make_shared<pr::acp::AcpDriver>(homes, pr::PersonalProvider::kimi, "1")},
      .clock = clock});
  const auto kimi_connection = add_connection(pr::PersonalProvider::kimi, std::string(kUserText), std::string(kNodeText));

  struct Case {
    std::string name;
    bool unverified_integrations;
    std::vector<std::string> seen;
  };
  // "off" has to come first: the agent's log is how a start is noticed, and once "on" has written
  // it, it stays for the rest of the test.
  const Case cases[] = {
      {"off", false, {"failed user_authorization_denied enable unverified integrations in My AI subscriptions first"}},
      {"on", true, {"accepted", "assistant_delta Hi", "completed Hi"}},
  };
  auto real = rt::Runtime::multi_thread(2);
  int n = 160;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting is read per run, so changing it between two runs is enough. Only the lock is
    // taken on the virtual-time runtime; the run itself goes on the real clock.
    ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
      auto config = co_await state->config.lock();
      config->current.settings.personal_ai_runtimes = c.unverified_integrations;
    }));
    auto d = dispatch(++n);
    d.connection_id = kimi_connection.id;
    auto ran = real.block_on(accept_run(app, client, "tok", std::string(kSecret), std::string(kNodeText), d));
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->has_value(), c.unverified_integrations) << (*ran ? "" : ran->error().display());

    const auto posted = events(d.run_id);
    EXPECT_EQ(lines(posted), c.seen);
    // Holds for both cases: the refused run has just sequence 0, the accepted one 0 to 2.
    for (std::size_t i = 0; i < posted.size(); ++i) EXPECT_EQ(posted[i].find("sequence")->as_u64(), i);
    // The agent writes this file, so its absence shows that the refusal came before any process
    // was started.
    EXPECT_EQ(fs::exists(log_path), c.unverified_integrations) << "whether the agent was started";
  }
  (void)real.block_on(state->personal_runtimes->shutdown());
}

}  // namespace
}  // namespace desktop::model_runs
