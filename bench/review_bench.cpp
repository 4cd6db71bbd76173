// The review run's local work on the store corpus (50,000 sessions of 100
// events) with a field guide of 2,000 encounters (1,500 kept, 500 pending):
// everything a POST /api/review/run does besides waiting on the provider,
// through the route's own steps (cues, atlas, pity and the candidates of a
// 30-day window; per candidate the roll, the one-shot prompt and the check
// of an answer; the save of up to six reviews and the answer with its 40
// encounter documents). The reviewer answers at once, so the figure is the
// run's wall time minus its provider calls.
//
// The field-guide store is a copy of the corpus, made once and kept at
// $QM_REVIEW_BENCH_STORE (else engine.sqlite3 in the temporary folder's
// qm-bench-review-v1/): bench/review_wrk.sh serves it to wrk for the
// GET /api/review/daily and GET /api/fieldguide/atlas figures. Each
// iteration's reviews are deleted again afterwards. QM_REVIEW_BENCH_ITERS
// sets the number of runs (10). Prints p50 / p99.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core_miner/fieldguide_seed/catalog.hpp"
#include "core_miner/fieldguide_seed/prompt.hpp"
#include "core_miner/fieldguide_seed/validate.hpp"
#include "core_miner/review_engine/candidates.hpp"
#include "routes/review/run_route.hpp"
#include "spawn_timing.hpp"
#include "store_corpus.hpp"

namespace {

namespace fs = std::filesystem;
namespace ct = core_model::types;
namespace fg = core_store::fieldguide;
namespace seed = core_miner::fieldguide_seed;
namespace re = core_miner::review_engine;
namespace rv = quillmere_engine::routes::review;

constexpr int64_t kDays = 30;
constexpr int kEncounters = 2'000;
constexpr int kKept = 1'500;
constexpr std::size_t kLineBytes = 400;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "review bench: %s\n", what.c_str());
    std::abort();
  }
}

fs::path review_store_path() {
  if (const char* p = std::getenv("QM_REVIEW_BENCH_STORE"); p && *p) return p;
  return fs::temp_directory_path() / "qm-bench-review-v1" / "engine.sqlite3";
}

// One 400-byte log line for event `k` (user, assistant, tool call, result).
std::string log_line(int k) {
  std::string line;
  switch (k % 4) {
    case 0:
      line = fmt::format(R"({{"type":"user","message":{{"content":"请帮我修复这个项目里登录页面的按钮样式，第 {} 轮"}}}})", k);
      break;
    case 1:
      line = fmt::format(R"({{"type":"assistant","message":{{"content":[{{"type":"text","text":"已修改样式文件 {}"}}]}}}})", k);
      break;
    case 2:
      line = fmt::format(R"({{"type":"assistant","message":{{"content":[{{"type":"tool_use","name":"Bash","input":{{"command":"npm test -- file{}"}}}}]}}}})",
                         k % 7);
      break;
    default:
      line = fmt::format(R"({{"type":"user","message":{{"content":[{{"type":"tool_result","content":"PASS src/app/file{}.test.ts\nExit code: 0"}}]}}}})",
                         k % 7);
  }
  check(line.size() < kLineBytes, "log line too long");
  line.resize(kLineBytes - 1, ' ');
  line += '\n';
  return line;
}

