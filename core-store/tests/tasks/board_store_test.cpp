// Task settings, the farm board with its placements, and the AI judge's
// verdicts as the store keeps them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "core_store/tasks/evidence.hpp"
#include "core_store/tasks/farm.hpp"
#include "core_store/tasks/judge.hpp"
#include "core_store/tasks/settings.hpp"
#include "core_store/tasks/verdicts.hpp"
#include "core_store/tasks/folders.hpp"
#include "core_model/unicode.hpp"
#include "core_model/testing/scoped_tz.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

using core_store::tasks::AiTaskCardRecord;
using core_store::tasks::AiVerdict;
using core_store::tasks::FarmPlace;
using core_store::tasks::FarmPlaces;
using core_store::tasks::TaskSettingsUpdate;

using core_model::testing::ScopedTz;

// 2026-03-03 12:00:00 UTC.
constexpr int64_t kNow = 1772539200000;
constexpr int64_t kDay = 86'400'000;

// ---- task settings ------------------------------------------------------------

class TaskSettingsTest : public ::testing::Test {
 protected:
  // The declaration order matters: file is built from dir and store from file. Destruction runs
  // the other way, so the store is gone before the temporary folder is.
  TempDir dir;
  fs::path file = dir / "engine.sqlite3";
  Store store = open_ok(file);
};

// An update distinguishes a field left out, which keeps its stored value, from one given as an
// empty string, which clears it. The calls build on one another: energy is set first, then stage
// and posture, then ack_sig, and last stage is cleared while posture must survive.
TEST_F(TaskSettingsTest, UpsertKeepsAbsentFieldsAndClearsEmptyOnes) {
  auto first = store.set_task_settings("ai-card:a", {.energy = "main"});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->task_id, "ai-card:a");
  EXPECT_EQ(first->stage, "");
  EXPECT_EQ(first->energy, "main");
  EXPECT_GT(first->updated_at_ms, 0);

  auto second = store.set_task_settings("ai-card:a", {.stage = "halfway", .posture = "stuck"});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->energy, "main");
  EXPECT_EQ(second->stage, "halfway");

  auto ack = store.set_task_settings("ai-card:a", {.ack_sig = "sig-1"});
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->stage, "halfway");
  EXPECT_EQ(ack->posture, "stuck");
  EXPECT_EQ(ack->energy, "main");
  EXPECT_EQ(ack->ack_sig, "sig-1");
  // Two writes can fall within the same millisecond, so the later time may equal the earlier one.
  EXPECT_GE(ack->updated_at_ms, second->updated_at_ms);

  auto cleared = store.set_task_settings("ai-card:a", {.stage = ""});
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->stage, "");
  EXPECT_EQ(cleared->posture, "stuck");

  // Surrounding spaces are part of the id.
  ASSERT_TRUE(store.set_task_settings(" ai-card:b ", {.energy = "side"}));
  // The id with the leading space comes second although a space sorts before a letter, so the list
  // does not come in byte order of the ids.
  auto all = store.list_task_settings();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  // ordered_json keeps members in the order they were added, so its first key is the first one
  // to_json writes.
  EXPECT_EQ(nlohmann::ordered_json(core_store::tasks::to_json(all->at(1))).begin().key(), "task_id");
  EXPECT_EQ(all->at(1).task_id, " ai-card:b ");
}

// One message is returned even when several things are wrong. Posture is reported before energy,
// and a bad value before a missing id, so a change in the order of the checks changes these texts.
// Values are case-sensitive: "Done" is refused, while "done" passes and lets the next check speak.
TEST_F(TaskSettingsTest, RefusalsWriteNothing) {
  struct Case {
    const char* id;
    TaskSettingsUpdate update;
    const char* message;
  } cases[] = {
      {"t", {.stage = "Done"}, "stage 不认识：Done"},
      {"t", {.posture = "lazy", .energy = "nope"}, "posture 不认识：lazy"},
      {"t", {.stage = "done", .energy = "nope"}, "energy 不认识：nope"},
      {"   ", {.stage = "done"}, "缺少 task_id"},
      {"", {}, "缺少 task_id"},
      // Blank is Unicode white space: ideographic, no-break and em spaces.
      {"\u3000", {}, "缺少 task_id"},
      {"\u00a0\u2003\n", {.stage = "done"}, "缺少 task_id"},
      // The value check comes first.
      {" ", {.energy = "x"}, "energy 不认识：x"},
  };
  for (const auto& c : cases) {
    auto r = store.set_task_settings(c.id, c.update);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Invalid);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The store starts empty and the cases above are all refused, so a single row here would mean
  // that one of them wrote before it failed.
  auto all = store.list_task_settings();
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
}

