/*
 * Checks which parts of a dispatch feed the history fingerprint and which feed the context
 * fingerprint. The dispatches of two consecutive turns are built anew on each call, so a test can
 * edit its copy freely. One test links the turns by their digests, one applies single edits to
 * turn two and compares with the unedited digests, and one checks the refusal.
 */
#include "edge-core/runtime_drivers/model_run/model_run.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/reader.hpp"

namespace edge::personal_runtimes::model_run {
namespace {

namespace json = base::json;
using llm::MessageContent;
using llm::MessageRole;
using llm::ModelMessage;
using run_records::PersonalModelRunDispatch;

ModelMessage text(MessageRole role, std::string t) { return {role, MessageContent(std::move(t)), {}, {}, {}, {}}; }

// Turn one of a conversation: a system message, one tool and a schema; the platform's copy of the request
// differs from the Send's text, which is what counts.
PersonalModelRunDispatch turn_one() {
  PersonalModelRunDispatch d;
  d.send_intent.request_text = "List the files";
  d.messages = {text(MessageRole::system, "Be brief."), text(MessageRole::user, "platform copy")};
  d.tools = {{"function", {"search", "Finds things.", *json::parse(R"({"type":"object"})"), {}}}};
  d.output_schema = *json::parse(R"({"type":"string","minLength":1})");
  return d;
}

// Turn two as the platform sends it back: turn one's messages with the tool traffic of that turn, the
// assistant's final text and the new request.
PersonalModelRunDispatch turn_two() {
  auto d = turn_one();
  d.send_intent.request_text = "Now the second one";
  // The tests address these by index: 0 system, 1 first request, 2 assistant with the tool call, 3
  // tool result, 4 final answer, 5 new request.
  d.messages = {text(MessageRole::system, "Be brief."), text(MessageRole::user, "List the files"),
                {MessageRole::assistant, std::nullopt, "lister", {},
                 std::vector<llm::ModelToolCall>{{"c1", "function", {"fs_list", "{}"}}}, "thinking"},
                {MessageRole::tool, MessageContent("a.txt"), {}, "c1", {}, {}},
                text(MessageRole::assistant, "a.txt"), text(MessageRole::user, "Now the second one")};
  return d;
}

TEST(ModelRunFingerprints, OneTurnsCompletedHistoryIsTheNextTurnsPriorHistory) {
  // The runtime's answer to turn one was only "a.txt": the tool call and its result are the runtime's own.
  auto two = turn_two();
  // Removes indexes 2 and 3. The tool result would drop out of the history anyway, but the
  // assistant message without content would stay as an entry of its own and make the digests
  // differ.
  two.messages.erase(two.messages.begin() + 2, two.messages.begin() + 4);
  const auto completed = completed_history_digest(turn_one(), "a.txt");
  ASSERT_TRUE(completed.has_value());
  // Both sides hash the same three messages: "Be brief.", "List the files" and "a.txt". In turn
  // one the second comes from the Send, not from "platform copy"; in turn two the new request is
  // left out.
  EXPECT_EQ(prior_history_digest(two), completed);
  EXPECT_EQ(context_digest(two), context_digest(turn_one()));
  EXPECT_NE(completed_history_digest(turn_one(), "b.txt"), completed);
}

TEST(ModelRunFingerprints, WhatChangesWhich) {
  const auto base_prior = *prior_history_digest(turn_two());
  const auto base_context = context_digest(turn_two());
  struct Case {
    const char* name;
    std::function<void(PersonalModelRunDispatch&)> change;
    // Whether the edit must make the digest differ from that of the unedited turn two.
    bool history_changes;
    bool context_changes;
  };
  // The tool result at 3 is dropped from the history, and calls, names and reasoning are stripped.
  // An added system message changes both digests, since the history keeps system messages and the
  // context lists them. Reordered schema members change nothing, because a Value sorts them.
  const Case cases[] = {
      {"tool message text", [](auto& d) { d.messages[3].content = MessageContent("b.txt"); }, false, false},
      {"tool calls dropped", [](auto& d) { d.messages[2].tool_calls.reset(); }, false, false},
      {"another name", [](auto& d) { d.messages[4].name = "someone"; }, false, false},
      {"reasoning", [](auto& d) { d.messages[4].reasoning_content = "hm"; }, false, false},
      {"the new request's text", [](auto& d) { d.send_intent.request_text = "Something else"; }, false, false},
      {"schema members in another order",
       [](auto& d) { d.output_schema = *json::parse(R"({"minLength":1,"type":"string"})"); }, false, false},
      {"an earlier user text edited", [](auto& d) { d.messages[1].content = MessageContent("List all files"); },
       true, false},
      {"an earlier assistant text edited", [](auto& d) { d.messages[4].content = MessageContent("b.txt"); }, true,
       false},
      {"a system message added",
       [](auto& d) { d.messages.insert(d.messages.begin(), text(MessageRole::system, "Cite files.")); }, true, true},
      {"a tool's description", [](auto& d) { d.tools[0].function.description = "Finds more."; }, false, true},
      {"a tool's schema",
       [](auto& d) { d.tools[0].function.parameters = *json::parse(R"({"type":"object","required":[]})"); }, false,
       true},
      {"a tool's strict flag", [](auto& d) { d.tools[0].function.strict = true; }, false, true},
      {"the output schema", [](auto& d) { d.output_schema = *json::parse(R"({"type":"string"})"); }, false, true},
      {"no output schema", [](auto& d) { d.output_schema.reset(); }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new dispatch for each case, so that edits do not add up.
    auto d = turn_two();
    c.change(d);
    EXPECT_EQ(*prior_history_digest(d) != base_prior, c.history_changes);
    EXPECT_EQ(context_digest(d) != base_context, c.context_changes);
  }
}

TEST(ModelRunFingerprints, HistoryNeedsTheAuthorizedRequest) {
  PersonalModelRunDispatch d;
  d.messages = {text(MessageRole::user, "hi"), text(MessageRole::assistant, "hello")};
  // Both functions get their messages through authorized_messages, so the same refusal must come
  // out of each.
  for (const auto& failure : {prior_history_digest(d).error(), completed_history_digest(d, "x").error()}) {
    EXPECT_EQ(failure.code, ProviderErrorCode::user_authorization_denied);
    EXPECT_EQ(failure.message, "personal model run does not end with the authorized user request");
  }
}

}  // namespace
}  // namespace edge::personal_runtimes::model_run
