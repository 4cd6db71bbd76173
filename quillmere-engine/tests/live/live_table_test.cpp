// The live session table: merges, time rules of the refresh, the snapshot and
// its fingerprint, delivery channels and the live route checks, on an
// injected clock.
#include <utility>  // before Asio (Boost 1.74)

#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core_model/unicode.hpp"
#include "live/delivery.hpp"
#include "live/state.hpp"
#include "routes/live/sessions.hpp"

namespace lv = quillmere_engine::live;
namespace lr = quillmere_engine::routes::live;
namespace asio = boost::asio;
using lv::HookProvider;
using lv::Json;
using lv::LiveStatus;
using lv::Observation;
using St = lv::ObservationStatus;

namespace {

// Exercises the session table in-process, on a clock that stands still until a test moves it. Hook
// events enter through ingest_hook and scanned observations through upsert_session with their
// origin; refresh then applies the rules that depend on time. with_table reaches the stored rows,
// both to read them and to set up states that would be slow to produce. What the outside sees is
// checked in snapshots and in the texts on the channel. The last tests cover the delivery
// channels, the readers of route bodies and the JSON of message pages.
constexpr int64_t T0 = 1'800'000'000'000;

// A live state whose clock the test moves.
struct Fixture {
  // The clock handed to state reads this field through this, so it is declared first. A Fixture
  // must stay where it was built: a copy would share the table but still follow the first one's
  // clock.
  int64_t now = T0;
  // Neither path exists, so a refresh finds nothing to scan and the rows come from the test alone.
  std::shared_ptr<lv::LiveState> state =
      lv::LiveState::create("/nonexistent-home", "/nonexistent/db.sqlite3", {}, [this] { return now; });

  // Fills in session s1 when the payload names none, so plain calls act on the row claude:s1.
  lv::LiveSnapshot hook(std::string_view event, Json payload, HookProvider p = HookProvider::claude) {
    if (!payload.contains("session_id")) payload["session_id"] = "s1";
    return state->ingest_hook({p, std::string(event), std::move(payload)});
  }
  // Returns a copy, which later events do not change, so tests fetch it again. at() throws for an
  // unknown key; use has to ask whether a row is there.
  lv::LiveSession session(const std::string& key) {
    return state->with_table([&](lv::LiveTable& t) { return t.sessions.at(key); });
  }
  bool has(const std::string& key) {
    return state->with_table([&](lv::LiveTable& t) { return t.sessions.contains(key); });
  }
  // Skips the snapshot that ingest_hook builds and lets the test choose the origin, on which the
  // merge rules depend.
  void merge(Observation o, lv::MergeOrigin origin) {
    state->with_table([&](lv::LiveTable& t) { lv::upsert_session(t, std::move(o), now, origin); });
  }
};

// The id gets the codex prefix in the table: obs("a", ...) becomes the row codex:a.
Observation obs(std::string_view id, St status, int64_t at, std::string_view text = "x") {
  Observation o = Observation::make(lv::SourceKind::codex, id);
  o.set_status(status, at, text);
  return o;
}

// Everything the channel holds for a receiver that subscribed earlier.
std::vector<std::string> drain(asio::io_context& io, lv::LiveState& state,
                               std::unique_ptr<quillmere_engine::BroadcastReceiver>& rx) {
  (void)state;
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (;;) {
          // A deadline of now makes next return what is held and time out otherwise, so the loop
          // ends without waiting. A lag notice would end it too.
          auto item = co_await rx->next(std::chrono::steady_clock::now());
          if (item.kind != quillmere_engine::BroadcastReceiver::Kind::message) break;
          out.push_back(item.text);
        }
        co_return out;
      },
      asio::use_future);
  // A context whose run() has returned stays stopped, so a second drain needs restart() first.
  // run() finishes the coroutine on this thread, and get() then returns at once.
  io.restart();
  io.run();
  return fut.get();
}

}  // namespace

