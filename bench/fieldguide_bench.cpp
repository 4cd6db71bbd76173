// Field-guide review mining on the store corpus (50,000 sessions of 100
// events): collecting the review candidates of a 30-day window (the 60
// pooled sessions, the events and transcripts of their threads at the
// default budget of 120,000 characters, each raw record read from the
// session's own log file), and checking one full one-shot answer (every
// claim with its citations, a decision and three open goals) against a
// candidate's evidence and against a transcript of the whole budget.
//
// The corpus is not changed: the sessions of the window are pointed at
// generated log files inside a transaction that is rolled back at exit.
// QM_FG_BENCH_ITERS sets the number of collections (40). Prints p50 / p99.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core_miner/fieldguide_seed/catalog.hpp"
#include "core_miner/fieldguide_seed/validate.hpp"
#include "core_miner/review_engine/candidates.hpp"
#include "core_model/unicode.hpp"
#include "spawn_timing.hpp"
#include "store_corpus.hpp"

namespace {

namespace fs = std::filesystem;
namespace ct = core_model::types;
namespace fg = core_store::fieldguide;
namespace seed = core_miner::fieldguide_seed;
namespace re = core_miner::review_engine;

constexpr int64_t kDays = 30;
constexpr uint64_t kMaxCases = 12;
constexpr std::size_t kLineBytes = 400;  // the corpus's events are 400-byte ranges

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fieldguide bench: %s\n", what);
    std::abort();
  }
}

// One 400-byte line of a log for event `k` (kinds cycle user, assistant,
// tool call, tool result as in the corpus).
std::string log_line(int k) {
  std::string line;
  switch (k % 4) {
    case 0:
      line = fmt::format(R"({{"type":"user","message":{{"content":"请帮我修复这个项目里登录页面的按钮样式，第 {} 轮，不对的地方再看看"}}}})", k);
      break;
    case 1:
      line = fmt::format(R"({{"type":"assistant","message":{{"content":[{{"type":"text","text":"已经修改了样式文件并跑通了测试 {}"}},)"
                         R"({{"type":"tool_use","name":"Edit","input":{{"file_path":"/Users/me/src/app/file{}.ts"}}}}]}}}})",
                         k, k % 7);
      break;
    case 2:
      line = fmt::format(R"({{"type":"assistant","message":{{"content":[{{"type":"tool_use","name":"Bash","input":{{"command":"npm test -- file{}"}}}}]}}}})",
                         k % 7);
      break;
    default:
      line = fmt::format(R"({{"type":"user","message":{{"content":[{{"type":"tool_result","content":"PASS src/app/file{}.test.ts\nTests: 3 passed\nExit code: 0"}}]}}}})",
                         k % 7);
  }
  check(line.size() < kLineBytes, "log line too long");
  line.resize(kLineBytes - 1, ' ');
  line += '\n';
  return line;
}

struct Fixture {
  core_store::Store store;
  fs::path logs;
  int64_t now = ct::now_ms();
  std::vector<re::ReviewCandidate> candidates;

  Fixture() : store(qm_bench::open_store_corpus()), logs(qm_bench::make_temp_dir("qm-fieldguide-bench")) {
    check(store.connection().exec("BEGIN").has_value(), "begin");
    auto st = store.connection().prepare(
        "UPDATE sessions SET source_path = ?1 || replace(session_id, ':', '_') || '.jsonl' WHERE ended_at_ms >= ?2");
    check(st.has_value(), "prepare");
    check(st->run(logs.string() + "/", now - kDays * 86'400'000).has_value(), "point the window at the logs");
    // The sessions a collection reads, found once; then their logs.
    candidates = collect();
    std::set<std::string> sessions;
    for (const auto& c : candidates)
      for (const auto& e : c.matter.evidence)
        if (!e.session_id.empty()) sessions.insert(e.session_id);
    std::string text;
    for (int k = 0; k < 100; ++k) text += log_line(k);
    for (std::string id : sessions) {
      std::replace(id.begin(), id.end(), ':', '_');
      std::ofstream(logs / (id + ".jsonl"), std::ios::binary) << text;
    }
    candidates = collect();
  }
  ~Fixture() {
    (void)store.connection().exec("ROLLBACK");
    std::error_code ec;
    fs::remove_all(logs, ec);
  }

