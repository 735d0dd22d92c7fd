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
// counted as Unicode scalar values). A token that was not added gets 401 Unauthorized; an unknown method 404.
// A method can be scripted to give other replies first (any token); every request is recorded.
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

  // Replies given, in order, to calls of `method` before it answers from state.
  void script(const std::string& method, ScriptedReply reply);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  FakeHttpServer& server() { return server_; }

  // The Bot API's error answer: {"ok":false,"error_code":status,"description":description}.
  static ScriptedReply error(std::uint16_t status, std::string_view description);

 private:
  ScriptedReply answer(const RecordedRequest& request);
  ScriptedReply send_message(const std::string& token, const std::string& body);

  mutable std::mutex mutex_;  // guards everything below; the server answers on its own thread
  std::vector<std::string> tokens_;
  std::map<std::string, std::vector<ScriptedReply>> scripts_;
  std::vector<SentMessage> sent_;
  std::int64_t next_message_id_ = 1;
  FakeHttpServer server_;  // last: stops answering before the state goes
};

}  // namespace test_support
