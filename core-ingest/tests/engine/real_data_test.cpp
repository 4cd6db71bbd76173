// The real Claude Code and Codex files of the sample data: they parse
// without error and give the sessions a reader of those files expects.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core_ingest/engine/discovery.hpp"
#include "core_ingest/parsers/claude.hpp"
#include "core_ingest/parsers/codex.hpp"
#include "test_util.hpp"

namespace {

using namespace core_ingest;
using core_model::types::EventKind;
using core_model::types::SessionOutcome;
using core_model::types::TriageBucket;
namespace fs = std::filesystem;

using ingest_test::rules;

std::map<std::string, parsers::ParsedSessionBatch> parse_home(const char* agent) {
  engine::IngestConfig cfg;
  cfg.home = ingest_test::testdata() / "agents" / agent / "home";
  cfg.include_subagents = true;
  std::map<std::string, parsers::ParsedSessionBatch> out;
  for (const auto& s : engine::discover_sources(cfg)) {
    auto r = s.kind == engine::SourceKind::ClaudeCode
                 ? parsers::claude::parse_claude_code_file_with_rules(s.path, 0, rules())
                 : parsers::codex::parse_codex_file_with_rules(s.path, 0, rules());
    EXPECT_TRUE(r.has_value()) << s.path << ": " << (r ? "" : r.error().message());
    if (r && *r) {
      auto id = (*r)->session.session_id;
      EXPECT_TRUE(out.emplace(id, std::move(**r)).second) << "two files for " << id;
    }
  }
  return out;
}

struct Want {
  const char* id;
  const char* kind;
  TriageBucket bucket;
  const char* verdict;
  int64_t turns, interrupts, errors, events;
  int64_t in, out, cache;
};

void check(const std::map<std::string, parsers::ParsedSessionBatch>& got, const Want& w) {
  SCOPED_TRACE(w.id);
  auto it = got.find(w.id);
  ASSERT_NE(it, got.end());
  const auto& s = it->second.session;
  EXPECT_EQ(s.session_kind, w.kind);
  EXPECT_EQ(s.triage_bucket, w.bucket);
  EXPECT_EQ(s.verdict_label, w.verdict);
  EXPECT_EQ(s.turn_count, w.turns);
  EXPECT_EQ(s.user_interrupt_count, w.interrupts);
  EXPECT_EQ(s.error_count, w.errors);
  EXPECT_EQ(s.event_count, w.events);
  EXPECT_EQ(s.token_source, "usage");
  EXPECT_EQ(s.real_input_tokens, w.in);
  EXPECT_EQ(s.real_output_tokens, w.out);
  EXPECT_EQ(s.real_cache_tokens, w.cache);
  EXPECT_EQ(s.derive_version, 6);
}

// Every event points at one whole line of its file, ids are unique, and
// sequence numbers ascend.
void check_events(const parsers::ParsedSessionBatch& b) {
  SCOPED_TRACE(b.session.session_id);
  const std::string raw = ingest_test::read_file(b.session.source_path);
  std::set<std::string> ids;
  int64_t last_seq = 0;
  for (const auto& e : b.events) {
    EXPECT_TRUE(ids.insert(e.event_id).second) << e.event_id;
    EXPECT_GE(e.seq, last_seq);
    last_seq = e.seq;
    ASSERT_LE(e.pointer.byte_offset + e.pointer.byte_len, raw.size());
    const auto line = std::string_view(raw).substr(e.pointer.byte_offset, e.pointer.byte_len);
    EXPECT_TRUE(e.pointer.byte_offset == 0 || raw[e.pointer.byte_offset - 1] == '\n');
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded());
    EXPECT_GT(e.ts_ms, 1'797'000'000'000);  // December 2026
    EXPECT_EQ(e.session_id, b.session.session_id);
  }
  EXPECT_EQ(b.cursor.byte_offset, raw.size());
}

