/*
 * Takes a page's call through a fixed series of gates: the page's origin, then the permission
 * check, then the command itself. The two opener commands are answered here after checking their
 * arguments; other commands go to the application's dispatcher. A refusal replies through the
 * responder and returns at once, so a later gate can rely on the earlier ones. The permission
 * checker, dispatcher, opener and opener scope are set up in the constructor, and calls only read
 * them.
 */
#include "platform/ui/bridge.hpp"

#include "base/net/url.hpp"
#include "platform/ui/app_origin.hpp"
#include "platform/ui/url_pattern.hpp"

#include <algorithm>
#include <optional>

namespace platform::ui {
namespace {

using base::json::Value;

// "scheme://host[:port]" of a URL that has a host; none for one without (data:, about:, mailto:) and for
// file URLs, whose origin no other document shares.
std::optional<std::string> origin_text(std::string_view url) {
  const auto parsed = base::net::Url::parse(url);
  if (!parsed || parsed->scheme() == "file") return std::nullopt;
  const auto host = parsed->host();
  if (!host || host->empty()) return std::nullopt;
  std::string origin = parsed->scheme() + "://" + std::string(*host);
  if (parsed->port()) origin.append(":").append(std::to_string(*parsed->port()));
  return origin;
}

// Entries that are not objects with a string "url" match nothing. An empty list matches nothing
// either: as the allowed list it refuses every URL, as the denied list none.
bool in_scope(const std::vector<Value>& entries, std::string_view url) {
  return std::any_of(entries.begin(), entries.end(), [&](const Value& entry) {
    if (!entry.is_object()) return false;
    const auto* pattern = entry.as_object().find("url");
    return pattern && pattern->is_string() && glob_match(pattern->as_string(), url);
  });
}

// An explicit null counts as absent. The pointer leads into args, so args must not be moved or
// changed while it is in use.
const Value* arg(const Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto* v = args.as_object().find(key);
  return v && !v->is_null() ? v : nullptr;
}

InvokeResult done(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return Value();
}

}  // namespace

Bridge::Bridge(const AppSetup& setup, std::shared_ptr<Opener> opener)
    : check_(setup.check_permission), dispatch_(setup.dispatch), opener_(std::move(opener)) {
  if (!check_) {
    // The checker gets its own copy of the lists, independent of the setup object's lifetime.
    check_ = permission_checker(std::make_shared<const ResolvedPermissions>(setup.context.permissions.resolved));
  }
  // The scope is taken from the resolved lists even when the setup brings its own checker, so
  // open_url is still held to it.
  const auto& scopes = setup.context.permissions.resolved.group_scopes;
  if (const auto it = scopes.find("opener"); it != scopes.end()) opener_scope_ = it->second;
}

// Scheme, host and port must all equal the local origin. An empty local origin, or a page without
// an origin such as a data: URL, reaches nothing.
bool Bridge::reachable(std::string_view local_origin, std::string_view page_url) {
  if (local_origin.empty()) return false;
  const auto origin = origin_text(page_url);
  return origin && *origin == local_origin;
}

void Bridge::call(BridgeCall call, std::shared_ptr<InvokeResponder> responder) const {
  if (!reachable(call.local_origin, call.page_url)) {
    responder->reply(std::unexpected(std::string(kNoBridge)));
    return;
  }
  // Pages of the layer's own origin come from its embedded table; every other page is checked by its URL.
  const bool own_page = origin_text(call.page_url) == std::optional<std::string>(std::string(kAppOrigin));
  // The page URL is passed as a view into call, so call must stay intact until the check has run.
  const InvokeCall check{call.command, call.window_label, call.webview_label,
                         own_page ? std::nullopt : std::optional<std::string_view>(call.page_url)};
  if (auto allowed = check_(check); !allowed) {
    responder->reply(std::unexpected(std::move(allowed.error())));
    return;
  }

  if (call.command == kOpenUrlCommand) {
    const auto* url = arg(call.args, "url");
    if (!url || !url->is_string()) {
      responder->reply(std::unexpected(missing_required_key("open_url", "url")));
      return;
    }
    // Opening with a program the page names would let the page choose what runs.
    if (arg(call.args, "with")) {
      responder->reply(std::unexpected(std::string("opening with a chosen program is not allowed")));
      return;
    }
    const std::string& text = url->as_string();
    // Being allowed is not enough: a URL found in both lists is refused.
    if (!base::net::Url::parse(text) || !in_scope(opener_scope_.allowed, text) || in_scope(opener_scope_.denied, text)) {
      responder->reply(std::unexpected("Not allowed to open url " + text));
      return;
    }
    responder->reply(done(opener_->open_url(text)));
    return;
  }
  if (call.command == kRevealCommand) {
    const auto* paths = arg(call.args, "paths");
    if (!paths || !paths->is_array()) {
      responder->reply(std::unexpected(missing_required_key("reveal_item_in_dir", "paths")));
      return;
    }
    std::vector<std::string> list;
    // One bad entry refuses the whole call, and nothing is revealed because the opener is asked
    // only after the loop.
    for (const auto& p : paths->as_array()) {
      // Only whole paths: a relative one would depend on this process's working folder.
      if (!p.is_string() || !p.as_string().starts_with('/')) {
        responder->reply(std::unexpected(invalid_args("paths", "reveal_item_in_dir", "expected absolute paths")));
        return;
      }
      list.push_back(p.as_string());
    }
    responder->reply(done(opener_->reveal_items(list)));
    return;
  }

  // Copied first because the request takes the original by move, and the not-found reply below
  // still needs the name.
  const std::string command = call.command;
  InvokeRequest request{std::move(call.command), std::move(call.args), std::move(call.page_url),
                        std::move(call.window_label), std::move(call.webview_label)};
  // A dispatcher that returns false must not have replied, since the not-found reply is sent here;
  // returning true leaves the answer to the dispatcher.
  if (!dispatch_ || !dispatch_(std::move(request), responder)) responder->reply(std::unexpected(command_not_found(command)));
}

}  // namespace platform::ui
