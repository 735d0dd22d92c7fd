// The invoke command dispatcher: the page's calls that passed the bridge's checks, matched by name to the
// desktop's command bodies, each run as a task of its own on the asynchronous runtime. The dispatcher itself
// only compares the name and hands the call over, so a slow command never holds up the event loop; the
// replies go back through the layer, which matches them to their calls whatever their order.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/rt/task.hpp"
#include "desktop/commands/command.hpp"
#include "desktop/state/edge_state.hpp"
#include "platform/ui/app.hpp"
#include "platform/ui/invoke.hpp"

namespace base::rt {
class Runtime;
}

namespace desktop::shell {

// The desktop's command table: the commands' own, with the update commands joined to it.
commands::CommandTable desktop_commands();

// What the layer supplies to every call besides its arguments.
struct CallContext {
  std::shared_ptr<platform::ui::Application> app;
  std::shared_ptr<state::EdgeState> state;  // the managed one
};

class Dispatcher {
 public:
  // Calls start their tasks on `runtime`; `context` is asked at each call.
  Dispatcher(commands::CommandTable commands, base::rt::Runtime& runtime, std::function<CallContext()> context);

  // False for a name the table does not hold (the layer answers "Command {} not found"); else true, and the
  // command's task answers the responder.
  bool operator()(platform::ui::InvokeRequest request, std::shared_ptr<platform::ui::InvokeResponder> responder) const;

 private:
  std::shared_ptr<const commands::CommandTable> commands_;
  base::rt::Runtime* runtime_;
  std::function<CallContext()> context_;
};

}  // namespace desktop::shell
