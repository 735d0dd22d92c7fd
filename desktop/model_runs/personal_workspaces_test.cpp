/*
 * Checks folder naming, workspace creation and grant resolution against real folders below a
 * temporary directory. The naming and creation tests stand alone, while the grant tests share a
 * fixture that supplies a denylist, runtime homes, an existing workspace and a log capture. Spill
 * failures are recognised by the captured warning, since the call itself still succeeds; a refused
 * workspace is recognised by the returned error.
 */
#include "desktop/model_runs/personal_workspaces.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace desktop::model_runs {
namespace {

namespace fs = std::filesystem;
namespace pr = edge::personal_runtimes;
using edge::records::FolderGrant;
using pr::PersonalProvider;
using pr::ProviderErrorCode;

// The cases sit on the edges of the literal rule: 64 characters stay as they are and 65 do not,
// and the empty key, a space, a dot, a slash and a non-ASCII letter each lead to a UUID.
TEST(PersonalWorkspaces, FolderNames) {
  // The UUIDs as Python's uuid.uuid5(uuid.NAMESPACE_OID, key) gives them.
  const std::pair<std::string, std::string> cases[] = {
      {"chat_42-A", "chat_42-A"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), "c6a56c1e-fe87-582b-8712-8aee63ac5192"},
      {"", "0a68eb57-c88a-5f34-9e9d-27f85e68af4f"},
      {"conv 1", "94b1b78e-afc0-54ce-a367-8d5902283e34"},
      {"chat.1", "d11817f4-1222-5c06-9248-b3ce533ef9de"},
      {"x/y", "169313b5-0696-567f-8743-53d20e5f3689"},
      {"caf\xC3\xA9", "ea62808a-8d0b-51d8-835e-165aafceceb7"},
  };
  for (const auto& [key, name] : cases) EXPECT_EQ(folder_name(key), name) << key;
}

void write_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

TEST(PersonalWorkspaces, TheWorkspaceIsMadeWhereItBelongs) {
  test_support::TempDir dir;
  const auto documents = dir / "Documents/Velmor";

  const auto made = model_workspace(std::nullopt, documents, "conv 1");
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(*made, documents / "94b1b78e-afc0-54ce-a367-8d5902283e34");
  EXPECT_TRUE(fs::is_directory(*made));
  EXPECT_EQ(model_workspace(std::nullopt, documents, "conv 1"), made);  // an existing folder is fine

  // The key "chat-2" would be a valid literal name, so the missing folder below documents shows
  // that a mapping replaces the default path rather than adding to it.
  const auto mapped = model_workspace(dir / "work/alpha", documents, "chat-2");
  ASSERT_TRUE(mapped.has_value()) << mapped.error().message;
  EXPECT_EQ(*mapped, dir / "work/alpha");
  EXPECT_TRUE(fs::is_directory(*mapped));
  EXPECT_FALSE(fs::exists(documents / "chat-2"));

  // "taken" is used literally as a folder name, so the file lies exactly where the workspace
  // should go.
  write_file(documents / "taken");
  const auto refused = model_workspace(std::nullopt, documents, "taken");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ProviderErrorCode::workspace_access_denied);
  EXPECT_EQ(refused.error().message, "create model workspace failed: Not a directory");
  EXPECT_FALSE(refused.error().retryable);
}

// Members are initialised in the order they are declared, so dir has to come first and the three
// paths before the denylist built from them. The constructor body runs after all of them and
// creates the folders.
class WorkspaceGrants : public ::testing::Test {
 protected:
  WorkspaceGrants() {
    fs::create_directories(config_dir);
    fs::create_directories(workspace);
  }

  test_support::TempDir dir;
  const fs::path profile = dir / "home";
  const fs::path config_dir = dir / "home/.config/velmor-edge";
  const fs::path data_dir = dir / "data";
  const edge::tools::policy::Denylist denylist =
      edge::tools::policy::Denylist::with_profile(profile, config_dir, data_dir);
  // Symbolic links in the temporary path are resolved up front, so the expected grants are written
  // in canonical form. weakly_canonical accepts a path whose last parts don't exist yet.
  const fs::path workspace = fs::weakly_canonical(dir.path()) / "Documents/Velmor/c1";
  pr::store::RuntimeHomes homes{fs::weakly_canonical(dir.path()) / "runtimes"};
  test_support::LogCapture log;

  static std::size_t count(const std::string& text, std::string_view piece) {
    std::size_t n = 0;
    // Moves on by one character after each hit, so overlapping matches would count too. An npos
    // result ends the loop.
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  }
};

