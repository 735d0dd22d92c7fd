// What the sandbox adds to one run: `/bin/true` started through the sandbox (staging, digest check,
// namespaces, Landlock, seccomp, output read back, folder removed) against a plain fork and exec of the same
// program through the child-process layer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/crypto/digest.hpp"
#include "base/fs/files.hpp"
#include "base/rt/runtime.hpp"
#include "platform/process.hpp"
#include "platform/sandbox.hpp"

namespace {

namespace rt = base::rt;
namespace fs = std::filesystem;

constexpr const char* kProgram = "/bin/true";

// Setup stays ahead of the loop, so the timing leaves out creating the folder, hashing the program
// and building the runtime; one request serves every iteration.
void BM_SandboxedTrue(benchmark::State& state) {
  char dir[] = "/tmp/velmor-sandbox-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so dir has to be a writable array; afterwards it holds the
  // real path used as run_root.
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  auto bytes = base::fs::read_file(kProgram);
  if (!bytes) {
    state.SkipWithError("cannot read /bin/true");
    return;
  }
  platform::sandbox::Request request;
  request.program = kProgram;
  request.pinned_sha256 = base::crypto::sha256_hex(*bytes);
  request.environment = {{"PATH", "/usr/bin:/bin"}};
  request.run_root = dir;
  request.max_runtime_secs = 10;
  request.memory_limit_mb = 256;
  auto runtime = rt::Runtime::current_thread();
  for (auto _ : state) {
    auto outcome = runtime.block_on(platform::sandbox::run(request));
    // Two layers can fail: the outer result comes from block_on, the inner one from the sandbox.
    // Only an inner failure has its own error text to show; an outer failure or a non-zero exit
    // gets the fixed message.
    if (!outcome || !*outcome || (*outcome)->exit_code != 0) {
      state.SkipWithError(outcome && !*outcome ? outcome->error().c_str() : "the sandboxed run failed");
      // Leaves by break rather than return so that the folder is still removed below.
      break;
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
// Wall time, because the work happens largely in a child process, which this process's CPU time
// does not count.
BENCHMARK(BM_SandboxedTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainForkExec(benchmark::State& state) {
  platform::process::Command command;
  command.program = kProgram;
  command.env = std::vector<platform::process::EnvVar>{{"PATH", "/usr/bin:/bin"}};
  command.stdin_stream = platform::process::Stdio::null();
  command.stdout_stream = platform::process::Stdio::null();
  command.stderr_stream = platform::process::Stdio::null();
  auto runtime = rt::Runtime::current_thread();
  for (auto _ : state) {
    // The coroutine reaches command through this temporary closure, which lives until the end of
    // the statement; block_on finishes the task before then.
    auto status = runtime.block_on([&]() -> rt::Task<bool> {
      auto child = platform::process::Child::spawn(command);
      if (!child) co_return false;
      auto exited = co_await child->wait();
      co_return exited && exited->success();
    });
    if (!status || !*status) {
      state.SkipWithError("the plain run failed");
      break;
    }
  }
}
BENCHMARK(BM_PlainForkExec)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
