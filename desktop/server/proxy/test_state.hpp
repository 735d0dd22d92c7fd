// For the proxy's tests: a server state whose credential store is in memory (its faults scriptable) and whose
// file store lives in a scratch folder.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "desktop/server/state.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "platform/fake_credentials.hpp"
#include <stdlib.h>

#include <filesystem>

namespace desktop::server::proxy::testing {

// A scratch folder, removed with everything in it.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string name = (std::filesystem::temp_directory_path() / "velmor-proxy-XXXXXX").string();
    path = ::mkdtemp(name.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

struct TestState {
  ScratchDir dir;
  std::shared_ptr<platform::credentials::MemoryBackend> backend =
      std::make_shared<platform::credentials::MemoryBackend>();
  LocalServerState state;

  TestState() {
    state.credential_store = std::make_shared<edge::secrets::CredentialSecretStore>(backend);
    state.file_secret_store = std::make_shared<edge::secrets::FileSecretStore>(dir.path / "secrets.json");
  }

  void store_session(const std::string& value) {
    (void)state.credential_store->set(edge::secrets::session_name, value);
    (void)state.file_secret_store->set(edge::secrets::session_name, value);
  }
  std::optional<std::string> credential_session() {
    auto v = state.credential_store->get(edge::secrets::session_name);
    return v ? *v : std::nullopt;
  }
  std::optional<std::string> file_session() {
    auto v = state.file_secret_store->get(edge::secrets::session_name);
    return v ? *v : std::nullopt;
  }
  // Every credential-store write fails from now on.
  void fail_writes() {
    backend->set_fault([](platform::credentials::MemoryBackend::Op op, std::string_view) {
      return op == platform::credentials::MemoryBackend::Op::Read
                 ? std::nullopt
                 : std::optional(platform::credentials::Error{platform::credentials::ErrorKind::Failed, "store locked"});
    });
  }
  // The state of a server on `port` with `boot` as its boot token, shared as the router takes it.
  std::shared_ptr<const LocalServerState> serving(std::uint16_t port, const std::string& boot) {
    state.boot_token = boot;
    state.shell_origin = "http://127.0.0.1:" + std::to_string(port);
    state.generated_frame_origin = "http://localhost:" + std::to_string(port);
    return std::make_shared<LocalServerState>(state);
  }
  std::size_t frame_token_count() {
    std::lock_guard lock(state.frame_tokens->mutex);
    return state.frame_tokens->entries.size();
  }
};

}  // namespace desktop::server::proxy::testing
