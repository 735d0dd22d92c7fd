/*
 * Looks a request's name up in a fixed table and spawns the matching body as a task, which answers
 * the responder once the body returns. The table is the commands' own plus two update commands,
 * and after construction it is only read.
 */
#include "desktop/shell/invoke_dispatcher.hpp"

#include <utility>

#include "base/rt/runtime.hpp"
#include "desktop/commands/command_table.hpp"
#include "desktop/updates/invoke.hpp"

namespace desktop::shell {
namespace {

// The shared state is managed by set-up, before any window can call.
constexpr std::string_view kNoState = "the desktop's state is not available yet";

// The parameters are taken by value so that they live in the coroutine's frame while the body is
// suspended, after the dispatching call has returned.
base::rt::Task<void> run_command(commands::CommandBody body, commands::CommandCall call,
                                 std::shared_ptr<platform::ui::InvokeResponder> responder) {
  if (!call.state) {
    responder->reply(std::unexpected(std::string(kNoState)));
    co_return;
  }
  auto reply = co_await body(std::move(call));
  responder->reply(std::move(reply));
}

}  // namespace

commands::CommandTable desktop_commands() {
  auto table = commands::command_table();
  // emplace does not overwrite: if the table already held this name, its earlier body would stay.
  table.emplace("update_check", updates::update_check_command);
  table.emplace("update_install", updates::update_install_command);
  return table;
}


Dispatcher::Dispatcher(commands::CommandTable commands, base::rt::Runtime& runtime, std::function<CallContext()> context)
    : commands_(std::make_shared<const commands::CommandTable>(std::move(commands))),
      runtime_(&runtime),
      context_(std::move(context)) {}

bool Dispatcher::operator()(platform::ui::InvokeRequest request,
                            std::shared_ptr<platform::ui::InvokeResponder> responder) const {
  auto found = commands_->find(request.command);
  if (found == commands_->end()) return false;
  // Asked only after a match, so an unknown name never touches the context.
  auto context = context_();
  commands::CommandCall call{std::move(request.command), std::move(request.args), std::move(context.state),
                   std::move(context.app)};
  (void)runtime_->spawn(run_command(found->second, std::move(call), std::move(responder)));
  return true;
}

}  // namespace desktop::shell