fg::ReviewCaseUpsert encounter_row(int i, const std::string& session_id, const std::string& species) {
  fg::ReviewCaseUpsert u;
  u.fragment_key = fmt::format("bench:frag-{:05d}", i);
  u.input_hash = fmt::format("bench-hash-{:05d}", i);
  u.policy_ver = std::string(quillmere_engine::routes::REVIEW_POLICY);
  u.reason = "manual";
  u.session_id = session_id;
  u.session_ref = fmt::format("12-{:02d} #bench{}", 1 + i % 28, i % 10);
  u.agent = "codex";
  u.task_title = fmt::format("修复第 {} 个页面的按钮样式", i);
  u.biome = std::array{"meadow", "timber", "canopy", "creek"}[i % 4];
  u.severity = 1 + i % 3;
  u.did_well = "按失败的测试逐个改对样式文件";
  u.did_wrong = "没有先对照设计稿";
  u.evidence_kind = "behavior_zivid";
  u.evidence_label = "复盘依据";
  u.rule_summary = "改按钮样式前先对照设计稿并跑通样式测试";
  u.slots_json = R"({"when":"改按钮颜色","do":"先对照设计稿再改 css","avoid":"凭感觉调颜色","except":"临时调试"})";
  u.target_skill = "前端样式";
  fg::ReviewFacts facts;
  facts.outcome = fg::ReviewOutcome::success;
  facts.result = "样式测试全部通过";
  for (int k = 0; k < 3; ++k) {
    fg::ReviewEvidence e;
    e.session_id = session_id;
    e.event_id = fmt::format("{}-e{}", session_id, k);
    e.event_seq = k;
    e.ts_ms = 1'700'000'000'000 + k;
    e.role = k == 0 ? fg::ReviewRole::user : k == 1 ? fg::ReviewRole::tool : fg::ReviewRole::passed;
    e.text = k == 0 ? "请帮我修复登录页面的按钮样式" : k == 1 ? "Bash · npm test" : "PASS src/app/file1.test.ts";
    e.claims = {k == 2 ? fg::ReviewClaim::result : fg::ReviewClaim::rule};
    u.evidence_text += (k ? "\n" : "") + e.display_line();
    facts.evidence.push_back(std::move(e));
  }
  u.facts = std::move(facts);
  u.species_key = species;
  u.size_val = 5.0 + (i % 50) * 0.3;
  u.time_id = std::array{"dawn", "afternoon", "dusk", "night"}[i % 4];
  u.weather_id = std::array{"sunny", "mist", "rain"}[i % 3];
  u.species_bio = "一只停在草坡上的小家伙";
  u.encounter_caption = "记下这次修复";
  u.prompt_preview_json = R"({"seed_text":"物种","prompt_text":"提示","json_out":"{}"})";
  return u;
}