TEST(LiveTable, HookTurnFinishesAfterTheDelayAndAckClearsIt) {
  Fixture f;
  const Json base = {{"cwd", "/home/u/projects/invoice-tool"}, {"prompt_id", "p1"}};
  auto snap = f.hook("UserPromptSubmit", base);
  ASSERT_EQ(snap.sessions.size(), 1u);
  EXPECT_EQ(snap.sessions[0].status, LiveStatus::working);
  EXPECT_EQ(snap.sessions[0].summary, "已收到任务");
  EXPECT_EQ(snap.sessions[0].project_name, "invoice-tool");
  EXPECT_EQ(snap.sessions[0].directory, "/home/u/projects/invoice-tool");
  EXPECT_EQ(snap.sessions[0].turn_count, 1u);
  EXPECT_EQ(snap.working_count, 1u);

  f.now += 1000;
  // Stop does not finish the row: the phase is already finished, but the status stays working
  // until the done delay has passed.
  snap = f.hook("Stop", base);
  EXPECT_EQ(snap.sessions[0].status, LiveStatus::working);
  EXPECT_EQ(snap.sessions[0].summary, "快完成了…");
  EXPECT_EQ(snap.sessions[0].phase, "finished");
  const int64_t stop_at = f.now;

  struct Step {
    int64_t after;
    LiveStatus status;
    std::string summary;
  };
  // The default delay is 5,000 ms and the bound is inclusive: still working at 4,999, done at
  // 5,000.
  for (const Step& s : {Step{4999, LiveStatus::working, "快完成了…"}, Step{5000, LiveStatus::done, "已完成，等你查看"}}) {
    f.now = stop_at + s.after;
    f.state->refresh();
    auto row = f.state->snapshot().sessions.at(0);
    EXPECT_EQ(row.status, s.status) << s.after;
    EXPECT_EQ(row.summary, s.summary) << s.after;
  }
  snap = f.state->snapshot();
  EXPECT_TRUE(snap.sessions[0].unread);
  EXPECT_EQ(snap.sessions[0].notify_seq, 1u);
  // The done status dates from the end of the delay, not from the Stop event.
  EXPECT_EQ(snap.sessions[0].status_since_ms, stop_at + 5000);
  EXPECT_EQ(snap.done_count, 1u);

  f.now += 10;
  // Reading a done row turns it idle and restarts its status time; the notification count is not
  // what marks it unread.
  snap = f.state->mark_read("claude:s1", false);
  EXPECT_EQ(snap.sessions[0].status, LiveStatus::idle);
  EXPECT_FALSE(snap.sessions[0].unread);
  EXPECT_EQ(snap.sessions[0].status_since_ms, f.now);
  EXPECT_EQ(snap.done_count, 0u);
  EXPECT_EQ(snap.sessions.size(), 1u);  // stays in the table, idle
}

TEST(LiveTable, InjectedDoneDelay) {
  int64_t now = T0;
  // Replaces the 5,000 ms default, so the refresh at exactly 50 ms already shows done.
  auto state = lv::LiveState::create("/nonexistent-home", "/x.sqlite3", {.done_delay_ms = 50}, [&] { return now; });
  state->ingest_hook({HookProvider::claude, "Stop", {{"session_id", "s"}}});
  now += 50;
  state->refresh();
  EXPECT_EQ(state->snapshot().sessions.at(0).status, LiveStatus::done);
}

// A hook event from one of the engine's own agent calls (run in a scratch
// folder under the temporary folder) lists no session.
TEST(LiveTable, HooksFromTheEnginesScratchFoldersAreDropped) {
  Fixture f;
  // The working folder decides: the same event under /home/alice/p is listed. The path is built
  // from the system's temporary folder because its place differs between machines.
  const std::string scratch = (std::filesystem::temp_directory_path() / "zarov-ivedav-0a1b-Xy12Zq").string();
  f.hook("UserPromptSubmit", {{"session_id", "own"}, {"cwd", scratch}, {"prompt", "整理记忆"}});
  EXPECT_FALSE(f.has("claude:own"));
  f.hook("UserPromptSubmit", {{"session_id", "user"}, {"cwd", "/home/alice/p"}, {"prompt", "修一下登录"}});
  EXPECT_TRUE(f.has("claude:user"));
}

TEST(LiveTable, HookMergeListsAndCounters) {
  Fixture f;
  f.hook("UserPromptSubmit", Json::object());
  for (auto name : {"A", "A", "B", "C", "D"}) f.hook("PreToolUse", {{"tool_name", name}});
  auto s = f.session("claude:s1");
  // The list keeps the newest three actions, so A has dropped out, while the step count takes in
  // the repeated A as well and reaches 5.
  EXPECT_EQ(s.recent_actions, (std::vector<std::string>{"调用 B", "调用 C", "调用 D"}));
  EXPECT_EQ(s.step_count, 5u);
  EXPECT_EQ(s.current_tool, "D");
  // A tool finishing keeps the last activity text and tool.
  f.hook("PostToolUse", Json::object());
  s = f.session("claude:s1");
  EXPECT_EQ(s.summary, "调用 D");
  EXPECT_EQ(s.current_tool, "D");

  // Edited files from hooks are capped at 12, the oldest dropped.
  for (int i = 0; i < 14; ++i)
    f.hook("PreToolUse", {{"tool_name", "Write"}, {"tool_input", {{"file_path", "/p/f" + std::to_string(i)}}}});
  s = f.session("claude:s1");
  // f0 to f13 are fourteen files, so f0 and f1 fall out. The list holds file names without their
  // folder.
  ASSERT_EQ(s.edited_files.size(), 12u);
  EXPECT_EQ(s.edited_files.front(), "f2");
  EXPECT_EQ(s.edited_files.back(), "f13");

  // A new prompt resets the step count and the actions; turn counts saturate.
  f.state->with_table([](lv::LiveTable& t) { t.sessions.at("claude:s1").turn_count = UINT32_MAX; });
  f.hook("UserPromptSubmit", Json::object());
  s = f.session("claude:s1");
  EXPECT_EQ(s.step_count, 0u);
  EXPECT_TRUE(s.recent_actions.empty());
  // The count stays at its maximum; one more would wrap a 32-bit value to 0.
  EXPECT_EQ(s.turn_count, UINT32_MAX);
}

