// The session trace: the condensed read-only view of one session that the
// session drawer draws. Events are grouped into turns (a turn starts at a
// real user message), each turn summarised into at most 160 items, with
// tool-call counts by class, a 120-slice overview of the active time, the
// ending assistant message and the row of a focused event.
//
// `Store::build_session_zivid` builds it; this header holds the records, their
// JSON form and the pure pieces of the walk. Records are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_model/signals.hpp"
#include "core_model/types.hpp"
#include "core_store/db/caches.hpp"
#include "core_store/zivid/classify.hpp"

namespace core_store::zivid {

// Items a turn keeps; later ones are only counted in `more`.
inline constexpr std::size_t kMaxTurnItems = 160;
// Number of overview slices of a session with events.
inline constexpr std::size_t kOverviewSlices = 120;
// Events a trace reads at most.
inline constexpr uint64_t kMaxTraceEvents = 50000;
// Idle cap of the running active time.
inline constexpr int64_t kIdleCapMs = 1'200'000;

// An ask, a reply or the ending.
struct ZividMessage {
  std::string event_id;
  int64_t row = 0;
  int64_t ts_ms = 0;
  std::string text;  // display text of the short summary, at most 240 characters
  std::string kind;  // ask: "first", "correction", "queued", "turn"; otherwise "say"
};

struct ZividItem {
  std::string kind;  // "say" or a tool class
  int64_t n = 0;
  int64_t errors = 0;
  int64_t from = 0;
  int64_t to = 0;
  int64_t first_row = 0;
  int64_t rows = 0;
  std::vector<std::string> tools;  // distinct, at most 3, first seen first
  std::string text;
  std::string event_id;
};

struct ZividTurn {
  std::optional<ZividMessage> ask;
  int64_t from = 0;
  int64_t to = 0;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int64_t active_secs = 0;
  int64_t first_row = 0;
  int64_t rows = 0;
  std::vector<ZividItem> items;
  int64_t more = 0;
  int64_t calls = 0;
  std::vector<KindCount> kinds;
  int64_t errors = 0;
  bool interrupted = false;
  std::optional<ZividMessage> reply;
  ClassCounters counters{};  // not serialised
};

struct ZividBucket {
  std::string kind;  // most frequent class, empty without calls
  int64_t n = 0;
  int64_t errors = 0;
  int64_t said = 0;
  int64_t corrections = 0;
  ClassCounters counters{};  // not serialised
};

struct SessionZivid {
  std::string dir;
  std::optional<ZividMessage> ending;
  int64_t rows = 0;
  int64_t active_ms = 0;
  int64_t idle_cap_min = 20;
  std::vector<KindCount> kinds;
  std::vector<ZividTurn> turns;
  std::optional<int64_t> focus_row;
  std::vector<ZividBucket> overview;
};

// JSON forms, members in declared order; absent messages and focus are null.
nlohmann::ordered_json to_json(const ZividMessage& v);
nlohmann::ordered_json to_json(const ZividItem& v);
nlohmann::ordered_json to_json(const ZividTurn& v);
nlohmann::ordered_json to_json(const ZividBucket& v);
nlohmann::ordered_json to_json(const SessionZivid& v);

// What the trace needs to tell user turns apart.
struct ClassifierContext {
  db::MessageLabelMap labels;
  core_model::signals::AutoPromptRules rules;
  int64_t user_turns = 0;
};

enum class UserEventClass { turn, interruption, ordinary };

struct UserEventVerdict {
  UserEventClass cls = UserEventClass::ordinary;
  int64_t turn_number = 0;  // for a turn
  bool queued = false;
  bool correction = false;
};

// Classifies one event; a real user message advances `ctx.user_turns`.
UserEventVerdict classify_user_event(ClassifierContext& ctx, const core_model::types::EventCore& event);

// Running active time per event: forward gaps count up to 20 minutes, an
// untimed or non-advancing event one second, the first timed event nothing.
std::vector<int64_t> cumulative_active_ms(std::span<const core_model::types::EventCore> events);

// Display text of a tool item: the summary without the leading tool name and
// separators, the home folder as "~", redacted, at most 90 characters.
std::string tool_item_text(std::string_view tool_name, std::string_view short_summary, std::string_view home);

// The trace over already-read events (ordering-key order). `ending_text` is
// the session's last clean assistant summary, when it has one.
SessionZivid build_zivid_from_events(std::span<const core_model::types::EventCore> events,
                                     std::optional<std::string_view> directory, ClassifierContext ctx,
                                     std::optional<std::string_view> ending_text,
                                     std::optional<std::string_view> focus_event_id);

}  // namespace core_store::zivid
