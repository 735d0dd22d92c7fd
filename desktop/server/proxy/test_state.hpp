// For the proxy's tests: a server state whose credential store is in memory (its faults scriptable) and whose
// file store lives in a scratch folder.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "desktop/server/state.hpp"
#include "edge-core/secrets/secrets.hpp"
#include "platform/fake_credentials.hpp"
#include "tests/support/temp_dir.hpp"

namespace desktop::server::proxy::testing {

struct TestState {
  test_support::TempDir dir;
  std::shared_ptr<platform::credentials::MemoryBackend> backend =
      std::make_shared<platform::credentials::MemoryBackend>();
  LocalServerState state;

  TestState() {
    state.credential_store = std::make_shared<edge::secrets::CredentialSecretStore>(backend);
    state.file_secret_store = std::make_shared<edge::secrets::FileSecretStore>(dir / "secrets.json");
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
  std::size_t frame_token_count() {
    std::lock_guard lock(state.frame_tokens->mutex);
    return state.frame_tokens->entries.size();
  }
};

}  // namespace desktop::server::proxy::testing
