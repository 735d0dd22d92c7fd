// For the tests of the /edge routes: the local server's router with this API mounted, served on 127.0.0.1 by a
// runtime of its own, over a desktop of one of three kinds (the desktop application with its shared state on a
// scratch account; an application that registered no state; no application, as the self-test's server), and a
// client that sends requests as the page does, with or without the boot cookie.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/edge_api/router.hpp"
#include "desktop/grants/store.hpp"
#include "desktop/server/routes.hpp"
#include "desktop/server/test_server.hpp"
#include "tests/support/desktop_account.hpp"

namespace fixtures {
const desktop::app_config::WebUi& basic_web_ui();
// web/ itself.
const desktop::app_config::WebUi& product_web_ui();
}

namespace desktop::edge_api::testing {

inline constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

enum class Desktop { with_state, without_state, none };

struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
};

struct Call {
  std::string method = "GET";
  std::string target;
  std::string body;
  std::optional<std::string> content_type = std::string("application/json");
  std::optional<std::string> cookie = "edge=" + std::string(kToken);  // none: no Cookie header
  std::optional<std::string> host;  // none: the shell's
  std::string extra;                // further header lines, each ending in "\r\n"
};

class EdgeServer {
 public:
  test_support::DesktopAccount account;
  std::shared_ptr<state::EdgeState> state;
  std::shared_ptr<platform::ui::headless::HeadlessApp> app;  // none for Desktop::none

  // The server serves `web_ui`, by default a small page of the tests; `mount`: the routers it merges, by default
  // this API's alone.
  explicit EdgeServer(Desktop kind = Desktop::with_state, const app_config::WebUi* web_ui = nullptr,
                      std::function<std::vector<server::Router>()> mount = {}) {
    if (kind == Desktop::with_state) {
      state = account.start();
      account.app->manage(state);
      app = account.app;
    } else if (kind == Desktop::without_state) {
      app = account.app;
    }
    grants_ = grants::load_grants(account.paths());
    server_.emplace([this, web_ui, mount = std::move(mount)](std::uint16_t port) {
      auto s = std::make_shared<server::LocalServerState>();
      s->app = app;
      s->boot_token = std::string(kToken);
      s->shell_origin = "http://127.0.0.1:" + std::to_string(port);
      s->generated_frame_origin = "http://localhost:" + std::to_string(port);
      s->paths = account.paths();
      s->grants = grants_;
      s->web_ui = web_ui ? web_ui : &fixtures::basic_web_ui();
      std::vector<server::Router> mounted;
      if (mount) {
        mounted = mount();
      } else {
        mounted.push_back(router());
      }
      return server::local_router(std::move(s), std::move(mounted));
    });
  }
  ~EdgeServer() {
    if (state) state->shutdown.cancel();
    server_->stop();
    account.app->run_pending();
  }

  std::uint16_t port() const { return server_->port(); }
  base::rt::Runtime& runtime() { return server_->runtime(); }
  grants::AgentGrantsStore& grants() { return *grants_; }

  // One request on a connection of its own, sent from a thread of its own; the reply comes with the future.
  std::future<Reply> start(const Call& c) {
    std::string extra;
    if (c.content_type) extra += "Content-Type: " + *c.content_type + "\r\n";
    if (c.cookie) extra += "Cookie: " + *c.cookie + "\r\n";
    if (c.body.empty() && c.method != "GET" && c.method != "HEAD") extra += "Content-Length: 0\r\n";
    extra += c.extra;
    const std::string host = c.host.value_or("127.0.0.1:" + std::to_string(port()));
    std::string bytes = server::testing::request_text(c.method, c.target, host, extra, c.body);
    return std::async(std::launch::async, [port = port(), bytes = std::move(bytes), head = c.method == "HEAD"] {
      server::testing::RawClient raw(port, std::chrono::seconds(20));
      raw.send(bytes);
      auto r = raw.read_response(head);
      Reply reply;
      if (r) {
        reply.status = r->result_int();
        reply.content_type = std::string((*r)[boost::beast::http::field::content_type]);
        reply.body = r->body();
      }
      return reply;
    });
  }
  // The reply of a started request; the main loop is turned while it waits, so that what the route posts to
  // the application (window events, dialogs) is carried out.
  Reply wait(std::future<Reply>& pending) {
    while (pending.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      account.app->run_pending();
      account.app->wait_posted(std::chrono::milliseconds(2));
    }
    account.app->run_pending();
    return pending.get();
  }
  Reply send(const Call& c) {
    auto pending = start(c);
    return wait(pending);
  }
  Reply get(std::string target) { return send({.target = std::move(target)}); }
  Reply post(std::string target, std::string body) {
    return send({.method = "POST", .target = std::move(target), .body = std::move(body)});
  }
  Reply put(std::string target, std::string body) {
    return send({.method = "PUT", .target = std::move(target), .body = std::move(body)});
  }

  // Turns the main loop until `done` holds (false after `within`).
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto limit = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < limit) {
      account.app->run_pending();
      if (done()) return true;
      account.app->wait_posted(std::chrono::milliseconds(5));
    }
    return done();
  }

  template <class T>
  T run(base::rt::Task<T> task) {
    return runtime().block_on(std::move(task)).value();
  }

 private:
  std::optional<grants::AgentGrantsStore> grants_;
  std::optional<server::testing::TestServer> server_;
};

}  // namespace desktop::edge_api::testing
