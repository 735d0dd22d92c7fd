// Scripted conversations against the fake Messages provider, through the whole runner.

#include "edge-core/agent/run_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/rt/clock.hpp"
#include "base/rt/select.hpp"
#include "edge-core/agent/runner.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "edge-core/tools/fs_tools.hpp"
#include "platform/credentials.hpp"
#include "platform/fake_credentials.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/tool_context.hpp"

namespace edge::agent {
namespace {

namespace json = base::json;
namespace rt = base::rt;
using namespace std::chrono_literals;
using test_support::FakeProvider;
using test_support::ScriptedReply;

// A tool that answers from a function and remembers what it was asked.
class RecordingTool final : public tools::Tool {
 public:
  using Answer = std::function<tools::ToolResult(const json::Value& arguments)>;
  // The answer function decides between success and failure by the result it returns, so one class
  // can play a working tool, a failing one, or one that cancels the run.
  RecordingTool(std::string name, Answer answer) : name_(std::move(name)), answer_(std::move(answer)) {}

  llm::ToolDefinition definition() const override {
    return {name_, "a test tool", std::nullopt, json::Object{{"type", "object"}}};
  }
  rt::Task<tools::ToolResult> call(const tools::ToolContext&, json::Value arguments) const override {
    {
      // The lock covers only the recording and is released before the answer runs. An answer that
      // asked for calls() under the lock would lock the same non-recursive mutex twice.
      std::lock_guard lock(mutex_);
      calls_.push_back(arguments);
    }
    co_return answer_(arguments);
  }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  std::string name_;
  Answer answer_;
  // Mutable because call() is const in the tool interface but still has to record its arguments.
  mutable std::mutex mutex_;
  mutable std::vector<json::Value> calls_;
};

json::Value said(std::string text) { return json::Object{{"type", "text"}, {"text", std::move(text)}}; }
// The input defaults to an empty object, so a call without arguments has neither "path" nor
// "window_id" and is audited under its tool name: "noop noop started".
json::Value use(std::string id, std::string name, json::Value input = json::Object{}) {
  return json::Object{{"type", "tool_use"}, {"id", std::move(id)}, {"name", std::move(name)}, {"input", std::move(input)}};
}
// Wraps content blocks in a complete successful response. The stop reason matters as much as the
// content: with the default "end_turn" the loop treats the answer as final, even if it holds tool
// calls.
ScriptedReply reply(json::Array content, std::string_view stop = "end_turn") {
  json::Object body{{"content", std::move(content)}, {"id", "msg_1"},  {"model", "fake"},
                    {"role", "assistant"},           {"stop_reason", stop}, {"type", "message"}};
  return ScriptedReply::json(200, json::to_string(body));
}
// Sets the stop reason that makes the loop run the calls.
ScriptedReply uses(json::Array calls) { return reply(std::move(calls), "tool_use"); }

// A body that does not parse fails the test but still gives a null value, so the caller can go on
// to its own checks.
json::Value body_of(const test_support::RecordedRequest& request) {
  auto parsed = json::parse(request.body);
  EXPECT_TRUE(parsed) << request.body;
  return parsed ? std::move(*parsed) : json::Value();
}
// The last message of a request, as compact JSON.
std::string last_message(const test_support::RecordedRequest& request) {
  // Kept in a local because `messages` points into it.
  const auto body = body_of(request);
  const auto* messages = body.find("messages");
  if (messages == nullptr || !messages->is_array() || messages->as_array().empty()) return "";
  return json::to_string(messages->as_array().back());
}

// One run's world: the tool context, the fake provider, the secrets and the host's tools.
struct Harness {
  Harness() {
    // The runner needs a stored key for the agent's provider before it can start a run, so it is
    // set for every harness.
    EXPECT_TRUE(secrets->set("llm/anthropic", "sk-test"));
    tools.push_back(noop);
  }

