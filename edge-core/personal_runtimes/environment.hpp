// Runtime homes and the environment of runtime children. Every runtime keeps its login, settings and caches in
// a home folder of its own below the user's data folder, and sees only a filtered environment
// (platform/child_environment.hpp): the allowlisted variables of this process plus the variable that points it
// at its home.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "edge-core/error.hpp"
#include "edge-core/personal_runtimes/store.hpp"
#include "platform/child_environment.hpp"

namespace edge::personal_runtimes::store {

inline constexpr std::string_view kNoDataDir = "no local app data dir on this platform";

// The root of every runtime home: "{data folder}/Velmor/runtimes", the data folder being $XDG_DATA_HOME when
// it is an absolute path, else "~/.local/share".
class RuntimeHomes {
 public:
  // Fails with EdgeError::Config (kNoDataDir) when neither folder can be found. Creates nothing.
  static std::expected<RuntimeHomes, EdgeError> create();
  explicit RuntimeHomes(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// "{root}/{provider}/home"; every provider has its own, kimi and minimax included.
std::filesystem::path runtime_home(const RuntimeHomes& homes, PersonalProvider provider);
// Creates the home and its missing ancestors (0700); an existing folder is fine.
std::expected<std::filesystem::path, EdgeError> ensure_runtime_home(const RuntimeHomes& homes,
                                                                    PersonalProvider provider);
// Deletes the home with everything in it; a home that does not exist counts as deleted.
std::expected<void, EdgeError> clear_runtime_home(const RuntimeHomes& homes, PersonalProvider provider);

// CODEX_HOME, GROK_HOME or KIMI_CODE_HOME (kimi and minimax run the same tool).
std::string_view home_variable(PersonalProvider provider);

// The environment for one runtime child: its home ensured, the allowed variables and the home variable (the
// path as text, anything not UTF-8 replaced by U+FFFD).
std::expected<platform::child_environment::RuntimeEnvironment, EdgeError> runtime_environment(
    const RuntimeHomes& homes, PersonalProvider provider);

}  // namespace edge::personal_runtimes::store
