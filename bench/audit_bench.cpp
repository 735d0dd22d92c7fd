// Verification of the audit log reads and checks every record: one JSON reading, one hash text written and one
// SHA-256 per line. These measure audit::verify over a log of 1,000,000 records, and beside it the SHA-256 of
// the same hash texts alone and the reading of the lines alone, so that the share of each is visible.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto/digest.hpp"
#include "base/json/value.hpp"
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

BENCHMARK(BM_AuditVerify)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256OfHashTexts)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256OfHashTextsReused)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadLines)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteHashTexts)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