  // The model's base URL points at this harness's fake provider, so model calls stay inside the
  // test. With no platform id, the agent also runs without a platform refresh.
  records::AgentSpec agent(std::uint32_t max_turns = 10, bool computer_use = false) const {
    records::AgentSpec a;
    a.id = base::text::Uuid::new_v4();
    a.name = "helper";
    a.system_prompt = "You help.";
    a.model = {records::ProviderKind::anthropic, "claude-test", fake.anthropic_base_url()};
    a.max_turns = max_turns;
    if (computer_use) a.tools_enabled = {"computer_use"};
    return a;
  }

  // Built anew for each run, so tools a test adds after construction are included. The computer
  // control is shared with the registry, so a stop() made on `control` is seen by the run.
  std::shared_ptr<tools::ToolRegistry> registry() const {
    return std::make_shared<tools::ToolRegistry>(tools, control);
  }

  RunResult run(const records::AgentSpec& spec, std::string task = "do it") {
    LocalAgentRunner runner("http://127.0.0.1:1", secrets, registry());
    auto done = f.runtime.block_on(runner.run(spec, std::move(task), f.context, token));
    // If the runtime gives no result, the test is marked failed and an error is returned in its
    // place, so callers never read an empty value.
    EXPECT_TRUE(done) << "the run's task did not finish";
    return done ? std::move(*done) : RunResult(std::unexpected(EdgeError::llm("no result")));
  }

  // Runs with `token` cancelled as soon as the provider has received `requests` requests.
  RunResult run_cancelled_at_request(const records::AgentSpec& spec, std::size_t requests) {
    LocalAgentRunner runner("http://127.0.0.1:1", secrets, registry());
    auto done = f.runtime.block_on([&]() -> rt::Task<RunResult> {
      // The watcher polls the provider's request count every 2 ms and then cancels. Waiting for
      // the request itself, rather than for a fixed time, puts the cancel inside the model call
      // whenever the last scripted reply stalls.
      auto watcher = rt::spawn([this, requests]() -> rt::Task<void> {
        while (fake.server().request_count() < requests) co_await rt::sleep(2ms);
        token.cancel();
      });
      co_return co_await runner.run(spec, "do it", f.context, token);
    });
    EXPECT_TRUE(done);
    return done ? std::move(*done) : RunResult(std::unexpected(EdgeError::llm("no result")));
  }

  std::vector<std::string> events() const {
    std::vector<std::string> out;
    // The bound is far above what these runs publish, so the list is the whole run, oldest event
    // first, each as "kind: text".
    for (const auto& e : f.context.activity->recent(1000)) {
      auto value = e.to_value();
      out.push_back(value->find("kind")->as_string() + ": " + e.text);
    }
    return out;
  }
  std::vector<std::string> audit() const {
    std::vector<std::string> out;
    for (const auto& r : f.records()) {
      // Each line reads "action target outcome", with the detail as JSON only when there is one. A
      // refused computer call thus ends in {"error":...}, while a plain "started" line has nothing
      // after it.
      std::string line = r.event.action + " " + r.event.target + " " + r.event.outcome;
      if (!r.event.detail.is_null()) line += " " + json::to_string(r.event.detail);
      out.push_back(line);
    }
    return out;
  }

