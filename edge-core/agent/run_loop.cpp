/*
 * Drives one agent run as a coroutine over a single state object, which holds the growing
 * conversation, the step count and the files written. Each step sends the conversation to the
 * model; tool calls in the answer go through an audit record, a lookup and the computer-use checks
 * before the tool runs, and their results join the conversation for the next step. Tool failures
 * go back to the model as error results and the run continues, while a failed model call in a step
 * ends it. Two cancellation tokens are in play: the run's own stops the loop, and the one in the
 * tool context stops computer-use calls.
 */
#include "edge-core/agent/run_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/json/writer.hpp"
#include "base/text/uuid.hpp"
#include "base/text/whitespace.hpp"
#include "edge-core/activity/activity.hpp"
#include "edge-core/agent/texts.hpp"
#include "edge-core/tools/tool_audit.hpp"

namespace edge::agent {

namespace json = base::json;
namespace rt = base::rt;
using Kind = activity::ActivityKind::Type;

namespace {

// The source of every event of the run. A run started by the user or the system gets a run id of its own, so
// that its events can be told apart from those of other runs.
activity::ActivitySource run_source(const audit::Actor& actor, const std::string& agent_name) {
  // The source is worked out once, when the run is built, and reused for every event. Asking again
  // would give a user's or the system's run a new id each time and split its events.
  if (const auto* agent = std::get_if<audit::Actor::Agent>(&actor.value)) {
    return activity::TaskSource{agent->run_id, agent_name};
  }
  if (const auto* service = std::get_if<audit::Actor::Service>(&actor.value)) {
    return activity::ServiceSource{service->id, service->name};
  }
  return activity::TaskSource{base::text::Uuid::new_v4(), agent_name};
}

// What an audit record of a call names as its target: the "path" argument, else the "window_id" one.
std::string call_target(std::string_view name, const json::Value& input) {
  // A "path" that is present decides the target even when it is not text:
  // {"path":3,"window_id":"w"} gives the tool's name, not "w".
  if (const json::Value* path = input.find("path")) {
    return path->is_string() ? path->as_string() : std::string(name);
  }
  if (const json::Value* window = input.find("window_id"); window && window->is_string()) return window->as_string();
  return std::string(name);
}

std::string joined_text(const std::vector<llm::ContentBlock>& content) {
  std::string out;
  // A flag rather than a test for empty output, so an empty first block still gets its separator:
  // "" and "x" join as "\nx".
  bool first = true;
  for (const auto& block : content) {
    if (const auto* text = std::get_if<llm::Text>(&block)) {
      if (!first) out += '\n';
      out += text->text;
      first = false;
    }
  }
  return out;
}

template <class... Args>
std::string format(std::string_view pattern, Args&&... args) {
  // The patterns arrive as run-time strings, which fmt accepts only through fmt::runtime. A
  // pattern that does not fit its arguments therefore throws when it is used instead of failing to
  // compile.
  return fmt::format(fmt::runtime(pattern), std::forward<Args>(args)...);
}

// One run's state: what every step and tool call reads or adds to.
class Run {
 public:
  // Members are initialised in the order they are declared, and the later ones read agent_ and
  // context_ rather than the moved-from parameters. Keep those two declared ahead of tools_,
  // source_, system_ and limit_ as they are now.
  Run(records::AgentSpec agent, std::vector<llm::LlmMessage> conversation, std::shared_ptr<const llm::LlmClient> client,
      tools::ToolRegistry registry, tools::ToolContext context, rt::CancellationToken cancel)
      : agent_(std::move(agent)),
        conversation_(std::move(conversation)),
        client_(std::move(client)),
        tools_(filter_computer_tools(registry, computer_use_enabled(agent_.tools_enabled))),
        context_(std::move(context)),
        cancel_(std::move(cancel)),
        source_(run_source(context_.actor, agent_.name)),
        system_(system_prompt(agent_)),
        limit_(step_limit(agent_)) {}

