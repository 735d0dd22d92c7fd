/*
 * Turns a conversation key into a folder on disk and then into the grants a run gets over it.
 * model_workspace picks the path and creates it, and its result is what resolve_workspace_grants
 * takes as the workspace. Grants are tried first with the prompt spill folder, if the provider has
 * one, and then for the workspace alone, so a spill problem ends in a warning while a refused
 * workspace ends in an error. No state is kept between calls.
 */
#include "desktop/model_runs/personal_workspaces.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/text/uuid.hpp"
#include "edge-core/runtime_drivers/acp/descriptor.hpp"
#include "edge-core/tools/fs_tools.hpp"

namespace desktop::model_runs {

namespace fs = std::filesystem;
namespace pr = edge::personal_runtimes;
namespace policy = edge::tools::policy;
using edge::records::FolderGrant;
using edge::records::GrantSet;
using pr::ProviderErrorCode;
using pr::ProviderFailure;

namespace {

// Neither a dot nor a path separator passes, so a key such as ".." or "x/y" can't lead out of the
// documents folder when it is appended to it.
bool literal_folder_name(std::string_view key) {
  if (key.empty() || key.size() > kMaxLiteralFolderNameChars) return false;
  // Unsigned, so the bytes of non-ASCII characters compare as 128 and above and fall outside each
  // range.
  for (const unsigned char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

GrantSet folders(std::vector<FolderGrant> grants) {
  GrantSet set;
  set.folders = std::move(grants);
  return set;
}

// Why the spill folder cannot be granted, or its validated grant set with the workspace.
std::expected<GrantSet, std::string> spill_grants(const policy::Denylist& denylist, const pr::store::RuntimeHomes& homes,
                                                  pr::PersonalProvider provider, std::string_view directory,
                                                  const fs::path& workspace) {
  const auto spill = edge::tools::fs_tools::runtime_session_folder(pr::store::runtime_home(homes, provider), directory,
                                                                   workspace);
  if (!spill) return std::unexpected(std::string("the workspace path is not valid Unicode"));
  std::error_code ec;
  fs::create_directories(*spill, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", policy::path_text(*spill), ec.message()));
  // Both folders are validated as one set, so a refusal of the workspace also surfaces here; the
  // caller then tries the workspace by itself to tell the two apart.
  auto checked = policy::validate_grants(denylist, folders({{workspace, true, true}, {*spill, true, false}}));
  if (!checked) return std::unexpected(checked.error().display());
  return std::move(*checked);
}

}  // namespace

std::string folder_name(std::string_view key) {
  // All ASCII, so bytes are characters here.
  if (literal_folder_name(key)) return std::string(key);
  // A version 5 UUID depends on nothing but its input, so a later run with the same key finds the
  // same folder.
  return base::text::Uuid::new_v5(base::text::kUuidNamespaceOid, key).to_string();
}

std::expected<fs::path, ProviderFailure> model_workspace(const std::optional<fs::path>& mapped_folder,
                                                         const fs::path& documents_folder, std::string_view key) {
  const fs::path folder = mapped_folder ? *mapped_folder : documents_folder / folder_name(key);
  std::error_code ec;
  fs::create_directories(folder, ec);
  // create_directories answers an existing folder without an error, and a file in its place with one.
  if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    return std::unexpected(ProviderFailure(ProviderErrorCode::workspace_access_denied,
                                           fmt::format("create model workspace failed: {}", ec.message())));
  }
  return folder;
}

std::optional<std::string_view> prompt_spill_directory(pr::PersonalProvider provider) {
  // Returns before the descriptor lookup, so codex is never passed to it.
  if (provider == pr::PersonalProvider::codex) return std::nullopt;
  return pr::acp::descriptor(provider).resume_hint;
}

std::expected<GrantSet, ProviderFailure> resolve_workspace_grants(const policy::Denylist& denylist,
                                                                 const pr::store::RuntimeHomes& homes,
                                                                 pr::PersonalProvider provider,
                                                                 const fs::path& workspace) {
  if (const auto directory = prompt_spill_directory(provider)) {
    auto with_spill = spill_grants(denylist, homes, provider, *directory, workspace);
    if (with_spill) return std::move(*with_spill);
    base::log::warn(kLogTarget, "personal runtime prompt spill directory was not granted",
                    {{"error", with_spill.error()}, {"workspace", policy::path_text(workspace)}});
  }
  // Reached without a spill folder or after one failed. A workspace refused in the first attempt
  // is refused again here, and this time it fails the run.
  auto checked = policy::validate_grants(denylist, folders({{workspace, true, true}}));
  if (!checked) {
    return std::unexpected(ProviderFailure(
        ProviderErrorCode::workspace_access_denied,
        fmt::format("resolve model workspace grant failed: {}", checked.error().display())));
  }
  return std::move(*checked);
}

}  // namespace desktop::model_runs
