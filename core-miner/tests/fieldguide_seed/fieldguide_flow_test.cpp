// One review the way a review run makes it, on a seeded store and the fake
// provider: the candidate, its roll, the one-shot prompt and the checked
// answer; and the outcomes of a failed call, an unreadable answer and the
// offline kind.
#include <core_miner/fieldguide_seed/roll.hpp>
#include <core_miner/fieldguide_seed/run.hpp>
#include <core_miner/review_engine/candidates.hpp>

#include <gtest/gtest.h>

#include "fieldguide_fixture.hpp"

namespace {

namespace seed = core_miner::fieldguide_seed;
namespace re = core_miner::review_engine;
namespace ct = core_model::types;
namespace fg = core_store::fieldguide;
using qm_test::fg_event;

// Prose comes before the JSON, so the reader has to find the object inside the reply. The
// species_bio is left empty on purpose to trigger the default text, and the refs name evidence E1
// to E4 but not E5.
constexpr std::string_view kAnswer = R"(好的，复盘如下：
{"worth_reviewing": true, "skip_reason": "",
 "case": {"task_title": "修复登录按钮", "decision": {"text": "看到测试失败后改查登录逻辑", "source": "E2"},
          "open_goals": [], "did_well": "改对登录逻辑", "did_wrong": "先改错了样式文件",
          "rule_summary": "改按钮前先跑失败的测试",
          "slots": {"when": "按钮失效", "do": "先跑失败测试再改", "avoid": "", "except": "纯样式问题"},
          "outcome": "recovered", "result": "登录测试通过",
          "refs": {"result": ["E4"], "did_well": ["E3"], "did_wrong": ["E2"], "rule": ["E1"]},
          "target_skill": "前端排错", "skill_diff": ""},
 "specimen_flavor": {"species_bio": "", "encounter_caption": "记下一次排错"}})";

class FieldGuideFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The end is one hour before now, so its hour of day changes with the time the test runs.
    auto s = qm_test::fg_session("codex:flow-1", ct::now_ms() - 3'600'000);
    s.event_count = 5;
    s.error_count = 1;
    std::vector<ct::EventCore> events = {fg_event(s, 1, ct::EventKind::user, "请修复登录按钮"),
                                         fg_event(s, 2, ct::EventKind::tool_result, "FAIL src/login.test.ts\nExit code: 1"),
                                         fg_event(s, 3, ct::EventKind::tool_call, "Edit login.ts"),
                                         fg_event(s, 4, ct::EventKind::tool_result, "PASS src/login.test.ts\nExit code: 0"),
                                         fg_event(s, 5, ct::EventKind::assistant, "已修复并跑通测试")};
    // Indexes are zero-based: 1 and 3 are the two tool results, with seq 2 and 4. They share a
    // tool name and differ in their summaries, one failing with exit code 1 and one passing with
    // 0.
    for (int i : {1, 3}) events[i].tool_name = "Bash";
    events[2].tool_name = "Edit";
    bench.add({s}, events);
    qm_test::write_file(bench.root / "answer.txt", std::string(kAnswer));
    // The variable holds a path, not the answer, so a test can change the next reply by rewriting
    // the file.
    bench.env.set("FAKE_REVIEW_ANSWER", bench.root / "answer.txt");
  }

  // Uses EXPECT because ASSERT needs a function returning void. On failure it hands back an empty
  // candidate, so the caller fails on its own checks instead of reading a missing element.
  re::ReviewCandidate candidate() {
    auto cands = re::run(bench.context(), 3, 3);
    EXPECT_TRUE(cands) << (cands ? "" : cands.error().message());
    EXPECT_EQ(cands ? cands->size() : 0u, 1u);
    return cands && !cands->empty() ? cands->front() : re::ReviewCandidate{};
  }

  qm_test::FieldGuideBench bench;
};

