// Files that cannot be read as they should: a FIFO or other non-regular file
// in an agent's folder (even one swapped in after discovery) never blocks a
// parser, and unreadable transcripts are reported on standard error.
#include <gtest/gtest.h>

#include "core_ingest/parsers/antigravity.hpp"
#include "core_ingest/parsers/claude.hpp"
#include "core_ingest/parsers/codex.hpp"
#include "core_ingest/parsers/cursor.hpp"
#include "core_ingest/parsers/grok.hpp"
#include "core_ingest/parsers/opencode.hpp"
#include "core_ingest/parsers/workbuddy.hpp"
#include "core_ingest/engine/run.hpp"
#include "core_ingest/parsers/finalize.hpp"
#include "engine/dispatch.hpp"
#include "test_util.hpp"

namespace {

using namespace core_ingest;
using ingest_test::make_fifo;
using ingest_test::returns_without_writer;
using ingest_test::TempDir;
namespace fs = std::filesystem;

using ingest_test::rules;

// Every parser, handed a FIFO where its transcript was, fails at once
// with an I/O error instead of waiting for a writer.
TEST(NonRegularFiles, ParsersRefuseAFifo) {
  TempDir d;
  const fs::path fifo = d / "brain/abc/.system_generated/logs/transcript.jsonl";
  ASSERT_TRUE(make_fifo(fifo));
  using Call = std::function<bool()>;  // true when the parser failed
  const std::pair<const char*, Call> parsers[] = {
      {"claude", [&] { return !parsers::claude::parse_claude_code_file_with_rules(fifo, 0, rules()); }},
      {"codex", [&] { return !parsers::codex::parse_codex_file_with_rules(fifo, 0, rules()); }},
      {"cursor", [&] { return !parsers::cursor::parse_cursor_file_with_rules(fifo, rules()); }},
      {"workbuddy", [&] { return !parsers::workbuddy::parse_workbuddy_file_with_rules(fifo, rules()); }},
      {"antigravity",
       [&] { return !parsers::antigravity::parse_antigravity_file_with_rules(fifo, 0, nullptr, rules()); }},
      {"opencode", [&] { return !parsers::opencode::parse_opencode_db_with_rules(fifo, {}, rules(), false); }},
      {"grok chat", [&] {
         parsers::grok::GrokChatState st;
         st.rules = &rules();
         return !parsers::grok::read_grok_chat_history(fifo, 0, st);
       }},
  };
  for (const auto& [name, call] : parsers) {
    bool failed = false;
    EXPECT_TRUE(returns_without_writer([&] { failed = call(); }, {fifo})) << name;
    EXPECT_TRUE(failed) << name;
  }
}

// FIFOs named signals.json and summary.json in a Grok folder read as
// missing files: the session still comes in.
TEST(NonRegularFiles, GrokSideFilesThatAreFifosReadAsMissing) {
  TempDir d;
  ingest_test::write_file(d / "s/chat_history.jsonl", "{\"type\":\"user\",\"content\":\"Fix the login test\"}\n");
  ASSERT_TRUE(make_fifo(d / "s/signals.json"));
  ASSERT_TRUE(make_fifo(d / "s/summary.json"));
  std::expected<std::optional<parsers::ParsedSessionBatch>, IngestError> r;
  EXPECT_TRUE(returns_without_writer([&] { r = parsers::grok::parse_grok_session_dir_with_rules(d / "s", 0, rules()); },
                                     {d / "s/signals.json", d / "s/summary.json"}));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((**r).session.clean_goal, "Fix the login test");
}

// The tool-result pairing reads lines back from the transcript; one that
// became a FIFO since it was parsed only leaves the call unknown.
TEST(NonRegularFiles, PairingSkipsATranscriptSwappedForAFifo) {
  TempDir d;
  const fs::path p = d / "s.jsonl";
  ingest_test::write_file(
      p, "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"List the files please\"}}\n"
         "{\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"tool_use\","
         "\"id\":\"t1\",\"name\":\"Bash\",\"input\":{\"command\":\"ls\"}}]}}\n"
         "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\","
         "\"tool_use_id\":\"t1\",\"content\":\"a.txt\"}]}}\n");
  auto parsed = parsers::claude::parse_claude_code_file_with_rules(p, 0, rules());
  ASSERT_TRUE(parsed && *parsed);
  std::vector<core_model::types::EventCore> events = (*parsed)->events;
  for (auto& e : events) {
    if (e.kind == core_model::types::EventKind::tool_result) e.short_summary = "a.txt";
  }
  fs::remove(p);
  ASSERT_TRUE(make_fifo(p));
  parsers::ParsedSessionBatch b;
  EXPECT_TRUE(returns_without_writer([&] {
    b = parsers::finalize_session_batch(
        {.session_id = "claude:s", .agent_id = "claude-code", .source_path = p.string(), .events = events}, rules());
  }, {p}));
  ASSERT_FALSE(b.events.empty());
  EXPECT_TRUE(b.events.back().short_summary.starts_with("ok | call=unknown")) << b.events.back().short_summary;
}

// A Claude Code or Codex transcript that cannot be read prints one line, as
// the other agents' transcripts do, and gives no batch.
TEST(UnreadableSources, ClaudeCodeAndCodexPrintOneLineEach) {
  TempDir d;
  const parsers::antigravity::AgWorkspaceIndex index;
  const engine::ParseContext ctx{&rules(), &index};
  const struct {
    engine::SourceKind kind;
    const char* line;
  } cases[] = {
      {engine::SourceKind::ClaudeCode, "Claude Code transcript unavailable: no such file or directory\n"},
      {engine::SourceKind::Codex, "Codex transcript unavailable: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto out = engine::parse_sources_parallel({{{c.kind, d / "gone.jsonl"}, 0, std::nullopt}}, ctx);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(err, c.line);
  }
}

}  // namespace
