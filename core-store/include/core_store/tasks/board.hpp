// The task board: one card per AI task card with the user's settings, the
// card's active local days of the last 14, this week's presence minutes, its
// agents, last verdicts, the cached task review attached to it and the
// confirmed lessons its sessions evidence; plus the presence of loose
// sessions that no card covers. Nothing is stored: the board is computed on
// every request.
//
// Presence is counted in 10-minute slots (a slot counts once per card and
// once in the board's week total); minutes are 10 × slots. "This week" is
// the seven local days from today − 6 days to today, found by calendar
// arithmetic so daylight-saving changes do not move it.
//
// `assemble_task_board` is pure; the lesson, review and status methods are
// declared with `Store`. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_model/types.hpp"
#include "core_store/db/store.hpp"
#include "core_store/tasks/evidence.hpp"
#include "core_store/tasks/settings.hpp"

namespace core_store::tasks {

// A confirmed or proven local lesson card shown on a board card.
struct BoardLesson {
  std::string card_id;
  std::string title;
  std::string do_this;
  std::string avoid;
  std::string status;
};

// A lesson with the session keys its evidence rows name (not serialised).
struct BoardLessonEntry {
  BoardLesson lesson;
  std::unordered_set<std::string> sessions;
};

// The cached review shown on a board card; `cards` have `saved` refreshed.
struct BoardReview {
  int64_t updated_at_ms = 0;
  std::string provider;
  std::vector<std::string> takeaways;
  std::string prompt_upgrade;
  std::vector<EvidenceCandidateCard> cards;
};

struct BoardDaySession {
  std::string session_id;
  std::string agent_id;
  std::string goal;  // clean goal, at most 80 characters
  int64_t msgs = 0;
  int64_t corr = 0;
  int64_t intr = 0;
  std::string last_line;  // only on the session's latest active day
};

struct BoardDay {
  std::string date;  // local "%Y-%m-%d"
  int64_t msgs = 0;
  int64_t queued = 0;
  int64_t corr = 0;
  int64_t intr = 0;
  int64_t you_min = 0;
  std::vector<BoardDaySession> sessions;  // most messages first
};

struct BoardTask {
  std::string task_id;
  std::string title;
  std::string summary;
  std::string latest_deliverable;
  std::string ai_status;
  std::string provider;
  std::vector<std::string> folders;
  std::vector<std::pair<std::string, int64_t>> agents;  // most sessions first
  TaskSettings settings;
  int64_t you_week_min = 0;
  std::optional<int64_t> idle_days;
  std::vector<std::string> last_judged;  // newest first, at most 2
  std::vector<BoardDay> days;            // oldest first
  std::optional<BoardReview> review;
  std::vector<BoardLesson> lessons;
};

struct TaskBoard {
  int64_t now_ms = 0;
  std::string today;
  int64_t days = 14;
  int64_t organized_at_ms = 0;
  std::string organized_by;
  int64_t you_week_min = 0;
  uint64_t loose_sessions = 0;
  int64_t loose_week_min = 0;
  std::vector<BoardTask> tasks;
};

nlohmann::ordered_json to_json(const BoardLesson& v);
// `cards` serialise `saved` first, always.
nlohmann::ordered_json to_json(const BoardReview& v);
nlohmann::ordered_json to_json(const BoardDaySession& v);
nlohmann::ordered_json to_json(const BoardDay& v);
nlohmann::ordered_json to_json(const BoardTask& v);
nlohmann::ordered_json to_json(const TaskBoard& v);

// What the window analytics counted for one session on one local day.
struct BoardDayActivity {
  int64_t typed = 0;
  int64_t queued = 0;
  int64_t corr = 0;
  int64_t intr = 0;
  std::vector<int64_t> slots;  // active 10-minute slot numbers
};

// What the window analytics counted for one session in the 14-day window.
struct BoardSessionActivity {
  int64_t msgs = 0;  // typed + queued over the window
  std::map<std::string, BoardDayActivity> days;  // by local "%Y-%m-%d"
};

// Everything the board is made of, already loaded.
struct TaskBoardInputs {
  int64_t now_ms = 0;
  std::vector<AiTaskCardRecord> cards;                     // card order
  std::vector<core_model::types::SessionRecord> sessions;  // no sub-agents
  std::unordered_map<std::string, BoardSessionActivity> activity;
  std::vector<TaskSettings> settings;
  std::unordered_map<std::string, BoardReview> reviews;  // by card id
  std::vector<BoardLessonEntry> lessons;
};

// Last clean assistant summary of a session (none when it has none).
using SummaryLookup = std::function<StoreResult<std::optional<std::string>>(std::string_view session_id)>;

// The sessions (sub-agents excluded) the board needs besides those of the
// analytics window: the ones the cards name that ended before `ended_before`
// (all when none), in one query however many; unknown keys and the keys of
// `known` (sessions the caller has read already) are skipped. Only the
// fields the board reads of them are filled: key, agent, end, kind, turn and
// queued counts and verdict label (no goal: the board shows goals only of
// sessions active in its window, which it reads whole). Together with the
// sessions ended since then this replaces a read of every session.
StoreResult<std::vector<core_model::types::SessionRecord>> load_card_sessions(
    Store& store, std::span<const AiTaskCardRecord> cards, std::optional<int64_t> ended_before = std::nullopt,
    std::span<const core_model::types::SessionRecord> known = {});

// Builds the board from its inputs in the local time zone; a summary lookup
// error fails the whole build. A session key repeated on one card counts once.
StoreResult<TaskBoard> assemble_task_board(TaskBoardInputs inputs, const SummaryLookup& last_summary);

}  // namespace core_store::tasks
