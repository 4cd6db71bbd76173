// The fixture home parsed and written to a real store in one batch.
#include <gtest/gtest.h>

#include "core_ingest/engine/batch_write.hpp"
#include "core_ingest/engine/discovery.hpp"
#include "core_ingest/parsers/claude.hpp"
#include "core_ingest/parsers/codex.hpp"
#include "core_store/db/store.hpp"
#include "test_util.hpp"

namespace {

using namespace core_ingest;
using ingest_test::TempDir;
namespace fs = std::filesystem;

// Runs discovery on the given home and parses each source from offset 0 with the default prompt
// rules. Kinds other than ClaudeCode go to the Codex parser, so a fixture for a third agent would
// need its own branch.
std::vector<parsers::ParsedSessionBatch> parse_fixture(const fs::path& home) {
  const auto rules = core_model::signals::AutoPromptRules::defaults();
  engine::IngestConfig cfg;
  cfg.home = home;
  std::vector<parsers::ParsedSessionBatch> out;
  for (const auto& s : engine::discover_sources(cfg)) {
    auto r = s.kind == engine::SourceKind::ClaudeCode
                 ? parsers::claude::parse_claude_code_file_with_rules(s.path, 0, rules)
                 : parsers::codex::parse_codex_file_with_rules(s.path, 0, rules);
    // A failed parse and a parse that yields no session are both skipped without a message; the
    // cursor count of 5 in the test below is what would reveal a lost file.
    if (r && *r) out.push_back(std::move(**r));
  }
  return out;
}

TEST(BatchWrite, SessionsFromTwoFilesNeverMixTheirEvents) {
  TempDir tmp;
  fs::copy(ingest_test::fixture_home(), tmp / "home", fs::copy_options::recursive);
  const fs::path claude = tmp / "home/.claude/projects/-home-u-proj";
  // Two files carry the same Claude session, and the newer one must win, so sess-old is set
  // 700,000 seconds behind sess-a.
  ingest_test::set_mtime(claude / "sess-old.jsonl", 1'767'000'000);
  ingest_test::set_mtime(claude / "sess-a.jsonl", 1'767'700'000);
  ingest_test::set_mtime(tmp / "home/.codex/archived_sessions/rollout-2026-01-05T11-00-00-c0de-0001.jsonl",
                         1'767'000'000);

  auto batch = engine::assemble_batch_write(parse_fixture(tmp / "home"));
  // Two Claude files and three Codex files give five batches; one older copy of each duplicated
  // session is dropped, leaving 5 - 2 = 3.
  EXPECT_EQ(batch.sessions.size(), 3u);  // claude:aaaa-1111, codex:c0de-0001, codex:c0de-0002
  EXPECT_EQ(batch.cursors.size(), 5u);   // every parsed file, the dropped ones too

  auto store = core_store::Store::open(tmp / "db/engine.sqlite3");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto summary = engine::write_batch(*store, batch);
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->sessions_upserted, 3u);
  EXPECT_EQ(summary->high_value_sessions, 2u);

  auto s = store->get_session("claude:aaaa-1111");
  ASSERT_TRUE(s && *s);
  EXPECT_TRUE((*s)->source_path.ends_with("sess-a.jsonl"));
  auto events = store->get_session_events("claude:aaaa-1111", std::nullopt, 0, 0);
  ASSERT_TRUE(events.has_value());
  // Rows from sess-old stored under the same session id would push this above event_count.
  EXPECT_EQ(static_cast<int64_t>(events->size()), (*s)->event_count);
  for (const auto& e : *events) EXPECT_TRUE(e.pointer.source_path.ends_with("sess-a.jsonl")) << e.pointer.source_path;

  auto cursors = store->load_all_cursors();
  ASSERT_TRUE(cursors.has_value());
  EXPECT_EQ(cursors->size(), 5u);

  // Writing the same batch again changes nothing.
  ASSERT_TRUE(engine::write_batch(*store, batch).has_value());
  // The variable s still holds the row read before the second write, so events inserted twice
  // would show up as a higher count.
  events = store->get_session_events("claude:aaaa-1111", std::nullopt, 0, 0);
  EXPECT_EQ(static_cast<int64_t>(events->size()), (*s)->event_count);
}

TEST(BatchWrite, NothingToWrite) {
  TempDir tmp;
  auto store = core_store::Store::open(tmp / "engine.sqlite3");
  ASSERT_TRUE(store.has_value());
  // An empty batch has to succeed with zero counts, not come back as an error.
  auto summary = engine::write_batch(*store, engine::assemble_batch_write({}));
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->sessions_upserted, 0u);
}

}  // namespace
