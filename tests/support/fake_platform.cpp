/*
 * Answers HTTP requests from in-memory maps that tests fill beforehand, and records what clients
 * send back. A request passes through answer(), which tries a scripted reply, the probe, the
 * routes in answer_proxy_routes() and last the session-checked API in answer_api(), where chat
 * turns come before the node routes. One mutex guards the state: the public setters and getters
 * lock it, and answer() holds it for the whole choice, so the private helpers read and write
 * without locking. Tasks, runs, control batches and scripts are queues used up from the front,
 * while runtime configurations and search replies answer again and again.
 */
#include "tests/support/fake_platform.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/crypto/digest.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "edge-core/velmor/node.hpp"

namespace test_support {

namespace {

constexpr std::string_view kProbe = "GET /api/config/platform";

// Keeps the query string, so a route given to script() or requests_to() has to match the target
// exactly, query included.
std::string route_of(const RecordedRequest& request) { return request.method + " " + request.target; }

// The id between `head` and `tail` of a path, or none when the path has another shape.
std::optional<std::string> id_between(std::string_view path, std::string_view head, std::string_view tail) {
  // The length test demands an id of at least one character and stops head and tail from sharing a
  // slash. "/edge/nodes/k/tasks/poll" has 24 characters against 12 + 11, which leaves "k";
  // "/edge/nodes/tasks/poll" has 22 and is refused although both ends match.
  if (!path.starts_with(head) || !path.ends_with(tail) || path.size() <= head.size() + tail.size()) {
    return std::nullopt;
  }
  auto id = path.substr(head.size(), path.size() - head.size() - tail.size());
  // An id is a single path segment; it is returned as sent, with no percent-decoding.
  if (id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

// A missing member and one of another type both read as an empty string, so callers that must tell
// them apart look the member up themselves.
std::string string_member(const base::json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

ScriptedReply status(std::uint16_t code) { return ScriptedReply::json(code, R"({"error":"fake platform"})"); }

}  // namespace

FakePlatform::FakePlatform(ApiAt at) : at_(at) {
  // The handler keeps a pointer to this object, which stays valid because the class can be neither
  // copied nor moved.
  server_.set_handler([this](const RecordedRequest& request) { return answer(request); });
}

std::string FakePlatform::base_url() const { return server_.url(); }

std::string FakePlatform::api_base() const { return at_ == ApiAt::api ? server_.url("/api") : server_.url(); }

void FakePlatform::add_session(const std::string& token, const std::string& me_body) {
  std::lock_guard lock(mutex_);
  sessions_[token] = me_body;
}

// Only stores the account. The session enters sessions_ when a login succeeds, so until then its
// cookie is not accepted on the strength of this call.
void FakePlatform::add_account(const std::string& email, const std::string& password, const std::string& session,
                               const std::string& me_body) {
  std::lock_guard lock(mutex_);
  accounts_[email] = Account{password, session, me_body};
}

// The text is pasted into the poll reply unparsed, so it must be valid JSON by itself.
void FakePlatform::queue_task(const std::string& node_key, const std::string& task_json) {
  std::lock_guard lock(mutex_);
  tasks_[node_key].push_back(task_json);
}

// The body is sent verbatim. An agent without one gets 404, whereas a knowledge search for an
// unconfigured agent gets an empty chunk list.
void FakePlatform::set_runtime_config(const std::string& agent_id, const std::string& body) {
  std::lock_guard lock(mutex_);
  runtime_configs_[agent_id] = body;
}

void FakePlatform::set_rag_reply(const std::string& agent_id, const std::string& body) {
  std::lock_guard lock(mutex_);
  rag_replies_[agent_id] = body;
}

void FakePlatform::queue_controls(const std::string& run_id, const std::string& batch_json) {
  std::lock_guard lock(mutex_);
  controls_[run_id].push_back(batch_json);
}

// The cursor is pasted between quotes without escaping, so it must hold no quote, backslash or
// control character.
void FakePlatform::queue_runs(const std::string& node_key, const std::string& runs_json,
                              const std::string& next_cursor) {
  std::lock_guard lock(mutex_);
  runs_[node_key].emplace_back(runs_json, next_cursor);
}

void FakePlatform::set_empty_poll_hold(std::chrono::milliseconds hold) {
  std::lock_guard lock(mutex_);
  empty_poll_hold_ = hold;
}

std::vector<std::string> FakePlatform::posted_events(const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  auto it = events_.find(run_id);
  return it == events_.end() ? std::vector<std::string>() : it->second;
}

std::optional<FakePlatform::LocalTurn> FakePlatform::local_turn(const std::string& client_turn_id) const {
  std::lock_guard lock(mutex_);
  auto it = local_turns_.find(client_turn_id);
  if (it == local_turns_.end()) return std::nullopt;
  return it->second;
}

// Expects a turn that was already claimed: indexing an unknown id creates an entry, and the next
// claim then counts as a repeat instead of the first.
void FakePlatform::give_up_local_turn(const std::string& client_turn_id, int after) {
  std::lock_guard lock(mutex_);
  local_turns_[client_turn_id].run_again_after = after;
}

void FakePlatform::set_conversation(const std::string& id, const std::string& agent_id,
                                    const std::string& messages_json) {
  std::lock_guard lock(mutex_);
  auto& conversation = conversations_[id];
  conversation.agent_id = agent_id;
  // Replaces earlier messages instead of adding to them. Text that does not parse, or is not an
  // array, leaves a conversation that exists but is empty.
  conversation.messages.clear();
  auto messages = base::json::parse(messages_json);
  if (messages && messages->is_array())
    for (const auto& m : messages->as_array()) conversation.messages.push_back(base::json::to_string(m));
}

void FakePlatform::set_first_message_id(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  next_message_id_ = n;
}

void FakePlatform::script(const std::string& route, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  scripts_[route].push_back(std::move(reply));
}

std::vector<RecordedRequest> FakePlatform::requests_to(std::string_view route) const {
  std::vector<RecordedRequest> out;
  // Reads only the server's own record and no field under mutex_, so no lock is taken here.
  for (auto& r : server_.requests()) {
    if (route_of(r) == route) out.push_back(std::move(r));
  }
  return out;
}

std::size_t FakePlatform::probe_count() const { return requests_to(kProbe).size(); }

std::vector<FakePlatform::Registration> FakePlatform::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

// The value of the cookie `session` when it names a session the platform knows.
std::optional<std::string> FakePlatform::session_of(const RecordedRequest& request) const {
  // Reads sessions_ without locking because answer() already holds mutex_, which one thread cannot
  // lock twice.
  const auto cookie = request.header("cookie");
  if (!cookie) return std::nullopt;
  std::string_view rest = *cookie;
  // An unknown value does not end the search: with "session=a; session=b" and only b known, the
  // result is b.
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    auto pair = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    if (!pair.starts_with("session=")) continue;
    // Skips the 8 characters of "session=". The value is compared as sent, and the login reply
    // puts quotes around the token, so a client has to send it back bare to be recognised.
    std::string value(pair.substr(8));
    if (sessions_.contains(value)) return value;
  }
  return std::nullopt;
}

ScriptedReply FakePlatform::answer(const RecordedRequest& request) {
  // Held until the reply is chosen, so nothing called from here may lock mutex_ again. Waiting is
  // expressed as a delay inside the reply rather than by sleeping here, which would block the
  // tests' own calls.
  std::lock_guard lock(mutex_);
  // Scripts come before the probe and the session check, so a scripted route needs no cookie. A
  // used-up queue stays in the map, hence the test for empty, and the route answers from state
  // again.
  if (auto it = scripts_.find(route_of(request)); it != scripts_.end() && !it->second.empty()) {
    auto reply = std::move(it->second.front());
    it->second.erase(it->second.begin());
    return reply;
  }
  // Compared with the full target before any prefix is removed, and answered without a session.
  if (route_of(request) == kProbe) return at_ == ApiAt::api ? ScriptedReply::json(200, "{}") : status(404);

  std::string_view path = request.target;
  path = path.substr(0, path.find('?'));
  // Gets the path with its prefix still on, since the generated apps sit at the root in both
  // modes; the callee strips its own copy.
  if (auto reply = answer_proxy_routes(request, path)) return std::move(*reply);
  if (at_ == ApiAt::api) {
    if (!path.starts_with("/api/")) return status(404);
    // Removes the 4 characters of "/api" and keeps the next slash, so "/api/auth/me" becomes
    // "/auth/me" and both modes share the same route tests below.
    path.remove_prefix(4);
  }
  return answer_api(request, path);
}

ScriptedReply FakePlatform::answer_api(const RecordedRequest& request, std::string_view path) {
  const auto signed_in = session_of(request);
  // Comes before route matching, so a request without a known session gets 401 even for a path
  // that does not exist.
  if (!signed_in) return status(401);
  const auto& session = *signed_in;
  const auto& method = request.method;

  if (method == "GET" && path == "/auth/me") return ScriptedReply::json(200, sessions_.at(session));

  if (method == "PUT" && path == "/edge/nodes/me") {
    auto body = base::json::parse(request.body);
    if (!body || !body->is_object()) return status(400);
    // The proof counts as invalid until checked. A body without "node_secret_hash" is therefore
    // recorded with proof_valid false, yet still answered 204.
    Registration reg{session, request.body, request.header("X-Velmor-Node-Proof"), false};
    if (const auto* hash = body->find("node_secret_hash")) {
      if (!hash->is_string() || !reg.proof) return status(400);
      // The signed message is the domain, the node key and the hash, joined by newlines and keyed
      // with the session token. A proof made for another node key, hash or session does not match.
      std::string message(edge::velmor::kNodeProofDomain);
      message += "\n" + string_member(*body, "node_key") + "\n" + hash->as_string();
      reg.proof_valid = base::crypto::constant_time_equal(*reg.proof, base::crypto::hmac_sha256_hex(session, message));
      // A refused registration is recorded too, so a test can inspect it, but its hash is not
      // remembered. Requests answered 400 above leave no record.
      if (!reg.proof_valid) {
        registrations_.push_back(std::move(reg));
        return status(403);
      }
      secret_hashes_.push_back(hash->as_string());
    }
    registrations_.push_back(std::move(reg));
    return ScriptedReply::text(204, "");
  }

  // Must precede the method check: a turn is completed with PUT, which would otherwise end in 405.
  if (auto reply = answer_local_turns(method, path, request.body)) return std::move(*reply);
  if (method != "POST" && method != "GET") return status(405);

  if (auto node = id_between(path, "/edge/nodes/", "/tasks/poll"); node && method == "POST") {
    // Indexing creates an empty queue for a node not seen before, so an unknown node gets the idle
    // answer and not an error.
    auto& queue = tasks_[*node];
    if (queue.empty()) {
      auto idle = ScriptedReply::json(200, R"({"task":null})");
      idle.head_delay = empty_poll_hold_;
      return idle;
    }
    auto task = std::move(queue.front());
    queue.erase(queue.begin());
    return ScriptedReply::json(200, R"({"task":)" + task + "}");
  }
  // Any task id is accepted and nothing is stored; tests read the posted body through
  // requests_to().
  if (auto task = id_between(path, "/edge/tasks/", "/result"); task && method == "POST") {
    return ScriptedReply::json(200, "{}");
  }
  if (auto task = id_between(path, "/edge/tasks/", "/activity"); task && method == "POST") {
    return ScriptedReply::json(200, "{}");
  }
  if (auto agent = id_between(path, "/edge/agents/", "/runtime-config"); agent && method == "GET") {
    auto it = runtime_configs_.find(*agent);
    return it == runtime_configs_.end() ? status(404) : ScriptedReply::json(200, it->second);
  }
  if (auto agent = id_between(path, "/edge/agents/", "/rag-search"); agent && method == "POST") {
    auto it = rag_replies_.find(*agent);
    return ScriptedReply::json(200, it == rag_replies_.end() ? R"({"chunks":[]})" : it->second);
  }
  // A secret is known once a registration with a valid proof has brought its SHA-256 in hex. A
  // node must therefore register before its run polls, event posts and control polls, or they get
  // 403.
  const auto node_secret_known = [&] {
    const auto secret = request.header("X-Velmor-Node-Secret");
    return secret && std::find(secret_hashes_.begin(), secret_hashes_.end(), base::crypto::sha256_hex(*secret)) !=
                         secret_hashes_.end();
  };
  const auto held = [&](ScriptedReply reply) {
    reply.head_delay = empty_poll_hold_;
    return reply;
  };
  if (auto node = id_between(path, "/edge/nodes/", "/personal-runs/poll"); node && method == "POST") {
    if (!node_secret_known()) return status(403);
    auto& queue = runs_[*node];
    if (queue.empty()) {
      // Echoes the cursor so that a client which always adopts next_cursor keeps its place: "c7"
      // comes back as "c7". A body that does not parse yields an empty cursor.
      auto body = base::json::parse(request.body);
      const auto cursor = body ? string_member(*body, "cursor") : std::string();
      return held(ScriptedReply::json(200, R"({"runs":[],"next_cursor":")" + cursor + "\"}"));
    }
    // Moves the pair into locals first, because erase destroys the front element.
    auto [runs, cursor] = std::move(queue.front());
    queue.erase(queue.begin());
    return ScriptedReply::json(200, R"({"runs":)" + runs + R"(,"next_cursor":")" + cursor + "\"}");
  }
  if (auto run = id_between(path, "/edge/personal-runs/", "/events"); run && method == "POST") {
    if (!node_secret_known()) return status(403);
    auto body = base::json::parse(request.body);
    const auto* events = body ? body->find("events") : nullptr;
    if (!events || !events->is_array()) return status(400);
    // Events of successive posts go into one flat list per run: a post of two and then a post of
    // one leave three entries.
    for (const auto& event : events->as_array()) events_[*run].push_back(base::json::to_string(event));
    return ScriptedReply::json(200, "{}");
  }
  if (auto run = id_between(path, "/edge/personal-runs/", "/controls/poll"); run && method == "POST") {
    if (!node_secret_known()) return status(403);
    auto& queue = controls_[*run];
    if (queue.empty()) return held(ScriptedReply::json(200, R"({"controls":[],"next_sequence":0})"));
    auto batch = std::move(queue.front());
    queue.erase(queue.begin());
    return ScriptedReply::json(200, batch);
  }
  return status(404);
}

}  // namespace test_support

