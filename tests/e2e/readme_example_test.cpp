// The example "node.json" of the README's "Configuring the node", run as a user would: `secret set` of the
// provider key, then `run` on it against the fake model, until both services have fired. The schedule's next
// time is brought near by starting the node's clock just before it (libfaketime), so the test takes seconds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fs/files.hpp"
#include "base/text/time.hpp"
#include "edge-core/config/config.hpp"
#include "edge-core/services/schedule.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view faketime_library = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// The first ```json block after the section's heading.
std::string readme_example() {
  auto readme = base::fs::read_file(std::string(VELMOR_SOURCE_DIR) + "/README.md");
  EXPECT_TRUE(readme.has_value());
  if (!readme) return {};
  auto section = readme->find("\n## Configuring the node\n");
  EXPECT_NE(section, std::string::npos) << "README has no section \"Configuring the node\"";
  auto open = readme->find("\n```json\n", section);
  EXPECT_NE(open, std::string::npos);
  open += 9;
  auto close = readme->find("\n```\n", open);
  EXPECT_NE(close, std::string::npos);
  return readme->substr(open, close - open + 1);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  ASSERT_NE(text.find(from), std::string::npos) << "the example no longer holds " << from;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The environment of this process with `extra` set (replacing what it had under those names).
std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& [key, value] : extra) replaced = replaced || entry.starts_with(key + "=");
    if (!replaced) out.push_back(std::move(entry));
  }
  for (const auto& [key, value] : extra) out.push_back(key + "=" + value);
  return out;
}

