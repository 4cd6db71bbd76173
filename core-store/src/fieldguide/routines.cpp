/*
 * Read-only lookups and counts over the store's review, specimen, session, event, recall and score
 * tables. The queries go through one helper that takes a cached statement, binds the arguments,
 * steps once and turns the first row into a value the caller owns. A result therefore has three
 * outcomes: an error, an empty optional for no row, or the value. Some callers fold the empty case
 * into a default, so there a missing row cannot be told from a row of defaults. The reader
 * callbacks use column positions, so each SELECT list and its callback must change together.
 */
#include "core_store/fieldguide/routines.hpp"

#include "core_model/unicode.hpp"
#include "db/rows.hpp"

namespace core_store::fieldguide {

namespace {

constexpr const char* kSourceChanged = "来源已变化，请重新复盘";

// Runs `sql` with `args` and hands the first row to `read`; `none` when there
// is no row.
template <class T, class F, class... A>
StoreResult<std::optional<T>> first_row(Store& store, const char* sql, F read, const A&... args) {
  // The statement is shared through the connection's cache, which is why it is reset once its row
  // has been read, ready for the next caller with the same SQL.
  auto st = store.connection().cached(sql);
  if (!st) return std::unexpected(StoreError(st.error()));
  if (auto b = (*st)->bind_all(args...); !b) return std::unexpected(StoreError(b.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(StoreError(row.error()));
  // No row is a normal result, kept apart from a failed step, which has returned an error just
  // above.
  if (!*row) return std::optional<T>{};
  db::rows::Reader r(**st, "row");
  // The row is copied into `out` before the reset, because SQLite's column data does not outlive
  // it.
  T out = read(r);
  (*st)->reset();
  // Column errors gather in the reader while the callback runs and are checked once here, so a
  // partly filled `out` is dropped rather than returned.
  if (r.error()) return std::unexpected(*r.error());
  return std::optional<T>(std::move(out));
}

// For queries that select one integer in column 0. An aggregate COUNT without GROUP BY yields one
// row even over an empty table, so the fallback to 0 is only a backstop.
template <class... A>
StoreResult<int64_t> count(Store& store, const char* sql, const A&... args) {
  auto v = first_row<int64_t>(
      store, sql,
      [](db::rows::Reader& r) {
        int64_t n = 0;
        r.i64(0, n);
        return n;
      },
      args...);
  if (!v) return std::unexpected(v.error());
  return v->value_or(0);
}

}  // namespace

// A value that is present wins untouched, even when it is empty or blank; only the fallback is
// trimmed. With no value, "  a " gives "a" and "   " gives no result.
std::optional<std::string> some_or_trimmed(std::optional<std::string> value, std::string_view fallback) {
  if (value) return value;
  const std::string_view t = core_model::unicode::trim(fallback);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

StoreError source_changed_error() { return StoreError::invalid(kSourceChanged); }

// All three keys must match, so a job made for another input hash or policy version is not found.
// The query has no ORDER BY: were several rows to match, the first one stepped would be returned.
StoreResult<std::optional<ReviewJobRow>> find_review_job(Store& store, std::string_view fragment_key,
                                                         std::string_view input_hash, std::string_view policy_ver) {
  return first_row<ReviewJobRow>(
      store,
      "SELECT job_id, fragment_key, input_hash, policy_ver, status, reason, created_at, updated_at "
      "FROM review_jobs WHERE fragment_key = ?1 AND input_hash = ?2 AND policy_ver = ?3",
      [](db::rows::Reader& r) {
        ReviewJobRow j;
        r.text(0, j.job_id);
        r.text(1, j.fragment_key);
        r.text(2, j.input_hash);
        r.text(3, j.policy_ver);
        r.text(4, j.status);
        r.text(5, j.reason);
        r.i64(6, j.created_at);
        r.i64(7, j.updated_at);
        return j;
      },
      fragment_key, input_hash, policy_ver);
}

StoreResult<std::optional<SpecimenEncounterRow>> find_encounter_by_case(Store& store, std::string_view case_id) {
  return first_row<SpecimenEncounterRow>(
      store,
      "SELECT encounter_id, case_id, session_id, species_key, size_val, time_id, weather_id, is_new_species, "
      "is_size_record, species_bio, encounter_caption, prompt_preview_json, revealed, status, caught_at "
      "FROM specimen_encounters WHERE case_id = ?1",
      [](db::rows::Reader& r) {
        SpecimenEncounterRow e;
        // The flags are stored as integers; they are read into temporaries and become bools below,
        // where any non-zero value counts as true.
        int64_t is_new = 0, is_record = 0, revealed = 0;
        r.text(0, e.encounter_id);
        r.text(1, e.case_id);
        r.text(2, e.session_id);
        r.text(3, e.species_key);
        r.f64(4, e.size_val);
        r.text(5, e.time_id);
        r.text(6, e.weather_id);
        r.i64(7, is_new);
        r.i64(8, is_record);
        r.text(9, e.species_bio);
        r.text(10, e.encounter_caption);
        r.text(11, e.prompt_preview_json);
        r.i64(12, revealed);
        r.text(13, e.status);
        r.i64(14, e.caught_at);
        e.is_new_species = is_new != 0;
        e.is_size_record = is_record != 0;
        e.revealed = revealed != 0;
        return e;
      },
      case_id);
}

// An unknown session and a session with neither field set both come back as a pair of empty
// optionals, so this cannot serve as an existence check.
StoreResult<std::pair<std::optional<std::string>, std::optional<std::string>>> session_directory_and_cluster(
    Store& store, std::string_view session_id) {
  using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;
  auto v = first_row<Pair>(
      store, "SELECT directory, cluster_id FROM sessions WHERE session_id = ?1",
      [](db::rows::Reader& r) {
        Pair p;
        r.opt_text(0, p.first);
        r.opt_text(1, p.second);
        return p;
      },
      session_id);
  if (!v) return std::unexpected(v.error());
  return v->value_or(Pair{});
}

// Returns the count and the largest size among kept specimens of the species, leaving out the
// given case. With kept sizes 3.5 for case A and 5.0 for case B, asking for A gives 1 and 5.0. MAX
// over no rows is NULL, so COALESCE turns that into 0.0.
StoreResult<std::pair<int64_t, double>> other_kept_specimens(Store& store, std::string_view species_key,
                                                             std::string_view case_id) {
  auto v = first_row<std::pair<int64_t, double>>(
      store,
      "SELECT COUNT(*), COALESCE(MAX(size_val), 0.0) FROM specimen_encounters "
      "WHERE species_key = ?1 AND status = 'keep' AND case_id != ?2",
      [](db::rows::Reader& r) {
        std::pair<int64_t, double> p;
        r.i64(0, p.first);
        r.f64(1, p.second);
        return p;
      },
      species_key, case_id);
  if (!v) return std::unexpected(v.error());
  return v->value_or(std::pair<int64_t, double>{0, 0.0});
}

// The event must belong to the given session: an id that exists only under another session gives
// an empty result.
StoreResult<std::optional<int64_t>> cited_event_seq(Store& store, std::string_view session_id,
                                                    std::string_view event_id) {
  return first_row<int64_t>(
      store, "SELECT seq FROM events_core WHERE session_id = ?1 AND event_id = ?2",
      [](db::rows::Reader& r) {
        int64_t n = 0;
        r.i64(0, n);
        return n;
      },
      session_id, event_id);
}

// Counts cards, not outcomes: a card with three matching shadow rows adds one.
StoreResult<int64_t> shadow_no_rework_cards(Store& store) {
  return count(store,
               "SELECT COUNT(DISTINCT card_id) FROM recall_outcomes WHERE mode = 'shadow' AND outcome = 'no_rework'");
}

// The pair is ordered no_rework first, reworked second. Both counts share the same filter and an
// inclusive lower bound in milliseconds; rows with some other outcome appear in neither, so the
// sum need not be the number of exposures.
StoreResult<std::pair<int64_t, int64_t>> real_exposure_outcomes_since(Store& store, int64_t since_ms) {
  auto no_rework = count(store,
                         "SELECT COUNT(*) FROM recall_outcomes WHERE mode IN ('on', 'manual_copy') AND "
                         "is_real_exposure = 1 AND outcome = 'no_rework' AND created_at_ms >= ?1",
                         since_ms);
  if (!no_rework) return std::unexpected(no_rework.error());
  auto reworked = count(store,
                        "SELECT COUNT(*) FROM recall_outcomes WHERE mode IN ('on', 'manual_copy') AND "
                        "is_real_exposure = 1 AND outcome = 'reworked' AND created_at_ms >= ?1",
                        since_ms);
  if (!reworked) return std::unexpected(reworked.error());
  return std::pair<int64_t, int64_t>{*no_rework, *reworked};
}

// The bound is inclusive: a score created exactly at `since_ms` is counted.
StoreResult<int64_t> human_scores_since(Store& store, int64_t since_ms) {
  return count(store, "SELECT COUNT(*) FROM scores WHERE source = 'local_human' AND created_at_ms >= ?1", since_ms);
}

}  // namespace core_store::fieldguide