// Copies the corpus, points the window's sessions at generated logs and adds
// the field guide; kept for the next run and for bench/review_wrk.sh.
void ensure_review_store(const fs::path& path) {
  if (fs::exists(path)) return;
  const fs::path corpus = qm_bench::default_store_corpus_path();
  qm_bench::ensure_store_corpus(corpus);
  const fs::path tmp = path.string() + ".building";
  fs::create_directories(path.parent_path());
  fs::remove(tmp);
  fs::copy_file(corpus, tmp);
  const fs::path logs = path.string() + ".logs";
  fs::create_directories(logs);
  auto opened = core_store::Store::open(tmp);
  check(opened.has_value(), "open the copy");
  core_store::Store& store = *opened;
  const int64_t now = ct::now_ms();
  auto st = store.connection().prepare(
      "UPDATE sessions SET source_path = ?1 || replace(session_id, ':', '_') || '.jsonl' WHERE ended_at_ms >= ?2");
  check(st.has_value(), "prepare");
  check(st->run(logs.string() + "/", now - kDays * 86'400'000).has_value(), "point the window at the logs");
  auto found = re::collect_review_candidates(store, {}, kDays, 8, now);
  check(found.has_value(), "collect");
  std::set<std::string> sessions;
  for (const auto& c : *found)
    for (const auto& e : c.matter.evidence)
      if (!e.session_id.empty()) sessions.insert(e.session_id);
  std::string text;
  for (int k = 0; k < 100; ++k) text += log_line(k);
  for (std::string id : sessions) {
    std::replace(id.begin(), id.end(), ':', '_');
    std::ofstream(logs / (id + ".jsonl"), std::ios::binary) << text;
  }

  const auto& catalog = seed::species_catalog();
  for (int i = 0; i < kEncounters; ++i) {
    // Sessions outside the window, so the run's candidates stay new.
    const std::string sid = qm_bench::corpus_session_id(i * 7 % 50'000);
    auto saved = store.upsert_review_job_and_case_with_encounter(encounter_row(i, sid, catalog[i % catalog.size()].key));
    check(saved.has_value(), "encounter");
    if (i < kKept) {
      fg::ReviewDecisionRequest collect;
      collect.case_id = saved->case_.case_id;
      collect.decision = fg::ReviewDecision::Collect;
      check(store.decide_review_case(collect).has_value(), "collect");
    }
  }
  fs::rename(tmp, path);
}

// An answer every candidate passes: each claim rests on its first line that
// is not the assistant's own.
std::string answer_for(const re::ReviewMatter& matter) {
  std::size_t at = 0;
  while (at < matter.evidence.size() && matter.evidence[at].role == fg::ReviewRole::assistant) ++at;
  const std::string ref = fmt::format("E{}", at + 1);
  const nlohmann::json refs = nlohmann::json::array({ref});
  const nlohmann::json answer = {
      {"worth_reviewing", true},
      {"skip_reason", ""},
      {"case",
       {{"task_title", "修复登录页面的按钮样式"},
        {"decision", {{"text", ""}, {"source", ""}}},
        {"open_goals", nlohmann::json::array()},
        {"did_well", "逐个改对样式文件"},
        {"did_wrong", ""},
        {"rule_summary", "改按钮样式前先对照设计稿并跑通样式测试"},
        {"slots", {{"when", "改按钮颜色"}, {"do", "先对照设计稿再改 css"}, {"avoid", ""}, {"except", "临时调试"}}},
        {"outcome", "unverified"},
        {"result", "样式已改完"},
        {"refs", {{"result", refs}, {"did_well", refs}, {"did_wrong", nlohmann::json::array()}, {"rule", refs}}},
        {"target_skill", "前端样式"},
        {"skill_diff", ""}}},
      {"specimen_flavor", {{"species_bio", ""}, {"encounter_caption", "记下这次修复"}}}};
  return answer.dump();
}

// The route's reviewer without the provider: the prompt is built and the
// answer checked, as the route does around its call.
core_miner::miner::MineResult<seed::OneShotVerdict> instant_review(const core_miner::miner::MineContext&,
                                                                   const re::ReviewMatter& matter,
                                                                   const seed::SpeciesSeed& species, double size) {
  const auto prompt = seed::build_one_shot_review_prompt(matter, species, size);
  benchmark::DoNotOptimize(prompt.prompt_text.size());
  auto verdict = seed::parse_and_validate_one_shot_llm_output(answer_for(matter), matter, species, size);
  if (!verdict) return std::unexpected(core_miner::miner::MineError(std::move(verdict.error())));
  return std::move(*verdict);
}

void BM_ReviewRunLocalWork(benchmark::State& state) {
  const fs::path path = review_store_path();
  ensure_review_store(path);
  auto cleanup = core_store::Store::open(path);
  check(cleanup.has_value(), "open the review store");
  check(cleanup->connection().exec("PRAGMA foreign_keys = ON").has_value(), "foreign keys");
  std::vector<double> ms;
  std::size_t evaluated = 0, created = 0, chars = 0, rejected = 0;
  for (auto _ : state) {
    const int64_t started = ct::now_ms();
    core_miner::miner::MineContext ctx;
    ctx.db_path = path;
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    rv::RunSetup setup;
    setup.now = started;
    setup.days = kDays;
    setup.max_cases = 6;
    setup.trigger = "manual";
    setup.time_id = "afternoon";
    setup.weather_id = "mist";
    setup.kind = core_miner::provider::ProviderKind::ClaudeCli;
    ms.push_back(qm_bench::time_ms([&] {
      auto reviewed = rv::gather_and_review(ctx, setup, &instant_review);
      check(reviewed.has_value(), reviewed ? "" : reviewed.error().message());
      auto answer = rv::save_and_answer(path.string(), setup, *reviewed);
      check(answer.has_value(), answer ? "" : answer.error().message());
      evaluated = reviewed->evaluated;
      chars = reviewed->transcript_chars;
      rejected = reviewed->rejections.size();
      created = (*answer)["created_count"].get<std::size_t>();
    }));
    // The next run finds the same candidates again.
    auto del = cleanup->connection().prepare("DELETE FROM review_jobs WHERE created_at >= ?1");
    check(del.has_value() && del->run(started).has_value(), "delete the run's reviews");
  }
  state.counters["evaluated"] = static_cast<double>(evaluated);
  state.counters["created"] = static_cast<double>(created);
  state.counters["rejected"] = static_cast<double>(rejected);
  state.counters["transcript_chars"] = static_cast<double>(chars);
  qm_bench::report_percentiles(state, std::move(ms));
}
BENCHMARK(BM_ReviewRunLocalWork)->Unit(benchmark::kMillisecond)->Iterations(qm_bench::env_int("QM_REVIEW_BENCH_ITERS", 10));

}  // namespace
BENCHMARK_MAIN();