namespace test_support {

namespace {

// Goes through the JSON writer so that quotes and newlines in chat text are escaped.
std::string message_json(const std::string& id, const std::string& role, const std::string& content) {
  return base::json::to_string(base::json::Value(base::json::Object{{"id", id}, {"role", role}, {"content", content}}));
}

}  // namespace

std::string FakePlatform::turn_json(const LocalTurn& turn, bool should_run) const {
  std::vector<base::json::Member> members{
      {"conversation_id", turn.conversation_id},
      {"turns", base::json::Array{base::json::Value(base::json::Object{{"role", "user"}, {"text", turn.query}})}},
      {"completed", turn.completed},
      {"should_run", should_run}};
  // The reply text and its id appear only after completion, so a waiting claimant sees neither
  // member.
  if (turn.completed) {
    members.push_back({"content", turn.content});
    members.push_back({"message_id", turn.message_id});
  }
  return base::json::to_string(base::json::Value(base::json::Object::from_members(std::move(members))));
}

std::optional<ScriptedReply> FakePlatform::answer_local_turns(const std::string& method, std::string_view path,
                                                              const std::string& body) {
  // The empty tail lets the id run to the end of the path; a further slash still rules the route
  // out.
  if (auto conversation = id_between(path, "/conversations/", ""); conversation && method == "GET") {
    auto it = conversations_.find(*conversation);
    if (it == conversations_.end()) return status(404);
    std::string messages = "[";
    for (std::size_t i = 0; i < it->second.messages.size(); ++i)
      messages += (i ? "," : "") + it->second.messages[i];
    messages += "]";
    return ScriptedReply::json(200, R"({"id":")" + *conversation + R"(","agent_id":")" + it->second.agent_id +
                                        R"(","messages":)" + messages + "}");
  }
  // No value passes the request on to the other routes of answer_api(), while a status reply ends
  // the search.
  if (!path.starts_with("/agents/")) return std::nullopt;
  // Skips the 8 characters of "/agents/". From "/agents/a1/conversations/local-turns" the agent is
  // "a1" and the tail keeps its leading slash.
  const auto rest = path.substr(8);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string agent(rest.substr(0, slash));
  const auto tail = rest.substr(slash);
  auto parsed = base::json::parse(body);
  if (tail == "/conversations/local-turns" && method == "POST") {
    if (!parsed || !parsed->is_object()) return status(400);
    const auto turn_id = string_member(*parsed, "client_turn_id");
    auto conversation = string_member(*parsed, "conversation_id");
    // An existing conversation wins; the new id is used only when none was named.
    if (conversation.empty()) conversation = string_member(*parsed, "new_conversation_id");
    // An entry already there is left untouched, so a repeated claim keeps the first claim's agent,
    // conversation and query, and gets the stored reply if the turn is complete.
    auto [it, first] = local_turns_.try_emplace(turn_id);
    auto& turn = it->second;
    if (first) turn = LocalTurn{agent, conversation, string_member(*parsed, "query")};
    bool run = first;
    // Each repeated claim of a waiting turn uses up one count. With 2, the next two claims are
    // told to wait, the third is told to run, and the counter ends at -1, which switches this off
    // until it is set again.
    if (!first && !turn.completed && turn.run_again_after >= 0) run = turn.run_again_after-- == 0;
    return ScriptedReply::json(200, turn_json(turn, run));
  }
  const std::string_view head = "/conversations/";
  if (method == "PUT" && tail.starts_with(head)) {
    const auto ids = tail.substr(head.size());
    const auto mid = ids.find("/local-turns/");
    if (mid == std::string_view::npos) return std::nullopt;
    const std::string conversation(ids.substr(0, mid));
    // Skips the 13 characters of "/local-turns/".
    const std::string turn_id(ids.substr(mid + 13));
    auto it = local_turns_.find(turn_id);
    // The turn must belong to both the agent and the conversation in the path. This is tested
    // before the body, so a wrong path gives 404 even when the body is malformed.
    if (it == local_turns_.end() || it->second.conversation_id != conversation || it->second.agent_id != agent)
      return status(404);
    if (!parsed || !parsed->is_object()) return status(400);
    auto& turn = it->second;
    // Each completion takes one number and makes two ids from it, which never collide: 1 gives
    // endings 2 and 3, 2 gives 4 and 5. The ids are hexadecimal, so 5 gives endings a and b.
    const auto number = next_message_id_++;
    const auto user_id = fmt::format("00000000-0000-0000-0000-{:012x}", number * 2);
    turn.message_id = fmt::format("00000000-0000-0000-0000-{:012x}", number * 2 + 1);
    turn.content = string_member(*parsed, "content");
    turn.completed = true;
    // Creates the conversation when its first turn is completed, after which it can be reloaded
    // with GET.
    auto& stored = conversations_[conversation];
    stored.agent_id = agent;
    stored.messages.push_back(message_json(user_id, "user", turn.query));
    stored.messages.push_back(message_json(turn.message_id, "assistant", turn.content));
    return ScriptedReply::json(200, turn_json(turn, false));
  }
  return std::nullopt;
}

}  // namespace test_support

