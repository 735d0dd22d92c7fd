/*
 * Turns an invoke request into a coroutine on the runtime. The name is looked up first; on a
 * match, the request's parts and a freshly asked context are moved into one CommandCall, and the
 * spawned task answers the responder when the body finishes. The detail functions supply the
 * lookup and error texts that the header's argument templates share.
 */
#include "desktop/shell/dispatcher.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/rt/runtime.hpp"
#include "desktop/commands/command_table.hpp"

namespace desktop::shell {
namespace {

// The shared state is managed by set-up, before any window can call.
constexpr std::string_view kNoState = "the desktop's state is not available yet";

base::rt::Task<void> run_command(CommandBody body, CommandCall call,
                                 std::shared_ptr<platform::ui::InvokeResponder> responder) {
  // The caller has already been told true by the time this runs, so a missing state has to be
  // answered through the responder.
  if (!call.state) {
    responder->reply(std::unexpected(std::string(kNoState)));
    co_return;
  }
  auto reply = co_await body(std::move(call));
  responder->reply(std::move(reply));
}

}  // namespace

CommandTable desktop_commands() { return commands::command_table(); }

namespace detail {

std::string argument_error(const CommandCall& call, std::string_view key, std::string_view detail) {
  return platform::ui::invalid_args(key, call.command, detail);
}

std::string bytes_payload_error(const CommandCall& call, std::string_view key) {
  return argument_error(call, key,
                        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    call.command, key));
}

const base::json::Value* argument_value(const CommandCall& call, std::string_view key) {
  // Arguments that are null or an array count as having no keys: a required argument is then
  // reported missing, an optional one is none.
  if (!call.args.is_object()) return nullptr;
  return call.args.as_object().find(key);
}

}  // namespace detail

Dispatcher::Dispatcher(CommandTable commands, base::rt::Runtime& runtime, std::function<CallContext()> context)
    : commands_(std::make_shared<const CommandTable>(std::move(commands))),
      runtime_(&runtime),
      context_(std::move(context)) {}

bool Dispatcher::operator()(platform::ui::InvokeRequest request,
                            std::shared_ptr<platform::ui::InvokeResponder> responder) const {
  auto found = commands_->find(request.command);
  // Nothing has been moved, asked or answered at this point, so the responder is left to the
  // caller.
  if (found == commands_->end()) return false;
  auto context = context_();
  CommandCall call{std::move(request.command), std::move(request.args), std::move(context.state),
                   std::move(context.app)};
  (void)runtime_->spawn(run_command(found->second, std::move(call), std::move(responder)));
  return true;
}

}  // namespace desktop::shell
