#include "platform/service_manager.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/rt/cancel.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/select.hpp"
#include "base/text/time.hpp"
#include "platform/process.hpp"
#include "platform/service_manager_standin.hpp"
#include "platform/service_manager_systemd.hpp"
#include "platform/sockets.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform::service_manager {
namespace {

namespace rt = base::rt;
using namespace std::chrono_literals;
using test_support::TempDir;

// ---- the test binary as a service ---------------------------------------------------------------------------
//
// Started by a manager as "<this binary> --velmor-test-service <role> <scratch dir> [args...]": appends its
// arguments to "<scratch>/runs" (one run a line, arguments separated by \x1f), reports Running, then plays its
// role. "stay" serves controls until Stop; "fail" reports Stopped with exit code 1 and ends with 1, after waiting
// while "<scratch>/hold" exists. "flash" fails the same way at once, all while its manager's process (this test)
// is stopped: the manager sees the process ended and its reports waiting at the same moment. "early" writes a
// line, reports StartPending and then Stopped with exit code 1, and ends with 1, as a node that cannot start.

std::vector<std::string> own_arguments() {
  // Read from /proc because this runs before main, where argv is not at hand. Each argument ends
  // with a zero byte, so empty ones survive: "a", zero, zero gives "a" and "".
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// Every thread of process `pid` is stopped (or gone).
bool all_stopped(pid_t pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself hold blanks and parentheses, so the last one is looked
    // for. In "12 (a) b) T 1" the state is the "T" two places after it.
    auto name_end = stat.rfind(')');
    // A thread that ended between the listing and the read leaves an empty text and is passed
    // over.
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) continue;
    // T is stopped, t stopped by a tracer, Z a zombie and X dead; any other letter means the
    // thread can still run.
    if (std::string_view("TtZX").find(stat[name_end + 2]) == std::string_view::npos) return false;
  }
  // A process whose threads cannot be listed does not count as stopped.
  return !ec;
}

