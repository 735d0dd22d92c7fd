// Verification of the audit log reads and checks every record: one JSON reading, one hash text written and one
// SHA-256 per line. These measure audit::verify over a log of 1,000,000 records, and beside it the SHA-256 of
// the same hash texts alone and the reading of the lines alone, so that the share of each is visible.
//
// Appends are durable (the line and the checkpoint on the disk before append returns), so their cost is the
// disk's: BM_DurableAppends measures appends a second and each append's mean latency with 1 and with 16
// writers in one process, on a log in the temporary folder (which should be on the disk being measured).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto/digest.hpp"
#include "base/json/value.hpp"
#include "base/rt/cancel.hpp"
#include "base/rt/runtime.hpp"
#include "base/rt/sync.hpp"
#include "base/rt/task.hpp"
#include "edge-core/audit/audit.hpp"

namespace {

namespace audit = edge::audit;
namespace json = base::json;
namespace fs = std::filesystem;

constexpr std::size_t kRecords = 1'000'000;

struct Fixture {
  fs::path dir;
  fs::path log;
  fs::path head;
  std::vector<std::string> lines;
  std::vector<std::string> hash_texts;
  std::size_t bytes = 0;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "audit-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    log = dir / "audit.jsonl";
    head = dir / "audit-head.json";
    const base::text::Uuid run = base::text::Uuid::parse("6f9619ff-8b86-4d01-b42d-00c04fc964ff").value();
    const char* tools[] = {"fs_read", "fs_write", "sandbox_exec", "computer"};
    std::ofstream out(log, std::ios::binary);
    std::string prev(audit::genesis_hash);
    lines.reserve(kRecords);
    hash_texts.reserve(kRecords);
    for (std::size_t i = 1; i <= kRecords; ++i) {
      audit::AuditRecord r;
      r.seq = i;
      r.ts = base::text::Timestamp{1714979289 + static_cast<std::int64_t>(i / 10), static_cast<std::uint32_t>((i % 10) * 100'000'000 + 123'400)};
      const char* tool = tools[i % 4];
      r.event = audit::AuditEvent{
          audit::Actor::agent(run), "tool_call", "/home/user/projects/notes/file-" + std::to_string(i % 977) + ".md",
          i % 13 == 0 ? "denied" : "allowed",
          json::Value(json::Object{{"bytes", json::Value(static_cast<std::uint64_t>(i * 37 % 100000))},
                                   {"tool", json::Value(tool)}})};
      r.prev_hash = prev;
      hash_texts.push_back(audit::hash_text(r.seq, r.ts, r.event, r.prev_hash));
      r.hash = base::crypto::sha256_hex(hash_texts.back());
      prev = r.hash;
      lines.push_back(r.to_line());
      out << lines.back() << '\n';
      bytes += lines.back().size() + 1;
    }
    out.close();
    audit::write_checkpoint(head, kRecords, prev).value();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_AuditVerify(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto n = audit::verify(f.log, f.head);
    if (!n || *n != kRecords) {
      state.SkipWithError("verification failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

// The SHA-256 of every hash text and nothing else: the floor that verification cannot go below.
void BM_Sha256OfHashTexts(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    for (const auto& text : f.hash_texts) {
      auto d = base::crypto::sha256(text);
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}

// The same with one hasher that starts over after each digest.
void BM_Sha256OfHashTextsReused(benchmark::State& state) {
  Fixture& f = fixture();
  base::crypto::Sha256 hasher;
  for (auto _ : state) {
    for (const auto& text : f.hash_texts) {
      hasher.update(text);
      auto d = hasher.finish();
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}

// Reading the lines as records, from memory.
void BM_ReadLines(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    for (const auto& line : f.lines) {
      auto r = audit::AuditRecord::deserialize(line);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}

// Writing the hash texts again from records read, as verification does.
void BM_WriteHashTexts(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<audit::AuditRecord> records;
  records.reserve(100'000);
  for (std::size_t i = 0; i < 100'000; ++i) records.push_back(audit::AuditRecord::deserialize(f.lines[i]).value());
  std::string scratch;
  for (auto _ : state) {
    for (const auto& r : records) {
      scratch.clear();
      audit::append_hash_text(scratch, r.seq, r.ts, r.event, r.prev_hash);
      benchmark::DoNotOptimize(scratch);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records.size()));
}

audit::AuditEvent fired(int writer, int i) {
  return audit::AuditEvent{audit::Actor::system(), "service.fired", "writer " + std::to_string(writer), "ok",
                           json::Value(json::Object{{"i", json::Value(i)}})};
}

struct AppendTotals {
  std::atomic<std::int64_t> waited_ns{0};
  std::atomic<bool> failed{false};
};

// One writer: `count` appends, each waited for before the next, once `start` is given (so that every writer is
// under way before the first append; a writer that never waits for the lock would run to its end at once).
base::rt::Task<void> append_in_turn(base::rt::Locked<audit::AuditLog>& log, int writer, int count,
                                    AppendTotals& totals, base::rt::CancellationToken start) {
  co_await start.cancelled();
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await audit::append(log, fired(writer, i));
    const auto waited = std::chrono::steady_clock::now() - start;
    totals.waited_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count();
    if (!r) totals.failed = true;
  }
}

// Writers appending at once through one log. Each iteration is 100 appends per writer.
void BM_DurableAppends(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  constexpr int per_writer = 100;
  std::string tmpl = (fs::temp_directory_path() / "audit-append-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  auto opened = audit::open(dir / "audit.jsonl", dir / "audit-head.json");
  if (!opened) {
    state.SkipWithError("the log does not open");
    return;
  }
  base::rt::Locked<audit::AuditLog> log(std::move(*opened));
  auto runtime = base::rt::Runtime::multi_thread(4);
  AppendTotals totals;
  for (auto _ : state) {
    auto ran = runtime.block_on([&]() -> base::rt::Task<void> {
      base::rt::CancellationToken start;
      std::vector<base::rt::JoinHandle<void>> tasks;
      for (int w = 0; w < writers; ++w) {
        tasks.push_back(base::rt::spawn(append_in_turn(log, w, per_writer, totals, start)));
      }
      start.cancel();
      for (auto& task : tasks) co_await task.join();
    });
    if (!ran) totals.failed = true;
  }
  if (totals.failed) state.SkipWithError("an append failed");
  const std::int64_t appends = static_cast<std::int64_t>(state.iterations()) * writers * per_writer;
  state.SetItemsProcessed(appends);
  state.counters["latency_ms"] = static_cast<double>(totals.waited_ns.load()) / 1e6 / static_cast<double>(appends);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_DurableAppends)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_AuditVerify)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256OfHashTexts)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256OfHashTextsReused)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadLines)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteHashTexts)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
