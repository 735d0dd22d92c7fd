// For the personal runtimes routes' tests: the routes served in process with the desktop's state around a
// scripted runtime per provider, a fake platform that knows the session "tok", and a client that sends what the
// shell's page sends.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "desktop/runtimes_api/personal_runtimes_api.hpp"
#include "desktop/server/routes.hpp"
#include "desktop/server/test_server.hpp"
#include "edge-core/config/config.hpp"
#include "edge-core/runtime_drivers/model_run/continuation.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "platform/ui/headless/headless.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/scripted_runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace desktop::personal_runtimes_api::fixture {

namespace fs = std::filesystem;
namespace cont = edge::personal_runtimes::model_run_continuation;
using pr::ConnectionStatus;
using pr::PersonalProvider;
using test_support::ScriptedRuntime;

// The server's boot token and the cookie that `call` sends both come from this constant, so they
// match unless a test passes `cookie` as false.
inline constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
// Both the node key in the config and the default device of `put`, so records made by `put` belong
// to this node unless a test names another device.
inline constexpr std::string_view kNode = "5a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
// The id the fake platform answers for session "tok" and the default owner in `put`; a test passes
// another id to get a record of a different user.
inline constexpr std::string_view kUser = "0c000000-0000-4000-8000-000000000001";
inline constexpr std::string_view kMeRoute = "GET /api/auth/me";

struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// The doubled braces are fmt's escape for literal ones. The id goes in without JSON escaping, so
// it must hold no quotes or backslashes.
inline std::string me_body(std::string_view id) { return fmt::format(R"({{"id":"{}","email":"a@example.com","name":"Ana"}})", id); }

// The constructor builds the store, manager and edge state, but no server: the first `call` starts
// it. A test can therefore swap drivers, seed records or serve another app before any request is
// made.
class RuntimesApiTest : public ::testing::Test {
 protected:
  // Checks here are EXPECT, since the ASSERT macros return from the function and cannot be used in
  // a constructor.
  RuntimesApiTest() {
    fake.add_session("tok", me_body(kUser));
    auto opened = pr::PersonalRuntimeStore::load(store_path(), store_secrets);
    EXPECT_TRUE(opened);
    store = std::move(*opened);
    manager = std::make_shared<pr::PersonalRuntimeManager>(pr::PersonalRuntimeManager::Options{
        .runtime_root = dir / "runtimes", .device_name = "PC-1", .store = store,
        .runtimes = {runtimes[0], runtimes[1], runtimes[2], runtimes[3]}});
    edge::config::NodeConfig config;
    config.settings.velmor_base_url = fake.base_url();
    config.settings.node_key = std::string(kNode);
    state = std::make_shared<state::EdgeState>(std::move(config));
    state->paths = {dir.path(), dir.path()};
    state->credential_secrets = credentials;
    state->personal_runtimes = manager;
    state->continuations = cont::ContinuationTable::create();
    state->identity_cache = std::make_shared<edge::velmor::IdentityResolver>(fake.base_url(), credentials);
    // The same session value as given to `fake.add_session`; with another one the fake platform
    // would not know the user.
    EXPECT_TRUE(credentials->set(edge::secrets::session_name, "tok"));
    app->manage(state);
  }

  // The manager again over the same store, with these drivers in place of the scripted ones.
  void use_drivers(std::vector<std::shared_ptr<pr::PersonalRuntime>> drivers) {
    // The store is kept, so records written earlier stay visible. The state's pointer must change
    // together with `manager`, or the routes would go on using the old drivers while `co_list`
    // used the new ones.
    manager = std::make_shared<pr::PersonalRuntimeManager>(pr::PersonalRuntimeManager::Options{
        .runtime_root = dir / "runtimes", .device_name = "PC-1", .store = store, .runtimes = std::move(drivers)});
    state->personal_runtimes = manager;
  }

  fs::path store_path() const { return dir / "personal-runtimes.json"; }
  // Indexes by the enumerator's numeric value, so the order of `runtimes` must follow the enum.
  // After `use_drivers` this still returns the scripted runtimes, which the new manager does not
  // hold unless they were passed in.
  ScriptedRuntime& runtime(PersonalProvider p) { return *runtimes[static_cast<std::size_t>(p)]; }

