#include "db/migrations.hpp"

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core_model/signals.hpp"
#include "core_model/tokenize.hpp"
#include "core_model/try.hpp"
#include "core_store/db/playbooks.hpp"
#include "db/schema.hpp"

namespace core_store::db::migrations {

namespace {

using sqlite::Connection;

template <class T>
StoreResult<T> fail(const sqlite::Error& e) {
  return std::unexpected(StoreError(e));
}

// The migrations' reads and writes of single meta rows.
StoreResult<std::optional<std::string>> meta_value(Connection& c, const char* key) {
  QM_ASSIGN_OR_RETURN(auto st, c.cached("SELECT value FROM meta WHERE key = ?1"));
  auto& s = *st;
  QM_TRY(s.bind(1, key));
  QM_ASSIGN_OR_RETURN(auto row, s.step());
  std::optional<std::string> v;
  if (row) v = std::string(s.column_text(0));
  s.reset();
  return v;
}

StoreResult<bool> flag_done(Connection& c, const char* key) {
  QM_ASSIGN_OR_RETURN(auto v, meta_value(c, key));
  return v && *v == "1";
}

StoreResult<void> set_flag(Connection& c, const char* key, std::string_view value = "1") {
  QM_ASSIGN_OR_RETURN(auto st, c.cached("INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)"));
  QM_TRY(st->run(key, value));
  return {};
}

StoreResult<std::set<std::string>> columns_of(Connection& c, const char* table) {
  QM_ASSIGN_OR_RETURN(auto st, c.prepare(fmt::format("PRAGMA table_info({})", table)));
  std::set<std::string> out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) break;
    for (int i = 0; i < st.column_count(); ++i) {
      if (std::string_view(st.column_name(i)) == "name") out.emplace(st.column_text(i));
    }
  }
  return out;
}

StoreResult<void> add_column(Connection& c, const char* table, const char* name, const char* definition) {
  const std::string sql = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, name, definition);
  QM_TRY(c.exec(sql.c_str()));
  return {};
}

// A backfill whose failure is dropped, unless it took the transaction with it.
StoreResult<void> best_effort(Connection& c, const char* sql) {
  (void)c.exec(sql);
  if (!c.in_transaction()) return std::unexpected(StoreError::sqlite("schema migration transaction was aborted"));
  return {};
}

// ---- the data migrations -----------------------------------------------------

