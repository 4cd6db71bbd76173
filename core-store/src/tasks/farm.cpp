/*
 * Builds the farm board, a snapshot of counted sessions, AI task cards, human verdict times and
 * saved placements, and turns it into JSON. Store::farm_board gathers it inside one read
 * transaction, joining sessions to cards, AI notes and summaries in memory. Store::arrange_farm
 * calls farm_board again inside its own write transaction, so checking, merging and saving work on
 * the same data. Placements are stored as one JSON text in the meta table, so a change rewrites
 * the whole map.
 */
#include "core_store/tasks/farm.hpp"
#include "core_store/tasks/session_facts.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

#include "core_model/json.hpp"
#include "core_model/saturating.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/analytics/helpers.hpp"
#include "core_store/tasks/evidence.hpp"
#include "core_store/tasks/folders.hpp"
#include "core_store/tasks/text.hpp"
#include "core_store/tasks/verdicts.hpp"
#include "tasks/local_day.hpp"

namespace core_store::tasks {

namespace {

using Json = nlohmann::ordered_json;
constexpr int64_t kThirtyDaysMs = 2'592'000'000;
constexpr std::size_t kBedNameChars = 32;
constexpr const char* kBedNameRefusal = "请填写 1 到 32 个字的田名";

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json opt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(); }

}  // namespace

// The ordered object is a vector of pairs, and emplace_back does not look for an existing key, so
// the names here must stay distinct. The reserve of 20 matches the members appended; keep it in
// step when adding one.
Json to_json(const FarmSession& v) {
  // Thousands of plants per board: the members are appended in their
  // declared order straight into the object's storage, without the
  // initializer list's temporary arrays or a key search per member.
  Json j = Json::object();
  auto& o = j.get_ref<Json::object_t&>();
  o.reserve(20);
  o.emplace_back("session_id", v.session_id);
  o.emplace_back("agent_id", v.agent_id);
  o.emplace_back("ended_at_ms", v.ended_at_ms);
  o.emplace_back("active_secs", v.active_secs);
  o.emplace_back("turns", v.turns);
  o.emplace_back("queued", v.queued);
  o.emplace_back("interrupts", v.interrupts);
  o.emplace_back("corrections", v.corrections);
  o.emplace_back("tokens", v.tokens);
  o.emplace_back("goal", v.goal);
  o.emplace_back("deliverable", v.deliverable);
  o.emplace_back("folder_id", v.folder_id);
  o.emplace_back("folder_name", v.folder_name);
  // An unset optional is written as null, so the key is present in the object either way.
  o.emplace_back("task_id", opt(v.task_id));
  o.emplace_back("verdict", v.verdict);
  o.emplace_back("verdict_source", v.verdict_source);
  o.emplace_back("verdict_reason", v.verdict_reason);
  o.emplace_back("ai_score", opt(v.ai_score));
  o.emplace_back("ai_quote", v.ai_quote);
  o.emplace_back("ai_event", v.ai_event);
  return j;
}

Json to_json(const FarmTask& v) {
  Json j = Json::object();
  auto& o = j.get_ref<Json::object_t&>();
  o.reserve(4);
  o.emplace_back("task_id", v.task_id);
  o.emplace_back("title", v.title);
  o.emplace_back("summary", v.summary);
  o.emplace_back("provider", v.provider);
  return j;
}

Json to_json(const FarmBoard& v) {
  Json sessions = Json::array(), tasks = Json::array();
  sessions.get_ref<Json::array_t&>().reserve(v.sessions.size());
  tasks.get_ref<Json::array_t&>().reserve(v.tasks.size());
  for (const auto& s : v.sessions) sessions.push_back(to_json(s));
  for (const auto& t : v.tasks) tasks.push_back(to_json(t));
  Json j;
  j["places"] = farm_places_json(v.places);
  j["now_ms"] = v.now_ms;
  j["since_ms"] = v.since_ms;
  j["sessions"] = std::move(sessions);
  j["tasks"] = std::move(tasks);
  j["harvested_at_ms"] = v.harvested_at_ms;
  return j;
}