// ---- farm board and arrangement -------------------------------------------------

ct::SessionRecord plant(const std::string& id, int64_t ended, std::string label = "unknown") {
  // Start and end lie 600'000 ms apart, which is where the 600 active seconds expected on the
  // board come from.
  auto s = session(id);
  s.started_at_ms = ended - 600'000;
  s.ended_at_ms = ended;
  s.verdict_label = std::move(label);
  s.verdict_source = "rule";
  s.outcome = ct::SessionOutcome::unknown;
  s.real_input_tokens = 100;
  // A negative count must not lower the total: the board is expected to show 100 tokens, not 95.
  s.real_output_tokens = -5;
  return s;
}

// Cards built here share one updated_at_ms, so that time cannot decide their order. A blank
// summary can be passed in to reach the fallback to latest_deliverable.
AiTaskCardRecord card(const std::string& id, std::vector<std::string> sessions, std::string summary = "sum") {
  AiTaskCardRecord c;
  c.card_id = id;
  c.title = "title " + id;
  c.summary = std::move(summary);
  c.latest_deliverable = "deliverable " + id;
  c.provider = "codex";
  c.session_ids = std::move(sessions);
  c.updated_at_ms = 5;
  return c;
}

// The zone is fixed to UTC because the start of the board's window depends on the local start of
// the month. tz is declared first, so it is in force before the store opens and is put back after
// the store has closed.
class FarmTest : public ::testing::Test {
 protected:
  ScopedTz tz{"UTC"};
  TempDir dir;
  fs::path file = dir / "engine.sqlite3";
  Store store = open_ok(file);

  void SetUp() override {
    // These three sessions must stay off the board for different reasons: sub is a subagent's,
    // batch has the kind "batch", and old ended 40 days ago, outside the 30-day window. The first
    // two ended a day ago, so their age cannot be what excludes them.
    auto sub = plant("codex:sub", kNow - kDay);
    sub.is_subagent = true;
    auto batch = plant("codex:batch", kNow - kDay);
    batch.session_kind = "batch";
    auto old = plant("codex:old", kNow - 40 * kDay);
    ASSERT_TRUE(store.upsert_ingest_batch(
        {},
        {plant("codex:carded", kNow - 3 * kDay), plant("codex:loose", kNow - 2 * kDay),
         plant("codex:live", kNow - kDay, "ongoing"), plant("codex:loose2", kNow - 4 * kDay), sub, batch, old},
        {}, {}));
    // The first card names a session that does not exist, and both cards claim codex:carded, so
    // the fixture covers a dangling key as well as a shared one. The second card also names the
    // session outside the window and has a blank summary.
    std::vector<AiTaskCardRecord> cards{card("ai-card:one", {"codex:nope", "codex:carded"}),
                                        card("ai-card:two", {"codex:carded", "codex:old"}, "  ")};
    ASSERT_TRUE(store.save_ai_task_cards(cards));
  }

  // Reads the saved text through a second connection, so it sees what was committed rather than
  // what the store object holds. It gives an empty string when no placement has been saved.
  std::string stored_places() {
    auto c = raw(file);
    return scalar(c, "SELECT value FROM meta WHERE key = 'farm.places'");
  }
};

