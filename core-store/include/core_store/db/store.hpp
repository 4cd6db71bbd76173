// The store handle: the path of the system's SQLite database and exactly one
// connection to it, opened with the current schema.
//
// Naming scheme of the store foundation: the handle (`Store`), its error
// (`StoreError`) and the default location (`default_db_path`) live in
// namespace `core_store`, since every store module and every caller names
// them; everything else of the database layer (row readers, column lists,
// label and scope normalisers, the SQLite wrapper) lives in `core_store::db`.
//
// Thread safety: a `Store` is used by one thread at a time and never shared;
// open one per unit of work (one request, one job, one command) and run all
// of that work's statements on it. Several `Store`s, in this and other
// processes, coexist through SQLite's write-ahead log and a busy time-out
// (5000 ms unless the opener asks for another).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core_model/json.hpp"
#include "core_model/signals.hpp"
#include "core_model/types.hpp"
#include "core_store/db/sqlite.hpp"
#include "core_store/db/caches.hpp"
#include "core_store/db/counters.hpp"
#include "core_store/db/sessions_list.hpp"

namespace core_store::fieldguide {
struct ReviewCaseUpsert;
struct ReviewCaseUpsertResult;
struct ReviewDecisionRequest;
struct ReviewDecisionResult;
struct ReviewEncounterDetail;
struct SpeciesAtlasAggregate;
struct ZividWithSpecimen;
struct WhipCue;
}  // namespace core_store::fieldguide

namespace core_store::zivid {
// The trace record of one session (zivid/trace.hpp).
struct SessionZivid;
}  // namespace core_store::zivid

namespace core_store {

// Records of the task board and role taxonomy methods (tasks/*.hpp, home/taxonomy.hpp).
namespace tasks {
struct AiTaskCardRecord;
struct AiTaskCardsMeta;
struct EvidenceEventSample;
struct WrittenFile;
struct TaskGroupSummary;
struct TaskSettings;
struct TaskSettingsUpdate;
struct FarmBoard;
struct FarmPlace;
struct AiVerdict;
struct BoardLessonEntry;
struct BoardReview;
struct TaskBoard;
struct JudgeDigest;
struct EvidenceTaskReview;

struct TaskReport;
struct TaskEvidencePacket;
struct FeatureStatRow;
}  // namespace tasks
namespace home::taxonomy {
struct RoleTaxonomyItem;
struct RoleMeta;
struct TaxonomyApplyReport;
struct HomeAtlas;
struct WikiExportReport;
}  // namespace home::taxonomy
namespace home::memory {
struct MemoryOverview;
struct CorrectionCluster;
struct ResidentProfile;
}  // namespace home::memory

// Records of the recall and memory areas (recall/recall.hpp,
// recall/outcomes.hpp, memories/rollouts.hpp); include those to call the
// methods that use them.
namespace recall {
struct RecallQuery;
struct RecallResponse;
struct PlaybookHit;
struct ReconcileReport;
struct RecallStats;
enum class RecallMode;
}  // namespace recall
namespace memories {
struct Rollout;
}  // namespace memories
// Records of the window analytics and the today page (analytics/window.hpp,
// analytics/strip.hpp, home/today.hpp).
namespace analytics {
struct WindowAnalytics;
struct WeekBucket;
struct SessionWindowStats;
struct BaselineCheckup;
struct AgentBaselineCard;
struct BaselineFinding;
struct First3Item;
struct SessionStrip;
struct ContrastReview;
}  // namespace analytics
namespace home::today {
struct TodaySummary;
}  // namespace home::today

// The error of every store operation; `message()` is the text shown to users.
class StoreError {
 public:
  enum class Kind { Sqlite, Json, Io, PayloadMissing, NotFound, Invalid };

  StoreError(Kind kind, std::string detail, int sqlite_code = 0)
      : kind_(kind), detail_(std::move(detail)), sqlite_code_(sqlite_code) {}

  // The three conversions: engine, JSON and operating-system errors.
  StoreError(const db::sqlite::Error& e) : StoreError(Kind::Sqlite, e.message, e.code) {}
  StoreError(const core_model::json::JsonError& e) : StoreError(Kind::Json, e.message) {}
  StoreError(const std::error_code& e) : StoreError(Kind::Io, e.message()) {}