// True when `cut` is `whole` cut at a UTF-8 boundary to at most `max` bytes
// (and not much shorter).
bool cut_to(const std::string& cut, std::string_view whole, std::size_t max) {
  // A UTF-8 character has at most four bytes, so a cut at a boundary loses at most three below the
  // limit. For "/p/" and three-byte characters at 4,096, 1,364 characters fit: 3 + 4,092 = 4,095
  // bytes, and 4,095 + 4 exceeds 4,096.
  return cut.size() <= max && cut.size() + 4 > std::min(max, whole.size()) && whole.starts_with(cut) &&
         core_model::unicode::is_valid_utf8(cut);
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Outsized texts from the intake are cut at UTF-8 boundaries: folders to
// 4,096 bytes, names, tool names and ids to 256, activity texts to 1,000.
TEST(LiveTable, IntakeTextsAreCapped) {
  Fixture f;
  // Three bytes a character, so 210,000 bytes. Neither 4,096 less the "/p/" nor 256 divides by
  // three, which puts the plain byte limit inside a character.
  const std::string leaf = repeat("中", 70000);
  const std::string folder = "/p/" + leaf;
  f.hook("UserPromptSubmit", {{"cwd", folder}, {"prompt_id", std::string(100000, 'p')}});
  auto s = f.session("claude:s1");
  ASSERT_TRUE(s.directory);
  EXPECT_TRUE(cut_to(*s.directory, folder, 4096)) << s.directory->size();
  EXPECT_TRUE(cut_to(s.project_name, leaf, 256)) << s.project_name.size();
  ASSERT_TRUE(s.prompt_id);
  EXPECT_TRUE(cut_to(*s.prompt_id, std::string(100000, 'p'), 256)) << s.prompt_id->size();

  const std::string file = repeat("é", 60000);
  f.hook("PreToolUse", {{"tool_name", "Read"}, {"tool_input", {{"file_path", "/r/" + file}}}});
  s = f.session("claude:s1");
  // The cap covers the prefix too: the verb and the space take 4 bytes, which leaves 996, or 498
  // two-byte letters.
  EXPECT_TRUE(cut_to(s.summary, "读 " + file, 1000)) << s.summary.size();
  ASSERT_EQ(s.recent_actions.size(), 1u);
  EXPECT_TRUE(cut_to(s.recent_actions[0], "读 " + file, 1000)) << s.recent_actions[0].size();

  f.hook("PreToolUse", {{"tool_name", "Write"}, {"tool_input", {{"file_path", "/w/" + file}}}});
  s = f.session("claude:s1");
  ASSERT_EQ(s.edited_files.size(), 1u);
  EXPECT_TRUE(cut_to(s.edited_files[0], file, 256)) << s.edited_files[0].size();

  const std::string tool = repeat("工", 50000);
  f.hook("PreToolUse", {{"tool_name", tool}});
  s = f.session("claude:s1");
  ASSERT_TRUE(s.current_tool);
  EXPECT_LE(s.current_tool->size(), 256u);
  EXPECT_TRUE(core_model::unicode::is_valid_utf8(*s.current_tool));

  f.hook("PreToolUse", {{"tool_name", "TodoWrite"},
                        {"tool_input", {{"todos", Json::array({{{"status", "in_progress"}, {"activeForm", file}}})}}}});
  s = f.session("claude:s1");
  ASSERT_TRUE(s.todo_step);
  EXPECT_LE(s.todo_step->size(), 1000u);
}

// The table holds at most 500 sessions. A new one takes the place of the
// oldest ended or idle session; when every session is still active, of the
// oldest of all. Checked without building a snapshot per event, which is the
// intake's answer and costs nothing the rule depends on.
TEST(LiveTable, TableKeepsAtMostFiveHundredSessions) {
  constexpr std::size_t MAX = 500;
  Fixture f;
  // Goes through from_hook and the merge as a real event would, but without the snapshot. The
  // clock moves 1 ms per event, so no two sessions have the same age and the order of eviction is
  // fixed.
  auto post = [&](std::string_view event, const std::string& sid, Json payload) {
    payload["session_id"] = sid;
    auto o = Observation::from_hook(HookProvider::claude, event, payload, f.now);
    ASSERT_TRUE(o);
    f.merge(std::move(*o), lv::MergeOrigin::hook);
    f.now += 1;
  };
  auto size = [&] { return f.state->with_table([](lv::LiveTable& t) { return t.sessions.size(); }); };
  // Ten sessions waiting for the user, older than everything after them.
  for (int i = 0; i < 10; ++i) post("Notification", "ask" + std::to_string(i), {{"notification_type", "permission_prompt"}});
  // 20,000 sessions that ended, each with an outsized folder.
  const std::string folder = "/w/" + std::string(8000, 'f');
  std::size_t largest = 0;
  for (int i = 0; i < 20000; ++i) {
    post("SessionEnd", "end" + std::to_string(i), {{"cwd", folder}});
    // Measured after every insert, so that even a brief overshoot would show in the maximum.
    largest = std::max(largest, size());
  }
  EXPECT_EQ(largest, MAX);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(f.has("claude:ask" + std::to_string(i))) << i;
  EXPECT_TRUE(f.has("claude:end19999"));
  // The ten waiting sessions keep their places although they are the oldest, which leaves 490 for
  // ended ones: end19510 to end19999.
  EXPECT_TRUE(f.has("claude:end19510"));
  EXPECT_FALSE(f.has("claude:end19509"));

  // The whole snapshot stays small: rows of capped texts.
  const std::string text = lv::to_json(f.state->snapshot()).dump();
  // 500 rows at 8 KiB make about 4 MB. The folders sent were 8,003 bytes long, so this also leans
  // on the cap on stored texts.
  EXPECT_LT(text.size(), MAX * 8 * 1024) << text.size();

  // Active sessions push out the ended ones first, then the oldest.
  for (int i = 0; i < 600; ++i) post("UserPromptSubmit", "work" + std::to_string(i), Json::object());
  // Of the 600 new sessions, the first 490 replace the ended ones, the next ten the waiting ones,
  // and the last hundred push out work0 to work99.
  EXPECT_EQ(size(), MAX);
  EXPECT_FALSE(f.has("claude:end19999"));
  EXPECT_FALSE(f.has("claude:ask9"));
  EXPECT_FALSE(f.has("claude:work99"));
  EXPECT_TRUE(f.has("claude:work100"));
  EXPECT_TRUE(f.has("claude:work599"));
}

TEST(LiveTable, NeedsInputIsUnreadWithNotification) {
  Fixture f;
  auto snap = f.hook("Notification", {{"notification_type", "permission_prompt"}});
  EXPECT_EQ(snap.sessions[0].status, LiveStatus::needs_input);
  EXPECT_TRUE(snap.sessions[0].unread);
  EXPECT_EQ(snap.sessions[0].notify_seq, 1u);
  EXPECT_EQ(snap.needs_input_count, 1u);
  // A held stop does not turn done while the session waits for input.
  f.state->with_table([](lv::LiveTable& t) { t.sessions.at("claude:s1").pending_done_since = T0; });
  // 6,000 ms is past the done delay, so the held stop is due. The refresh discards it instead of
  // hiding a question that is still open.
  f.now += 6000;
  f.state->refresh();
  auto s = f.session("claude:s1");
  EXPECT_EQ(s.status, LiveStatus::needs_input);
  EXPECT_FALSE(s.pending_done_since);
}

TEST(LiveTable, ScanMergeRules) {
  Fixture f;
  // The first scan shows a stopped session idle, never done, without a notification.
  f.merge(obs("a", St::done, T0 - 1000), lv::MergeOrigin::initial_scan);
  auto a = f.session("codex:a");
  EXPECT_EQ(a.status, LiveStatus::idle);
  EXPECT_EQ(a.phase, "finished");
  // No notification, so starting the engine does not announce sessions that stopped before it ran.
  EXPECT_EQ(a.notify_seq, 0u);

  // Needs input from a later scan notifies.
  f.merge(obs("b", St::needs_input, T0 - 10, "需要你授权"), lv::MergeOrigin::scan);
  EXPECT_EQ(f.session("codex:b").notify_seq, 1u);
  EXPECT_TRUE(f.session("codex:b").unread);

  // A stale working observation is idle "最近没有新进展"; a live process keeps it working.
  f.merge(obs("c", St::working, T0 - 180001), lv::MergeOrigin::scan);
  EXPECT_EQ(f.session("codex:c").status, LiveStatus::idle);
  EXPECT_EQ(f.session("codex:c").summary, "最近没有新进展");
  // The same age as c, one millisecond past three minutes, so the live process alone makes the
  // difference.
  Observation alive = obs("d", St::working, T0 - 180001);
  alive.process_alive = true;
  f.merge(alive, lv::MergeOrigin::scan);
  EXPECT_EQ(f.session("codex:d").status, LiveStatus::working);

  // An attention observation is idle "stopped".
  f.merge(obs("e", St::attention, T0), lv::MergeOrigin::scan);
  EXPECT_EQ(f.session("codex:e").phase, "stopped");
  EXPECT_EQ(f.session("codex:e").status, LiveStatus::idle);

  // The same observation twice changes nothing the second time.
  Observation w = obs("w", St::working, T0 - 5, "正在思考");
  f.merge(w, lv::MergeOrigin::scan);
  // The marker shows whether the second merge wrote anything: had it been applied, the summary
  // would be the observation's text again.
  f.state->with_table([](lv::LiveTable& t) { t.sessions.at("codex:w").summary = "marker"; });
  f.merge(w, lv::MergeOrigin::scan);
  EXPECT_EQ(f.session("codex:w").summary, "marker");
}

TEST(LiveTable, FreshHookOutranksLog) {
  Fixture f;
  f.hook("UserPromptSubmit", {{"session_id", "h"}});
  Observation log = Observation::make(lv::SourceKind::claude_code, "h");
  // The log entry is 100 ms newer than the hook and still loses status, summary and source. It
  // does supply what the hook lacked, here the log size and the title, which is stored as detail.
  log.set_status(St::working, T0 + 100, "正在思考");
  log.log_size_mb = 7;
  log.title = "log title";
  f.now += 200;
  f.merge(log, lv::MergeOrigin::scan);
  auto s = f.session("claude:h");
  EXPECT_EQ(s.summary, "已收到任务");
  EXPECT_EQ(s.source, "hook");
  EXPECT_EQ(s.log_size_mb, 7u);
  EXPECT_EQ(s.detail, "log title");
}

TEST(LiveTable, RefreshTimeRules) {
  Fixture f;
  struct Case {
    std::string id;
    int64_t updated_ago;
    LiveStatus status;
    bool unread;
    bool kept;
    LiveStatus after;
  };
  // The ages sit on both sides of three limits, and a row is affected only beyond them: working
  // goes idle after 180,000 ms, a read row is dropped after 1,800,000 and an unread one after
  // 7,200,000.
  const Case cases[] = {
      {"quiet", 180001, LiveStatus::working, false, true, LiveStatus::idle},
      {"busy", 180000, LiveStatus::working, false, true, LiveStatus::working},
      {"old_read", 1800001, LiveStatus::idle, false, false, LiveStatus::idle},
      {"old_unread", 1800001, LiveStatus::done, true, true, LiveStatus::done},
      {"ancient_unread", 7200001, LiveStatus::done, true, false, LiveStatus::done},
      {"edge_read", 1800000, LiveStatus::idle, false, true, LiveStatus::idle},
  };
  f.now = T0 + 10'000'000;
  // Rows are written straight into the table, so no merge rule touches them before refresh does.
  f.state->with_table([&](lv::LiveTable& t) {
    for (const auto& c : cases) {
      lv::LiveSession s;
      s.session_id = "codex:" + c.id;
      s.updated_at_ms = f.now - c.updated_ago;
      s.status = c.status;
      s.unread = c.unread;
      s.summary = "before";
      t.sessions[s.session_id] = s;
    }
  });
  f.state->refresh();
  for (const auto& c : cases) {
    ASSERT_EQ(f.has("codex:" + c.id), c.kept) << c.id;
    // For a dropped row there is nothing to compare; its after value is a filler.
    if (!c.kept) continue;
    auto s = f.session("codex:" + c.id);
    EXPECT_EQ(s.status, c.after) << c.id;
    if (c.id == "quiet") {
      EXPECT_EQ(s.summary, "已静默");
    }
  }
  // A hook within the last ten minutes keeps a silent session working.
  f.hook("UserPromptSubmit", {{"session_id", "fresh"}});
  // 200,000 ms of silence is past the three-minute limit, so without the recent hook this row
  // would go idle like "quiet".
  f.state->with_table([&](lv::LiveTable& t) { t.sessions.at("claude:fresh").updated_at_ms = f.now - 200000; });
  f.state->refresh();
  EXPECT_EQ(f.session("claude:fresh").status, LiveStatus::working);
}

TEST(LiveTable, HandoffReceiptExpiresAndIsClaimed) {
  Fixture f;
  f.hook("UserPromptSubmit", {{"session_id", "r"}, {"prompt_id", "p"}});
  f.state->with_table([&](lv::LiveTable& t) {
    // The fields are the request id, the status, a hash and the time from which expiry is counted.
    t.sessions.at("claude:r").receipt = lv::WorkshopReceipt{"req-1", "waiting_hook", "h", f.now};
  });
  // A claim on another event or with another id changes nothing; PostToolUse with the id provides it.
  f.hook("PreToolUse", {{"session_id", "r"}, {"prompt_id", "p"}, {"workshop_claim", "req-1"}});
  EXPECT_EQ(f.session("claude:r").receipt->status, "waiting_hook");
  f.hook("PostToolUse", {{"session_id", "r"}, {"prompt_id", "p"}, {"workshop_claim", "req-2"}});
  EXPECT_EQ(f.session("claude:r").receipt->status, "waiting_hook");
  f.hook("PostToolUse", {{"session_id", "r"}, {"prompt_id", "p"}, {"workshop_claim", "req-1"}});
  EXPECT_EQ(f.session("claude:r").receipt->status, "provided");

  f.state->with_table([&](lv::LiveTable& t) {
    t.sessions.at("claude:r").receipt = lv::WorkshopReceipt{"req-3", "waiting_hook", "h", f.now};
  });
  // Exactly 90 seconds still counts as waiting; one millisecond more expires the receipt.
  f.now += 90000;
  f.state->refresh();
  EXPECT_EQ(f.session("claude:r").receipt->status, "waiting_hook");
  f.now += 1;
  f.state->refresh();
  EXPECT_EQ(f.session("claude:r").receipt->status, "expired");
}

TEST(LiveTable, SnapshotShapeAndOrder) {
  Fixture f;
  Json empty = lv::to_json(f.state->snapshot());
  std::vector<std::string> keys;
  for (auto& [k, v] : empty.items()) keys.push_back(k);
  // Comparing the list and not a set fixes the order of the keys in the output as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"generated_at_ms", "scanned_at_ms", "unavailable",
                                            "claude_live_hook_installed", "claude_live_hook_needs_repair",
                                            "needs_input_count", "working_count", "done_count", "sessions"}));
  EXPECT_EQ(empty["scanned_at_ms"], 0);
  EXPECT_EQ(empty["sessions"], Json::array());

  f.merge(obs("b", St::idle, T0 - 10), lv::MergeOrigin::scan);
  f.merge(obs("a", St::idle, T0 - 10), lv::MergeOrigin::scan);
  f.merge(obs("z", St::idle, T0 - 5), lv::MergeOrigin::scan);
  f.merge(obs("n", St::needs_input, T0 - 500), lv::MergeOrigin::scan);
  Observation surf = obs("s", St::idle, T0 - 1000);
  surf.surface = "cli";
  f.merge(surf, lv::MergeOrigin::scan);
  auto snap = f.state->snapshot();
  std::vector<std::string> order;
  for (const auto& r : snap.sessions) order.push_back(r.session_id);
  // A row that needs input comes first although z, a and b are newer. The rest go newest first,
  // and a and b, equal in time, go by id.
  EXPECT_EQ(order, (std::vector<std::string>{"codex:n", "codex:z", "codex:a", "codex:b", "codex:s"}));

  Json doc = lv::to_json(snap);
  const Json& row = doc["sessions"][1];
  EXPECT_EQ(row.size(), 26u);
  EXPECT_FALSE(row.contains("surface"));
  EXPECT_FALSE(row.contains("receipt"));
  EXPECT_TRUE(row["directory"].is_null());
  EXPECT_TRUE(row["todo_step"].is_null());
  EXPECT_EQ(row["agent_label"], "Codex");
  // Without a folder the project name falls back to the agent's label.
  EXPECT_EQ(row["project_name"], "Codex");
  EXPECT_EQ(doc["sessions"][4]["surface"], "cli");
  EXPECT_EQ(doc["sessions"][4].size(), 27u);

  // The stream's document value lists keys in byte order.
  auto generic = f.state->snapshot_json();
  ASSERT_TRUE(generic);
  EXPECT_EQ(generic->begin().key(), "claude_live_hook_installed");
}

