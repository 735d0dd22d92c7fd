/*
 * Builds successful replies in the JSON shapes of two chat protocols around a text and an ending
 * reason chosen by the test; the caller queues them with push().
 */
#include "tests/support/fake_provider.hpp"

#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace test_support {

using base::json::Array;
using base::json::Object;

ScriptedReply FakeProvider::openai_text(std::string_view text, std::string_view finish_reason) {
  Object message{{"content", text}, {"role", "assistant"}};
  // The ending reason belongs to the choice, beside the message.
  Array choices{Object{{"finish_reason", finish_reason}, {"index", 0}, {"message", std::move(message)}}};
  Object body{{"choices", std::move(choices)}, {"id", "chatcmpl-1"}, {"model", "fake"}, {"object", "chat.completion"}};
  return ScriptedReply::json(200, base::json::to_string(body));
}

ScriptedReply FakeProvider::anthropic_text(std::string_view text, std::string_view stop_reason) {
  // Here the text sits in a typed block, and the ending reason is a top-level member.
  Array content{Object{{"text", text}, {"type", "text"}}};
  Object body{{"content", std::move(content)}, {"id", "msg_1"},  {"model", "fake"},
              {"role", "assistant"},          {"stop_reason", stop_reason}, {"type", "message"}};
  return ScriptedReply::json(200, base::json::to_string(body));
}

}  // namespace test_support
