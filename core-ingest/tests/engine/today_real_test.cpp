// The today summary of a fresh store built from the real agent transcripts
// of testdata/agents: it answers without error, counts every agent's
// sessions, and its window analytics see the transcripts' own weeks.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "core_ingest/engine/discovery.hpp"
#include "core_ingest/engine/run.hpp"
#include "core_model/testing/temp_dir.hpp"
#include "core_store/db/store.hpp"
#include "core_store/home/today.hpp"

namespace {

namespace fs = std::filesystem;
using core_store::Store;

fs::path agents_dir() { return fs::path(QM_TEST_DIR).parent_path().parent_path() / "testdata" / "agents"; }

using ScratchDir = core_model::testing::TempPath;

TEST(RealTranscriptToday, SummaryCountsEveryAgentsSessions) {
  if (!fs::is_directory(agents_dir())) GTEST_SKIP() << "no testdata/agents in this tree";
  struct Zone {
    std::optional<std::string> old;
    Zone() {
      if (const char* v = std::getenv("TZ")) old = v;
      setenv("TZ", "Asia/Shanghai", 1);
      tzset();
    }
    ~Zone() {
      if (old) setenv("TZ", old->c_str(), 1);
      else unsetenv("TZ");
      tzset();
    }
  } zone;
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path.empty());
  auto opened = Store::open(scratch.path / "engine.sqlite3");
  ASSERT_TRUE(opened) << opened.error().message();
  Store& store = *opened;
  for (const char* agent : {"claude-code", "codex", "opencode"}) {
    const fs::path home = scratch.path / agent;
    fs::copy(agents_dir() / agent / "home", home, fs::copy_options::recursive);
    core_ingest::engine::IngestConfig cfg;
    cfg.home = home;
    cfg.bridge = false;
    cfg.include_subagents = true;
    auto report = core_ingest::engine::run_incremental_ingest(store, cfg);
    ASSERT_TRUE(report) << agent << ": " << report.error().message();
  }
  auto sessions = store.list_all_sessions(std::nullopt, true);
  ASSERT_TRUE(sessions) << sessions.error().message();
  ASSERT_FALSE(sessions->empty());
  std::map<std::string, uint64_t> want;
  int64_t latest = 0;
  // An agent's sessions count as the overview counts them: its sub-agents' transcripts are none.
  for (const auto& s : *sessions) {
    if (!s.is_subagent) ++want[s.agent_id];
    latest = std::max(latest, s.ended_at_ms);
  }
  EXPECT_EQ(want.size(), 3u);

  // Now = just after the last transcript, so the window holds real work.
  auto today = store.today_summary(30, latest + 60'000);
  ASSERT_TRUE(today) << today.error().message();
  EXPECT_EQ(today->noise_funnel.total_sessions, sessions->size());
  EXPECT_EQ(today->noise_funnel.interactive_sessions + today->noise_funnel.automated_or_subagent +
                today->noise_funnel.noise_sessions,
            sessions->size());
  uint64_t shown = 0;
  for (const auto& item : today->detected_agents) {
    SCOPED_TRACE(item.agent_id);
    const auto it = want.find(item.agent_id);
    EXPECT_EQ(item.sessions, it == want.end() ? 0u : it->second);
    EXPECT_EQ(item.detected, it != want.end());
    shown += item.sessions;
  }
  // The settings' agents and the overview's total tell of the same sessions.
  auto overview = store.overview_stats();
  ASSERT_TRUE(overview) << overview.error().message();
  EXPECT_EQ(shown, static_cast<uint64_t>(overview->total_sessions));
  EXPECT_GT(today->presence.interactive_sessions, 0u);
  EXPECT_EQ(today->presence.daily_bars.size(), 7u);
  EXPECT_FALSE(today->folder_traces_detailed.empty());
  const auto json = core_store::home::today::to_json(*today);
  EXPECT_EQ(json.begin().key(), "window_days");
  EXPECT_EQ(json.size(), 19u);

  // The default clock and window answer too.
  auto now = store.today_summary(0);
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(now->window_days, 30);
  EXPECT_EQ(now->noise_funnel.total_sessions, sessions->size());
  // Data-through is the latest stored end, however old.
  EXPECT_EQ(now->presence.notes.data_through_ms, latest);
  EXPECT_EQ(now->refresh.numbers_at_ms, latest);
}

}  // namespace
