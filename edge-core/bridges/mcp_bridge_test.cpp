/*
 * Tests the bridge from its pure helpers up to whole sessions. The first tests compare errors,
 * JSON envelopes and the server entry with exact values. The session tests go through
 * Session::run, which writes newline-terminated frames into one end of a Unix socket pair, lets
 * serve_session answer on the other end and collects the bytes until it closes. RecordingTools
 * stands behind the session and notes how many audit records and activity entries existed when a
 * tool ran, which is how the order of governance and execution becomes visible. Session and its
 * fixture share one denylist, audit log and activity list, so the tests read back what the session
 * wrote.
 */
#include "edge-core/bridges/mcp_bridge.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "tests/support/tool_context.hpp"

namespace edge::bridges {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace asio = boost::asio;
using mcp_bridge::McpToolDefinition;
using mcp_bridge::McpToolOutput;
using mcp_bridge::ToolOutcome;

// Parsed during static initialisation and dereferenced without a check, so the literal has to
// remain a well-formed UUID.
const auto kRunId = *base::text::Uuid::parse("0a000000-0000-4000-8000-000000000002");

TEST(McpBridge, UnsupportedByRuntime) {
  const personal_runtimes::ProviderFailure f = personal_runtimes::unsupported_by_runtime_error("thread/start");
  EXPECT_EQ(f.code, personal_runtimes::ProviderErrorCode::unsupported_capability);
  EXPECT_EQ(f.message, "thread/start is not supported by this provider runtime");
  EXPECT_FALSE(f.retryable);
  EXPECT_EQ(f.recovery, personal_runtimes::RecoveryHint::select_another_backend);
}

TEST(McpBridge, UnverifiedIntegrationsGate) {
  struct Row {
    personal_runtimes::PersonalProvider provider;
    bool enabled;
    bool refused;
  };
  using enum personal_runtimes::PersonalProvider;
  // The flag matters for kimi and minimax alone: they are refused while it is false and pass once
  // it is true. codex and grok pass either way.
  for (const Row& r : {Row{codex, false, false}, Row{codex, true, false}, Row{grok, false, false},
                       Row{grok, true, false}, Row{kimi, false, true}, Row{kimi, true, false},
                       Row{minimax, false, true}, Row{minimax, true, false}}) {
    // Two trace numbers per provider keep the rows apart: a provider whose enumerator is 2 gives 4
    // when disabled and 5 when enabled.
    SCOPED_TRACE(static_cast<int>(r.provider) * 2 + r.enabled);
    const auto f = mcp_bridge::unverified_integrations_error(r.provider, r.enabled);
    // Has to be an ASSERT: after it, an empty f can only mean an expected pass, which the next
    // line skips before f is dereferenced.
    ASSERT_EQ(f.has_value(), r.refused);
    if (!f) continue;
    EXPECT_EQ(f->code, personal_runtimes::ProviderErrorCode::user_authorization_denied);
    EXPECT_EQ(f->message, "enable unverified integrations in My AI subscriptions first");
    EXPECT_FALSE(f->retryable);
  }
}

TEST(McpBridge, EnvelopesAndServerEntry) {
  // The comparison is on serialized bytes, so key order counts: keys come out alphabetically. The
  // three ids also show that a number, a string and null are echoed in their own JSON type.
  EXPECT_EQ(json::to_string(mcp_bridge::error_reply(json::Value(7), -32601, "m")),
            R"({"error":{"code":-32601,"message":"m"},"id":7,"jsonrpc":"2.0"})");
  EXPECT_EQ(json::to_string(mcp_bridge::result_reply(json::Value("abc"), json::Value(json::Object{}))),
            R"({"id":"abc","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(json::to_string(mcp_bridge::result_reply(json::Value(nullptr), json::Value(1))),
            R"({"id":null,"jsonrpc":"2.0","result":1})");

  // The token is expected in the environment and the argument list holds nothing but the
  // subcommand, so the token does not show up on the command line.
  const personal_runtimes::McpServerEntry entry = mcp_bridge::bridge_server_entry("/opt/velmor/velmor-desktop", "T");
  EXPECT_EQ(entry.name, "velmor");
  EXPECT_EQ(entry.command, "/opt/velmor/velmor-desktop");
  EXPECT_EQ(entry.args, std::vector<std::string>{"mcp-bridge"});
  // Stops the test before env[0] is read from an empty vector.
  ASSERT_EQ(entry.env.size(), 1u);
  EXPECT_EQ(entry.env[0], (std::pair<std::string, std::string>{"VELMOR_MCP_BRIDGE_TOKEN", "T"}));
  EXPECT_EQ(json::to_string(mcp_bridge::server_entry_json(entry)),
            R"({"args":["mcp-bridge"],"command":"/opt/velmor/velmor-desktop",)"
            R"("env":[{"name":"VELMOR_MCP_BRIDGE_TOKEN","value":"T"}],"name":"velmor"})");
}

// A group whose tools say what they saw when they ran: how many audit records and activity entries existed.
class RecordingTools final : public mcp_bridge::McpToolProvider {
 public:
  // Keeps a reference, so the fixture has to outlive the provider.
  RecordingTools(const test_support::ToolContextFixture& f) : f_(f) {}
  std::vector<McpToolDefinition> tools() const override {
    auto schema = json::Value(json::Object{{"type", json::Value("object")}});
    // Each tool has its own capability, so a test can allow or withhold it alone. The risk classes
    // cover read, write and execute, and "fail" is a read so that a read-only sandbox would not
    // stop it before it fails.
    return {{"look", "Looks.", "x.read", schema, personal_runtimes::RiskClass::read},
            {"touch", "Touches.", "x.write", schema, personal_runtimes::RiskClass::write},
            {"run", "Runs.", "x.exec", schema, personal_runtimes::RiskClass::execute},
            {"fail", "Fails.", "x.fail", schema, personal_runtimes::RiskClass::read}};
  }
  // A string "target" argument wins, which lets a test choose the path or text that governance
  // sees. Without one, "look" returns nothing to exercise the fallback to the tool name, and the
  // others give a fixed text: touch with {} becomes "touch target".
  std::optional<std::string> summarize(std::string_view name, const json::Value& args) const override {
    const json::Value* target = args.is_object() ? args.find("target") : nullptr;
    if (target && target->is_string()) return target->as_string();
    if (name == "look") return std::nullopt;
    return std::string(name) + " target";
  }
  base::rt::Task<ToolOutcome> call(std::string name, json::Value args) const override {
    // Noted before the failure branch, so a failing call leaves a line as well. The counts are
    // taken while the tool runs: "after 1 records, 1 entries" proves that both were written
    // beforehand.
    seen.push_back(name + " " + json::to_string(args) + " after " + std::to_string(f_.records().size()) +
                   " records, " + std::to_string(f_.context.activity->recent(100).size()) + " entries");
    if (name == "fail") co_return std::unexpected(personal_runtimes::ProviderFailure(failure, "it broke"));
    // The second image has an empty MIME type, which tool_call_result skips; expected replies
    // therefore carry one image.
    co_return McpToolOutput{name + " done", {{"image/png", "iVBO"}, {"", "skipped"}}, false};
  }
  // Mutable because call is const in the provider interface, yet has to leave a trace for the
  // test.
  mutable std::vector<std::string> seen;
  // Read when "fail" runs, so a test may change it after building the Session and before calling
  // run.
  personal_runtimes::ProviderErrorCode failure = personal_runtimes::ProviderErrorCode::runtime_crashed;

 private:
  const test_support::ToolContextFixture& f_;
};

// Everything one session test needs, built anew for each instance. Member order matters: f comes
// first because the initializer of tools takes a reference to it, and it is destroyed after tools
// for the same reason.
struct Session {
  test_support::ToolContextFixture f;
  std::shared_ptr<RecordingTools> tools = std::make_shared<RecordingTools>(f);
  std::shared_ptr<mcp_bridge::BridgeSessionContext> context = std::make_shared<mcp_bridge::BridgeSessionContext>();
  // The near-miss tokens in the Handshake table are spelled out by hand as variants of this value,
  // so both have to change together.
  std::string token = "3f1c0e2a";
  base::rt::CancellationToken cancel;

  Session() {
    // Puts the folder on disk before the grant that names it goes through validation.
    fs::create_directories(f.dir / "ws");
    auto& g = context->governance;
    g.grants = f.validated({.folders = {{f.dir / "ws", true, true}}});
    g.task_id = "task-1";
    g.actor = audit::Actor::agent(kRunId);
    // These three are the fixture's own objects, not new ones. That is why audit(), activity() and
    // RecordingTools, which all read through f, see what the session records.
    g.denylist = f.context.denylist;
    g.audit = f.context.audit;
    g.activity = f.context.activity;
    // A separate state per Session, so a case that switches it offline does not affect the next
    // one.
    g.control_plane = std::make_shared<personal_runtimes::ControlPlaneState>();
    g.writable = true;
    g.workspace = f.dir / "ws";
    g.provider = personal_runtimes::PersonalProvider::grok;
    context->tool_provider = tools;
    // Covers all four tools of RecordingTools; tests that look at filtering replace or clear this
    // set.
    context->allowed_capabilities = {"x.read", "x.write", "x.exec", "x.fail"};
  }

  struct Run {
    std::string out;
    std::expected<void, personal_runtimes::ProviderFailure> result;
  };

  // Sends the frames (each followed by "\n") and, unless told otherwise, ends the input; then reads everything
  // the session writes until it closes, and its result.
  Run run(const std::vector<std::string>& frames, bool end_input = true, bool hang_up = false) {
    // fds[0] becomes the server end and fds[1] the client end.
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::string input;
    // An empty string in frames turns into a bare newline, which is how a test sends a blank line.
    for (const auto& frame : frames) input += frame + "\n";
    // Capturing by reference works because block_on returns after the coroutine has finished,
    // while input and the parameters still exist.
    auto ran = f.runtime.block_on([&]() -> base::rt::Task<Run> {
      auto& io = f.runtime.context();
      bridge_transport::Stream server(io);
      // From here on the stream owns the descriptor and closes it, so the raw fds are not closed
      // by hand.
      server.assign(asio::local::stream_protocol(), fds[0]);
      bridge_transport::Stream client(io);
      client.assign(asio::local::stream_protocol(), fds[1]);
      std::shared_ptr<const mcp_bridge::BridgeSessionContext> shared = context;
      // Started before the write: a frame above kMaxFrameBytes may not fit into the socket buffer,
      // and with nobody reading the write would never finish. Moving the stream in leaves the
      // server end to the session, whose closing it ends the read below.
      auto session = base::rt::spawn(mcp_bridge::serve_session(std::move(server), shared, token, cancel));
      boost::system::error_code ec;
      if (!input.empty()) {
        // The error is caught in ec and ignored on purpose. A session that rejects the first frame
        // may close while later frames are still being written, and without redirect_error that
        // would throw.
        co_await asio::async_write(client, asio::buffer(input), asio::redirect_error(asio::use_awaitable, ec));
      }
      // Closes the sending half alone: the session sees the end of its input, while replies can
      // still arrive.
      if (end_input) client.shutdown(asio::socket_base::shutdown_send, ec);
      std::string out;
      // Gone without reading a reply: the session's first write fails.
      if (hang_up) client.close(ec);
      // Reads until an error, normally end of file once the session closes its side. That error is
      // the expected way out, so ec is not checked; a session that stayed open would hang the test
      // here.
      if (!hang_up) co_await asio::async_read(client, asio::dynamic_buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      auto result = co_await session.join();
      // There are two layers: join can fail, and the session inside it can report a failure. A
      // failed join is turned into an error of its own, so it cannot pass for a clean end.
      co_return Run{std::move(out), result
                                        ? std::move(*result)
                                        : std::unexpected(personal_runtimes::ProviderFailure(
                                              personal_runtimes::ProviderErrorCode::unknown_provider_error, "lost"))};
    });
    EXPECT_TRUE(ran);
    // Run{} holds a successful result with no output, so the EXPECT_TRUE above is what reports a
    // failed block_on.
    return ran ? std::move(*ran) : Run{};
  }

  // The handshake frame is a bare object with the token, without a JSON-RPC envelope or id.
  std::string hello() const { return R"({"token":")" + token + R"("})"; }

  // The text of a tools/call reply for `id`.
  static std::string call(int id, std::string_view name, std::string_view arguments = "{}") {
    // Doubled braces are fmt's escape for literal ones. Name and arguments go in without JSON
    // escaping, so arguments has to be valid JSON text already.
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
                       id, name, arguments);
  }
  // Goes through the bridge's own tool_call_result and result_reply, so comparisons against it
  // check the text, the flag and the id. The byte layout itself is pinned by literals elsewhere,
  // such as image_result.
  static std::string text_result(int id, std::string_view text, bool is_error) {
    json::Value result = mcp_bridge::tool_call_result(McpToolOutput{std::string(text), {}, is_error});
    return json::to_string(mcp_bridge::result_reply(json::Value(id), std::move(result))) + "\n";
  }

  // Flattens each record to "outcome target rule", with "-" when the detail has no string rule. A
  // target may contain spaces: "denied touch target read_only_sandbox" has the target "touch
  // target".
  std::vector<std::string> audit() const {
    std::vector<std::string> out;
    for (const auto& r : f.records()) {
      const auto* rule = r.event.detail.find("rule");
      out.push_back(r.event.outcome + " " + r.event.target + " " + (rule && rule->is_string() ? rule->as_string() : "-"));
    }
    return out;
  }
  // The limit of 100 is far above the single call a GovernedCalls case can record.
  std::vector<std::string> activity() const {
    std::vector<std::string> out;
    for (const auto& e : f.context.activity->recent(100)) out.push_back(e.text);
    return out;
  }
};

TEST(McpBridgeSession, Handshake) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::string result;  // "ok" or "<code>: <message>"
    std::string out;
    // Turned off for the cancelled case, so that the end of input cannot be what ends the session.
    bool end_input = true;
    bool cancel = false;
  };
  // A throwaway Session supplies the default token, which keeps the accepted frame in step with
  // it.
  const std::string token = Session().token;
  // All rejected handshakes expect empty output: the peer learns nothing, and the ping queued
  // behind a wrong token stays unanswered. The reason goes to the caller through the result
  // instead. The oversized frame is kMaxFrameBytes + 1 spaces and has to fail on its size, not as
  // malformed JSON.
  const Case cases[] = {
      {"the token is accepted without a reply", {R"({"token":")" + token + R"("})", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"},
       "ok", "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"not JSON", {"token " + token}, "policy_denied: bridge authentication failed", ""},
      {"an array", {R"([")" + token + R"("])"}, "policy_denied: bridge authentication failed", ""},
      {"no token", {R"({"tok":")" + token + R"("})"}, "policy_denied: bridge authentication failed", ""},
      {"a numeric token", {R"({"token":31})"}, "policy_denied: bridge authentication failed", ""},
      {"one byte differs", {R"({"token":"3f1c0e2b"})"}, "policy_denied: bridge authentication failed", ""},
      {"one byte longer", {R"({"token":"3f1c0e2a0"})"}, "policy_denied: bridge authentication failed", ""},
      {"a prefix", {R"({"token":"3f1c0e2"})"}, "policy_denied: bridge authentication failed", ""},
      {"a wrong token gets nothing, even with a request behind it",
       {R"({"token":"x"})", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"}, "policy_denied: bridge authentication failed", ""},
      {"closed before any frame", {}, "runtime_crashed: bridge closed before authenticating", ""},
      {"cancelled before any frame", {}, "ok", "", false, true},
      {"an oversized first frame", {std::string(bridge_transport::kMaxFrameBytes + 1, ' ')},
       "runtime_crashed: bridge handshake failed: MCP frame exceeds the size limit", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    // Cancelled before the session starts, with no frame sent. The row expects "ok", so
    // cancellation counts as a normal end and not as a failed handshake.
    if (c.cancel) s.cancel.cancel();
    auto run = s.run(c.frames, c.end_input);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.result ? std::string("ok")
                         : std::string(name(run.result.error().code)) + ": " + run.result.error().message,
              c.result);
  }
}

TEST(McpBridgeSession, MethodTableAndReplyBytes) {
  Session s;
  // Of these 19 frames 7 get a reply. Blank lines, text that is not JSON, arrays and objects
  // without a method are skipped without ending the session. A request without an id is a
  // notification and stays silent, whereas "id":null is answered. Both spellings of the
  // initialized notice stay silent even with an id. Method names are case-sensitive, so "Ping" is
  // unknown, and a trailing carriage return does no harm.
  auto run = s.run({
      s.hello(),
      "",
      "   \t",
      "plain text",
      "[1,2]",
      R"({"jsonrpc":"2.0","id":1})",
      R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})",
      R"({"jsonrpc":"2.0","method":"resources/list"})",
      R"({"jsonrpc":"2.0","id":8,"method":"initialized"})",
      R"({"jsonrpc":"2.0","id":9,"method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","method":"ping"})",
      R"({"jsonrpc":"2.0","method":"tools/list"})",
      R"({"jsonrpc":"2.0","method":"initialize","params":{}})",
      R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":"abc","method":"ping"})",
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
      R"({"jsonrpc":"2.0","id":3,"method":"initialize"})",
      R"({"jsonrpc":"2.0","id":4,"method":"Ping"})",
      R"({"jsonrpc":"2.0","id":5,"method":"ping"})" "\r",
  });
  ASSERT_TRUE(run.result);
  // Expected for both initialize requests: the bridge states its own protocol version whether the
  // client names a different one or sends no params at all.
  const std::string init =
      R"({"capabilities":{"tools":{"listChanged":false}},"instructions":"Tools provided by Velmor run under the )"
      R"(user's Velmor policy; calls outside the granted workspace fail as tool errors.","protocolVersion":)"
      R"("2025-06-18","serverInfo":{"name":"velmor","title":"Velmor","version":"0.1.0"}})";
  // Replies come in the order of the requests, one per line, so a single string checks both the
  // contents and the silence of the other frames.
  EXPECT_EQ(run.out,
            "{\"error\":{\"code\":-32601,\"message\":\"resources/list is not implemented by the Velmor bridge\"},"
            "\"id\":7,\"jsonrpc\":\"2.0\"}\n"
            "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"id\":\"abc\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":" + init + "}\n"
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":" + init + "}\n"
            "{\"error\":{\"code\":-32601,\"message\":\"Ping is not implemented by the Velmor bridge\"},"
            "\"id\":4,\"jsonrpc\":\"2.0\"}\n"
            "{\"id\":5,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(McpBridgeSession, ToolListFollowsTheAllowedCapabilities) {
  Session s;
  // "x.write" stands before "x.read", yet the reply lists look before touch: the order is the
  // provider's. "other" matches no tool and has no effect, and the cursor in the request changes
  // nothing.
  s.context->allowed_capabilities = {"x.write", "x.read", "other"};
  auto run = s.run({s.hello(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"c"}})"});
  EXPECT_EQ(run.out, R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)"
                     R"({"description":"Looks.","inputSchema":{"type":"object"},"name":"look"},)"
                     R"({"description":"Touches.","inputSchema":{"type":"object"},"name":"touch"}]}})"
                     "\n");

  Session none;
  none.context->allowed_capabilities.clear();
  // The second call has no name. It is treated as an empty one and refused, which explains the two
  // spaces in the expected text of reply 3.
  run = none.run({none.hello(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", Session::call(2, "look"),
                  R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{}}})"});
  EXPECT_EQ(run.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"tools\":[]}}\n" +
                         Session::text_result(2, "denied_by_policy: look is not available to this task", true) +
                         Session::text_result(3, "denied_by_policy:  is not available to this task", true));
  // The capability filter comes before governance, so a filtered call neither runs nor leaves an
  // audit record.
  EXPECT_TRUE(none.tools->seen.empty());
  EXPECT_TRUE(none.audit().empty());
}