int64_t farm_since_ms(int64_t now_ms) {
  auto first = detail::local_day_of(now_ms);
  first.day = 1;
  return std::min(analytics::local_midnight_ms(first), core_model::sat_sub(now_ms, kThirtyDaysMs));
}

// Prefers the recorded active time and falls back to the wall-clock span when that is between 1
// second and 4 hours. The upper bound carries 999 ms because the division truncates: 14,400,999 ms
// gives 14,400 s, while 14,401,000 ms is rejected and gives 0.
int64_t farm_active_secs(const core_model::types::SessionRecord& s) {
  if (s.active_duration_secs >= 1) return s.active_duration_secs;
  if (s.started_at_ms >= 1 && s.ended_at_ms > s.started_at_ms) {
    const int64_t d = s.ended_at_ms - s.started_at_ms;
    if (d >= 1000 && d <= 14'400'999) return d / 1000;
  }
  return 0;
}

// Returns the refusal text, or nullopt when the name is acceptable. Length is counted in code
// points of the untrimmed name, so 32 Chinese characters (96 bytes) pass, while spaces around a
// name use up part of the 32.
std::optional<std::string> bed_name_refusal(std::string_view name) {
  namespace unicode = core_model::unicode;
  // UTF-8 is validated before the loop, so decode below meets well-formed sequences and its
  // lengths add up to the end of the name.
  if (unicode::trim(name).empty() || !unicode::is_valid_utf8(name)) return kBedNameRefusal;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size();) {
    const auto d = unicode::decode(name, i);
    const char32_t cp = d.cp;
    // Refuses the C0 controls, DEL and the C1 controls, which includes tabs and line breaks.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return kBedNameRefusal;
    i += d.len;
    ++chars;
  }
  if (chars > kBedNameChars) return kBedNameRefusal;
  return std::nullopt;
}

}  // namespace core_store::tasks