// Plants come newest first by end time: live ended one day ago, loose two, carded three and loose2
// four. The indexes used below rest on that order, not on the order in which the fixture passes
// them in.
TEST_F(FarmTest, BoardListsPlantsFieldsNotesAndHarvests) {
  const AiVerdict v{"codex:loose", "good", "都跑通了", "测试全绿", "codex:loose@100", 7};
  auto saved = store.save_ai_verdicts(std::span(&v, 1), "judge-model");
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  // The same session is judged twice by hand, and the board must show the second verdict,
  // "recovered".
  ASSERT_TRUE(store.set_human_verdict("codex:loose2", "bad", std::nullopt));
  ASSERT_TRUE(store.set_human_verdict("codex:loose2", "recovered", std::nullopt));

  auto board = store.farm_board(kNow);
  ASSERT_TRUE(board.has_value()) << board.error().message();
  EXPECT_EQ(board->now_ms, kNow);
  // On 3 March at noon the month is two and a half days old, so the 30-day limit reaches further
  // back and sets the start.
  EXPECT_EQ(board->since_ms, kNow - 30 * kDay);
  std::vector<std::string> ids;
  for (const auto& s : board->sessions) ids.push_back(s.session_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"codex:live", "codex:loose", "codex:carded", "codex:loose2"}));

  const auto& live = board->sessions[0];
  EXPECT_EQ(live.verdict, "ongoing");
  EXPECT_EQ(live.verdict_source, "rule");
  EXPECT_FALSE(live.task_id.has_value());
  EXPECT_EQ(live.tokens, 100);
  EXPECT_EQ(live.active_secs, 600);

  const auto& judged = board->sessions[1];
  // The judge's word "good" is stored as the label "smooth", and it replaces the "unknown" that
  // the rule had given.
  EXPECT_EQ(judged.verdict, "smooth");
  EXPECT_EQ(judged.verdict_source, "llm");
  EXPECT_EQ(judged.verdict_reason, "都跑通了");
  EXPECT_EQ(judged.ai_score, 7);
  EXPECT_EQ(judged.ai_quote, "测试全绿");
  EXPECT_EQ(judged.ai_event, "codex:loose@100");

  // The first card in card order owns a shared session.
  EXPECT_EQ(board->sessions[2].task_id, "ai-card:one");

  const auto& human = board->sessions[3];
  EXPECT_EQ(human.verdict, "recovered");
  EXPECT_EQ(human.verdict_source, "human");
  EXPECT_FALSE(human.ai_score.has_value());
  // No reason was passed with the human verdict, so the board fills in a fixed sentence for the
  // label.
  EXPECT_EQ(human.verdict_reason, "人工改判：先错后对");

  ASSERT_EQ(board->tasks.size(), 2u);
  EXPECT_EQ(board->tasks[0].summary, "sum");
  EXPECT_EQ(board->tasks[1].summary, "deliverable ai-card:two");  // blank summary
  EXPECT_EQ(board->harvested_at_ms.size(), 2u);
  EXPECT_TRUE(board->places.empty());

  const auto j = core_store::tasks::to_json(*board);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"places", "now_ms", "since_ms", "sessions", "tasks", "harvested_at_ms"}));
  // A plant without a task still carries the member, as an explicit null.
  EXPECT_TRUE(j["sessions"][0]["task_id"].is_null());
  EXPECT_TRUE(j["places"].is_object());
  // A plant's and a field's members in their declared order.
  const auto members = [](const nlohmann::ordered_json& o) {
    std::vector<std::string> out;
    for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
    return out;
  };
  EXPECT_EQ(members(j["sessions"][0]),
            (std::vector<std::string>{"session_id", "agent_id", "ended_at_ms", "active_secs", "turns", "queued",
                                      "interrupts", "corrections", "tokens", "goal", "deliverable", "folder_id",
                                      "folder_name", "task_id", "verdict", "verdict_source", "verdict_reason",
                                      "ai_score", "ai_quote", "ai_event"}));
  EXPECT_EQ(members(j["tasks"][0]), (std::vector<std::string>{"task_id", "title", "summary", "provider"}));
  EXPECT_EQ(j["tasks"][1]["summary"], "deliverable ai-card:two");
}

