// The emergency shortcut: GET shows the saved choice and what is registered; PUT registers the new choice
// before releasing the old ones, saves it, and puts back whatever it changed when a later step fails.
#include "desktop/edge_api/shortcut_routes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "desktop/edge_api/handler.hpp"
#include "desktop/records/account.hpp"
#include "desktop/records/inputs.hpp"
#include "desktop/commands/emergency_shortcut.hpp"
#include "desktop/state/persist.hpp"
#include "platform/ui/app.hpp"

namespace desktop::edge_api {
namespace {

namespace text {
// The wording is part of the contract: it is sent as the whole reply text when the requested
// shortcut is not in the list, and the page shows it as it stands.
inline constexpr std::string_view kUnsupported = "Choose one of the supported emergency shortcuts";
inline constexpr std::string_view kNotChanged = "could not change emergency shortcut";
// Appended to the first failure, with the shortcut and then its error filled in, so one reply can
// read "X failed; could not restore Ctrl+Alt+K: Ctrl+Alt+K is held by another program".
inline constexpr std::string_view kCouldNotRestore = "; could not restore {}: {}";
inline constexpr std::string_view kCouldNotRelease = "; could not release {}: {}";
}  // namespace text

using records::kEmergencyShortcutChoices;

// Both routes answer through this, so a successful PUT returns the same record a GET would. The
// runtime is taken by value because the coroutine still needs it after the caller has moved its
// own away.
base::rt::Task<Response> status_reply(server::DesktopRuntime desktop) {
  auto status = co_await commands::emergency_shortcut::status(desktop.edge, desktop.app->shortcuts());
  co_return server::record_reply(status);
}

base::rt::Task<Response> get_emergency_shortcut(Request& request) {
  auto desktop = server::guarded_runtime(server_state(request), request);
  if (!desktop) co_return std::move(desktop.error());
  co_return co_await status_reply(std::move(*desktop));
}

// Steps 3 to 10 under both locks; the message of the first failure with its notes, or none.
base::rt::Task<std::optional<std::string>> change_shortcut(state::EdgeState& edge, state::DesktopConfig& config,
                                                           platform::ui::GlobalShortcuts& shortcuts,
                                                           const std::string& wanted) {
  // The match is exact, with no trimming or case folding: "ctrl+alt+k" is refused. It comes before
  // anything is touched, so there is nothing to undo.
  if (std::ranges::find(kEmergencyShortcutChoices, wanted) == kEmergencyShortcutChoices.end()) {
    co_return std::string(text::kUnsupported);
  }
  // A copy, because the field is overwritten below and a failed save has to put this value back.
  const std::string previous = config.current.emergency_shortcut;
  // Taken before the new shortcut is registered; afterwards the new one would look as if it had
  // been active all along, and the rollback would leave it registered. The list may hold none, one
  // or several.
  std::vector<std::string> active;
  for (const auto choice : kEmergencyShortcutChoices)
    if (shortcuts.is_registered(choice)) active.emplace_back(choice);

  // A shortcut that is already held is not registered again. When registration is refused the old
  // ones have not been touched, so the return needs no rollback; the refusal is kept for the
  // status to report.
  if (!shortcuts.is_registered(wanted)) {
    if (auto registered = shortcuts.register_shortcut(wanted); !registered) {
      commands::emergency_shortcut::record_refusal(edge, wanted, registered.error());
      co_return registered.error();
    }
  }
  commands::emergency_shortcut::clear_refusal(edge, wanted);
  std::optional<std::string> message;
  // Stops at the first failure, so shortcuts later in the list may still be registered. The
  // restore loop below checks each one for that reason.
  for (const auto& old : active) {
    if (old == wanted) continue;
    if (auto released = shortcuts.unregister_shortcut(old); !released) {
      message = released.error();
      break;
    }
  }
  if (!message) {
    // The choice goes into the config before the save, which is given that same object. If the
    // save fails, memory returns to the previous choice and does not run ahead of the file.
    config.current.emergency_shortcut = wanted;
    if (auto saved = co_await state::persist::save_config(edge.paths, config); !saved) {
      config.current.emergency_shortcut = previous;
      message = saved.error();
    }
  }
  if (!message) co_return std::nullopt;

  // Put the registrations back: the old ones first, then the new one goes unless it would leave none.
  bool any_old_back = active.empty();
  // Example: Ctrl+Alt+K was released, the save failed, and another program has taken Ctrl+Alt+K
  // since. Nothing old comes back, so the new shortcut is kept and the user still has one. With an
  // empty list the flag starts true and the new one is released.
  for (const auto& old : active) {
    if (shortcuts.is_registered(old)) {
      any_old_back = true;
      continue;
    }
    if (auto again = shortcuts.register_shortcut(old); !again) {
      *message += fmt::format(fmt::runtime(text::kCouldNotRestore), old, again.error());
    } else {
      any_old_back = true;
    }
  }
  // A shortcut that was registered before the request is not this change's to release, even when
  // the change fails.
  const bool was_active = std::ranges::find(active, wanted) != active.end();
  if (!was_active && any_old_back) {
    if (auto released = shortcuts.unregister_shortcut(wanted); !released) {
      *message += fmt::format(fmt::runtime(text::kCouldNotRelease), wanted, released.error());
    }
  }
  co_return message;
}

base::rt::Task<Response> set_emergency_shortcut(Request& request) {
  auto body = co_await server::extract::json<records::ShortcutBody>(request);
  if (!body) co_return Response::rejection(body.error());
  auto desktop = server::guarded_runtime(server_state(request), request);
  if (!desktop) co_return std::move(desktop.error());
  std::optional<std::string> message;
  {
    // The gate is taken first, then the config, and both are held through the rollback so that no
    // other change gets in between. The block ends before the warning and the status reply, which
    // run without these locks.
    auto gate = co_await desktop->edge->shortcut_gate.lock();
    auto config = co_await desktop->edge->config.lock();
    message = co_await change_shortcut(*desktop->edge, *config, desktop->app->shortcuts(), body->shortcut);
  }
  // An unsupported choice, a refused registration and a failed save all end here: one warning and
  // a 409 with the same text.
  if (message) {
    base::log::warn(kLogTarget, text::kNotChanged, {{"error", *message}});
    co_return server::text_reply(409, *message);
  }
  co_return co_await status_reply(std::move(*desktop));
}

}  // namespace

void add_shortcut_routes(server::Router& router) {
  router.route("GET", "/edge/emergency-shortcut", get_emergency_shortcut);
  router.route("PUT", "/edge/emergency-shortcut", set_emergency_shortcut);
}

}  // namespace desktop::edge_api
