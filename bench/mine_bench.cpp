// Playbook mining on the store corpus (50,000 sessions of 100 events) with
// 5,000 local cards: `quillmere-ctl mine --provider claude-cli --limit 15`
// end to end (process start to exit) with a fake `claude` that answers at
// once (a KEEP citing the window's first session, a MERGE of the first card
// the prompt lists citing the second, two SKIPs), and the packing of a 15-session window in process (reading each
// session's first 400 events and packing them). Prints p50 / p99 per run.
//
// QM_MINE_BENCH_DB names the store (default: a copy of the store corpus with
// the cards added, kept as qm-mine-bench-v1.sqlite3 in the temporary
// folder); every run marks sessions mined, so the marks are cleared first.
// QM_CTL the program (default: the one built with this bench);
// QM_MINE_BENCH_ITERS the number of runs (40).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core_miner/mine/pack.hpp"
#include "core_miner/mine/run.hpp"
#include "core_store/db/playbooks.hpp"
#include "spawn_timing.hpp"
#include "store_corpus.hpp"

namespace {

namespace fs = std::filesystem;
namespace ct = core_model::types;
using qm_bench::env_int;
using qm_bench::env_or;

constexpr int kCards = 5'000;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mine bench: %s\n", what);
    std::abort();
  }
}

fs::path bench_store() {
  const fs::path path = env_or("QM_MINE_BENCH_DB", (fs::temp_directory_path() / "qm-mine-bench-v1.sqlite3").c_str());
  if (fs::exists(path)) return path;
  const fs::path corpus = qm_bench::default_store_corpus_path();
  qm_bench::ensure_store_corpus(corpus);
  const fs::path building = path.string() + ".building";
  fs::copy_file(corpus, building, fs::copy_options::overwrite_existing);
  {
    auto store = core_store::Store::open(building);
    check(store.has_value(), "open the copy");
    auto tx = core_store::db::sqlite::Transaction::begin(store->connection());
    check(tx.has_value(), "begin");
    static const ct::CardStatus kStatus[] = {ct::CardStatus::confirmed, ct::CardStatus::proven,
                                             ct::CardStatus::candidate, ct::CardStatus::confirmed};
    for (int i = 0; i < kCards; ++i) {
      ct::PlaybookCard c;
      c.card_id = fmt::format("bench-card-{:05d}", i);
      c.status = kStatus[i % 4];
      c.body = {fmt::format("经验 {} 先跑测试", i), fmt::format("改完代码 {} 时", i % 97), "先跑全部测试再提交",
                "只跑一个文件", i % 3 ? "原型阶段" : ""};
      c.evidence_count = 1 + i % 9;
      c.created_at_ms = c.updated_at_ms = 1'760'000'000'000 + i;
      check(core_store::db::upsert_playbook_scoped_tx(store->connection(), c, "", {}).has_value(), "card");
    }
    check(tx->commit().has_value(), "commit");
    check(store->connection().exec("ANALYZE; PRAGMA wal_checkpoint(TRUNCATE)").has_value(), "analyze");
  }
  fs::rename(building, path);
  return path;
}

// The store with no session marked mined.
const fs::path& fresh_store() {
  static const fs::path path = [] {
    const fs::path p = bench_store();
    auto store = core_store::Store::open(p);
    check(store.has_value(), "open");
    check(store->connection().exec("UPDATE sessions SET mined_at_ms = NULL WHERE mined_at_ms IS NOT NULL").has_value(),
          "clear marks");
    return p;
  }();
  return path;
}