  rt::Task<RunResult> go(const std::string& task_text) {
    publish(Kind::run_started, format(texts::kTaskStarted, task_text));
    for (;;) {
      if (cancel_.is_cancelled()) co_return cancelled();
      // Checked before the step is counted, so a limit of 0 goes straight to the summary with 0
      // steps, and a limit of 1 allows one model call before it. The summary call itself is not
      // counted.
      if (steps_ >= limit_) co_return co_await summarize();
      ++steps_;

      llm::LlmRequest request{system_, conversation_, tools_.definitions(), texts::kStepMaxTokens};
      auto response = co_await llm::complete_cancellable(*client_, request, cancel_);
      if (!response) {
        // Only cancellation publishes an event here; any other model error is returned to the
        // caller without one.
        if (response.error().kind() == EdgeError::Kind::cancelled) co_return cancelled();
        co_return std::unexpected(std::move(response.error()));
      }

      std::vector<const llm::ToolUse*> uses;
      for (const auto& block : response->content) {
        if (const auto* use = std::get_if<llm::ToolUse>(&block)) uses.push_back(use);
      }
      // Tool calls run only when the model stopped in order to use tools. An answer cut off by the
      // token limit ends the run with its text, even if it holds a tool call.
      if (response->stop_reason != llm::StopReason::ToolUse || uses.empty()) {
        co_return finish(joined_text(response->content));
      }

      // The content is copied, not moved, because `uses` holds pointers into response->content
      // that the calls below still read.
      conversation_.push_back(llm::LlmMessage{llm::LlmRole::assistant, response->content});
      llm::LlmMessage results{llm::LlmRole::user, {}};
      for (const auto* use : uses) {
        // A cancel between calls drops the rest of the step, its results included, without an event.
        if (cancel_.is_cancelled()) co_return std::unexpected(EdgeError::cancelled());
        results.content.push_back(co_await call_tool(*use));
      }
      // All results of a step go back in one user message, added only after the last call, so the
      // conversation never holds part of a step's results.
      conversation_.push_back(std::move(results));
    }
  }

 private:
  void publish(Kind kind, std::string text) {
    // Without an activity log the events are dropped and the run goes on unchanged.
    if (context_.activity) context_.activity->publish(source_, activity::ActivityKind::of(kind), std::move(text));
  }

  RunResult cancelled() {
    publish(Kind::error, std::string(texts::kRunCancelled));
    return std::unexpected(EdgeError::cancelled());
  }

  RunResult finish(std::string text) {
    publish(Kind::run_finished, text.empty() ? std::string(texts::kRunFinished) : text);
    return RunOutput{std::move(text), std::move(files_created_), steps_};
  }

  rt::Task<RunResult> summarize() {
    publish(Kind::tool_call, format(texts::kStepLimitNotice, limit_));
    llm::LlmRequest request{system_, conversation_, {}, texts::kSummaryMaxTokens};
    // The request for a summary is added to this request's messages, not to conversation_.
    request.messages.push_back(
        llm::LlmMessage{llm::LlmRole::user, {llm::Text{format(texts::kSummaryRequest, limit_)}}});
    // Raced against the run's token like every model call, so a cancelled run never waits on the provider.
    auto response = co_await llm::complete_cancellable(*client_, request, cancel_);
    if (!response && response.error().kind() == EdgeError::Kind::cancelled) co_return cancelled();
    // A failed summary call does not fail the run: its text stays empty, which is blank, so the
    // fallback below replaces it and the run finishes normally.
    std::string text = response ? joined_text(response->content) : std::string();
    if (base::text::is_blank(text)) text = format(texts::kSummaryFallback, limit_);
    co_return finish(std::move(text));
  }

  rt::Task<llm::ContentBlock> call_tool(const llm::ToolUse& use) {
    publish(Kind::tool_call, describe_path(use.name, use.input));
    const std::string target = call_target(use.name, use.input);

    auto result = co_await checked_call(use, target);
    if (!result) {
      // The error text is read for the event first, because the next statement moves it into the
      // result.
      publish(Kind::error, format(texts::kToolFailed, use.name, result.error()));
      co_return llm::ToolResult{use.id, std::move(result.error()), true};
    }

    json::Value& value = *result;
    if (use.name == "fs_read") publish(Kind::file_read, std::string(texts::kFileRead));
    if (use.name == "fs_write") {
      // The path comes from the tool's result, not from the model's arguments, so the list holds
      // what the tool reported writing. Two writes to one path are listed twice.
      if (const json::Value* path = value.find("path"); path && path->is_string()) {
        files_created_.push_back(path->as_string());
        publish(Kind::file_created, format(texts::kFileCreated, path->as_string()));
      }
    }
    // The image must come out before the value is turned into text, or the base64 data would also
    // be sent as part of the text.
    auto image = image_part(value);
    std::string content = json::to_string(value);
    if (image) {
      co_return llm::ToolResultWithImage{use.id, std::move(content), std::move(image->first),
                                         std::move(image->second), false};
    }
    co_return llm::ToolResult{use.id, std::move(content), false};
  }

