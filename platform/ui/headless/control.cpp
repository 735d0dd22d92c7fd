/*
 * Answers JSON requests, one per line, by driving a HeadlessApp and reporting what it recorded. A
 * connection's lines go through Server::serve, which sends `invoke` to invoke() and other
 * operations to handle(); both cross to the main loop with on_main, while the socket's thread
 * waits for the result. Failures travel as the error side of Reply, and answer() turns either side
 * into one line of JSON.
 */
#include "platform/ui/headless/control.hpp"

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "platform/sockets.hpp"
#include "platform/ui/headless/headless.hpp"
#include "platform/ui/local_server.hpp"

#include <future>
#include <thread>

namespace platform::ui::headless {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using Reply = std::expected<Object, std::string>;

constexpr std::size_t kMaxRequest = 1024 * 1024;
// How long an invoke waits for its command's answer.
constexpr auto kInvokeWait = std::chrono::seconds(60);

// Treats a member that is null like one that is absent, so an optional member such as `button` can
// be sent as null.
const Value* field(const Object& o, std::string_view key) {
  const auto* v = o.find(key);
  return v && !v->is_null() ? v : nullptr;
}

// A missing, null or non-text member gives the same error, which names the key: `window` must be a
// text.
std::expected<std::string, std::string> text(const Object& o, std::string_view key) {
  const auto* v = field(o, key);
  if (!v || !v->is_string()) return std::unexpected(std::string("`").append(key).append("` must be a text"));
  return v->as_string();
}

Reply done(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return Object{};
}

Value state_of(const HeadlessApp& app) {
  Array windows;
  for (const auto& w : app.window_states()) {
    windows.push_back(Object{{"label", w.label},
                             {"url", w.url},
                             {"title", w.title},
                             {"visible", w.visible},
                             {"focused", w.focused},
                             {"x", w.position.x},
                             {"y", w.position.y},
                             {"width", w.size.width},
                             {"height", w.size.height}});
  }
  Value tray;  // null until the application made its icon
  // Only the first tray is reported. HeadlessApp::trays() lists them by id, so with several it is
  // the one whose id sorts first, the same one tray_id picks.
  const auto trays = app.trays();
  if (!trays.empty()) {
    Array items;
    for (const auto& i : trays.front().items) {
      if (i.is_separator()) continue;
      items.push_back(Object{{"id", i.id}, {"text", i.text}, {"enabled", i.enabled}});
    }
    tray = Object{{"tooltip", trays.front().tooltip}, {"items", std::move(items)}};
  }
  Array dialogs;
  for (const auto& d : app.dialog_records()) {
    // Answered dialogs stay in the records with `open` false; only those still waiting are listed.
    if (!d.open) continue;
    Array buttons;
    for (const auto& b : d.buttons) buttons.emplace_back(b);
    Array filters;
    for (const auto& f : d.filters) {
      Array extensions(f.extensions.begin(), f.extensions.end());
      Array types(f.mime_types.begin(), f.mime_types.end());
      filters.push_back(Object{{"name", f.name}, {"extensions", std::move(extensions)}, {"mime_types", std::move(types)}});
    }
    Object dialog{{"id", d.id}, {"kind", d.kind}, {"title", d.title}, {"message", d.message}, {"buttons", std::move(buttons)}};
    // The file pickers' own member.
    if (d.kind.starts_with("open_") || d.kind == "save") dialog.insert_or_assign("filters", std::move(filters));
    dialogs.push_back(std::move(dialog));
  }
  Array exits;
  for (const auto& e : app.exits()) {
    exits.push_back(Object{{"code", e.code ? Value(*e.code) : Value()}, {"held", e.held}, {"restart", e.restart}});
  }
  return Object{{"windows", std::move(windows)},
                {"tray", std::move(tray)},
                {"dialogs", std::move(dialogs)},
                {"exits", std::move(exits)}};
}

std::string tray_id(const HeadlessApp& app) {
  const auto trays = app.trays();
  return trays.empty() ? std::string() : trays.front().id;
}

// One request, on the main loop.
Reply handle(HeadlessApp& app, const std::string& op, const Object& req) {
  if (op == "state") return state_of(app).as_object();
  if (op == "navigate" || op == "page_loaded" || op == "close" || op == "window_open") {
    auto window = text(req, "window");
    if (!window) return std::unexpected(window.error());
    if (op == "close") return done(app.request_close(*window));
    auto url = text(req, "url");
    if (!url) return std::unexpected(url.error());
    if (op == "page_loaded") return done(app.page_loaded(*window, *url));
    if (op == "navigate") {
      auto allowed = app.page_navigate(*window, *url);
      if (!allowed) return std::unexpected(allowed.error());
      if (!*allowed) return std::unexpected(std::string("navigation cancelled"));
      return Object{};
    }
    NewWindowFeatures features;
    if (const auto* f = field(req, "features"); f && f->is_object()) {
      // A member that is absent or not a number gives nullopt. Fractions are cut off: 5.9 becomes
      // 5.
      const auto num = [&](std::string_view k) -> std::optional<std::int64_t> {
        const auto* v = field(f->as_object(), k);
        if (!v || !v->is_number()) return std::nullopt;
        return static_cast<std::int64_t>(v->number_as_double());
      };
      // Position and size are each taken only as a pair: {"x":5,"y":6} sets the position and
      // leaves the size unset, and an `x` alone sets nothing.
      if (num("x") && num("y")) features.position = Position{static_cast<std::int32_t>(*num("x")), static_cast<std::int32_t>(*num("y"))};
      if (num("width") && num("height"))
        features.size = Size{static_cast<std::uint32_t>(*num("width")), static_cast<std::uint32_t>(*num("height"))};
    }
    auto made = app.window_open(*window, *url, std::move(features));
    if (!made) return std::unexpected(made.error());
    return Object{};
  }
  if (op == "tray_click") {
    auto id = text(req, "id");
    if (!id) return std::unexpected(id.error());
    return done(app.tray_menu_click(tray_id(app), *id));
  }
  if (op == "tray_activate") return done(app.tray_activate(tray_id(app)));
  if (op == "shortcut") {
    auto accelerator = text(req, "accelerator");
    if (!accelerator) return std::unexpected(accelerator.error());
    return done(app.press_shortcut(*accelerator));
  }
  if (op == "dialog_answer") {
    const auto* id = field(req, "id");
    if (!id || id->kind() != base::json::Kind::unsigned_integer) return std::unexpected(std::string("`id` must be a dialog id"));
    std::optional<std::string> button;
    if (const auto* b = field(req, "button")) {
      if (!b->is_string()) return std::unexpected(std::string("`button` must be a text"));
      button = b->as_string();
    }
    std::optional<std::vector<std::string>> paths;
    // `path` wins over `paths`. In a list, entries that are not texts are skipped: ["/a",2] gives
    // one path. Without either, the file dialog's handler gets nullopt, which is not the same as
    // an empty list.
    if (const auto* p = field(req, "path")) {
      if (!p->is_string()) return std::unexpected(std::string("`path` must be a text"));
      paths.emplace().push_back(p->as_string());
    } else if (const auto* p = field(req, "paths"); p && p->is_array()) {
      paths.emplace();
      for (const auto& v : p->as_array())
        if (v.is_string()) paths->push_back(v.as_string());
    }
    return done(app.answer_dialog(id->as_u64(), std::move(button), std::move(paths)));
  }
  if (op == "exit") {
    std::optional<int> code;
    if (const auto* c = field(req, "code")) {
      // Accepted are 0 to 255 and signed values from -255 up; 256 is refused with the same message
      // as a text.
      if (c->kind() == base::json::Kind::unsigned_integer && c->as_u64() <= 255) {
        code = static_cast<int>(c->as_u64());
      } else if (c->kind() == base::json::Kind::signed_integer && c->as_i64() >= -255) {
        code = static_cast<int>(c->as_i64());
      } else {
        return std::unexpected(std::string("`code` must be a whole number"));
      }
    }
    // exit() only posts the request, so `ok` says that it was queued, not that the application
    // will end: the event handler may still hold it.
    app.exit(code);
    return Object{};
  }
  return std::unexpected("unknown op " + op);
}

// Runs `f` on the main loop and waits for it, unless the loop ends or the server stops first.
template <typename F>
Reply on_main(HeadlessApp& app, const LocalServer& server, F f) {
  // std::function needs a closure that can be copied, which a promise is not, hence the shared
  // pointer. The copy kept here also keeps the promise alive when post() drops the closure: the
  // future then stays unready instead of throwing a broken promise, and the loop below ends the
  // wait.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  app.post([promise, f = std::move(f)]() mutable { promise->set_value(f()); });
  while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (app.exit_status() || server.stopping()) return std::unexpected(std::string("the application has ended"));
  }
  return future.get();
}