StoreResult<void> migrate_event_ids(Connection& c) {
  QM_ASSIGN_OR_RETURN(auto sel,
                      c.prepare("SELECT event_id, session_id, byte_offset, seq FROM events_core "
                                "WHERE external_ref IS NULL AND event_id NOT LIKE '%@%' AND event_id NOT LIKE '%:row%' "
                                "ORDER BY session_id, byte_offset, seq"));
  struct Row {
    std::string id, session;
    int64_t offset, seq;
  };
  std::vector<Row> rows;
  for (;;) {
    QM_ASSIGN_OR_RETURN(auto r, sel.step());
    if (!r) break;
    rows.push_back(
        {std::string(sel.column_text(0)), std::string(sel.column_text(1)), sel.column_int64(2), sel.column_int64(3)});
  }
  if (!rows.empty()) {
    // Rename first, so that evidence follows only the renames that took
    // effect (an id already taken leaves its event under the old id).
    QM_ASSIGN_OR_RETURN(auto upd, c.prepare("UPDATE OR IGNORE events_core SET event_id = ?1 WHERE event_id = ?2"));
    std::unordered_map<std::string, std::string> by_old;
    std::map<std::pair<std::string, int64_t>, std::string> by_seq;
    for (std::size_t i = 0; i < rows.size();) {
      std::size_t j = i;
      while (j < rows.size() && rows[j].session == rows[i].session && rows[j].offset == rows[i].offset) ++j;
      for (std::size_t k = i; k < j; ++k) {
        std::string nid = j - i > 1 ? fmt::format("{}@{}.{}", rows[k].session, rows[k].offset, k - i)
                                    : fmt::format("{}@{}", rows[k].session, rows[k].offset);
        QM_TRY(upd.run(nid, rows[k].id));
        if (c.changes() == 1) {
          by_old[rows[k].id] = nid;
          by_seq[{rows[k].session, rows[k].seq}] = nid;
        }
      }
      i = j;
    }
    auto ev = c.prepare("SELECT id, session_id, event_id, event_seq FROM playbook_evidence");
    if (!ev) return fail<void>(ev.error());
    std::vector<std::pair<int64_t, std::string>> relink;
    for (;;) {
      QM_ASSIGN_OR_RETURN(auto r, ev->step());
      if (!r) break;
      const std::string* nid = nullptr;
      if (!ev->column_is_null(2)) {
        if (auto it = by_old.find(std::string(ev->column_text(2))); it != by_old.end()) nid = &it->second;
      }
      if (!nid && !ev->column_is_null(3)) {
        auto it = by_seq.find({std::string(ev->column_text(1)), ev->column_int64(3)});
        if (it != by_seq.end()) nid = &it->second;
      }
      if (nid) relink.emplace_back(ev->column_int64(0), *nid);
    }
    QM_ASSIGN_OR_RETURN(auto link, c.prepare("UPDATE playbook_evidence SET event_id = ?1 WHERE id = ?2"));
    for (const auto& [id, nid] : relink) QM_TRY(link.run(nid, id));
  }
  QM_TRY(c.exec("DELETE FROM task_review_cache"));
  return set_flag(c, schema::kFlagEventIds);
}

StoreResult<void> archive_template_cards(Connection& c) {
  QM_TRY(c.exec(
      "UPDATE playbooks SET status = 'archived' WHERE status != 'archived' AND ("
      "title LIKE '%复盘候选卡' OR title LIKE '%避坑复盘' "
      "OR do_this LIKE '开工先确保「%」，改完跑一次真实命令校验再交付' "
      "OR do_this = '动手前先对齐目标范围与验收标准，分小步交付并及时自检。')"));
  return set_flag(c, schema::kFlagTemplateCards);
}

StoreResult<void> rebuild_card_fts(Connection& c) {
  QM_ASSIGN_OR_RETURN(auto sel,
                      c.prepare("SELECT card_id, collection_id, title, when_to_use, do_this, avoid FROM playbooks"));
  std::vector<std::array<std::string, 3>> rows;  // id, collection, tokens
  for (;;) {
    QM_ASSIGN_OR_RETURN(auto r, sel.step());
    if (!r) break;
    std::string text;
    for (int i = 2; i <= 5; ++i) {
      if (i > 2) text += ' ';
      text += sel.column_text(i);
    }
    rows.push_back({std::string(sel.column_text(0)), std::string(sel.column_text(1)),
                    core_model::tokenize::tokenize_for_fts(text)});
  }
  QM_TRY(c.exec("DELETE FROM playbooks_fts"));
  QM_ASSIGN_OR_RETURN(auto ins,
                      c.prepare("INSERT INTO playbooks_fts(card_id, collection_id, tokens) VALUES(?1, ?2, ?3)"));
  for (const auto& r : rows) {
    if (!r[2].empty()) QM_TRY(ins.run(r[0], r[1], r[2]));
  }
  return set_flag(c, schema::kFlagCardFts);
}

StoreResult<void> fill_scope_keys(Connection& c) {
  QM_ASSIGN_OR_RETURN(auto sel, c.prepare("SELECT card_id, workstream FROM playbooks WHERE scope_key = ''"));
  std::vector<std::pair<std::string, std::string>> fills;
  for (;;) {
    auto r = sel.step();
    if (!r) return {};  // a best-effort fill
    if (!*r) break;
    if (sel.column_is_null(1)) continue;
    std::string key = normalize_playbook_scope_key(sel.column_text(1), std::nullopt);
    if (!key.empty()) fills.emplace_back(std::string(sel.column_text(0)), std::move(key));
  }
  auto upd = c.prepare("UPDATE playbooks SET scope_key = ?1 WHERE card_id = ?2");
  if (!upd) return {};
  for (const auto& [id, key] : fills) (void)upd->run(key, id);
  if (!c.in_transaction()) return std::unexpected(StoreError::sqlite("schema migration transaction was aborted"));
  return {};
}

