// Memory consolidation over a seeded store with the fake provider: the
// workspace and its view, the prompts and the summary check, the run with
// its lease and bounds, the schedule and the Markdown export.
#include <core_miner/memories/consolidate.hpp>
#include <core_miner/memories/prompts.hpp>
#include <core_miner/memories/schedule.hpp>
#include <core_miner/memories/workspace.hpp>

#include <gtest/gtest.h>

#include <thread>

#include "core_store/memories/rollouts.hpp"
#include "core_store/tasks/evidence.hpp"
#include "mine_fixture.hpp"

namespace {

namespace mem = core_miner::memories;
namespace ct = core_model::types;
using core_miner::provider::ProviderKind;
using qm_test::mine_session;

// A time far in the past, so sessions built on it count as settled. A test that needs an unsettled
// session has to start from the current time instead.
constexpr int64_t kBase = 1'700'000'000'000;  // 2023-11-14 UTC

// Session i gets the id `claude:s` plus 100 + i and a time i minutes after `kBase`, so a higher id
// is also a newer session. Of six sessions, s105 is the newest; the tests on order rely on this.
// `from` lets a caller continue the numbering.
std::vector<ct::SessionRecord> sessions(int n, int from = 0) {
  std::vector<ct::SessionRecord> out;
  for (int i = from; i < from + n; ++i)
    out.push_back(mine_session("claude:s" + std::to_string(100 + i), kBase + i * 60'000));
  return out;
}

// Loads the view as it is stored. A failure is recorded as a test failure and gives an empty
// overview, so the caller can go on without testing the result. An empty `task` means all
// sessions.
mem::Overview view(qm_test::MineBench& bench, std::string_view task = "") {
  auto store = bench.store();
  auto o = mem::overview(store, task);
  EXPECT_TRUE(o) << (o ? "" : o.error().message());
  return o ? std::move(*o) : mem::Overview{};
}

// An absent key and a failed read both give nullopt, so EXPECT_FALSE on the result means that no
// value could be read.
std::optional<std::string> meta(qm_test::MineBench& bench, std::string_view key) {
  auto store = bench.store();
  auto v = store.get_meta(key);
  return v ? *v : std::nullopt;
}

// Gives "(ok)" for a success, because calling error() on a result that holds a value is undefined.
// A comparison with an expected message then fails with readable text.
std::string error_text(const core_miner::miner::MineResult<mem::Overview>& r) {
  return r ? std::string("(ok)") : r.error().message();
}

TEST(MemoryWorkspace, IdentifiersAndRevisions) {
  // A token is "t" and the first 20 hex digits of the SHA-256 of the id, 21 characters for an id
  // of any length.
  EXPECT_EQ(mem::token("claude:s100"), "t" + ct::sha256_hex("claude:s100").substr(0, 20));
  EXPECT_EQ(mem::token("x").size(), 21u);
  auto s = mine_session("a", 123);
  s.event_count = 42;
  s.derive_version = 3;
  // The parts after the version are the session's time, its event count and its derive version. A
  // change in any of them gives another revision, which is how a stored rollout is known to be out
  // of date.
  EXPECT_EQ(mem::revision(s), "v2.2-123-42-3");
  // Migration drops the first number of the old form, so 9-123-42-3 becomes 123-42-3. Text without
  // enough parts, or already in the new form, comes back unchanged.
  EXPECT_EQ(mem::migrate_revision("v2.1-9-123-42-3"), "v2.2-123-42-3");
  EXPECT_EQ(mem::migrate_revision("v2.1-9"), "v2.1-9");
  EXPECT_EQ(mem::migrate_revision("v2.2-1-2-3"), "v2.2-1-2-3");
}

TEST(MemoryWorkspace, EmptyStoreAndTheScopeRule) {
  qm_test::MineBench bench;
  bench.add({});
  auto o = view(bench);
  EXPECT_EQ(o.total + o.idle + o.pending + o.empty + o.indexed + o.next_batch, 0u);
  EXPECT_FALSE(o.stale || o.scope_changed);
  EXPECT_TRUE(o.memory_summary.empty() && o.sources.empty() && !o.automatic);

  // Each session after `base` differs from it in one property that takes it out of the scope, so a
  // failure below points to a single rule.
  auto base = mine_session("claude:in", kBase);
  auto sub = mine_session("claude:sub", kBase);
  sub.is_subagent = true;
  auto kind = mine_session("claude:auto", kBase);
  kind.session_kind = "automated";
  auto child = mine_session("claude:child", kBase);
  child.parent_session_id = "claude:in";
  auto no_events = mine_session("claude:none", kBase);
  no_events.event_count = 0;
  auto no_turns = mine_session("claude:quiet", kBase);
  no_turns.turn_count = 0;
  // The extraction prompt starts with this same marker, so sessions the miner itself causes are
  // not mined again.
  auto ours = mine_session("claude:ours", kBase, "[automated] Quillmere\nsummarise");
  for (const auto& s : {base, sub, kind, child, no_events, no_turns, ours})
    EXPECT_EQ(mem::in_memory_scope(s), s.session_id == base.session_id) << s.session_id;
  // A session that ended 29 minutes ago is in the scope but not settled.
  auto recent = mine_session("claude:recent", ct::now_ms() - 29 * 60'000);
  // Only `base` and `recent` are in the scope, which makes the total 2. Of these only `base` has
  // been quiet long enough, so it alone is idle and in the next batch.
  bench.add({base, kind, ours, recent});
  o = view(bench);
  EXPECT_EQ(o.total, 2u);
  EXPECT_EQ(o.idle, 1u);
  EXPECT_EQ(o.next_batch, 1u);
  // An unknown task card is refused, even with no cards at all.
  auto store = bench.store();
  auto refused = mem::overview(store, "ai-card:gone");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(mem::is_invalid(refused.error()));
  // message() on the mining error adds the prefix "Store error: ", while store()->message() in
  // later tests gives the bare text.
  EXPECT_EQ(refused.error().message(), "Store error: " + std::string(mem::kTaskChanged));
}

TEST(MemoryPrompts, SummaryCheck) {
  const std::set<std::string> valid = {"tA", "tB"};
  // The version line and the four headings in their required order. Text appended to it falls
  // under the last heading, where the pointers belong.
  const std::string head = "v1\n## User Profile\n## User preferences\n## General Tips\n## What's in Memory\n";
  struct Case {
    std::string text;
    std::string_view want;  // empty: passes
  };
  // The cases fall into three refusals. Malformed: the text is empty, `v1` has a space after it,
  // or a heading is missing or repeated. Out of scope: the id is not in `valid`, or the file name
  // and the thread id on the same line do not agree; a thread id on the next line does not count,
  // nor does a right one after a wrong one. Unsourced: there is no pointer at all. Indented
  // pointers and trailing spaces pass.
  const std::vector<Case> cases = {
      {head + "- rollout_summaries/tA.md — 修复; thread_id=tA", ""},
      {head + "### app\n#### 2024-01-02\n  - rollout_summaries/tB.md x thread_id=tB  ", ""},
      {"", mem::kSummaryMalformed},
      {"v1 \n## User Profile\n## User preferences\n## General Tips\n## What's in Memory\n- rollout_summaries/tA.md "
       "thread_id=tA",
       mem::kSummaryMalformed},
      {"v1\n## User Profile\n## User preferences\n## What's in Memory\n- rollout_summaries/tA.md thread_id=tA",
       mem::kSummaryMalformed},
      {head + "## User Profile\n- rollout_summaries/tA.md thread_id=tA", mem::kSummaryMalformed},
      {head + "- rollout_summaries/tC.md x; thread_id=tC", mem::kSummaryOutOfScope},
      {head + "- rollout_summaries/tA.md x; thread_id=tB", mem::kSummaryOutOfScope},
      {head + "- rollout_summaries/tA.md x\nsee thread_id=tA", mem::kSummaryOutOfScope},
      {head + "- rollout_summaries/tA.md thread_id=tB thread_id=tA", mem::kSummaryOutOfScope},
      {head + "just prose", mem::kSummaryUnsourced},
  };
  for (const auto& c : cases) {
    auto r = mem::check_memory_summary(c.text, valid);
    if (c.want.empty())
      EXPECT_TRUE(r) << c.text << " -> " << r.error().message();
    else
      EXPECT_EQ(r ? std::string("(ok)") : r.error().store()->message(), c.want) << c.text;
  }
  // The size rule: 9,999 bytes pass, 10,000 do not.
  std::string fits = head + "- rollout_summaries/tA.md thread_id=tA\n";
  // Fills the text up to exactly 9,999 bytes. The filler is a line without a pointer, which is
  // allowed once the summary has a valid one.
  fits += std::string(9999 - fits.size(), 'x');
  EXPECT_TRUE(mem::check_memory_summary(fits, valid));
  EXPECT_FALSE(mem::check_memory_summary(fits + "x", valid));
}

TEST(MemoryPrompts, RolloutCleanUpAndExtractionPrompt) {
  // The summary is trimmed and its address redacted. The slug keeps its letters, in their case,
  // and its digits; the space, the underscore and the exclamation mark are dropped.
  auto r = mem::clean_rollout(R"({"rollout_summary":"  ok ops@example.com  ","rollout_slug":"My Slug_2024!"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->rollout_summary, "ok <EMAIL>");
  EXPECT_EQ(r->rollout_slug, "MySlug2024");
  // 9,001 bytes ending in a three-byte character are cut to the whole
  // characters within 9,000.
  std::string long_summary = std::string(8998, 'a') + "修";
  r = mem::clean_rollout(R"({"rollout_summary":")" + long_summary + R"(","rollout_slug":"s"})");
  ASSERT_TRUE(r);
  // A plain cut at 9,000 would keep two of the last character's three bytes and leave invalid
  // UTF-8.
  EXPECT_EQ(r->rollout_summary, std::string(8998, 'a'));
  // The answer must have exactly the two members: an extra one is refused just like a missing one.
  EXPECT_FALSE(mem::clean_rollout(R"({"rollout_summary":"a","rollout_slug":"b","x":1})"));
  EXPECT_FALSE(mem::clean_rollout(R"({"rollout_summary":"a"})"));

  auto s = mine_session("claude:p", kBase, "fix /home/alice/app");
  // Without a directory the prompt has to say `unknown` for the working folder.
  s.directory.reset();
  qm_test::EnvGuard env;
  // The date in the prompt depends on the local time zone, so the zone is fixed to make 2023-11-14
  // hold on every machine. tzset makes the C library take up the new value.
  env.set("TZ", "UTC");
  ::tzset();
  const std::string p = mem::extraction_prompt(s, {"用户 · mail ops@example.com", "助手陈述 · ok"});
  EXPECT_TRUE(p.starts_with("[automated] Quillmere\n"));
  EXPECT_NE(p.find("日期 2023-11-14。\nAnalyze this rollout"), std::string::npos);
  // The path is built from the token, not from the session id.
  EXPECT_NE(p.find("- rollout_path: " + mem::token("claude:p") + ".jsonl"), std::string::npos);
  EXPECT_NE(p.find("- rollout_primary_cwd_hint: unknown\n- rollout_primary_git_branch_hint: unknown"),
            std::string::npos);
  // The lines are joined by a line break and written as one JSON string, so the break shows as an
  // escaped `\n`. Redaction has happened by then.
  EXPECT_NE(p.find("\"用户 · mail <EMAIL>\\n助手陈述 · ok\""), std::string::npos);
  EXPECT_EQ(p.find("ops@example.com"), std::string::npos);
  EXPECT_TRUE(mem::ROLLOUT_EXTRACTION_SYSTEM.ends_with("return empty strings when nothing merits retention."));
  EXPECT_TRUE(mem::CONSOLIDATION_INSTRUCTIONS.ends_with("\n"));
  // The variable is removed before tzset runs again, so the C library does not go on using the
  // zone fixed for this test.
  env.unset("TZ");
  ::tzset();
}

TEST(MemoryRun, ExtractsFourThenConsolidates) {
  qm_test::MineBench bench;
  bench.add(sessions(6));
  // An empty task id selects all interactive sessions.
  auto r = mem::consolidate(bench.context(), "", ProviderKind::ClaudeCli);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(bench.calls(), 5);  // 4 extractions, 1 consolidation
  EXPECT_EQ(r->indexed, 4u);
  EXPECT_EQ(r->pending, 2u);
  EXPECT_EQ(r->next_batch, 2u);
  EXPECT_EQ(r->provider, ProviderKind::ClaudeCli);
  EXPECT_EQ(r->sources.size(), 4u);
  EXPECT_TRUE(r->memory_summary.starts_with("v1\n## User Profile"));
  // The newest sessions come first; the consolidation prompt names the scope.
  EXPECT_EQ(r->sources[0].session_id, "claude:s105");
  // Calls are counted from 0, so call 4 is the fifth, the consolidation after four extractions.
  EXPECT_NE(bench.call(4).find("\"scope\":\"all interactive sessions\""), std::string::npos);
  EXPECT_FALSE(meta(bench, "memory.v2.lease"));  // released
  EXPECT_EQ(mem::to_json(*r), mem::to_json(view(bench)));  // the run's view is the stored one

  r = mem::consolidate(bench.context(), "", ProviderKind::ClaudeCli);
  ASSERT_TRUE(r) << error_text(r);
  // The second run adds two extractions for the sessions left over and one consolidation: 5 + 3 =
  // 8.
  EXPECT_EQ(bench.calls(), 8);
  EXPECT_EQ(r->indexed, 6u);
  EXPECT_EQ(r->pending, 0u);
  // Nothing left: no AI call, the current view.
  r = mem::consolidate(bench.context(), "", ProviderKind::ClaudeCli);
  ASSERT_TRUE(r);
  EXPECT_EQ(bench.calls(), 8);
  EXPECT_EQ(r->indexed, 6u);
}

TEST(MemoryRun, ChangedSessionsFirstAndTheViewAsStored) {
  qm_test::MineBench bench;
  bench.add(sessions(6));
  ASSERT_TRUE(mem::consolidate(bench.context(), "", ProviderKind::ClaudeCli));
  {
    // Two of the indexed sessions change: the next run takes them first.
    auto store = bench.store();
    ASSERT_TRUE(store.connection().exec(
        "UPDATE sessions SET event_count = event_count + 1 WHERE session_id IN ('claude:s103', 'claude:s105')"));
  }
  // The higher event count changes the revisions of s103 and s105, so the stored index no longer
  // matches its sources. Both were among the four newest, s102 to s105, that the first run took.
  EXPECT_TRUE(view(bench).stale);
  auto r = mem::consolidate(bench.context(), "", ProviderKind::ClaudeCli);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(bench.calls(), 10);  // 4 + 1, then 4 of the 2 changed and 2 new + 1
  EXPECT_EQ(r->indexed, 6u);
  EXPECT_FALSE(r->stale);
  EXPECT_EQ(mem::to_json(*r), mem::to_json(view(bench)));
}

TEST(MemoryRun, MergesAtMostTwelve) {
  qm_test::MineBench bench;
  // Twenty is more than one merge takes and fewer than two, so the second run merges the 8 left
  // over and reaches 20.
  auto all = sessions(20);
  bench.add(all);
  {
    auto store = bench.store();
    // Each rollout is saved under the session's present revision. Under any other it would not
    // count as current, and the run would extract first.
    for (const auto& s : all)
      ASSERT_TRUE(store.save_memory_rollout(s.session_id, mem::revision(s), {"摘要 " + s.session_id, "slug"}));
  }
  auto r = mem::consolidate(bench.context(), "", ProviderKind::ClaudeCli);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(bench.calls(), 1);  // a consolidation was due: no extraction first
  EXPECT_EQ(r->indexed, 12u);
  EXPECT_EQ(r->pending, 8u);
  r = mem::consolidate(bench.context(), "", ProviderKind::ClaudeCli);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->indexed, 20u);
}

TEST(MemoryRun, RejectedAnswersChangeNothing) {
  // Two kinds of bad answer: `bad_summary` can be read but fails the summary check, and `garbage`
  // cannot be read as JSON. Each gets its own bench so that nothing is carried over.
  for (const char* mode : {"bad_summary", "garbage"}) {
    qm_test::MineBench bench;
    bench.add(sessions(2));
    bench.env.set("FAKE_MINER_MODE", mode);
    auto r = mem::consolidate(bench.context(), "", ProviderKind::ClaudeCli);
    ASSERT_FALSE(r) << mode;
    if (std::string(mode) == "bad_summary") {
      EXPECT_TRUE(mem::is_invalid(r.error()));
      EXPECT_EQ(r.error().store()->message(), mem::kSummaryOutOfScope);
    } else {
      EXPECT_EQ(r.error().kind(), core_miner::miner::MineError::Kind::Json);
    }
    // The index is written only after the answer has passed its checks, while the lease is
    // released on failure as well.
    EXPECT_FALSE(meta(bench, "memory.v2.index.all")) << mode;
    EXPECT_FALSE(meta(bench, "memory.v2.lease")) << mode;
    // The extractions of the failed run stay.
    auto o = view(bench);
    EXPECT_EQ(o.indexed, 0u);
    auto store = bench.store();
    // Both rollouts remain stored, so a later run has them ready and need not pay for them again.
    EXPECT_EQ(core_store::memories::all_memory_rollouts(store)->size(), 2u) << mode;
  }
}

TEST(MemoryRun, SessionChangedDuringTheCallIsNotSaved) {
  qm_test::MineBench bench;
  bench.add(sessions(2));
  bench.env.set("FAKE_MINER_MODE", "touch_db");
  bench.env.set("FAKE_TOUCH_SESSION", "claude:s100");
  auto r = mem::consolidate(bench.context(), "", ProviderKind::ClaudeCli);
  ASSERT_FALSE(r);
  // The summary was made from a session that is no longer the same, so the whole run is refused
  // and no index is written.
  EXPECT_EQ(r.error().store()->message(), mem::kChangedDuringRun);
  EXPECT_FALSE(meta(bench, "memory.v2.index.all"));
}

TEST(MemoryRun, SessionChangedDuringAnExtractionIsNotMerged) {
  qm_test::MineBench bench;
  bench.add(sessions(2));
  bench.env.set("FAKE_MINER_MODE", "touch_db_rollout");
  bench.env.set("FAKE_TOUCH_SESSION", "claude:s100");
  // Unlike a change during consolidation, a change during an extraction does not fail the run.
  // Only the changed session is left out, and it is back in the next batch.
  auto r = mem::consolidate(bench.context(), "", ProviderKind::ClaudeCli);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(bench.calls(), 3);  // 2 extractions, 1 consolidation
  // s100's rollout was made of the session before it changed: not current.
  EXPECT_EQ(r->indexed, 1u);
  ASSERT_EQ(r->sources.size(), 1u);
  EXPECT_EQ(r->sources[0].session_id, "claude:s101");
  EXPECT_EQ(r->next_batch, 1u);
  EXPECT_EQ(mem::to_json(*r), mem::to_json(view(bench)));
}

TEST(MemoryRun, NoUserMessageMeansAnEmptyRolloutWithoutACall) {
  qm_test::MineBench bench;
  // With no user message there is nothing to extract. The empty result counts as done, so the
  // session is neither pending nor in the next batch, and with no rollout to merge there is no
  // consolidation call either.
  bench.add(sessions(1), /*with_user=*/false);
  auto r = mem::consolidate(bench.context(), "", ProviderKind::ClaudeCli);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(bench.calls(), 0);
  EXPECT_EQ(r->empty, 1u);
  EXPECT_EQ(r->pending, 0u);
  EXPECT_EQ(r->next_batch, 0u);
}

TEST(MemoryRun, RefusalsAndTheTaskScope) {
  qm_test::MineBench bench;
  bench.add(sessions(3));
  auto r = mem::consolidate(bench.context(), "", ProviderKind::OfflineHeuristic);
  EXPECT_EQ(error_text(r), "Store error: " + std::string(mem::kOfflineRefused));
  r = mem::consolidate(bench.context(), "ai-card:none", ProviderKind::ClaudeCli);
  EXPECT_EQ(error_text(r), "Store error: " + std::string(mem::kTaskChanged));
  // A refused run leaves no lease behind, or the valid run below would be turned away.
  EXPECT_FALSE(meta(bench, "memory.v2.lease"));
  {
    auto store = bench.store();
    core_store::tasks::AiTaskCardRecord card;
    card.card_id = "ai-card:login";
    card.title = "登录";
    // Two of the three sessions, so the totals below show that the scope is the card and not the
    // store.
    card.session_ids = {"claude:s100", "claude:s101"};
    std::vector<core_store::tasks::AiTaskCardRecord> cards = {card};
    ASSERT_TRUE(store.save_ai_task_cards(cards));
  }
  r = mem::consolidate(bench.context(), "ai-card:login", ProviderKind::ClaudeCli);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->total, 2u);
  EXPECT_EQ(r->indexed, 2u);
  EXPECT_EQ(r->tasks, (std::vector<std::pair<std::string, std::string>>{{"ai-card:login", "登录"}}));
  // The third call is the consolidation, after two extractions. The refused runs above made no
  // calls, or this number would be different.
  EXPECT_NE(bench.call(2).find("\"scope\":\"one task only; keep its decisions local\""), std::string::npos);
  // Each task has its own index key ending in the token of the card id; the run over all sessions
  // uses the key ending in `all`.
  EXPECT_TRUE(meta(bench, "memory.v2.index." + mem::token("ai-card:login")));
  // The task's index is not the all-sessions index.
  EXPECT_EQ(view(bench).indexed, 0u);
  // Moving a session out of the card resets that task's index.
  {
    auto store = bench.store();
    std::vector<core_store::tasks::AiTaskCardRecord> cards(1);
    cards[0].card_id = "ai-card:login";
    cards[0].title = "登录";
    cards[0].session_ids = {"claude:s100"};
    ASSERT_TRUE(store.save_ai_task_cards(cards));
  }
  auto o = view(bench, "ai-card:login");
  // The stored summary still draws on s101, which has left the card, so the view reports the
  // change and hides the summary instead of showing text from outside the scope.
  EXPECT_TRUE(o.scope_changed);
  EXPECT_TRUE(o.memory_summary.empty());
  EXPECT_EQ(o.indexed, 0u);
  // Consolidating again gives the scope an index that matches it.
  r = mem::consolidate(bench.context(), "ai-card:login", ProviderKind::ClaudeCli);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_FALSE(r->scope_changed);
  // Only s100 is left in the card.
  EXPECT_EQ(r->indexed, 1u);
  EXPECT_FALSE(view(bench, "ai-card:login").scope_changed);
}

TEST(MemoryRun, OneLeaseAtATimeAndFreedWhenCancelled) {
  qm_test::MineBench bench;
  bench.add(sessions(1));
  bench.env.set("FAKE_MINER_MODE", "sleep");
  auto ctx = bench.context();
  std::stop_source stop;
  ctx.stop = stop.get_token();
  // Declared before the thread because the thread assigns it by reference. It is read only after
  // the join, so it needs no lock.
  core_miner::miner::MineResult<mem::Overview> first = std::unexpected(mem::invalid("not run"));
  std::thread runner([&] { first = mem::consolidate(ctx, "", ProviderKind::ClaudeCli); });
  const auto pid_file = bench.root / "log/pid";
  // Waits up to 20 s for the fake to write its pid. The file shows that the first run has reached
  // its child process and therefore holds the lease.
  for (int i = 0; i < 2000 && !std::filesystem::exists(pid_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  // The second run is refused at once.
  auto second = mem::consolidate(bench.context(), "", ProviderKind::ClaudeCli);
  EXPECT_EQ(error_text(second), "Store error: " + std::string(mem::kLeaseHeld));
  // Cancelling the first kills its child and frees the lease.
  ctx.cancel->store(true);
  stop.request_stop();
  runner.join();
  EXPECT_FALSE(first);
  // The pid is that of the sleeping child, which has to be gone once its run was cancelled.
  EXPECT_TRUE(qm_test::process_ends(std::stol(qm_test::read_file(pid_file))));
  EXPECT_FALSE(meta(bench, "memory.v2.lease"));
  // The last run takes a context from the bench again, since the cancel flag of `ctx` stays set.
  // Its success shows that the lease is free.
  bench.env.set("FAKE_MINER_MODE", "ok");
  EXPECT_TRUE(mem::consolidate(bench.context(), "", ProviderKind::ClaudeCli));
}

TEST(MemorySchedule, OnOffAndTheAutomaticRun) {
  qm_test::MineBench bench;
  bench.add(sessions(2));
  auto store = bench.store();
  // Switching off is accepted with any provider, the offline one included; the offline one is
  // refused only when switching on.
  auto off = mem::schedule(store, "", ProviderKind::OfflineHeuristic, false);
  ASSERT_TRUE(off);
  // Off is stored as the JSON text `null`, so the key remains in the store.
  EXPECT_EQ(meta(bench, "memory.v2.automatic"), "null");
  EXPECT_FALSE(off->automatic);
  auto refused = mem::schedule(store, "", ProviderKind::OfflineHeuristic, true);
  EXPECT_EQ(refused.error().store()->message(), mem::kScheduleOfflineRefused);
  refused = mem::schedule(store, "ai-card:none", ProviderKind::ClaudeCli, true);
  EXPECT_EQ(refused.error().store()->message(), mem::kTaskChanged);
  auto on = mem::schedule(store, "", ProviderKind::ClaudeCli, true);
  ASSERT_TRUE(on);
  ASSERT_TRUE(on->automatic);
  // `next_ms` 0 is in the past, so a schedule just switched on is due at once.
  EXPECT_EQ(meta(bench, "memory.v2.automatic"),
            R"({"task_id":"","provider":"claude_cli","next_ms":0,"failed":false})");

  // Not confirmed: nothing runs.
  auto outcome = mem::run_automatic(bench.context());
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->ran);
  // An automatic run needs the scheduled provider to have been confirmed. Without that it is a
  // success that did nothing, not an error.
  ASSERT_TRUE(store.set_meta("confirmed_ai_provider", "claude_cli"));
  // Taken before the run, so the lower bound for `next_ms` holds however long the run takes.
  const int64_t before = ct::now_ms();
  outcome = mem::run_automatic(bench.context());
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->ran);
  EXPECT_FALSE(outcome->error);
  auto a = mem::automatic(store);
  ASSERT_TRUE(a && *a);
  EXPECT_FALSE((*a)->failed);
  EXPECT_GE((*a)->next_ms, before + mem::kAutomaticAfterSuccessMs);
  EXPECT_EQ(view(bench).indexed, 2u);
  // Not due yet: nothing runs. A failed run is retried in an hour.
  EXPECT_FALSE(mem::run_automatic(bench.context())->ran);
  // Writes a schedule that is due at once but names a card that does not exist, which makes the
  // run fail without a call to the provider.
  ASSERT_TRUE(store.set_meta("memory.v2.automatic", R"({"task_id":"ai-card:gone","provider":"claude_cli","next_ms":0,"failed":false})"));
  outcome = mem::run_automatic(bench.context());
  // A failed run is reported inside the outcome: the call itself succeeds, `ran` is true and
  // `error` holds the cause.
  ASSERT_TRUE(outcome && outcome->ran && outcome->error);
  a = mem::automatic(store);
  EXPECT_TRUE((*a)->failed);
  // Half the usual interval is enough to show that the delay after a failure is shorter than after
  // a success.
  EXPECT_LT((*a)->next_ms, ct::now_ms() + mem::kAutomaticAfterSuccessMs / 2);
  // An unreadable schedule is an error of every load.
  ASSERT_TRUE(store.set_meta("memory.v2.automatic", "{\"task_id\":1}"));
  // A schedule of the wrong shape is not read as switched off; even a plain overview fails with a
  // JSON error.
  EXPECT_EQ(mem::overview(store, "").error().kind(), core_miner::miner::MineError::Kind::Json);
}

// Lists every file under `dir` as relative path -> content.
std::map<std::string, std::string> tree(const std::filesystem::path& dir) {
  // Paths are relative to `dir`, so folders in different places can be compared. Empty folders do
  // not show up.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      out[std::filesystem::relative(e.path(), dir).string()] = qm_test::read_file(e.path().string());
  return out;
}

TEST(MemoryExport, TreeMatchesTheGolden) {
  qm_test::MineBench bench;
  bench.add(sessions(2));
  ASSERT_TRUE(mem::consolidate(bench.context(), "", ProviderKind::ClaudeCli));
  const auto o = view(bench);
  const std::filesystem::path out = bench.root / "export";
  // The base folder has to exist: the export makes its own folder inside it but not the base
  // itself.
  std::filesystem::create_directories(out);
  auto dir = o.export_to(out);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(dir->parent_path(), out);
  EXPECT_TRUE(dir->filename().string().starts_with("memories-"));
  // The session times are fixed and the answers come from the fake, so the files can be compared
  // whole. The name of the export folder is left out of the comparison because it changes.
  const auto golden = tree(std::string(QM_TEST_DIR) + "/fixtures/memory_export");
  EXPECT_EQ(tree(*dir), golden);
  // A second export is a new folder.
  auto again = o.export_to(out);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *dir);
}

TEST(MemoryExport, Refusals) {
  // A new overview has no summary, which is refused before anything is written.
  mem::Overview o;
  const auto base = std::filesystem::temp_directory_path();
  EXPECT_EQ(o.export_to(base).error().message(), mem::kNothingToExport);
  const std::string id = mem::token("claude:s1");
  // A summary that passes the format rules, so the refusals that follow come from the sources.
  o.memory_summary = "v1\n## User Profile\n## User preferences\n## General Tips\n## What's in Memory\n"
                     "- rollout_summaries/" + id + ".md x; thread_id=" + id;
  // Sources that do not cover the cited ids.
  EXPECT_EQ(o.export_to(base).error().message(), mem::kExportSourcesChanged);
  // A pointer whose thread id is no token never names a file.
  o.sources.push_back({id, "claude:s1", "2024-01-01", "t", "s"});
  // The cited id is covered by now, but one source with a bad id is enough to refuse the export.
  o.sources.push_back({"../escape", "claude:s2", "2024-01-01", "t", "s"});
  EXPECT_EQ(o.export_to(base).error().message(), mem::kExportSourcesChanged);
  // A base folder that is not there is an I/O error.
  o.sources.pop_back();
  // With the bad source gone, the missing folder is the only thing left to fail.
  EXPECT_EQ(o.export_to(base / "qm-no-such-folder-xyz").error().kind(), core_store::StoreError::Kind::Io);
}

}  // namespace
