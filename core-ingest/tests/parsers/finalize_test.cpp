// Session batch finalisation: times, goal, error/fix pairs, ids, tool-result
// rewriting, digest and score records.
#include <gtest/gtest.h>

#include "core_ingest/parsers/mod.hpp"
#include "test_util.hpp"

namespace {

using namespace core_ingest::parsers;
using core_model::types::EventKind;
using ingest_test::TempDir;

using ingest_test::rules;

// Builds the smallest event a case needs. The time, tool name, session id and pointer path stay at
// their defaults, so a case that depends on one of them sets it afterwards. Only user events get
// an origin, and it is "typed"; the injected case overwrites it.
EventCore ev(EventKind kind, std::string summary, uint64_t offset, int64_t seq, bool error = false) {
  EventCore e;
  e.kind = kind;
  e.short_summary = std::move(summary);
  e.pointer.byte_offset = offset;
  e.pointer.byte_len = 10;
  e.seq = seq;
  e.is_error = error;
  if (kind == EventKind::user) e.user_origin = "typed";
  return e;
}

// The default path names a file that does not exist, so the finaliser cannot read the raw lines
// behind the events and must work from the events alone. The fallback time of 4242 is easy to tell
// apart from any event time.
ParsedSessionBatch fin(std::vector<EventCore> events, std::string goal = "",
                       std::string path = "/nonexistent/s.jsonl") {
  return finalize_session_batch({.session_id = "claude:x",
                                 .agent_id = "claude-code",
                                 .source_path = path,
                                 .events = std::move(events),
                                 .goal_hint = std::move(goal),
                                 .fallback_time_ms = 4242},
                                rules());
}

TEST(Finalize, TimesFallBackWhenNoEventHasOne) {
  // No events and an empty hint: both times come from the fallback, and no digest is made because
  // there is nothing to describe.
  auto b = fin({});
  EXPECT_EQ(b.session.started_at_ms, 4242);
  EXPECT_EQ(b.session.ended_at_ms, 4242);
  EXPECT_EQ(b.session.event_count, 0);
  EXPECT_FALSE(b.session.digest);
  // Pins the derive version, so a change of that number has to be made here as well.
  EXPECT_EQ(b.session.derive_version, 6);
  auto e1 = ev(EventKind::user, "Fix the login form validation", 0, 1);
  auto e2 = ev(EventKind::assistant, "ok", 10, 2);
  // Only the first event has a time. The second must count neither as 0 for the start nor as 4242
  // for the end, so both bounds come out as 5000.
  e1.ts_ms = 5000;
  b = fin({e1, e2});
  EXPECT_EQ(b.session.started_at_ms, 5000);
  EXPECT_EQ(b.session.ended_at_ms, 5000);
}

TEST(Finalize, GoalPrefersTheFirstSubstantiveTypedPrompt) {
  auto inj = ev(EventKind::user, "Refactor everything in the repository now", 0, 1);
  inj.user_origin = "injected";
  // The injected prompt comes first and is long enough, but its origin rules it out. "ok" is typed
  // but too slight, and the hint "yes" ranks below a substantive typed prompt, so the third event
  // wins.
  auto b = fin({inj, ev(EventKind::user, "ok", 10, 2), ev(EventKind::user, "Fix the login form", 20, 3)}, "yes");
  EXPECT_EQ(b.session.clean_goal, "Fix the login form");
  // With no substantive prompt and no hint the first typed one is taken, however short: "ok" and
  // not the later "yes".
  b = fin({ev(EventKind::user, "ok", 10, 2), ev(EventKind::user, "yes", 20, 3)}, "");
  EXPECT_EQ(b.session.clean_goal, "ok");
  // A usable hint is enough for a digest even without events, unlike the empty batch in the test
  // above.
  b = fin({}, "Fix the login form from the hint");
  EXPECT_EQ(b.session.clean_goal, "Fix the login form from the hint");
  ASSERT_TRUE(b.session.digest);
  EXPECT_EQ(b.session.digest->goal, b.session.clean_goal);
}

TEST(Finalize, ErrorFixPairsLookAheadEightEvents) {
  // The error sits at index 0 and the nine fillers at 1 to 9, so the assistant's "late fix" lands
  // at index 10. The search covers the eight events after an error, here 1 to 8, and finds
  // nothing.
  std::vector<EventCore> events = {ev(EventKind::tool_result, "boom one", 0, 1, true)};
  for (int i = 0; i < 9; ++i) events.push_back(ev(EventKind::user, "more", 10 + i, 2 + i));
  events.push_back(ev(EventKind::assistant, "late fix", 100, 20));
  events.push_back(ev(EventKind::tool_result, "boom two", 110, 21, true));
  events.push_back(ev(EventKind::tool_result, "boom three", 120, 22, true));
  events.push_back(ev(EventKind::assistant, "fixed three", 130, 23));
  events.push_back(ev(EventKind::tool_result, "", 140, 24, true));  // empty summaries start nothing
  for (int i = 0; i < 4; ++i) events.push_back(ev(EventKind::error, "e" + std::to_string(i), 150 + i, 25 + i, true));
  auto b = fin(events);
  ASSERT_TRUE(b.session.digest);
  const auto& f = b.session.digest->errors_and_fixes;
  // Seven errors have a summary: the three booms and e0 to e3. The list stops at five, so it ends
  // with e1, and e2 and e3 are left out.
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0].fix_action, "");
  // Two errors in a row share the next assistant message: "boom two" looks past "boom three" to
  // reach it.
  EXPECT_EQ(f[1].fix_action, "fixed three");
  EXPECT_EQ(f[2].fix_action, "fixed three");
  // The sequence number is that of the error (22), not that of its fix (23).
  EXPECT_EQ(f[2].event_seq, 22);
  EXPECT_EQ(f[4].error_signal, "e1");
  // The turning point names the first error, even though no fix was found for it.
  EXPECT_EQ(b.session.digest->key_turning_point, "报错定位：boom one");
}