void BM_MineEndToEnd(benchmark::State& state) {
  const fs::path& db = fresh_store();
  const fs::path tmp = qm_bench::make_temp_dir("qm-mine-bench");
  std::ofstream(tmp / "answer.json")
      << R"({"decisions":[{"action":"KEEP","workstream":"debug-ops","source_session_ids":["@S1@"],)"
         R"("quote_excerpt":"不对，按钮颜色还是灰色的","reason":"纠正","card":{"title":"改样式先对齐设计稿",)"
         R"("when_to_use":"改按钮颜色时","do_this":"先确认设计稿的色值再改 css","avoid":"凭感觉调颜色","dont_use_when":"只是临时调试"}},)"
         R"({"action":"MERGE","target_card_id":"@CARD@","source_session_ids":["@S2@"],"quote_excerpt":"跑通了测试"},)"
         R"({"action":"SKIP"},{"action":"SKIP"}]})";
  fs::create_directories(tmp / "bin");
  {
    std::ofstream script(tmp / "bin/claude");
    // Cites the window's first two sessions and merges into the first card
    // the prompt lists.
    script << "#!/bin/sh\n"
              "prompt=$(cat)\n"
              "ids=$(printf '%s\\n' \"$prompt\" | sed -n 's/^=== SESSION \\([^ ]*\\) \\[.*/\\1/p')\n"
              "card=$(printf '%s\\n' \"$prompt\" | sed -n 's/^- id=\\([^ ]*\\) |.*/\\1/p' | sed -n 1p)\n"
              "s1=$(printf '%s\\n' \"$ids\" | sed -n 1p)\n"
              "s2=$(printf '%s\\n' \"$ids\" | sed -n 2p)\n"
              "sed -e \"s|@S1@|$s1|g\" -e \"s|@S2@|$s2|g\" -e \"s|@CARD@|$card|g\" \"$MINE_BENCH_ANSWER\"\n";
  }
  ::chmod((tmp / "bin/claude").c_str(), 0755);
  const std::string old_path = env_or("PATH", "/usr/bin:/bin");
  ::setenv("PATH", ((tmp / "bin").string() + ":" + old_path).c_str(), 1);
  ::setenv("MINE_BENCH_ANSWER", (tmp / "answer.json").c_str(), 1);
  std::ofstream(tmp / "empty");
  const fs::path err = tmp / "stderr";

  const std::string ctl = env_or("QM_CTL", QM_CTL_BIN);
  const std::vector<std::string> args = {ctl, "--db", db.string(), "mine", "--provider", "claude-cli", "--limit", "15"};
  std::vector<double> ms;
  for (auto _ : state) {
    int rc = -1;
    ms.push_back(qm_bench::time_ms([&] { rc = qm_bench::run_program(args, tmp / "empty", &err); }));
    if (rc != 0) {
      std::ifstream in(err);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      state.SkipWithError(("mine failed: " + text).c_str());
      break;
    }
  }
  ::setenv("PATH", old_path.c_str(), 1);
  std::error_code ec;
  fs::remove_all(tmp, ec);
  qm_bench::report_percentiles(state, std::move(ms));
}
BENCHMARK(BM_MineEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(env_int("QM_MINE_BENCH_ITERS", 40));

void BM_PackWindow(benchmark::State& state) {
  auto store = core_store::Store::open(fresh_store());
  check(store.has_value(), "open");
  auto window = store->list_unmined_high_value_sessions(core_miner::mine::kMaxWindow);
  check(window && window->size() == core_miner::mine::kMaxWindow, "window");
  std::vector<double> ms;
  uint64_t chars = 0;
  for (auto _ : state) {
    ms.push_back(qm_bench::time_ms([&] {
      chars = 0;
      for (const auto& s : *window) {
        auto events = store->get_session_events(s.session_id, std::nullopt, core_miner::mine::kEventsPerSession, 0);
        check(events.has_value(), "events");
        auto text = core_miner::mine::pack_session_for_mining(s, *events);
        check(text.has_value(), "pack");
        chars += text->size();
        benchmark::DoNotOptimize(text);
      }
    }));
  }
  state.counters["packed_bytes"] = static_cast<double>(chars);
  qm_bench::report_percentiles(state, std::move(ms));
}
BENCHMARK(BM_PackWindow)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_ListWindow(benchmark::State& state) {
  auto store = core_store::Store::open(fresh_store());
  check(store.has_value(), "open");
  std::vector<double> ms;
  for (auto _ : state) {
    ms.push_back(qm_bench::time_ms([&] {
      auto window = store->list_unmined_high_value_sessions(core_miner::mine::kMaxWindow);
      check(window.has_value(), "list");
      benchmark::DoNotOptimize(window);
    }));
  }
  qm_bench::report_percentiles(state, std::move(ms));
}
BENCHMARK(BM_ListWindow)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