  // Members are built in this order, and some initialisers use earlier ones: `secrets` needs
  // `backend`. The constructor's body then uses `secrets`, `tools` and `noop`.
  test_support::ToolContextFixture f;
  FakeProvider fake;
  std::shared_ptr<platform::credentials::MemoryBackend> backend =
      std::make_shared<platform::credentials::MemoryBackend>();
  std::shared_ptr<secrets::SecretStore> secrets = std::make_shared<secrets::CredentialSecretStore>(backend);
  std::shared_ptr<RecordingTool> noop =
      std::make_shared<RecordingTool>("noop", [](const json::Value&) { return json::Value(json::Object{{"ok", true}}); });
  std::vector<std::shared_ptr<const tools::Tool>> tools;
  std::shared_ptr<tools::ComputerControl> control = std::make_shared<tools::ComputerControl>();
  // The run's token. It is separate from the one in f.context, which the tools watch, so a test
  // can cancel either alone.
  rt::CancellationToken token;
};

// Tests of a single run use the fixture's own harness. Table tests build a fresh one for each
// case, so scripted replies, events, audit records and token state do not carry over.
class RunLoopTest : public ::testing::Test, public Harness {};

TEST_F(RunLoopTest, ScriptedConversations) {
  struct Case {
    std::string name;
    std::uint32_t max_turns = 10;
    bool computer_use = false;
    std::vector<ScriptedReply> replies;
    std::string text;  // the outcome's text, or the error's display text when `fails`
    // Steps taken, not requests sent: a run that ends in a summary makes one request more than
    // this number.
    std::uint32_t turns = 0;
    std::vector<std::string> audit;
    std::vector<std::string> events;
    std::size_t noop_calls = 0;
    bool stop_computer = false;
    // Makes audit writes fail; the audit and event checks for this case are made separately at the
    // end of the loop.
    bool break_audit = false;
    // Cancels only the token in the tool context. Computer calls are then refused, but the loop
    // still asks the model again and finishes.
    bool cancel_context = false;
    bool fails = false;
  };
  // The model's replies are consumed in order, one for each request. With a limit of 1, the first
  // reply is the step and the second answers the summary request, which is why those cases script
  // two replies but expect one turn.
  const Case cases[] = {
      {.name = "a tool use, then the answer",
       .replies = {uses({use("u1", "noop", json::Object{{"path", "notes.txt"}}), }), reply({said("all done")})},
       .text = "all done",
       .turns = 2,
       .audit = {"noop notes.txt started"},
       .events = {"run_started: Task: do it", "tool_call: noop notes.txt", "run_finished: all done"},
       .noop_calls = 1},
      {.name = "MaxTokens with a tool use ends the run with its text",
       .replies = {reply({said("partial"), use("u1", "noop")}, "max_tokens")},
       .text = "partial",
       .turns = 1,
       .events = {"run_started: Task: do it", "run_finished: partial"}},
      {.name = "two text blocks join with a line feed; no text gives the plain notice",
       .replies = {reply({said("one"), said("two")})},
       .text = "one\ntwo",
       .turns = 1,
       .events = {"run_started: Task: do it", "run_finished: one\ntwo"}},
      {.name = "an empty answer",
       .replies = {reply({})},
       .text = "",
       .turns = 1,
       .events = {"run_started: Task: do it", "run_finished: Run finished"}},
      {.name = "max_turns 0 goes straight to the summary",
       .max_turns = 0,
       .replies = {reply({said("nothing done")})},
       .text = "nothing done",
       .turns = 0,
       .events = {"run_started: Task: do it", "tool_call: Reached the step limit (0); summarizing progress",
                  "run_finished: nothing done"}},
      {.name = "a blank summary gives the fallback",
       .max_turns = 1,
       .replies = {uses({use("u1", "noop")}), reply({said(" \n ")})},
       .text = "I reached the step limit (1) before finishing the task.",
       .turns = 1,
       .audit = {"noop noop started"},
       .events = {"run_started: Task: do it", "tool_call: noop",
                  "tool_call: Reached the step limit (1); summarizing progress",
                  "run_finished: I reached the step limit (1) before finishing the task."},
       .noop_calls = 1},
      {.name = "a failed summary gives the fallback",
       .max_turns = 1,
       .replies = {uses({use("u1", "noop")}), ScriptedReply::json(400, R"({"error":{"message":"no"}})")},
       .text = "I reached the step limit (1) before finishing the task.",
       .turns = 1,
       .audit = {"noop noop started"},
       .events = {"run_started: Task: do it", "tool_call: noop",
                  "tool_call: Reached the step limit (1); summarizing progress",
                  "run_finished: I reached the step limit (1) before finishing the task."},
       .noop_calls = 1},
      {.name = "a computer tool without computer use is unknown",
       .replies = {uses({use("u1", "computer_capture_window", json::Object{{"window_id", "win32:1f"}})}),
                   reply({said("ok")})},
       .text = "ok",
       .turns = 2,
       .audit = {"computer_capture_window win32:1f started"},
       .events = {"run_started: Task: do it", "tool_call: computer_capture_window",
                  "error: computer_capture_window: unknown tool: computer_capture_window", "run_finished: ok"}},
      {.name = "the kill switch refuses computer use",
       .computer_use = true,
       .replies = {uses({use("u1", "computer", json::Object{{"action", "screenshot"}})}), reply({said("ok")})},
       .text = "ok",
       .turns = 2,
       .audit = {"computer computer started",
                 R"(computer computer suppressed_killswitch {"error":"computer use is stopped by the kill switch"})"},
       .events = {"run_started: Task: do it", "tool_call: computer",
                  "error: computer: computer use is stopped by the kill switch", "run_finished: ok"},
       .stop_computer = true},
      {.name = "a cancelled context refuses computer use and lets the run go on",
       .computer_use = true,
       .replies = {uses({use("u1", "computer_windows")}), reply({said("ok")})},
       .text = "ok",
       .turns = 2,
       .audit = {"computer_windows computer_windows started",
                 R"(computer_windows computer_windows suppressed_killswitch {"error":"computer use is stopped because the run was cancelled"})"},
       .events = {"run_started: Task: do it", "tool_call: computer_windows",
                  "error: computer_windows: computer use is stopped because the run was cancelled", "run_finished: ok"},
       .cancel_context = true},
      {.name = "a failing audit log turns calls into errors",
       .replies = {uses({use("u1", "noop")}), reply({said("ok")})},
       .text = "ok",
       .turns = 2,
       .break_audit = true},
      {.name = "a model failure ends the run with its error and no event",
       .replies = {ScriptedReply::json(400, R"({"error":{"type":"invalid_request_error","message":"bad"}})")},
       .events = {"run_started: Task: do it"},
       .fails = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    for (auto r : c.replies) t.fake.push(std::move(r));
    // The computer tools are registered in every case, even where the agent may not use them. They
    // would answer 1 if called, and the check below shows that no case reaches them: each call is
    // either unknown to the run or refused.
    t.tools.push_back(std::make_shared<RecordingTool>("computer", [](const json::Value&) { return json::Value(1); }));
    for (const char* name : {"computer_capture_window", "computer_windows"}) {
      t.tools.push_back(std::make_shared<RecordingTool>(name, [](const json::Value&) { return json::Value(1); }));
    }
    if (c.stop_computer) t.control->stop();
    if (c.break_audit) t.f.break_audit();
    // The tools' token, not the run's.
    if (c.cancel_context) t.f.context.cancel.cancel();

    auto out = t.run(t.agent(c.max_turns, c.computer_use));
    if (c.fails) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind(), EdgeError::Kind::llm) << out.error().display();
    } else {
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(out->text, c.text);
      EXPECT_EQ(out->turns, c.turns);
      // As many requests as scripted replies means that none was left unused and that the loop
      // asked for no more.
      EXPECT_EQ(t.fake.requests().size(), c.replies.size());
    }
    if (!c.break_audit) {
      EXPECT_EQ(t.audit(), c.audit);
    }
    // An empty list means the events are not compared here, which is so only for the broken audit
    // log.
    if (!c.events.empty()) {
      EXPECT_EQ(t.events(), c.events);
    }
    // This also covers the broken audit log: the model asked for noop, but the failed record kept
    // it from running, so the count is 0.
    EXPECT_EQ(t.noop->calls(), c.noop_calls);
    for (const auto& tool : t.tools) {
      if (tool->definition().name.starts_with("computer")) {
        // The cast holds because the tools with this name prefix in the list are recording tools
        // added above.
        EXPECT_EQ(static_cast<const RecordingTool&>(*tool).calls(), 0u);
      }
    }
    if (c.break_audit) {
      EXPECT_TRUE(t.audit().empty());
      const auto evs = t.events();
      // The four events are the start, the call, its error and the finish, so index 2 is the
      // error.
      ASSERT_EQ(evs.size(), 4u);
      EXPECT_TRUE(evs[2].starts_with("error: noop: audit failed: ")) << evs[2];
      // The model must see the failure too: the second request ends with the tool result that
      // carries the audit error.
      EXPECT_NE(last_message(t.fake.requests()[1]).find(R"("content":"audit failed: )"), std::string::npos)
          << last_message(t.fake.requests()[1]);
    }
  }
}

// The model asks for "second" before "first", the reverse of the order in which they are
// registered, so the test tells the model's order from the registry's. The first call made also
// fails, which shows that a failure does not stop the rest of the step.
TEST_F(RunLoopTest, TwoToolUsesRunInOrderAndAnswerInOneMessage) {
  std::vector<std::string> order;
  tools.push_back(std::make_shared<RecordingTool>("first", [&](const json::Value&) {
    order.push_back("first");
    return json::Value("one");
  }));
  tools.push_back(std::make_shared<RecordingTool>("second", [&](const json::Value&) -> tools::ToolResult {
    order.push_back("second");
    return std::unexpected(std::string("broke"));
  }));
  fake.push(uses({said("working"), use("a", "second"), use("b", "first")}));
  fake.push(reply({said("done")}));

  auto out = run(agent());
  ASSERT_TRUE(out);
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(audit(), (std::vector<std::string>{"second second started", "first first started"}));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto second = body_of(requests[1]);
  const auto& messages = second.find("messages")->as_array();
  // The task, the model's turn and the one message of results.
  ASSERT_EQ(messages.size(), 3u);
  // The model's whole turn goes back as it was, then every result in call order in one user message.
  EXPECT_EQ(json::to_string(messages[1]),
            R"({"content":[{"text":"working","type":"text"},{"id":"a","input":{},"name":"second","type":"tool_use"},)"
            R"({"id":"b","input":{},"name":"first","type":"tool_use"}],"role":"assistant"})");
  // A successful result is written as JSON, so the text one arrives with its quotes, while an
  // error text is sent as it is: broke.
  EXPECT_EQ(json::to_string(messages[2]),
            R"({"content":[{"content":"broke","is_error":true,"tool_use_id":"a","type":"tool_result"},)"
            R"({"content":"\"one\"","is_error":false,"tool_use_id":"b","type":"tool_result"}],"role":"user"})");
}

