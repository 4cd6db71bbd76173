/*
 * Derives evidence about sessions from stored events: the moments where a session turned, its last
 * clean assistant summary, file names taken from write calls, and the paths its tool calls wrote.
 * The batch functions pass all ids to SQLite as one JSON array and use the array index in each row
 * to route it to its session, so results line up with the input ids. The queries only bound the
 * rows; final order and cuts are made here. Two single-session methods wrap the batch ones, while
 * the written-files lookup runs its own query and then reads raw payloads.
 */
#include "core_store/tasks/session_facts.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>

#include <sqlite3.h>

#include "core_model/json.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/events.hpp"
#include "core_store/db/store.hpp"
#include "db/json_list.hpp"
#include "db/rows.hpp"
#include "core_store/payload/raw.hpp"
#include "core_store/tasks/quote_rules.hpp"
#include "core_store/tasks/routines.hpp"
#include "core_store/tasks/text.hpp"

namespace core_store::tasks {

// An ordered object keeps insertion order, so path is written before event_id.
nlohmann::ordered_json to_json(const WrittenFile& v) {
  nlohmann::ordered_json j;
  j["path"] = v.path;
  j["event_id"] = v.event_id;
  return j;
}

}  // namespace core_store::tasks

namespace core_store {

namespace ct = core_model::types;
namespace unicode = core_model::unicode;
namespace tt = tasks::text;

namespace {

constexpr uint64_t kTurningEventScan = 200;
constexpr std::size_t kGoalClean = 180;
constexpr std::size_t kMaxSamples = 5;
constexpr int64_t kArtifactCalls = 40;
constexpr std::size_t kMaxArtifacts = 4;
// Compared with the name's size in bytes, so a name in multi-byte characters reaches the cap with
// fewer characters.
constexpr std::size_t kArtifactNameMax = 48;
// Two caps work together when looking for written files: at most 400 of the newest tool calls are
// scanned, and the scan stops early once 40 of them are writes.
constexpr int64_t kWrittenScan = 400;
constexpr std::size_t kWrittenCalls = 40;

// A quotable user message: raw and cleaned text not noise; the cleaned text.
std::optional<std::string> quotable_user_text(const ct::EventCore& e) {
  if (e.kind != ct::EventKind::user || tt::is_noisy_quote(e.short_summary)) return std::nullopt;
  std::string cleaned = tt::clean_display_text(e.short_summary, kGoalClean);
  // Cleaning can turn an acceptable message into noise, so the check is repeated on the text that
  // will be compared.
  if (tt::is_noisy_quote(cleaned)) return std::nullopt;
  return cleaned;
}

// The file name an artifact piece names, or none.
std::optional<std::string> artifact_name(std::string_view piece) {
  // A cheap first filter: a piece with neither a slash nor a dot cannot hold a file name. For a
  // piece that passes, "(src/main.cpp)," loses its outer punctuation and gives "main.cpp", while
  // "build/out/" ends as "out" and is dropped because the last component needs a dot.
  if (piece.find('/') == std::string_view::npos && piece.find('.') == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kTrim = "\"'(),:";
  const auto b = piece.find_first_not_of(kTrim);
  // A piece made only of trimmed punctuation has no first kept character, and the substr below
  // would be computed from npos.
  if (b == std::string_view::npos) return std::nullopt;
  piece = piece.substr(b, piece.find_last_not_of(kTrim) - b + 1);
  while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
  const auto slash = piece.rfind('/');
  std::string_view name = slash == std::string_view::npos ? piece : piece.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (!unicode::is_valid_utf8(name) || name.find('.') == std::string_view::npos || name.size() > kArtifactNameMax)
    return std::nullopt;
  return std::string(name);
}

// The turning moments of one session's first events (in page order).
std::vector<tasks::EvidenceEventSample> turning_samples(std::span<const ct::EventCore> events) {
  std::vector<tasks::EvidenceEventSample> samples;
  if (events.empty()) return samples;
  tasks::store::SessionKeySet taken;

  // The goal is the first quotable user message that is not pushback. Its cleaned text is kept to
  // recognise later messages that only repeat it.
  std::optional<std::size_t> goal;
  std::string goal_text;
  for (std::size_t i = 0; i < events.size() && !goal; ++i) {
    if (auto t = quotable_user_text(events[i]); t && !tt::is_pushback_text(*t)) {
      goal = i;
      goal_text = std::move(*t);
    }
  }
  // When no message qualifies, the first user event stands in even if it is noisy or pushback.
  // With no user event at all, the goal and turn samples are skipped, but the error and recovery
  // searches below still run.
  if (!goal) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].kind == ct::EventKind::user) {
        goal = i;
        goal_text = tt::clean_display_text(events[i].short_summary, kGoalClean);
        break;
      }
    }
  }
  if (goal) {
    tasks::store::push_turning_event_sample(taken, samples, events[*goal], "goal");
    std::optional<std::size_t> turn;
    // The first pass accepts only pushback. Only if the whole list has none does the second pass
    // accept a user message of at least 8 characters, so a late pushback wins over an earlier
    // neutral message.
    for (int pass = 0; pass < 2 && !turn; ++pass) {
      for (std::size_t i = *goal + 1; i < events.size(); ++i) {
        auto t = quotable_user_text(events[i]);
        if (!t || tt::is_quote_echoing_goal(*t, goal_text)) continue;
        if (pass == 0 ? tt::is_pushback_text(*t) : unicode::char_count(*t) >= 8) {
          turn = i;
          break;
        }
      }
    }
    if (turn) {
      // Walks back from the turn to the nearest assistant, tool call or error event, which is what
      // the user was reacting to. The index is j - 1 so that the unsigned counter can stop at 0
      // without wrapping.
      for (std::size_t j = *turn; j > 0; --j) {
        const auto k = events[j - 1].kind;
        if (k == ct::EventKind::assistant || k == ct::EventKind::tool_call || k == ct::EventKind::error) {
          tasks::store::push_turning_event_sample(taken, samples, events[j - 1], "before_turn");
          break;
        }
      }
      tasks::store::push_turning_event_sample(taken, samples, events[*turn], "turning_point");
    }
  }
  // Only the first error is tried. If that event was already taken as "before_turn", it keeps that
  // role and no later error replaces it.
  for (const auto& e : events) {
    if (e.is_error || e.kind == ct::EventKind::error) {
      tasks::store::push_turning_event_sample(taken, samples, e, "error");
      break;
    }
  }
  // Searches from the end for the last readable user or assistant message. If it is already the
  // goal or the turning point, the shared set drops it and the search still stops.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if ((it->kind == ct::EventKind::user || it->kind == ct::EventKind::assistant) &&
        !tt::is_noisy_quote(it->short_summary)) {
      tasks::store::push_turning_event_sample(taken, samples, *it, "recovery");
      break;
    }
  }
  // Samples were added by role, so they are put back into event order here. The roles add at most
  // one sample each, five in total, which matches kMaxSamples.
  std::stable_sort(samples.begin(), samples.end(),
                   [](const auto& a, const auto& b) { return a.event_seq < b.event_seq; });
  if (samples.size() > kMaxSamples) samples.resize(kMaxSamples);
  return samples;
}

