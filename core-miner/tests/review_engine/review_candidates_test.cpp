// Review candidates over a seeded store: who is eligible, the ranking with
// the cued sessions first and one smooth session moved up, threads of one
// organised task, the signal check, the parent task's background, titles and
// references, and the input hash that keeps a reviewed thread from coming
// back until it changes.
#include <core_miner/review_engine/candidates.hpp>
#include <core_model/unicode.hpp>
#include <core_store/tasks/evidence.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include "fieldguide_fixture.hpp"

namespace {

namespace re = core_miner::review_engine;
namespace fg = core_store::fieldguide;
namespace ct = core_model::types;
using qm_test::fg_event;
using qm_test::fg_session;

// Every collect() call passes this fixed time instead of the clock, so the three-day window, the
// dates in session references and the input hashes come out the same on each run.
constexpr int64_t kNow = 1'767'225'600'000 + 10 * 86'400'000;  // 2026-01-11 00:00 UTC
constexpr int64_t kHour = 3'600'000;

// A session that ended `hours_ago` before now with a user request and an
// assistant answer.
struct Seed {
  std::vector<ct::SessionRecord> sessions;
  std::vector<ct::EventCore> events;
  // End times are worked out from this field at the moment add() is called, so a test that needs
  // another base time must set it before the first add().
  int64_t now = kNow;

  // Tests hold references to the sessions while they add more.
  Seed() { sessions.reserve(32); }

