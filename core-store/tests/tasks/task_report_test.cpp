// The task report (subtasks, execution modes, representatives, cached review
// and its staleness) and the task evidence packet with its input hash.
#include <gtest/gtest.h>

#include "core_store/tasks/evidence.hpp"
#include "core_store/tasks/folders.hpp"
#include "core_store/tasks/packet.hpp"
#include "core_store/tasks/report.hpp"
#include "store_fixture.hpp"

namespace {

using namespace store_test;
namespace tk = core_store::tasks;

// Builds a one-minute session in a fixed folder, so all sessions made here belong to one task. The
// outcome is unresolved for "failed" and smooth for any other label, "recovered" included; a test
// that needs another outcome sets it afterwards.
ct::SessionRecord task_session(const std::string& id, const std::string& label, int64_t ended) {
  auto s = session(id);
  s.directory = "/work/proj-alpha";
  s.verdict_label = label;
  s.verdict_source = "rule";
  s.started_at_ms = ended - 60'000;
  s.ended_at_ms = ended;
  s.triage_bucket = ct::TriageBucket::candidate;
  s.outcome = label == "failed" ? ct::SessionOutcome::unresolved : ct::SessionOutcome::smooth;
  return s;
}

TEST(TaskReportRules, ExecutionModes) {
  struct Case {
    std::string label;
    int64_t turns, corrections, interrupts, agent_errors;
    ct::SessionOutcome outcome;
    tk::SubtaskExecutionMode want;
  };
  using M = tk::SubtaskExecutionMode;
  // The rows pin down which signal wins. An unresolved outcome overrides a smooth label, and one
  // interrupt turns three smooth turns into human_iterated. One agent error keeps three smooth
  // turns from being multi_turn_smooth, and the result falls back to one_shot.
  const std::vector<Case> cases = {
      {"smooth", 1, 0, 0, 0, ct::SessionOutcome::smooth, M::one_shot},
      {"smooth", 3, 0, 0, 0, ct::SessionOutcome::smooth, M::multi_turn_smooth},
      {"smooth", 3, 0, 0, 1, ct::SessionOutcome::smooth, M::one_shot},
      {"smooth", 3, 0, 1, 0, ct::SessionOutcome::smooth, M::human_iterated},
      {"recovered", 1, 0, 0, 0, ct::SessionOutcome::recovered, M::error_recovered},
      {"failed", 1, 0, 0, 0, ct::SessionOutcome::unresolved, M::unresolved},
      {"smooth", 1, 0, 0, 0, ct::SessionOutcome::unresolved, M::unresolved},
  };
  for (const auto& c : cases) {
    auto s = task_session("x", c.label, 5000);
    s.turn_count = c.turns;
    s.user_correction_count = c.corrections;
    s.user_interrupt_count = c.interrupts;
    s.agent_error_count = c.agent_errors;
    s.outcome = c.outcome;
    EXPECT_EQ(tk::subtask_execution_mode(s), c.want) << c.label << " " << c.turns;
  }
  EXPECT_EQ(tk::reported_verdict_source("llm"), "llm");
  EXPECT_EQ(tk::reported_verdict_source("human"), "human");
  // A source that merely starts with "llm" is not accepted as "llm"; it is reported as "rule".
  EXPECT_EQ(tk::reported_verdict_source("llm-v2"), "rule");
}

TEST(TaskReportRules, PacketSelection) {
  std::vector<ct::SessionRecord> ss;
  int64_t t = 100'000;
  // `t--` makes each session end one millisecond before the one added ahead of it, so the vector
  // runs from newest to oldest across all three labels.
  for (int i = 0; i < 8; ++i) ss.push_back(task_session("f" + std::to_string(i), "failed", t--));
  ss.push_back(task_session("r0", "recovered", t--));
  for (int i = 0; i < 10; ++i) ss.push_back(task_session("s" + std::to_string(i), "smooth", t--));
  ss[6].verdict_source = "human";  // an older failed one with a human verdict comes first
  std::vector<std::string> ids;
  for (const auto* s : tk::select_packet_sessions(ss)) ids.push_back(s->session_id);
  // Eight of the 19 sessions are chosen: the recovered one, five failed and two smooth. Among the
  // failed, f6 moves to the front for its human verdict and the newest four follow, so f4, f5 and
  // f7 are left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"r0", "f6", "f0", "f1", "f2", "f3", "s0", "s1"}));

  std::vector<ct::SessionRecord> unknown;
  for (int i = 0; i < 6; ++i) unknown.push_back(task_session("u" + std::to_string(i), "ongoing", t--));
  ids.clear();
  for (const auto* s : tk::select_packet_sessions(unknown)) ids.push_back(s->session_id);
  // When no session has a verdict that counts, the packet is not empty: it takes the newest four
  // of the six.
  EXPECT_EQ(ids, (std::vector<std::string>{"u0", "u1", "u2", "u3"}));
}

class TaskReportStore : public ::testing::Test {
 protected:
  // Members are initialised in this order: the path needs the directory and the store needs the
  // path.
  TempDir dir;
  fs::path file = dir / "engine.sqlite3";
  Store store = open_ok(file);
  int64_t now = ct::now_ms();

