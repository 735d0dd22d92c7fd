#include "desktop/server/start.hpp"

#include <sys/resource.h>

#include "desktop/shell/computer_hud.hpp"
#include "desktop/shell/window_services.hpp"
#include "desktop/shell/windows.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/task.hpp"
#include "base/text/uuid.hpp"
#include "base/text/whitespace.hpp"
#include "desktop/grants/store.hpp"
#include "desktop/server/connect.hpp"
#include "desktop/server/routes.hpp"
#include "desktop/server/ui.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/state/edge_state.hpp"
#include "platform/display_session.hpp"
#include "platform/ui/app.hpp"
#include "platform/ui/window.hpp"

namespace desktop::server {

namespace {

namespace asio = boost::asio;
namespace ui = platform::ui;
using base::rt::Task;

constexpr ui::Size kMainSize{1240, 820};
constexpr ui::Size kMainMinSize{960, 640};

std::string fmt_text(std::string_view pattern, std::string_view value) {
  return fmt::format(fmt::runtime(pattern), value);
}

// The top-left corner that centres a window of `size` on the primary monitor, in logical pixels.
std::optional<ui::Position> centred(const ui::Application& app, ui::Size size) {
  auto monitor = const_cast<ui::Application&>(app).screen().primary_monitor();
  if (!monitor || !*monitor) return std::nullopt;
  const auto& m = **monitor;
  const double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
  const auto width = static_cast<std::int32_t>(m.size.width / scale);
  const auto height = static_cast<std::int32_t>(m.size.height / scale);
  return ui::Position{static_cast<std::int32_t>(m.position.x / scale) + (width - static_cast<std::int32_t>(size.width)) / 2,
                      static_cast<std::int32_t>(m.position.y / scale) + (height - static_cast<std::int32_t>(size.height)) / 2};
}

void failed_start(const std::shared_ptr<ui::Application>& app, const std::string& error) {
  base::log::error(kLogTarget, fmt_text(texts::embedded_failed, error));
  open_main_window(app, ui::WindowContent::from_html(ui_failed_page(error)), "", "");
}

}  // namespace

std::string ui_failed_page(std::string_view error) {
  std::string escaped;
  for (char c : error) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>Velmor Desktop — UI failed</title>\n"
         "<style>html,body{margin:0;background:#0b0d12;color:#f4f4f5;"
         "font:15px/1.5 system-ui,-apple-system,\"Segoe UI\",sans-serif}"
         "main{max-width:640px;margin:12vh auto 0;padding:24px}h1{font-size:20px;margin:0 0 12px}"
         "p{color:#a1a1aa}pre{white-space:pre-wrap;word-break:break-word;background:#18181b;"
         "border:1px solid #27272a;border-radius:8px;padding:12px;font-size:13px;color:#f4f4f5}</style>\n"
         "</head>\n<body>\n<main>\n<h1>Velmor Desktop could not load its UI</h1>\n"
         "<p>The embedded front end is missing or broken; this is the usual cause of a black window. Rebuild the "
         "application on a development machine, or reinstall it.</p>\n<pre>" +
         escaped + "</pre>\n</main>\n</body>\n</html>\n";
}

std::vector<std::string> cdp_browser_args(std::optional<std::string_view> value) {
  if (!value) return {};
  const auto v = std::string(base::text::trim(*value));
  if (v.empty()) return {};
  return {"--remote-debugging-port=" + v, "--remote-allow-origins=http://127.0.0.1:" + v + ",http://localhost:" + v};
}

void open_main_window(std::shared_ptr<ui::Application> app, ui::WindowContent content, std::string shell_origin,
                      std::string boot_token) {
  const char* cdp = std::getenv("VELMOR_CDP_PORT");
  auto args = cdp_browser_args(cdp ? std::optional<std::string_view>(cdp) : std::nullopt);
  if (!args.empty()) {
    base::log::info(kLogTarget, texts::remote_debugging, {{"args", args[0] + " " + args[1]}});
  }
  std::weak_ptr<ui::Application> weak = app;
  app->post([weak, content = std::move(content), shell_origin = std::move(shell_origin),
             boot_token = std::move(boot_token), args = std::move(args)]() mutable {
    auto app = weak.lock();
    if (!app) return;
    ui::WindowOptions o;
    o.label = "main";
    o.content = std::move(content);
    o.local_origin = shell_origin;
    o.title = std::string(kMainTitle);
    o.inner_size = kMainSize;
    o.min_inner_size = kMainMinSize;
    o.position = centred(*app, kMainSize);
    o.flags.visible = false;
    o.browser_args = args;
    // The guard, the pop-ups and the page loads that tell the deep links the interface is there.
    auto services = shell::window_services(*app);
    shell::attach_main_window_callbacks(o, {app, services ? services->runtime : nullptr, shell_origin});
    auto window = app->create_window(std::move(o));
    if (!window) {
      base::log::error(kLogTarget, fmt_text(texts::main_failed, window.error()));
      return;
    }
    (void)(*window)->show();
    (void)(*window)->set_focus();
    // The heads-up window of computer use, on the same origin; none when the server did not start.
    shell::computer_hud::open(app, shell_origin, boot_token,
                              args.empty() ? std::nullopt : std::optional<std::vector<std::string>>(args));
  });
}

Task<void> serve_task(asio::ip::tcp::acceptor listener, Router router, base::rt::CancellationToken shutdown) {
  auto served = co_await serve(std::move(listener), std::move(router), std::move(shutdown));
  if (!served) base::log::error(kLogTarget, fmt_text(texts::proxy_stopped, served.error()));
}

namespace {

// Each connection holds a descriptor: the soft limit of open files goes up to the hard one, so that the many
// connections of this user's pages and tools fit beside those of others that are turned away as they come.
void raise_open_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

Task<std::expected<std::uint16_t, std::string>> serve_local(LocalServerState state,
                                                            base::rt::CancellationToken shutdown,
                                                            std::vector<Router> routers) {
  if (!state.web_ui) co_return std::unexpected(std::string(kUiLabel) + ": no embedded UI");
  if (auto checked = check_embedded_index(*state.web_ui); !checked) co_return std::unexpected(checked.error());
  raise_open_file_limit();
  const auto io = base::rt::io_executor(co_await asio::this_coro::executor);
  asio::ip::tcp::acceptor listener(io);
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener.open(at.protocol(), ec);
  if (!ec) listener.bind(at, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected("bind 127.0.0.1:0: " + ec.message());
  const auto local = listener.local_endpoint(ec);
  if (ec) co_return std::unexpected("local address: " + ec.message());
  const auto port = local.port();
  state.shell_origin = "http://127.0.0.1:" + std::to_string(port);
  state.generated_frame_origin = "http://localhost:" + std::to_string(port);
  auto shared = std::make_shared<const LocalServerState>(std::move(state));
  auto router = local_router(shared, std::move(routers));
  (void)base::rt::spawn(serve_task(std::move(listener), std::move(router), std::move(shutdown)));
  co_return port;
}

Task<void> start_local_server(std::shared_ptr<ui::Application> app, base::rt::CancellationToken shutdown,
                              LocalServerSetup setup) {
  auto edge = app->try_state<state::EdgeState>();
  if (!edge) {
    failed_start(app, std::string(texts::state_missing));
    co_return;
  }
  std::string api_base;
  std::string configured_builder;
  {
    auto config = co_await edge->config.lock();
    api_base = config->current.settings.velmor_base_url;
    configured_builder = config->current.settings.builder_base_url;
  }
  LocalServerState s;
  s.app = app;
  s.api_base = api_base;
  s.paths = edge->paths;
  s.credential_store = edge->credential_secrets;
  s.file_secret_store = edge->file_secrets;
  s.strip_api_prefix = co_await probe_api_prefix(api_base, setup.probes);
  s.builder_base = co_await resolve_builder_base(api_base, configured_builder, setup.probes);
  base::log::info(kLogTarget, texts::upstream_ready,
                  {{"api_base", s.api_base},
                   {"builder_base", s.builder_base},
                   {"strip_api_prefix", s.strip_api_prefix ? "true" : "false"}});
  if (auto restart = app->try_state<shell::RestartRequests>()) s.restart_tx = [restart] { restart->request(); };
  s.boot_token = base::text::Uuid::new_v4().to_simple();
  s.grants = grants::load_grants(s.paths);
  s.web_ui = setup.web_ui;
  s.frame_backends = setup.frame_backends;
  s.local_chat = setup.local_chat;
  s.display_session = std::string(platform::session_kind_name(platform::display_session().kind));
  const std::string token = s.boot_token;
  // Named first: GCC 12 gets a conditional inside a co_await expression wrong.
  std::vector<Router> routers;
  if (setup.routers) routers = setup.routers();
  auto port = co_await serve_local(std::move(s), std::move(shutdown), std::move(routers));
  if (!port) {
    failed_start(app, port.error());
    co_return;
  }
  const std::string origin = "http://127.0.0.1:" + std::to_string(*port);
  open_main_window(app, ui::WindowContent::from_url(origin + "/?boot=" + token), origin, token);
}

}  // namespace desktop::server