  static StoreError sqlite(std::string msg, int code = 1) { return {Kind::Sqlite, std::move(msg), code}; }
  static StoreError json(std::string msg) { return {Kind::Json, std::move(msg)}; }
  static StoreError io(std::string msg) { return {Kind::Io, std::move(msg)}; }
  static StoreError payload_missing(std::string file) { return {Kind::PayloadMissing, std::move(file)}; }
  static StoreError not_found(std::string what) { return {Kind::NotFound, std::move(what)}; }
  static StoreError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }

  Kind kind() const { return kind_; }
  // What the variant carries (the engine's text, the file, the id, the message).
  const std::string& detail() const { return detail_; }
  // SQLite result code of a `Sqlite` error, 0 otherwise.
  int sqlite_code() const { return sqlite_code_; }
  // Display text, e.g. "SQLite error: database is locked", "Record not found: abc".
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
  int sqlite_code_;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// The database file to use when none is given: "engine.sqlite3" in the
// data folder, which also holds `live.port` and `live.token`, and which
// `Store::open` creates private (0700) when missing. Every program finds it
// here. The data folder is, under the home folder:
//   - on Linux (and other systems), `$XDG_DATA_HOME/Quillmere` when
//     `XDG_DATA_HOME` is an absolute path, else ".local/share/Quillmere";
//   - on macOS, "Library/Application Support/Quillmere", or the legacy
//     "Library/Application Support/Osprill v2" when only that one holds a
//     database.
// The home folder is `home_folder()` (never a shared temporary folder; only
// with no home known at all is the path relative).
std::filesystem::path default_db_path();

// The folder of `default_db_path`.
std::filesystem::path default_data_dir();

// The user's home folder by `core_model::home::home_folder`'s rule, empty
// when none is known. Database location and log discovery both use it.
std::filesystem::path home_folder();

// Same rule for a given home folder (the part of `default_db_path` after the
// home folder has been found).
std::filesystem::path db_path_under_home(const std::filesystem::path& home);

// The two platform rules, for tests and tools on either platform: the macOS
// database path (legacy rule included) and the XDG data folder for a given
// `XDG_DATA_HOME` value (none when null).
std::filesystem::path macos_db_path(const std::filesystem::path& home);
std::filesystem::path xdg_data_dir(const std::filesystem::path& home, const char* xdg_data_home);

class Store {
 public:
  // How a connection is opened.
  struct OpenOptions {
    // How long each statement, the schema check and migration of the open
    // included, waits for a lock another connection holds.
    int busy_timeout_ms = 5000;
  };

  // Opens (creating when missing) the database at `path` with the current
  // schema. Missing parent folders are created private (0700). Opening a
  // database that is already current reads only, so it never waits for
  // another connection's write transaction. Errors: `Io` for the folder,
  // `Sqlite` for the file, its schema or a migration.
  static StoreResult<Store> open(const std::filesystem::path& path);
  // As `open`, with the given options.
  static StoreResult<Store> open(const std::filesystem::path& path, const OpenOptions& options);

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;

  // The path given to `open`, as text (invalid UTF-8 replaced by U+FFFD).
  const std::string& path() const { return path_; }
  // The connection, for store modules that run their own statements.
  db::sqlite::Connection& connection() { return conn_; }

  // Size in bytes of the database: its main file (not the -wal/-shm files),
  // or the pages this connection sees when the log still holds some that the
  // file has not taken yet; 0 when it cannot be read.
  uint64_t db_size_bytes() const;

  // Leaves the copying of the write-ahead log into the database file to a
  // later `checkpoint_log` call: commits on this connection no longer
  // checkpoint, nor does closing it.
  StoreResult<void> defer_checkpoints();
  // Copies what the log holds into the database file as far as readers
  // allow, without waiting for them, for writers or for another connection's
  // checkpoint (which then does the copying), and restores the usual
  // checkpoints.
  StoreResult<void> checkpoint_log();

  // ---- meta key-value table -------------------------------------------------
  // Value of `key`, or none when it has no row.
  StoreResult<std::optional<std::string>> get_meta(std::string_view key);
  // Stores `value` under `key`, replacing any earlier value.
  StoreResult<void> set_meta(std::string_view key, std::string_view value);
  // The automation rules in force: the stored document, or the built-in rules
  // when it is absent, unreadable or cannot be read. Never fails.
  core_model::signals::AutoPromptRules load_auto_prompt_rules();