// The list index of a `json_each` key column, or none when out of range.
std::optional<std::size_t> list_index(const db::sqlite::Statement& st, int col, std::size_t n) {
  const int64_t k = st.column_int64(col);
  if (k < 0 || static_cast<uint64_t>(k) >= n) return std::nullopt;
  return static_cast<std::size_t>(k);
}

// NULL and other non-text values read as empty. The view points into the current row, so a caller
// must copy it before the next step.
std::string_view text_or_empty(const db::sqlite::Statement& st, int col) {
  return st.column_type(col) == SQLITE_TEXT ? st.column_text(col) : std::string_view();
}

// Each session's first 200 events in page order (dotted order, then seq),
// with the fields the turning moments read. Rows up to the 200th event's
// dotted order are read (ties with it included) and cut to 200 here.
constexpr const char* kFirstEventsSql =
    "SELECT j.key, e.event_id, e.dotted_order, e.seq, e.kind, e.tool_name, e.is_error, e.short_summary "
    "FROM json_each(?1) j JOIN sessions s ON s.session_id = j.value "
    "JOIN events_core e ON e.session_id = j.value "
    "WHERE e.dotted_order <= COALESCE("
    "(SELECT dotted_order FROM events_core WHERE session_id = j.value ORDER BY dotted_order LIMIT 1 OFFSET ?2), "
    "(SELECT max(dotted_order) FROM events_core WHERE session_id = j.value))";

