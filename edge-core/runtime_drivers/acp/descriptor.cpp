/*
 * Builds the constant descriptions by which the driver launches, probes, installs and signs in
 * each ACP tool, and derives from them the install paths and command lines. The install helpers
 * form a chain: the command and the bin folder both rest on install_prefix, so a descriptor
 * without an npm package yields none for all three, and shown_install_command then falls back to
 * the maker's command. The provider lookups at the end are independent of the descriptors and
 * accept codex too.
 */
#include "edge-core/runtime_drivers/acp/descriptor.hpp"

#include <cassert>

#include <fmt/format.h>

#include "base/text/quote.hpp"

namespace edge::personal_runtimes::acp {

namespace {

const Prerequisite kGit{"Git", "git", "https://git-scm.com/downloads"};

// Both runtimes of the kimi tool come from here, so they share executable, version bounds and tool
// folder, hence one installation. The argument lists and the docs address are what the callers
// vary.
RuntimeDescriptor kimi_tool(PersonalProvider provider, std::string_view docs_url,
                            std::vector<std::string_view> login, std::vector<std::string_view> device_login,
                            std::vector<std::string_view> logout) {
  return RuntimeDescriptor{
      .instructions_delivery = InstructionsDelivery::workspace_file,
      .instructions_key = kKimiInstructionsFile,
      .executable = "kimi",
      .probe_args = {"--version"},
      .launch_args = {"acp"},
      .extra_env = {},
      .docs_url = docs_url,
      .maker_install_command = "npm install -g @moonshot-ai/kimi-code",
      .npm_package = "@moonshot-ai/kimi-code",
      .tool_folder = "kimi-code",
      .prerequisites = {kGit},
      .sandbox = std::nullopt,
      .login_args = std::move(login),
      .device_login_args = std::move(device_login),
      .logout_args = std::move(logout),
      .min_version = {0, 9, 0},
      .tested_version = {0, 99, 0},
      .resume_hint = std::nullopt,
      .provider = provider,
  };
}

}  // namespace

// The function-local statics are built on the first call and live until the program ends, so
// callers may keep the returned address, as AcpDriver does.
const RuntimeDescriptor& descriptor(PersonalProvider provider) {
  static const RuntimeDescriptor grok{
      .instructions_delivery = InstructionsDelivery::meta_key,
      .instructions_key = kGrokInstructionsKey,
      .executable = "grok",
      .probe_args = {"--no-auto-update", "--version"},
      .launch_args = {"--no-auto-update", "agent", "--no-leader", "stdio"},
      .extra_env = {{"GROK_AUTO_UPDATE", "0"}},
      .docs_url = "https://docs.x.ai/docs/grok-cli",
      // The maker's script is piped to a shell unchecked: shown for the user to run, never run by us.
      .maker_install_command = "curl -fsSL https://x.ai/cli/install.sh | bash",
      .npm_package = std::nullopt,
      .tool_folder = "grok",
      .prerequisites = {},
      .sandbox = SandboxOption{"--sandbox", "read-only", "workspace"},
      .login_args = {"login"},
      .device_login_args = {"login", "--device-auth"},
      .logout_args = {"logout"},
      .min_version = {0, 2, 0},
      .tested_version = {1, 0, 0},
      .resume_hint = "sessions",
      .provider = PersonalProvider::grok,
  };
  static const RuntimeDescriptor kimi =
      kimi_tool(PersonalProvider::kimi, "https://www.kimi.com/code/docs/getting-started", {"login"}, {"login"},
                {"logout"});
  // The empty lists have effects in the driver: login refuses the browser and device flows, and
  // logout skips the tool's command and just clears the runtime home.
  static const RuntimeDescriptor minimax =
      kimi_tool(PersonalProvider::minimax, "https://platform.minimax.io/docs/token-plan/other-tools", {}, {}, {});
  switch (provider) {
    case PersonalProvider::grok: return grok;
    case PersonalProvider::kimi: return kimi;
    case PersonalProvider::minimax: return minimax;
    case PersonalProvider::codex: break;
  }
  // Without NDEBUG a codex caller stops here; with it the assert vanishes and the return below
  // still gives a valid reference.
  assert(false && "codex is not an ACP runtime");
  return grok;
}

// For kimi and minimax alike this is {root}/kimi-code/npm; grok has no npm package and gets none.
std::optional<std::filesystem::path> install_prefix(const RuntimeDescriptor& d, const store::RuntimeHomes& homes) {
  if (!d.npm_package) return std::nullopt;
  return homes.root() / d.tool_folder / "npm";
}

std::optional<std::filesystem::path> install_bin(const RuntimeDescriptor& d, const store::RuntimeHomes& homes) {
  auto prefix = install_prefix(d, homes);
  if (!prefix) return std::nullopt;
  return *prefix / "bin";
}

// The prefix is quoted because the line goes through a shell, where a space in the homes path
// would otherwise split the argument.
std::optional<std::string> install_command(const RuntimeDescriptor& d, const store::RuntimeHomes& homes) {
  auto prefix = install_prefix(d, homes);
  if (!prefix) return std::nullopt;
  // --global with a prefix of our own puts the package's executables into {prefix}/bin, never into a system
  // folder.
  return fmt::format("npm install --global --prefix {} {}", base::text::shell_single_quoted(prefix->string()), *d.npm_package);
}

std::string shown_install_command(const RuntimeDescriptor& d, const store::RuntimeHomes& homes) {
  if (auto command = install_command(d, homes)) return *command;
  return std::string(d.maker_install_command);
}

std::string_view console_url(PersonalProvider provider) {
  switch (provider) {
    case PersonalProvider::codex: return "https://chatgpt.com/codex/settings/usage";
    case PersonalProvider::grok: return "https://console.x.ai";
    case PersonalProvider::kimi: return "https://www.kimi.com/code/console";
    case PersonalProvider::minimax: return "https://platform.minimax.io/user-center/payment/token-plan";
  }
  // Reached just for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new provider lacks a case.
  return "https://console.x.ai";
}

std::optional<std::string_view> plan_label(PersonalProvider provider) {
  switch (provider) {
    case PersonalProvider::kimi: return "Kimi Code membership is intended for development tasks.";
    case PersonalProvider::minimax: return "Token Plan";
    default: return std::nullopt;
  }
}

}  // namespace edge::personal_runtimes::acp
