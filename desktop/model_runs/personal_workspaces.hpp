// Where a personal model run's runtime works on this PC, and what it may touch there: one folder per platform
// conversation (the model workspace), created on demand below the documents folder unless the configuration
// maps the conversation to a folder of its own, and the grants over it, with the prompt spill folder of a
// runtime that keeps one below its home.
//
// These forms take the values they read (the mapped folder copied out under the configuration lock, the
// documents folder, the denylist and the runtime homes), so that no lock is held while folders are created.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "edge-core/personal_runtimes/environment.hpp"
#include "edge-core/personal_runtimes/provider_failure.hpp"
#include "edge-core/personal_runtimes/store.hpp"
#include "edge-core/records/service.hpp"
#include "edge-core/tools/policy.hpp"

namespace desktop::model_runs {

inline constexpr std::string_view kLogTarget = "velmor_desktop_lib::personal_model_runs";
inline constexpr std::size_t kMaxLiteralFolderNameChars = 64;

// The key itself when it has 1 to 64 characters, each an ASCII letter, digit, "_" or "-"; otherwise the
// name-based UUID (version 5, OID name space) of its UTF-8 bytes, hyphenated and lower case.
std::string folder_name(std::string_view key);

// The mapped folder, else "{documents folder}/{folder_name(key)}", created with its missing parents (an
// existing folder is fine). Fails with workspace_access_denied "create model workspace failed: {}".
std::expected<std::filesystem::path, edge::personal_runtimes::ProviderFailure> model_workspace(
    const std::optional<std::filesystem::path>& mapped_folder, const std::filesystem::path& documents_folder,
    std::string_view key);

// The folder below its home where a provider's runtime spills prompts, by name; none for most providers.
std::optional<std::string_view> prompt_spill_directory(edge::personal_runtimes::PersonalProvider provider);

// The validated folder grants of a run: the workspace (read, write), then for a runtime with a spill folder
// that folder (read only). A spill folder that cannot be granted costs one warning and never the run. Fails
// with workspace_access_denied "resolve model workspace grant failed: {}" when the workspace itself is refused.
std::expected<edge::records::GrantSet, edge::personal_runtimes::ProviderFailure> resolve_workspace_grants(
    const edge::tools::policy::Denylist& denylist, const edge::personal_runtimes::store::RuntimeHomes& homes,
    edge::personal_runtimes::PersonalProvider provider, const std::filesystem::path& workspace);

}  // namespace desktop::model_runs