// Each session's newest 40 tool calls (rows from the 40th newest seq on),
// read from the index alone; the summaries of the write calls among them
// come by row id.
constexpr const char* kNewestToolCallsSql =
    "SELECT j.key, e.seq, e.tool_name, e.rowid FROM json_each(?1) j "
    "JOIN events_core e ON e.session_id = j.value AND e.kind = 'tool_call' "
    "WHERE e.seq >= COALESCE((SELECT seq FROM events_core WHERE session_id = j.value AND kind = 'tool_call' "
    "ORDER BY seq DESC LIMIT 1 OFFSET ?2), -9223372036854775807 - 1)";

// Rows come back in no promised order, so the caller looks them up by row id.
constexpr const char* kSummariesByRowSql =
    "SELECT e.rowid, e.short_summary FROM json_each(?1) j JOIN events_core e ON e.rowid = j.value";

// Each session's newest assistant texts: at least the newest ?2 of them (the
// ?2-th newest of either kind bounds the rows), at most twice as many.
constexpr const char* kNewestSummariesSql =
    "SELECT j.key, e.seq, e.short_summary FROM json_each(?1) j "
    "JOIN events_core e ON e.session_id = j.value AND e.kind IN ('assistant', 'agent_text') "
    "WHERE e.seq >= max(COALESCE((SELECT seq FROM events_core WHERE session_id = j.value AND kind = 'assistant' "
    "ORDER BY seq DESC LIMIT 1 OFFSET ?2), -9223372036854775807 - 1), "
    "COALESCE((SELECT seq FROM events_core WHERE session_id = j.value AND kind = 'agent_text' "
    "ORDER BY seq DESC LIMIT 1 OFFSET ?2), -9223372036854775807 - 1))";

// Newest assistant texts read per session in each round (most sessions are
// settled by their newest text); the few left after both are read one
// session at a time.
constexpr std::array<int64_t, 2> kSummaryRounds = {2, 16};

// Rows by seq, newest first. The index gives them oldest first (ties in row
// order), so reversing gives the order of a backward scan.
template <class Row>
void newest_first_order(std::vector<Row>& rows) {
  // The sorted case is reversed as a whole, ties included: seq 1, 2a, 2b, 3 becomes 3, 2b, 2a, 1.
  // The sort is the fallback for rows that arrive in another order.
  const auto older = [](const Row& a, const Row& b) { return a.seq < b.seq; };
  if (std::is_sorted(rows.begin(), rows.end(), older)) {
    std::reverse(rows.begin(), rows.end());
  } else {
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.seq > b.seq; });
  }
}

}  // namespace