  // The returned reference points into `sessions` and stays valid only while the vector keeps
  // within the 32 places reserved by the constructor. The two events are built here, before the
  // caller edits the record, so a later change to the session, such as a new start time, does not
  // reach them.
  ct::SessionRecord& add(const std::string& id, int64_t hours_ago) {
    sessions.push_back(fg_session(id, now - hours_ago * kHour));
    auto& s = sessions.back();
    events.push_back(fg_event(s, 1, ct::EventKind::user, "请修复 " + id));
    events.push_back(fg_event(s, 2, ct::EventKind::assistant, "已修复 " + id));
    return s;
  }
};

// Builds a cue with only the three fields these tests depend on: which session it names and when
// it was copied. The other fields keep their defaults.
fg::WhipCue cue(std::string id, std::string session, int64_t copied_at) {
  fg::WhipCue c;
  c.cue_id = std::move(id);
  c.session_id = std::move(session);
  c.copied_at = copied_at;
  return c;
}

// Reduces candidates to their session ids in ranking order, so one comparison checks both who was
// chosen and where each one stands.
std::vector<std::string> anchors(const std::vector<re::ReviewCandidate>& cands) {
  std::vector<std::string> out;
  for (const auto& c : cands) out.push_back(c.matter.session_id);
  return out;
}

// Opens a store for this call and collects at the fixed time. On failure it records a test failure
// and returns an empty list instead of reading the missing value, so callers that index into the
// result should check its size first.
std::vector<re::ReviewCandidate> collect(qm_test::FieldGuideBench& bench, const std::vector<fg::WhipCue>& cues = {},
                                         int64_t days = 3, uint64_t max_cases = 12) {
  auto store = bench.store();
  auto r = re::collect_review_candidates(store, cues, days, max_cases, kNow);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? std::move(*r) : std::vector<re::ReviewCandidate>{};
}

// Each session differs from the plain one in the trait that places it or rules it out, and the end
// times are spread so that ties within a rank show their order. Ranked without the smooth move,
// the list would read cued, recovered, corrected, child-run, errors, other, smooth, because smooth
// has the oldest end among the sessions with no other signal.
TEST(ReviewCandidates, EligibilityRankingAndTheSmoothExample) {
  qm_test::FieldGuideBench bench;
  Seed seed;
  seed.add("cued", 9);
  seed.add("corrected", 8).user_correction_count = 1;
  seed.add("recovered", 7).verdict_label = "recovered";
  seed.add("errors", 6).error_count = 1;
  seed.add("other", 5);
  seed.add("smooth", 10).verdict_label = "smooth";
  seed.add("old", 24 * 5);  // outside the three-day window
  // Ended an hour ago, so it is well inside the window. It is the goal text, not its age, that
  // keeps it out of the expected list.
  seed.add("analysis", 1).clean_goal = "[automated] Quillmere\n只分析";
  auto& sub = seed.add("sub", 1);
  sub.is_subagent = true;
  // Automated and without a parent, so it is not eligible. The next session is automated too but
  // names a parent, and that alone lets it in.
  auto& automated = seed.add("automated", 1);
  automated.session_kind = "automated";
  auto& child = seed.add("child-run", 2);
  child.session_kind = "automated";
  // No session with this id is stored, so eligibility rests on the parent id being set and not on
  // the parent being found.
  child.parent_session_id = "nobody";
  child.error_count = 2;
  bench.add(seed.sessions, seed.events);
  {
    // A session whose row says it has no events.
    auto s = fg_session("empty", kNow - kHour);
    // The session is recent and otherwise ordinary. The zero count makes it ineligible, and no
    // events are added, to match the row.
    s.event_count = 0;
    bench.add({s}, {});
  }
  // Both cues name eligible sessions, but the window is three days. The first was copied one hour
  // ago and counts; the second was copied four days ago, so "other" gets no cue id and stays in
  // the last rank.
  const std::vector<fg::WhipCue> cues = {cue("c1", "cued", kNow - kHour), cue("c-old", "other", kNow - 4 * 86'400'000)};
  const auto cands = collect(bench, cues);
  // Cued first; then corrections and recoveries; the smooth session moved to
  // index 2; then errors; then the rest. Newest end first within a rank.
  EXPECT_EQ(anchors(cands),
            (std::vector<std::string>{"cued", "recovered", "smooth", "corrected", "child-run", "errors", "other"}));
  // Only the cue inside the window is attached to its candidate, and a candidate with a cue is
  // also flagged as coming from one.
  EXPECT_EQ(cands[0].whip_cue_ids, std::vector<std::string>{"c1"});
  EXPECT_TRUE(cands[0].from_whip);
  EXPECT_TRUE(cands.back().whip_cue_ids.empty());  // its cue was copied before the window

  // A cap of 0 still yields one candidate, the first in the ranking. A cap of 2 yields exactly
  // two.
  EXPECT_EQ(anchors(collect(bench, cues, 3, 0)), std::vector<std::string>{"cued"});
  EXPECT_EQ(collect(bench, cues, 3, 2).size(), 2u);
  // A cue makes a sub-agent session eligible.
  const auto with_sub = collect(bench, {cue("c2", "sub", kNow - kHour)});
  // The same session was left out above as a sub-agent. With the cue it is not merely let in but
  // placed first, ahead of sessions with corrections or errors.
  EXPECT_EQ(with_sub.front().matter.session_id, "sub");
}

// Four sessions walk through the title fallbacks: first the goal, then the folder name, then the
// session id. The same sessions cover the reference, the severity levels and the optional
// directory.
TEST(ReviewCandidates, MatterFieldsTitleReferenceSeverityAndBiome) {
  qm_test::FieldGuideBench bench;
  Seed seed;
  auto& a = seed.add("codex:abc-123def", 2);
  // The title is the first line of the goal with its outer spaces removed, so the second line must
  // not show up in it.
  a.clean_goal = "  修复 css 样式\n第二行  ";
  a.turn_count = 12;
  a.verdict_label = "smooth";
  auto& b = seed.add("会话-甲乙", 3);
  // A goal of spaces counts as no goal. With the directory gone as well, the title has only the
  // session id left to fall back on.
  b.clean_goal = "  ";
  b.directory.reset();
  b.error_count = 1;
  auto& c = seed.add("s-folder", 4);
  c.clean_goal = "";
  // The trailing slash must not produce an empty folder name: the title expected below is
  // "deploy-tools".
  c.directory = "/Users/me/src/deploy-tools/";
  auto& d = seed.add("abcdefghijklmnopqrstu", 5);
  d.clean_goal = "";
  d.directory.reset();
  bench.add(seed.sessions, seed.events);
  const auto cands = collect(bench);
  ASSERT_EQ(cands.size(), 4u);
  // Looking candidates up by id keeps the field checks free of the ranking order. The map holds
  // pointers into `cands`, so that vector must stay alive and unchanged while `by` is in use.
  std::map<std::string, const re::ReviewCandidate*> by;
  for (const auto& cand : cands) by[cand.matter.session_id] = &cand;

  const auto& ma = by.at("codex:abc-123def")->matter;
  EXPECT_EQ(ma.task_title, "修复 css 样式");
  // The date is followed by the last six characters of the id's short code. Separators are dropped
  // first: "codex:abc-123def" becomes "codexabc123def", whose tail is "123def".
  EXPECT_EQ(ma.session_ref, "01-10 #123def");
  EXPECT_EQ(ma.biome, "meadow");
  EXPECT_EQ(ma.agent, "claude-code");
  EXPECT_EQ(ma.turn_count, 12);
  EXPECT_EQ(ma.session_count, 1u);
  EXPECT_EQ(ma.evidence.size(), 2u);
  // The size is counted in characters, not bytes, which matters because the seeded texts hold
  // Chinese characters of three bytes each. Nothing is added for separators between the items.
  EXPECT_EQ(ma.transcript_chars, core_model::unicode::char_count(ma.evidence[0].text) +
                                     core_model::unicode::char_count(ma.evidence[1].text));
  EXPECT_EQ(by.at("codex:abc-123def")->severity, 3);  // more than 11 turns
  // The key carries the whole session id, including its own colon, unlike the shortened reference.
  EXPECT_EQ(by.at("codex:abc-123def")->fragment_key, "zivid:codex:abc-123def");

  const auto& mb = by.at("会话-甲乙")->matter;
  EXPECT_EQ(mb.task_title, "会话 会话-甲乙");
  // This id has no letters or digits in ASCII, so no short code is left after cleaning and the
  // word "live" stands in its place.
  EXPECT_EQ(mb.session_ref, "01-10 live");
  EXPECT_FALSE(mb.directory);
  EXPECT_EQ(by.at("会话-甲乙")->severity, 2);
  EXPECT_EQ(by.at("s-folder")->matter.task_title, "deploy-tools");
  EXPECT_EQ(by.at("s-folder")->matter.biome, "timber");
  EXPECT_EQ(by.at("s-folder")->severity, 1);
  // An id used as a title is cut to 16 characters, the ellipsis included: the 21-letter id keeps
  // "a" to "o", which is 15 letters, plus the mark.
  EXPECT_EQ(by.at("abcdefghijklmnopqrstu")->matter.task_title, "会话 abcdefghijklmno…");
  EXPECT_EQ(by.at("abcdefghijklmnopqrstu")->matter.session_ref, "01-10 #pqrstu");

  EXPECT_EQ(re::short_session_code("a-b_c.1"), "abc1");
  // The verdict "failed" gives 3 by itself, with every count at zero. Eleven turns is still below
  // the long-session limit, so with the two middle counts set the result is 2, and with them at
  // zero it is 1.
  EXPECT_EQ(re::review_severity(0, 0, 0, "failed"), 3);
  EXPECT_EQ(re::review_severity(11, 2, 2, "smooth"), 2);
  EXPECT_EQ(re::review_severity(11, 0, 0, "smooth"), 1);
}

// Sessions on one task card merge into a single candidate only when they also share a folder. Of
// the three on the card, two merge; the one in another folder stays a thread of its own, and so
// does the session without a card.
TEST(ReviewCandidates, ThreadsOfOneTaskCardInOneFolder) {
  qm_test::FieldGuideBench bench;
  Seed seed;
  // Start and end disagree on purpose: t-late ended last and t-early started first, so the test
  // can tell which member supplies the anchor and which supplies the key.
  seed.add("t-late", 1).started_at_ms = kNow - 2 * kHour;
  seed.add("t-early", 3).started_at_ms = kNow - 5 * kHour;
  seed.add("t-elsewhere", 2).directory = "/work/other";
  seed.add("alone", 4);  // same folder, no card
  bench.add(seed.sessions, seed.events);
  {
    auto store = bench.store();
    std::vector<core_store::tasks::AiTaskCardRecord> cards(1);
    cards[0].card_id = "card-1";
    cards[0].title = "登录改版\n细节";
    cards[0].status = "active";
    cards[0].session_ids = {"t-late", "t-early", "t-elsewhere"};
    ASSERT_TRUE(store.save_ai_task_cards(cards));
  }
  const auto cands = collect(bench);
  // The merged thread appears once, under the member that ended last, and is ranked by that end: 1
  // hour ago, before 2 and 4 hours.
  ASSERT_EQ(anchors(cands), (std::vector<std::string>{"t-late", "t-elsewhere", "alone"}));
  const auto& thread = cands[0];
  // Another session that joins the card later with a newer end would take over as anchor, while a
  // key built from the earliest start stays the same.
  EXPECT_EQ(thread.fragment_key, "zivid:t-early");  // the earliest start
  EXPECT_EQ(thread.matter.task_title, "登录改版");
  EXPECT_EQ(thread.matter.session_count, 2u);
  // The turns of the members are added up for the thread.
  EXPECT_EQ(thread.matter.turn_count, 2);
  // Two members, each with one header line and its two events: 2 × (1 + 2) = 6.
  ASSERT_EQ(thread.matter.evidence.size(), 6u);
  EXPECT_EQ(thread.matter.evidence[0].role, fg::ReviewRole::context);
  EXPECT_TRUE(thread.matter.evidence[0].text.starts_with("会话 1/2 · claude-code · ")) << thread.matter.evidence[0].text;
  // Members run in order of their start, so the evidence after the first header belongs to t-early
  // although t-late is the anchor.
  EXPECT_EQ(thread.matter.evidence[1].session_id, "t-early");
  EXPECT_EQ(cands[1].matter.session_count, 1u);
  EXPECT_EQ(cands[2].matter.task_title, "修复登录页面");
}

// The events are written by hand because add() would give each session an assistant answer. Both
// sessions here hold just a user message and an edit, so the wording of the user message decides.
TEST(ReviewCandidates, NoSignalNoCandidate) {
  qm_test::FieldGuideBench bench;
  Seed seed;
  auto& quiet = seed.sessions.emplace_back(fg_session("quiet", kNow - kHour));
  seed.events.push_back(fg_event(quiet, 1, ct::EventKind::user, "看看这个仓库"));
  seed.events.push_back(fg_event(quiet, 2, ct::EventKind::tool_call, "Edit a.ts"));
  auto& fixed = seed.sessions.emplace_back(fg_session("fixed", kNow - 2 * kHour));
  seed.events.push_back(fg_event(fixed, 1, ct::EventKind::user, "不对，不是这个文件"));  // a correction
  seed.events.push_back(fg_event(fixed, 2, ct::EventKind::tool_call, "Edit b.ts"));
  bench.add(seed.sessions, seed.events);
  EXPECT_EQ(anchors(collect(bench)), std::vector<std::string>{"fixed"});
}

// Covers evidence that comes from other sessions: what the user asked in a parent task, placed
// before a child's own events, and the results of a child task, woven into its parent.
TEST(ReviewCandidates, ParentTaskBackgroundAndChildResults) {
  qm_test::FieldGuideBench bench;
  Seed seed;
  auto& parent = seed.sessions.emplace_back(fg_session("parent", kNow - 40 * kHour));
  parent.started_at_ms = kNow - 50 * kHour;
  seed.events.push_back(fg_event(parent, 1, ct::EventKind::user, "先把 ops@example.com 的登录修好"));
  auto injected = fg_event(parent, 2, ct::EventKind::user, "自动注入的提示");
  // Injected prompts are not the user's words, so only the first parent message may reach the
  // background line.
  injected.user_origin = "injected";
  seed.events.push_back(injected);
  auto& child = seed.add("child", 45);
  child.session_kind = "automated";
  child.parent_session_id = "parent";
  child.error_count = 1;
  child.started_at_ms = parent.started_at_ms + 10 * kHour;  // after both parent events
  // An Antigravity session with a child task result inside its time window.
  auto& agy = seed.add("agy", 30);
  agy.agent_id = "antigravity";
  agy.started_at_ms = kNow - 31 * kHour;
  auto task = fg_session("agy-task", kNow - 30 * kHour);
  task.agent_id = "antigravity";
  // The task is a sub-agent session and not a thread of its own. Its result has to reach the
  // reader through the session it names as parent.
  task.is_subagent = true;
  task.turn_count = 0;
  task.parent_session_id = "agy";
  seed.sessions.push_back(task);
  auto result = fg_event(seed.sessions.back(), 5, ct::EventKind::tool_result, "子任务完成：登录测试通过");
  result.tool_name = "task-1";
  // That is 58.5 seconds before the session's end. The time decides the place: the event has
  // sequence number 5, yet it must come out between events 1 and 2 of "agy".
  result.ts_ms = kNow - 30 * kHour - 60'000 + 1500;  // between the two events of "agy"
  seed.events.push_back(result);
  bench.add(seed.sessions, seed.events);

  const auto cands = collect(bench);
  std::map<std::string, const re::ReviewCandidate*> by;
  for (const auto& c : cands) by[c.matter.session_id] = &c;
  // Checked before the at() calls below, which would throw on a missing id and hide which
  // expectation failed.
  ASSERT_TRUE(by.contains("child") && by.contains("agy"));
  const auto& ev = by.at("child")->matter.evidence;
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].role, fg::ReviewRole::context);
  // The prefix tells the reader not to take the parent's words as feedback on this session. The
  // address in the parent's message is replaced here as well.
  EXPECT_EQ(ev[0].text, "父任务背景（不可当成本会话的反馈） 先把 <EMAIL> 的登录修好");
  // With both ids empty, the background cannot be mistaken for an event of the child session.
  EXPECT_TRUE(ev[0].session_id.empty() && ev[0].event_id.empty());
  const auto& agy_ev = by.at("agy")->matter.evidence;
  // Two events of "agy" and the one task result.
  ASSERT_EQ(agy_ev.size(), 3u);
  EXPECT_EQ(agy_ev[1].session_id, "agy-task");
  EXPECT_TRUE(agy_ev[1].text.starts_with("子任务 · ")) << agy_ev[1].text;
  EXPECT_EQ(by.at("agy")->matter.session_count, 2u);
}

