// The fixture home: discovered, parsed and finalised end to end, records
// checked field by field.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core_ingest/engine/discovery.hpp"
#include "core_ingest/parsers/claude.hpp"
#include "core_ingest/parsers/codex.hpp"
#include "core_ingest/parsers/mod.hpp"
#include "test_util.hpp"

namespace {

using namespace core_ingest;
using core_model::types::EventKind;
using core_model::types::SessionOutcome;
using core_model::types::TriageBucket;
using ingest_test::TempDir;
namespace fs = std::filesystem;

using ingest_test::rules;

// Gives each test its own copy of the fixture tree with known file times. Tests parse it through
// parse_all and pick a batch with by_path, so one test's changes can't reach another or the
// checked-in files.
class FixtureHome : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(ingest_test::fixture_home(), tmp_.path(), fs::copy_options::recursive);
    home_ = tmp_.path();
    // The live rollout and the main transcript are the newest copies of their sessions.
    const fs::path claude = home_ / ".claude/projects/-home-u-proj";
    // Copying doesn't keep a dependable age order, so both copies of each session get explicit
    // times, 700,000 seconds apart.
    ingest_test::set_mtime(claude / "sess-old.jsonl", 1'767'000'000);
    ingest_test::set_mtime(claude / "sess-a.jsonl", 1'767'700'000);
    ingest_test::set_mtime(home_ / ".codex/archived_sessions/rollout-2026-01-05T11-00-00-c0de-0001.jsonl",
                           1'767'000'000);
    ingest_test::set_mtime(home_ / ".codex/sessions/2026/01/05/rollout-2026-01-05T11-00-00-c0de-0001.jsonl",
                           1'767'700'000);
  }

  // Parses every discovered source from the start, in discovery order. Duplicated sessions are
  // still present in the result; dropping the older copies is a separate step that one test below
  // performs itself.
  std::vector<parsers::ParsedSessionBatch> parse_all(bool include_subagents) {
    engine::IngestConfig cfg;
    cfg.home = home_;
    cfg.include_subagents = include_subagents;
    std::vector<parsers::ParsedSessionBatch> out;
    for (const auto& s : engine::discover_sources(cfg)) {
      auto r = s.kind == engine::SourceKind::ClaudeCode
                   ? parsers::claude::parse_claude_code_file_with_rules(s.path, 0, rules())
                   : parsers::codex::parse_codex_file_with_rules(s.path, 0, rules());
      // An error fails the test but doesn't stop the loop. A parse that succeeds without yielding
      // a session is allowed and simply adds no batch.
      EXPECT_TRUE(r.has_value()) << s.path;
      if (r && *r) out.push_back(std::move(**r));
    }
    return out;
  }

  // Returns the first batch whose file has this name. The reference points into the vector passed
  // in, so callers keep that vector in a named variable; a temporary would leave the reference
  // dangling.
  static const parsers::ParsedSessionBatch& by_path(const std::vector<parsers::ParsedSessionBatch>& v,
                                                    std::string_view file_name) {
    for (const auto& b : v)
      if (fs::path(b.session.source_path).filename() == file_name) return b;
    ADD_FAILURE() << "no batch for " << file_name;
    // Static so that the reference stays valid after the return; the caller then fails on its own
    // checks instead of reading a dead object.
    static parsers::ParsedSessionBatch none;
    return none;
  }

  TempDir tmp_;
  fs::path home_;
};

TEST_F(FixtureHome, DiscoveryListsEveryTranscriptOnce) {
  engine::IngestConfig cfg;
  cfg.home = home_;
  // Indexing a missing kind creates it with count 0, so an agent that wasn't found shows up as a
  // plain mismatch.
  std::map<engine::SourceKind, int> kinds;
  for (const auto& s : engine::discover_sources(cfg)) ++kinds[s.kind];
  EXPECT_EQ(kinds[engine::SourceKind::ClaudeCode], 2);  // sub-agent left out
  EXPECT_EQ(kinds[engine::SourceKind::Codex], 3);       // live, archived copy, sub-agent
  cfg.include_subagents = true;
  // Without clearing, the second pass would add to the first and give 2 + 3 = 5 for Claude Code.
  kinds.clear();
  for (const auto& s : engine::discover_sources(cfg)) ++kinds[s.kind];
  EXPECT_EQ(kinds[engine::SourceKind::ClaudeCode], 3);
}

TEST_F(FixtureHome, ClaudeMainTranscript) {
  const auto all = parse_all(true);
  const auto& b = by_path(all, "sess-a.jsonl");
  const auto& s = b.session;
  EXPECT_EQ(s.session_id, "claude:aaaa-1111");  // from sessionId, not the file stem
  EXPECT_EQ(s.agent_id, "claude-code");
  EXPECT_EQ(s.directory, "/home/u/proj");  // the side-chain record's cwd is ignored
  EXPECT_FALSE(s.is_subagent);
  EXPECT_EQ(s.started_at_ms, 1767607201000);
  EXPECT_EQ(s.ended_at_ms, 1767607385000);
  // One per row of the table of expected events further down.
  EXPECT_EQ(s.event_count, 15);
  // The four typed rows in that table; queued and injected user messages don't open turns.
  EXPECT_EQ(s.turn_count, 4);  // the repeated linter prompt counts once
  EXPECT_EQ(s.queued_count, 1);  // repeated source id and task notification dropped
  EXPECT_EQ(s.user_interrupt_count, 1);
  EXPECT_EQ(s.error_count, 1);
  EXPECT_EQ(s.tool_error_count, 1);
  EXPECT_EQ(s.agent_error_count, 0);
  EXPECT_EQ(s.token_source, "usage");
  EXPECT_EQ(s.real_input_tokens, 300);   // msg_1 counted once at its maximum
  EXPECT_EQ(s.real_output_tokens, 75);
  EXPECT_EQ(s.real_cache_tokens, 1050);
  EXPECT_EQ(s.session_kind, "interactive");
  EXPECT_DOUBLE_EQ(s.triage_score, 57.0);
  EXPECT_EQ(s.triage_bucket, TriageBucket::high_value);
  EXPECT_EQ(s.outcome, SessionOutcome::recovered);
  EXPECT_EQ(s.verdict_label, "recovered");
  EXPECT_DOUBLE_EQ(s.verdict_confidence, 0.9);
  EXPECT_EQ(s.clean_goal, "Fix the failing login test in auth.py please");
  EXPECT_EQ(s.cluster_id, "debug-ops");
  EXPECT_EQ(s.derive_version, 6);
  // The full span between first and last record: 1767607385000 - 1767607201000 = 184000 ms, with
  // no pause taken off.
  EXPECT_EQ(s.active_duration_secs, 184);
  ASSERT_TRUE(s.digest);
  EXPECT_EQ(s.digest->summary, "用户主动打断 1 次 · 经历 1 次报错并成功救回");
  EXPECT_EQ(s.digest->key_turning_point, "报错定位：Exit code 1 FAILED test_login");
  // The error is the failed Bash result, and its fix is the text of the assistant message that
  // follows it. The sequence number 4 counts from 1, so it refers to the event at index 3.
  ASSERT_EQ(s.digest->errors_and_fixes.size(), 1u);
  EXPECT_EQ(s.digest->errors_and_fixes[0].fix_action,
            "The login test fails because the token fixture is expired.");
  EXPECT_EQ(s.digest->errors_and_fixes[0].event_seq, 4);
  EXPECT_EQ(s.digest->workstream_label, "工具排错与本地环境");

  // One expected event; a null origin or tool means the field must be absent, not empty. Summaries
  // are compared by prefix because some end in a hash.
  struct Want {
    EventKind kind;
    const char* origin;
    const char* tool;
    const char* summary_prefix;
  };
  const std::vector<Want> want = {
      {EventKind::user, "typed", nullptr, "Fix the failing login test"},
      {EventKind::assistant, nullptr, nullptr, "Running the tests first."},
      {EventKind::tool_call, nullptr, "Bash", "Bash pytest -q"},
      {EventKind::tool_result, nullptr, nullptr, "Exit code 1 FAILED test_login"},
      {EventKind::assistant, nullptr, nullptr, "The login test fails"},
      {EventKind::tool_call, nullptr, "Edit", "Edit /home/u/proj/auth.py"},
      {EventKind::tool_result, nullptr, "Edit", "ok | call=toolu_2 | target=Edit /home/u/proj/auth.py | hash="},
      {EventKind::user, "typed", nullptr, "Also run the linter on auth.py"},
      {EventKind::assistant, nullptr, nullptr, "Starting the linter now."},
      {EventKind::system, nullptr, nullptr, "[Request interrupted by user]"},
      {EventKind::user, "typed", nullptr, "Actually skip the linter and rerun pytest"},
      {EventKind::user, "queued", "queued", "and update the changelog"},
      {EventKind::user, "injected", nullptr, "[上下文压缩续接]"},
      {EventKind::user, "typed", nullptr, "Thanks, that works now"},
      {EventKind::assistant, nullptr, nullptr, "Glad it helped."},
  };
  // Stops here on a length mismatch, since the loop below indexes both lists with the same i.
  ASSERT_EQ(b.events.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& e = b.events[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(e.kind, want[i].kind);
    EXPECT_EQ(e.seq, static_cast<int64_t>(i + 1));
    EXPECT_EQ(e.session_id, "claude:aaaa-1111");
    EXPECT_EQ(e.agent_id, "claude-code");
    // Builds the optional by hand, because a null pointer can't be turned into a string.
    EXPECT_EQ(e.user_origin, want[i].origin ? std::optional<std::string>(want[i].origin) : std::nullopt);
    EXPECT_EQ(e.tool_name, want[i].tool ? std::optional<std::string>(want[i].tool) : std::nullopt);
    EXPECT_TRUE(e.short_summary.starts_with(want[i].summary_prefix)) << e.short_summary;
    EXPECT_TRUE(e.pointer.source_path.empty());  // the session's own file
    EXPECT_FALSE(e.pointer.external_ref);
  }
  // Turns and ids: typed prompts open turns; one line with two events gets .0/.1.
  EXPECT_EQ(b.events[0].dotted_order, "t00001.e000001");
  // The turn number moves on with a typed prompt, while the event number runs through the whole
  // session. The interruption at index 9 therefore still belongs to turn 2, and the prompt at
  // index 10 opens turn 3.
  EXPECT_EQ(b.events[7].dotted_order, "t00002.e000008");
  EXPECT_EQ(b.events[9].dotted_order, "t00002.e000010");
  EXPECT_EQ(b.events[10].dotted_order, "t00003.e000011");
  EXPECT_TRUE(b.events[9].event_id.ends_with(".0"));
  EXPECT_TRUE(b.events[10].event_id.ends_with(".1"));
  // Both events come from one line and share its offset, which is why the ids need the .0 and .1
  // endings to stay distinct.
  EXPECT_EQ(b.events[10].pointer.byte_offset, b.events[9].pointer.byte_offset);
  EXPECT_TRUE(b.events[6].event_id.ends_with("#ok.0"));
  EXPECT_TRUE(b.events[3].is_error);
  // Every pointer covers exactly its line.
  const std::string raw = ingest_test::read_file(b.session.source_path);
  for (const auto& e : b.events) {
    // An ASSERT, because the next check reads raw at that position and would run past the end if
    // the pointer were too long.
    ASSERT_LE(e.pointer.byte_offset + e.pointer.byte_len, raw.size());
    // The length includes the newline, so the last byte covered is the line break itself.
    EXPECT_EQ(raw[e.pointer.byte_offset + e.pointer.byte_len - 1], '\n');
  }
  // The unterminated last line is read (and skipped) but counted in the cursor.
  EXPECT_EQ(b.cursor.byte_offset, raw.size());
  EXPECT_EQ(b.cursor.agent_id, "claude-code");
  EXPECT_EQ(b.cursor.source_path, b.session.source_path);

  // Order matters here: triage first, then verdict. Each id is built from the session id, so it is
  // the same on every parse of the session.
  ASSERT_EQ(b.scores.size(), 2u);
  EXPECT_EQ(b.scores[0].id, "rule:claude:aaaa-1111:triage");
  EXPECT_EQ(b.scores[0].label, "high_value");
  // The same two reasons as in the digest summary, joined by a full-width semicolon instead of a
  // middle dot.
  EXPECT_EQ(b.scores[0].note, "用户主动打断 1 次；经历 1 次报错并成功救回");
  EXPECT_EQ(b.scores[1].id, "rule:claude:aaaa-1111:verdict");
  EXPECT_EQ(b.scores[1].label, "recovered");
  EXPECT_DOUBLE_EQ(b.scores[1].value, 0.9);
}

TEST_F(FixtureHome, ClaudeSubagentTranscriptKeepsItsStem) {
  const auto all = parse_all(true);
  const auto& s = by_path(all, "agent-x1.jsonl").session;
  // With its own id the sub-agent stays a separate session; batches that share an id are reduced
  // to the newest one.
  EXPECT_EQ(s.session_id, "claude:agent-x1");
  EXPECT_TRUE(s.is_subagent);
  EXPECT_EQ(s.session_kind, "subagent");
  EXPECT_EQ(s.auto_kind, "subagent");
  EXPECT_EQ(s.triage_reasons, std::vector<std::string>{"子 Agent 内部轨迹"});
  EXPECT_EQ(s.triage_bucket, TriageBucket::noise);
  EXPECT_EQ(s.real_input_tokens, 5);
  EXPECT_EQ(s.real_output_tokens, 7);
}

TEST_F(FixtureHome, CodexRollout) {
  const auto all = parse_all(false);
  const auto& b = by_path(all, "rollout-2026-01-05T11-00-00-c0de-0001.jsonl");
  // The live and archived rollouts have the same file name and by_path takes the first, so this
  // confirms the live one was picked. The text /sessions/ doesn't match /archived_sessions/, where
  // an underscore precedes the word.
  ASSERT_NE(b.session.source_path.find("/sessions/"), std::string::npos);
  const auto& s = b.session;
  EXPECT_EQ(s.session_id, "codex:c0de-0001");
  EXPECT_EQ(s.agent_id, "codex");
  EXPECT_EQ(s.directory, "/home/u/svc");
  EXPECT_EQ(s.session_kind, "interactive");  // source "cli"
  EXPECT_EQ(s.turn_count, 2);                // the 300 ms echo of the first prompt is dropped
  EXPECT_EQ(s.user_interrupt_count, 1);
  EXPECT_EQ(s.user_correction_count, 1);
  EXPECT_EQ(s.error_count, 1);
  EXPECT_EQ(s.agent_error_count, 1);  // "patch failed" is the agent's doing
  EXPECT_EQ(s.token_source, "usage");
  EXPECT_EQ(s.real_input_tokens, 500);  // cumulative totals win over usage records
  EXPECT_EQ(s.real_output_tokens, 250);
  EXPECT_EQ(s.real_cache_tokens, 1500);
  EXPECT_DOUBLE_EQ(s.triage_score, 68.0);
  EXPECT_EQ(s.triage_bucket, TriageBucket::high_value);
  EXPECT_EQ(s.outcome, SessionOutcome::unresolved);
  // The outcome and the label use different words for the same result: unresolved goes with failed
  // here, while the Claude session has recovered for both.
  EXPECT_EQ(s.verdict_label, "failed");
  EXPECT_DOUBLE_EQ(s.verdict_confidence, 0.78);
  ASSERT_TRUE(s.digest);
  // This session has both a failed patch and a user correction, and the correction is the one
  // chosen as turning point.
  EXPECT_EQ(s.digest->key_turning_point, "中途纠偏：Try again but keep the public API stable");

  const std::vector<EventKind> kinds = {EventKind::user,      EventKind::tool_call, EventKind::tool_result,
                                        EventKind::assistant, EventKind::system,    EventKind::user,
                                        EventKind::tool_call, EventKind::tool_result, EventKind::assistant};
  ASSERT_EQ(b.events.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(b.events[i].kind, kinds[i]) << i;
  EXPECT_EQ(b.events[1].short_summary, R"(exec_command {"cmd":"ls src"})");
  EXPECT_TRUE(b.events[2].short_summary.starts_with("ok | call=call_1 | target=exec_command ls src | hash="));
  EXPECT_EQ(b.events[4].short_summary, "<turn_aborted>");
  EXPECT_TRUE(b.events[7].is_error);
  EXPECT_EQ(b.events[7].short_summary, "Exit code: 1 Error: patch failed");
  // Index 5 is the second user message, so it opens turn 2 as event 6, just after the aborted-turn
  // marker that closes turn 1.
  EXPECT_EQ(b.events[5].dotted_order, "t00002.e000006");
}

TEST_F(FixtureHome, CodexSubagentRollout) {
  // Codex sub-agent rollouts are discovered even with sub-agents switched off; the flag leaves out
  // only the Claude one in this fixture.
  const auto all = parse_all(false);
  const auto& s = by_path(all, "rollout-2026-01-05T11-05-00-c0de-0002.jsonl").session;
  EXPECT_TRUE(s.is_subagent);
  EXPECT_EQ(s.session_kind, "subagent");
  EXPECT_EQ(s.auto_kind, "guardian");
  EXPECT_EQ(s.real_input_tokens, 70);  // r1 at its maximum plus r2
  EXPECT_EQ(s.real_output_tokens, 6);
}

TEST_F(FixtureHome, SameSessionFromTwoFilesKeepsTheNewestFile) {
  auto all = parse_all(false);
  // Captures the list by reference, so the same helper counts before and after the older batches
  // are removed.
  const auto count = [&](std::string_view id) {
    return std::count_if(all.begin(), all.end(), [&](const auto& b) { return b.session.session_id == id; });
  };
  // Confirms that the fixture really holds duplicates; without them the checks after the call
  // would prove nothing.
  ASSERT_EQ(count("claude:aaaa-1111"), 2);
  ASSERT_EQ(count("codex:c0de-0001"), 2);
  // Shrinks the list in place and returns the cursors of the removed batches, so the files that
  // lost can still be recorded as read.
  const auto dropped = parsers::keep_newest_batch_per_session(all);
  EXPECT_EQ(count("claude:aaaa-1111"), 1);
  EXPECT_EQ(count("codex:c0de-0001"), 1);
  ASSERT_EQ(dropped.size(), 2u);
  for (const auto& b : all) {
    if (b.session.session_id == "claude:aaaa-1111") {
      EXPECT_TRUE(b.session.source_path.ends_with("sess-a.jsonl"));
    }
    if (b.session.session_id == "codex:c0de-0001") {
      EXPECT_NE(b.session.source_path.find("/sessions/"), std::string::npos);
    }
    // Guards against events of a dropped file ending up in the batch that was kept.
    for (const auto& e : b.events) EXPECT_EQ(e.session_id, b.session.session_id);
  }
  for (const auto& c : dropped) {
    const bool older = c.source_path.ends_with("sess-old.jsonl") ||
                       c.source_path.find("/archived_sessions/") != std::string::npos;
    EXPECT_TRUE(older) << c.source_path;
  }
}

}  // namespace