namespace tasks {

StoreResult<std::vector<std::vector<EvidenceEventSample>>> turning_events_of(Store& store,
                                                                            std::span<const std::string> ids) {
  // One list per input id, so a session without rows still gets an entry and the output keeps the
  // length and order of the input.
  std::vector<std::vector<ct::EventCore>> events(ids.size());
  if (!ids.empty()) {
    QM_ASSIGN_OR_RETURN(const auto keys, db::json_text_list(ids));
    QM_ASSIGN_OR_RETURN(auto cached, store.connection().cached(kFirstEventsSql));
    auto& st = *cached;
    // The bound is an OFFSET, so 199 selects the 200th event. A session with fewer events has no
    // such row, and the query falls back to its highest dotted order, which lets all of them
    // through.
    QM_TRY(st.bind_all(keys, static_cast<int64_t>(kTurningEventScan - 1)));
    std::string kind;
    int64_t is_error = 0;
    for (;;) {
      QM_ASSIGN_OR_RETURN(const bool row, st.step());
      if (!row) break;
      const auto at = list_index(st, 0, ids.size());
      if (!at) continue;
      // The reader remembers a failed column, so all fields are read first and one check
      // afterwards fails the whole call.
      db::rows::Reader r(st, "events_core");
      ct::EventCore e;
      r.text(1, e.event_id);
      r.text(2, e.dotted_order);
      r.i64(3, e.seq);
      r.text(4, kind);
      r.opt_text(5, e.tool_name);
      r.i64(6, is_error);
      r.text(7, e.short_summary);
      if (r.error()) return std::unexpected(*r.error());
      e.kind = db::event_kind_from_stored(kind);
      e.is_error = is_error != 0;
      events[*at].push_back(std::move(e));
    }
  }
  std::vector<std::vector<EvidenceEventSample>> out;
  out.reserve(ids.size());
  for (auto& list : events) {
    // The index gives dotted order already; only ties on it may need seq order.
    const auto page_order = [](const ct::EventCore& a, const ct::EventCore& b) {
      return a.dotted_order != b.dotted_order ? a.dotted_order < b.dotted_order : a.seq < b.seq;
    };
    if (!std::is_sorted(list.begin(), list.end(), page_order)) std::stable_sort(list.begin(), list.end(), page_order);
    // The query keeps every event that ties with the 200th on dotted order, so the list can be
    // longer. The cut must follow the sort, or it could drop the wrong tied events.
    if (list.size() > kTurningEventScan) list.resize(kTurningEventScan);
    out.push_back(turning_samples(list));
  }
  return out;
}

StoreResult<std::vector<std::optional<std::string>>> last_clean_summaries_of(Store& store,
                                                                            std::span<const std::string> ids) {
  struct Text {
    int64_t seq;
    std::string text;
  };
  // Entries stay empty unless a round or the final per-session read finds a summary.
  std::vector<std::optional<std::string>> out(ids.size());
  // Sessions not settled yet, by their index in `ids`; each round reads more
  // of their newest texts.
  std::vector<std::size_t> pending(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) pending[i] = i;
  for (const int64_t bound : kSummaryRounds) {
    if (pending.empty()) break;
    std::vector<std::string> round_ids;
    round_ids.reserve(pending.size());
    for (const auto i : pending) round_ids.push_back(ids[i]);
    std::vector<std::vector<Text>> texts(pending.size());
    // Counts every row, including those whose summary is not text and is skipped below.
    // Completeness depends on how many rows exist, not on how many were usable.
    std::vector<std::size_t> rows(pending.size(), 0);
    QM_ASSIGN_OR_RETURN(const auto keys, db::json_text_list(round_ids));
    QM_ASSIGN_OR_RETURN(auto cached, store.connection().cached(kNewestSummariesSql));
    auto& st = *cached;
    QM_TRY(st.bind_all(keys, bound - 1));
    for (;;) {
      QM_ASSIGN_OR_RETURN(const bool row, st.step());
      if (!row) break;
      // In this loop the key is a position in this round's list, not in ids; pending[k] translates
      // it back when the result is stored.
      const auto at = list_index(st, 0, pending.size());
      if (!at) continue;
      ++rows[*at];
      if (st.column_type(2) != SQLITE_TEXT) continue;
      texts[*at].push_back({st.column_int64(1), std::string(st.column_text(2))});
    }
    std::vector<std::size_t> left;
    for (std::size_t k = 0; k < pending.size(); ++k) {
      auto& list = texts[k];
      newest_first_order(list);
      std::vector<std::string> newest_first;
      newest_first.reserve(list.size());
      for (auto& t : list) newest_first.push_back(std::move(t.text));
      // Fewer rows than the bound: the session has no more assistant texts.
      const bool complete = rows[k] < static_cast<std::size_t>(bound);
      if (auto picked = tt::pick_clean_summary(newest_first, complete)) {
        out[pending[k]] = std::move(*picked);
      } else {
        left.push_back(pending[k]);
      }
    }
    // Only unsettled sessions move on, so the wider read of 16 texts is paid for by few of them.
    pending = std::move(left);
  }
  for (const auto i : pending) {
    // Whatever 16 texts could not settle goes to the store's own lookup, one query per session; a
    // failure there fails the whole batch.
    QM_ASSIGN_OR_RETURN(out[i], store.last_clean_assistant_summary(ids[i]));
  }
  return out;
}

StoreResult<std::vector<DeliverableAndArtifacts>> deliverables_of(Store& store, std::span<const std::string> ids) {
  // Runs before the tool-call query and returns one entry per id, so summaries[i] and calls[i]
  // describe the same session.
  QM_ASSIGN_OR_RETURN(auto summaries, last_clean_summaries_of(store, ids));
  struct Call {
    int64_t seq;
    bool writes;
    // The row id is carried instead of the summary, so summary text is fetched only for write
    // calls.
    int64_t row;
  };
  std::vector<std::vector<Call>> calls(ids.size());
  auto& conn = store.connection();
  if (!ids.empty()) {
    QM_ASSIGN_OR_RETURN(const auto keys, db::json_text_list(ids));
    QM_ASSIGN_OR_RETURN(auto cached, conn.cached(kNewestToolCallsSql));
    auto& st = *cached;
    // OFFSET 39 finds the 40th newest call, whose seq becomes the lower bound. With fewer calls
    // the bound falls back to the smallest 64-bit integer and every call passes.
    QM_TRY(st.bind_all(keys, kArtifactCalls - 1));
    for (;;) {
      QM_ASSIGN_OR_RETURN(const bool row, st.step());
      if (!row) break;
      const auto at = list_index(st, 0, ids.size());
      if (!at) continue;
      calls[*at].push_back({st.column_int64(1), tt::is_write_tool(text_or_empty(st, 2)), st.column_int64(3)});
    }
  }
  // The newest 40 of each session, and the rows of their write calls.
  std::unordered_map<int64_t, std::string> texts;
  {
    core_model::json::Json rows = core_model::json::Json::array();
    for (auto& list : calls) {
      newest_first_order(list);
      // Calls sharing the 40th seq can push the list past 40. It is cut before the row ids are
      // collected, so no summary is fetched for a call that will not be used.
      if (list.size() > static_cast<std::size_t>(kArtifactCalls)) list.resize(static_cast<std::size_t>(kArtifactCalls));
      for (const auto& c : list) {
        if (c.writes) rows.push_back(c.row);
      }
    }
    // With no write calls in the batch, the second query is skipped and the map stays empty.
    if (!rows.empty()) {
      QM_ASSIGN_OR_RETURN(auto cached, conn.cached(kSummariesByRowSql));
      auto& st = *cached;
      QM_TRY(st.bind_all(core_model::json::dump_compact(rows)));
      for (;;) {
        QM_ASSIGN_OR_RETURN(const bool row, st.step());
        if (!row) break;
        // The text is copied because the statement's memory is reused on the next step.
        texts.insert_or_assign(st.column_int64(0), std::string(text_or_empty(st, 1)));
      }
    }
  }
  std::vector<DeliverableAndArtifacts> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A session without a clean summary gets the fixed placeholder text, so the first member is
    // filled either way.
    DeliverableAndArtifacts d{summaries[i] ? std::move(*summaries[i]) : std::string(kNoDeliverable), {}};
    auto& names = d.second;
    // Calls run newest first, so the four name slots go to the latest writes. Names are compared
    // without their directories: "a/util.cpp" and "b/util.cpp" take one slot.
    for (const auto& c : calls[i]) {
      if (!c.writes || names.size() >= kMaxArtifacts) continue;
      const auto text = texts.find(c.row);
      if (text == texts.end()) continue;
      for (auto piece : unicode::split_white_space(text->second)) {
        if (names.size() >= kMaxArtifacts) break;
        auto name = artifact_name(piece);
        if (name && std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(std::move(*name));
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace tasks

StoreResult<std::vector<tasks::EvidenceEventSample>> Store::extract_session_turning_events(
    std::string_view session_id) {
  const std::string id(session_id);
  QM_ASSIGN_OR_RETURN(auto all, tasks::turning_events_of(*this, std::span<const std::string>(&id, 1)));
  // One id in means one entry out, so front() exists even when the session has no events.
  return std::move(all.front());
}

StoreResult<tasks::DeliverableAndArtifacts> Store::session_deliverable_and_artifacts(std::string_view session_id) {
  const std::string id(session_id);
  QM_ASSIGN_OR_RETURN(auto all, tasks::deliverables_of(*this, std::span<const std::string>(&id, 1)));
  // The batch call returns exactly one entry for the single id, so front() is valid.
  return std::move(all.front());
}

// Works in two phases: collect pointers to the newest write calls, then read their raw payloads to
// extract paths. The result is newest call first, with each path listed once.
StoreResult<std::vector<tasks::WrittenFile>> Store::session_written_files(std::string_view session_id,
                                                                          std::size_t limit) {
  struct Call {
    std::string event_id;
    ct::PayloadPointer pointer;
  };
  std::vector<Call> calls;
  {
    QM_ASSIGN_OR_RETURN(
        auto st, conn_.prepare("SELECT e.event_id, COALESCE(e.tool_name, ''), e.short_summary, "
                               "CASE WHEN e.source_path = '' THEN s.source_path ELSE e.source_path END, "
                               "e.byte_offset, e.byte_len, e.external_ref "
                               "FROM events_core e JOIN sessions s ON s.session_id = e.session_id "
                               "WHERE e.session_id = ?1 AND e.kind = 'tool_call' ORDER BY e.seq DESC LIMIT ?2"));
    QM_TRY(st.bind_all(session_id, kWrittenScan));
    while (calls.size() < kWrittenCalls) {
      QM_ASSIGN_OR_RETURN(const bool row, st.step());
      if (!row) break;
      const std::string_view tool = st.column_text(1), summary = st.column_text(2);
      // A patch can also be applied through the "exec" tool, which is recognised only by
      // "apply_patch" appearing in the summary.
      const bool writes = tt::is_write_tool(tool) ||
                          (tool == "exec" && summary.find("apply_patch") != std::string_view::npos);
      if (!writes) continue;
      Call c;
      // Strings are copied out of the row because stepping the statement invalidates its column
      // views.
      c.event_id = std::string(st.column_text(0));
      c.pointer.source_path = std::string(st.column_text(3));
      // Offsets and lengths come from agents' files: negative values read as 0.
      c.pointer.byte_offset = static_cast<uint64_t>(std::max<int64_t>(st.column_int64(4), 0));
      // The length is clamped at both ends because the target is 32 bits wide: -5 becomes 0, and
      // 5000000000 becomes 4294967295 instead of wrapping to a small number.
      c.pointer.byte_len = static_cast<uint32_t>(std::clamp<int64_t>(st.column_int64(5), 0, UINT32_MAX));
      if (!st.column_is_null(6)) c.pointer.external_ref = std::string(st.column_text(6));
      calls.push_back(std::move(c));
    }
  }
  std::vector<tasks::WrittenFile> out;
  for (const auto& c : calls) {
    // A limit of 0 leaves here at once with an empty list, before any payload is read.
    if (out.size() >= limit) break;
    // A payload that cannot be read (file gone, moved, not regular) only
    // drops this call.
    auto payload = payload::read_raw_payload(c.pointer);
    if (!payload) continue;
    for (auto& path : tt::written_file_paths(*payload)) {
      if (out.size() >= limit) break;
      // Paths are compared as exact strings. Because calls run newest first, a file written
      // several times keeps the event id of its latest write.
      const bool known = std::any_of(out.begin(), out.end(), [&](const auto& w) { return w.path == path; });
      if (!known) out.push_back(tasks::WrittenFile{std::move(path), c.event_id});
    }
  }
  return out;
}

}  // namespace core_store