// A reviewed thread is recognised by its fragment key together with its input hash. The test first
// shows that the hash repeats for unchanged data, then stores it as handled, then changes the
// data.
TEST(ReviewCandidates, InputHashIsStableAndAReviewedThreadStaysAway) {
  qm_test::FieldGuideBench bench;
  Seed seed;
  seed.add("one", 1);
  seed.add("two", 2);
  bench.add(seed.sessions, seed.events);
  const auto first = collect(bench);
  const auto again = collect(bench);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].input_hash, again[0].input_hash);
  // The length of a SHA-256 digest in hex.
  EXPECT_EQ(first[0].input_hash.size(), 64u);
  EXPECT_NE(first[0].input_hash, first[1].input_hash);
  {
    auto store = bench.store();
    // The record must carry the same key, hash and policy the collection works with. A skipped job
    // is enough to keep the thread away; no finished review is needed.
    ASSERT_TRUE(store.record_skipped_review_job(first[0].fragment_key, first[0].input_hash, re::kReviewPolicy, "x"));
  }
  EXPECT_EQ(anchors(collect(bench)), std::vector<std::string>{"two"});
  // A changed verdict is a new input: the thread is offered again.
  seed.sessions[0].verdict_label = "failed";
  // Only the session row is written again; the events stay as they were. The new hash therefore
  // comes from the verdict alone, and the stored record no longer matches.
  bench.add({seed.sessions[0]}, {});
  const auto changed = collect(bench);
  ASSERT_EQ(anchors(changed), (std::vector<std::string>{"one", "two"}));
  EXPECT_NE(changed[0].input_hash, first[0].input_hash);
}

// Unlike collect(), run() is given neither a time nor a list of cues, so both must come from the
// clock and the store.
TEST(ReviewCandidates, RunReadsTheWaitingCuesOnItsOwnStore) {
  qm_test::FieldGuideBench bench;
  Seed seed;
  // Must come before the add() calls, which compute the end times from it. With the fixed date the
  // sessions would drift out of the three-day window.
  seed.now = ct::now_ms();  // `run` reads the clock
  seed.add("plain", 1);
  seed.add("nudged", 2);
  bench.add(seed.sessions, seed.events);
  {
    auto store = bench.store();
    ASSERT_TRUE(store.insert_whip_cue("nudged", 2, "快点交付"));
  }
  auto ctx = bench.context();
  auto r = re::run(ctx, 3, 3);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  // "plain" ended an hour later and would lead by recency, so first place for "nudged" shows that
  // the cue was read from the store.
  EXPECT_EQ((*r)[0].matter.session_id, "nudged");
  EXPECT_EQ((*r)[0].whip_cue_ids.size(), 1u);
  // The same context and data succeeded just above, so the cancel flag is the only reason for this
  // failure.
  ctx.cancel->store(true);
  EXPECT_FALSE(re::run(ctx, 3, 3));
}

}  // namespace