// One add-column step: the columns of `table` added when missing, then
// (when any was added) the best-effort backfills, then `always` whatever
// happened (the indexes over them). A table that may be missing (an older
// shape never had it, and the schema script does not create it in the
// shape the step expects) is left alone.
struct ColumnStep {
  const char* table;
  std::span<const schema::AddedColumn> columns;  // name, definition
  bool table_may_be_missing = false;
  std::array<const char*, 2> backfills = {};
  StoreResult<void> (*fill)(Connection&) = nullptr;  // a backfill in code, after `backfills`
  const char* always = nullptr;
};

constexpr schema::AddedColumn kScoresLabel[] = {{"label", "TEXT"}};
constexpr schema::AddedColumn kUserOrigin[] = {{"user_origin", "TEXT"}};
constexpr schema::AddedColumn kScopeKey[] = {{"scope_key", "TEXT NOT NULL DEFAULT ''"}};
constexpr schema::AddedColumn kRealExposure[] = {{"is_real_exposure", "INTEGER NOT NULL DEFAULT 0"}};
constexpr schema::AddedColumn kBodyHash[] = {{"body_hash", "TEXT NOT NULL DEFAULT ''"}};
constexpr schema::AddedColumn kFactsJson[] = {{"facts_json", "TEXT"}};
constexpr schema::AddedColumn kPlaybookCardId[] = {{"playbook_card_id", "TEXT"}};

// In order. The field guide block is created before its steps run.
const ColumnStep kColumnSteps[] = {
    {"sessions", schema::kSessionColumns, false,
     {"UPDATE sessions SET session_kind = 'subagent' WHERE is_subagent = 1 AND session_kind = 'interactive'",
      "UPDATE sessions SET session_kind = 'noise' WHERE is_subagent = 0 AND turn_count = 0 AND "
      "session_kind = 'interactive'"},
     nullptr,
     "CREATE INDEX IF NOT EXISTS idx_sessions_kind_ended ON sessions(session_kind, ended_at_ms DESC);"
     "CREATE INDEX IF NOT EXISTS idx_sessions_verdict ON sessions(verdict_label, ended_at_ms DESC);"
     // Covers the per-agent and funnel counts of the today page.
     "CREATE INDEX IF NOT EXISTS idx_sessions_agent_kind ON sessions(agent_id, is_subagent, session_kind, "
     "turn_count);"
     // Covers the folder pass of the task report (newest first, main sessions).
     "CREATE INDEX IF NOT EXISTS idx_sessions_folder ON sessions(ended_at_ms DESC, session_id, directory, "
     "source_path, cluster_id) WHERE is_subagent = 0 AND session_kind != 'subagent';"
     // The same for the role tasks' pass: only rows whose directory may name
     // no folder (the test is the task report's, word for word).
     "CREATE INDEX IF NOT EXISTS idx_sessions_role_folder ON sessions(ended_at_ms DESC, session_id, directory, "
     "source_path, cluster_id) WHERE is_subagent = 0 AND session_kind != 'subagent' AND (directory IS NULL OR "
     "typeof(directory) != 'text' OR directory NOT GLOB '*[A-Za-z0-9]' OR directory GLOB '*Users');"
     // Covers the task board's read of the sessions its cards name.
     "CREATE INDEX IF NOT EXISTS idx_sessions_card_facts ON sessions(session_id, is_subagent, ended_at_ms, agent_id, "
     "session_kind, turn_count, queued_count, verdict_label);"
     // Covers an ingest run's look for sessions derived by an older version.
     "CREATE INDEX IF NOT EXISTS idx_sessions_derive ON sessions(derive_version, source_path);"},
    {"scores", kScoresLabel},
    {"events_core", kUserOrigin, true,
     {"UPDATE events_core SET user_origin = 'queued' WHERE kind = 'user' AND user_origin IS NULL AND "
      "tool_name = 'queued'",
      "UPDATE events_core SET user_origin = 'typed' WHERE kind = 'user' AND user_origin IS NULL"},
     nullptr,
     "CREATE INDEX IF NOT EXISTS idx_events_agent_ts ON events_core(agent_id, ts_ms);"
     // Covers the window analytics' event pass (agent, then time).
     "CREATE INDEX IF NOT EXISTS idx_events_agent_ts_cover ON events_core(agent_id, ts_ms, session_id, seq, kind, "
     "short_summary, event_id, tool_name, user_origin);"
     // Covers the first-user-message lookup by session.
     "CREATE INDEX IF NOT EXISTS idx_events_session_user ON events_core(session_id, kind, ts_ms, user_origin) "
     "WHERE kind = 'user';"
     // A session's events of one kind by seq, with the tool name: its newest
     // tool calls and assistant texts, and its first named tool call, without
     // reading its other events.
     "CREATE INDEX IF NOT EXISTS idx_events_session_kind_tool ON events_core(session_id, kind, seq, tool_name);"},
    {"playbooks", kScopeKey, true, {}, fill_scope_keys,
     "CREATE INDEX IF NOT EXISTS idx_playbooks_scope_hash ON playbooks(collection_id, scope_key, content_hash)"},
    {"recall_outcomes", kRealExposure, true,
     {"UPDATE recall_outcomes SET is_real_exposure = 1 WHERE mode IN ('on', 'manual_copy')"}},
    {"recall_outcomes", kBodyHash, true},
    {"review_cases", kFactsJson},
    {"review_cases", kPlaybookCardId, true},
};

