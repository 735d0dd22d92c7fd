// The one record of a server start, shared by the request guard and every handler. Its texts and flag are fixed
// once it is shared; each table carries its own lock, held only for a lookup, an insert, a removal or a copy.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>

#include "base/json/value.hpp"
#include "base/rt/task.hpp"
#include "base/text/uuid.hpp"
#include "desktop/app_config/web_ui.hpp"
#include "desktop/grants/store.hpp"
#include "desktop/server/proxy/frame_target.hpp"
#include "edge-core/config/config.hpp"
#include "edge-core/secrets/secrets.hpp"

namespace platform::ui {
class Application;
}

namespace desktop::server {

inline constexpr std::string_view kLogTarget = "velmor_desktop_lib::proxy";

// The longest one proxied exchange with the platform may take, answer body included.
inline constexpr std::chrono::seconds kUpstreamTimeout{600};

// A table behind its own lock, shared by every handler of one server start.
template <class V>
struct SharedTable {
  std::mutex mutex;
  std::unordered_map<std::string, V> entries;
};
template <class V>
using SharedMap = std::shared_ptr<SharedTable<V>>;

// An empty table.
template <class V>
SharedMap<V> new_shared_map() {
  return std::make_shared<SharedTable<V>>();
}

struct LocalServerState;

// Serves a chat socket of an agent granted on this computer: the connection after the upgrade request (its head
// and what was read behind it, which the taker answers 101 itself), a copy of the server's record, the agent
// and the stored session ("" when there is none). The application gives it; the server names no chat code.
using LocalChatHandOver = std::function<base::rt::Task<void>(boost::asio::ip::tcp::socket socket, std::string request,
                                                             std::shared_ptr<const LocalServerState> state,
                                                             base::text::Uuid agent_id, std::string session)>;

// Asks the shell, without waiting, to restart the whole application; a request while one is pending, or after
// the shell stopped listening, is dropped.
using RestartSender = std::function<void()>;

struct LocalServerState;
// The personal backends a generated frame's boot object lists, as their JSON array; any failure gives the
// empty array.
using FrameBackends = std::function<base::rt::Task<base::json::Value>(const LocalServerState&)>;

struct LocalServerState {
  // The desktop application; none in the self-test's server.
  std::shared_ptr<platform::ui::Application> app;
  std::string api_base;      // the platform base URL as configured, not trimmed
  std::string builder_base;  // the builder front end's origin, without a trailing "/"
  bool strip_api_prefix = false;
  std::string boot_token;              // 32 lowercase hex digits, new at every start
  std::string shell_origin;            // "http://127.0.0.1:{port}"
  std::string generated_frame_origin;  // "http://localhost:{port}"
  // The session the desktop shows its windows in: "x11", "wayland" or "none" (platform::session_kind_name); the
  // page says what computer use can reach in it.
  std::string display_session = "none";
  edge::config::EdgePaths paths;
  std::optional<grants::AgentGrantsStore> grants;
  std::shared_ptr<edge::secrets::SecretStore> credential_store;
  std::shared_ptr<edge::secrets::SecretStore> file_secret_store;
  // Filled by the generated-frame and cookie-relay routes; frame tokens are kept by their SHA-256 digest.
  SharedMap<proxy::FrameTarget> frame_tokens = new_shared_map<proxy::FrameTarget>();
  SharedMap<std::string> upstream_cookies = new_shared_map<std::string>();
  RestartSender restart_tx;  // empty when the application manages none
  FrameBackends frame_backends;  // empty: frames list no personal backends
  LocalChatHandOver local_chat;  // empty: chat sockets are relayed to the platform like every other socket
  // The deadline of each proxied HTTP exchange; tests shorten it to see a stalled platform answered.
  std::chrono::milliseconds upstream_deadline = kUpstreamTimeout;
  // The embedded web UI this server shows (the program's own; a fixture in tests).
  const app_config::WebUi* web_ui = nullptr;
};

}  // namespace desktop::server