// Starts the command on the main loop, then waits here on the socket's thread. Waiting on the loop
// would block it, and an answer that Responder::reply posts to that loop could never arrive.
Reply invoke(HeadlessApp& app, const LocalServer& server, const Object& req) {
  auto window = text(req, "window");
  auto url = text(req, "url");
  auto cmd = text(req, "cmd");
  if (!window) return std::unexpected(window.error());
  if (!url) return std::unexpected(url.error());
  if (!cmd) return std::unexpected(cmd.error());
  // find, not field: an `args` of null is passed on as null, and only a missing one becomes {}.
  const auto* a = req.find("args");
  Value args = a ? *a : Value(Object{});
  std::shared_ptr<PendingReply> pending;
  auto started = on_main(app, server, [&]() -> Reply {
    pending = app.invoke(*window, *url, *cmd, args);
    return Object{};
  });
  if (!started) return started;
  const auto deadline = std::chrono::steady_clock::now() + kInvokeWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // The result is looked at before the end of the application, so an answer that is already
    // there is not lost to an exit.
    if (auto result = pending->result()) {
      if (!*result) return std::unexpected(result->error());
      return Object{{"reply", std::move(**result)}};
    }
    if (app.exit_status() || server.stopping()) return std::unexpected(std::string("the application has ended"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::unexpected("no answer from " + *cmd);
}

// `ok` and `error` are set last and replace members of the same name. An unknown `launch` gives
// {"error":"unknown op launch","ok":false}.
std::string answer(const Reply& reply) {
  Object out = reply ? *reply : Object{};
  out.insert_or_assign("ok", reply.has_value());
  if (!reply) out.insert_or_assign("error", reply.error());
  return base::json::to_string(Value(std::move(out))) + "\n";
}

// Shares ownership of the application, which in turn owns this server through its Impl.
// HeadlessApp::run breaks that circle by resetting the server when it ends.
class Server final : public ControlServer {
 public:
  Server(std::shared_ptr<HeadlessApp> app, sockets::PathListener listener)
      : app_(std::move(app)), server_(std::move(listener), [this](LocalServer& s, int client) { serve(s, client); }) {}

 private:
  void serve(LocalServer& server, int client) {
    std::string buffer;
    // Lines of one connection are answered in order: the next is read after the reply is written,
    // so a waiting invoke holds back the lines behind it.
    while (auto line = server.read_line(client, buffer, kMaxRequest, std::nullopt)) {
      // The default answer for valid JSON that is no object, such as [1,2], and for an object
      // whose `op` is missing or no text.
      Reply reply = std::unexpected(std::string("a request is one JSON object with `op`"));
      if (auto parsed = base::json::parse(*line); parsed && parsed->is_object()) {
        const auto& req = parsed->as_object();
        if (const auto* op = req.find("op"); op && op->is_string()) {
          const std::string name = op->as_string();
          if (name == "invoke") {
            reply = invoke(*app_, server, req);
          } else {
            reply = on_main(*app_, server, [&] { return handle(*app_, name, req); });
          }
        }
      } else if (!parsed) {
        reply = std::unexpected("not JSON: " + parsed.error().to_string());
      }
      if (!LocalServer::write_all(client, answer(reply))) return;
    }
  }

  std::shared_ptr<HeadlessApp> app_;
  // Declared last so that it is destroyed first, while app_, which serve uses, still exists.
  LocalServer server_;
};

}  // namespace

std::expected<std::unique_ptr<ControlServer>, std::string> ControlServer::start(std::shared_ptr<HeadlessApp> app,
                                                                                const std::filesystem::path& path) {
  // The folder is checked before the socket is made: a folder others can change ends the start
  // with an error and nothing listens.
  if (auto dir = sockets::ensure_private_dir(path.parent_path()); !dir) return std::unexpected(dir.error());
  auto listener = sockets::listen_on_path(path, 8);
  if (!listener) return std::unexpected(path.string() + ": " + listener.error().text);
  return std::make_unique<Server>(std::move(app), std::move(*listener));
}

}  // namespace platform::ui::headless
