// Segmenter speed: the first cut of a fresh process (dictionary load
// included) and single-thread throughput over the test corpus. The python3-jieba
// baseline on the same corpus is bench/segment_jieba_bench.py.
#include "core_model/segment.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace seg = core_model::segment;

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    std::ifstream in(QM_BENCH_DIR "/../core-model/tests/segment/corpus.jsonl", std::ios::binary);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line).get<std::string>());
    return out;
  }();
  return texts;
}

std::size_t corpus_bytes() {
  std::size_t n = 0;
  for (const auto& t : corpus()) n += t.size();
  return n;
}

template <class Cut>
void run_corpus(benchmark::State& state, Cut cut) {
  const auto& texts = corpus();
  for (auto _ : state)
    for (const auto& t : texts) benchmark::DoNotOptimize(cut(t));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes()));
}

void BM_CutForSearch(benchmark::State& state) {
  run_corpus(state, [](const std::string& t) { return seg::cut_for_search(t); });
}
BENCHMARK(BM_CutForSearch)->Unit(benchmark::kMillisecond);

void BM_Cut(benchmark::State& state) {
  run_corpus(state, [](const std::string& t) { return seg::cut(t); });
}
BENCHMARK(BM_Cut)->Unit(benchmark::kMillisecond);

// Our cut_for_search throughput in MB/s, timed for about a second.
double our_mbps() {
  const auto& texts = corpus();
  std::size_t rounds = 0;
  auto t0 = std::chrono::steady_clock::now();
  std::chrono::duration<double> elapsed{};
  do {
    for (const auto& t : texts) benchmark::DoNotOptimize(seg::cut_for_search(t));
    ++rounds;
    elapsed = std::chrono::steady_clock::now() - t0;
  } while (elapsed.count() < 1.0);
  return static_cast<double>(corpus_bytes() * rounds) / elapsed.count() / 1e6;
}

// Runs the python3-jieba baseline on the same corpus and prints both figures
// and their ratio. QM_SYSTEM_PYTHON overrides Debian's interpreter.
void compare_with_jieba() {
  const char* env = std::getenv("QM_SYSTEM_PYTHON");
  std::string cmd = std::string("'") + (env ? env : "/usr/bin/python3") + "' '" QM_BENCH_DIR
                    "/segment_jieba_bench.py'";
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string line;
  if (pipe) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) line += buf;
    if (::pclose(pipe) != 0) line.clear();
  }
  double ours = our_mbps();
  fmt::print("ours cut_for_search: {:.2f} MB/s\n", ours);
  std::size_t at = line.rfind(": ");
  if (line.empty() || at == std::string::npos) {
    fmt::print("python3-jieba baseline did not run ({})\n", cmd);
    return;
  }
  double theirs = std::strtod(line.c_str() + at + 2, nullptr);
  fmt::print("{}", line);
  if (theirs > 0) fmt::print("ratio ours / python3-jieba: {:.1f}x\n", ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else touches the segmenter: this is the cost the first
  // query of a fresh process pays.
  auto t0 = std::chrono::steady_clock::now();
  auto pieces = seg::cut_for_search("请帮我检查一下数据库连接池的配置是否正确");
  auto t1 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(pieces);
  fmt::print("first cut_for_search in a fresh process (dictionary load included): {:.2f} ms\n",
             std::chrono::duration<double, std::milli>(t1 - t0).count());
  fmt::print("corpus: {} texts, {} bytes\n", corpus().size(), corpus_bytes());

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compare_with_jieba();
  return 0;
}