// Notes are read leniently, member by member. The x1 note has the latest time but does not parse,
// so the older note saved through the store supplies score 3. The x2 note parses, yet its score is
// a fraction, its reason a number and its quote null, so none of them is taken and the reason
// falls back to the factual one.
TEST_F(FarmTest, AiNotesOfOtherShapesAndHumanVerdictsShowNoAiFields) {
  // A judge's note that is not JSON is ignored: the newest readable one counts.
  const AiVerdict v{"codex:loose", "failed", "原因", "引用", "e1", 3};
  ASSERT_TRUE(store.save_ai_verdicts(std::span(&v, 1), "m"));
  auto c = raw(file);
  exec(c, "INSERT INTO scores (id, target_type, target_id, source, name, value, label, note, created_at_ms) "
          "VALUES ('x1', 'session', 'codex:loose', 'local_llm', 'verdict', 0.75, 'failed', '{not json', 9000000000000000), "
          "('x2', 'session', 'codex:live', 'local_llm', 'verdict', 0.75, 'failed', "
          "'{\"score\":4.5,\"reason\":7,\"quote\":null}', 1)");
  // Marks the verdict as the AI's, so that the empty fields expected for this plant result from
  // the shape of its note and not from a "rule" source.
  exec(c, "UPDATE sessions SET verdict_source = 'llm' WHERE session_id = 'codex:live'");
  auto board = store.farm_board(kNow);
  ASSERT_TRUE(board.has_value()) << board.error().message();
  EXPECT_EQ(board->sessions[1].ai_score, 3);
  EXPECT_EQ(board->sessions[1].ai_quote, "引用");
  EXPECT_FALSE(board->sessions[0].ai_score.has_value());
  EXPECT_EQ(board->sessions[0].ai_quote, "");
  EXPECT_EQ(board->sessions[0].verdict_reason, core_store::tasks::text::factual_verdict_reason(
                                                   *store.get_session("codex:live").value()));

  // The user's verdict hides the older AI note.
  ASSERT_TRUE(store.set_human_verdict("codex:loose", "good", std::nullopt));
  // The AI's note is still in the scores table, but once the source is human, its score and event
  // must disappear and the reason must be the human one. The plant keeps index 1, since a verdict
  // does not change the end time.
  board = store.farm_board(kNow);
  ASSERT_TRUE(board.has_value());
  EXPECT_FALSE(board->sessions[1].ai_score.has_value());
  EXPECT_EQ(board->sessions[1].ai_event, "");
  EXPECT_EQ(board->sessions[1].verdict_reason, "人工改判：顺利");
}