TEST_F(RunLoopTest, EveryRequestCarriesThePromptWithTheStandingRulesAndTheToolsOfTheRun) {
  // Registered but not enabled for this agent, so it must be missing from the tools offered.
  tools.push_back(std::make_shared<RecordingTool>("computer_windows", [](const json::Value&) { return json::Value(1); }));
  fake.push(reply({said("hi")}));
  auto spec = agent();
  // With an empty prompt the system text is the standing rules alone. That lets the test reuse it
  // below to show that a prompt is simply put in front of it.
  spec.system_prompt.clear();
  ASSERT_TRUE(run(spec));
  const auto body = body_of(fake.requests().at(0));
  const std::string system = body.find("system")->as_string();
  EXPECT_TRUE(system.starts_with("\n\nStanding rules:\n- You can only access folders")) << system;
  // Pins the exact length of the rules, so any change to their wording that alters the length has
  // to be made here as well.
  EXPECT_EQ(system.size(), 987u);
  EXPECT_EQ(system_prompt(agent()), "You help." + system);
  EXPECT_EQ(body.find("max_tokens")->as_u64(), 16000u);
  std::vector<std::string> offered;
  for (const auto& tool : body.find("tools")->as_array()) offered.push_back(tool.find("name")->as_string());
  EXPECT_EQ(offered, (std::vector<std::string>{"noop"}));
}