  std::vector<re::ReviewCandidate> collect() {
    auto r = re::collect_review_candidates(store, {}, kDays, kMaxCases, now);
    check(r.has_value(), "collect");
    return std::move(*r);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CollectReviewCandidates(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> ms;
  std::size_t found = 0, chars = 0, sessions = 0, from_logs = 0;
  for (auto _ : state) {
    std::vector<re::ReviewCandidate> c;
    ms.push_back(qm_bench::time_ms([&] { c = f.collect(); }));
    found = c.size();
    chars = 0;
    sessions = 0;
    from_logs = 0;
    for (const auto& x : c) {
      chars += x.matter.transcript_chars;
      sessions += x.matter.session_count;
      // Test results read from the logs (the stored summaries say "exit code 0").
      for (const auto& e : x.matter.evidence) from_logs += e.text.find("PASS src/app") != std::string::npos;
    }
  }
  state.counters["candidates"] = static_cast<double>(found);
  state.counters["sessions"] = static_cast<double>(sessions);
  state.counters["transcript_chars"] = static_cast<double>(chars);
  state.counters["items_from_logs"] = static_cast<double>(from_logs);
  qm_bench::report_percentiles(state, std::move(ms));
}
BENCHMARK(BM_CollectReviewCandidates)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(qm_bench::env_int("QM_FG_BENCH_ITERS", 40));

// A full answer for `evidence`: four citations per claim where the evidence
// has them, a decision on the first user line and three open goals.
std::string full_answer(const std::vector<fg::ReviewEvidence>& evidence) {
  std::vector<std::string> users, passed, tools;
  for (std::size_t i = 0; i < evidence.size(); ++i) {
    const std::string id = fmt::format("E{}", i + 1);
    if (evidence[i].role == fg::ReviewRole::user) users.push_back(id);
    if (evidence[i].role == fg::ReviewRole::passed) passed.push_back(id);
    if (evidence[i].role == fg::ReviewRole::tool) tools.push_back(id);
  }
  check(users.size() >= 4 && passed.size() >= 4 && tools.size() >= 4, "evidence of every kind");
  const auto take = [](const std::vector<std::string>& ids, std::size_t from) {
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = from; i < from + 4 && i < ids.size(); ++i) out.push_back(ids[i]);
    return out;
  };
  nlohmann::json goals = nlohmann::json::array();
  for (int i = 0; i < 3; ++i) goals.push_back({{"text", "窄屏下按钮仍待用户确认"}, {"source", users[i + 1]}});
  const nlohmann::json answer = {
      {"worth_reviewing", true},
      {"skip_reason", ""},
      {"case",
       {{"task_title", "修复登录页面的按钮样式"},
        {"decision", {{"text", "用户指出颜色不对后改查样式来源"}, {"source", users[0]}}},
        {"open_goals", goals},
        {"did_well", "按失败的测试逐个改对样式文件"},
        {"did_wrong", "用户说颜色不对前没有对照设计稿"},
        {"rule_summary", "改按钮样式前先对照设计稿并跑通样式测试"},
        {"slots", {{"when", "改按钮颜色"}, {"do", "先对照设计稿再改 css"}, {"avoid", "凭感觉调颜色"}, {"except", "临时调试"}}},
        {"outcome", "success"},
        {"result", "样式测试全部通过"},
        {"refs", {{"result", take(passed, 0)}, {"did_well", take(tools, 0)}, {"did_wrong", take(users, 0)},
                  {"rule", take(users, 0)}}},
        {"target_skill", "前端样式"},
        {"skill_diff", "改样式前先对照设计稿"}}},
      {"specimen_flavor", {{"species_bio", "一只眼斑瓢虫停在花坡"}, {"encounter_caption", "记下这次修复"}}}};
  return answer.dump();
}

void validate_bench(benchmark::State& state, const re::ReviewMatter& matter) {
  const auto species = *seed::get_species_seed("ladybug");
  const std::string answer = full_answer(matter.evidence);
  std::vector<double> ms;
  for (auto _ : state) {
    bool accepted = false;
    ms.push_back(qm_bench::time_ms([&] {
      auto v = seed::parse_and_validate_one_shot_llm_output(answer, matter, species, 8.3);
      accepted = v && std::holds_alternative<seed::Accepted>(*v);
    }));
    check(accepted, "the full answer is accepted");
  }
  state.counters["evidence_items"] = static_cast<double>(matter.evidence.size());
  state.counters["transcript_chars"] = static_cast<double>(matter.transcript_chars);
  qm_bench::report_percentiles(state, std::move(ms));
}

void BM_ValidateFullAnswer(benchmark::State& state) {
  const auto& cands = fixture().candidates;
  check(!cands.empty(), "candidates");
  const auto biggest = std::max_element(cands.begin(), cands.end(), [](const auto& a, const auto& b) {
    return a.matter.transcript_chars < b.matter.transcript_chars;
  });
  validate_bench(state, biggest->matter);
}
BENCHMARK(BM_ValidateFullAnswer)->Unit(benchmark::kMillisecond)->Iterations(200);

// A transcript that fills the whole default budget of 120,000 characters.
void BM_ValidateFullAnswerFullBudget(benchmark::State& state) {
  re::ReviewMatter m;
  m.directory = "/Users/me/src/proj-001";
  m.task_title = "修复登录页面的按钮样式";
  m.biome = "meadow";
  m.session_count = 1;
  m.turn_count = 30;
  static const fg::ReviewRole kRoles[] = {fg::ReviewRole::user, fg::ReviewRole::assistant, fg::ReviewRole::tool,
                                          fg::ReviewRole::passed};
  for (int i = 0; m.transcript_chars < 120'000; ++i) {
    fg::ReviewEvidence e;
    e.session_id = "codex:bench-000001";
    e.event_id = fmt::format("codex:bench-000001@{}", i);
    e.event_seq = i;
    e.ts_ms = 1000 * i;
    e.role = kRoles[i % 4];
    for (int k = 0; k < 12; ++k) e.text += fmt::format("第 {} 行的样式改动和测试结果 ", i);
    m.transcript_chars += core_model::unicode::char_count(e.text);
    m.evidence.push_back(std::move(e));
  }
  validate_bench(state, m);
}
BENCHMARK(BM_ValidateFullAnswerFullBudget)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
