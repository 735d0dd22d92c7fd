// The node as its users meet it: how long the executable takes from exec to exit for a command that does
// nothing (`--version`), for a help page (`services --help`) and for one that reads the configuration
// (`services list`), and how much memory an idle node holds with a few services configured (counter rss_mib)
// and how many shared libraries it maps (counter libraries).
//
// The child is started with posix_spawn and reaped with waitpid, so that the time measured is the process's own.
// VELMOR_NODE_BENCH_EXE names another build of the executable to measure (an older one, side by side).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* exe() {
  const char* other = std::getenv("VELMOR_NODE_BENCH_EXE");
  return other != nullptr && *other != '\0' ? other : VELMOR_EXE;
}

struct Folder {
  fs::path root;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "node-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

pid_t spawn(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

void write_config(const Folder& folder, int services) {
  fs::create_directories(folder.root / "node" / "config");
  std::ofstream out(folder.root / "node" / "config" / "node.json");
  out << R"({"services":[)";
  for (int i = 0; i < services; ++i) {
    if (i > 0) out << ",";
    out << R"({"id":"6b0e1d62-4a55-4a0e-9d3b-0c5a1f0e2a1)" << i << R"(","name":"Service )" << i
        << R"(","enabled":true,"trigger":{"type":"schedule","cron":"0 3 * * *"},)"
        << R"("agent":{"id":"3d1c0c8e-54b4-4f43-9f0a-6f2a8e1f7b21","name":"Agent","system_prompt":"",)"
        << R"("model":{"provider":"anthropic","model":"m"}},"grants":{},"task_template":"t"})";
  }
  out << "]}";
}

void run_to_end(benchmark::State& state, const std::vector<std::string>& args, const fs::path& out) {
  for (auto _ : state) {
    pid_t pid = spawn(args, out);
    if (pid < 0) {
      state.SkipWithError("cannot start the executable");
      return;
    }
    reap(pid);
  }
}

void BM_StartupVersion(benchmark::State& state) {
  Folder folder;
  run_to_end(state, {exe(), "--version"}, folder.root / "out");
}
BENCHMARK(BM_StartupVersion)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartupServicesHelp(benchmark::State& state) {
  Folder folder;
  run_to_end(state, {exe(), "services", "--help"}, folder.root / "out");
}
BENCHMARK(BM_StartupServicesHelp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartupServicesList(benchmark::State& state) {
  Folder folder;
  write_config(folder, 3);
  run_to_end(state, {exe(), "--config", (folder.root / "node").string(), "services", "list"}, folder.root / "out");
}
BENCHMARK(BM_StartupServicesList)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory of `run` once its start-up lines are out and it has settled for a second.
void BM_IdleNodeMemory(benchmark::State& state) {
  Folder folder;
  write_config(folder, 3);
  fs::path log = folder.root / "node.log";
  for (auto _ : state) {
    pid_t pid = spawn({exe(), "--config", (folder.root / "node").string(), "run"}, log);
    // Never a signal to pid -1: that is every process the caller may signal.
    if (pid <= 0) {
      state.SkipWithError("cannot start the executable");
      return;
    }
    auto started = std::chrono::steady_clock::now();
    std::string text;
    while (text.find("daemon IPC disabled") == std::string::npos &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream in(log);
      std::stringstream s;
      s << in.rdbuf();
      text = s.str();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc + "/status");
    std::string line;
    double rss_kib = 0;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) rss_kib = std::atof(line.c_str() + 6);
    }
    std::ifstream maps(proc + "/maps");
    std::set<std::string> libraries;
    while (std::getline(maps, line)) {
      const auto path = line.find('/');
      if (path != std::string::npos && line.find(".so", path) != std::string::npos) libraries.insert(line.substr(path));
    }
    ::kill(pid, SIGTERM);
    reap(pid);
    state.counters["rss_mib"] = rss_kib / 1024.0;
    state.counters["libraries"] = static_cast<double>(libraries.size());
  }
}
BENCHMARK(BM_IdleNodeMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
