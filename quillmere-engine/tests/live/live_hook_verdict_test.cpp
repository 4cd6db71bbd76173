// The live snapshot's hook flags, from a Claude settings file under a
// temporary home, re-checked as the file or the located tool changes.
#include <utility>  // before Asio (Boost 1.74)

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core_model/testing/temp_dir.hpp"
#include "deploy/hook_entries.hpp"
#include "live/state.hpp"

namespace {

namespace fs = std::filesystem;
namespace d = quillmere_engine::deploy;
namespace lv = quillmere_engine::live;

// The settings document with every live event holding `command(event)`.
std::string settings_for(const std::function<std::string(std::string_view)>& command) {
  nlohmann::json hooks = nlohmann::json::object();
  for (auto e : d::LIVE_HOOK_EVENTS)
    hooks[std::string(e)] = {{{"hooks", {{{"command", command(e)}, {"timeout", 3}, {"type", "command"}}}}}};
  return nlohmann::json{{"hooks", hooks}, {"theme", "dark"}}.dump(2);
}

TEST(LiveHookVerdict, SnapshotFlagsFollowTheSettingsFile) {
  core_model::testing::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path db = tmp.path() / "data" / "engine.sqlite3";
  const fs::path settings = home / ".claude" / "settings.json";
  fs::create_directories(settings.parent_path());

  std::optional<std::string> located = "/opt/Quillmere/quillmere-ctl";
  int64_t now = 1'800'000'000'000;
  lv::LiveTimings timings;
  timings.locate_ctl = [&](const fs::path& h) {
    EXPECT_EQ(h, home);
    return located;
  };
  auto state = lv::LiveState::create(home, db, timings, [&] { return now; });
  const auto flags = [&] {
    now += 1800;
    state->refresh();
    auto snap = lv::to_json(state->snapshot());
    return std::pair<bool, bool>(snap["claude_live_hook_installed"], snap["claude_live_hook_needs_repair"]);
  };
  const auto put = [&](const std::string& text) { std::ofstream(settings, std::ios::trunc) << text; };
  using Flags = std::pair<bool, bool>;

  const auto current = [&](std::string_view e) { return d::live_hook_command(*located, e, db.string()); };
  put(settings_for(current));
  EXPECT_EQ(flags(), Flags(true, false));

  // The tool moved or is gone: the same file now needs repair.
  located = "/elsewhere/quillmere-ctl";
  EXPECT_EQ(flags(), Flags(false, true));
  located.reset();
  EXPECT_EQ(flags(), Flags(false, true));
  located = "/opt/Quillmere/quillmere-ctl";
  EXPECT_EQ(flags(), Flags(true, false));

  // Another database path in the entries (a longer file, so the stamp changes).
  put(settings_for([&](std::string_view e) { return d::live_hook_command(*located, e, "/other/db/engine.sqlite3"); }));
  EXPECT_EQ(flags(), Flags(false, true));

  put("{\"hooks\": {\"Stop\": [{\"hooks\": [{\"command\": \"say done\"}]}]}, \"theme\": \"light\"}");
  EXPECT_EQ(flags(), Flags(false, false));
  put("{\"hooks\": ");
  EXPECT_EQ(flags(), Flags(false, false));

  put(settings_for(current));
  EXPECT_EQ(flags(), Flags(true, false));
  fs::remove(settings);
  EXPECT_EQ(flags(), Flags(false, false));

  // A FIFO in its place is not read (and does not block the scan).
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
  EXPECT_EQ(flags(), Flags(false, false));
}

}  // namespace