StoreResult<void> run_column_step(Connection& c, const ColumnStep& step) {
  QM_ASSIGN_OR_RETURN(const auto cols, columns_of(c, step.table));
  if (!step.table_may_be_missing || !cols.empty()) {
    bool added = false;
    for (const auto& col : step.columns) {
      if (cols.contains(col.name)) continue;
      QM_TRY(add_column(c, step.table, col.name, col.definition));
      added = true;
    }
    if (added) {
      for (const char* sql : step.backfills) {
        if (sql) QM_TRY(best_effort(c, sql));
      }
      if (step.fill) QM_TRY(step.fill(c));
    }
  }
  if (step.always) QM_TRY(c.exec(step.always));
  return {};
}

// One-time data migrations, each run until its flag is set.
struct DataStep {
  const char* flag;
  StoreResult<void> (*run)(Connection&);
};
const DataStep kDataSteps[] = {
    {schema::kFlagEventIds, migrate_event_ids},
    {schema::kFlagTemplateCards, archive_template_cards},
    {schema::kFlagCardFts, rebuild_card_fts},
};

// Every step of the migrations; runs under the write lock, so each "when
// missing" test sees the state no other process can change meanwhile.
StoreResult<void> run_migrations(Connection& c) {
  // Tables that older databases may lack.
  QM_TRY(c.exec(schema::kTaskReviewCacheSql));
  QM_TRY(c.exec(schema::kOverviewCachesSql));
  QM_TRY(c.exec(schema::kFieldGuideSql));

  for (const auto& step : kColumnSteps) QM_TRY(run_column_step(c, step));

  // Seeds, never overwriting a stored value.
  QM_ASSIGN_OR_RETURN(const auto rules, meta_value(c, "auto_prompt_rules_json"));
  if (!rules) {
    std::string doc = core_model::signals::AutoPromptRules::defaults().to_json();
    if (!doc.empty()) {
      QM_ASSIGN_OR_RETURN(auto st,
                          c.cached("INSERT OR IGNORE INTO meta(key, value) VALUES('auto_prompt_rules_json', ?1)"));
      QM_TRY(st->run(doc));
    }
  }
  QM_TRY(c.exec("INSERT OR IGNORE INTO meta(key, value) VALUES('overview_ai_auto', '0');"
                "INSERT OR IGNORE INTO meta(key, value) VALUES('overview_ai_daily_cap', '8');"));
  // The identity tells caches of a file's contents a database made again at
  // the same path (where the file system may hand out the old inode) from
  // the old one. A blank value counts as none.
  {
    QM_ASSIGN_OR_RETURN(auto st, c.cached("INSERT INTO meta(key, value) VALUES(?1, lower(hex(randomblob(16)))) "
                                          "ON CONFLICT(key) DO UPDATE SET value = excluded.value WHERE meta.value = ''"));
    QM_TRY(st->run(schema::kDatabaseIdKey));
  }

  for (const auto& step : kDataSteps) {
    QM_ASSIGN_OR_RETURN(const bool done, flag_done(c, step.flag));
    if (!done) QM_TRY(step.run(c));
  }

  // The version, written only when it differs.
  QM_ASSIGN_OR_RETURN(const auto ver, meta_value(c, "schema_version"));
  if (!ver || *ver != schema::kSchemaVersion) return set_flag(c, "schema_version", schema::kSchemaVersion);
  return {};
}