TEST_F(RunLoopTest, TheSummaryCallHasNoToolsAndItsOwnLimit) {
  // With a limit of 0 no step is taken, so the first and only request is the summary.
  fake.push(reply({said("summary")}));
  ASSERT_TRUE(run(agent(0)));
  const auto body = body_of(fake.requests().at(0));
  // The member is left out altogether, not sent as an empty list.
  EXPECT_EQ(body.find("tools"), nullptr);
  EXPECT_EQ(body.find("max_tokens")->as_u64(), 1200u);
  // The limit is formatted into the request, here as "(0 steps)", and the message comes last,
  // after the conversation.
  EXPECT_EQ(last_message(fake.requests()[0]),
            R"({"content":[{"text":"You have reached the step limit (0 steps). Stop taking actions now. In a few )"
            R"(sentences, tell the user what you found and what still needs doing. If you already have the answer )"
            R"(they asked for, state it plainly.","type":"text"}],"role":"user"})");
}

TEST_F(RunLoopTest, ComputerUseRunsAtLeastEightySteps) {
  // The handler answers by what the request contains, since 80 scripted replies would be unwieldy.
  // It asks for a tool every time until the summary request appears, so only the step limit can
  // end the run.
  fake.server().set_handler([](const test_support::RecordedRequest& request) {
    if (request.body.find("You have reached the step limit") != std::string::npos) return reply({said("summary")});
    return uses({use("u", "noop")});
  });
  auto out = run(agent(5, true));
  ASSERT_TRUE(out);
  // The agent asks for 5 steps but gets 80 because of computer use. The summary is the 81st
  // request and does not count as a turn.
  EXPECT_EQ(out->turns, 80u);
  EXPECT_EQ(out->text, "summary");
  EXPECT_EQ(fake.requests().size(), 81u);

  struct Limit {
    std::uint32_t max_turns;
    bool computer_use;
    std::uint32_t limit;
  } limits[] = {{5, true, 80}, {120, true, 120}, {81, true, 81}, {5, false, 5}, {0, false, 0}, {0, true, 80}};
  // The pairs sit around the floor: with computer use 0 and 5 rise to 80, while 81 and 120 stay.
  // Without it even 0 is kept, so the floor depends on the tool and not on the number.
  for (const auto& l : limits) EXPECT_EQ(step_limit(agent(l.max_turns, l.computer_use)), l.limit) << l.max_turns;
}