TEST(McpBridgeSession, GovernedCalls) {
  // The defaults describe a governed, writable session that is online, and a vector left out of a
  // row means that nothing is expected there. Designated initializers have to follow the
  // declaration order, so moving a field here means reordering the rows.
  struct Case {
    const char* name;
    std::string call;
    bool writable = true;
    bool ungoverned = false;
    bool offline = false;
    personal_runtimes::ProviderErrorCode failure = personal_runtimes::ProviderErrorCode::runtime_crashed;
    std::string reply;
    std::vector<std::string> audit;
    std::vector<std::string> activity;
    std::vector<std::string> seen;
  };
  const std::string image_result =
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"look done","type":"text"},)"
      R"({"data":"iVBO","mimeType":"image/png","type":"image"}],"isError":false}})"
      "\n";
  // The rows show which traces each outcome leaves. An allowed call has an activity entry and a
  // record before the tool runs, even if the tool then fails. A policy denial leaves a record with
  // its rule but no activity. An offline control plane or a missing capability leaves neither.
  // Ungoverned calls skip the decision and both traces, but still pass the offline and capability
  // checks.
  const Case cases[] = {
      {.name = "an allowed call: activity, then the record, then the tool",
       .call = Session::call(1, "look", R"({"target":"notes"})"),
       .reply = image_result,
       .audit = {"allowed notes -"},
       .activity = {"Grok used look: notes"},
       .seen = {R"(look {"target":"notes"} after 1 records, 1 entries)"}},
      {.name = "without a summary the tool name is the target",
       .call = Session::call(1, "look"),
       .reply = image_result,
       .audit = {"allowed look -"},
       .activity = {"Grok used look: look"},
       .seen = {"look {} after 1 records, 1 entries"}},
      {.name = "a call without arguments gets an empty object",
       .call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"look"}})",
       .reply = image_result,
       .audit = {"allowed look -"},
       .activity = {"Grok used look: look"},
       .seen = {"look {} after 1 records, 1 entries"}},
      {.name = "null arguments are passed on",
       .call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"look","arguments":null}})",
       .reply = image_result,
       .audit = {"allowed look -"},
       .activity = {"Grok used look: look"},
       .seen = {"look null after 1 records, 1 entries"}},
      {.name = "a write in a read-only sandbox",
       .call = Session::call(1, "touch"),
       .writable = false,
       .reply = Session::text_result(1, "denied_by_policy: denied by Velmor policy (read_only_sandbox): touch target", true),
       .audit = {"denied touch target read_only_sandbox"}},
      {.name = "an execute counts as a write",
       .call = Session::call(1, "run"),
       .writable = false,
       .reply = Session::text_result(1, "denied_by_policy: denied by Velmor policy (read_only_sandbox): run target", true),
       .audit = {"denied run target read_only_sandbox"}},
      {.name = "a read of an absolute path outside the grants",
       .call = Session::call(1, "look", R"({"target":"/etc/hostname"})"),
       .reply = Session::text_result(1, "denied_by_policy: denied by Velmor policy (no_grant:read): /etc/hostname", true),
       .audit = {"denied /etc/hostname no_grant:read"}},
      {.name = "a write asks for write access",
       .call = Session::call(1, "touch", R"({"target":"/etc/hostname"})"),
       .reply = Session::text_result(1, "denied_by_policy: denied by Velmor policy (no_grant:write): /etc/hostname", true),
       .audit = {"denied /etc/hostname no_grant:write"}},
      {.name = "offline: nothing recorded, nothing run",
       .call = Session::call(1, "look"),
       .offline = true,
       .reply = Session::text_result(
           1, "velmor_offline: the Velmor control plane is offline; new tool actions are paused", true)},
      {.name = "ungoverned: no decision, no record, no activity",
       .call = Session::call(1, "touch"),
       .writable = false,
       .ungoverned = true,
       .reply = R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"touch done","type":"text"},)"
                R"({"data":"iVBO","mimeType":"image/png","type":"image"}],"isError":false}})"
                "\n",
       .seen = {"touch {} after 0 records, 0 entries"}},
      {.name = "ungoverned still checks the control plane",
       .call = Session::call(1, "touch"),
       .ungoverned = true,
       .offline = true,
       .reply = Session::text_result(
           1, "velmor_offline: the Velmor control plane is offline; new tool actions are paused", true)},
      {.name = "ungoverned still filters by capability, in the model turn's words",
       .call = Session::call(1, "missing"),
       .ungoverned = true,
       .reply = Session::text_result(1, "denied_by_policy: missing is not available to this model turn", true)},
      {.name = "a tool failure is a tool result",
       .call = Session::call(1, "fail"),
       .reply = Session::text_result(1, "tool_failed: it broke", true),
       .audit = {"allowed fail target -"},
       .activity = {"Grok used fail: fail target"},
       .seen = {"fail {} after 1 records, 1 entries"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.context->governance.writable = c.writable;
    // One ungoverned row keeps writable false and still expects the write tool to run, which shows
    // that the sandbox rule belongs to the governed path.
    s.context->ungoverned = c.ungoverned;
    if (c.offline) s.context->governance.control_plane->online = false;
    // The last frame is a tools/call without an id. It must be ignored entirely: if it ran, the
    // comparisons below would find a further "look" among the records, the activity or the calls
    // seen.
    auto run = s.run({s.hello(), c.call, R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"look"}})"});
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.out, c.reply);
    EXPECT_EQ(s.audit(), c.audit);
    EXPECT_EQ(s.activity(), c.activity);
    EXPECT_EQ(s.tools->seen, c.seen);
  }
}

