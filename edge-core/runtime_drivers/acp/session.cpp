/*
 * Runs sessions with an ACP runtime: new_session and load_session check the request, write the
 * instructions file where the runtime reads one, start the process, exchange initialize and wrap
 * the connection in an AcpSession. From then on two paths run side by side. run_turn sends a
 * prompt and waits for its answer, while run_incoming_loop, a task of its own, turns updates into
 * events and answers permission and file requests under the governance rules. They meet in a
 * counter of handled messages, by which run_turn puts a turn's end after its updates. close stops
 * the loop, then the runtime, and releases the folder claim.
 */
#include "edge-core/runtime_drivers/acp/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fs/files.hpp"
#include "base/log/log.hpp"
#include "base/rt/blocking.hpp"
#include "base/rt/select.hpp"
#include "base/text/utf8.hpp"
#include "edge-core/audit/audit.hpp"
#include "edge-core/bridges/cloud_tool_executor.hpp"
#include "edge-core/personal_runtimes/governance.hpp"
#include "edge-core/bridges/mcp_bridge.hpp"
#include "edge-core/redact/redact.hpp"
#include "edge-core/tools/policy.hpp"

namespace edge::personal_runtimes::acp {

namespace fs = std::filesystem;
namespace json = base::json;
namespace rt = base::rt;
using namespace std::chrono_literals;
using bridges::jsonrpc::IncomingMessage;

namespace {

// Each limit covers one request, not a whole start: a new session that has to sign in makes three
// requests of up to 120 s, 360 s in all, after the 60 s of initialize. The prompt's 30 minutes
// span the whole turn, because the prompt is answered only when the turn is over.
constexpr auto kInitializeLimit = 60s;
constexpr auto kSessionLimit = 120s;
constexpr auto kPromptLimit = 1800s;

namespace texts {
// The texts with braces go through fmt::runtime, so the compiler does not check them against their
// arguments; each has one placeholder and must keep it.
constexpr std::string_view kNoSessionId = "session/new returned no sessionId";
constexpr std::string_view kNoImages =
    "This connected provider does not accept image inputs. Choose an image-capable subscription.";
constexpr std::string_view kNotUnicode = "the workspace folder is not valid Unicode text: {}";
constexpr std::string_view kNoGovernance = "the session request carries no governance context";
constexpr std::string_view kAuditFailed = "audit write failed: {}";
constexpr std::string_view kWritten = "{} bytes written";
constexpr std::string_view kNotAvailable = "{} is not available in Velmor";
constexpr std::string_view kNotUtf8 = "{}: stream did not contain valid UTF-8";
}  // namespace texts

// Null for a value that is not an object, a missing key and a member of another type alike, so
// callers treat a malformed member as an absent one. The pointer leads into `value` and lives no
// longer than it.
const std::string* string_member(const json::Value& value, std::string_view key) {
  const auto* found = value.is_object() ? value.find(key) : nullptr;
  return found != nullptr && found->is_string() ? &found->as_string() : nullptr;
}

// A count that is missing, negative, fractional or text is 0: {"inputTokens": 12, "outputTokens":
// -1} is read as 12 and 0.
std::uint64_t count_of(const json::Value& usage, std::string_view key) {
  const auto* n = usage.is_object() ? usage.find(key) : nullptr;
  return n != nullptr && n->kind() == json::Kind::unsigned_integer ? n->as_u64() : 0;
}

// The folder is sent to the runtime as JSON text, which must be UTF-8, while a path on this system
// can hold other bytes. The message uses the lossy form for the same reason.
std::expected<void, ProviderFailure> check_unicode(const fs::path& folder) {
  if (base::text::is_valid_utf8(folder.native())) return {};
  return std::unexpected(ProviderFailure(ProviderErrorCode::workspace_access_denied,
                                         fmt::format(fmt::runtime(texts::kNotUnicode),
                                                     base::text::decode_lossy(folder.native()))));
}

}  // namespace

// Covers the failures between the spawn and a finished session: a connection dropped while owns_
// is still set cancels its runtime. AcpSession takes the rpc over through release.
AcpConnection::~AcpConnection() {
  if (owns_) rpc.cancel();
}

json::Value initialize_params(std::string_view client_version) {
  // What is offered here must match handle_runtime_request, which answers file reads and writes
  // and has no terminal methods.
  return json::Object{
      {"clientCapabilities",
       json::Object{{"fs", json::Object{{"readTextFile", true}, {"writeTextFile", true}}}, {"terminal", false}}},
      {"clientInfo", json::Object{{"name", "velmor_desktop"}, {"title", "Velmor Desktop"}, {"version", client_version}}},
      {"protocolVersion", kProtocolVersion},
  };
}

rt::Task<std::expected<AcpConnection, ProviderFailure>> connect(const AcpSettings& settings, fs::path folder,
                                                                bool writable, rt::CancellationToken token) {
  if (auto unicode = check_unicode(folder); !unicode) co_return std::unexpected(std::move(unicode.error()));
  auto child = launch_command(settings, folder, writable);
  if (!child) co_return std::unexpected(std::move(child.error()));
  auto [rpc, incoming] = bridges::jsonrpc::JsonRpcConnection::spawn(std::move(*child));
  // The rpc is wrapped before the first request, so each early return below also stops the process
  // that was just started.
  AcpConnection connection(std::move(rpc), std::move(incoming), AcpAgentInfo{});
  auto params = initialize_params(settings.client_version);
  auto reply = co_await connection.rpc.request("initialize", std::move(params), kInitializeLimit, token);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto info = parse_initialize_response(*reply);
  if (!info) co_return std::unexpected(std::move(info.error()));
  connection.info = std::move(*info);
  co_return std::move(connection);
}

// Tries to open the session, signs in only if that fails for want of authentication, and tries
// once more. The second answer is returned as it is, even if it is another authentication failure,
// so there is no loop.
rt::Task<std::expected<json::Value, ProviderFailure>> new_session_with_sign_in(const AcpConnection& connection,
                                                                              json::Value params,
                                                                              rt::CancellationToken token) {
  auto first = co_await connection.rpc.request("session/new", params, kSessionLimit, token);
  if (first || !is_authentication_failure(first.error())) co_return first;
  const auto& info = connection.info;
  // The runtime's default method comes first, then the first one it listed. With neither, the
  // caller gets the authentication failure of the first attempt.
  std::optional<std::string> method = info.default_auth_method_id;
  if (!method && !info.auth_method_ids.empty()) method = info.auth_method_ids.front();
  if (!method) co_return first;
  json::Value auth = json::Object{{"methodId", *method}};
  auto signed_in = co_await connection.rpc.request("authenticate", std::move(auth), kSessionLimit, token);
  if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
  co_return co_await connection.rpc.request("session/new", std::move(params), kSessionLimit, token);
}

json::Value mcp_servers_json(std::span<const McpServerEntry> servers) {
  json::Array out;
  for (const auto& server : servers) out.push_back(bridges::mcp_bridge::server_entry_json(server));
  return out;
}

json::Value new_session_params(const RuntimeDescriptor& d, const SessionSpec& spec) {
  json::Object params{{"cwd", spec.workspace.string()}, {"mcpServers", mcp_servers_json(spec.mcp_servers)}};
  // Only a runtime that takes its instructions in the request gets them here; for one that reads a
  // workspace file, write_session_instructions has dealt with them before the start.
  if (d.instructions_delivery == InstructionsDelivery::meta_key && spec.instructions) {
    params.insert_or_assign("_meta", json::Object{{std::string(d.instructions_key), *spec.instructions}});
  }
  return params;
}

json::Value prompt_blocks(const TurnInput& input) {
  json::Array blocks{json::Object{{"text", input.text}, {"type", "text"}}};
  for (const auto& image : input.images) {
    blocks.push_back(json::Object{{"data", image.data}, {"mimeType", image.mime_type}, {"type", "image"}});
  }
  return blocks;
}

// An unknown or absent stop reason keeps the status a new TurnOutcome starts with and does not
// fail the turn. Running out of turn requests is reported with the same status as running out of
// tokens.
TurnOutcome read_prompt_result(const json::Value& result) {
  TurnOutcome outcome;
  if (const auto* reason = string_member(result, "stopReason")) {
    if (*reason == "refusal") {
      outcome.status = TurnStatus::refusal;
    } else if (*reason == "cancelled") {
      outcome.status = TurnStatus::cancelled;
    } else if (*reason == "max_tokens" || *reason == "max_turn_requests") {
      outcome.status = TurnStatus::max_tokens;
    }
  }
  if (const auto* usage = result.is_object() ? result.find("usage") : nullptr) {
    outcome.usage = TokenUsage{count_of(*usage, "inputTokens"), count_of(*usage, "outputTokens")};
  }
  return outcome;
}

namespace {

// A path of a file request that the grants must decide; a relative one is never resolved against our own
// folder.
std::expected<fs::path, tools::policy::PolicyDenial> check_file(const GovernanceContext& g, const std::string& path,
                                                              tools::PathAccess mode) {
  // A request without a path arrives here as an empty string, which is not absolute and so is
  // denied like a relative one.
  if (!fs::path(path).is_absolute()) {
    return std::unexpected(tools::policy::PolicyDenial{fmt::format("no_grant:{}", tools::display(mode)), path});
  }
  return tools::policy::check_path_access(*g.denylist, g.grants.folders, fs::path(path), mode);
}

std::expected<std::string, std::string> read_text(const fs::path& path) {
  auto bytes = base::fs::read_file(path);
  if (!bytes) return std::unexpected(bytes.error().message());
  // The text goes back in a JSON answer, so a file that is not UTF-8 is refused rather than
  // altered.
  if (!base::text::is_valid_utf8(*bytes)) {
    return std::unexpected(fmt::format(fmt::runtime(texts::kNotUtf8), path.string()));
  }
  return std::move(*bytes);
}

std::expected<void, std::string> write_text(const fs::path& path, const std::string& content) {
  // An existing file is emptied by the open and rewritten in place; a new one gets mode 0644 less
  // the umask. Parent folders are not created, so a missing one fails here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto failed = [&] { return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno))); };
  if (fd < 0) return failed();
  std::size_t done = 0;
  while (done < content.size()) {
    const auto n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which can overwrite errno.
      auto error = failed();
      ::close(fd);
      return error;
    }
    // write may take less than it was given: if 4 of 10 bytes went, the next round offers the 6
    // from offset 4.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so success is returned only after it.
  if (::close(fd) != 0) return failed();
  return {};
}

// The governed path of a file request: the denial recorded and returned, or the allowed path recorded and
// returned with its text.
struct GovernedPath {
  fs::path path;
  std::string text;
};

// The decision is recorded before the caller touches the file, in both outcomes. Callers must use
// the returned path, the one that passed the check, and not the text of the request.
rt::Task<std::expected<GovernedPath, ProviderFailure>> govern_path(const GovernanceContext& g, std::string_view action,
                                                                   const std::string& path, tools::PathAccess access) {
  auto checked = check_file(g, path, access);
  if (!checked) {
    const auto denial = std::move(checked.error());
    co_await governance::record_decision(g, action, denial.path, "denied", denial.code);
    co_return std::unexpected(ProviderFailure::policy_denied(denial.code, denial.path));
  }
  GovernedPath governed{std::move(*checked), {}};
  governed.text = tools::policy::path_text(governed.path);
  co_await governance::record_decision(g, action, governed.text, "allowed", std::nullopt);
  co_return governed;
}

// Works in a fixed order: control plane online, access decided and recorded, then the file. A
// request turned away at the first step records no decision here.
rt::Task<std::expected<json::Value, ProviderFailure>> read_request(const IncomingContext& context,
                                                                  const json::Value& params) {
  const GovernanceContext& g = *context.governance;
  const auto* given = string_member(params, "path");
  const std::string path = given != nullptr ? *given : std::string();
  if (auto online = governance::ensure_control_plane_online(g); !online) {
    co_return std::unexpected(std::move(online.error()));
  }
  auto governed = co_await govern_path(g, "provider_fs_read", path, tools::PathAccess::read);
  if (!governed) co_return std::unexpected(std::move(governed.error()));
  auto job = [resolved = std::move(governed->path)] { return read_text(resolved); };
  auto read = co_await rt::spawn_blocking(std::move(job));
  // Two results are nested: the outer says whether the background job ran to its end, the inner
  // whether the file could be read.
  if (!read) co_return std::unexpected(ProviderFailure(ProviderErrorCode::unknown_provider_error, "background task failed"));
  if (!*read) co_return std::unexpected(ProviderFailure(ProviderErrorCode::unknown_provider_error, read->error()));
  co_return json::Value(json::Object{{"content", std::move(**read)}});
}

rt::Task<std::expected<json::Value, ProviderFailure>> write_request(const IncomingContext& context,
                                                                   const EventSender& events,
                                                                   const json::Value& params) {
  const GovernanceContext& g = *context.governance;
  const auto* given = string_member(params, "path");
  const auto* given_content = string_member(params, "content");
  const std::string path = given != nullptr ? *given : std::string();
  std::string content = given_content != nullptr ? *given_content : std::string();
  if (auto online = governance::ensure_control_plane_online(g); !online) {
    co_return std::unexpected(std::move(online.error()));
  }
  // A read-only session refuses before the path is looked at, so no folder grant can open it for
  // writing. The record carries the path as it was requested.
  if (!g.writable) {
    co_await governance::record_decision(g, "provider_fs_write", path, "denied", governance::kReadOnlySandbox);
    co_return std::unexpected(ProviderFailure::policy_denied(governance::kReadOnlySandbox, path));
  }
  auto governed = co_await govern_path(g, "provider_fs_write", path, tools::PathAccess::write);
  if (!governed) co_return std::unexpected(std::move(governed.error()));
  const fs::path resolved = std::move(governed->path);
  const std::string resolved_text = std::move(governed->text);
  // Taken before the content is moved into the job, since the event below reports it: 12 bytes of
  // content give "12 bytes written".
  const std::size_t length = content.size();
  auto job = [resolved, content = std::move(content)] { return write_text(resolved, content); };
  auto written = co_await rt::spawn_blocking(std::move(job));
  if (!written) {
    co_return std::unexpected(ProviderFailure(ProviderErrorCode::unknown_provider_error, "background task failed"));
  }
  if (!*written) co_return std::unexpected(ProviderFailure(ProviderErrorCode::unknown_provider_error, written->error()));
  events.send({events::FileDiffUpdated{{resolved_text}, fmt::format(fmt::runtime(texts::kWritten), length)}});
  co_return json::Value(json::Object{});
}

rt::Task<json::Value> permission_request(const IncomingContext& context, const json::Value& params) {
  PermissionRequest request = parse_permission_request(params);
  const GovernanceContext& g = *context.governance;
  bool allowed = false;
  if (tool_name_matches(request.tool, *context.tool_names)) {
    // One of this program's own tools, governed where its calls run; the runtime's asking still passes the
    // control-plane check and is recorded.
    if (governance::ensure_control_plane_online(g)) {
      co_await governance::record_decision(g, governance::kProviderAction, request.tool, "allowed", std::nullopt);
      allowed = true;
    }
  } else {
    auto decided =
        co_await governance::decide_provider_action(g, request.tool, request.target, request.risk != RiskClass::read);
    allowed = decided.has_value();
  }
  co_return permission_outcome(choose_permission_option(request.options, allowed));
}

}  // namespace

rt::Task<void> handle_runtime_request(const bridges::jsonrpc::JsonRpcConnection& rpc, const EventSender& events,
                                      const IncomingContext& context, json::Value id, std::string method,
                                      json::Value params) {
  // Three states: empty for a method that is not served, a value for a result, an error for a
  // refusal or failure. They are answered with method-not-found, the result and kPolicyError.
  std::optional<std::expected<json::Value, ProviderFailure>> answer;
  if (method == "session/request_permission") {
    answer = co_await permission_request(context, params);
  } else if (method == "fs/read_text_file") {
    answer = co_await read_request(context, params);
  } else if (method == "fs/write_text_file") {
    answer = co_await write_request(context, events, params);
  }
  if (!answer) {
    (void)co_await rpc.respond_error(std::move(id), bridges::mcp_bridge::kMethodNotFound,
                                     fmt::format(fmt::runtime(texts::kNotAvailable), method));
  } else if (*answer) {
    (void)co_await rpc.respond(std::move(id), std::move(**answer));
  } else {
    (void)co_await rpc.respond_error(std::move(id), kPolicyError, answer->error().message);
  }
}

// Handles one message at a time and finishes it before taking the next, so events keep the order
// in which the messages came; a request waiting for a decision also holds back the updates behind
// it.
rt::Task<void> run_incoming_loop(IncomingContext context, rt::Receiver<IncomingMessage> incoming,
                                 bridges::jsonrpc::JsonRpcConnection rpc, EventSender events,
                                 rt::CancellationToken stop, rt::WatchSender<std::uint64_t> handled) {
  // The counter rises in the loop header, so the `continue` for an ignored notification counts as
  // well. caught_up compares it with the number of messages sent, and a message left uncounted
  // would hold up the end of a turn.
  for (;; handled.modify([](std::uint64_t& n) { ++n; })) {
    auto next = incoming.recv();
    auto stopped = stop.cancelled();
    auto got = co_await rt::race(std::move(next), std::move(stopped));
    // A stop ends the loop without an exit event, because close sends one itself.
    if (got.index() == 1) co_return;
    auto& message = std::get<0>(got);
    if (!message) co_return;
    if (auto* n = std::get_if<IncomingMessage::Notification>(&message->value)) {
      if (n->method != "session/update") continue;
      for (auto& event : parse_session_update(n->params)) events.send(std::move(event));
    } else if (auto* r = std::get_if<IncomingMessage::Request>(&message->value)) {
      auto handled = handle_runtime_request(rpc, events, context, std::move(r->id), std::move(r->method),
                                            std::move(r->params));
      auto stopped_meanwhile = stop.cancelled();
      // The stop is raced against the request too, since a decision may take long to come; a
      // request cut off this way gets no answer from the loop.
      auto done = co_await rt::race(std::move(handled), std::move(stopped_meanwhile));
      if (done.index() == 1) co_return;
    } else if (auto* o = std::get_if<IncomingMessage::Output>(&message->value)) {
      base::log::debug(kLogTarget, o->line, {{"provider", std::string(name(context.provider))}});
    } else {
      // An exit after the run was cancelled is marked as expected, any other as unexpected.
      const bool expected = context.governance->cancel.is_cancelled();
      events.send({events::RuntimeExited{std::nullopt, expected}});
      co_return;
    }
  }
}

// By these names permission_request tells this program's own tools from the runtime's; without
// cloud tools the list is empty.
std::vector<std::string> session_tools(const SessionSpec& spec) {
  std::vector<std::string> names;
  if (!spec.cloud_tools) return names;
  for (auto& definition : spec.cloud_tools->definitions()) names.push_back(std::move(definition.name));
  return names;
}

// The loop starts in the constructor and is given copies of the rpc, the event sender and the stop
// token but nothing of `this`, so it may outlive the session object for a moment after the
// destructor's cancel.
AcpSession::AcpSession(std::string id, AcpConnection connection, const SessionSpec& spec, PersonalProvider provider,
                       std::optional<system_prompt_file::FolderClaim> claim, rt::CancellationToken token)
    : id_(std::move(id)),
      rpc_(connection.release()),
      events_(rt::broadcast<NormalizedProviderEvent>(kEventCapacity)),
      capabilities_(connection.info.capabilities),
      token_(std::move(token)),
      claim_(std::move(claim)),
      handled_(rt::watch<std::uint64_t>(0).second) {
  IncomingContext context{spec.governance,
                          std::make_shared<const std::vector<std::string>>(session_tools(spec)), provider};
  // The receiver made in the initializer list only fills the member; this pair is the one in use,
  // with the sender owned by the loop and the receiver kept for caught_up.
  auto [handled, seen] = rt::watch<std::uint64_t>(0);
  handled_ = std::move(seen);
  rt::spawn(run_incoming_loop(std::move(context), std::move(connection.incoming), rpc_, events_, stop_,
                              std::move(handled)));
}

// Waits until the loop has dealt with at least `sent` messages: with 5 sent and 3 handled it waits
// for two more. It also returns when changed() reports false, so that a loop that has ended does
// not hang the turn.
rt::Task<void> AcpSession::caught_up(std::uint64_t sent) const {
  auto seen = handled_;
  for (;;) {
    // Reading and marking as seen in one step means that a count raised between this line and
    // changed() still wakes the wait.
    if (seen.borrow_and_update() >= sent) co_return;
    if (!co_await seen.changed()) co_return;
  }
}

// Without close there is no cancel message and no exit event from here; the loop and the runtime
// are only stopped, and the claim goes with the member.
AcpSession::~AcpSession() {
  stop_.cancel();
  rpc_.cancel();
}

bool AcpSession::holds_folder_claim() const {
  std::lock_guard lock(claim_mutex_);
  return claim_.has_value();
}

Outcome<TurnOutcome> AcpSession::run_turn(TurnInput input) {
  // Checked before TurnStarted, so a turn refused for its images sends no events from here.
  if (!input.images.empty() && !capabilities_.contains(std::string(capability::kPromptImage))) {
    co_return std::unexpected(ProviderFailure(ProviderErrorCode::unsupported_capability, texts::kNoImages));
  }
  json::Value params = json::Object{{"prompt", prompt_blocks(input)}, {"sessionId", id_}};
  events_.send({events::TurnStarted{}});
  auto reply = co_await rpc_.request("session/prompt", std::move(params), kPromptLimit, token_);
  // The runtime writes the turn's last updates before its answer to the prompt, but they reach the events
  // through the incoming loop, which may not have dealt with them yet: the turn's end must come after them.
  // A cancelled turn does not wait for it.
  const std::uint64_t sent = rpc_.incoming_sent();
  auto caught = caught_up(sent);
  auto cancelled = token_.cancelled();
  (void)co_await rt::race(std::move(caught), std::move(cancelled));
  if (!reply) {
    const auto& f = reply.error();
    // `f` refers into the reply, so the event must be built before the error is moved out on the
    // next line.
    events_.send({events::TurnFailed{f.code, f.message, f.retryable}});
    co_return std::unexpected(std::move(reply.error()));
  }
  TurnOutcome outcome = read_prompt_result(*reply);
  events_.send({events::TurnCompleted{outcome.status, outcome.usage}});
  co_return outcome;
}

Outcome<void> AcpSession::interrupt() {
  // This only asks: the turn ends when the runtime answers the open prompt, for which
  // read_prompt_result knows the stop reason "cancelled". The token is left alone, so run_turn
  // goes on waiting for that answer.
  json::Value params = json::Object{{"sessionId", id_}};
  co_return co_await rpc_.notify("session/cancel", std::move(params));
}

rt::Task<void> AcpSession::close() {
  // The loop is stopped first so that it does not report the exit caused below in addition to the
  // event sent at the end.
  stop_.cancel();
  json::Value params = json::Object{{"sessionId", id_}};
  (void)co_await rpc_.notify("session/cancel", std::move(params));
  rpc_.cancel();
  std::optional<system_prompt_file::FolderClaim> claim;
  {
    std::lock_guard lock(claim_mutex_);
    // Moving from an optional leaves it engaged, so without the reset holds_folder_claim would go
    // on answering true. The claim itself is let go after the lock is given up.
    claim = std::move(claim_);
    claim_.reset();
  }
  claim.reset();  // released here, once
  events_.send({events::RuntimeExited{std::nullopt, true}});
}

rt::Task<std::expected<std::optional<system_prompt_file::FolderClaim>, ProviderFailure>> write_session_instructions(
    const AcpSettings& settings, const SessionSpec& spec) {
  using Out = std::optional<system_prompt_file::FolderClaim>;
  const RuntimeDescriptor& d = *settings.descriptor;
  if (d.instructions_delivery != InstructionsDelivery::workspace_file) co_return Out();
  const GovernanceContext& g = *spec.governance;
  auto done = co_await system_prompt_file::materialize(
      spec.workspace, std::string(d.instructions_key), spec.instructions, spec.agent_id,
      settings.homes.root() / system_prompt_file::kRecordFolder, g.cancel);
  if (!done) co_return std::unexpected(std::move(done.error()));
  // The audit entry is made only when a file was written, and its path is redacted first.
  if (done->written) {
    json::Object detail{
        {"connection_id", g.connection_id.to_string()},
        {"provider", name(d.provider)},
        {"sandbox", spec.workspace_writable ? "workspace" : "read_only"},
        {"task_id", g.task_id},
    };
    audit::AuditEvent event{audit::Actor::system(), "personal_system_prompt_write",
                            redact::redact(done->written->string()), "allowed", json::Value(std::move(detail))};
    auto appended = co_await audit::append(*g.audit, std::move(event));
    // A failed audit write is shown as an error activity but does not stop the session from
    // starting.
    if (!appended) {
      activity::publish(*g.activity, governance::activity_source(g),
                        activity::ActivityKind::of(activity::ActivityKind::Type::error),
                        fmt::format(fmt::runtime(texts::kAuditFailed), appended.error().display()));
    }
  }
  co_return Out(std::move(done->claim));
}

namespace {

using SessionResult = std::expected<std::shared_ptr<RuntimeSession>, ProviderFailure>;

// Must come first: the steps after it use spec.governance without a check of their own. The folder
// is checked here as well as in connect, so that a bad name fails before an instructions file is
// written into it.
std::expected<void, ProviderFailure> check_request(const SessionSpec& spec) {
  if (!spec.governance) return std::unexpected(ProviderFailure(ProviderErrorCode::unknown_provider_error, texts::kNoGovernance));
  return check_unicode(spec.workspace);
}

// What a new and a loaded session both start from: the request checked, the instructions file written where
// the runtime reads one, and a connected runtime under a child of the run's token.
struct SessionStart {
  // Members are destroyed in reverse order, so when a start fails later on, the connection cancels
  // the runtime before the claim on its folder is released.
  std::optional<system_prompt_file::FolderClaim> claim;
  rt::CancellationToken token;
  AcpConnection connection;
};

rt::Task<std::expected<SessionStart, ProviderFailure>> start_session(const AcpSettings& settings,
                                                                    const SessionSpec& spec) {
  if (auto ok = check_request(spec); !ok) co_return std::unexpected(std::move(ok.error()));
  // The file has to be in place before the runtime is launched, which may read it as soon as it
  // starts.
  auto claim = co_await write_session_instructions(settings, spec);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  // Cancelling the run also cancels this child, under which the initialize, session and prompt
  // requests are made.
  auto token = spec.governance->cancel.child();
  auto connection = co_await connect(settings, spec.workspace, spec.workspace_writable, token);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return SessionStart{std::move(*claim), std::move(token), std::move(*connection)};
}

}  // namespace

// `settings` is held by reference while the task is suspended, so the caller must keep it alive
// until the task ends; `spec` is owned by the task.
rt::Task<SessionResult> new_session(const AcpSettings& settings, SessionSpec spec) {
  auto started = co_await start_session(settings, spec);
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto params = new_session_params(*settings.descriptor, spec);
  auto result = co_await new_session_with_sign_in(started->connection, std::move(params), started->token);
  if (!result) co_return std::unexpected(std::move(result.error()));
  const auto* id = string_member(*result, "sessionId");
  // An answer without a text sessionId is a protocol error; dropping `started` on this return
  // stops the runtime.
  if (id == nullptr) co_return std::unexpected(ProviderFailure(ProviderErrorCode::protocol_mismatch, texts::kNoSessionId));
  co_return std::make_shared<AcpSession>(*id, std::move(started->connection), spec, settings.descriptor->provider,
                                         std::move(started->claim), std::move(started->token));
}

rt::Task<SessionResult> load_session(const AcpSettings& settings, std::string provider_session_id, SessionSpec spec) {
  auto started = co_await start_session(settings, spec);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // The capability is known only from the initialize answer, so the runtime has to be started
  // before a load can be turned down.
  if (!started->connection.info.capabilities.contains(std::string(capability::kSessionLoad))) {
    co_return std::unexpected(unsupported_by_runtime_error("session/load"));
  }
  json::Value params = json::Object{{"cwd", spec.workspace.string()},
                                    {"mcpServers", mcp_servers_json(spec.mcp_servers)},
                                    {"sessionId", provider_session_id}};
  // Unlike a new session, a load makes no sign-in attempt: an authentication failure goes straight
  // to the caller.
  auto loaded =
      co_await started->connection.rpc.request("session/load", std::move(params), kSessionLimit, started->token);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return std::make_shared<AcpSession>(std::move(provider_session_id), std::move(started->connection), spec,
                                         settings.descriptor->provider, std::move(started->claim),
                                         std::move(started->token));
}

}  // namespace edge::personal_runtimes::acp
