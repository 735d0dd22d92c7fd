/*
 * Checks how the command, environment, version and prerequisites of the grok, kimi and MiniMax
 * runtimes are worked out, running small shell scripts where a process is needed. settings_for
 * puts the runtime homes under a temporary folder, and the environment built from those settings
 * leads the PATH to what write_executable placed there. Tests that start processes drive the tasks
 * with block_on on a current-thread runtime. One test sets KIMI_SHELL_PATH of the test process
 * itself and unsets it near its end, so nothing else may rely on that variable meanwhile.
 */
#include "edge-core/runtime_drivers/acp/launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "base/rt/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace edge::personal_runtimes::acp {
namespace {

namespace fs = std::filesystem;
namespace rt = base::rt;
using namespace std::chrono_literals;

AcpSettings settings_for(PersonalProvider provider, const fs::path& root,
                         std::shared_ptr<const MinimaxKeySource> key = nullptr) {
  return AcpSettings{store::RuntimeHomes(root), &descriptor(provider), "1.2.3", std::move(key)};
}

// The stream is a temporary, so the script is flushed and closed at the end of that statement;
// Linux refuses to execute a file that is still open for writing. Parent folders are made first
// because an ofstream does not create them.
void write_executable(const fs::path& path, std::string_view script) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << script;
  fs::permissions(path, fs::perms::owner_all);
}

TEST(AcpLaunch, ArgumentsPerRuntimeAndSandbox) {
  using V = std::vector<std::string>;
  EXPECT_EQ(launch_arguments(descriptor(PersonalProvider::grok), true),
            (V{"--sandbox", "workspace", "--no-auto-update", "agent", "--no-leader", "stdio"}));
  EXPECT_EQ(launch_arguments(descriptor(PersonalProvider::grok), false),
            (V{"--sandbox", "read-only", "--no-auto-update", "agent", "--no-leader", "stdio"}));
  // The arguments of these two carry no sandbox flag, so the writable switch must change nothing.
  for (bool writable : {true, false}) {
    EXPECT_EQ(launch_arguments(descriptor(PersonalProvider::kimi), writable), (V{"acp"}));
    EXPECT_EQ(launch_arguments(descriptor(PersonalProvider::minimax), writable), (V{"acp"}));
  }
}

// Names of the environment, with the values of the variables that matter here.
std::map<std::string, std::string> names_of(const platform::child_environment::RuntimeEnvironment& env) {
  std::map<std::string, std::string> out;
  for (const auto& [name, v] : env.vars()) {
    // Inherited variables such as PATH differ between machines, so only these two prefixes are
    // compared. The "(secret) " mark folds the secret flag into the value, and one map comparison
    // then covers names, values and flags; an unexpected extra KIMI_ variable fails it too.
    if (name.starts_with("KIMI_") || name.starts_with("GROK_")) out[name] = v.secret ? "(secret) " + v.value : v.value;
  }
  return out;
}

