#include "core_store/db/sqlite.hpp"
#include "core_model/try.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cassert>
#include <cmath>
#include <filesystem>
#include <list>

namespace core_store::db::sqlite {

namespace detail {
struct CacheEntry {
  std::string sql;
  Statement stmt;
  int pins = 0;  // leases out on this entry
};
struct Cache {
  std::list<CacheEntry> entries;  // most recently used first
};
}  // namespace detail

namespace {
constexpr std::size_t kCacheCapacity = 16;

// A lease must not outlive its connection: it would unpin freed memory.
[[maybe_unused]] bool no_leases_out(const std::unique_ptr<detail::Cache>& cache) {
  if (!cache) return true;
  for (const auto& e : cache->entries)
    if (e.pins > 0) return false;
  return true;
}

Error error_of(sqlite3* db, int rc) {
  Error e;
  e.code = rc;
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  // The connection's message can lag behind when the code came from another
  // call; fall back to the code's own text then.
  if (db && sqlite3_extended_errcode(db) != rc && (sqlite3_errcode(db) & 0xff) != (rc & 0xff))
    msg = sqlite3_errstr(rc);
  e.message = msg ? msg : sqlite3_errstr(rc);
  return e;
}
}  // namespace

// ---- Statement ---------------------------------------------------------------

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Error Statement::error(int rc) const { return error_of(db_, rc); }

Result<void> Statement::bind(int idx, int64_t v) {
  if (int rc = sqlite3_bind_int64(stmt_, idx, v); rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<void> Statement::bind(int idx, double v) {
  if (!std::isfinite(v)) v = 0.0;
  if (int rc = sqlite3_bind_double(stmt_, idx, v); rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<void> Statement::bind(int idx, std::string_view v) {
  // An empty view may carry a null pointer, which SQLite would bind as NULL.
  const char* p = v.data() ? v.data() : "";
  if (int rc = sqlite3_bind_text64(stmt_, idx, p, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8); rc != SQLITE_OK)
    return std::unexpected(error(rc));
  return {};
}

Result<void> Statement::bind_static(int idx, std::string_view v) {
  const char* p = v.data() ? v.data() : "";
  if (int rc = sqlite3_bind_text64(stmt_, idx, p, v.size(), SQLITE_STATIC, SQLITE_UTF8); rc != SQLITE_OK)
    return std::unexpected(error(rc));
  return {};
}

Result<void> Statement::bind_null(int idx) {
  if (int rc = sqlite3_bind_null(stmt_, idx); rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Result<void> Statement::exec() {
  for (;;) {
    auto r = step();
    if (!r) {
      sqlite3_reset(stmt_);
      return std::unexpected(r.error());
    }
    if (!*r) break;
  }
  sqlite3_reset(stmt_);
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
bool Statement::column_is_null(int col) const { return column_type(col) == SQLITE_NULL; }
int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }
const char* Statement::column_name(int col) const { return sqlite3_column_name(stmt_, col); }

std::string_view Statement::column_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

// ---- CachedStatement ---------------------------------------------------------

CachedStatement::CachedStatement(detail::CacheEntry* e) : entry_(e), stmt_(&e->stmt) { ++e->pins; }

void CachedStatement::release() {
  if (entry_) {
    entry_->stmt.reset();  // no read left open on a statement nobody holds
    --entry_->pins;
  }
  entry_ = nullptr;
  own_.reset();
  stmt_ = nullptr;
}

CachedStatement& CachedStatement::operator=(CachedStatement&& o) noexcept {
  if (this != &o) {
    release();
    entry_ = std::exchange(o.entry_, nullptr);
    own_ = std::move(o.own_);
    o.own_.reset();
    stmt_ = std::exchange(o.stmt_, nullptr);
    if (own_) stmt_ = &*own_;
  }
  return *this;
}

CachedStatement::~CachedStatement() { release(); }

// ---- Connection --------------------------------------------------------------

Connection::Connection() = default;
Connection::Connection(sqlite3* db) : db_(db) {}
Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)), database_id_(std::move(o.database_id_)) {}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

Result<Connection> Connection::open(const std::string& filename, int flags) {
  // SQLite's allocation statistics take one process-wide mutex on every
  // malloc and free; nothing here reads them, and with many connections at
  // once that mutex is where they all queue. Set once, before SQLite starts
  // (a refusal because it already started changes nothing).
  static const int no_memstatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)no_memstatus;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = error_of(db, rc);
    if (db) sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  Connection c(db);
  c.cache_ = std::make_unique<detail::Cache>();
  return c;
}

namespace {

// Checked with stat, never on a descriptor of our own: closing any
// descriptor of a database file drops every lock this process holds on it,
// SQLite's own connections' included. Missing files and folders get
// SQLite's own verdict.
Result<void> refuse_special_files(const std::string& filename) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(filename, ec);
  for (const std::string& base : {filename, ec ? filename : real.string()}) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      const std::string file = base + suffix;
      struct stat st {};
      if (::stat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) continue;
      return std::unexpected(Error{SQLITE_CANTOPEN, "not a regular file: " + file});
    }
  }
  return {};
}

}  // namespace

Result<Connection> Connection::open_outside(const std::string& filename, int flags) {
  QM_TRY(refuse_special_files(filename));
  return open(filename, flags);
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    assert(no_leases_out(cache_));
    cache_.reset();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    database_id_ = std::move(o.database_id_);
  }
  return *this;
}

Connection::~Connection() {
  assert(no_leases_out(cache_));
  cache_.reset();  // statements first, then the connection
  if (db_) sqlite3_close_v2(db_);
}

Error Connection::last_error() const { return error_of(db_, sqlite3_extended_errcode(db_)); }

Result<void> Connection::exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e{rc, msg ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return std::unexpected(std::move(e));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  if (!s) return std::unexpected(Error{SQLITE_MISUSE, "empty statement"});
  return Statement(db_, s);
}

Result<CachedStatement> Connection::cached(std::string_view sql) {
  auto& list = cache_->entries;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->sql != sql) continue;
    if (it->pins > 0) {
      // Resetting it would pull the statement from under its holder.
      QM_ASSIGN_OR_RETURN(auto s, prepare(sql));
      return CachedStatement(std::move(s));
    }
    list.splice(list.begin(), list, it);
    list.front().stmt.reset();
    return CachedStatement(&list.front());
  }
  QM_ASSIGN_OR_RETURN(auto s, prepare(sql));
  list.push_front(detail::CacheEntry{std::string(sql), std::move(s)});
  CachedStatement lease(&list.front());
  // Drop the least recently used entries nobody holds; pinned ones stay even
  // past the capacity.
  for (auto it = list.end(); list.size() > kCacheCapacity && it != list.begin();) {
    --it;
    if (it->pins == 0) it = list.erase(it);
  }
  return lease;
}

// ---- Transaction -------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn, const char* begin_sql) {
  QM_TRY(conn.exec(begin_sql));
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (conn_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  Connection* c = conn_;
  auto r = c->exec("COMMIT");
  if (r) conn_ = nullptr;  // done; a failed commit is rolled back by the destructor
  return r;
}

}  // namespace core_store::db::sqlite