namespace core_store {

namespace {

namespace ct = core_model::types;
using tasks::FarmPlace;

// The parts of a session's newest readable AI note the farm shows.
struct AiNote {
  std::string reason, quote, event_id;
  std::optional<int64_t> score;
};

// Text that does not parse, or is not an object, gives nullopt so that the caller can keep an
// older note. A missing or non-string field merely becomes an empty string.
std::optional<AiNote> read_ai_note(std::string_view text) {
  auto doc = core_model::json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  AiNote note;
  auto str = [&](const char* key) {
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  note.reason = str("reason");
  note.quote = str("quote");
  note.event_id = str("event_id");
  if (auto it = doc->find("score"); it != doc->end() && it->is_number_integer()) {
    // The parser stores a non-negative integer as unsigned. A value above INT64_MAX would turn
    // negative in the cast, so the score is left unset; a fractional score such as 7.5 fails the
    // integer test above and is ignored too.
    if (it->is_number_unsigned()) {
      const auto u = it->get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) note.score = static_cast<int64_t>(u);
    } else {
      note.score = it->get<int64_t>();
    }
  }
  return note;
}

}  // namespace

StoreResult<tasks::FarmBoard> Store::farm_board(std::optional<int64_t> now_ms) {
  // One read snapshot for all the board's statements (and one lock round
  // instead of one per plant).
  std::optional<db::sqlite::Transaction> snapshot;
  // SQLite refuses a BEGIN inside an open transaction. When arrange_farm calls this, its write
  // transaction already provides the consistent view, so none is started here.
  if (!conn_.in_transaction()) {
    QM_ASSIGN_OR_RETURN(auto tx, db::sqlite::Transaction::begin(conn_, "BEGIN DEFERRED"));
    snapshot.emplace(std::move(tx));
  }
  tasks::FarmBoard board;
  board.now_ms = now_ms.value_or(ct::now_ms());
  board.since_ms = tasks::farm_since_ms(board.now_ms);

  QM_ASSIGN_OR_RETURN(const auto cards, list_ai_task_card_records());
  // The keys and values point into cards, which must stay alive and unchanged while this map is
  // used. try_emplace keeps the first card that lists a session, so a session on two cards belongs
  // to the earlier one.
  std::unordered_map<std::string_view, const std::string*> card_of;
  for (const auto& c : cards) {
    for (const auto& id : c.session_ids) card_of.try_emplace(id, &c.card_id);
  }

  std::unordered_map<std::string, AiNote> notes;
  {
    // Rows come oldest first, so insert_or_assign leaves the newest note that could be read.
    // Without the ordering an outdated note could win.
    QM_ASSIGN_OR_RETURN(auto st, conn_.prepare("SELECT target_id, note FROM scores WHERE target_type = 'session' "
                                               "AND source = 'local_llm' AND name = 'verdict' AND note IS NOT NULL "
                                               "ORDER BY created_at_ms"));
    for (;;) {
      QM_ASSIGN_OR_RETURN(const bool row, st.step());
      if (!row) break;
      if (auto note = read_ai_note(st.column_text(1))) notes.insert_or_assign(std::string(st.column_text(0)), std::move(*note));
    }
  }

  QM_ASSIGN_OR_RETURN(const auto sessions, list_all_sessions(board.since_ms, false));
  // The plants' last summaries in one read.
  std::vector<std::string> plant_ids;
  for (const auto& s : sessions) {
    // This filter must stay identical to the one in the loop below, because summaries are matched
    // to plants by position and not by id.
    if (tasks::text::is_counted_session(s)) plant_ids.push_back(s.session_id);
  }
  QM_ASSIGN_OR_RETURN(auto summaries, tasks::last_clean_summaries_of(*this, plant_ids));
  std::size_t next_summary = 0;
  for (const auto& s : sessions) {
    if (!tasks::text::is_counted_session(s)) continue;
    tasks::FarmSession p;
    auto folder = tasks::text::derive_task_folder(s);
    p.folder_id = std::move(folder.folder_id);
    p.folder_name = std::move(folder.folder_name);
    const AiNote* note = nullptr;
    // An AI note is shown only while the session's current verdict comes from the model. After a
    // human verdict the old score, quote and event stay out of the board.
    if (s.verdict_source == "llm") {
      if (auto it = notes.find(s.session_id); it != notes.end()) note = &it->second;
    }
    if (note) {
      p.verdict_reason = note->reason;
      p.ai_score = note->score;
      p.ai_quote = note->quote;
      p.ai_event = note->event_id;
    }
    // Covers both a session without a note and a note whose reason is empty.
    if (p.verdict_reason.empty()) p.verdict_reason = tasks::text::factual_verdict_reason(s);
    // The cursor moves once per counted session, including those without a summary; skipping one
    // would shift later summaries onto the wrong plants.
    auto& summary = summaries[next_summary++];
    p.deliverable = summary ? std::move(*summary) : std::string();
    if (auto it = card_of.find(s.session_id); it != card_of.end()) p.task_id = *it->second;
    // The raw "ongoing" label is passed through before effective_verdict_label gets to map the
    // others.
    p.verdict = s.verdict_label == "ongoing" ? std::string("ongoing")
                                             : std::string(tasks::text::effective_verdict_label(s));
    // Sources other than "llm" and "human", including an empty one, are reported as "rule".
    p.verdict_source = s.verdict_source == "llm" || s.verdict_source == "human" ? s.verdict_source : "rule";
    p.goal = tasks::text::clean_display_text(s.clean_goal, 140);
    // Negative counts are treated as 0 before adding, so a bad value on one side cannot reduce the
    // other, and the sum saturates rather than overflowing.
    p.tokens = core_model::sat_add(std::max<int64_t>(0, s.real_input_tokens),
                                               std::max<int64_t>(0, s.real_output_tokens));
    p.session_id = s.session_id;
    p.agent_id = s.agent_id;
    p.ended_at_ms = s.ended_at_ms;
    p.active_secs = tasks::farm_active_secs(s);
    p.turns = s.turn_count;
    p.queued = s.queued_count;
    p.interrupts = s.user_interrupt_count;
    p.corrections = s.user_correction_count;
    board.sessions.push_back(std::move(p));
  }

  for (const auto& c : cards) {
    const bool blank = core_model::unicode::trim(c.summary).empty();
    board.tasks.push_back({c.card_id, c.title, blank ? c.latest_deliverable : c.summary, c.provider});
  }

  {
    // Collects one time per matching score row, in ascending order and within the same window as
    // the sessions.
    QM_ASSIGN_OR_RETURN(auto st, conn_.prepare("SELECT created_at_ms FROM scores WHERE target_type = 'session' "
                                               "AND source = 'local_human' AND name = 'verdict' "
                                               "AND created_at_ms >= ?1 ORDER BY created_at_ms"));
    QM_TRY(st.bind_all(board.since_ms));
    for (;;) {
      QM_ASSIGN_OR_RETURN(const bool row, st.step());
      if (!row) break;
      board.harvested_at_ms.push_back(st.column_int64(0));
    }
  }

  QM_ASSIGN_OR_RETURN(board.places, tasks::load_farm_places(*this));
  // Commits only a transaction this call opened. Under arrange_farm the transaction stays open for
  // the write that follows.
  if (snapshot) QM_TRY(snapshot->commit());
  return board;
}

// Applies one placement to the requested sessions that are on the current board and returns the
// complete map after the change. Ids that are not on the board are ignored without an error.
StoreResult<tasks::FarmPlaces> Store::arrange_farm(std::span<const std::string> ids, const tasks::FarmPlace& place,
                                                   const std::unordered_set<std::string>& protected_ids,
                                                   std::optional<int64_t> now_ms) {
  // Read and write under one write lock, so two pages arranging at once
  // cannot drop each other's placements.
  QM_ASSIGN_OR_RETURN(auto tx, db::sqlite::Transaction::begin(conn_, "BEGIN IMMEDIATE"));
  QM_ASSIGN_OR_RETURN(auto board, farm_board(now_ms));
  auto places = std::move(board.places);
  // The target is checked against the board read under this lock, so a card that has vanished
  // since the page was loaded is refused. Hide and reset carry no value to check.
  if (place.kind == FarmPlace::Kind::task) {
    const bool known = std::any_of(board.tasks.begin(), board.tasks.end(),
                                   [&](const tasks::FarmTask& t) { return t.task_id == place.value; });
    if (!known) return std::unexpected(StoreError::invalid("任务已变动，请刷新农场"));
  } else if (place.kind == FarmPlace::Kind::bed) {
    if (auto refusal = tasks::bed_name_refusal(place.value)) return std::unexpected(StoreError::invalid(*refusal));
  }
  const std::unordered_set<std::string_view> requested(ids.begin(), ids.end());
  for (const auto& s : board.sessions) {
    if (!requested.count(s.session_id)) continue;
    // Reset comes before the guards below, so it can also clear the placement of a protected
    // session or of one that has since joined a card.
    if (place.kind == FarmPlace::Kind::reset) {
      places.erase(s.session_id);
      continue;
    }
    // A placement is added only to a session that is unprotected, on no card and not yet placed.
    // Moving a placed session therefore takes a reset first; a second placement leaves the
    // existing one as it is.
    if (protected_ids.count(s.session_id) || s.task_id || places.count(s.session_id)) continue;
    places.emplace(s.session_id, place);
  }
  std::string text;
  // An exception while dumping becomes a store error here, before the stored map has been touched.
  try {
    text = tasks::farm_places_to_json(places);
  } catch (const std::exception& e) {
    return std::unexpected(StoreError::json(e.what()));
  }
  QM_ASSIGN_OR_RETURN(auto st, conn_.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)"));
  QM_TRY(st.run(tasks::kFarmPlacesKey, text));
  QM_TRY(tx.commit());
  return places;
}

}  // namespace core_store