  // ---- ingest ---------------------------------------------------------------
  // How long an ingest run's writes wait for the write lock: other runs, in
  // this or another process, hold it for a whole batch (seconds for a large
  // home), and a run that gives up loses the work it parsed.
  static constexpr int kIngestWaitMs = 120'000;
  // The one write of an ingest run: cursors, sessions (with their full-text
  // rows), the events of re-delivered sessions, and scores, in one
  // transaction, which waits its turn for the write lock up to
  // `kIngestWaitMs` (at least; longer when the connection's own time-out
  // is). A re-ingest keeps protected verdicts and known values. On any error
  // nothing of the batch is stored.
  StoreResult<void> upsert_ingest_batch(const std::vector<core_model::types::IngestCursor>& cursors,
                                        const std::vector<core_model::types::SessionRecord>& sessions,
                                        const std::vector<core_model::types::EventCore>& events,
                                        const std::vector<core_model::types::ScoreRecord>& scores);
  // Every stored cursor, keyed by its source path.
  StoreResult<std::unordered_map<std::string, core_model::types::IngestCursor>> load_all_cursors();
  // Distinct source paths of sessions derived below `version`.
  StoreResult<std::unordered_set<std::string>> list_stale_session_paths(int32_t version);
  // Number of "cursor" and "opencode" sessions derived below `version`.
  StoreResult<int64_t> count_stale_bridge_sessions(int32_t version);
  // Every session ending at or after `min_ended_at_ms` (all when none), newest
  // end first; sub-agent sessions only when `include_subagents`.
  StoreResult<std::vector<core_model::types::SessionRecord>> list_all_sessions(
      std::optional<int64_t> min_ended_at_ms, bool include_subagents);

  // ---- sessions and verdicts --------------------------------------------------
  // The session with this id, or none.
  StoreResult<std::optional<core_model::types::SessionRecord>> get_session(std::string_view session_id);
  // Records an AI judge's verdict (score row always; the session row unless a
  // human verdict stands), re-settles the session's recall outcomes, and
  // returns the session as stored. `NotFound` for an unknown session.
  StoreResult<core_model::types::SessionRecord> set_llm_verdict(std::string_view session_id,
                                                                std::string_view label, double confidence,
                                                                std::optional<std::string_view> note);
  // Records the user's verdict (final against the AI judge), re-settles the
  // session's recall outcomes, returns the session. `NotFound` when unknown.
  StoreResult<core_model::types::SessionRecord> set_human_verdict(std::string_view session_id,
                                                                  std::string_view label,
                                                                  std::optional<std::string_view> note);

  // ---- playbook cards -------------------------------------------------------------
  StoreResult<std::optional<core_model::types::PlaybookCard>> get_playbook(std::string_view card_id);
  // Cards of the given collections (all when empty), of `status` or (when
  // none) every live card, best first; `limit` 0 means 100.
  StoreResult<std::vector<core_model::types::PlaybookCard>> list_playbooks(
      const std::vector<std::string>& collection_ids, std::optional<core_model::types::CardStatus> status,
      int64_t limit);
  // The first 8 evidence rows of a card, in insertion order.
  StoreResult<std::vector<core_model::types::PlaybookEvidence>> get_playbook_evidence(std::string_view card_id);
  // Writes a card under its own normalised scope; returns the id of the card
  // that holds the content (an existing live duplicate, or this card).
  StoreResult<std::string> upsert_playbook(const core_model::types::PlaybookCard& card,
                                           const std::vector<core_model::types::PlaybookEvidence>& evidence);
  // As `upsert_playbook` with an explicit scope key, in its own transaction.
  StoreResult<std::string> upsert_playbook_scoped(const core_model::types::PlaybookCard& card,
                                                  std::string_view scope_key,
                                                  const std::vector<core_model::types::PlaybookEvidence>& evidence);
  // The first live card of the collection and (trimmed) scope whose stored
  // hash is the body's scoped or plain content hash.
  StoreResult<std::optional<core_model::types::PlaybookCard>> find_playbook_by_scoped_hash(
      std::string_view collection_id, std::string_view scope_key, const core_model::types::PlaybookBody& body);

  enum class PlaybookReviewAction { confirm, archive, prove };
  // Sets the card's status by the action and records a human review score;
  // returns the card. `NotFound` for an unknown card.
  StoreResult<core_model::types::PlaybookCard> review_playbook(std::string_view card_id,
                                                               PlaybookReviewAction action,
                                                               std::optional<std::string_view> note);