TEST_F(FieldGuideFlow, CandidateRollPromptAndAcceptedReview) {
  const auto cand = candidate();
  std::vector<fg::ReviewRole> roles;
  for (const auto& e : cand.matter.evidence) roles.push_back(e.role);
  using R = fg::ReviewRole;
  // The two tool results must be told apart as error and passed, while the call between them stays
  // a plain tool entry. The order is that of the events, which the E numbers in the answer rely
  // on.
  ASSERT_EQ(roles, (std::vector<R>{R::user, R::error, R::tool, R::passed, R::assistant}));
  // No keyword in the title or the folder: the hour of the session's end decides.
  EXPECT_TRUE(cand.matter.biome == "meadow" || cand.matter.biome == "creek") << cand.matter.biome;
  // The new variable hides the namespace alias only for plain uses of the name; lookup before "::"
  // ignores variables, so seed:: still works here and below. Time and weather are fixed literals,
  // and the roll on the next line must receive the same ones.
  const uint64_t seed = seed::encounter_seed(cand.fragment_key, cand.input_hash, "afternoon", "mist", 0);
  const auto roll = seed::roll_species_encounter(cand.matter.biome, cand.severity, "afternoon", "mist", {}, 0, seed);
  EXPECT_TRUE(roll.is_new_species);

  auto verdict = seed::run(bench.context(), cand.matter, roll.species, roll.size_val);
  ASSERT_TRUE(verdict) << verdict.error().message();
  // A verdict can also be a rejection or a skip, neither of which is an error, so a successful
  // result alone does not mean that the review was accepted. The message shows which of them came
  // back.
  ASSERT_TRUE(std::holds_alternative<seed::Accepted>(*verdict))
      << (std::holds_alternative<seed::Rejected>(*verdict) ? std::get<seed::Rejected>(*verdict).message : "skipped");
  const auto& review = std::get<seed::Accepted>(*verdict).review;
  std::vector<std::string> cited;
  for (const auto& e : review.facts.evidence) cited.push_back(e.event_id);
  // The list follows event order, not the order of the refs, where E4 comes first. E2 is cited
  // twice but listed once, and the uncited fifth event is left out.
  EXPECT_EQ(cited, (std::vector<std::string>{"codex:flow-1-e1", "codex:flow-1-e2", "codex:flow-1-e3", "codex:flow-1-e4"}));
  EXPECT_EQ(review.specimen_flavor.encounter_caption, "记下一次排错");
  // The empty bio in the answer was replaced by the default text, which opens with the Chinese
  // name of the species.
  EXPECT_TRUE(review.specimen_flavor.species_bio.starts_with(roll.species.zh_name));

  // The fake saw exactly the prompt the module builds.
  const auto prompts = bench.prompts();
  // One review makes exactly one call, with no second attempt.
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0], seed::build_one_shot_review_prompt(cand.matter, roll.species, roll.size_val).prompt_text);
}

TEST_F(FieldGuideFlow, FailedCallsUnreadableAnswersAndOffline) {
  const auto cand = candidate();
  const auto species = *seed::get_species_seed("ladybug");
  // The call itself succeeds here but the reply holds no JSON, so the error kind must be Json and
  // not Provider.
  qm_test::write_file(bench.root / "answer.txt", "我觉得这次还不错。");
  auto unreadable = seed::run(bench.context(), cand.matter, species, 8.0);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), core_miner::miner::MineError::Kind::Json);

  // The unreadable answer file is still in place, so the Provider kind shows that a failed call is
  // reported as such and not as a parsing problem.
  bench.env.set("FAKE_FAIL", "1");
  auto failed = seed::run(bench.context(), cand.matter, species, 8.0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), core_miner::miner::MineError::Kind::Provider);

  // The earlier calls have already left prompts in the log, so the offline run is checked against
  // this count and not against zero.
  const auto before = bench.prompts().size();
  auto offline = seed::run(bench.context("offline_heuristic"), cand.matter, species, 8.0);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().provider()->kind(), core_miner::provider::ProviderError::Kind::Unavailable);
  EXPECT_EQ(bench.prompts().size(), before);  // nothing was sent
}

}  // namespace