// The read-only test text, built once from the fixed name tables.
const std::string& objects_sql() {
  static const std::string sql = fmt::format(
      "SELECT count(*) FROM sqlite_schema WHERE type IN ('table', 'index') AND name IN ('{}')",
      fmt::join(schema::kObjects, "', '"));
  return sql;
}

// The meta rows of a current database (`kMetaRows` of them), the schema
// cookie, which SQLite bumps on every change of a table, index or trigger,
// and the database's identity.
const std::string& meta_and_cookie_sql() {
  static const std::string sql = fmt::format(
      "SELECT (SELECT count(*) FROM meta WHERE (key = 'schema_version' AND value = '{}') OR (key IN ('{}', '{}', '{}') "
      "AND value = '1') OR key IN ('auto_prompt_rules_json', 'overview_ai_auto', 'overview_ai_daily_cap') "
      "OR (key = '{}' AND value != '')), "
      "(SELECT schema_version FROM pragma_schema_version), (SELECT value FROM meta WHERE key = '{}')",
      schema::kSchemaVersion, schema::kFlagEventIds, schema::kFlagTemplateCards, schema::kFlagCardFts,
      schema::kDatabaseIdKey, schema::kDatabaseIdKey);
  return sql;
}
constexpr int64_t kMetaRows = 8;

struct MetaCheck {
  int64_t rows = 0;
  int64_t cookie = 0;
  std::string database_id;
};

std::optional<MetaCheck> meta_check(Connection& c) {
  auto st = c.prepare(meta_and_cookie_sql());
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  MetaCheck out{st->column_int64(0), st->column_int64(1), {}};
  if (!st->column_is_null(2)) out.database_id = std::string(st->column_text(2));
  return out;
}

// Database files this process found current, with their schema cookie then:
// while the cookie is unchanged no table or index can have gone, so a later
// open checks only the meta rows.
struct SeenFile {
  dev_t dev;
  ino_t ino;
  int64_t cookie;
};
std::mutex seen_mu;
std::vector<SeenFile> seen_files;

