// Throughput of the text rules on 2 MB of mixed log text: redaction, memory
// redaction, search tokenization and lower-casing.
#include <benchmark/benchmark.h>

#include <string>

#include "core_model/redact.hpp"
#include "core_model/segment.hpp"
#include "core_model/tokenize.hpp"
#include "core_model/unicode.hpp"

namespace {

const std::string& corpus() {
  static const std::string text = [] {
    const std::string lines[] = {
        "2024-05-01 12:00:01 user a.b@example.com opened /Users/me/project/src/main.rs:12\n",
        "修复数据库连接问题，然后继续检查 sessions_fts 的查询结果 404\n",
        "curl -H 'Authorization: Bearer abcdefghij0123456789xyz' http://10.0.0.5:8080/api?x=1\n",
        "session 123e4567-e89b-12d3-a456-426614174000 finished; password=hunter2 ΟΔΟΣ Straße\n",
        "plain English text about the build, nothing to redact here at all, just words\n",
    };
    std::string s;
    for (std::size_t i = 0; s.size() < 2u * 1024 * 1024; ++i) s += lines[i % 5];
    return s;
  }();
  return text;
}

void BM_RedactText(benchmark::State& state) {
  const std::string& text = corpus();
  for (auto _ : state) benchmark::DoNotOptimize(core_model::redact::redact_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactText)->Unit(benchmark::kMillisecond);

void BM_RedactMemory(benchmark::State& state) {
  const std::string& text = corpus();
  for (auto _ : state) benchmark::DoNotOptimize(core_model::redact::redact_memory(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactMemory)->Unit(benchmark::kMillisecond);

void BM_TokenizeQuery(benchmark::State& state) {
  const std::string& text = corpus();
  core_model::segment::warm();
  for (auto _ : state) benchmark::DoNotOptimize(core_model::tokenize::tokenize_query(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenizeQuery)->Unit(benchmark::kMillisecond);

void BM_ToLower(benchmark::State& state) {
  const std::string& text = corpus();
  for (auto _ : state) benchmark::DoNotOptimize(core_model::unicode::to_lower(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ToLower)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
