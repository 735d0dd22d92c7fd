// A fake of the platform's HTTP API on 127.0.0.1, as the node relies on it: the API-base probe, the signed-in
// user, node registration with its proof, the task queue (poll, result, activity), agent runtime
// configuration and knowledge search, the controls of personal model runs, and the store of chat turns that a
// desktop answers itself (claim, completion, conversation reload).
//
// And as the desktop's proxy meets it: sign-in and sign-out with the platform's cookies, an echo of the request
// head, a redirect, a stream, a stalled answer, generated-frame pages, and chat websockets.
//
// Routes answer from the fake's state: known sessions, queued tasks, configured agents, queued controls. A
// route can be scripted to give other replies first (statuses, delays, stalled heads and bodies), and every
// request is recorded with its headers and body.
#pragma once

#include <chrono>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_http_server.hpp"

namespace test_support {

class FakePlatform {
 public:
  // Where the API lives: under "/api" (the probe answers 200) or at the root (the probe answers 404).
  enum class ApiAt { api, root };

  explicit FakePlatform(ApiAt at = ApiAt::api);
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::string api_base() const;  // the base, followed by "/api" when the API lives there
  std::uint16_t port() const { return server_.port(); }

  // A session the platform accepts, and the "/auth/me" body it answers for it.
  void add_session(const std::string& token, const std::string& me_body);
  // An account: POST "/auth/login" with this email and password answers 200 and sets the cookie `session` to
  // `session` (quoted), beside "theme=dark" and two removals ("Max-Age=0" and "MAX-AGE=0"); any other login
  // answers 401. The session is added as by add_session; POST "/auth/logout" forgets the caller's session.
  void add_account(const std::string& email, const std::string& password, const std::string& session,
                   const std::string& me_body);
  // The value of "task" in the next poll answer for the node; polls without one answer {"task":null}.
  void queue_task(const std::string& node_key, const std::string& task_json);
  void set_runtime_config(const std::string& agent_id, const std::string& body);
  void set_rag_reply(const std::string& agent_id, const std::string& body);
  // The next control batch body of a personal model run (run id in its hyphenated form).
  void queue_controls(const std::string& run_id, const std::string& batch_json);
  // The next personal-run poll answer for the node: {"runs": [the entries], "next_cursor": cursor}. A poll
  // with nothing queued answers no runs and the cursor it was sent.
  void queue_runs(const std::string& node_key, const std::string& runs_json, const std::string& next_cursor);
  // How long a task, run or control poll with nothing to give is held before its empty answer, so that no loop spins.
  void set_empty_poll_hold(std::chrono::milliseconds hold);
  // The `events` arrays of every accepted event post of the run, in arrival order, as compact text of each
  // event. A post scripted away (script()) is not recorded here.
  std::vector<std::string> posted_events(const std::string& run_id) const;

  // Replies given, in order, before a route answers from state. `route` is the method and the request target
  // as it arrives, e.g. "POST /api/edge/nodes/k/tasks/poll"; "GET /api/config/platform" scripts the probe.
  void script(const std::string& route, ScriptedReply reply);

  // Every request, in arrival order, and those whose method and target are `route`.
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> requests_to(std::string_view route) const;
  std::size_t probe_count() const;

  // The store of locally answered turns. The first claim of a client turn id is told to run it; later claims
  // see it waiting, or completed with its reply once a completion stored one. A completion appends the user's
  // message and the reply to the conversation; message ids count up from `first_message_id`.
  struct LocalTurn {
    std::string agent_id;
    std::string conversation_id;
    std::string query;
    bool completed = false;
    int run_again_after = -1;  // claims to answer before one is told to run it again; -1: never
    std::string content;
    std::string message_id;
  };
  std::optional<LocalTurn> local_turn(const std::string& client_turn_id) const;
  // The claimant gives the turn up once `after` more claims have been answered as waiting.
  void give_up_local_turn(const std::string& client_turn_id, int after = 0);
  // A conversation as "/api/conversations/{id}" answers it: {"id","agent_id","messages":[...]}.
  void set_conversation(const std::string& id, const std::string& agent_id, const std::string& messages_json);
  void set_first_message_id(std::uint64_t n);

  struct Registration {
    std::string session;
    std::string body;
    std::optional<std::string> proof;  // X-Velmor-Node-Proof as sent
    bool proof_valid = false;          // recomputed here with the node key and hash of the body
  };
  std::vector<Registration> registrations() const;

  FakeHttpServer& server() { return server_; }

 private:
  ScriptedReply answer(const RecordedRequest& request);
  ScriptedReply answer_api(const RecordedRequest& request, std::string_view path);
  std::optional<std::string> session_of(const RecordedRequest& request) const;
  std::optional<ScriptedReply> answer_proxy_routes(const RecordedRequest& request, std::string_view path);
  std::optional<ScriptedReply> answer_local_turns(const std::string& method, std::string_view path,
                                                  const std::string& body);
  std::string turn_json(const LocalTurn& turn, bool should_run) const;

  ApiAt at_;
  mutable std::mutex mutex_;  // guards everything below; the server answers on its own thread
  std::map<std::string, std::vector<ScriptedReply>> scripts_;
  std::map<std::string, std::string> sessions_;
  struct Account {
    std::string password, session, me_body;
  };
  std::map<std::string, Account> accounts_;  // by email
  std::map<std::string, std::vector<std::string>> tasks_;
  std::map<std::string, std::string> runtime_configs_;
  std::map<std::string, std::string> rag_replies_;
  std::map<std::string, std::vector<std::string>> controls_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> runs_;
  std::map<std::string, std::vector<std::string>> events_;
  std::chrono::milliseconds empty_poll_hold_{0};
  std::map<std::string, LocalTurn> local_turns_;  // by client turn id
  struct Conversation {
    std::string agent_id;
    std::vector<std::string> messages;  // compact JSON of each
  };
  std::map<std::string, Conversation> conversations_;
  std::uint64_t next_message_id_ = 1;
  std::vector<std::string> secret_hashes_;  // node_secret_hash of every registration with a valid proof
  std::vector<Registration> registrations_;
  FakeHttpServer server_;  // last: stops answering before the state goes
};

}  // namespace test_support