  // ---- session listing, events and the session trace ------------------------
  // Sessions passing `filter`: high value first, then candidates, then the
  // rest, each newest end first; at most the filter's limit (0 means 100).
  StoreResult<std::vector<core_model::types::SessionRecord>> list_sessions(const db::SessionFilter& filter);
  // Number of rows of `sessions`, sub-agent sessions included.
  StoreResult<int64_t> count_sessions();
  // One page of a session's events in ordering-key order, then `seq`;
  // `prefix` keeps events whose ordering key starts with it ('%' and '_'
  // literal); `limit` 0 means 300.
  StoreResult<std::vector<core_model::types::EventCore>> get_session_events(std::string_view session_id,
                                                                            std::optional<std::string_view> prefix,
                                                                            uint64_t limit, uint64_t offset);
  // The event with this id, or none.
  StoreResult<std::optional<core_model::types::EventCore>> get_event(std::string_view event_id);

  // ---- playbook mining (db/mining.hpp) ----------------------------------------
  // Main-agent sessions of the high-value and candidate buckets that no mining
  // run has marked yet, best triage score first, then newest end; at most
  // `limit`.
  StoreResult<std::vector<core_model::types::SessionRecord>> list_unmined_high_value_sessions(uint64_t limit);
  // Marks one session mined with `digest` (see `db::update_session_digest_tx`),
  // in one transaction.
  StoreResult<void> update_session_digest(std::string_view session_id, core_model::types::SessionOutcome outcome,
                                          std::optional<std::string_view> cluster_id,
                                          const core_model::types::SessionDigest& digest);
  // Results of the "task-<n>" sub-agent tools the session launched, within its
  // time window, oldest first; empty when the session has no directory.
  StoreResult<std::vector<core_model::types::EventCore>> child_review_results(
      const core_model::types::SessionRecord& session);
  // The session trace of `session` (its id and directory), with the row of
  // `focus_event_id` when given.
  StoreResult<zivid::SessionZivid> build_session_zivid(const core_model::types::SessionRecord& session,
                                                       std::optional<std::string_view> focus_event_id);
  // Newest usable assistant summary of a session, cleaned to 140 characters:
  // the newest that is not noise, else the newest non-empty one, else none.
  StoreResult<std::optional<std::string>> last_clean_assistant_summary(std::string_view session_id);

  // ---- overview counters, numbers refresh, review cache, message labels ------
  // Headline counters of the whole database (30-day window from now).
  StoreResult<db::OverviewStats> overview_stats();
  // Audit row of one numbers refresh; a successful one (no `error`) also
  // moves the last-refresh meta times forward.
  StoreResult<void> record_numbers_refresh(std::string_view trigger, int64_t started_at_ms,
                                           int64_t finished_at_ms, std::optional<std::string_view> error);
  // The error text of the latest numbers refresh when it failed, else none.
  StoreResult<std::optional<std::string>> last_numbers_refresh_error();
  // The cached review of a task; none when missing or made from another
  // `input_hash` (when one is given).
  StoreResult<std::optional<db::TaskReviewCacheEntry>> get_task_review_cache(
      std::string_view task_id, std::optional<std::string_view> input_hash);
  // Stores (or replaces) the cached review of a task, stamped now.
  StoreResult<void> save_task_review_cache(std::string_view task_id, std::string_view input_hash,
                                           std::string_view provider, std::string_view review_json);
  // Every message label, keyed by event id.
  StoreResult<db::MessageLabelMap> load_all_message_labels();