TEST(LiveTable, ScansPublishOnlyOnChange) {
  Fixture f;
  asio::io_context io;
  // Subscribed before the first refresh, since the channel delivers what is published after the
  // subscription.
  auto rx = f.state->channel()->subscribe(io.get_executor());
  f.state->refresh();
  f.now += 1800;
  f.state->refresh();
  auto published = drain(io, *f.state, rx);
  // Two refreshes, one text: the second differs from the first in its times alone, and these do
  // not count as a change.
  EXPECT_EQ(published.size(), 1u);
  // A snapshot request still carries a fresh time.
  EXPECT_EQ(f.state->snapshot().generated_at_ms, f.now);
  EXPECT_EQ(f.state->snapshot().scanned_at_ms, f.now);

  // Hooks always publish; an acknowledgement that changes nothing does not.
  f.hook("SessionEnd", Json::object());
  // The first call names no known row and the second one that is not unread, so of these three
  // calls just the hook publishes.
  f.state->mark_read("claude:unknown", false);
  f.state->mark_read("claude:s1", false);
  published = drain(io, *f.state, rx);
  ASSERT_EQ(published.size(), 1u);
  // Channel texts keep the snapshot's own key order, unlike snapshot_json, which sorts the keys.
  EXPECT_TRUE(published[0].starts_with("{\"generated_at_ms\":"));
  // A hook event that yields no observation still publishes.
  f.hook("Notification", {{"notification_type", "other"}});
  EXPECT_EQ(drain(io, *f.state, rx).size(), 1u);

  // Times of generation stay out of the fingerprint; a visible change enters it.
  auto a = f.state->snapshot();
  f.now += 5;
  auto b = f.state->snapshot();
  EXPECT_EQ(lv::fingerprint(a), lv::fingerprint(b));
  b.sessions[0].summary = "other";
  EXPECT_NE(lv::fingerprint(a), lv::fingerprint(b));
}

