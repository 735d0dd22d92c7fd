// Redaction runs on every log line that carries outside text; these measure a short line, a 2 KB block and
// 1 MB of log-like text (where the output cap ends the work early), plus a 1 MB single word, the worst case.

#include <benchmark/benchmark.h>

#include <string>

#include "edge-core/redact/redact.hpp"

namespace {

namespace redact = edge::redact;

const char* const kLines[] = {
    "2024-05-01T10:00:00.123Z INFO codex: turn started thread=th_01 model=gpt-5 cwd=/home/user/project\n",
    "2024-05-01T10:00:01.456Z WARN provider returned 429: rate limit reached, retry_after=30 request_id=req_88a1\n",
    "2024-05-01T10:00:02.789Z DEBUG GET https://api.example.com/v1/models?api_key=abc123 -> 200 in 84 ms\n",
    "2024-05-01T10:00:03.000Z ERROR {\"error\":{\"message\":\"Incorrect API key\",\"code\":\"invalid_api_key\"}}\n",
    "2024-05-01T10:00:04.321Z INFO tool call velmor_read_file path=\"src/main.rs\" bytes=4312 ok=true\n",
};

std::string log_text(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) text += kLines[i % std::size(kLines)];
  text.resize(size);
  return text;
}

void run(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    std::string out = redact::redact(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_RedactShortLine(benchmark::State& state) { run(state, kLines[2]); }
void BM_RedactPlainShortLine(benchmark::State& state) { run(state, kLines[0]); }
void BM_Redact2K(benchmark::State& state) { run(state, log_text(2048)); }
void BM_Redact1M(benchmark::State& state) { run(state, log_text(1 << 20)); }
void BM_Redact1MOneWord(benchmark::State& state) { run(state, std::string(1 << 20, 'x')); }

}  // namespace

BENCHMARK(BM_RedactShortLine);
BENCHMARK(BM_RedactPlainShortLine);
BENCHMARK(BM_Redact2K);
BENCHMARK(BM_Redact1M);
BENCHMARK(BM_Redact1MOneWord);
BENCHMARK_MAIN();
