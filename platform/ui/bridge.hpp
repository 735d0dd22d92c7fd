// The invoke bridge's path, the same in every backend. A call is taken only from a document of its window's
// local origin (any other page has no bridge), then passes the permission check, then goes to the opener's two
// commands or to the application's dispatcher; unknown commands are "Command {} not found".
#pragma once

#include "base/json/value.hpp"
#include "platform/ui/backend.hpp"
#include "platform/ui/invoke.hpp"
#include "platform/ui/opener.hpp"

#include <memory>
#include <string>

namespace platform::ui {

inline constexpr std::string_view kOpenUrlCommand = "plugin:opener|open_url";
inline constexpr std::string_view kRevealCommand = "plugin:opener|reveal_item_in_dir";

// One call as the web view hands it over.
struct BridgeCall {
  std::string window_label;
  std::string webview_label;
  std::string local_origin;  // the window's
  std::string page_url;      // the calling document's, as the engine reports it
  std::string command;
  base::json::Value args;
};

class Bridge {
 public:
  // The checker, the dispatcher and the opener's URL scope come from the setup.
  Bridge(const AppSetup& setup, std::shared_ptr<Opener> opener);

  // Whether a document at `page_url` gets the bridge at all in a window of `local_origin`.
  static bool reachable(std::string_view local_origin, std::string_view page_url);

  // Main thread; the responder gets exactly one answer, now or later.
  void call(BridgeCall call, std::shared_ptr<InvokeResponder> responder) const;

 private:
  PermissionChecker check_;
  InvokeDispatcher dispatch_;
  std::shared_ptr<Opener> opener_;
  ScopeGrant opener_scope_;
};

}  // namespace platform::ui