std::optional<std::pair<dev_t, ino_t>> file_id(Connection& c) {
  const char* name = sqlite3_db_filename(c.handle(), "main");
  struct stat st {};
  if (!name || !*name || ::stat(name, &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

std::optional<int64_t> seen_cookie(const std::pair<dev_t, ino_t>& id) {
  std::lock_guard lock(seen_mu);
  for (const auto& f : seen_files)
    if (f.dev == id.first && f.ino == id.second) return f.cookie;
  return std::nullopt;
}

void remember(Connection& c, const MetaCheck& check) {
  const auto id = file_id(c);
  if (!id || check.rows != kMetaRows) return;
  std::lock_guard lock(seen_mu);
  for (auto& f : seen_files)
    if (f.dev == id->first && f.ino == id->second) {
      f.cookie = check.cookie;
      return;
    }
  seen_files.push_back({id->first, id->second, check.cookie});
}

// The database's identity when this file was found current before, its
// schema is unchanged since, and its meta rows are all there; else none.
std::optional<std::string> known_current(Connection& c) {
  const auto id = file_id(c);
  if (!id) return std::nullopt;
  const auto cookie = seen_cookie(*id);
  if (!cookie) return std::nullopt;
  auto check = meta_check(c);
  if (!check || check->rows != kMetaRows || check->cookie != *cookie) return std::nullopt;
  return std::move(check->database_id);
}

// Whether `table` has `column`, read from the schema SQLite has already
// parsed: no statement to compile and no table_info scan per table, which
// made the check the larger part of opening a store in a new process.
StoreResult<bool> has_column(Connection& c, const char* table, const char* column) {
  const int rc =
      sqlite3_table_column_metadata(c.handle(), "main", table, column, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return true;
  if (rc == SQLITE_ERROR) return false;  // no such table or column
  return fail<bool>(c.last_error());
}

}  // namespace

StoreResult<bool> is_current(Connection& c) {
  QM_ASSIGN_OR_RETURN(auto objs, c.prepare(objects_sql()));
  auto r = objs.step();
  if (!r) return fail<bool>(r.error());
  if (!*r || objs.column_int64(0) != static_cast<int64_t>(schema::kObjects.size())) return false;
  for (const auto& col : schema::kSessionColumns) {
    QM_ASSIGN_OR_RETURN(const bool has, has_column(c, "sessions", col.name));
    if (!has) return false;
  }
  for (const auto& col : schema::kOtherColumns) {  // {table, column}
    QM_ASSIGN_OR_RETURN(const bool has, has_column(c, col.name, col.definition));
    if (!has) return false;
  }
  QM_ASSIGN_OR_RETURN(auto meta, c.prepare(meta_and_cookie_sql()));
  r = meta.step();
  if (!r) return fail<bool>(r.error());
  return *r && meta.column_int64(0) == kMetaRows;
}

StoreResult<void> apply_schema(Connection& c, int busy_timeout_ms) {
  // The busy time-out first, so that switching a new file to WAL waits for a
  // concurrent opener instead of failing, and so that an opener that cannot
  // wait long (the recall hook) waits no longer for a migration either.
  if (sqlite3_busy_timeout(c.handle(), busy_timeout_ms) != SQLITE_OK) return fail<void>(c.last_error());
  // A file already checked by this process: the connection's own settings
  // only (page size and WAL mode are kept by the file).
  if (auto id = known_current(c)) {
    QM_TRY(c.exec(schema::kConnectionPragmas));
    c.set_database_id(std::move(*id));
    return {};
  }
  QM_TRY(c.exec(schema::kPragmas));
  QM_ASSIGN_OR_RETURN(auto current, is_current(c));
  if (!current) {
    // Schema changes under the write lock: a second process opening an old
    // database waits here and then finds nothing left to add.
    QM_ASSIGN_OR_RETURN(auto tx, sqlite::Transaction::begin(c, "BEGIN IMMEDIATE"));
    QM_TRY(c.exec(schema::kInitSql));
    QM_TRY(run_migrations(c));
    QM_TRY(tx.commit());
  }
  // Without a readable identity the connection has none, and caches skip it.
  if (const auto check = meta_check(c); check && check->rows == kMetaRows) {
    remember(c, *check);
    c.set_database_id(check->database_id);
  }
  return {};
}

}  // namespace core_store::db::migrations
