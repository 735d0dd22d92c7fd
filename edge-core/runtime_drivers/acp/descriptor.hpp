// The fixed description of each runtime that speaks the Agent Client Protocol: grok, kimi and minimax (MiniMax
// runs on the kimi tool with a MiniMax model provider). Every difference between the three lives here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edge-core/personal_runtimes/environment.hpp"
#include "edge-core/personal_runtimes/instruction_channel.hpp"
#include "edge-core/personal_runtimes/store.hpp"

namespace edge::personal_runtimes::acp {

// Where a runtime takes the agent's system prompt from.
using personal_runtimes::InstructionsDelivery;

struct Prerequisite {
  std::string_view display_name;
  std::string_view executable;
  std::string_view download_url;
  friend bool operator==(const Prerequisite&, const Prerequisite&) = default;
};

struct SandboxOption {
  std::string_view flag;
  std::string_view read_only;
  std::string_view writable;
};

struct RuntimeDescriptor {
  InstructionsDelivery instructions_delivery = InstructionsDelivery::meta_key;
  std::string_view instructions_key;  // the "_meta" key, or the file relative to the workspace
  std::string_view executable;
  std::vector<std::string_view> probe_args;
  std::vector<std::string_view> launch_args;
  std::vector<std::pair<std::string_view, std::string_view>> extra_env;
  std::string_view docs_url;
  // The maker's own install command, shown to the user; the installer never runs it.
  std::string_view maker_install_command;
  // An npm package that the installer puts into the tool's own prefix below the runtime homes (none: the user
  // installs the tool by hand).
  std::optional<std::string_view> npm_package;
  // The folder below the runtime homes root that holds that prefix, shared by the runtimes of one tool.
  std::string_view tool_folder;
  std::vector<Prerequisite> prerequisites;
  std::optional<SandboxOption> sandbox;
  std::vector<std::string_view> login_args;
  std::vector<std::string_view> device_login_args;
  std::vector<std::string_view> logout_args;
  RuntimeVersion min_version;
  RuntimeVersion tested_version;
  std::optional<std::string_view> resume_hint;  // read only by the personal model runs
  PersonalProvider provider = PersonalProvider::grok;
};

// grok, kimi or minimax; codex is not an ACP runtime.
const RuntimeDescriptor& descriptor(PersonalProvider provider);

// The prefix into which the installer puts the runtime's tool, and its bin folder, which leads the PATH of
// every child of the runtime. None for a runtime installed by hand.
std::optional<std::filesystem::path> install_prefix(const RuntimeDescriptor& d, const store::RuntimeHomes& homes);
std::optional<std::filesystem::path> install_bin(const RuntimeDescriptor& d, const store::RuntimeHomes& homes);

// The command line the installer runs through "/bin/sh -c" (the prefix quoted for the shell); none when the
// runtime is installed by hand.
std::optional<std::string> install_command(const RuntimeDescriptor& d, const store::RuntimeHomes& homes);
// What the probe shows as the install command: the installer's line, else the maker's command.
std::string shown_install_command(const RuntimeDescriptor& d, const store::RuntimeHomes& homes);

// The page of the provider's console where the user reads the quota (codex included).
std::string_view console_url(PersonalProvider provider);

// The label of a successful connection check: none for grok.
std::optional<std::string_view> plan_label(PersonalProvider provider);

// The base address of MiniMax's OpenAI-compatible model endpoint.
inline constexpr std::string_view kMinimaxBaseUrl = "https://api.minimax.io/v1";

}  // namespace edge::personal_runtimes::acp