TEST_F(FarmTest, ArrangeRoundTrip) {
  // One call mixes a loose plant given twice, a plant on a card, one outside the window and an
  // unknown key. It must succeed, with the unsuitable keys passed over rather than refused.
  const std::vector<std::string> loose{"codex:loose", "codex:loose", "codex:carded", "codex:old", "codex:ghost"};
  auto placed = store.arrange_farm(loose, FarmPlace::hide(), {}, kNow);
  ASSERT_TRUE(placed.has_value()) << placed.error().message();
  // Only the loose plant moves; the carded one, the one outside the window
  // and unknown keys stay as they are.
  EXPECT_EQ(*placed, (FarmPlaces{{"codex:loose", FarmPlace::hide()}}));

  // A placed plant is not moved again until it is reset.
  const std::vector<std::string> one{"codex:loose"};
  placed = store.arrange_farm(one, FarmPlace::bed("新田"), {}, kNow);
  // The call succeeds but leaves "hide" in place. Moving a placed plant takes two calls, a reset
  // and then the new place.
  EXPECT_EQ(placed->at("codex:loose"), FarmPlace::hide());
  placed = store.arrange_farm(one, FarmPlace::reset(), {}, kNow);
  EXPECT_TRUE(placed->empty());
  placed = store.arrange_farm(one, FarmPlace::bed(" 新田 "), {}, kNow);
  // The name is kept with its surrounding spaces, though a name made of spaces alone is refused in
  // the test after this one.
  EXPECT_EQ(placed->at("codex:loose"), FarmPlace::bed(" 新田 "));

  // Protected sessions are not moved, but can be reset.
  const std::vector<std::string> both{"codex:loose", "codex:loose2"};
  // Nothing moves here: loose still lies in the bed from the call before, and loose2 is protected.
  // The next call leaves out the protection, and then loose2 does move.
  placed = store.arrange_farm(both, FarmPlace::task("ai-card:two"), {"codex:loose2"}, kNow);
  EXPECT_FALSE(placed->count("codex:loose2"));
  placed = store.arrange_farm(std::vector<std::string>{"codex:loose2"}, FarmPlace::task("ai-card:two"), {}, kNow);
  EXPECT_EQ(placed->at("codex:loose2"), FarmPlace::task("ai-card:two"));
  placed = store.arrange_farm(both, FarmPlace::reset(), {"codex:loose", "codex:loose2"}, kNow);
  EXPECT_TRUE(placed->empty());
  // This one placement is then compared in three forms: the map the call returned, the places on
  // the board and the stored JSON. The last is matched literally, since a changed layout would no
  // longer fit text already saved.
  placed = store.arrange_farm(std::vector<std::string>{"codex:live"}, FarmPlace::bed("田"), {}, kNow);

  auto board = store.farm_board(kNow);
  ASSERT_TRUE(board.has_value());
  EXPECT_EQ(board->places, *placed);
  auto parsed = core_store::tasks::farm_places_from_json(stored_places());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, *placed);
  EXPECT_EQ(stored_places(), R"({"codex:live":{"bed":"田"}})");
}

TEST_F(FarmTest, ArrangeRefusalsWriteNothing) {
  // Saves one placement first, so that the text compared below is not empty and a refusal that
  // wiped or rewrote it would show.
  ASSERT_TRUE(store.arrange_farm(std::vector<std::string>{"codex:live"}, FarmPlace::hide(), {}, kNow));
  const std::string before = stored_places();
  std::string cjk32;
  // The limit counts characters, not bytes: 32 of these take 96 bytes in UTF-8 and are accepted,
  // while 33 are refused.
  for (int i = 0; i < 32; ++i) cjk32 += "田";
  // Besides empty, blank and overlong names, the refused ones hold a tab, the control character
  // U+0085 and a byte that is not valid UTF-8. They share one message, while a task that does not
  // exist has its own.
  struct Case {
    FarmPlace place;
    const char* message;  // empty: accepted
  } cases[] = {
      {FarmPlace::task("ai-card:gone"), "任务已变动，请刷新农场"},
      {FarmPlace::bed(""), "请填写 1 到 32 个字的田名"},
      {FarmPlace::bed("   "), "请填写 1 到 32 个字的田名"},
      {FarmPlace::bed("a\tb"), "请填写 1 到 32 个字的田名"},
      {FarmPlace::bed("a\u0085b"), "请填写 1 到 32 个字的田名"},
      {FarmPlace::bed(cjk32 + "田"), "请填写 1 到 32 个字的田名"},
      {FarmPlace::bed(std::string("a\xff")), "请填写 1 到 32 个字的田名"},
      {FarmPlace::bed(cjk32), ""},
  };
  // The accepted case must stay last: it changes the stored text, and a refusal after it would no
  // longer match the copy taken before the loop.
  for (const auto& c : cases) {
    auto r = store.arrange_farm(std::vector<std::string>{"codex:loose"}, c.place, {}, kNow);
    if (*c.message == '\0') {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.place.value;
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Invalid);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(stored_places(), before);
  }
}

