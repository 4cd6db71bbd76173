// The schema script and the migration pieces of the store. Internal to
// core_store: `Store::open` is the only runner.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace core_store::db::schema {

// Connection settings applied on every open, after the busy time-out (which
// the opener chooses). The page size only takes effect when the file is
// created (16 KiB pages make the large event indexes shallower; an existing
// file keeps its own size).
inline constexpr const char* kPragmas =
    "PRAGMA page_size = 16384;\n"
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA foreign_keys = ON;\n"
    "PRAGMA cache_size = -16384;\n";
// The settings of kPragmas that belong to a connection, not to the file.
// A page cache of up to 16 MiB (filled only as pages are read) keeps what a
// long-lived connection reads again and again.
inline constexpr const char* kConnectionPragmas =
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA foreign_keys = ON;\n"
    "PRAGMA cache_size = -16384;\n";

// Pieces of the schema script. The caches and the field guide block are
// also re-created by the migrations, from the same text.
inline constexpr char kInitHeadSql[] = R"SQL(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS workshop_acceptances (
  session_id TEXT NOT NULL,
  completion_key TEXT NOT NULL,
  accepted_at_ms INTEGER NOT NULL,
  PRIMARY KEY (session_id, completion_key)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_workshop_accepted_at ON workshop_acceptances(accepted_at_ms);