  // ---- field guide (records in fieldguide/records.hpp) -----------------------
  // Writes a review's job, case and encounter in one transaction, or returns
  // the stored ones unchanged (`created` false) when the key has all three.
  // A stored case whose facts cannot be read is replaced. Blank key texts
  // are an `Invalid` error.
  StoreResult<fieldguide::ReviewCaseUpsertResult> upsert_review_job_and_case_with_encounter(
      const fieldguide::ReviewCaseUpsert& input);
  // Whether a job with exactly this key exists, whatever its status.
  StoreResult<bool> has_review_job(std::string_view fragment_key, std::string_view input_hash,
                                   std::string_view policy_ver);
  // Records a fragment judged not worth a case; an existing key is kept.
  StoreResult<void> record_skipped_review_job(std::string_view fragment_key, std::string_view input_hash,
                                              std::string_view policy_ver, std::string_view reason);
  // Supersedes finished jobs of other policies whose pending cases carry no
  // facts; the number of jobs changed.
  StoreResult<int64_t> archive_legacy_pending_reviews(std::string_view current_policy_ver);
  // Kept specimens since the last first-of-its-species, capped at 3.
  StoreResult<int64_t> get_pity_count();
  // Applies a decision to a case, its encounter and (Keep) a confirmed card,
  // in one transaction; user-facing refusals are `Invalid` errors.
  StoreResult<fieldguide::ReviewDecisionResult> decide_review_case(const fieldguide::ReviewDecisionRequest& request);
  // Marks the encounter of a case revealed; `NotFound` for an unknown case.
  StoreResult<fieldguide::ReviewEncounterDetail> reveal_encounter(std::string_view case_id);
  // The case with its encounter and job, or none.
  StoreResult<std::optional<fieldguide::ReviewEncounterDetail>> get_review_encounter_by_case_id(
      std::string_view case_id);
  // Cases of live jobs: pending first, whip-fed first, newest first; `limit`
  // 0 means 40. Cases whose facts cannot be read are left out.
  StoreResult<std::vector<fieldguide::ReviewEncounterDetail>> list_daily_review_encounters(uint64_t limit);
  // One aggregate per species with a kept encounter, by species key.
  StoreResult<std::vector<fieldguide::SpeciesAtlasAggregate>> list_atlas_aggregates();
  // The newest cases of live jobs with their specimens; `limit` 0 means 100.
  StoreResult<std::vector<fieldguide::ZividWithSpecimen>> list_traces_with_specimens(uint64_t limit);
  // Stores a nudge (session id and prompt trimmed, intensity clamped 1..3).
  StoreResult<fieldguide::WhipCue> insert_whip_cue(std::string_view session_id, int64_t intensity,
                                                   std::string_view prompt_text);
  // Waiting cues, strongest then newest first; `limit` 0 means 50.
  StoreResult<std::vector<fieldguide::WhipCue>> list_unconsumed_whip_cues(uint64_t limit);
  // Consumes a waiting cue for a job; false when unknown or consumed already.
  StoreResult<bool> mark_whip_cue_consumed(std::string_view cue_id, std::string_view job_id);
  // Number of waiting cues.
  StoreResult<int64_t> count_unconsumed_whip_cues();