TEST_F(RunLoopTest, ImagesLeaveTheResultAsImageBlocks) {
  tools.push_back(std::make_shared<RecordingTool>("shot", [](const json::Value&) {
    return json::Value(json::Object{{"_image_base64", "aGVsbG8="}, {"media_type", "image/png"}, {"width", 10}});
  }));
  fake.push(uses({use("s", "shot")}));
  fake.push(reply({said("seen")}));
  ASSERT_TRUE(run(agent()));
  const auto sent = last_message(fake.requests().at(1));
  // The member name must be gone from the request while the data is still there, which shows that
  // it moved to an image block instead of being dropped.
  EXPECT_EQ(sent.find("_image_base64"), std::string::npos) << sent;
  EXPECT_NE(sent.find("aGVsbG8="), std::string::npos) << sent;
  // The remaining members go as JSON inside a JSON string, hence the escaped quotes.
  EXPECT_NE(sent.find(R"({\"media_type\":\"image/png\",\"width\":10})"), std::string::npos) << sent;

  struct Case {
    std::string result;
    std::string content;
    bool image;
  } cases[] = {
      {R"({"_image_base64":"QQ==","media_type":"image/png","width":10})", R"({"media_type":"image/png","width":10})", true},
      {R"({"_image_base64":"QQ==","width":10})", R"({"width":10})", false},
      {R"({"_image_base64":7,"media_type":"image/png"})", R"({"media_type":"image/png"})", false},
      {R"({"_image_base64":"QQ==","media_type":5})", R"({"media_type":5})", false},
      {R"(["_image_base64"])", R"(["_image_base64"])", false},
  };
  for (const auto& c : cases) {
    // image_part changes the value it is given, so the case is parsed into a variable and compared
    // after the call. The data leaves the object even when no image results:
    // {"_image_base64":"QQ==","width":10} becomes {"width":10}. An array is left as it was.
    auto value = *json::parse(c.result);
    auto image = image_part(value);
    EXPECT_EQ(json::to_string(value), c.content) << c.result;
    EXPECT_EQ(image.has_value(), c.image) << c.result;
    if (image) {
      EXPECT_EQ(*image, (std::pair<std::string, std::string>{"image/png", "QQ=="}));
    }
  }
}