TEST(RealClaudeCode, SessionsAsTheTranscriptsShowThem) {
  const auto got = parse_home("claude-code");
  EXPECT_EQ(got.size(), 11u);  // ten main transcripts and one sub-agent transcript
  using B = TriageBucket;
  const Want want[] = {
      // The interactive session: six prompts, two Esc interruptions, "Never mind…" abandons the benchmark.
      {"claude:7ef6e166-c430-4a04-837d-f88108a23ba7", "interactive", B::high_value, "failed", 6, 2, 0, 24, 2138, 288, 40448},
      // Three invocations appended to one file; ends with "Thanks! Please commit".
      {"claude:14fa542e-60a7-42f2-afaa-a7ae76cc8086", "interactive", B::noise, "smooth", 3, 0, 0, 21, 1968, 511, 37174},
      // pytest missing (exit 127) and a failing run, then fixed.
      {"claude:20792d75-ce09-48f8-8ab7-8a3dd3a9d6b7", "interactive", B::noise, "unknown", 1, 0, 2, 16, 1138, 459, 21494},
      // Killed while a Bash command ran.
      {"claude:5cb19f7a-d850-4421-8298-7aad403f81d0", "interactive", B::noise, "failed", 1, 1, 1, 5, 164, 70, 3099},
      // Permission refused in print mode.
      {"claude:b2a0a110-0fac-445d-a996-8addcdd46133", "interactive", B::noise, "unknown", 1, 0, 1, 5, 336, 93, 6346},
      {"claude:agent-ab8d561fffae086fa", "subagent", B::noise, "unknown", 1, 0, 0, 4, 255, 90, 4807},
      {"claude:35ba615b-b770-44aa-a2d0-c0e7ebd15b14", "interactive", B::noise, "unknown", 1, 0, 0, 2, 163, 140, 3083},
  };
  for (const auto& w : want) check(got, w);
  for (const auto& [id, b] : got) check_events(b);

  const auto& live = got.at("claude:7ef6e166-c430-4a04-837d-f88108a23ba7");
  EXPECT_EQ(live.session.outcome, SessionOutcome::unresolved);
  EXPECT_DOUBLE_EQ(live.session.verdict_confidence, 0.88);
  EXPECT_DOUBLE_EQ(live.session.triage_score, 77.0);
  EXPECT_EQ(live.session.clean_goal, "Show me the last two commits");
  ASSERT_TRUE(live.session.digest);
  EXPECT_EQ(live.session.digest->summary, "中途纠正/重来 1 次 · 用户主动打断 2 次 · 多轮深度协作（6 轮）");
  // The /compact summary is kept as an injected event; the command echo and caveat are not events.
  int injected = 0;
  for (const auto& e : live.events) injected += e.user_origin == "injected";
  EXPECT_EQ(injected, 1);

  const auto& fixed = got.at("claude:20792d75-ce09-48f8-8ab7-8a3dd3a9d6b7");
  ASSERT_TRUE(fixed.session.digest);
  ASSERT_EQ(fixed.session.digest->errors_and_fixes.size(), 2u);
  EXPECT_TRUE(fixed.session.digest->errors_and_fixes[0].error_signal.starts_with("Exit code 127"));
  EXPECT_EQ(fixed.session.triage_reasons, std::vector<std::string>{"经历 2 次报错并成功救回"});

  const auto& zh = got.at("claude:384f5d0f-eac4-4082-b290-73ecd3320f56");
  EXPECT_TRUE(zh.session.clean_goal.starts_with("请解释一下 invoice/calc.py"));
  EXPECT_FALSE(got.at("claude:agent-ab8d561fffae086fa").events.empty());
  EXPECT_TRUE(got.at("claude:agent-ab8d561fffae086fa").session.is_subagent);
}

TEST(RealCodex, SessionsAsTheRolloutsShowThem) {
  const auto got = parse_home("codex");
  EXPECT_EQ(got.size(), 11u);
  using B = TriageBucket;
  const Want want[] = {
      // The TUI session (source "vscode"): four prompts; one Esc is logged both as
      // event_msg/turn_aborted and as a "<turn_aborted>" user message.
      {"codex:01a29aab-b2ee-71f2-bcfb-173ae781647f", "interactive", B::candidate, "unknown", 4, 2, 0, 15, 15763, 169, 28416},
      // codex exec sessions are automated.
      {"codex:01a29aaa-33b9-7ce0-895c-19f60766e50a", "automated", B::noise, "unknown", 4, 0, 1, 18, 20576, 399, 51264},
      {"codex:01a29aaa-0a3b-7343-9040-61711dfe12d1", "automated", B::noise, "unknown", 1, 0, 2, 14, 15489, 227, 32000},
      {"codex:01a29aaa-ea03-77a0-adcc-9d0ea32fb73c", "automated", B::noise, "unknown", 1, 2, 0, 6, 7331, 24, 0},
      {"codex:01a29aa9-f6dc-7a32-aef5-0fbd5c034d2e", "automated", B::noise, "unknown", 1, 0, 0, 2, 8075, 130, 0},
      // The sub-agent thread receives its task as an agent_message item, not a user message.
      {"codex:01a29aad-0379-79b2-8898-4439b92d20c8", "noise", B::noise, "unknown", 0, 0, 0, 3, 4333, 33, 17024},
  };
  for (const auto& w : want) check(got, w);
  for (const auto& [id, b] : got) check_events(b);
  EXPECT_EQ(got.at("codex:01a29aaa-33b9-7ce0-895c-19f60766e50a").session.auto_kind, "exec");
  EXPECT_TRUE(got.at("codex:01a29aad-0379-79b2-8898-4439b92d20c8").session.is_subagent);
  const auto& tui = got.at("codex:01a29aab-b2ee-71f2-bcfb-173ae781647f");
  EXPECT_EQ(tui.session.clean_goal, "What is the current branch and last commit?");
  EXPECT_EQ(tui.session.directory, "/home/bob/projects/slugkit");
  // The injected environment and instruction messages never become prompts.
  for (const auto& [id, b] : got) {
    for (const auto& e : b.events) {
      if (e.kind == EventKind::user) {
        EXPECT_EQ(e.short_summary.find("<environment_context>"), std::string::npos);
      }
    }
  }
  // The missing yarn (exit 127) and the failing npm test are error events.
  const auto& fix = got.at("codex:01a29aaa-0a3b-7343-9040-61711dfe12d1");
  ASSERT_TRUE(fix.session.digest);
  EXPECT_EQ(fix.session.digest->errors_and_fixes.size(), 2u);
}

TEST(PublicSamples, EveryTranscriptParsesWithoutError) {
  const fs::path root = ingest_test::testdata() / "public";
  int parsed = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".jsonl") continue;
    const bool codex = entry.path().filename().string().find("codex") != std::string::npos;
    auto r = codex ? parsers::codex::parse_codex_file_with_rules(entry.path(), 0, rules())
                   : parsers::claude::parse_claude_code_file_with_rules(entry.path(), 0, rules());
    EXPECT_TRUE(r.has_value()) << entry.path();
    if (r && *r) {
      ++parsed;
      for (const auto& e : (*r)->events) EXPECT_FALSE(e.event_id.empty());
    }
  }
  EXPECT_GE(parsed, 6);
}

}  // namespace