  // ---- task board: AI task cards, session facts, role taxonomy, task groups ----
  // Every AI task card, `sort_order` ascending, then newest update first; an
  // unreadable JSON list reads as empty.
  StoreResult<std::vector<tasks::AiTaskCardRecord>> list_ai_task_card_records();
  // The card with exactly this id, or none.
  StoreResult<std::optional<tasks::AiTaskCardRecord>> get_ai_task_card(std::string_view card_id);
  // Count, newest update and first provider of the stored cards.
  StoreResult<tasks::AiTaskCardsMeta> ai_task_cards_meta();
  // Replaces every card in one transaction; ids are carried forward by
  // session overlap and written back into `cards`. On error nothing changes.
  StoreResult<void> save_ai_task_cards(std::vector<tasks::AiTaskCardRecord>& cards);
  // At most 5 quoted moments of a session (goal, before the turn, turning
  // point, first error, last word), by `event_seq`, from its first 200 events.
  StoreResult<std::vector<tasks::EvidenceEventSample>> extract_session_turning_events(std::string_view session_id);
  // The session's deliverable line and at most 4 names of files its write
  // calls touched (newest 40 tool calls).
  StoreResult<std::pair<std::string, std::vector<std::string>>> session_deliverable_and_artifacts(
      std::string_view session_id);
  // Files the session's newest write calls wrote (from their raw payloads),
  // each once with the newest call; at most `limit`. Unreadable payloads are
  // skipped.
  StoreResult<std::vector<tasks::WrittenFile>> session_written_files(std::string_view session_id, std::size_t limit);
  // The saved roles, `sort_order` ascending, then newest first.
  StoreResult<std::vector<home::taxonomy::RoleTaxonomyItem>> list_role_taxonomy();
  // Display texts of a role: its saved row, else the built-in texts. Never fails.
  home::taxonomy::RoleMeta resolve_role_meta(std::string_view role_id);
  // The role a session counts under: its `cluster_id` when the taxonomy knows
  // it (or the taxonomy is empty), else the inferred role.
  std::string effective_role_id_for_session(const core_model::types::SessionRecord& session,
                                            std::span<const home::taxonomy::RoleTaxonomyItem> taxonomy);
  // Saves `items` as the whole taxonomy and re-infers the role of up to 5000
  // sessions, in one transaction (role coaching cache cleared too).
  StoreResult<home::taxonomy::TaxonomyApplyReport> apply_role_taxonomy(
      const std::vector<home::taxonomy::RoleTaxonomyItem>& items);
  // Re-infers up to 5000 sessions with the saved taxonomy, rewriting the
  // changed `cluster_id`s in one transaction; the number rewritten.
  StoreResult<uint64_t> reclassify_with_saved_taxonomy();
  // Folder tasks of the last `window_days` days (0: all time), compared with
  // the window before; `role` empty or none means all roles; `limit` 0 means 80.
  StoreResult<std::vector<tasks::TaskGroupSummary>> list_task_groups_windowed(std::optional<std::string_view> role,
                                                                              int64_t window_days, uint64_t limit);
  // One row per AI task card with counted sessions, in card order; `limit` 0 means 40.
  StoreResult<std::vector<tasks::TaskGroupSummary>> list_ai_task_groups_windowed(std::optional<std::string_view> role,
                                                                                 int64_t window_days, uint64_t limit);
  // The summary row of one task from its counted sessions (newest first).
  StoreResult<tasks::TaskGroupSummary> summarize_task_window(
      std::string_view key, std::string_view label, std::optional<std::string> folder_path, int64_t window_days,
      std::span<const core_model::types::SessionRecord> current, uint64_t excluded,
      std::span<const core_model::types::SessionRecord> previous,
      std::span<const home::taxonomy::RoleTaxonomyItem> taxonomy);

  // ---- task board: settings, farm board and placements, AI verdicts ----------
  // Upserts a task's settings (absent fields kept, empty ones cleared) and
  // returns the stored row. `Invalid` "stage 不认识：…" (then posture, energy)
  // for an unknown value, "缺少 task_id" for a blank id; nothing written then.
  StoreResult<tasks::TaskSettings> set_task_settings(std::string_view task_id, const tasks::TaskSettingsUpdate& update);
  // Every stored row of `task_settings`, unsorted.
  StoreResult<std::vector<tasks::TaskSettings>> list_task_settings();
  // The farm at `now_ms` (the current time when absent): plants of the farm
  // window, fields, harvest times and the stored placements; a placement
  // document that does not read fails with `Json`. Reads only.
  StoreResult<tasks::FarmBoard> farm_board(std::optional<int64_t> now_ms = std::nullopt);
  // Applies `place` to the plants among `ids` and stores the whole placement
  // map: reset removes an entry; hide, task and bed only place loose plants
  // (no AI task, no entry yet) outside `protected_ids`. `Invalid` for an
  // unknown task or a bad bed name, nothing written then.
  StoreResult<std::unordered_map<std::string, tasks::FarmPlace>> arrange_farm(
      std::span<const std::string> ids, const tasks::FarmPlace& place,
      const std::unordered_set<std::string>& protected_ids, std::optional<int64_t> now_ms = std::nullopt);
  // (session key, end) of sessions ended in [from_ms, to_ms], newest first,
  // that are counted, unjudged by the AI or the user, and without a verdict.
  StoreResult<std::vector<std::pair<std::string, int64_t>>> unjudged_sessions(int64_t from_ms, int64_t to_ms);
  // Saves the judge's verdicts one by one (confidence 0.75, note with
  // `model`); a human verdict stays. Stops at the first error, keeping the
  // verdicts before it; else the number saved.
  StoreResult<uint64_t> save_ai_verdicts(std::span<const tasks::AiVerdict> verdicts, std::string_view model);
  // Redacted digests of the sessions named, in order (unknown keys skipped
  // and unnumbered); fails on any read error.
  StoreResult<std::vector<tasks::JudgeDigest>> judge_digests(std::span<const std::string> session_ids);
  // The task board now: every AI task card with its 14 local days, and the
  // presence of loose sessions. Reads only.
  StoreResult<tasks::TaskBoard> task_board();
  // Confirmed and proven local lessons with their evidence sessions, newest
  // update first; a card without evidence rows is left out.
  StoreResult<std::vector<tasks::BoardLessonEntry>> board_lessons();
  // The cached review of each card (the newest row under its id, else the
  // best-overlapping orphan review), statuses refreshed. Unreadable cached
  // reviews are skipped.
  StoreResult<std::unordered_map<std::string, tasks::BoardReview>> board_reviews(
      std::span<const tasks::AiTaskCardRecord> cards);
  // Sets `saved` of every candidate card to the status of the matching live
  // local lesson (a live one before an archived one), or empty text.
  StoreResult<void> refresh_review_card_statuses(tasks::EvidenceTaskReview& review);