TEST_F(RunLoopTest, CancellingBetweenCallsDropsTheRestOfTheStep) {
  // The tool cancels the run from inside its own call, so the cancel falls exactly between the two
  // calls of the step with no timing involved.
  tools.push_back(std::make_shared<RecordingTool>("stop", [this](const json::Value&) {
    token.cancel();
    return json::Value("stopping");
  }));
  fake.push(uses({use("a", "stop"), use("b", "noop")}));
  // Must stay unused: the single request counted below shows that the loop did not ask the model
  // again.
  fake.push(reply({said("never")}));
  auto out = run(agent());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "run cancelled");
  EXPECT_EQ(noop->calls(), 0u);
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(audit(), (std::vector<std::string>{"stop stop started"}));
  // There is no "Run cancelled" event, unlike a cancel during a model call: the check between
  // calls returns the error without publishing.
  EXPECT_EQ(events(), (std::vector<std::string>{"run_started: Task: do it", "tool_call: stop"}));
}

TEST_F(RunLoopTest, CancellingDuringAModelCallEndsTheRunAtOnce) {
  struct Case {
    std::string name;
    std::uint32_t max_turns;
    std::vector<ScriptedReply> replies;
    // The request at which the token is cancelled. It is also the last one expected, so the run
    // must not retry or go on to a summary.
    std::size_t requests;
    std::vector<std::string> events;
  } cases[] = {
      {"a step's call", 10, {ScriptedReply::stall()}, 1, {"run_started: Task: do it", "error: Run cancelled"}},
      {"the summary",
       1,
       {uses({use("u", "noop")}), ScriptedReply::stall()},
       2,
       {"run_started: Task: do it", "tool_call: noop", "tool_call: Reached the step limit (1); summarizing progress",
        "error: Run cancelled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    for (auto r : c.replies) t.fake.push(std::move(r));
    const auto started = std::chrono::steady_clock::now();
    auto out = t.run_cancelled_at_request(t.agent(c.max_turns), c.requests);
    // A generous bound that still fails if the loop sits waiting on the stalled reply.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), EdgeError::Kind::cancelled);
    EXPECT_EQ(t.events(), c.events);
    EXPECT_EQ(t.fake.requests().size(), c.requests);
  }
}

TEST_F(RunLoopTest, ACancelledRunMakesNoRequest) {
  token.cancel();
  auto out = run(agent());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), EdgeError::Kind::cancelled);
  EXPECT_TRUE(fake.requests().empty());
  // The start is published before the first cancellation check, so even a run cancelled beforehand
  // leaves a start and an error.
  EXPECT_EQ(events(), (std::vector<std::string>{"run_started: Task: do it", "error: Run cancelled"}));
}

// An agent actor lends its own run id to the events and a service is named as itself. The user and
// the system have no run, so their events must carry a new id that differs from the one made here.
TEST_F(RunLoopTest, ActivitySourceFollowsTheActor) {
  const auto service_id = base::text::Uuid::new_v4();
  const auto run_id = base::text::Uuid::new_v4();
  struct Case {
    audit::Actor actor;
    bool task;
  } cases[] = {{audit::Actor::agent(run_id), true},
               {audit::Actor::service(service_id, "nightly"), false},
               {audit::Actor::user(), true},
               {audit::Actor::system(), true}};
  for (const auto& c : cases) {
    Harness t;
    t.f.context.actor = c.actor;
    t.fake.push(reply({said("x")}));
    ASSERT_TRUE(t.run(t.agent()));
    const auto recent = t.f.context.activity->recent(10);
    ASSERT_EQ(recent.size(), 2u);
    // Start and finish must share one source; an id made for each event would differ between them.
    EXPECT_EQ(recent[0].source, recent[1].source);
    if (c.task) {
      const auto& source = std::get<activity::TaskSource>(recent[0].source);
      EXPECT_EQ(source.agent, "helper");
      if (std::holds_alternative<audit::Actor::Agent>(c.actor.value)) {
        EXPECT_EQ(source.run_id, run_id);
      } else {
        EXPECT_NE(source.run_id, run_id);
      }
    } else {
      EXPECT_EQ(recent[0].source, (activity::ActivitySource{activity::ServiceSource{service_id, "nightly"}}));
    }
  }
}