// The four texts fail in different ways: an unknown word as a place, an array instead of an
// object, extra text after a complete object, and a bed whose name is a number. Reading and
// arranging both report a Json error instead of treating the text as an empty board.
TEST_F(FarmTest, MalformedPlacementsFailBoardAndArrangeAndStay) {
  for (const char* bad : {"{\"codex:loose\":\"planted\"}", "[1]", "{\"a\":\"hide\"} x", "{\"a\":{\"bed\":1}}"}) {
    ASSERT_TRUE(store.set_meta("farm.places", bad));
    auto board = store.farm_board(kNow);
    ASSERT_FALSE(board.has_value()) << bad;
    EXPECT_EQ(board.error().kind(), StoreError::Kind::Json);
    // Even a reset is refused, so unreadable text is not overwritten by a fresh map and stays as
    // it was.
    auto r = store.arrange_farm(std::vector<std::string>{"codex:loose"}, FarmPlace::reset(), {}, kNow);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Json);
    EXPECT_EQ(stored_places(), bad);
  }
}

// The window starts at the earlier of two moments: the local start of the month and 30 days back.
// From 31 March 12:00, 30 days back is 1 March 12:00, so midnight of that day wins by twelve
// hours.
TEST(FarmRules, WindowStartsAtMonthStartOrThirtyDaysBack) {
  ScopedTz tz("UTC");
  // 2026-03-03 12:00 UTC: 30 days back is earlier than the 1st.
  EXPECT_EQ(core_store::tasks::farm_since_ms(kNow), kNow - 30 * kDay);
  // 2026-03-31 12:00 UTC: the 1st of the month is earlier.
  const int64_t mar31 = kNow + 28 * kDay;
  EXPECT_EQ(core_store::tasks::farm_since_ms(mar31), 1772323200000);  // 2026-03-01 00:00 UTC
  ScopedTz shanghai("Asia/Shanghai");
  // Midnight in Shanghai comes eight hours before midnight in UTC, so the same instant now gives
  // an earlier start. The zone is therefore looked up when the function is called.
  EXPECT_EQ(core_store::tasks::farm_since_ms(mar31), 1772323200000 - 8 * 3'600'000);
}

// A stored duration wins: 12 is returned although start and end are 1 ms apart. Otherwise the span
// is used in whole seconds, so 500 ms gives 0. A start of 0 or an end before the start also gives
// 0. Four hours is the ceiling: 14'400'999 ms is cut to 14'400 seconds, while one millisecond more
// makes 14'401 seconds and gives 0, not the ceiling.
TEST(FarmRules, ActiveSeconds) {
  struct Case {
    int64_t stored, started, ended, want;
  } cases[] = {
      {0, 36'000'000, 36'000'500, 0},       {0, 36'000'000, 41'400'000, 5400}, {12, 1, 2, 12},
      {0, 0, 5'000, 0},                      {0, 1, 14'401'000, 14'400},        {0, 1, 14'401'001, 0},
      {0, 10'000, 5'000, 0},
  };
  for (const auto& c : cases) {
    auto s = session("codex:x");
    s.active_duration_secs = c.stored;
    s.started_at_ms = c.started;
    s.ended_at_ms = c.ended;
    EXPECT_EQ(core_store::tasks::farm_active_secs(s), c.want) << c.started << ".." << c.ended;
  }
}

// ---- AI verdicts ------------------------------------------------------------------