  // The audit record before the call, the lookup and the computer-use gates, then the call itself.
  rt::Task<tools::ToolResult> checked_call(const llm::ToolUse& use, const std::string& target) {
    // The record comes before the lookup, so a call to an unknown tool is audited too. If it
    // cannot be written the tool does not run, and the audit error becomes the call's result.
    auto started = co_await tools::audit_tool_call(context_, use.name, target, std::string("started"), json::Value());
    if (!started) co_return std::unexpected(std::move(started.error()));

    auto tool = tools_.find(use.name);
    if (!tool) co_return std::unexpected(format(texts::kUnknownTool, use.name));

    if (tools::is_computer_tool(use.name)) {
      std::string_view refusal;
      // A stop takes precedence over a cancelled context when both hold, and the chosen text
      // serves both the audit detail and the model's error result.
      if (tools_.computer_control() && tools_.computer_control()->is_stopped()) {
        refusal = texts::kComputerStopped;
      } else if (context_.cancel.is_cancelled()) {
        refusal = texts::kComputerCancelled;
      }
      if (!refusal.empty()) {
        json::Object detail;
        detail.insert_or_assign("error", std::string(refusal));
        auto recorded = co_await tools::audit_tool_call(context_, use.name, target,
                                                        std::string("suppressed_killswitch"), std::move(detail));
        // When the refusal cannot be recorded, the audit error replaces the refusal text; the tool
        // stays uncalled either way.
        if (!recorded) co_return std::unexpected(std::move(recorded.error()));
        co_return std::unexpected(std::string(refusal));
      }
    }
    // Not raced against cancellation: tools watch the context's token themselves.
    co_return co_await tool->call(context_, use.input);
  }

  records::AgentSpec agent_;
  std::vector<llm::LlmMessage> conversation_;
  std::shared_ptr<const llm::LlmClient> client_;
  tools::ToolRegistry tools_;
  tools::ToolContext context_;
  rt::CancellationToken cancel_;
  activity::ActivitySource source_;
  std::string system_;
  std::uint32_t limit_;
  std::uint32_t steps_ = 0;
  std::vector<std::string> files_created_;
};

}  // namespace

// Input that is not an object, such as a bare text, also gives just the name.
std::string describe_path(std::string_view name, const json::Value& input) {
  if (const json::Value* path = input.find("path"); path && path->is_string() && !path->as_string().empty()) {
    return format("{} {}", name, path->as_string());
  }
  return std::string(name);
}

std::optional<std::pair<std::string, std::string>> image_part(json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  json::Object& object = value.as_object();
  json::Value* data = object.find("_image_base64");
  if (data == nullptr) return std::nullopt;
  // The data is moved out before the erase, and "media_type" is looked up only afterwards, so no
  // pointer into the object is used across the change.
  json::Value taken = std::move(*data);
  object.erase("_image_base64");
  const json::Value* media = object.find("media_type");
  if (!taken.is_string() || media == nullptr || !media->is_string()) return std::nullopt;
  return std::pair{media->as_string(), std::move(taken.as_string())};
}

std::uint32_t step_limit(const records::AgentSpec& agent) {
  // The floor only raises a limit: with computer use 5 becomes 80 and 120 stays 120.
  if (computer_use_enabled(agent.tools_enabled)) return std::max(agent.max_turns, texts::kComputerUseStepFloor);
  return agent.max_turns;
}

std::string system_prompt(const records::AgentSpec& agent) {
  // Nothing is put between the two parts; the rules text starts with its own blank line.
  return agent.system_prompt + std::string(texts::kStandingRules);
}

rt::Task<RunResult> run_loop(records::AgentSpec agent, std::vector<llm::LlmMessage> conversation,
                             std::string task_text, std::shared_ptr<const llm::LlmClient> client,
                             tools::ToolRegistry registry, tools::ToolContext context, rt::CancellationToken cancel) {
  // The run and `task_text` both live in this coroutine's frame, which stays alive while go() is
  // awaited. That is what lets go() take the text by reference.
  Run run(std::move(agent), std::move(conversation), std::move(client), std::move(registry), std::move(context),
          std::move(cancel));
  co_return co_await run.go(task_text);
}

}  // namespace edge::agent