CREATE TABLE IF NOT EXISTS memory_rollouts (
  session_id TEXT PRIMARY KEY REFERENCES sessions(session_id) ON DELETE CASCADE,
  revision TEXT NOT NULL,
  rollout_slug TEXT NOT NULL,
  rollout_summary TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS ingest_cursors (
  source_path TEXT PRIMARY KEY,
  agent_id TEXT NOT NULL,
  inode INTEGER NOT NULL DEFAULT 0,
  byte_offset INTEGER NOT NULL DEFAULT 0,
  last_rowid INTEGER NOT NULL DEFAULT 0,
  mtime_ns INTEGER NOT NULL DEFAULT 0,
  updated_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS sessions (
  session_id TEXT PRIMARY KEY,
  agent_id TEXT NOT NULL,
  source_path TEXT NOT NULL,
  directory TEXT,
  started_at_ms INTEGER NOT NULL DEFAULT 0,
  ended_at_ms INTEGER NOT NULL DEFAULT 0,
  event_count INTEGER NOT NULL DEFAULT 0,
  turn_count INTEGER NOT NULL DEFAULT 0,
  error_count INTEGER NOT NULL DEFAULT 0,
  user_correction_count INTEGER NOT NULL DEFAULT 0,
  is_subagent INTEGER NOT NULL DEFAULT 0,
  triage_score REAL NOT NULL DEFAULT 0.0,
  triage_bucket TEXT NOT NULL DEFAULT 'noise',
  triage_reasons_json TEXT NOT NULL DEFAULT '[]',
  cluster_id TEXT,
  clean_goal TEXT NOT NULL DEFAULT '',
  outcome TEXT NOT NULL DEFAULT 'unknown',
  digest_json TEXT,
  mined_at_ms INTEGER,
  updated_at_ms INTEGER NOT NULL,
  session_kind TEXT NOT NULL DEFAULT 'interactive',
  real_input_tokens INTEGER NOT NULL DEFAULT 0,
  real_output_tokens INTEGER NOT NULL DEFAULT 0,
  real_cache_tokens INTEGER NOT NULL DEFAULT 0,
  token_source TEXT NOT NULL DEFAULT 'none',
  active_duration_secs INTEGER NOT NULL DEFAULT 0,
  user_interrupt_count INTEGER NOT NULL DEFAULT 0,
  agent_error_count INTEGER NOT NULL DEFAULT 0,
  tool_error_count INTEGER NOT NULL DEFAULT 0,
  verdict_label TEXT NOT NULL DEFAULT 'unknown',
  verdict_source TEXT NOT NULL DEFAULT 'rule',
  verdict_confidence REAL NOT NULL DEFAULT 0.0,
  derive_version INTEGER NOT NULL DEFAULT 5,
  queued_count INTEGER NOT NULL DEFAULT 0,
  auto_kind TEXT NOT NULL DEFAULT '',
  parent_session_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_sessions_ended ON sessions(ended_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_sessions_triage ON sessions(triage_bucket, triage_score DESC, ended_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_sessions_agent ON sessions(agent_id, ended_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_sessions_cluster ON sessions(cluster_id, ended_at_ms DESC);

CREATE TABLE IF NOT EXISTS events_core (
  event_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(session_id) ON DELETE CASCADE,
  agent_id TEXT NOT NULL,
  dotted_order TEXT NOT NULL,
  seq INTEGER NOT NULL,
  ts_ms INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL,
  tool_name TEXT,
  is_error INTEGER NOT NULL DEFAULT 0,
  short_summary TEXT NOT NULL DEFAULT '',
  source_path TEXT NOT NULL,
  byte_offset INTEGER NOT NULL DEFAULT 0,
  byte_len INTEGER NOT NULL DEFAULT 0,
  external_ref TEXT,
  user_origin TEXT
);
CREATE INDEX IF NOT EXISTS idx_events_session_dotted ON events_core(session_id, dotted_order);
CREATE INDEX IF NOT EXISTS idx_events_session_seq ON events_core(session_id, seq);
CREATE INDEX IF NOT EXISTS idx_events_session_error ON events_core(session_id, is_error) WHERE is_error = 1;
CREATE INDEX IF NOT EXISTS idx_events_agent_ts ON events_core(agent_id, ts_ms);

CREATE TABLE IF NOT EXISTS playbooks (
  card_id TEXT PRIMARY KEY,
  version INTEGER NOT NULL DEFAULT 1,
  content_hash TEXT NOT NULL,
  supersedes_id TEXT,
  origin TEXT NOT NULL DEFAULT 'local',
  collection_id TEXT NOT NULL DEFAULT 'local',
  visibility TEXT NOT NULL DEFAULT 'private',
  author_ref TEXT,
  status TEXT NOT NULL DEFAULT 'candidate',
  title TEXT NOT NULL,
  when_to_use TEXT NOT NULL,
  do_this TEXT NOT NULL,
  avoid TEXT NOT NULL,
  dont_use_when TEXT NOT NULL,
  workstream TEXT,
  scope_key TEXT NOT NULL DEFAULT '',
  evidence_count INTEGER NOT NULL DEFAULT 1,
  reuse_count INTEGER NOT NULL DEFAULT 0,
  no_rework_count INTEGER NOT NULL DEFAULT 0,
  peer_reuse_count INTEGER NOT NULL DEFAULT 0,
  peer_no_rework_count INTEGER NOT NULL DEFAULT 0,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_playbooks_collection_status ON playbooks(collection_id, status, updated_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_playbooks_hash ON playbooks(content_hash);

CREATE TABLE IF NOT EXISTS playbook_evidence (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  card_id TEXT NOT NULL REFERENCES playbooks(card_id) ON DELETE CASCADE,
  session_id TEXT NOT NULL,
  event_id TEXT,
  event_seq INTEGER,
  quote_excerpt TEXT NOT NULL DEFAULT '',
  UNIQUE(card_id, session_id, event_seq)
);
CREATE INDEX IF NOT EXISTS idx_evidence_card ON playbook_evidence(card_id);

CREATE TABLE IF NOT EXISTS scores (
  id TEXT PRIMARY KEY,
  target_type TEXT NOT NULL,
  target_id TEXT NOT NULL,
  source TEXT NOT NULL,
  name TEXT NOT NULL,
  value REAL NOT NULL,
  label TEXT,
  note TEXT,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_scores_target ON scores(target_type, target_id, source);

CREATE TABLE IF NOT EXISTS recall_outcomes (
  id TEXT PRIMARY KEY,
  card_id TEXT NOT NULL,
  mode TEXT NOT NULL,
  query_text TEXT NOT NULL,
  matched_score REAL NOT NULL DEFAULT 0.0,
  follow_up_session_id TEXT,
  outcome TEXT NOT NULL DEFAULT 'unknown',
  is_real_exposure INTEGER NOT NULL DEFAULT 0,
  created_at_ms INTEGER NOT NULL,
  body_hash TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_recall_card ON recall_outcomes(card_id, created_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_recall_mode ON recall_outcomes(mode, created_at_ms DESC);

CREATE VIRTUAL TABLE IF NOT EXISTS playbooks_fts USING fts5(
  card_id UNINDEXED,
  collection_id UNINDEXED,
  tokens,
  tokenize = 'unicode61 remove_diacritics 2'
);

CREATE VIRTUAL TABLE IF NOT EXISTS sessions_fts USING fts5(
  session_id UNINDEXED,
  tokens,
  tokenize = 'unicode61 remove_diacritics 2'
);

CREATE TABLE IF NOT EXISTS role_coach_cache (
  role_id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  plan_json TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS role_taxonomy (
  role_id TEXT PRIMARY KEY,
  role_title TEXT NOT NULL,
  role_subtitle TEXT NOT NULL,
  plot_label TEXT NOT NULL,
  folder_keys_json TEXT NOT NULL DEFAULT '[]',
  keywords_json TEXT NOT NULL DEFAULT '[]',
  sort_order INTEGER NOT NULL DEFAULT 0,
  source TEXT NOT NULL DEFAULT 'ai',
  updated_at_ms INTEGER NOT NULL
);

)SQL";
// One cached review per task_id, so a new one has to replace the old row. The text is used both in
// the full script and on its own by the migrations, which keeps the two definitions equal. IF NOT
// EXISTS leaves an existing table untouched: a column added here reaches new databases only and
// needs a migration for the others. The pieces are arrays and not pointers because join_sql
// deduces their lengths from the type.
inline constexpr char kTaskReviewCachePart[] = R"SQL(CREATE TABLE IF NOT EXISTS task_review_cache (
  task_id TEXT PRIMARY KEY,
  input_hash TEXT NOT NULL,
  provider TEXT NOT NULL,
  review_json TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);

)SQL";
// These two tables are part of the full script only; none of the texts for the migrations below
// contains them. The list columns start as '[]', which parses as an empty list, so a row inserted
// without them is still valid JSON. Neither role_id nor the session ids are foreign keys, so
// deleting a role or a session leaves the cards that mention it. Renaming either table means
// changing kObjects as well.
inline constexpr char kTaskCardsPart[] = R"SQL(CREATE TABLE IF NOT EXISTS ai_task_cards (
  card_id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  summary TEXT NOT NULL,
  role_id TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  source_folders_json TEXT NOT NULL DEFAULT '[]',
  session_ids_json TEXT NOT NULL DEFAULT '[]',
  latest_deliverable TEXT NOT NULL DEFAULT '',
  provider TEXT NOT NULL DEFAULT 'offline_heuristic',
  window_days INTEGER NOT NULL DEFAULT 30,
  sort_order INTEGER NOT NULL DEFAULT 0,
  updated_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS task_settings (
  task_id TEXT PRIMARY KEY,
  stage TEXT NOT NULL DEFAULT '',
  posture TEXT NOT NULL DEFAULT '',
  energy TEXT NOT NULL DEFAULT '',
  ack_sig TEXT NOT NULL DEFAULT '',
  updated_at_ms INTEGER NOT NULL
);

)SQL";
// The primary keys decide what is kept: one label per event and one payload per section, but a row
// for every run. No foreign key ties these tables to events, sessions or each other, so labels
// outlive a deleted session and a payload can name a run that is gone. The index on kind and
// descending start time lets the newest run of a kind be found without sorting.
inline constexpr char kOverviewCachesPart[] = R"SQL(CREATE TABLE IF NOT EXISTS message_labels (
  event_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  label TEXT NOT NULL,
  reason TEXT,
  source TEXT NOT NULL DEFAULT 'llm',
  provider TEXT,
  model TEXT,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_message_labels_session ON message_labels(session_id);

CREATE TABLE IF NOT EXISTS overview_runs (
  run_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  trigger TEXT NOT NULL,
  started_at_ms INTEGER NOT NULL,
  finished_at_ms INTEGER NOT NULL,
  outcome TEXT NOT NULL,
  error TEXT,
  provider TEXT,
  model TEXT,
  input_hash TEXT,
  prompt_chars INTEGER NOT NULL DEFAULT 0,
  output_chars INTEGER NOT NULL DEFAULT 0,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_overview_runs_kind_time ON overview_runs(kind, started_at_ms DESC);

CREATE TABLE IF NOT EXISTS overview_ai (
  section TEXT PRIMARY KEY,
  input_hash TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  run_id TEXT NOT NULL,
  generated_at_ms INTEGER NOT NULL
);

)SQL";
// The field guide block around `review_cases.facts_json`: the schema
// script has the column in place; the migrations create the block without it
// and add it as a column of its own.
inline constexpr char kFieldGuideHead[] = R"SQL(CREATE TABLE IF NOT EXISTS whip_cues (
  cue_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  intensity INTEGER NOT NULL DEFAULT 1,
  prompt_text TEXT NOT NULL DEFAULT '',
  copied_at INTEGER NOT NULL,
  consumed_job_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_whip_cues_unconsumed ON whip_cues(consumed_job_id, copied_at DESC);
CREATE INDEX IF NOT EXISTS idx_whip_cues_session ON whip_cues(session_id, copied_at DESC);

CREATE TABLE IF NOT EXISTS review_jobs (
  job_id TEXT PRIMARY KEY,
  fragment_key TEXT NOT NULL,
  input_hash TEXT NOT NULL,
  policy_ver TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  reason TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(fragment_key, input_hash, policy_ver)
);
CREATE INDEX IF NOT EXISTS idx_review_jobs_status ON review_jobs(status, updated_at DESC);

CREATE TABLE IF NOT EXISTS review_cases (
  case_id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL REFERENCES review_jobs(job_id) ON DELETE CASCADE,
  session_id TEXT NOT NULL,
  session_ref TEXT NOT NULL DEFAULT '',
  agent TEXT NOT NULL DEFAULT '',
  task_title TEXT NOT NULL DEFAULT '',
  biome TEXT NOT NULL DEFAULT 'meadow',
  severity INTEGER NOT NULL DEFAULT 2,
  did_well TEXT NOT NULL DEFAULT '',
  did_wrong TEXT NOT NULL DEFAULT '',
  evidence_kind TEXT NOT NULL DEFAULT 'behavior_zivid',
  evidence_label TEXT NOT NULL DEFAULT '',
  evidence_text TEXT NOT NULL DEFAULT '',
  rule_summary TEXT NOT NULL DEFAULT '',
  slots_json TEXT NOT NULL DEFAULT '{}',
)SQL";
// Fits between the last line of the head and the first of the tail, both inside the column list of
// review_cases, so it needs its own trailing comma and newline. The column is nullable and has no
// default, which lets it be added to a table with rows; those rows then read NULL. A new database
// has it before target_skill, a migrated one at the end, so queries must name it and not count
// positions.
inline constexpr char kFactsJsonLine[] = "  facts_json TEXT,\n";
inline constexpr char kFieldGuideTail[] = R"SQL(  target_skill TEXT NOT NULL DEFAULT '',
  skill_diff TEXT NOT NULL DEFAULT '',
  from_whip INTEGER NOT NULL DEFAULT 0,
  user_decision TEXT NOT NULL DEFAULT 'pending',
  release_reason TEXT NOT NULL DEFAULT '',
  playbook_card_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_review_cases_session ON review_cases(session_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_review_cases_decision ON review_cases(user_decision, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_review_cases_job ON review_cases(job_id);

CREATE TABLE IF NOT EXISTS specimen_encounters (
  encounter_id TEXT PRIMARY KEY,
  case_id TEXT NOT NULL UNIQUE REFERENCES review_cases(case_id) ON DELETE CASCADE,
  session_id TEXT NOT NULL,
  species_key TEXT NOT NULL,
  size_val REAL NOT NULL DEFAULT 0.0,
  time_id TEXT NOT NULL DEFAULT 'afternoon',
  weather_id TEXT NOT NULL DEFAULT 'sunny',
  is_new_species INTEGER NOT NULL DEFAULT 0,
  is_size_record INTEGER NOT NULL DEFAULT 0,
  species_bio TEXT NOT NULL DEFAULT '',
  encounter_caption TEXT NOT NULL DEFAULT '',
  prompt_preview_json TEXT NOT NULL DEFAULT '{}',
  revealed INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  caught_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_specimen_encounters_species ON specimen_encounters(species_key, status, caught_at DESC);
CREATE INDEX IF NOT EXISTS idx_specimen_encounters_session ON specimen_encounters(session_id, caught_at DESC);
CREATE INDEX IF NOT EXISTS idx_specimen_encounters_status ON specimen_encounters(status, caught_at DESC);
)SQL";

// The pieces joined into one NUL-terminated text at compile time.
template <std::size_t... N>
constexpr auto join_sql(const char (&... parts)[N]) {
  // Each N counts the piece's own NUL, so one is taken off per piece and one is added for the end.
  // "ab" and "c" have N 3 and 2: 5 - 2 + 1 = 4 chars. The braces fill the array with zeros, and
  // since no copy reaches the last char, it remains the terminator.
  std::array<char, (N + ...) - sizeof...(N) + 1> out{};
  // Write position of the next piece. The comma fold runs from left to right, copying a piece
  // without its NUL and then moving on: "ab" goes to 0, "c" goes to 2, and the position ends at 3,
  // the index of the terminator. Copying N chars instead of N - 1 would leave a NUL in the middle,
  // and a C string reader would stop there and miss the later statements.
  std::size_t at = 0;
  ((std::copy_n(parts, N - 1, out.begin() + at), at += N - 1), ...);
  // Returned by value, so the result has to be stored in a named constant before data() is taken
  // from it. A pointer into the temporary would dangle, which is why each text below has an array
  // and a separate pointer.
  return out;
}

// The last three pieces must stay together and in this order, because the review_cases statement
// runs across all of them. The pieces before them hold whole statements and could change places.
// Tables may refer to ones created later, as memory_rollouts does with sessions in the head:
// SQLite does not look for the parent table when it creates the child.
inline constexpr auto kInitSqlText = join_sql(kInitHeadSql, kTaskReviewCachePart, kTaskCardsPart, kOverviewCachesPart,
                                              kFieldGuideHead, kFactsJsonLine, kFieldGuideTail);
// Joining a single piece gives the same text again, N - 1 + 1 = N chars with its terminator. An
// edit to the piece therefore changes both this text and the full script.
inline constexpr auto kTaskReviewCacheSqlText = join_sql(kTaskReviewCachePart);
// Holds five statements, three tables and two indexes, so it has to go to a call that runs a whole
// script; sqlite3_prepare compiles only the first statement of a text. Every statement has IF NOT
// EXISTS, so a database that lacks just one of the tables gets that one and keeps the rows of the
// others.
inline constexpr auto kOverviewCachesSqlText = join_sql(kOverviewCachesPart);
// Leaving out the middle line still gives a valid column list, because the head ends with the
// comma after slots_json and the tail begins with target_skill. A review_cases table made from
// this text lacks facts_json until the column is added, so that step has to come after this one.
inline constexpr auto kFieldGuideSqlText = join_sql(kFieldGuideHead, kFieldGuideTail);

// Every table and index of the current schema, created only when missing.
// Indexes on columns that migrations add are created by the migrations.
inline constexpr const char* kInitSql = kInitSqlText.data();

// Tables the migrations re-create when missing (same definitions as above).
inline constexpr const char* kTaskReviewCacheSql = kTaskReviewCacheSqlText.data();
// Points into the constant array above, which lives as long as the program, so the pointer can be
// kept and passed on freely. It can serve as a C string because join_sql leaves a NUL at the end.
inline constexpr const char* kOverviewCachesSql = kOverviewCachesSqlText.data();
// The field guide block as the migrations re-create it: `review_cases`
// without `facts_json`, which a separate step adds.
inline constexpr const char* kFieldGuideSql = kFieldGuideSqlText.data();

// The version recorded in meta once the migrations have run.
inline constexpr std::string_view kSchemaVersion = "7";

// Columns the migrations add to `sessions`, in order (name, definition).
struct AddedColumn {
  // A column name in kSessionColumns, but a table name in kOtherColumns, which reuses this type
  // for pairs of table and column. {"scores", "label"} there means the column label of the table
  // scores.
  const char* name;
  // In kSessionColumns, the type and constraints that follow the name in a column declaration.
  // SQLite refuses to add a NOT NULL column without a non-null default, so each NOT NULL entry
  // there brings one. In kOtherColumns this field is the column's name and no definition at all,
  // so the two lists cannot share code that builds an ALTER TABLE.
  const char* definition;
};
// The same 16 columns, in the same order, close the sessions table in the schema script, so a new
// column belongs in both places. The definitions agree except for derive_version, which defaults
// to 5 in the script and to 1 here. The array size has to grow with the list: too small a number
// does not compile, while too large a one leaves entries with null pointers. This is not
// db::kSessionColumns, the select list used by the queries on sessions.
inline constexpr std::array<AddedColumn, 16> kSessionColumns{{
    {"session_kind", "TEXT NOT NULL DEFAULT 'interactive'"},
    {"real_input_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"real_output_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"real_cache_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"token_source", "TEXT NOT NULL DEFAULT 'none'"},
    {"active_duration_secs", "INTEGER NOT NULL DEFAULT 0"},
    {"user_interrupt_count", "INTEGER NOT NULL DEFAULT 0"},
    {"agent_error_count", "INTEGER NOT NULL DEFAULT 0"},
    {"tool_error_count", "INTEGER NOT NULL DEFAULT 0"},
    {"verdict_label", "TEXT NOT NULL DEFAULT 'unknown'"},
    {"verdict_source", "TEXT NOT NULL DEFAULT 'rule'"},
    {"verdict_confidence", "REAL NOT NULL DEFAULT 0.0"},
    // Rows stored before the column existed count as derived by version 1.
    {"derive_version", "INTEGER NOT NULL DEFAULT 1"},
    {"queued_count", "INTEGER NOT NULL DEFAULT 0"},
    {"auto_kind", "TEXT NOT NULL DEFAULT ''"},
    {"parent_session_id", "TEXT"},
}};

// Every table and index a current database has; the read-only check of an
// open compares against it.
inline constexpr std::array<const char*, 61> kObjects{{
    "meta", "workshop_acceptances", "idx_workshop_accepted_at", "memory_rollouts", "ingest_cursors",
    "sessions", "idx_sessions_ended", "idx_sessions_triage", "idx_sessions_agent", "idx_sessions_cluster",
    "idx_sessions_kind_ended", "idx_sessions_verdict", "idx_sessions_agent_kind", "idx_sessions_folder", "idx_sessions_role_folder", "idx_sessions_card_facts", "idx_sessions_derive", "events_core", "idx_events_session_dotted",
    "idx_events_session_seq", "idx_events_session_error", "idx_events_agent_ts", "idx_events_agent_ts_cover", "idx_events_session_user",
    "idx_events_session_kind_tool", "playbooks",
    "idx_playbooks_collection_status", "idx_playbooks_hash", "idx_playbooks_scope_hash", "playbook_evidence",
    "idx_evidence_card", "scores", "idx_scores_target", "recall_outcomes", "idx_recall_card", "idx_recall_mode",
    "playbooks_fts", "sessions_fts", "role_coach_cache", "role_taxonomy", "task_review_cache", "ai_task_cards",
    "task_settings", "message_labels", "idx_message_labels_session", "overview_runs",
    "idx_overview_runs_kind_time", "overview_ai", "whip_cues", "idx_whip_cues_unconsumed", "idx_whip_cues_session",
    "review_jobs", "idx_review_jobs_status", "review_cases", "idx_review_cases_session",
    "idx_review_cases_decision", "idx_review_cases_job", "specimen_encounters",
    "idx_specimen_encounters_species", "idx_specimen_encounters_session", "idx_specimen_encounters_status",
}};

// Columns that only the migrations guarantee, besides those of `sessions`.
inline constexpr std::array<AddedColumn, 7> kOtherColumns{{
    {"scores", "label"},
    {"events_core", "user_origin"},
    {"playbooks", "scope_key"},
    {"recall_outcomes", "is_real_exposure"},
    {"recall_outcomes", "body_hash"},
    {"review_cases", "facts_json"},
    {"review_cases", "playbook_card_id"},
}};

// One-time data migrations, done when their flag is exactly "1".
inline constexpr const char* kFlagEventIds = "event_id_v4_migrated";
// The key's text is part of stored databases. Under a new name the flag would be missing
// everywhere, so a step finished long ago would count as not done and run again. A value other
// than "1" counts as not done too.
inline constexpr const char* kFlagTemplateCards = "archived_template_cards_v1";
// Card rows in the full-text table are built from title, when_to_use, do_this and avoid, without
// dont_use_when; the upsert in playbooks.cpp follows the same rule. If that set of fields changes,
// cards already indexed keep their old tokens until they are written again. Refreshing them all at
// once would take a new flag, because a database with this one at "1" counts the step as finished.
inline constexpr const char* kFlagCardFts = "fts_no_dont_use_when";

// The database's identity: 32 random hex digits, made once, never changed.
inline constexpr const char* kDatabaseIdKey = "database_id";

}  // namespace core_store::db::schema