TEST_F(FarmTest, AiVerdictsNeverOverrideHumanOnesAndStopAtFirstError) {
  ASSERT_TRUE(store.set_human_verdict("codex:loose2", "bad", "mine"));
  // The order of the batch is the test. The first entry meets a human verdict, the second can be
  // applied, the third names an unknown session and ends the call, and the fourth must therefore
  // not be reached. What was written before the error stays, so the batch is not undone as a
  // whole.
  const std::vector<AiVerdict> batch{
      {"codex:loose2", "good", "r0", "q0", "e0", 9},
      {"codex:loose", "good", "r1", "q1", "e1", 8},
      {"codex:ghost", "good", "r2", "q2", "e2", 7},
      {"codex:live", "bad", "r3", "q3", "e3", 1},
  };
  auto r = store.save_ai_verdicts(batch, "judge");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreError::Kind::NotFound);
  EXPECT_EQ(r.error().message(), "Record not found: codex:ghost");

  auto human = store.get_session("codex:loose2").value();
  EXPECT_EQ(human->verdict_label, "failed");
  EXPECT_EQ(human->verdict_source, "human");
  auto ai = store.get_session("codex:loose").value();
  EXPECT_EQ(ai->verdict_label, "smooth");
  EXPECT_EQ(ai->verdict_source, "llm");
  EXPECT_EQ(ai->verdict_confidence, 0.75);
  EXPECT_EQ(store.get_session("codex:live").value()->verdict_source, "rule");  // after the error

  auto c = raw(file);
  // The human-judged session also gets a score row, so the AI's opinion is recorded even where it
  // may not change the session. The rowid settles the order when both rows were written in the
  // same millisecond.
  EXPECT_EQ(column(c, "SELECT target_id || ' ' || value || ' ' || note FROM scores WHERE source = 'local_llm' "
                      "ORDER BY created_at_ms, rowid"),
            (std::vector<std::string>{
                R"(codex:loose2 0.75 {"event_id":"e0","model":"judge","quote":"q0","reason":"r0","score":9})",
                R"(codex:loose 0.75 {"event_id":"e1","model":"judge","quote":"q1","reason":"r1","score":8})"}));

  EXPECT_EQ(store.save_ai_verdicts({}, "judge").value(), 0u);
  // The count is 2, so it includes the entry whose session kept its human verdict.
  EXPECT_EQ(store.save_ai_verdicts(std::span(batch).first(2), "judge").value(), 2u);
}