// Starts the executable with `args`, standard input from `input` (a file) and both outputs to `log`.
pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::filesystem::path& input, const std::filesystem::path& log) {
  std::vector<char*> argv;
  std::string exe = std::string(VELMOR_BINARY_DIR) + "/velmor-desktop";
  argv.push_back(exe.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0);
  return spawned == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The records of successful runs in the audit log, by the id of their service.
std::size_t runs_of(const std::string& audit, const std::string& id) {
  std::size_t n = 0;
  std::size_t start = 0;
  for (auto end = audit.find('\n'); end != std::string::npos; start = end + 1, end = audit.find('\n', start)) {
    std::string_view line(audit.data() + start, end - start);
    if (line.find("\"action\":\"service_run\"") != std::string_view::npos &&
        line.find("\"outcome\":\"ok\"") != std::string_view::npos && line.find(id) != std::string_view::npos)
      ++n;
  }
  return n;
}

TEST(ReadmeExample, BothServicesFire) {
  ASSERT_EQ(::access(std::string(faketime_library).c_str(), R_OK), 0)
      << faketime_library << " is missing: scripts/setup installs libfaketime";
  test_support::TempDir tmp;
  test_support::FakeProvider model;
  model.server().set_handler([](const test_support::RecordedRequest&) {
    return test_support::FakeProvider::openai_text("Done.");
  });

  std::string example = readme_example();
  replace_all(example, "/home/me/Notes", (tmp / "Notes").string());
  replace_all(example, "/home/me/Inbox", (tmp / "Inbox").string());
  replace_all(example, "http://127.0.0.1:11434/v1", model.openai_base_url());
  auto config = edge::config::NodeConfig::from_json(example);
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  ASSERT_EQ(config->services.size(), 2u);
  std::filesystem::create_directories(tmp / "Notes");
  std::filesystem::create_directories(tmp / "Inbox");
  std::filesystem::create_directories(tmp / "root" / "config");
  ASSERT_TRUE(base::fs::replace_file(tmp / "root" / "config" / "node.json", example).has_value());

  // The schedule's next time after now, minus three seconds, is where the node's clock starts.
  std::string schedule_id, watch_id;
  std::optional<base::text::Timestamp> next;
  for (const auto& spec : config->services) {
    if (const auto* schedule = std::get_if<edge::records::Schedule>(&spec.trigger)) {
      schedule_id = spec.id.to_string();
      auto cron = edge::services::schedule::parse_cron(schedule->cron);
      ASSERT_TRUE(cron.has_value());
      auto at = cron->next_after(base::text::from_time_point(std::chrono::system_clock::now()));
      ASSERT_TRUE(at.has_value());
      next = *at;
    } else {
      watch_id = spec.id.to_string();
    }
  }
  ASSERT_TRUE(next && !watch_id.empty());
  const auto c = base::text::to_civil(base::text::Timestamp{next->secs - 3, 0});

  const std::string root = (tmp / "root").string();
  std::vector<std::pair<std::string, std::string>> extra{
      {"HOME", (tmp / "home").string()}, {"XDG_CONFIG_HOME", (tmp / "xdg").string()},
      {"XDG_RUNTIME_DIR", (tmp / "run").string()}, {"NO_COLOR", "1"}, {"VELMOR_LOG", "info"}, {"TZ", "UTC"}};
  std::filesystem::create_directories(tmp / "run");
  std::filesystem::permissions(tmp / "run", std::filesystem::perms::owner_all);
  ASSERT_TRUE(base::fs::replace_file(tmp / "key", "sk-local-test-key\n").has_value());
  const auto set_log = tmp / "secret.log";
  pid_t secret = start({"--config", root, "secret", "set", "llm/openai_compat"}, environment(extra), tmp / "key",
                       set_log);
  ASSERT_EQ(wait_exit(secret), 0) << base::fs::read_file(set_log).value_or("");

  const char* asan = std::getenv("ASAN_OPTIONS");
  extra.emplace_back("LD_PRELOAD", std::string(faketime_library));
  extra.emplace_back("FAKETIME", fmt::format("@{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                                             c.minute, c.second));
  extra.emplace_back("FAKETIME_DONT_FAKE_MONOTONIC", "1");
  // The sanitizer's runtime is not first among the libraries once libfaketime is preloaded.
  extra.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                         "verify_asan_link_order=0");
  ASSERT_TRUE(base::fs::replace_file(tmp / "empty", "").has_value());
  const auto log = tmp / "node.log";
  pid_t node = start({"--config", root, "run"}, environment(extra), tmp / "empty", log);
  ASSERT_GT(node, 0);
  auto log_text = [&] { return base::fs::read_file(log).value_or(""); };
  auto audit_text = [&] { return base::fs::read_file(tmp / "root" / "data" / "audit.jsonl").value_or(""); };

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The watch is set up by the service's own task, just after the service counts as started: a letter is
  // dropped again every two seconds until one is seen.
  std::optional<std::chrono::steady_clock::time_point> dropped;
  int letters = 0;
  while ((runs_of(audit_text(), schedule_id) == 0 || runs_of(audit_text(), watch_id) == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    const bool watching = log_text().find("service 'Inbox': Running") != std::string::npos;
    if (watching && runs_of(audit_text(), watch_id) == 0 &&
        (!dropped || std::chrono::steady_clock::now() - *dropped > 2s)) {
      ASSERT_TRUE(base::fs::replace_file(tmp / "Inbox" / fmt::format("letter-{}.txt", ++letters), "Dear node, hello.")
                      .has_value());
      dropped = std::chrono::steady_clock::now();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(node, &status, WNOHANG), 0) << "the node ended:\n" << log_text();
    std::this_thread::sleep_for(20ms);
  }
  ::kill(node, SIGTERM);
  EXPECT_EQ(wait_exit(node), 0) << log_text();
  EXPECT_EQ(runs_of(audit_text(), schedule_id), 1u) << log_text();
  EXPECT_GE(runs_of(audit_text(), watch_id), 1u) << log_text();
  // Every run asked the model, with the stored key.
  auto requests = model.requests();
  ASSERT_GE(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer sk-local-test-key");
  EXPECT_NE(log_text().find("[activity] Done. service=\"Morning summary\" id=" + schedule_id), std::string::npos)
      << log_text();
}

}  // namespace