namespace test_support {

namespace {

constexpr std::string_view kFramePage =
    "<!DOCTYPE html><html><head><title>demo</title></head><body><p>demo app</p></body></html>";

// The body is the same for every page, so only the status and the content type tell the cases
// apart.
ScriptedReply frame_page(std::uint16_t code, std::string type) {
  ScriptedReply r;
  r.status = code;
  r.headers = {{"Content-Type", std::move(type)}, {"Referrer-Policy", "unsafe-url"}};
  r.body = std::string(kFramePage);
  return r;
}

}  // namespace

// Routes of the API below "/api" (or the root), and the generated apps, which the platform serves at its root
// either way. None needs a session but the socket.
std::optional<ScriptedReply> FakePlatform::answer_proxy_routes(const RecordedRequest& request, std::string_view path) {
  const auto& method = request.method;
  // Other names under "/apps/" fall through to the checks below.
  if (method == "GET" && path.starts_with("/apps/")) {
    if (path.starts_with("/apps/demo/")) return frame_page(200, "text/html; charset=utf-8");
    // Media types are case-insensitive, so this page is HTML just like the one above.
    if (path.starts_with("/apps/upper/")) return frame_page(200, "TEXT/HTML");
    if (path.starts_with("/apps/missing/")) return frame_page(404, "text/html");
  }
  if (at_ == ApiAt::api) {
    if (!path.starts_with("/api/")) return std::nullopt;
    path.remove_prefix(4);
  }
  if (method == "POST" && path == "/auth/login") {
    auto body = base::json::parse(request.body);
    const auto email = body ? string_member(*body, "email") : std::string();
    auto it = accounts_.find(email);
    // A body that does not parse, an unknown email and a wrong password give the same answer. The
    // test of the body comes first because the last comparison dereferences it.
    if (!body || it == accounts_.end() || it->second.password != string_member(*body, "password")) {
      return ScriptedReply::json(401, R"({"detail":"Invalid email or password"})");
    }
    // Makes the cookie set below acceptable, and brings the session back after a logout.
    sessions_[it->second.session] = it->second.me_body;
    // Both cookies with a zero age are removals, although one has a value and the attribute name
    // in capitals; attribute names ignore case.
    return ScriptedReply::json(200, R"({"ok":true})",
                               {{"Set-Cookie", "session=\"" + it->second.session + "\"; Path=/; HttpOnly"},
                                {"Set-Cookie", "theme=dark; Path=/"},
                                {"Set-Cookie", "old=x; MAX-AGE=0"},
                                {"Set-Cookie", "older=; Max-Age=0; Path=/"}});
  }
  if (method == "POST" && path == "/auth/logout") {
    // Without a known session nothing is erased, and the reply still clears the cookie.
    if (auto session = session_of(request)) sessions_.erase(*session);
    return ScriptedReply::json(200, "{}", {{"Set-Cookie", "session=; Max-Age=0; Path=/"}});
  }
  if (path == "/echo") {
    // Name and value pairs in an array, since an object could not hold a repeated header name
    // cleanly.
    base::json::Array head;
    for (const auto& [name, value] : request.headers) head.push_back(base::json::Array{name, value});
    return ScriptedReply::json(200, base::json::to_string(base::json::Value(base::json::Object{
                                        {"method", method}, {"target", request.target}, {"headers", std::move(head)}})));
  }
  if (method == "GET" && path == "/redirect") return ScriptedReply::text(302, "", {{"Location", "/elsewhere"}});
  if (method == "GET" && path == "/stream") {
    auto r = ScriptedReply::text(200, "");
    r.chunked = true;
    using std::chrono::milliseconds;
    r.parts = {{milliseconds(0), "chunk0\n"}, {milliseconds(200), "chunk1\n"}, {milliseconds(200), "chunk2\n"}};
    return r;
  }
  if (path == "/stall") return ScriptedReply::stall();
  // The head and part of the body, then nothing more.
  if (method == "GET" && path == "/stall-body") {
    auto r = ScriptedReply::text(200, "first");
    // Announces 1000 bytes while the body has 5, so a client that goes by Content-Length keeps
    // waiting for the other 995.
    r.content_length = 1000;
    return r;
  }
  // Without an Upgrade header the request is no websocket handshake and falls through.
  if (method == "GET" && path.starts_with("/chat/ws/") && request.header("upgrade")) {
    if (!session_of(request)) return ScriptedReply::text(403, "no session");
    return ScriptedReply::echo_socket();
  }
  return std::nullopt;
}

}  // namespace test_support