TEST(Finalize, EventIdsFromByteOffsets) {
  // Two events share offset 120 and so need a counter, .0 and .1 in event order whatever their
  // kinds. The one at 300 is alone and gets no suffix.
  auto b = fin({ev(EventKind::user, "Fix the login form", 120, 1), ev(EventKind::system, "x", 120, 2),
                ev(EventKind::assistant, "y", 300, 3)});
  EXPECT_EQ(b.events[0].event_id, "claude:x@120.0");
  EXPECT_EQ(b.events[1].event_id, "claude:x@120.1");
  EXPECT_EQ(b.events[2].event_id, "claude:x@300");
  for (const auto& e : b.events) EXPECT_EQ(e.session_id, "claude:x");
}

TEST(Finalize, ToolResultsArePairedWithTheirCallsLine) {
  TempDir d;
  // The ids t1 and t2 stand only in these raw lines, not in the events built below. Finding them
  // in the summaries therefore shows that the finaliser read the file at the events' pointers.
  const std::string call =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls -la"}},{"type":"tool_use","id":"t2","name":"Read","input":{"file_path":"/a/b.py"}}]}})";
  const std::string result =
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"x"},{"type":"tool_result","tool_use_id":"t2","content":"y"}]}})";
  const std::string text = call + "\n" + result + "\n";
  ingest_test::write_file(d / "s.jsonl", text);
  const std::string path = (d / "s.jsonl").string();
  // The result line starts one byte after the call line's text, past the newline. The lengths
  // below include that newline too, so offset plus length is where the next line begins.
  const uint64_t roff = call.size() + 1;
  auto mk = [&](EventKind k, std::string s, uint64_t off, uint32_t len, int64_t seq, bool err = false) {
    auto e = ev(k, std::move(s), off, seq, err);
    e.pointer.byte_len = len;
    e.pointer.source_path = path;
    return e;
  };
  const auto clen = static_cast<uint32_t>(call.size() + 1);
  const auto rlen = static_cast<uint32_t>(result.size() + 1);
  // Both calls point at the first line and all four results at the second. Results are matched by
  // their place on the line: the first goes with t1, the second with t2, and the third, with no id
  // left, goes back to t1.
  std::vector<EventCore> events = {
      mk(EventKind::tool_call, "Bash ls -la", 0, clen, 1), mk(EventKind::tool_call, "Read /a/b.py", 0, clen, 2),
      mk(EventKind::tool_result, "x", roff, rlen, 3), mk(EventKind::tool_result, "y", roff, rlen, 4),
      mk(EventKind::tool_result, "z", roff, rlen, 5),  // beyond the ids: pairs with the first
      mk(EventKind::tool_result, "failed", roff, rlen, 6, true)};
  // Only the calls are given a tool name, so the "Bash" expected on a result further down has to
  // come from the call it was paired with.
  events[0].tool_name = "Bash";
  events[1].tool_name = "Read";
  auto b = finalize_session_batch(
      {.session_id = "claude:x", .agent_id = "claude-code", .source_path = path, .events = events}, rules());
  ASSERT_EQ(b.events.size(), 6u);
  // The check stops at the hash label, so the way the hash is computed can change without touching
  // this test.
  EXPECT_TRUE(b.events[2].short_summary.starts_with("ok | call=t1 | target=Bash ls -la | hash="));
  EXPECT_TRUE(b.events[3].short_summary.starts_with("ok | call=t2 | target=Read /a/b.py | hash="));
  EXPECT_TRUE(b.events[4].short_summary.starts_with("ok | call=t1 | target=Bash ls -la | hash="));
  EXPECT_EQ(b.events[2].tool_name, "Bash");
  // Rewritten results have a counter of their own behind "#ok", so the third result at this offset
  // is #ok.2.
  EXPECT_EQ(b.events[2].event_id, "claude:x@" + std::to_string(roff) + "#ok.0");
  EXPECT_EQ(b.events[4].event_id, "claude:x@" + std::to_string(roff) + "#ok.2");
  // The location holds the bare file name, then the offset and raw length of the line, which is
  // enough to find the full result again.
  EXPECT_TRUE(b.events[2].short_summary.ends_with("loc=s.jsonl@" + std::to_string(roff) + "+" +
                                                  std::to_string(rlen)));
  // A failed result keeps its summary and an ordinary id.
  EXPECT_EQ(b.events[5].short_summary, "failed");
  // The failed result shares its offset with three good ones, but those are numbered apart. It is
  // the only ordinary id at that offset and so has no suffix.
  EXPECT_EQ(b.events[5].event_id, "claude:x@" + std::to_string(roff));
  // Events of the session's own file point at it with an empty path.
  for (const auto& e : b.events) EXPECT_TRUE(e.pointer.source_path.empty());
  EXPECT_EQ(b.events[0].event_id, "claude:x@0.0");
}

