/*
 * Serves MCP to one client over a stream: serve_session checks the token in the first frame, then
 * loops, reading a frame, parsing it, giving it to handle and writing the reply before it reads
 * again. handle answers the protocol methods itself and sends tools/call through call_tool to
 * run_call, which makes its checks before the tool provider runs. Failures travel up from run_call
 * as ProviderFailure values and become tool results in call_tool, so the loop needs no case for
 * them. The session context is const and shared; what changes during a session lives in the
 * coroutine frames.
 */
#include "edge-core/bridges/mcp_bridge.hpp"

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/rt/select.hpp"
#include "base/text/whitespace.hpp"
#include "edge-core/bridges/cloud_tool_executor.hpp"
#include "edge-core/personal_runtimes/governance.hpp"

namespace edge::bridges::mcp_bridge {
namespace {

namespace asio = boost::asio;
namespace json = base::json;
namespace rt = base::rt;

namespace texts {
constexpr std::string_view kEnableUnverified = "enable unverified integrations in My AI subscriptions first";
constexpr std::string_view kClosedBeforeAuth = "bridge closed before authenticating";
// The constants with {} are format strings for fmt::format; the string_view ones are complete
// messages passed on as they stand.
constexpr const char* kHandshakeFailed = "bridge handshake failed: {}";
constexpr std::string_view kAuthFailed = "bridge authentication failed";
constexpr std::string_view kNonJson = "mcp bridge: non-JSON frame discarded";
constexpr const char* kNotImplemented = "{} is not implemented by the Velmor bridge";
constexpr const char* kNotAvailable = "{} is not available to this task";
constexpr const char* kLabelled = "{}: {}";
constexpr std::string_view kInstructions =
    "Tools provided by Velmor run under the user's Velmor policy; calls outside the granted workspace fail as tool "
    "errors.";
}  // namespace texts

using Frame = std::expected<std::optional<std::string>, std::string>;

// The next frame, or nothing when the cancellation came first.
rt::Task<std::optional<Frame>> next_frame(bridge_transport::FrameReader& reader, const rt::CancellationToken& cancel) {
  // Branch 0 is the read and branch 1 the cancellation, so index 1 means cancelled. A caller
  // unpacks three layers in order: an empty outer optional is the cancellation, an unexpected
  // value is a read error, and an empty inner optional is the end of input.
  auto got = co_await rt::race(bridge_transport::read_frame(reader), cancel.cancelled());
  if (got.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(got));
}

// The checks of one call, then the call itself.
rt::Task<ToolOutcome> run_call(const BridgeSessionContext& context, std::string name, json::Value arguments) {
  // Comes first and applies to ungoverned sessions too, so while this check fails the caller gets
  // its error whatever tool was named.
  if (auto online = personal_runtimes::governance::ensure_control_plane_online(context.governance); !online) {
    co_return std::unexpected(std::move(online.error()));
  }
  // tool points into this vector, so served has to stay alive for as long as tool->risk is needed.
  const auto served = allowed_tools(context);
  const McpToolDefinition* tool = nullptr;
  for (const auto& d : served) {
    if (d.name == name) {
      tool = &d;
      break;
    }
  }
  // A name the provider does not have and a name the capability filter removed end up here alike,
  // and the client gets the same refusal for both.
  if (!tool) {
    // A model-run turn's bridge says it as the turn's own tools do.
    const std::string refusal = context.ungoverned ? fmt::format(fmt::runtime(kToolNotAvailableToTurn), name)
                                                   : fmt::format(texts::kNotAvailable, name);
    co_return std::unexpected(
        personal_runtimes::ProviderFailure(personal_runtimes::ProviderErrorCode::policy_denied, refusal));
  }
  if (!context.ungoverned) {
    // summarize and the decision need name and arguments intact, so both are moved only in the
    // final call below. Without a summary the tool's name stands in as the target.
    const std::string target = context.tool_provider->summarize(name, arguments).value_or(name);
    // Everything but RiskClass::read counts as a write, so a risk class added later is governed as
    // a write until someone decides otherwise.
    const bool write = tool->risk != personal_runtimes::RiskClass::read;
    auto decided =
        co_await personal_runtimes::governance::decide_provider_action(context.governance, name, target, write);
    if (!decided) co_return std::unexpected(std::move(decided.error()));
  }
  co_return co_await context.tool_provider->call(std::move(name), std::move(arguments));
}

// One call, from its params to the MCP result; every failure becomes a tool result.
rt::Task<json::Value> call_tool(const BridgeSessionContext& context, const json::Value& params) {
  std::string name;
  // Starts as an empty object, so a call without "arguments" reaches the provider with {} and not
  // null. A value that is present is copied whatever its type.
  json::Value arguments{json::Object{}};
  if (params.is_object()) {
    // A missing or non-string name is not rejected here: name stays empty and the lookup in
    // run_call decides.
    if (const json::Value* n = params.find("name"); n && n->is_string()) name = n->as_string();
    if (const json::Value* a = params.find("arguments")) arguments = *a;
  }
  auto outcome = co_await run_call(context, std::move(name), std::move(arguments));
  if (!outcome) {
    const personal_runtimes::ProviderFailure& failure = outcome.error();
    // The last field marks the result as an error. For example, policy_denied with the message
    // "foo is not available to this task" becomes the text "denied_by_policy: foo is not available
    // to this task".
    McpToolOutput failed{fmt::format(texts::kLabelled, failure_label(failure.code), failure.message), {}, true};
    co_return tool_call_result(failed);
  }
  co_return tool_call_result(*outcome);
}

// The reply to one message, or nothing when it gets none.
rt::Task<std::optional<json::Value>> handle(const BridgeSessionContext& context, const json::Value& message) {
  const json::Value* method = message.is_object() ? message.find("method") : nullptr;
  // Frames without a string method, such as arrays or responses to requests, are dropped without
  // an error reply.
  if (!method || !method->is_string()) co_return std::nullopt;
  // The id's type is not checked; it is copied into the reply as received.
  const json::Value* id = message.find("id");
  if (!id) co_return std::nullopt;  // a notification: nothing runs and nothing is answered
  const std::string& name = method->as_string();
  // Reached only when the message carries an id; even then these two get no reply.
  if (name == "initialized" || name == "notifications/initialized") co_return std::nullopt;
  if (name == "ping") co_return result_reply(*id, json::Value(json::Object{}));
  // The request's params are not read, so the reply is the same whichever protocol version the
  // client asks for. No state records that initialize happened, so the other methods work before
  // it too.
  if (name == "initialize") co_return result_reply(*id, initialize_result());
  if (name == "tools/list") {
    json::Array entries;
    for (auto& entry : tool_list_entries(allowed_tools(context))) entries.push_back(std::move(entry));
    co_return result_reply(*id, json::Value(json::Object{{"tools", json::Value(std::move(entries))}}));
  }
  if (name == "tools/call") {
    const json::Value* found = message.find("params");
    // Absent params become null, which call_tool treats like any other non-object: no name and
    // empty arguments.
    const json::Value params = found ? *found : json::Value(nullptr);
    json::Value result = co_await call_tool(context, params);
    co_return result_reply(*id, std::move(result));
  }
  co_return error_reply(*id, kMethodNotFound, fmt::format(texts::kNotImplemented, name));
}

// Returns false when the write fails, which ends the session, and lets an aborted operation
// through as an exception.
rt::Task<bool> write_reply(bridge_transport::Stream& stream, const json::Value& reply) {
  std::string line;
  line.reserve(128);
  json::append(line, reply);
  line += '\n';
  try {
    // line lives in the coroutine frame until the write completes, which the asynchronous write
    // needs because the buffer only refers to it.
    co_await asio::async_write(stream, asio::buffer(line), asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    // operation_aborted means this side's operation was cancelled, not that the peer went away, so
    // it must not be turned into false.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return false;
  }
  co_return true;
}

}  // namespace

json::Value result_reply(json::Value id, json::Value result) {
  return json::Value(json::Object{{"id", std::move(id)}, {"jsonrpc", json::Value("2.0")}, {"result", std::move(result)}});
}

json::Value error_reply(json::Value id, std::int64_t code, std::string_view message) {
  // std::int64_t is long on some platforms and long long on others; the cast hands Value one type
  // on all of them.
  json::Object error{{"code", json::Value(static_cast<long long>(code))}, {"message", json::Value(message)}};
  return json::Value(json::Object{{"error", json::Value(std::move(error))}, {"id", std::move(id)}, {"jsonrpc", json::Value("2.0")}});
}

// The token travels in the environment and not in the arguments, so it does not show in the
// command line of the started process.
personal_runtimes::McpServerEntry bridge_server_entry(std::string command, std::string token) {
  std::vector<std::pair<std::string, std::string>> env;
  env.emplace_back(std::string(kTokenVariable), std::move(token));
  return personal_runtimes::McpServerEntry(std::string(kServerName), std::move(command), {std::string(kBridgeArgument)},
                                           std::move(env));
}

json::Value server_entry_json(const personal_runtimes::McpServerEntry& entry) {
  json::Array args;
  for (const auto& a : entry.args) args.emplace_back(a);
  json::Array env;
  // Values are copied in clear, the bridge token among them, so the JSON needs the same care as
  // the token itself.
  for (const auto& [name, value] : entry.env) {
    env.emplace_back(json::Object{{"name", json::Value(name)}, {"value", json::Value(value)}});
  }
  return json::Value(json::Object{{"args", json::Value(std::move(args))},
                                  {"command", json::Value(entry.command)},
                                  {"env", json::Value(std::move(env))},
                                  {"name", json::Value(entry.name)}});
}

std::optional<personal_runtimes::ProviderFailure> unverified_integrations_error(
    personal_runtimes::PersonalProvider provider, bool unverified_integrations_enabled) {
  // Only the providers named here are gated; a new one is open by default until it is added to
  // this condition.
  const bool gated =
      provider == personal_runtimes::PersonalProvider::kimi || provider == personal_runtimes::PersonalProvider::minimax;
  if (!gated || unverified_integrations_enabled) return std::nullopt;
  return personal_runtimes::ProviderFailure(personal_runtimes::ProviderErrorCode::user_authorization_denied,
                                            texts::kEnableUnverified);
}

// Both tools/list and the lookup in run_call go through here, so a tool left out of the list
// cannot be called by name either. Keep it the single filter.
std::vector<McpToolDefinition> allowed_tools(const BridgeSessionContext& context) {
  return retain_allowed_tools(context.tool_provider->tools(), context.allowed_capabilities);
}

std::vector<json::Value> tool_list_entries(std::vector<McpToolDefinition> definitions) {
  std::vector<json::Value> entries;
  entries.reserve(definitions.size());
  // definitions was taken by value, so its strings and schemas can be moved out; the caller passes
  // a temporary or gives up its own copy.
  for (auto& d : definitions) {
    entries.emplace_back(json::Object{{"description", json::Value(std::move(d.description))},
                                      {"inputSchema", std::move(d.input_schema)},
                                      {"name", json::Value(std::move(d.name))}});
  }
  return entries;
}

// Codes without a case share "tool_failed"; runtime_crashed is one. The default also means the
// compiler will not point out a newly added code.
std::string_view failure_label(personal_runtimes::ProviderErrorCode code) {
  switch (code) {
    case personal_runtimes::ProviderErrorCode::workspace_offline: return "velmor_offline";
    case personal_runtimes::ProviderErrorCode::workspace_access_denied: return "outside_workspace";
    case personal_runtimes::ProviderErrorCode::policy_denied: return "denied_by_policy";
    case personal_runtimes::ProviderErrorCode::approval_timeout: return "approval_timed_out";
    default: return "tool_failed";
  }
}

json::Value initialize_result() {
  return json::Value(json::Object{
      {"capabilities", json::Value(json::Object{{"tools", json::Value(json::Object{{"listChanged", json::Value(false)}})}})},
      {"instructions", json::Value(texts::kInstructions)},
      {"protocolVersion", json::Value(kProtocolVersion)},
      {"serverInfo", json::Value(json::Object{{"name", json::Value("velmor")},
                                              {"title", json::Value("Velmor")},
                                              {"version", json::Value(kServerVersion)}})},
  });
}

// The stream, context and cancellation token are held by value in the coroutine frame, but token
// is only a view: the caller must keep its text alive until the comparison below has run.
rt::Task<std::expected<void, personal_runtimes::ProviderFailure>> serve_session(
    bridge_transport::Stream stream, std::shared_ptr<const BridgeSessionContext> context, std::string_view token,
    rt::CancellationToken cancel) {
  using Result = std::expected<void, personal_runtimes::ProviderFailure>;
  // One reader serves the handshake and the loop, so whatever it may hold beyond the first frame
  // is still there for the loop.
  bridge_transport::FrameReader reader(stream);

  auto first = co_await next_frame(reader, cancel);
  // A cancellation before the handshake is a normal end, unlike a client that leaves at the same
  // point.
  if (!first) co_return Result{};
  if (!*first) {
    co_return std::unexpected(personal_runtimes::ProviderFailure(personal_runtimes::ProviderErrorCode::runtime_crashed,
                                                                 fmt::format(texts::kHandshakeFailed, first->error())));
  }
  if (!**first)
    co_return std::unexpected(personal_runtimes::ProviderFailure(personal_runtimes::ProviderErrorCode::runtime_crashed,
                                                                 texts::kClosedBeforeAuth));
  // A first frame that is not JSON, not an object or has no string "token" gets no error of its
  // own; it goes through the same comparison as a wrong token.
  std::string presented;
  if (auto hello = json::parse(***first); hello && hello->is_object()) {
    if (const json::Value* t = hello->find("token"); t && t->is_string()) presented = t->as_string();
  }
  // Neither outcome is announced to the client: a refusal goes only to the caller, and after a
  // match the loop simply starts.
  if (!bridge_transport::token_matches(presented, token)) {
    co_return std::unexpected(
        personal_runtimes::ProviderFailure(personal_runtimes::ProviderErrorCode::policy_denied, texts::kAuthFailed));
  }

  for (;;) {
    auto frame = co_await next_frame(reader, cancel);
    // Cancelled, the end of input or a read error: the runtime has gone, which is no failure of the bridge.
    if (!frame || !*frame || !**frame) co_return Result{};
    const std::string& text = ***frame;
    if (base::text::is_blank(text)) continue;
    auto message = json::parse(text);
    // The bad frame is skipped with no JSON-RPC error, and the log line leaves out its content.
    // The session goes on with the next frame.
    if (!message) {
      base::log::debug(bridge_transport::kLogTarget, texts::kNonJson);
      continue;
    }
    // Awaited before the next read, so replies keep the order of the requests. This function
    // watches cancel only while reading, so it does not itself cut short a call under way.
    auto reply = co_await handle(*context, *message);
    if (!reply) continue;
    if (!co_await write_reply(stream, *reply)) co_return Result{};
  }
}

}  // namespace edge::bridges::mcp_bridge