TEST(AcpLaunch, EnvironmentPerRuntime) {
  test_support::TempDir dir;
  ::setenv("KIMI_SHELL_PATH", "/bin/bash", 1);
  const std::string root = dir.path().string();
  using M = std::map<std::string, std::string>;

  auto grok = kimi_environment(settings_for(PersonalProvider::grok, dir.path()));
  ASSERT_TRUE(grok);
  // KIMI_SHELL_PATH is already set in this process, yet it must not show up here: it is passed on
  // for the kimi tool only.
  EXPECT_EQ(names_of(*grok), (M{{"GROK_AUTO_UPDATE", "0"}, {"GROK_HOME", root + "/grok/home"}}));
  EXPECT_TRUE(fs::is_directory(dir / "grok/home"));

  auto kimi = kimi_environment(settings_for(PersonalProvider::kimi, dir.path()));
  ASSERT_TRUE(kimi);
  EXPECT_EQ(names_of(*kimi), (M{{"KIMI_CODE_HOME", root + "/kimi/home"}, {"KIMI_SHELL_PATH", "/bin/bash"}}));
  // The installer's prefix leads the PATH, so the launch by name finds what it installed.
  ASSERT_NE(kimi->find("PATH"), nullptr);
  EXPECT_TRUE(kimi->find("PATH")->value.starts_with(root + "/kimi-code/npm/bin:")) << kimi->find("PATH")->value;

  auto none = kimi_environment(settings_for(PersonalProvider::minimax, dir.path()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ProviderErrorCode::authentication_required);
  EXPECT_EQ(none.error().message, "MiniMax needs a Token Plan Subscription Key");

  auto failing = std::make_shared<const MinimaxKeySource>(
      [] { return std::expected<std::string, ProviderFailure>(std::unexpect, ProviderErrorCode::session_not_found,
                                                              "the MiniMax connection no longer exists"); });
  auto failed = kimi_environment(settings_for(PersonalProvider::minimax, dir.path(), failing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "the MiniMax connection no longer exists");

  auto key = std::make_shared<const MinimaxKeySource>([] { return std::expected<std::string, ProviderFailure>("mm-key"); });
  auto minimax = kimi_environment(settings_for(PersonalProvider::minimax, dir.path(), key));
  ASSERT_TRUE(minimax);
  EXPECT_EQ(names_of(*minimax), (M{{"KIMI_CODE_HOME", root + "/minimax/home"},
                                   {"KIMI_DISABLE_TELEMETRY", "1"},
                                   {"KIMI_MODEL_API_KEY", "(secret) mm-key"},
                                   {"KIMI_MODEL_BASE_URL", "https://api.minimax.io/v1"},
                                   {"KIMI_MODEL_DISPLAY_NAME", "MiniMax M3"},
                                   {"KIMI_MODEL_NAME", "MiniMax-M3"},
                                   {"KIMI_MODEL_PROVIDER_TYPE", "openai"},
                                   {"KIMI_SHELL_PATH", "/bin/bash"}}));
  minimax->wipe_secrets();
  // Wiping overwrites the characters in place and keeps the length: the six characters of "mm-key"
  // become six NUL bytes.
  EXPECT_EQ(minimax->find("KIMI_MODEL_API_KEY")->value, std::string(6, '\0'));
  ::unsetenv("KIMI_SHELL_PATH");

  // A home that cannot be made: a file where the homes root should be.
  std::ofstream(dir / "blocked") << "x";
  auto blocked = kimi_environment(settings_for(PersonalProvider::grok, dir / "blocked"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, ProviderErrorCode::runtime_start_failed);
  EXPECT_TRUE(blocked.error().message.starts_with("prepare runtime home failed: ")) << blocked.error().message;
}

TEST(AcpLaunch, InstallCommands) {
  const store::RuntimeHomes homes(fs::path("/data/it's here"));
  // A single quote cannot stand inside a single-quoted shell word, so the word is closed, an
  // escaped quote added and the word opened again: it's becomes it'\''s.
  EXPECT_EQ(install_command(descriptor(PersonalProvider::kimi), homes),
            "npm install --global --prefix '/data/it'\\''s here/kimi-code/npm' @moonshot-ai/kimi-code");
  EXPECT_EQ(install_command(descriptor(PersonalProvider::minimax), homes),
            install_command(descriptor(PersonalProvider::kimi), homes));
  // grok's maker pipes a downloaded script into a shell: shown, never run.
  EXPECT_EQ(install_command(descriptor(PersonalProvider::grok), homes), std::nullopt);
  EXPECT_NE(shown_install_command(descriptor(PersonalProvider::grok), homes).find("| bash"), std::string::npos);
}

TEST(AcpLaunch, ReadVersion) {
  // Each run of digits and dots is judged by itself. In "build 7 (1..4)" the run 7 holds one
  // number and is passed over, then 1..4 gives 1 and 4, its empty part dropped, and the third
  // number is filled with 0. Four numbers are too many, and a first number beyond 64 bits gives no
  // version.
  const std::pair<std::string_view, std::optional<RuntimeVersion>> cases[] = {
      {"kimi, version 0.12.1", RuntimeVersion{0, 12, 1}},
      {"grok 1.0", RuntimeVersion{1, 0, 0}},
      {"build 7 (1..4)", RuntimeVersion{1, 4, 0}},
      {"v2 beta", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"99999999999999999999.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_version(text), want) << text;
}

TEST(AcpLaunch, PrerequisitesOnThePath) {
  test_support::TempDir dir;
  write_executable(dir / "b/git", "#!/bin/sh\n");
  fs::create_directories(dir / "a");
  std::ofstream(dir / "a/git.EXE") << "";  // not executable here
  fs::create_directories(dir / "c/git");     // a folder
  const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string();
  EXPECT_TRUE(find_on_path("git", a + ":" + b));
  // The only entry called git in these two folders is itself a folder, which does not count as an
  // executable.
  EXPECT_FALSE(find_on_path("git", a + ":" + c));
  EXPECT_FALSE(find_on_path("git", std::nullopt));
  EXPECT_FALSE(find_on_path("git", ""));

  const auto& kimi = descriptor(PersonalProvider::kimi);
  EXPECT_TRUE(missing_prerequisites(kimi.prerequisites, b).empty());
  auto missing = missing_prerequisites(kimi.prerequisites, c);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].display_name, "Git");
  // grok lists no prerequisite to look for, so even an absent PATH leaves nothing missing.
  EXPECT_TRUE(missing_prerequisites(descriptor(PersonalProvider::grok).prerequisites, std::nullopt).empty());

  // The form with executable extensions: the bare name is never tried.
  std::ofstream(dir / "a/git") << "";
  const std::string win = c + ";" + a;
  // Folder c has no match, and in a the .COM form fails before .EXE is found. This form of the
  // search does not ask for the execute permission, which the file lacks.
  EXPECT_TRUE(find_on_path_with_extensions("git", win, ".COM;.EXE"));
  EXPECT_TRUE(find_on_path_with_extensions("git", win, std::nullopt));
  EXPECT_FALSE(find_on_path_with_extensions("git", win, ".COM"));
  EXPECT_FALSE(find_on_path_with_extensions("git", c + ";" + b, std::nullopt));
  EXPECT_FALSE(find_on_path_with_extensions("git", std::nullopt, std::nullopt));
}

platform::child_environment::RuntimeEnvironment shell_env() {
  platform::child_environment::RuntimeEnvironment env;
  env.insert("PATH", "/usr/bin:/bin");
  return env;
}

TEST(AcpLaunch, RunRuntimeCommand) {
  auto runtime = rt::Runtime::current_thread();
  auto run = [&](std::string script, rt::Duration limit) {
    auto out = runtime.block_on(run_runtime_command("/bin/sh", {"-c", std::move(script)}, shell_env(), limit));
    // The outer result is that of block_on, the inner one that of the command; both are checked
    // before the text is taken, so a failure shows as "(failed)" and not as a crash.
    EXPECT_TRUE(out && *out);
    return out && *out ? **out : std::string("(failed)");
  };
  EXPECT_EQ(run("echo kimi; echo version 0.12.1; echo noise >&2", 20s), "kimi\nversion 0.12.1");
  EXPECT_EQ(run("echo 'grok 1.0.0' >&2; echo second >&2", 20s), "grok 1.0.0\nsecond");
  // Three spaces count as blank, so standard error is used, and exit status 3 is not a failure.
  EXPECT_EQ(run("echo '   '; echo only-err >&2; exit 3", 20s), "only-err");
  // Past the limit the output lines are dropped; what went to standard error is returned.
  const auto start = std::chrono::steady_clock::now();
  // cat waits on standard input and so keeps the script alive beyond the 300 ms.
  EXPECT_EQ(run("echo out; echo err >&2; cat >/dev/null", 300ms), "err");
  // A child killed only after the 5 s of grace would bring the time to about 5.3 s, so this bound
  // shows that it ended within them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  auto missing = runtime.block_on(run_runtime_command("velmor-no-such-tool", {}, shell_env(), 1s));
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ(missing->error().code, ProviderErrorCode::runtime_not_installed);
}

TEST(AcpLaunch, ProbeVersionFindsTheInstalledTool) {
  test_support::TempDir dir;
  auto runtime = rt::Runtime::current_thread();
  // What the installer puts into the tool's prefix is found by name, stderr-only output included.
  write_executable(dir / "kimi-code/npm/bin/kimi", "#!/bin/sh\n[ \"$1\" = --version ] && echo 'kimi, version 0.12.1' >&2\n");
  EXPECT_EQ(runtime.block_on(probe_version(settings_for(PersonalProvider::kimi, dir.path()))).value(),
            (RuntimeVersion{0, 12, 1}));
  // MiniMax has no installation of its own: it finds the same file under kimi-code.
  EXPECT_EQ(runtime.block_on(probe_version(settings_for(PersonalProvider::minimax, dir.path()))).value(),
            (RuntimeVersion{0, 12, 1}));
  // value() opens the result of block_on only; a version that cannot be found is an empty
  // optional, not an error.
  EXPECT_EQ(runtime.block_on(probe_version(settings_for(PersonalProvider::grok, dir / "nothing"))).value(),
            std::nullopt);
}

}  // namespace
}  // namespace edge::personal_runtimes::acp