TEST(Finalize, UnreadableResultLineFallsBackToTheToolName) {
  // The default path of fin() cannot be read, so there is no call to pair with. The summary is
  // still rewritten, with "unknown" for the call and the event's own tool name as the target.
  auto r = ev(EventKind::tool_result, "out", 50, 1);
  r.tool_name = "Bash";
  auto b = fin({r});
  EXPECT_TRUE(b.events[0].short_summary.starts_with("ok | call=unknown | target=Bash | hash=")) << b.events[0].short_summary;
}

TEST(Finalize, ToolCallSummariesAreCutToEightyUnlessEditFile) {
  // Both summaries are 100 ASCII letters, so a character and a byte are the same here. The Bash
  // call keeps 80 and gains an ellipsis, while edit_file keeps all 100.
  auto c = ev(EventKind::tool_call, std::string(100, 'a'), 0, 1);
  c.tool_name = "Bash";
  auto e = ev(EventKind::tool_call, std::string(100, 'b'), 10, 2);
  e.tool_name = "edit_file";
  auto b = fin({c, e});
  EXPECT_EQ(b.events[0].short_summary, std::string(80, 'a') + "…");
  EXPECT_EQ(b.events[1].short_summary.size(), 100u);
}

TEST(Finalize, ScoreRecords) {
  auto b = fin({ev(EventKind::user, "Fix the login form validation", 0, 1)});
  ASSERT_EQ(b.scores.size(), 1u);  // score 0.0: no triage record
  EXPECT_EQ(b.scores[0].name, "verdict");
  EXPECT_EQ(b.scores[0].id, "rule:claude:x:verdict");
  EXPECT_EQ(b.scores[0].note, "单轮直接任务");
  EXPECT_EQ(b.scores[0].target_type, "session");
  EXPECT_EQ(b.scores[0].created_at_ms, b.session.updated_at_ms);
  // Three turns score 10 without giving a reason.
  b = fin({ev(EventKind::user, "Fix the login form validation", 0, 1), ev(EventKind::user, "and the signup", 10, 2),
           ev(EventKind::user, "and the reset form", 20, 3)});
  ASSERT_EQ(b.scores.size(), 2u);
  EXPECT_EQ(b.scores[0].name, "triage_value");
  // The id ends in "triage" although the record's name is "triage_value", so one cannot be derived
  // from the other.
  EXPECT_EQ(b.scores[0].id, "rule:claude:x:triage");
  EXPECT_DOUBLE_EQ(b.scores[0].value, 10.0);
  EXPECT_EQ(b.scores[0].label, "noise");
  // The triage note is present but empty, while the verdict note on the next line is absent
  // altogether. Code that reads notes has to expect both.
  EXPECT_EQ(b.scores[0].note, "");
  EXPECT_EQ(b.scores[1].note, std::nullopt);
  EXPECT_EQ(b.scores[0].source, core_model::types::ScoreSource::local_rule);
  core_ingest::triage::ExtraSignals x;
  // The same single prompt earned a verdict at the top of this test. Marked as coming from an
  // automated source, it earns no record of either sort.
  x.automated_source = true;
  b = finalize_session_batch({.session_id = "codex:y",
                              .agent_id = "codex",
                              .source_path = "/p",
                              .events = {ev(EventKind::user, "Fix the login form validation", 0, 1)},
                              .extra = x},
                             rules());
  EXPECT_TRUE(b.scores.empty());
}

