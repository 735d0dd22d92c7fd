/*
 * Brings up the loopback HTTP server behind the desktop's web UI and hands back its origin with a
 * fresh boot token. start_local_server gathers settings, secret stores and probe results into one
 * LocalServerState and passes it to serve_local, which binds a port and writes the two origins
 * that depend on it. Only then is the state shared as const and the router built on it, so
 * whatever the routes need has to be filled in before that point. Serving goes on in a spawned
 * task while the caller already has the port. Failures up to there return as text; a later one is
 * only logged.
 */
#include "desktop/server/start.hpp"

#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/task.hpp"
#include "base/text/uuid.hpp"
#include "desktop/grants/store.hpp"
#include "desktop/server/connect.hpp"
#include "desktop/server/routes.hpp"
#include "desktop/server/ui.hpp"
#include "desktop/state/edge_state.hpp"
#include "platform/display_session.hpp"
#include "platform/ui/app.hpp"

namespace desktop::server {

namespace {

namespace asio = boost::asio;
namespace ui = platform::ui;
using base::rt::Task;

// The pattern reaches fmt as a run-time value, so a malformed one throws instead of failing to
// compile.
std::string fmt_text(std::string_view pattern, std::string_view value) {
  return fmt::format(fmt::runtime(pattern), value);
}

// Each connection holds a descriptor: the soft limit of open files goes up to the hard one, so that the many
// connections of this user's pages and tools fit beside those of others that are turned away as they come.
void raise_open_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  // With a soft limit of 1024 and a hard one of 4096 this asks for 4096, which needs no special
  // rights. A failure just leaves the old limit in place.
  files.rlim_cur = files.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

// The arguments are held by value, since this task runs on after serve_local, which spawns it, has
// returned.
Task<void> serve_task(asio::ip::tcp::acceptor listener, Router router, base::rt::CancellationToken shutdown) {
  auto served = co_await serve(std::move(listener), std::move(router), std::move(shutdown));
  if (!served) base::log::error(kLogTarget, fmt_text(texts::proxy_stopped, served.error()));
}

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
  // Each step runs only while ec is clear, so the first failure is the one reported.
  if (!ec) listener.bind(at, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected("bind 127.0.0.1:0: " + ec.message());
  // Port 0 let the system choose, so the real number has to be asked for before the origins can be
  // written.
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

Task<std::expected<LocalServerStarted, std::string>> start_local_server(std::shared_ptr<ui::Application> app,
                                                                     base::rt::CancellationToken shutdown,
                                                                     LocalServerSetup setup) {
  auto edge = app->try_state<state::EdgeState>();
  if (!edge) co_return std::unexpected(std::string(texts::state_missing));
  std::string api_base;
  std::string configured_builder;
  {
    // The lock is held just for the two copies; the probes awaited further down would otherwise
    // run with it held.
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
  s.restart_tx = std::move(setup.restart);
  s.boot_token = base::text::Uuid::new_v4().to_simple();
  s.grants = grants::load_grants(s.paths);
  s.web_ui = setup.web_ui;
  s.frame_backends = setup.frame_backends;
  s.local_chat = setup.local_chat;
  s.display_session = std::string(platform::session_kind_name(platform::display_session().kind));
  // Copied now because s is moved into serve_local, and the caller needs the same token the state
  // holds.
  const std::string token = s.boot_token;
  // Named first: GCC 12 gets a conditional inside a co_await expression wrong.
  std::vector<Router> routers;
  // Without this test an empty function would throw when called; it simply means no extra routers.
  if (setup.routers) routers = setup.routers();
  auto port = co_await serve_local(std::move(s), std::move(shutdown), std::move(routers));
  if (!port) co_return std::unexpected(std::move(port.error()));
  co_return LocalServerStarted{"http://127.0.0.1:" + std::to_string(*port), token};
}

}  // namespace desktop::server