TEST_F(RunLoopTest, AFileRunLeavesItsActivityAuditAndCreatedFiles) {
  const auto work = std::filesystem::path(f.dir.path()) / "work";
  std::filesystem::create_directories(work);
  std::ofstream(work / "notes.txt") << "old notes";
  // The tools report resolved paths, and the temporary directory may lie behind a symbolic link,
  // so the expected paths are built from the canonical form.
  const auto root = std::filesystem::canonical(work).string();
  records::GrantSet grants;
  grants.folders.push_back({work, true, true});
  f.context.grants = f.validated(grants);
  // Replaces the list, noop included, with the real file tools, so that the loop and the tools are
  // tested together.
  tools = {std::make_shared<tools::fs_tools::FsListTool>(), std::make_shared<tools::fs_tools::FsReadTool>(),
           std::make_shared<tools::fs_tools::FsWriteTool>()};

  // The extra "." makes the path the model asks for differ from the one the tool reports. The
  // call's event then shows the first, and the created file shows the second.
  const std::string asked = (work / "." / "summary.txt").string();
  fake.push(uses({use("l", "fs_list", json::Object{{"path", work.string()}})}));
  fake.push(uses({use("r", "fs_read", json::Object{{"path", (work / "notes.txt").string()}})}));
  fake.push(uses({use("w", "fs_write", json::Object{{"path", asked}, {"content", "summary"}})}));
  fake.push(reply({said("Wrote the summary.")}));

  auto out = run(agent(), "summarise my notes");
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->text, "Wrote the summary.");
  // Three tool steps and the final answer, which counts as a turn as well.
  EXPECT_EQ(out->turns, 4u);
  EXPECT_EQ(out->files_created, (std::vector<std::string>{root + "/summary.txt"}));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "run_started: Task: summarise my notes",
                          "tool_call: fs_list " + work.string(),
                          "tool_call: fs_read " + (work / "notes.txt").string(),
                          "file_read: Read file",
                          "tool_call: fs_write " + asked,
                          "file_created: Created " + root + "/summary.txt",
                          "run_finished: Wrote the summary.",
                      }));
  std::vector<std::string> outcomes;
  // The loop writes the "started" record before each call. The "allowed" one is not written by the
  // loop and follows from the tool's own work, so each call leaves a pair in that order.
  for (const auto& r : f.records()) outcomes.push_back(r.event.action + " " + r.event.outcome);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"fs_list started", "fs_list allowed", "fs_read started",
                                                "fs_read allowed", "fs_write started", "fs_write allowed"}));
  EXPECT_TRUE(f.chain_verifies());
  // Request 2, counted from 0, is the one sent after the read, so the file's text must be in its
  // last message.
  EXPECT_NE(last_message(fake.requests().at(2)).find("old notes"), std::string::npos);
}

TEST(DescribePath, Table) {
  struct Case {
    std::string input;
    std::string text;
  } cases[] = {
      {R"({"path":"/tmp/a b"})", "fs_read /tmp/a b"},
      {R"({"path":""})", "fs_read"},
      {R"({"path":3})", "fs_read"},
      {R"({"window_id":"win32:1"})", "fs_read"},
      {R"("path")", "fs_read"},
  };
  // Only a non-empty text path is added to the name. An empty path, a number, a window id or input
  // that is not an object leaves the name alone, with no trailing space.
  for (const auto& c : cases) EXPECT_EQ(describe_path("fs_read", *json::parse(c.input)), c.text) << c.input;
}

}  // namespace
}  // namespace edge::agent