TEST(Finalize, CorrectionInTheSecondTypedMessageIsTheTurningPoint) {
  // A correction in the opening message has nothing before it to correct, so it is no turning
  // point. With the same two roles swapped below, the second message is one.
  auto b = fin({ev(EventKind::user, "that is wrong from the start", 0, 1),
                ev(EventKind::user, "Fix the login form validation", 10, 2)});
  EXPECT_EQ(b.session.digest->key_turning_point, "");
  b = fin({ev(EventKind::user, "Fix the login form validation", 0, 1),
           ev(EventKind::user, "that is wrong, try again", 10, 2)});
  EXPECT_EQ(b.session.digest->key_turning_point, "中途纠偏：that is wrong, try again");
}

TEST(KeepNewestBatchPerSession, TieGoesToTheLaterBatch) {
  // All three batches are default-built and so equally new, which leaves the position in the
  // vector to decide between the two for session "a".
  std::vector<ParsedSessionBatch> v(3);
  v[0].session.session_id = "a";
  v[0].cursor.source_path = "first";
  v[1].session.session_id = "b";
  v[2].session.session_id = "a";
  v[2].cursor.source_path = "second";
  // The vector is changed in place and the survivors keep their order: "b", then the second "a".
  // The return value tells which batches were removed, by their source path.
  auto dropped = keep_newest_batch_per_session(v);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].session.session_id, "b");
  EXPECT_EQ(v[1].cursor.source_path, "second");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].source_path, "first");
}

}  // namespace