TEST(McpBridgeSession, FailureLabels) {
  struct Case {
    personal_runtimes::ProviderErrorCode code;
    const char* label;
  };
  using enum personal_runtimes::ProviderErrorCode;
  // Several codes share the label "tool_failed", so a label cannot be mapped back to its code.
  const Case cases[] = {{workspace_offline, "velmor_offline"},      {workspace_access_denied, "outside_workspace"},
                        {policy_denied, "denied_by_policy"},         {user_authorization_denied, "tool_failed"},
                        {approval_timeout, "approval_timed_out"},    {runtime_crashed, "tool_failed"},
                        {unsupported_capability, "tool_failed"}};
  for (const auto& c : cases) EXPECT_EQ(mcp_bridge::failure_label(c.code), c.label) << name(c.code);

  Session s;
  // Takes the label through a whole call: the session joins it to the provider's message, giving
  // "approval_timed_out: it broke".
  s.tools->failure = approval_timeout;
  auto run = s.run({s.hello(), Session::call(1, "fail")});
  EXPECT_EQ(run.out, Session::text_result(1, "approval_timed_out: it broke", true));
}

TEST(McpBridgeSession, EndsQuietlyWhenTheRuntimeGoes) {
  Session s;
  // A frame over the limit after the handshake ends the session without a report; nothing after it is read.
  auto run = s.run({s.hello(), R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                    std::string(bridge_transport::kMaxFrameBytes + 1, 'x'), R"({"jsonrpc":"2.0","id":2,"method":"ping"})"});
  // The same oversized frame is a failure during the handshake, but a successful end after it. The
  // ping before it has been answered, and the one behind it gets nothing.
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");

  Session gone;
  std::vector<std::string> pings{gone.hello()};
  // Many requests, so that the session still has replies to write after the client has gone.
  for (int i = 0; i < 100; ++i) pings.push_back(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  // Sends the frames and closes without reading. A failed write has to count as a normal end; the
  // output is not compared because nothing was collected.
  run = gone.run(pings, true, true);
  EXPECT_TRUE(run.result);

  Session cancelled;
  cancelled.cancel.cancel();
  // A valid handshake is waiting and the input stays open, so cancellation alone has to end the
  // session, before any byte is written.
  run = cancelled.run({cancelled.hello()}, false);
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace edge::bridges