  // An ASSERT inside a helper returns from the helper alone. A failed write is therefore reported
  // here, while the calling test runs on.
  void put(const std::vector<ct::SessionRecord>& ss, const std::vector<ct::EventCore>& ev = {}) {
    auto r = store.upsert_ingest_batch({}, ss, ev, {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // Derives the id from a session in the same folder instead of spelling it out, so the tests
  // follow any change in how folder ids are formed. The label and time passed here are just
  // fillers.
  std::string task_id() { return tk::text::derive_task_folder(task_session("x", "smooth", 1)).folder_id; }
};

TEST_F(TaskReportStore, MissingTasksGiveNoReport) {
  auto none = store.task_report("ai-card:gone", 30);
  // Two layers: the outer value says the lookup ran without error, the inner one whether there is
  // a report. An unknown task is an empty result, not an error.
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->has_value());
  // Only a session in the previous window: no report.
  put({task_session("old", "smooth", now - 40LL * 86'400'000)});
  auto prev = store.task_report(task_id(), 30);
  ASSERT_TRUE(prev.has_value());
  EXPECT_FALSE(prev->has_value());
}

TEST_F(TaskReportStore, SubtasksTurningPointsAndDurations) {
  auto two_hours = task_session("a", "smooth", now - 1000);
  // No active duration is set, so the span has to supply it. Two hours is still accepted, giving
  // 7200 seconds for both durations.
  two_hours.started_at_ms = two_hours.ended_at_ms - 7'200'000;
  two_hours.turn_count = 3;
  two_hours.verdict_source = "llm-x";
  auto five_hours = task_session("b", "smooth", now - 2000);
  // Five hours is too long to be trusted as working time: the duration stays unset and the active
  // time is 0.
  five_hours.started_at_ms = five_hours.ended_at_ms - 18'000'000;
  auto failed = task_session("c", "failed", now - 3000);
  failed.clean_goal = "把导出按钮修好";
  auto sub = task_session("d", "smooth", now - 4000);
  sub.session_kind = "exec";  // not counted: excluded
  auto e1 = event("c", 1, ct::EventKind::user);
  e1.short_summary = "把导出按钮修好";
  auto e2 = event("c", 2, ct::EventKind::assistant);
  e2.short_summary = "我把按钮的点击事件重新绑定到了导出函数上。";
  auto e3 = event("c", 3, ct::EventKind::user);
  // The turning point is expected here, at the user's objection after the assistant's answer, and
  // not at the opening request in event 1.
  e3.short_summary = "不对，还是没有反应，你先看一下控制台里面的报错信息再改";
  put({two_hours, five_hours, failed, sub}, {e1, e2, e3});

  auto r = store.task_report(task_id(), 30);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const auto& rep = **r;
  EXPECT_EQ(rep.summary.excluded_non_interactive_count, 1u);
  ASSERT_EQ(rep.subtasks.size(), 3u);
  // Subtasks run from the latest end to the earliest: a, b, c end 1, 2 and 3 seconds before `now`.
  EXPECT_EQ(rep.subtasks[0].session_id, "a");
  EXPECT_EQ(rep.subtasks[0].duration_secs, 7200);
  EXPECT_EQ(rep.subtasks[0].active_duration_secs, 7200);
  // The stored source was "llm-x", so the report applies the same mapping as
  // reported_verdict_source.
  EXPECT_EQ(rep.subtasks[0].verdict_source, "rule");
  EXPECT_EQ(rep.subtasks[0].execution_mode, tk::SubtaskExecutionMode::multi_turn_smooth);
  EXPECT_FALSE(rep.subtasks[1].duration_secs);
  EXPECT_EQ(rep.subtasks[1].active_duration_secs, 0);
  EXPECT_EQ(rep.subtasks[2].execution_mode, tk::SubtaskExecutionMode::unresolved);
  ASSERT_TRUE(rep.subtasks[2].turning_point_quote);
  EXPECT_EQ(*rep.subtasks[2].turning_point_quote, "不对，还是没有反应，你先看一下控制台里面的报错信息再改");
  EXPECT_EQ(rep.subtasks[2].turning_point_event_seq, 3);
  // Of the three counted subtasks, the failed one is the sole representative; the two smooth ones
  // are not added to fill the list.
  ASSERT_EQ(rep.representative_sessions.size(), 1u);
  EXPECT_EQ(rep.representative_sessions[0].session_id, "c");
  EXPECT_EQ(rep.representative_sessions[0].short_id, "#c");
  EXPECT_FALSE(rep.subtasks[0].turning_point_quote);  // smooth sessions never get one
  EXPECT_FALSE(rep.cached_review);
  // The hash is present even though no review is cached, so a caller has a key under which to save
  // one.
  EXPECT_EQ(rep.review_input_hash.size(), 20u);
  const auto j = tk::to_json(rep);
  // No pair: the key is left out; no measured duration: null; no turning
  // point: its three keys are left out (31 keys).
  EXPECT_FALSE(j.contains("contrast_pair"));
  EXPECT_FALSE(j.contains("cached_review"));
  EXPECT_EQ(j["subtasks"][1]["duration_secs"], nullptr);
  EXPECT_EQ(j["subtasks"][0].size(), 31u);
  EXPECT_FALSE(j["subtasks"][0].contains("turning_point_quote"));
  // The 31 keys of a plain subtask plus the three for the turning point.
  EXPECT_EQ(j["subtasks"][2].size(), 34u);
}

TEST_F(TaskReportStore, CachedReviewGoesStaleAndPacketHashIsStable) {
  auto a = task_session("a", "failed", now - 1000);
  a.clean_goal = "fix the login of alice@example.com in /home/alice/app";
  put({a, task_session("b", "smooth", now - 2000)});
  const std::string id = task_id();

  auto p1 = store.build_task_evidence_packet(id, 30);
  // Built twice from unchanged data, the packet must hash the same. Anything that differs between
  // calls, such as the time of building, would make every cached review look stale.
  auto p2 = store.build_task_evidence_packet(id, 30);
  ASSERT_TRUE(p1.has_value() && p2.has_value()) << p1.error().message();
  ASSERT_TRUE(p1->has_value());
  EXPECT_EQ((*p1)->input_hash, (*p2)->input_hash);
  EXPECT_EQ((*p1)->input_hash.size(), 20u);
  ASSERT_EQ((*p1)->sessions.size(), 2u);
  // The raw goal holds an email address and a home path; neither may reach the packet's text.
  EXPECT_EQ((*p1)->sessions[0].goal.find("alice@example.com"), std::string::npos);
  EXPECT_EQ((*p1)->sessions[0].goal.find("/home/alice"), std::string::npos);

  // A review cached under the current hash is fresh.
  tk::EvidenceTaskReview review;
  review.task_id = id;
  review.input_hash = (*p1)->input_hash;
  review.provider = "offline_heuristic";
  // The hash passed here is the packet's own, which is what ties the saved review to the present
  // state of the task.
  ASSERT_TRUE(store.save_task_review_cache(id, review.input_hash, "offline_heuristic", tk::to_json_text(review)));
  auto r = store.task_report(id, 30);
  ASSERT_TRUE(r.has_value() && r->has_value());
  ASSERT_TRUE((*r)->cached_review);
  EXPECT_TRUE((*r)->cached_review->cached);
  EXPECT_FALSE((*r)->cached_review->stale);
  // The report and the packet builder must arrive at the same hash, since the staleness check
  // compares the report's value with the one saved from the packet.
  EXPECT_EQ((*r)->review_input_hash, (*p1)->input_hash);

  // One changed session: another hash, and the cached review is stale.
  ASSERT_TRUE(store.set_human_verdict("b", "failed", std::nullopt));
  auto p3 = store.build_task_evidence_packet(id, 30);
  ASSERT_TRUE(p3.has_value() && p3->has_value());
  // The session set is the same, but b went from smooth to failed, so verdicts are part of what is
  // hashed.
  EXPECT_NE((*p3)->input_hash, (*p1)->input_hash);
  r = store.task_report(id, 30);
  ASSERT_TRUE(r.has_value() && r->has_value());
  // A stale review is still returned, with the flag set, so the reader can see it and judge its
  // age.
  ASSERT_TRUE((*r)->cached_review);
  EXPECT_TRUE((*r)->cached_review->stale);

  // A corrupt cached review: the report still comes, without it.
  ASSERT_TRUE(store.save_task_review_cache(id, "h", "p", "{not json"));
  r = store.task_report(id, 30);
  ASSERT_TRUE(r.has_value() && r->has_value());
  // The good review saved earlier for this task does not come back in place of the unreadable one.
  EXPECT_FALSE((*r)->cached_review);
}

TEST_F(TaskReportStore, AiCardTask) {
  put({task_session("a", "smooth", now - 1000), task_session("b", "failed", now - 2000)});
  std::vector<tk::AiTaskCardRecord> cards(1);
  cards[0].card_id = "ai-card:one";
  cards[0].title = "导出功能";
  cards[0].summary = "修导出";
  cards[0].role_id = "debug-ops";
  cards[0].status = "active";
  // The repeated "a" and the id without a session are both dropped, which leaves the two subtasks
  // expected below.
  cards[0].session_ids = {"a", "b", "a", "missing"};
  cards[0].provider = "offline_heuristic";
  ASSERT_TRUE(store.save_ai_task_cards(cards));
  auto r = store.task_report(cards[0].card_id, 30);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->summary.task_name, "导出功能");
  EXPECT_TRUE((*r)->summary.is_ai_card);
  EXPECT_EQ((*r)->summary.role_title, "工程构建与排错");
  EXPECT_EQ((*r)->subtasks.size(), 2u);
}

}  // namespace

namespace {

TEST_F(TaskReportStore, ContrastPairAndCachedCardStatuses) {
  // Codex: a rough session (8 messages, 2 interrupts) and a smooth one (4).
  auto rough = task_session("rough", "failed", now - 1000);
  rough.turn_count = 8;
  rough.user_interrupt_count = 2;
  auto calm = task_session("calm", "smooth", now - 2000);
  calm.turn_count = 4;
  put({rough, calm, task_session("tiny", "smooth", now - 3000)});
  const std::string id = task_id();
  ct::PlaybookCard lesson;
  lesson.card_id = "pb-1";
  lesson.status = ct::CardStatus::confirmed;
  lesson.body = {"先看控制台", "when", "do", "avoid", "not"};
  // The hash is taken from the body, so the body has to be filled in first.
  lesson.content_hash = lesson.body.content_hash();
  lesson.evidence_count = 1;
  ASSERT_TRUE(store.upsert_playbook_scoped(lesson, "", {{"pb-1", "rough", "rough@100", 1, "q"}}));
  tk::EvidenceTaskReview review;
  review.task_id = id;
  review.input_hash = "h";
  // The first title, with the texts below, repeats the five texts of the confirmed lesson; the
  // second title belongs to no stored card.
  for (const std::string title : {"先看控制台", "没存过"}) {
    tk::EvidenceCandidateCard c;
    c.title = title;
    c.when_to_use = "when";
    c.do_this = "do";
    c.avoid = "avoid";
    c.dont_use_when = "not";
    // A saved status can be out of date. This text must be replaced when the report looks up the
    // stored cards again.
    c.saved = "stale text";
    review.candidate_cards.push_back(c);
  }
  // The hash "h" cannot equal the task's 20-character hash, so this review is stale, and the
  // statuses of its candidates are refreshed all the same.
  ASSERT_TRUE(store.save_task_review_cache(id, "h", "p", tk::to_json_text(review)));

  auto r = store.task_report(id, 30);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const auto& rep = **r;
  ASSERT_TRUE(rep.contrast_pair);
  EXPECT_EQ((*rep.contrast_pair)["bad"]["session_id"], "rough");
  // Two smooth sessions are on offer. The four-turn one is chosen as the counterpart, not "tiny",
  // which has no turn count set here.
  EXPECT_EQ((*rep.contrast_pair)["good"]["session_id"], "calm");
  EXPECT_NE((*rep.contrast_pair)["subtitle"].get<std::string>().find(rep.summary.task_name), std::string::npos);
  ASSERT_TRUE(rep.cached_review);
  ASSERT_EQ(rep.cached_review->candidate_cards.size(), 2u);
  EXPECT_EQ(rep.cached_review->candidate_cards[0].saved, "confirmed");
  EXPECT_EQ(rep.cached_review->candidate_cards[1].saved, "");

  // Below the thresholds (the rough one with 5 messages): no pair.
  auto c = raw(file);
  // The two interrupts stay, and the calm session is unchanged, so the drop from 8 to 5 turns
  // alone removes the pair.
  exec(c, "UPDATE sessions SET turn_count = 5 WHERE session_id = 'rough'");
  r = store.task_report(id, 30);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_FALSE((*r)->contrast_pair);
}

}  // namespace
