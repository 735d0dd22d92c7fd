// The headless backend in a program of its own, started as a user would: single instance across processes,
// the later start's links in the first, the scheme registered at start, the relaunch, the control socket
// named by the environment.
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "platform/process.hpp"
#include "platform/sockets.hpp"
#include "platform/ui/local_server.hpp"
#include "tests/support/recording_program.hpp"
#include "tests/support/temp_dir.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

namespace platform::ui::headless {
namespace {

using namespace std::chrono_literals;
using base::json::Value;

// Connects anew for each question and tries for up to 5 seconds (500 times 10 ms), as the program
// may still be starting or being replaced. The marker texts it returns on failure are not JSON, so
// windows() gives empty fields for them.
std::string ask(const std::filesystem::path& socket, const std::string& line) {
  for (int i = 0; i < 500; ++i) {
    if (auto c = sockets::connect_to(socket.string())) {
      std::string buffer;
      if (!LocalServer::write_all(c->get(), line + "\n")) return "<write failed>";
      return read_line_until(c->get(), buffer, 1 << 20, std::chrono::steady_clock::now() + 10s).value_or("<nothing>");
    }
    std::this_thread::sleep_for(10ms);
  }
  return "<no socket>";
}

// What the test reads of the program's state: the title of `main`, and the window label that
// carries the process id.
struct Windows {
  std::string main_title;
  std::string pid_label;
};

Windows windows(const std::filesystem::path& socket) {
  Windows out;
  const auto state = base::json::parse(ask(socket, R"({"op":"state"})"));
  if (!state || !state->is_object() || !state->as_object().find("windows")) return out;
  for (const auto& w : state->as_object().find("windows")->as_array()) {
    const auto& label = w.as_object().find("label")->as_string();
    if (label == "main") out.main_title = w.as_object().find("title")->as_string();
    if (label.starts_with("pid-")) out.pid_label = label;
  }
  return out;
}

// nullopt means that the child was still running at the limit; it is not ended here.
std::optional<process::ExitStatus> wait_exit(process::Child& child, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto status = child.try_wait()) return status;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(HeadlessProgram, OneInstanceItsLinksAndItsRelaunch) {
  test_support::TempDir dir;
  test_support::RecordingProgram mime("xdg-mime");
  const auto runtime = dir / "run";
  // create_directory leaves the mode to the umask, so the next line narrows it to the owner: the
  // control socket is put in this folder, and ControlServer::start refuses one that others can
  // change.
  std::filesystem::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  const auto control = runtime / "control.sock";
  const std::string home = (dir / "home").string(), data = (dir / "data").string();
  const std::string path = std::getenv("PATH"), run = runtime.string(), control_text = control.string();
  const std::vector<process::EnvVar> env{{"PATH", path}, {"HOME", home}, {"XDG_RUNTIME_DIR", run},
                                         {"XDG_DATA_HOME", data}, {"VELMOR_SHELL_CONTROL", control_text}};
  const auto start = [&](std::vector<std::string> args) {
    process::Command cmd;
    cmd.program = VELMOR_HEADLESS_EXAMPLE;
    cmd.args = std::move(args);
    cmd.env = env;
    cmd.stdin_stream = process::Stdio::null();
    cmd.stdout_stream = process::Stdio::inherit();
    cmd.stderr_stream = process::Stdio::inherit();
    auto child = process::Child::spawn(cmd);
    EXPECT_TRUE(child);
    return std::move(*child);
  };

  auto first = start({"velmor://agent/1"});
  const auto at_start = windows(control);
  EXPECT_EQ(at_start.main_title, "velmor://agent/1");
  EXPECT_EQ(at_start.pid_label, "pid-" + std::to_string(first.pid()));
  // run registers the scheme before its loop starts, so the call has been made by the time the
  // program answers `state`.
  EXPECT_EQ(mime.calls(), "default|velmor-desktop.desktop|x-scheme-handler/velmor|\n");

  // A second start hands over its links and ends at once with 0; the first shows them.
  auto second = start({"velmor://run?task=x", "--flag"});
  const auto second_status = wait_exit(second, 5s);
  ASSERT_TRUE(second_status);
  EXPECT_EQ(second_status->code, 0);
  // `--flag` is missing from the list, as only links are delivered.
  EXPECT_EQ(windows(control).main_title, R"(["velmor://run?task=x"])");

  // The relaunch: the first ends, a new process of the same program with the same arguments takes over.
  EXPECT_EQ(ask(control, R"({"op":"tray_click","id":"restart"})"), R"({"ok":true})");
  const auto first_status = wait_exit(first, 5s);
  ASSERT_TRUE(first_status);
  EXPECT_EQ(first_status->code, 0);
  Windows after;
  // The new process needs time to open the socket. Until its own label shows, differing from the
  // first one's, the state is asked for again.
  for (int i = 0; i < 100 && (after.pid_label.empty() || after.pid_label == at_start.pid_label); ++i) {
    after = windows(control);
    if (after.pid_label.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(after.pid_label.empty());
  EXPECT_NE(after.pid_label, at_start.pid_label);
  // The relaunch uses the first process's own arguments, not the links that the second start
  // brought.
  EXPECT_EQ(after.main_title, "velmor://agent/1");
  EXPECT_EQ(ask(control, R"({"op":"exit"})"), R"({"ok":true})");
  // The new process is nobody's child here: make sure it is gone.
  const pid_t relaunched = std::stoi(after.pid_label.substr(4));
  // Signal 0 only tests whether the process exists; 250 rounds of 20 ms give it 5 seconds.
  for (int i = 0; i < 250 && ::kill(relaunched, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(relaunched, 0), 0);
  // Reached with the process alive only when the check above has failed; it keeps a stray program
  // from outliving the test.
  if (::kill(relaunched, 0) == 0) ::kill(relaunched, SIGKILL);
}

}  // namespace
}  // namespace platform::ui::headless