// Stops the manager's process until this one has ended: a helper left behind waits for the end of a pipe that
// only this process holds, then lets the manager go on.
bool freeze_manager_until_exit() {
  // The service is started directly by its manager, so the parent process is the one to stop.
  pid_t manager = ::getppid();
  int gone[2];
  if (::pipe2(gone, O_CLOEXEC) != 0) return false;
  pid_t helper = ::fork();
  if (helper < 0) return false;
  // The helper first closes its own copy of the writing end. With that copy open the read below
  // would not see the end of the pipe.
  if (helper == 0) {
    ::close(gone[1]);
    char c;
    // Nothing is written to the pipe: read returns 0 when this process is gone, and only an
    // interrupted read is tried again.
    while (::read(gone[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::kill(manager, SIGCONT);
    ::_exit(0);
  }
  ::close(gone[0]);
  // SIGSTOP takes effect some time after kill returns, so the threads are polled until each one is
  // seen stopped.
  if (::kill(manager, SIGSTOP) != 0) return false;
  while (!all_stopped(manager)) std::this_thread::sleep_for(1ms);
  // gone[1] is left open here: the kernel closes it when this process ends, and that is what wakes
  // the helper.
  return true;
}

// Needs at least four elements, which service_role checks. The return value is the exit code; 3, 4
// and 5 mark a broken step (no connection, Running not delivered, manager not frozen) and so
// differ from the 1 of a planned failure.
int test_service(const std::vector<std::string>& argv) {
  std::string role = argv[2];
  std::filesystem::path scratch = argv[3];
  {
    // The inner block closes the file before anything is reported, so a test that sees a state
    // also finds the line of that run.
    std::ofstream runs(scratch / "runs", std::ios::app);
    for (std::size_t i = 4; i < argv.size(); ++i) runs << (i > 4 ? "\x1f" : "") << argv[i];
    runs << "\n";
  }
  // Has to come before the connection is made, so that the connection, both reports and the end of
  // the process wait for the manager together.
  if (role == "flash" && !freeze_manager_until_exit()) return 5;
  auto connection = connect_service("Test");
  if (!connection) return 3;
  if (role == "early") {
    std::fputs("the node stopped: node.json is damaged\n", stderr);
    // The process ends through _exit, which writes out no stdio buffers.
    std::fflush(stderr);
    (void)(*connection)->report({State::start_pending, accept::stop | accept::shutdown, 0});
    (void)(*connection)->report({State::stopped, 0, 1});
    return 1;
  }
  if (!(*connection)->report({State::running, accept::stop | accept::shutdown, 0})) return 4;
  if (role == "fail" || role == "flash") {
    while (std::filesystem::exists(scratch / "hold")) std::this_thread::sleep_for(10ms);
    (void)(*connection)->report({State::stopped, 0, 1});
    return 1;
  }
  auto runtime = rt::Runtime::current_thread();
  rt::CancellationToken stop;
  (void)runtime.block_on([&]() -> rt::Task<void> {
    // The handler's result is the answer to the control: 0 accepts it. Codes it does not know get
    // call_not_implemented, which the test with control 200 looks for.
    auto handler = [stop](std::uint32_t code) -> std::uint32_t {
      if (code == control::stop) {
        stop.cancel();
        return 0;
      }
      return code == control::interrogate ? 0 : error::call_not_implemented;
    };
    (void)co_await rt::race((*connection)->serve_controls(handler), stop.cancelled());
  });
  (void)(*connection)->report({State::stopped, 0, 0});
  return 0;
}

// The initialiser of a global runs before main, so the test framework does not see the service's
// arguments. _exit then skips main and the destructors of globals. Code reached from here cannot
// count on globals of other source files that need code to initialise them, as their order is not
// fixed.
[[maybe_unused]] const bool service_role = [] {
  auto argv = own_arguments();
  if (argv.size() >= 4 && argv[1] == "--velmor-test-service") ::_exit(test_service(argv));
  return false;
}();

std::filesystem::path self() { return std::filesystem::read_symlink("/proc/self/exe"); }

// Runs a client call on a runtime of its own, which is not given the manual clock. Its waits
// therefore do not depend on a test moving that clock.
template <class T>
T call(rt::Task<T> task) {
  auto runtime = rt::Runtime::current_thread();
  auto out = runtime.block_on(std::move(task));
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

// Undoes what test_service writes. Each line gives one run and the last argument is added after
// the loop, so a trailing empty argument is kept. Arguments must hold neither a newline nor \x1f.
// A file that is not there yet means no runs.
std::vector<std::vector<std::string>> runs_of(const std::filesystem::path& scratch) {
  std::ifstream in(scratch / "runs");
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> args;
    std::string cur;
    for (char c : line) {
      if (c == '\x1f') {
        args.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    args.push_back(cur);
    out.push_back(args);
  }
  return out;
}

// Polls in real time, whatever the manual clock says. The check runs at least once, and more than
// once when it fails, so it has to bear repetition.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// ---- command lines --------------------------------------------------------------------------------------------

TEST(CommandLine, ElementsAreQuotedOnlyWhereNeededAndSplitBackUnchanged) {
  // Each row is tested both ways: the element must be quoted as shown, and the quoted form must
  // split back into that one element.
  struct Case {
    std::string element;
    std::string quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"/home/a b/config", R"("/home/a b/config")"},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"(C:\dir\)"},           // no quotes needed, backslashes stay
      {R"(a b\)", R"("a b\\")"},              // doubled before the closing quote
      {R"(a\"b)", R"("a\\\"b")"},             // doubled before an inner quote, which is escaped
      {R"(x\\y z)", R"("x\\y z")"},           // backslashes elsewhere stay single
  };
  std::vector<std::string> all;
  for (const auto& c : cases) {
    EXPECT_EQ(quote_element(c.element), c.quoted) << c.element;
    EXPECT_EQ(split_command_line(c.quoted), std::vector<std::string>{c.element}) << c.quoted;
    all.push_back(c.element);
  }
  // Joined into one line, a wrong quote or backslash would spill into the next element, which the
  // single rows cannot show.
  EXPECT_EQ(split_command_line(join_command_line(all)), all);
}

TEST(CommandLine, SplitFollowsTheConventionsParsingRules) {
  // Backslashes count only before a quote. Four and a quote give two backslashes, and the quote
  // opens a quoted part; three and a quote give one backslash and a plain quote character. A
  // doubled quote inside quotes is one quote character, and a part left open runs to the end of
  // the line.
  struct Case {
    std::string line;
    std::vector<std::string> elements;
  } cases[] = {
      {"  a \t b  ", {"a", "b"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"("a""b")", {"a\"b"}},
      {R"(\\\\"a b")", {R"(\\a b)"}},
      {R"(\\\"a)", {R"(\"a)"}},
      {R"("open to the end)", {"open to the end"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.elements) << c.line;
}

TEST(ManagerError, NumberedErrorsSayWhatHappenedWithoutTheNumber) {
  EXPECT_EQ(ManagerError::of(error::service_exists).text, "the service is already installed");
  EXPECT_EQ(ManagerError::of(error::does_not_exist).text, "the service is not installed");
  EXPECT_EQ(ManagerError::of(error::controller_connect).text, "this process was not started by a service manager");
  for (std::uint32_t code : {error::file_not_found, error::access_denied, error::call_not_implemented,
                             error::invalid_service_control, error::request_timeout, error::already_running,
                             error::does_not_exist, error::not_active, error::controller_connect,
                             error::process_aborted, error::marked_for_delete, error::service_exists}) {
    // Goes through the codes to see that neither the number nor the word "error" gets into a text
    // meant for users.
    const std::string text = ManagerError::of(code).text;
    EXPECT_EQ(text.find(std::to_string(code)), std::string::npos) << text;
    EXPECT_EQ(text.find("error"), std::string::npos) << text;
  }
  EXPECT_EQ(state_name(State::start_pending), "StartPending");
  EXPECT_EQ(state_name(State::paused), "Paused");
}

// ---- systemd --------------------------------------------------------------------------------------------------

ServiceConfig unit_config(const std::filesystem::path& exe, const std::string& root) {
  // The runtime's configuration with the program and the root folder left open, so that one test
  // can use plain paths and another awkward ones.
  ServiceConfig config;
  config.name = "VelmorEdgeRuntime";
  config.display_name = "Velmor Edge Runtime";
  config.description = "Runs Velmor local services independently of the desktop UI. No network listener is exposed.";
  config.executable = exe;
  config.arguments = {"service", "host", "--config-dir", root + "/config", "--data-dir", root + "/data"};
  // Three delays, of which the unit shows the first.
  config.failure_actions = {{5s, 30s, 120s}, 86400s};
  return config;
}

TEST(SystemdUnit, ArgumentsAreQuotedWithSpecifiersAndVariablesEscaped) {
  auto line = systemd::exec_line({"/opt/v d/velmor-desktop", R"(a "b" \ 100% $HOME)", "tab\tnl\n"});
  ASSERT_TRUE(line);
  // In this raw string "\t" and "\n" are two characters each: the real tab and newline of the
  // input have become escapes. "100% $HOME" has become "100%% $$HOME".
  EXPECT_EQ(*line, R"("/opt/v d/velmor-desktop" "a \"b\" \\ 100%% $$HOME" "tab\tnl\n")");
  // A program path keeps "$" (systemd does not expand it there) and cannot hold quotes or backslashes.
  EXPECT_EQ(*systemd::exec_line({"/opt/$x%/p"}), R"("/opt/$x%%/p")");
  // Each path breaks one rule: a quote, a backslash, a control character, and not being absolute.
  for (std::string bad : {R"(/opt/"q"/p)", R"(/opt/b\s/p)", "/opt/nl\n/p", "relative/p"}) {
    EXPECT_FALSE(systemd::exec_line({bad})) << bad;
  }
}

TEST(SystemdUnit, TextOfTheRuntimeUnit) {
  auto text = systemd::unit_text(unit_config("/opt/velmor/velmor-desktop", "/home/u/v"));
  ASSERT_TRUE(text);
  // The whole text is compared, so a changed key, order or blank line shows up here.
  EXPECT_EQ(*text,
            "[Unit]\n"
            "Description=Velmor Edge Runtime\n"
            "# Runs Velmor local services independently of the desktop UI. No network listener is exposed.\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/opt/velmor/velmor-desktop\" \"service\" \"host\" \"--config-dir\" \"/home/u/v/config\" "
            "\"--data-dir\" \"/home/u/v/data\"\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

// systemd's own checker, without a running systemd: it needs a private runtime folder, and it exits 0 on keys
// it does not know, so anything it prints counts as a failure.
TEST(SystemdUnit, PassesSystemdsOwnVerification) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir tmp;
  // Blanks, "$HOME" and "%h" in the program's path: if one were expanded or split, systemd would
  // look for a program that does not exist and say so.
  auto bin = tmp / "bin with blanks $HOME %h";
  std::filesystem::create_directories(bin);
  // The checker wants the program of ExecStart= to exist and be executable, so a harmless one is
  // put there.
  std::filesystem::copy_file("/bin/true", bin / "velmor-desktop");
  auto run = tmp / "run";
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  auto units = tmp / "config" / "systemd" / "user";
  std::filesystem::create_directories(units);
  auto text = systemd::unit_text(unit_config(bin / "velmor-desktop", (tmp / R"(node "one" 100% $USER\x)").string()));
  ASSERT_TRUE(text);
  // The temporary stream is closed at the end of the statement, so the unit is complete before the
  // checker starts.
  std::ofstream(units / "VelmorEdgeRuntime.service") << *text;

  process::Command command;
  command.program = "/usr/bin/systemd-analyze";
  command.args = {"--user", "verify", (units / "VelmorEdgeRuntime.service").string()};
  std::string home = (tmp / "home").string(), runtime = run.string(), config = (tmp / "config").string();
  command.env = std::vector<process::EnvVar>{
      {"PATH", "/usr/bin:/bin"}, {"HOME", home}, {"XDG_RUNTIME_DIR", runtime}, {"XDG_CONFIG_HOME", config}};
  // The checker writes its complaints to standard error, which is read below through this pipe.
  command.stderr_stream = process::Stdio::pipe();
  auto runtime_ = rt::Runtime::current_thread();
  auto result = runtime_.block_on([&]() -> rt::Task<std::pair<int, std::string>> {
    auto child = process::Child::spawn(command);
    if (!child) co_return std::pair<int, std::string>{-1, child.error().system_text()};
    process::Pipe out(child->take_stdout());
    process::Pipe err(child->take_stderr());
    std::string said;
    char buffer[4096];
    for (auto* pipe : {&out, &err}) {
      for (;;) {
        auto n = co_await pipe->read_some(buffer);
        if (!n || *n == 0) break;
        said.append(buffer, *n);
      }
    }
    auto status = co_await child->wait();
    // A child that could not be waited for, or has no exit code, gives -1 and so fails the
    // comparison with 0.
    co_return std::pair<int, std::string>{status && status->code ? *status->code : -1, said};
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->first, 0) << result->second;
  EXPECT_EQ(result->second, "") << *text;
}

TEST(SystemdShow, StatesFromSystemctlShow) {
  // "activating" appears twice, as SubState decides: "start" is a start under way, "auto-restart"
  // a stopped service with a restart due. The last row has no ExecMainStatus, which leaves the
  // exit code at 0.
  struct Case {
    std::string text;
    State state;
    std::uint32_t exit_code;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\nSubState=running\nExecMainStatus=0\n", State::running, 0},
      {"LoadState=loaded\nActiveState=inactive\nSubState=dead\nExecMainStatus=0\n", State::stopped, 0},
      {"LoadState=loaded\nActiveState=failed\nSubState=failed\nExecMainStatus=1\n", State::stopped, 1},
      {"LoadState=loaded\nActiveState=activating\nSubState=start\nExecMainStatus=0\n", State::start_pending, 0},
      {"LoadState=loaded\nActiveState=activating\nSubState=auto-restart\nExecMainStatus=1\n", State::stopped, 1},
      {"LoadState=loaded\nActiveState=deactivating\nSubState=stop-sigterm\n", State::stop_pending, 0},
  };
  for (const auto& c : cases) {
    auto status = systemd::parse_show(c.text);
    ASSERT_TRUE(status) << c.text;
    EXPECT_EQ(status->state, c.state) << c.text;
    EXPECT_EQ(status->exit_code, c.exit_code) << c.text;
  }
  // The unit's ActiveState is "inactive" here as well, so LoadState alone tells a missing unit
  // from a stopped one.
  auto missing = systemd::parse_show("LoadState=not-found\nActiveState=inactive\nSubState=dead\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, error::does_not_exist);
}

TEST(SystemdNotify, ReadyIsSentToTheNotifySocket) {
  TempDir tmp;
  for (bool abstract : {false, true}) {
    // Abstract names have no file and are shared with other processes, so the process id keeps two
    // test runs apart.
    std::string name = abstract ? "@velmor-notify-test-" + std::to_string(::getpid()) : (tmp / "notify").string();
    process::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The test builds the address with its leading zero byte by itself, while the service gets the
    // "@" form. The message arrives only if both mean the same socket.
    auto address = sockets::address_of(abstract ? std::string(1, '\0') + name.substr(1) : name);
    ASSERT_TRUE(address) << name;
    // Bound before the report, because a datagram to an address nobody has bound fails to send.
    ASSERT_EQ(::bind(fd.get(), address->get(), address->length), 0);
    auto connection = systemd::connect_as_service(name);
    ASSERT_TRUE(connection) << name;
    ASSERT_TRUE((*connection)->report({State::running, accept::stop | accept::shutdown, 0}));
    char buffer[256];
    // One recv takes one whole datagram. The report has succeeded by now, so the message is
    // already waiting.
    auto n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "READY=1\nSTATUS=Running") << name;
  }
}

TEST(ServiceConnection, OutsideAManagerTheServiceCannotConnect) {
  // The tests themselves are not started by a service manager.
  auto connection = connect_service("VelmorEdgeRuntime");
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().code, error::controller_connect);
}

// ---- the stand-in ---------------------------------------------------------------------------------------------

// Stand-in managers run inside the test process, each on a thread of its own whose runtime runs on `clock`, which
// moves only when the test says.
class Standin : public ::testing::Test {
 protected:
  void SetUp() override {
    // Time stands still between calls of advance, so a restart cannot come before the test asks
    // for it.
    clock->set_auto_advance(false);
    // Takes the place of process_launcher: the manager becomes a thread in this process, which is
    // how it gets the manual clock.
    manager = standin::make_manager(tmp / "scm", [this](const std::filesystem::path& dir, const std::string& name) {
      return launch(dir, name);
    });
    std::filesystem::create_directories(scratch);
  }

  void TearDown() override {
    (void)call(manager->remove("Test"));
    // Whatever a manager still waits for (its idle limit) passes.
    EXPECT_TRUE(eventually([&] {
      // Moved on in each round, not once, because a manager may set its next timer after the clock
      // has passed the last one.
      clock->advance(1h);
      return done.load() == threads.size();
    }));
    // Joined after all managers have ended, as join would otherwise wait for a timer that nobody
    // moves.
    for (auto& t : threads) t.join();
  }

  // The parameters are values because a coroutine keeps its own copies of those, while references
  // could outlive what they name.
  rt::Task<Result<void>> launch(std::filesystem::path dir, std::string name) {
    auto ready = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    // Called by run_manager when it listens and once more when it has returned, so that a manager
    // that fails early does not leave the launcher waiting. A second set_value would throw, hence
    // the once_flag; both are shared, as the thread may use them after this coroutine has ended.
    auto signal = [ready, once] { std::call_once(*once, [&] { ready->set_value(); }); };
    auto listening = ready->get_future();
    threads.emplace_back([this, dir, name, signal] {
      auto runtime = rt::Runtime::current_thread(clock);
      (void)runtime.block_on(standin::run_manager(dir, name, signal));
      signal();
      // Comes last, so a count equal to threads.size() means that no manager is working any more.
      ++done;
    });
    // Blocks the caller's thread, which is fine here because the manager runs on another one.
    listening.wait();
    co_return Result<void>{};
  }

  // The name is fixed because TearDown removes the service "Test". The extra arguments follow the
  // scratch folder, from argv[4] on, and are what runs_of returns.
  ServiceConfig config(std::string role, std::vector<std::string> extra = {}) {
    ServiceConfig c;
    c.name = "Test";
    c.display_name = "Test Service";
    c.executable = self();
    c.arguments = {"--velmor-test-service", std::move(role), scratch.string()};
    c.arguments.insert(c.arguments.end(), extra.begin(), extra.end());
    c.failure_actions = {{5s, 30s, 120s}, 86400s};
    return c;
  }

  // The time left to the nearest timer on the manual clock, whatever set it, or nothing when there
  // is none. Tests compare it with an exact delay, such as 5 s, to recognise a restart.
  std::optional<rt::Duration> restart_due() const {
    auto next = clock->next_deadline();
    if (!next) return std::nullopt;
    return *next - clock->now();
  }

  TempDir tmp;
  // The blank in the name makes each start depend on correct quoting.
  std::filesystem::path scratch = tmp / "scratch dir";
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<ServiceManager> manager;
  std::vector<std::thread> threads;
  // Counted up by the manager threads and read by the test's, hence atomic.
  std::atomic<std::size_t> done{0};
};

TEST_F(Standin, RegistryErrorsAreTheManagersNumbers) {
  auto unknown = call(manager->query("Test"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, error::does_not_exist);
  EXPECT_EQ(call(manager->start("Test")).error().code, error::does_not_exist);
  EXPECT_EQ(call(manager->remove("Test")).error().code, error::does_not_exist);

  ASSERT_TRUE(call(manager->create(config("stay"))));
  auto again = call(manager->create(config("stay")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, error::service_exists);
  EXPECT_EQ(call(manager->query("Test"))->state, State::stopped);
  // The record exists but nothing runs, so the answer is not_active and no longer does_not_exist.
  EXPECT_EQ(call(manager->send_control("Test", control::stop)).error().code, error::not_active);
  // The record is the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "scm" / "Test" / "service.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Standin, StartsFromTheStoredCommandLineAndStopsOnRequest) {
  // Three arguments that are easy to lose: one with a blank, one with a quote and a backslash at
  // its end, and an empty one.
  std::vector<std::string> extra{"a b", R"(quote " and \)", ""};
  ASSERT_TRUE(call(manager->create(config("stay", extra))));
  ASSERT_TRUE(call(manager->start("Test")));
  auto running = call(manager->query("Test"));
  ASSERT_TRUE(running);
  EXPECT_EQ(running->state, State::running);
  EXPECT_EQ(running->controls_accepted, accept::stop | accept::shutdown);
  // Exactly one run, with the arguments as they were before being joined, stored and split.
  EXPECT_EQ(runs_of(scratch), std::vector<std::vector<std::string>>{extra});
  EXPECT_EQ(call(manager->start("Test")).error().code, error::already_running);

  // Interrogate reaches the service; a control it does not accept does not; one of its own range does and is
  // refused by the service.
  EXPECT_TRUE(call(manager->send_control("Test", control::interrogate)));
  EXPECT_EQ(call(manager->send_control("Test", control::pause)).error().code, error::invalid_service_control);
  // The two refusals differ in origin: pause is turned down by the manager, while 200 reaches the
  // handler in test_service, which answers with call_not_implemented.
  EXPECT_EQ(call(manager->send_control("Test", 200)).error().code, error::call_not_implemented);

  ASSERT_TRUE(call(manager->send_control("Test", control::stop)));
  // The control is answered before the process has ended, so the state is polled.
  ASSERT_TRUE(eventually([&] {
    auto s = call(manager->query("Test"));
    return s && s->state == State::stopped;
  }));
  EXPECT_EQ(call(manager->query("Test"))->exit_code, 0u);
  // An orderly stop is no failure: nothing is due, and the manager has gone.
  ASSERT_TRUE(eventually([&] { return done.load() == threads.size(); }));
  EXPECT_EQ(runs_of(scratch).size(), 1u);
}

TEST_F(Standin, FailedServiceIsRestartedAfterFiveThirtyAndTwoMinutesCountedAfreshAfterADay) {
  ASSERT_TRUE(call(manager->create(config("fail"))));
  ASSERT_TRUE(call(manager->start("Test")));
  // Waits for the run and the timer together. Moving the clock before the manager has set its
  // timer would shift the delay that is measured.
  auto failed_then_due = [&](std::size_t runs, rt::Duration delay) {
    return eventually([&] { return runs_of(scratch).size() == runs && restart_due() == delay; });
  };
  ASSERT_TRUE(failed_then_due(1, 5s));
  auto status = call(manager->query("Test"));
  EXPECT_EQ(status->state, State::stopped);
  EXPECT_EQ(status->exit_code, 1u);

  // Four of the five seconds: the service must not run again before the fifth.
  clock->advance(4s);
  EXPECT_EQ(runs_of(scratch).size(), 1u);
  clock->advance(1s);
  ASSERT_TRUE(failed_then_due(2, 30s));
  clock->advance(30s);
  ASSERT_TRUE(failed_then_due(3, 120s));
  clock->advance(120s);
  // The schedule has three delays, and from there on the last one is repeated.
  ASSERT_TRUE(failed_then_due(4, 120s));

  // A run that lasts a day: its failure starts the count again.
  std::ofstream(scratch / "hold") << "";
  // "hold" exists before the restart, so the fifth run reports Running and then stays there until
  // the file is removed.
  clock->advance(120s);
  ASSERT_TRUE(eventually([&] {
    auto s = call(manager->query("Test"));
    return runs_of(scratch).size() == 5 && s && s->state == State::running;
  }));
  // 24 h is the 86400 s of the reset period. The failure has to come after this step to count as
  // the first of a new series.
  clock->advance(24h);
  std::filesystem::remove(scratch / "hold");
  // Still five runs, but the delay is back from 120 s to 5 s.
  ASSERT_TRUE(failed_then_due(5, 5s));
}

// The manager sees the process end before it has taken the service's connection and reports: the start is still
// answered by the Running reported, and the failure counts as the exit code reported, each start's failure taking
// the next delay of the schedule.
TEST_F(Standin, ServiceThatFailsAtOnceIsStartedAndThenCountedAsFailed) {
  ASSERT_TRUE(call(manager->create(config("flash"))));
  std::size_t runs = 0;
  // The clock is not moved in this loop: each round starts the service by hand while the last
  // restart is still pending. The count of failures goes on all the same, so the delays climb to
  // 120 s and stay there.
  for (auto delay : {5s, 30s, 120s, 120s}) {
    SCOPED_TRACE(++runs);
    auto started = call(manager->start("Test"));
    ASSERT_TRUE(started) << started.error().text;
    ASSERT_TRUE(eventually([&] { return restart_due() == delay; }));
    auto status = call(manager->query("Test"));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, State::stopped);
    EXPECT_EQ(status->exit_code, 1u);
  }
  // Four starts, four runs: the pending restarts added none.
  EXPECT_EQ(runs_of(scratch).size(), runs);
}

// A start waits past StartPending; a service that stops before it runs answers it once it has ended, when its
// last line is in its log. The manager's lines about the end and the restart carry their time.
TEST_F(Standin, AServiceThatStopsWhileStartingIsSeenByTheStartAndItsEndIsLogged) {
  ASSERT_TRUE(call(manager->create(config("early"))));
  auto started = call(manager->start("Test"));
  // The start succeeds although the service did not get to Running; the failure shows in the
  // status that follows.
  ASSERT_TRUE(started) << started.error().text;
  auto status = call(manager->query("Test"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, State::stopped);
  EXPECT_EQ(status->exit_code, 1u);
  EXPECT_EQ(call(manager->last_output_line("Test")), "the node stopped: node.json is damaged");

  auto log_lines = [&] {
    std::vector<std::string> out;
    std::ifstream in(tmp / "scm" / "Test" / "service.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  // A manager's line is a time, a blank, "service manager: " and the text. The rest is compared
  // from the blank on, which is why the expected text begins with one.
  auto manager_line = [](const std::string& line, std::string_view text) {
    auto blank = line.find(' ');
    return blank != std::string::npos && base::text::parse_rfc3339(line.substr(0, blank)).has_value() &&
           line.substr(blank) == " service manager: " + std::string(text);
  };
  // Once the restart is due the first end has been dealt with, and nothing more is logged until
  // the clock moves.
  ASSERT_TRUE(eventually([&] { return restart_due() == 5s; }));
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "the node stopped: node.json is damaged");
  EXPECT_TRUE(manager_line(lines[1], "Test exited with status 1 (service exit code 1); restarting in 5 s")) << lines[1];
  clock->advance(5s);
  // The restarted service fails again: its line, the restart's and the second end's, in the order they came.
  ASSERT_TRUE(eventually([&] { return log_lines().size() >= 5; }));
  lines = log_lines();
  // Searched for by count, since the restart's line and the service's own are written by two
  // processes.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return manager_line(l, "restarting Test"); }), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "the node stopped: node.json is damaged"), 2);
  // The fifth line is the second end, and the second failure takes the next delay, 30 s.
  EXPECT_TRUE(manager_line(lines[4], "Test exited with status 1 (service exit code 1); restarting in 30 s")) << lines[4];
  // The manager's own lines are not the service's.
  EXPECT_EQ(call(manager->last_output_line("Test")), "the node stopped: node.json is damaged");
}

TEST_F(Standin, RemovingARunningServiceMarksItUntilItHasStopped) {
  ASSERT_TRUE(call(manager->create(config("stay"))));
  ASSERT_TRUE(call(manager->start("Test")));
  // Marked first, then stopped: the service sees its Stop while the record says it is going.
  ASSERT_TRUE(call(manager->remove("Test")));
  // The service is still running, so the record stays, and each attempt to remove, create or start
  // it meets the mark.
  EXPECT_EQ(call(manager->remove("Test")).error().code, error::marked_for_delete);
  EXPECT_EQ(call(manager->create(config("stay"))).error().code, error::marked_for_delete);
  EXPECT_EQ(call(manager->start("Test")).error().code, error::marked_for_delete);
  // Controls still reach a marked service; otherwise it could not be brought to its end.
  ASSERT_TRUE(call(manager->send_control("Test", control::stop)));
  // The record goes once the service has stopped, some time after the control is answered, so the
  // query is repeated until it fails.
  ASSERT_TRUE(eventually([&] { return !call(manager->query("Test")); }));
  EXPECT_EQ(call(manager->query("Test")).error().code, error::does_not_exist);
  EXPECT_FALSE(std::filesystem::exists(tmp / "scm" / "Test"));
}

TEST_F(Standin, ServiceThatCannotBeStartedIsAnError) {
  auto c = config("stay");
  // create accepts a program that does not exist; the error comes with the start, as
  // file_not_found.
  c.executable = tmp / "missing";
  ASSERT_TRUE(call(manager->create(c)));
  auto started = call(manager->start("Test"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, error::file_not_found);
}

}  // namespace
}  // namespace platform::service_manager
