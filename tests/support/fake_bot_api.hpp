// A fake of the Telegram Bot API on 127.0.0.1: POST "/bot<token>/<method>" with a JSON body, answered as the
// real API does for the methods the node uses, with its limits and its refusal of unknown tokens.
//
//   FakeBotApi bot;
//   bot.add_token("123:abc");
//   auto client = telegram::client_new("123:abc", bot.base_url());
//   ... co_await telegram::send_message(client, 42, text) ...
//   bot.sent();                                     // every accepted message, in order
//
// Methods: getMe; sendMessage ("chat_id" an integer or its decimal text, "text" of 1 to 4096 characters,
// counted as Unicode scalar values); getUpdates ("offset": updates below it are confirmed and dropped, the
// rest returned in order, at most 100; "timeout": a long poll that waits up to that many seconds, in real
// time, for an update to arrive). A token that was not added gets 401
// {"ok":false,"error_code":401,"description":"Unauthorized"}; an unknown method 404. A method can be scripted
// to give other replies first (any token); every request is recorded.
//
//   bot.add_message(7, 42, "hello", "alice");       // update 7: "hello" from @alice in chat 42
//   bot.offsets();                                  // the "offset" of every getUpdates, in order
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_http_server.hpp"

namespace test_support {

class FakeBotApi {
 public:
  FakeBotApi();
  FakeBotApi(const FakeBotApi&) = delete;
  FakeBotApi& operator=(const FakeBotApi&) = delete;

  std::string base_url() const { return server_.url(); }  // "http://127.0.0.1:<port>"

  void add_token(const std::string& token);

  struct SentMessage {
    std::string token;
    std::int64_t chat_id = 0;
    std::string text;
    friend bool operator==(const SentMessage&, const SentMessage&) = default;
  };
  std::vector<SentMessage> sent() const;

  // Queues an update (a JSON object with its "update_id") for getUpdates.
  void add_update(std::int64_t update_id, std::string update_json);
  // A text message from `username` in `chat_id`.
  void add_message(std::int64_t update_id, std::int64_t chat_id, std::string_view text,
                   std::string_view username = "alice");
  // The "offset" of every getUpdates call, in arrival order (0 when it had none).
  std::vector<std::int64_t> offsets() const;

  // Replies given, in order, to calls of `method` before it answers from state.
  void script(const std::string& method, ScriptedReply reply);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  FakeHttpServer& server() { return server_; }

  // The Bot API's error answer: {"ok":false,"error_code":status,"description":description}.
  static ScriptedReply error(std::uint16_t status, std::string_view description);

 private:
  ScriptedReply answer(const RecordedRequest& request);
  ScriptedReply send_message(const std::string& token, const std::string& body);
  ScriptedReply get_updates(const std::string& body);
  // Under the lock: the updates from `offset` on, once the earlier ones are dropped.
  std::optional<ScriptedReply> updates_from(std::int64_t offset, bool give_empty);

  mutable std::mutex mutex_;  // guards everything below; the server answers on its own thread
  std::vector<std::string> tokens_;
  std::map<std::string, std::vector<ScriptedReply>> scripts_;
  std::vector<SentMessage> sent_;
  std::int64_t next_message_id_ = 1;
  std::vector<std::pair<std::int64_t, std::string>> updates_;  // id, JSON object; in order of arrival
  std::vector<std::int64_t> offsets_;
  FakeHttpServer server_;  // last: stops answering before the state goes
};

}  // namespace test_support