  // ---- recall and its outcomes ----------------------------------------------
  // Lesson cards and past sessions that fit the prompt, gated and scored,
  // with the copy snippet; reads only. A prompt without search words gives
  // the empty answer. Errors are `Sqlite` (including card row mapping).
  StoreResult<recall::RecallResponse> recall(const recall::RecallQuery& query);
  // One exposure row per hit (mode, score, follow-up session, card body hash),
  // stamped `now_ms` (the current time when absent); all rows in one commit
  // of their own (none on failure), so it is not called inside a transaction.
  StoreResult<void> record_sent(const std::vector<const recall::PlaybookHit*>& hits, recall::RecallMode mode,
                                std::optional<std::string_view> follow_up_session_id,
                                std::optional<int64_t> now_ms = std::nullopt);
  // Settles every real exposure against its follow-up session and recounts
  // the cards' reuse counters, in one transaction (rolled back on error).
  StoreResult<recall::ReconcileReport> reconcile_recall_outcomes(std::optional<int64_t> now_ms = std::nullopt);
  // Exposure counts of the 7 days before `now_ms` (the current time when absent).
  StoreResult<recall::RecallStats> recall_stats_summary(std::optional<int64_t> now_ms = std::nullopt);
  // Opens a folder-bound card to every project ("project:" to "shared:") or
  // binds it back, with the content hash of the new scope; returns the card.
  // `NotFound` for an unknown card; `Invalid` "这条记忆没有绑定文件夹。" for
  // a card without a folder.
  StoreResult<core_model::types::PlaybookCard> set_playbook_shared(std::string_view card_id, bool shared);

  // ---- memory rollouts and the memory-run lease -------------------------------
  // The stored (revision, rollout) of a session, or none.
  StoreResult<std::optional<std::pair<std::string, memories::Rollout>>> memory_rollout(std::string_view session_id);
  // Stores the session's rollout, replacing an earlier one.
  StoreResult<void> save_memory_rollout(std::string_view session_id, std::string_view revision,
                                        const memories::Rollout& rollout);
  // Takes the meta lease "memory.v2.lease" for 15 minutes from `now_ms` (the
  // current time when absent) unless a live lease exists. Returns the
  // expiry, which is the holder's token, or none when the lease is held.
  StoreResult<std::optional<int64_t>> claim_memory_run(std::optional<int64_t> now_ms = std::nullopt);
  // Releases the lease when it still holds `token`; the rows removed (0 or 1).
  StoreResult<int64_t> finish_memory_run(int64_t token);

