// Reading and writing JSON text: our reader and writers against nlohmann-json on the same documents.
//
//   cmake --preset bench && cmake --build --preset bench -j 4 && build/bench/bench/json_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#define VELMOR_HAVE_NLOHMANN 1
#endif

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

std::string random_text(std::mt19937& rng, int len, bool escapes) {
  static const char plain[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJ0123456789-_.,:/";
  static const char* specials[] = {"\"", "\\", "\n", "\t", "\x01", "é", "€", "😀"};
  std::string s;
  for (int i = 0; i < len; ++i) {
    if (escapes && rng() % 16 == 0) {
      s += specials[rng() % 8];
    } else {
      s += plain[rng() % (sizeof plain - 1)];
    }
  }
  return s;
}

// Mixed records of about 1 MiB: audit-like lines, agent specs, nested grants, numbers of every kind.
const std::string& mixed_document() {
  static const std::string doc = [] {
    std::mt19937 rng(42);
    Array records;
    std::string text;
    while (text.size() < (1u << 20)) {
      Object r;
      r.insert_or_assign("seq", static_cast<std::uint64_t>(records.size()));
      r.insert_or_assign("ts", "2026-03-01T08:00:00." + std::to_string(rng() % 1000) + "Z");
      r.insert_or_assign("actor", Value(Object{{"type", "agent"}, {"run_id", "67e55044-10b1-426f-9247-bb680e5fe0c8"}}));
      r.insert_or_assign("action", random_text(rng, 12, false));
      r.insert_or_assign("detail", Value(Object{{"text", random_text(rng, 120, true)},
                                                {"turns", static_cast<int>(rng() % 50)},
                                                {"score", static_cast<double>(rng() % 100000) / 1000.0},
                                                {"delta", -static_cast<int>(rng() % 1000)},
                                                {"ok", rng() % 2 == 0},
                                                {"files", Array{random_text(rng, 20, false), random_text(rng, 30, true)}},
                                                {"none", nullptr}}));
      r.insert_or_assign("prev_hash", random_text(rng, 64, false));
      records.push_back(Value(std::move(r)));
      if (records.size() % 64 == 0) text = base::json::to_string(Value(records));
    }
    return base::json::to_string(Value(std::move(records)));
  }();
  return doc;
}

const std::string& small_objects_document() {
  static const std::string doc = [] {
    std::mt19937 rng(7);
    Array a;
    for (int i = 0; i < 10000; ++i) {
      a.push_back(Value(Object{{"id", i}, {"name", random_text(rng, 8, false)}, {"on", i % 3 == 0}}));
    }
    return base::json::to_string(Value(std::move(a)));
  }();
  return doc;
}

void read_ours(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    auto v = base::json::parse(doc);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void write_ours(benchmark::State& state, const std::string& doc) {
  Value v = base::json::parse(doc).value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = base::json::to_string(v);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Read_Mixed_Ours(benchmark::State& s) { read_ours(s, mixed_document()); }
void BM_Read_Small_Ours(benchmark::State& s) { read_ours(s, small_objects_document()); }
void BM_Write_Mixed_Ours(benchmark::State& s) { write_ours(s, mixed_document()); }
void BM_Write_Small_Ours(benchmark::State& s) { write_ours(s, small_objects_document()); }
BENCHMARK(BM_Read_Mixed_Ours);
BENCHMARK(BM_Read_Small_Ours);
BENCHMARK(BM_Write_Mixed_Ours);
BENCHMARK(BM_Write_Small_Ours);

#ifdef VELMOR_HAVE_NLOHMANN
void read_nlohmann(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void write_nlohmann(benchmark::State& state, const std::string& doc) {
  auto v = nlohmann::json::parse(doc);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = v.dump();
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Read_Mixed_Nlohmann(benchmark::State& s) { read_nlohmann(s, mixed_document()); }
void BM_Read_Small_Nlohmann(benchmark::State& s) { read_nlohmann(s, small_objects_document()); }
void BM_Write_Mixed_Nlohmann(benchmark::State& s) { write_nlohmann(s, mixed_document()); }
void BM_Write_Small_Nlohmann(benchmark::State& s) { write_nlohmann(s, small_objects_document()); }
BENCHMARK(BM_Read_Mixed_Nlohmann);
BENCHMARK(BM_Read_Small_Nlohmann);
BENCHMARK(BM_Write_Mixed_Nlohmann);
BENCHMARK(BM_Write_Small_Nlohmann);
#endif

}  // namespace

BENCHMARK_MAIN();
