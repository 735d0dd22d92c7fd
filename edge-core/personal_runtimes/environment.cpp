/*
 * Locates the folder below which the runtimes keep their homes, creates or deletes the home of one
 * provider, and builds the environment for its child process. runtime_environment joins the parts:
 * it ensures the home, takes the filtered variables and adds the one that points the tool at that
 * home. Nothing is cached, so each call works on the file system as it is then.
 */
#include "edge-core/personal_runtimes/environment.hpp"

#include <cstdlib>
#include <system_error>

#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"
#include "platform/host.hpp"

namespace edge::personal_runtimes::store {

namespace fs = std::filesystem;

std::expected<RuntimeHomes, EdgeError> RuntimeHomes::create() {
  fs::path data;
  // An empty or relative value fails the test for a leading slash and is treated like an unset
  // one, so the profile folder decides.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    data = xdg;
  } else if (auto home = platform::host::profile_dir(); home && home->is_absolute()) {
    data = *home / ".local" / "share";
  } else {
    return std::unexpected(EdgeError::config(std::string(kNoDataDir)));
  }
  return RuntimeHomes(data / "Velmor" / "runtimes");
}

fs::path runtime_home(const RuntimeHomes& homes, PersonalProvider provider) {
  return homes.root() / std::string(name(provider)) / "home";
}

std::expected<fs::path, EdgeError> ensure_runtime_home(const RuntimeHomes& homes, PersonalProvider provider) {
  fs::path home = runtime_home(homes, provider);
  if (auto made = base::fs::create_private_dirs(home); !made) return std::unexpected(EdgeError::io_at(home, made.error().code));
  return home;
}

std::expected<void, EdgeError> clear_runtime_home(const RuntimeHomes& homes, PersonalProvider provider) {
  const fs::path home = runtime_home(homes, provider);
  std::error_code ec;
  fs::remove_all(home, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(EdgeError::io_at(home, ec));
  return {};
}

std::string_view home_variable(PersonalProvider provider) {
  switch (provider) {
    case PersonalProvider::codex: return "CODEX_HOME";
    case PersonalProvider::grok: return "GROK_HOME";
    case PersonalProvider::kimi:
    case PersonalProvider::minimax: return "KIMI_CODE_HOME";
  }
  // Reached only by a value outside the enumerators above; it gives the function a result on every
  // path.
  return "CODEX_HOME";
}

std::expected<RuntimeEnvironment, EdgeError> runtime_environment(const RuntimeHomes& homes,
                                                                 PersonalProvider provider) {
  // The folder must exist before its path is handed on; if it cannot be made, no environment is
  // returned.
  auto home = ensure_runtime_home(homes, provider);
  if (!home) return std::unexpected(std::move(home.error()));
  RuntimeEnvironment env = allowed_environment();
  env.insert(home_variable(provider), base::text::decode_lossy(home->native()));
  return env;
}

}  // namespace edge::personal_runtimes::store