TEST(LiveTable, Labels) {
  EXPECT_EQ(lv::agent_display_label("claude-code"), "Claude Code");
  EXPECT_EQ(lv::agent_display_label("claude_code"), "Claude Code");
  // An id without a known label is returned as it is.
  EXPECT_EQ(lv::agent_display_label("Codex 会话名"), "Codex 会话名");
  // The label is the last part of the path after blanks around it and a trailing slash are
  // removed. When nothing is left, as for "/" or blanks, the fallback is used.
  EXPECT_EQ(lv::project_label("/work/app/", "fb"), "app");
  EXPECT_EQ(lv::project_label("  /work/app  ", "fb"), "app");
  EXPECT_EQ(lv::project_label("/", "fb"), "fb");
  EXPECT_EQ(lv::project_label("  ", "fb"), "fb");
  EXPECT_EQ(lv::project_label("app", "fb"), "app");
  EXPECT_EQ(lv::project_label(std::nullopt, "fb"), "fb");
}

TEST(LiveDelivery, Capabilities) {
  constexpr int64_t NOW = T0;
  const std::string uuid = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  // A session that just qualifies: working, told by a hook, and last updated exactly 180,000 ms
  // ago. Each check below changes one condition.
  auto session = [&](std::string key) {
    lv::LiveSession s;
    s.session_id = std::move(key);
    s.status = LiveStatus::working;
    s.turn_started_ms = 1;
    s.updated_at_ms = NOW - 180000;
    s.source = "hook";
    s.prompt_id = uuid;
    return s;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(lv::delivery::delivery_capabilities(session("claude:" + uuid), true, NOW), V{"hook"});
  EXPECT_EQ(lv::delivery::delivery_capabilities(session("claude:" + uuid), false, NOW), V{});
  auto log = session("claude:" + uuid);
  log.source = "log";
  EXPECT_EQ(lv::delivery::delivery_capabilities(log, true, NOW), V{});
  // One millisecond later the session is too old for the hook channel.
  EXPECT_EQ(lv::delivery::delivery_capabilities(session("claude:" + uuid), true, NOW + 1), V{});
  auto pending = session("claude:" + uuid);
  pending.pending_done_since = NOW;
  EXPECT_EQ(lv::delivery::delivery_capabilities(pending, true, NOW), V{});

  // The prefix and 124 letters make 128 characters, the longest id accepted; 125 letters or a
  // hyphen close the inbox.
  EXPECT_EQ(lv::delivery::delivery_capabilities(session("opencode:ses_" + std::string(124, 'a')), false, NOW),
            V{"inbox"});
  EXPECT_EQ(lv::delivery::delivery_capabilities(session("opencode:ses_" + std::string(125, 'a')), false, NOW), V{});
  EXPECT_EQ(lv::delivery::delivery_capabilities(session("opencode:ses_a-b"), false, NOW), V{});

  // For Codex the last observation matters as well: it holds the folder and the prompt id that the
  // check looks at.
  auto codex = session("codex:" + uuid);
  Observation last = Observation::make(lv::SourceKind::codex, uuid);
  last.status = St::working;
  last.codex_home = "/nonexistent-codex-home";
  codex.last_observation = last;
  EXPECT_EQ(lv::delivery::delivery_capabilities(codex, false, NOW), V{"queue"});
  codex.last_observation->prompt_id = "turn-1";
  EXPECT_EQ(lv::delivery::delivery_capabilities(codex, false, NOW), V{"queue"});  // no socket there
  EXPECT_EQ(lv::delivery::delivery_capabilities(session("nocolon"), true, NOW), V{});
}

TEST(LiveRoutes, AckSelection) {
  // Reading and validity are separate steps: readable means the body has the right shape, valid
  // that it selects something definite. For an unreadable body valid is not looked at.
  struct Case {
    std::string body;
    bool readable;
    bool valid;
  };
  // A selection names one session or all, not both and not neither. A blank id counts as absent,
  // so it may stand beside all. A repeated key or a wrong type makes the body unreadable, while an
  // unknown member is ignored.
  const Case cases[] = {
      {R"({"all":true})", true, true},
      {R"({"session_id":"x","all":true})", true, false},
      {R"({})", true, false},
      {R"({"session_id":"  ","all":true})", true, true},
      {R"({"session_id":"x"})", true, true},
      {R"({"session_id":null,"all":false})", true, false},
      {R"({"session_id":"  "})", true, false},
      {R"({"session_id":1})", false, false},
      {R"({"all":"yes"})", false, false},
      {R"({"all":true,"all":true})", false, false},
      {R"([])", false, false},
      {R"({"all":true} x)", false, false},
      {R"({"all":true,"extra":[1]})", true, true},
  };
  for (const auto& c : cases) {
    auto sel = lr::read_selection(c.body);
    ASSERT_EQ(sel.has_value(), c.readable) << c.body;
    if (sel) {
      EXPECT_EQ(lr::selection_valid(*sel), c.valid) << c.body;
    }
  }
}

TEST(LiveRoutes, HookEventChecks) {
  // readable covers the body itself, accepted the event together with the path it was posted to.
  struct Case {
    std::string provider;
    std::string event;
    Json payload;
    std::string path;
    bool readable;
    bool accepted;
  };
  // The general path takes both providers; the other one takes workbuddy alone, so claude is
  // refused there.
  const std::string ok_path = "/api/live/event";
  const std::string wb_path = "/api/live/event/workbuddy";
  const Json sid = {{"session_id", "abc"}};
  // Provider names are matched by case, with three spellings for claude. StopFailure passes for
  // workbuddy and not for claude, and a null agent_id counts as absent. A workbuddy id may not
  // hold a space or a slash. A claude id may hold non-ASCII text, but no control characters,
  // U+0085 included, and at most 256 bytes.
  const Case cases[] = {
      {"claude", "Stop", sid, ok_path, true, true},
      {"claude-code", "UserPromptSubmit", sid, ok_path, true, true},
      {"claude_code", "PreToolUse", sid, ok_path, true, true},
      {"Claude", "Stop", sid, ok_path, false, false},
      {"claude", "Stop", sid, wb_path, true, false},
      {"workbuddy", "StopFailure", sid, wb_path, true, true},
      {"workbuddy", "StopFailure", sid, ok_path, true, true},
      {"claude", "StopFailure", sid, ok_path, true, false},
      {"claude", "SubagentStop", sid, ok_path, true, false},
      {"workbuddy", "Stop", {{"session_id", "abc"}, {"agent_id", "x"}}, wb_path, true, false},
      {"workbuddy", "Stop", {{"session_id", "abc"}, {"agent_id", nullptr}}, wb_path, true, true},
      {"workbuddy", "Stop", {{"session_id", "abc"}, {"workshop_claim", "r"}}, wb_path, true, false},
      {"workbuddy", "Stop", {{"session_id", "a b"}}, wb_path, true, false},
      {"workbuddy", "Stop", {{"session_id", "a/b"}}, wb_path, true, false},
      {"workbuddy", "Stop", {{"session_id", "A-1.b_2"}}, wb_path, true, true},
      {"claude", "Stop", {{"session_id", std::string(256, 'a')}}, ok_path, true, true},
      {"claude", "Stop", {{"session_id", std::string(257, 'a')}}, ok_path, true, false},
      {"claude", "Stop", {{"session_id", ""}}, ok_path, true, false},
      {"claude", "Stop", {{"session_id", "a\nb"}}, ok_path, true, false},
      {"claude", "Stop", {{"session_id", "a\u0085b"}}, ok_path, true, false},
      {"claude", "Stop", {{"session_id", "会话"}}, ok_path, true, true},
      {"claude", "Stop", {{"session_id", 5}}, ok_path, true, false},
      {"claude", "Stop", "not an object", ok_path, true, false},
  };
  for (const auto& c : cases) {
    Json body = {{"provider", c.provider}, {"event", c.event}, {"payload", c.payload}};
    auto input = lr::read_hook_event(body.dump());
    // Must end the test on a mismatch in the table, since the rows have to agree on readability
    // before acceptance means anything.
    ASSERT_EQ(input.has_value(), c.readable) << body.dump();
    if (input) {
      EXPECT_EQ(lr::hook_event_acceptable(*input, c.path), c.accepted) << body.dump() << " " << c.path;
    }
  }
  // The payload is required, may appear once, and the document must be closed.
  EXPECT_FALSE(lr::read_hook_event(R"({"provider":"claude","event":"Stop"})"));
  EXPECT_FALSE(lr::read_hook_event(R"({"provider":"claude","event":"Stop","payload":{},"payload":{}})"));
  EXPECT_FALSE(lr::read_hook_event("{\"provider\":\"claude\",\"event\":\"Stop\",\"payload\":{}"));
}

TEST(LiveMessages, RecordsAndUnknownSession) {
  Fixture f;
  auto page = f.state->session_messages("claude:nobody", std::nullopt);
  // Comparing the dumped text also fixes the key order and shows that an unknown session gives an
  // empty page with null cursors, not an error.
  EXPECT_EQ(lv::to_json(page).dump(),
            R"({"session_id":"claude:nobody","coverage":"unavailable","items":[],"before":null,"stream_id":null})");

  // The last two values are the cursor, written as before, and the stream id.
  lv::LiveMessagePage p{"codex:a", "partial", {{"k1", "assistant", "done", 5, "final_answer", true}}, "c1", "s1"};
  EXPECT_EQ(lv::to_json(p).dump(),
            R"({"session_id":"codex:a","coverage":"partial","items":[{"message_key":"k1","role":"assistant",)"
            R"("text":"done","ts_ms":5,"phase":"final_answer","truncated":true}],"before":"c1","stream_id":"s1"})");
  EXPECT_TRUE(lv::to_json(std::optional<lv::WorkshopReceipt>()).is_null());
  // The hash is kept out of the JSON; the other three fields are written.
  EXPECT_EQ(lv::to_json(std::optional<lv::WorkshopReceipt>(lv::WorkshopReceipt{"r", "queued", "hash", 9})).dump(),
            R"({"request_id":"r","status":"queued","at_ms":9})");
}