  void serve(std::shared_ptr<platform::ui::Application> with_app) {
    server.emplace([with_app](std::uint16_t port) {
      server::LocalServerState s;
      s.app = with_app;
      s.boot_token = std::string(kToken);
      s.shell_origin = "http://127.0.0.1:" + std::to_string(port);
      s.generated_frame_origin = "http://localhost:" + std::to_string(port);
      std::vector<server::Router> mounted;
      mounted.push_back(router());
      return server::local_router(std::make_shared<const server::LocalServerState>(std::move(s)), std::move(mounted));
    });
  }

  // One request from the shell's page: its Host, and the boot cookie unless `cookie` is false.
  Reply call(std::string_view method, std::string_view path, std::string_view body = "",
             std::optional<std::string_view> content_type = "application/json", bool cookie = true) {
    // Starts the server on the default app only if none runs, so a test that wants another app
    // must call `serve` first.
    if (!server) serve(app);
    std::string extra;
    if (cookie) extra += fmt::format("Cookie: edge={}\r\n", kToken);
    // An empty body never carries a content type; passing nullopt leaves the header off a request
    // that has a body.
    if (content_type && !body.empty()) extra += fmt::format("Content-Type: {}\r\n", *content_type);
    if (body.empty() && method == "POST") extra += "Content-Length: 0\r\n";
    server::testing::RawClient client(server->port());
    client.send(server::testing::request_text(method, path, server->host(), extra, body));
    auto response = client.read_response();
    EXPECT_TRUE(response) << method << " " << path;
    // A missing reply has already failed the test above; status 0 lets the caller's own checks run
    // without reading an empty result.
    if (!response) return {};
    return {static_cast<int>(response->result_int()), std::string((*response)[boost::beast::http::field::content_type]),
            response->body()};
  }

  // A failed ASSERT leaves only this helper, and the calling test continues.
  void set_switch(bool on) {
    const auto r = call("POST", "/edge/personal-runtimes/flag", on ? R"({"enabled":true})" : R"({"enabled":false})");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Writes straight to the store, past the routes and the manager, so a test can start from any
  // status.
  pr::ProviderConnection put(PersonalProvider provider, ConnectionStatus status, std::string user = std::string(kUser),
                             std::string device = std::string(kNode)) {
    auto c = pr::ProviderConnection::create(provider, std::move(user), std::move(device));
    c.status = status;
    EXPECT_TRUE(store->put(c));
    return c;
  }

  // Reads the file anew each time, so it shows what is on disk rather than in memory; a missing
  // file gives an empty string.
  std::string file_text() const {
    std::ifstream in(store_path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::size_t me_calls() const { return fake.requests_to(kMeRoute).size(); }

  // Fills the provider's model cache the way a backends list does.
  bool co_list(PersonalProvider provider) {
    // Both layers of the result must hold a value; an empty model list still counts as success.
    auto listed = rt.block_on(manager->list_models(provider));
    return listed && *listed;
  }

  // Declared first because the secret stores below build their paths from it, and so destroyed
  // last, after everything that keeps files in it.
  test_support::TempDir dir;
  test_support::FakePlatform fake;
  std::shared_ptr<edge::secrets::SecretStore> credentials =
      std::make_shared<edge::secrets::FileSecretStore>(dir / "credentials.json");
  std::shared_ptr<edge::secrets::SecretStore> store_secrets =
      std::make_shared<edge::secrets::FileSecretStore>(dir / "secrets.json");
  std::shared_ptr<pr::PersonalRuntimeStore> store;
  // Keep this in the enum's order, as `runtime` looks entries up by position.
  std::array<std::shared_ptr<ScriptedRuntime>, 4> runtimes = {
      std::make_shared<ScriptedRuntime>(PersonalProvider::codex, fs::path()),
      std::make_shared<ScriptedRuntime>(PersonalProvider::grok, fs::path()),
      std::make_shared<ScriptedRuntime>(PersonalProvider::kimi, fs::path()),
      std::make_shared<ScriptedRuntime>(PersonalProvider::minimax, fs::path())};
  std::shared_ptr<pr::PersonalRuntimeManager> manager;
  std::shared_ptr<state::EdgeState> state;
  std::shared_ptr<platform::ui::headless::HeadlessApp> app = platform::ui::headless::HeadlessApp::create({});
  // Declared after the app and the state, so it is destroyed before them.
  std::optional<server::testing::TestServer> server;
  base::rt::Runtime rt = base::rt::Runtime::multi_thread(1);
};

}  // namespace desktop::personal_runtimes_api::fixture