// Sets up one reason for exclusion after another: live ended 29 minutes ago, inside the 30-minute
// pause; carded already has a label; loose2 was judged by a human and loose by the AI, though both
// still read "unknown". The subagent and batch sessions from the fixture must stay out as well.
TEST_F(FarmTest, UnjudgedSessionsSkipJudgedAndTooRecentOnes) {
  auto c = raw(file);
  const int64_t now = kNow;
  exec(c, "UPDATE sessions SET ended_at_ms = " + std::to_string(now - 29 * 60'000) +
              " WHERE session_id = 'codex:live'");
  exec(c, "UPDATE sessions SET ended_at_ms = " + std::to_string(now - 31 * 60'000) +
              ", verdict_label = 'smooth' WHERE session_id = 'codex:carded'");
  exec(c, "UPDATE sessions SET verdict_label = 'unknown', verdict_source = 'human' "
          "WHERE session_id = 'codex:loose2'");
  const AiVerdict v{"codex:loose", "unclear", "", "", "", 0};
  ASSERT_TRUE(store.save_ai_verdicts(std::span(&v, 1), "m"));  // judged by AI, still "unknown"
  auto fresh = plant("codex:fresh", now - 31 * 60'000);
  ASSERT_TRUE(store.upsert_ingest_batch({}, {fresh}, {}, {}));

  // The two bounds are seven days back and 30 minutes back. The fresh session ended 31 minutes
  // ago, one minute clear of the later bound.
  auto r = store.unjudged_sessions(now - 604'800'000, now - 1'800'000);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at(0).first, "codex:fresh");
  EXPECT_EQ(r->at(0).second, now - 31 * 60'000);
}

TEST(JudgeDigest, StepsSkipBlankQuotesAndAreRedactedAndCut) {
  auto s = session("codex:d");
  s.directory = "/home/me/src/shop";
  s.turn_count = 4;
  s.queued_count = 2;
  s.user_correction_count = 1;
  s.user_interrupt_count = 3;
  s.active_duration_secs = 0;
  s.started_at_ms = 36'000'000;
  s.ended_at_ms = 36'000'000 + 125'000;
  const std::string long_quote(300, 'x');
  // The middle moment is blank and is dropped before numbering, so the third one becomes S2.2 and
  // the references have no gap. The last quote is longer than the limit and has no event id.
  const std::vector<core_store::tasks::JudgeMoment> moments{
      {"开场", "写信给 me@example.com", "e1"}, {"首次纠偏", "  \t", "e2"}, {"收口", long_quote, std::nullopt}};
  const auto d = core_store::tasks::make_judge_digest(2, s, moments, std::string("发给 me@example.com 了"));
  EXPECT_EQ(d.short_id, "S2");
  EXPECT_EQ(d.folder_name, core_store::tasks::text::derive_task_folder(s).folder_name);
  ASSERT_EQ(d.steps.size(), 2u);
  EXPECT_EQ(d.steps[0].reference, "S2.1");
  EXPECT_EQ(d.steps[0].quote.find("me@example.com"), std::string::npos);
  EXPECT_EQ(d.steps[0].event_id, "e1");
  EXPECT_EQ(d.steps[1].reference, "S2.2");
  EXPECT_EQ(d.steps[1].label, "收口");
  // The quote of 300 characters is cut to 200.
  EXPECT_EQ(core_model::unicode::char_count(d.steps[1].quote), 200u);
  EXPECT_EQ(d.last_line.find("me@example.com"), std::string::npos);
  // Messages are turns plus queued ones, 4 + 2.
  EXPECT_EQ(d.messages, 6);
  EXPECT_EQ(d.corrections, 1);
  EXPECT_EQ(d.interrupts, 3);
  // No active duration is stored, so the span of 125 seconds is used and rounded down to 2 whole
  // minutes.
  EXPECT_EQ(d.active_minutes, 2);
}

}  // namespace
}  // namespace store_test

namespace store_test {
namespace {

// Runs the digest from saved events instead of hand-made moments. Two sessions get the same four
// messages, with an address in the first and last and a home path in the third, so redaction is
// checked on the steps and on the closing line.
TEST(JudgeDigest, FromTheStoreNumberedRedactedAndUnknownKeysSkipped) {
  TempDir dir;
  Store store = open_ok(dir / "engine.sqlite3");
  std::vector<ct::SessionRecord> sessions;
  std::vector<ct::EventCore> events;
  for (const std::string id : {"codex:a", "codex:b"}) {
    auto s = session(id);
    s.turn_count = 2;
    sessions.push_back(s);
    auto u1 = event(id, 1, ct::EventKind::user);
    u1.short_summary = "把报表发到 boss@example.com 这个邮箱";
    auto a1 = event(id, 2, ct::EventKind::assistant);
    a1.short_summary = "好的，我来处理";
    auto u2 = event(id, 3, ct::EventKind::user);
    u2.short_summary = "另外把 /home/alice/secret 目录下的表格也一起汇总进去";
    auto a2 = event(id, 4, ct::EventKind::assistant);
    a2.short_summary = "已发送给 boss@example.com，汇总完成";
    events.insert(events.end(), {u1, a1, u2, a2});
  }
  ASSERT_TRUE(store.upsert_ingest_batch({}, sessions, events, {}));
  // The unknown key stands between the two real ones, so codex:b must be S2: numbers are given to
  // the sessions found, not to positions in the request.
  const std::vector<std::string> keys{"codex:a", "codex:ghost", "codex:b"};
  auto got = store.judge_digests(keys);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(0).short_id, "S1");
  EXPECT_EQ(got->at(0).session_id, "codex:a");
  EXPECT_EQ(got->at(1).short_id, "S2");
  EXPECT_EQ(got->at(1).session_id, "codex:b");
  for (const auto& d : *got) {
    ASSERT_FALSE(d.steps.empty());
    EXPECT_EQ(d.steps[0].reference, d.short_id + ".1");
    EXPECT_EQ(d.messages, 2);
    EXPECT_FALSE(d.last_line.empty());
    EXPECT_EQ(d.last_line.find("boss@example.com"), std::string::npos) << d.last_line;
    for (const auto& step : d.steps) {
      EXPECT_EQ(step.quote.find("boss@example.com"), std::string::npos) << step.quote;
      EXPECT_EQ(step.quote.find("/home/alice"), std::string::npos) << step.quote;
    }
  }
  // Redaction must remove the address and leave the words around it, so an emptied quote would not
  // pass.
  EXPECT_NE(got->at(0).steps[0].quote.find("报表"), std::string::npos);
}

}  // namespace
}  // namespace store_test