// Replaces nothing but slashes, which turns a whole path into a single folder name: "/tmp/a"
// becomes "%2Ftmp%2Fa". It is enough for paths without other characters that need escaping.
std::string encoded(const fs::path& path) {
  std::string out;
  for (const char c : path.string()) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

TEST_F(WorkspaceGrants, ByProvider) {
  // The expected folder is the provider's home, then its sessions directory, then the encoded
  // workspace as one component.
  const auto spill = homes.root() / "grok/home/sessions" / encoded(workspace);
  const std::pair<PersonalProvider, std::vector<FolderGrant>> cases[] = {
      {PersonalProvider::codex, {{workspace, true, true}}},
      {PersonalProvider::kimi, {{workspace, true, true}}},
      {PersonalProvider::minimax, {{workspace, true, true}}},
      {PersonalProvider::grok, {{workspace, true, true}, {spill, true, false}}},
  };
  for (const auto& [provider, folders] : cases) {
    SCOPED_TRACE(static_cast<int>(provider));
    const auto grants = resolve_workspace_grants(denylist, homes, provider, workspace);
    ASSERT_TRUE(grants.has_value()) << grants.error().message;
    EXPECT_EQ(grants->folders, folders);
    EXPECT_FALSE(grants->allow_overwrite);
    EXPECT_TRUE(grants->applications.empty() && grants->sandbox.empty() && grants->net_allowlist.empty());
  }
  // Nothing in the test creates this folder, so its presence shows that resolving the grants did.
  EXPECT_TRUE(fs::is_directory(spill));
  EXPECT_EQ(count(log.text(), "prompt spill directory"), 0u);
}

// Each case stops the spill attempt at a different step: creating the folder, validating it, and
// deriving its path from the workspace. In all three the result must be the grant over the
// workspace alone.
TEST_F(WorkspaceGrants, ASpillFolderThatCannotBeGrantedCostsOneWarning) {
  struct Case {
    const char* name;
    pr::store::RuntimeHomes homes;
    fs::path workspace;
    std::string error;  // the start of the warning's reason
  };
  // A file where the spill folders go; a home inside the node's data folder, which no grant may open; a
  // workspace whose name is not UTF-8.
  write_file(dir / "blocked/grok/home/sessions");
  const auto not_utf8 = workspace.parent_path() / "\xFF";
  fs::create_directories(not_utf8);
  // The first reason is matched up to the slash after "sessions", because the encoded workspace
  // and the system's own message follow it.
  const Case cases[] = {
      {"cannot be made", pr::store::RuntimeHomes(fs::weakly_canonical(dir.path()) / "blocked"), workspace,
       "error=\"" + (fs::weakly_canonical(dir.path()) / "blocked/grok/home/sessions").string() + "/"},
      {"denylisted", pr::store::RuntimeHomes(data_dir / "runtimes"), workspace, "error=\"denied ("},
      {"not UTF-8", homes, not_utf8, "error=\"the workspace path is not valid Unicode\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is shared by all cases and keeps growing, so the count is taken before each call and
    // must rise by exactly one.
    const auto before = count(log.text(), "personal runtime prompt spill directory was not granted");
    const auto grants = resolve_workspace_grants(denylist, c.homes, PersonalProvider::grok, c.workspace);
    ASSERT_TRUE(grants.has_value()) << grants.error().message;
    EXPECT_EQ(grants->folders, (std::vector<FolderGrant>{{c.workspace, true, true}}));
    const auto text = log.text();
    EXPECT_EQ(count(text, "personal runtime prompt spill directory was not granted"), before + 1);
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_NE(text.find("workspace=" + edge::tools::policy::path_text(c.workspace)), std::string::npos) << text;
  }
}

// Runs with codex, which goes straight to the workspace grant, and with grok, which tries the
// spill folder first. Both must end in the same error, so the fallback can't hide a refused
// workspace.
TEST_F(WorkspaceGrants, ARefusedWorkspaceFailsTheRun) {
  const auto inside_config = config_dir / "ws";
  fs::create_directories(inside_config);
  for (const auto provider : {PersonalProvider::codex, PersonalProvider::grok}) {
    const auto grants = resolve_workspace_grants(denylist, homes, provider, inside_config);
    ASSERT_FALSE(grants.has_value());
    EXPECT_EQ(grants.error().code, ProviderErrorCode::workspace_access_denied);
    EXPECT_TRUE(grants.error().message.starts_with("resolve model workspace grant failed: denied ("))
        << grants.error().message;
    EXPECT_FALSE(grants.error().retryable);
  }
}

}  // namespace
}  // namespace desktop::model_runs
