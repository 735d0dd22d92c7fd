// A fake model provider on 127.0.0.1: the scriptable HTTP server with the reply bodies of the two provider
// protocols. It records every request like the server does.
#pragma once

#include <string>
#include <string_view>

#include "tests/support/fake_http_server.hpp"

namespace test_support {

class FakeProvider {
 public:
  FakeHttpServer& server() { return server_; }
  const FakeHttpServer& server() const { return server_; }

  std::string openai_base_url() const { return server_.url("/v1"); }  // chat completions under "/v1"
  std::string anthropic_base_url() const { return server_.url(); }    // messages under "/v1/messages"

  void push(ScriptedReply reply) { server_.push(std::move(reply)); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  // A chat-completions reply with one choice whose message holds `text`.
  static ScriptedReply openai_text(std::string_view text, std::string_view finish_reason = "stop");
  // A Messages reply with one text block.
  static ScriptedReply anthropic_text(std::string_view text, std::string_view stop_reason = "end_turn");

 private:
  FakeHttpServer server_;
};

}  // namespace test_support