  // ---- window analytics, session strips, contrast pairs, today page ----------
  // The analytics of the last `window_days` local days (at least 1) ending at
  // `now_ms` (the current time when absent).
  StoreResult<analytics::WindowAnalytics> compute_window_analytics(
      int64_t window_days, std::span<const core_model::types::SessionRecord> sessions,
      std::span<const home::taxonomy::RoleTaxonomyItem> taxonomy, std::optional<int64_t> now_ms = std::nullopt);
  // The analytics of [start_ms, end_ms) over the candidate sessions.
  StoreResult<analytics::WindowAnalytics> compute_window_analytics_range(
      int64_t start_ms, int64_t end_ms, int64_t window_days,
      std::span<const core_model::types::SessionRecord> sessions,
      std::span<const home::taxonomy::RoleTaxonomyItem> taxonomy);
  // Agent cards (at most 3) and findings from the week buckets; never fails.
  analytics::BaselineCheckup build_baseline_checkup(
      const std::unordered_map<std::string, std::array<analytics::WeekBucket, 5>>& buckets,
      const std::unordered_set<std::string>& week_sessions,
      const std::unordered_map<std::string, const core_model::types::SessionRecord*>& index,
      const std::unordered_map<std::string, analytics::SessionWindowStats>& stats, const db::MessageLabelMap& labels);
  // At most 3 attention items: the contrast, out-of-range vitals, findings.
  std::vector<analytics::First3Item> build_first3_items(
      const std::optional<analytics::ContrastReview>& contrast, int64_t window_start_ms,
      const std::vector<analytics::AgentBaselineCard>& cards, const std::vector<analytics::BaselineFinding>& findings,
      const std::vector<tasks::AiTaskCardRecord>& ai_cards);
  // The 120-cell strip of one session; errors only from reading its events.
  StoreResult<analytics::SessionStrip> build_session_strip(const core_model::types::SessionRecord& session,
                                                           std::string_view quality_class,
                                                           std::string_view quality_label);
  // A rough and a smooth session of one agent among `sessions`, or none.
  StoreResult<std::optional<analytics::ContrastReview>> pick_contrast_review_pair_with_thresholds(
      std::span<const core_model::types::SessionRecord> sessions,
      const std::unordered_map<std::string, analytics::SessionWindowStats>& stats, std::string_view title,
      int64_t bad_min_msgs, int64_t good_min_msgs);
  // The review of two named sessions; none when either is unknown.
  StoreResult<std::optional<analytics::ContrastReview>> build_contrast_review_for_ids(std::string_view bad_id,
                                                                                      std::string_view good_id,
                                                                                      std::string_view title);
  // The review of a rough and a smooth session.
  StoreResult<analytics::ContrastReview> build_contrast_review(const core_model::types::SessionRecord& bad,
                                                               const core_model::types::SessionRecord& good,
                                                               std::string_view title);
  // The today page for a window of `window_days` (below 1: 30) ending at
  // `now_ms` (the current time when absent).
  StoreResult<home::today::TodaySummary> today_summary(int64_t window_days,
                                                       std::optional<int64_t> now_ms = std::nullopt);

  // ---- home views: memory overview, home atlas, wiki (home/memory.hpp, home/atlas.hpp)
  // The insights page over the last `window_days` days (below 1: 30), with
  // `deployment` passed through unchanged.
  StoreResult<home::memory::MemoryOverview> memory_overview(int64_t window_days, nlohmann::ordered_json deployment);
  // The 3 most frequent kinds of correction in the window (0 or less: all time).
  StoreResult<std::vector<home::memory::CorrectionCluster>> top_user_corrections(int64_t window_days);
  // The resident profile of `cards` and `corrections`; reads nothing.
  home::memory::ResidentProfile build_resident_profile(std::span<const core_model::types::PlaybookCard> cards,
                                                       std::span<const home::memory::CorrectionCluster> corrections);
  // The home page: brief, one card per work role; `wiki_dir` is only echoed.
  StoreResult<home::taxonomy::HomeAtlas> home_atlas(const std::filesystem::path& wiki_dir);
  // Writes the atlas and the local cards as Markdown pages under `wiki_dir`.
  StoreResult<home::taxonomy::WikiExportReport> export_markdown_wiki(const std::filesystem::path& wiki_dir);
  // The report of one task over `window_days` days (0 or less: all time);
  // none when the task has no counted session there. Reads only.
  StoreResult<std::optional<tasks::TaskReport>> task_report(std::string_view task_id, int64_t window_days);
  // The redacted evidence packet (at most 12 sessions) of a task; none
  // without a report.
  StoreResult<std::optional<tasks::TaskEvidencePacket>> build_task_evidence_packet(std::string_view task_id,
                                                                                   int64_t window_days);
  // The packet of given parts (sessions newest first) with its input hash.
  StoreResult<tasks::TaskEvidencePacket> build_task_evidence_packet_from_parts(
      const tasks::TaskGroupSummary& summary, const std::vector<tasks::FeatureStatRow>& feature_comparisons,
      std::span<const core_model::types::SessionRecord> newest_first);

 private:
  Store(std::filesystem::path file, std::string path, db::sqlite::Connection conn)
      : file_(std::move(file)), path_(std::move(path)), conn_(std::move(conn)) {}

  std::filesystem::path file_;  // as given; `path_` is its display text
  std::string path_;
  db::sqlite::Connection conn_;
};

}  // namespace core_store
