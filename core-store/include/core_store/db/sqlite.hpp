// A thin RAII layer over SQLite's C API: one connection, its prepared
// statements, and a transaction guard.
//
// Every fallible call returns std::expected with `sqlite::Error` (the engine's
// result code and its own message); nothing throws. A `Connection` and the
// statements prepared on it belong to one thread at a time (the connection is
// opened without SQLite's mutex). Values are always bound, never spliced into
// SQL text.
//
// The C API stays out of this header: users that need its constants or call
// it directly include <sqlite3.h> themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace core_store::db::sqlite {

// A failure reported by the database engine.
struct Error {
  int code = 1;          // primary or extended result code (default SQLITE_ERROR)
  std::string message;   // the engine's own description
};

template <class T>
using Result = std::expected<T, Error>;

class Connection;

// One prepared statement. Parameters are 1-based, columns 0-based, as in the
// C API. Move-only; finalised on destruction.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  bool valid() const { return stmt_ != nullptr; }

  // Binders; each fails only on a bad index or a value SQLite refuses.
  Result<void> bind(int idx, int64_t v);
  Result<void> bind(int idx, int v) { return bind(idx, static_cast<int64_t>(v)); }
  // A NaN or an infinity is bound as 0: SQLite would store NaN as NULL and
  // fail a NOT NULL column, and neither is a value any column means.
  Result<void> bind(int idx, double v);
  Result<void> bind(int idx, std::string_view v);  // bound as text, copied
  Result<void> bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
  Result<void> bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
  Result<void> bind_null(int idx);
  template <class T>
  Result<void> bind(int idx, const std::optional<T>& v) {
    return v ? bind(idx, *v) : bind_null(idx);
  }
  // As `bind`, but texts are not copied: they must stay alive and unchanged
  // until the statement is reset (hot loops over records they outlive).
  Result<void> bind_static(int idx, std::string_view v);
  Result<void> bind_static(int idx, const std::string& v) { return bind_static(idx, std::string_view(v)); }
  Result<void> bind_static(int idx, int64_t v) { return bind(idx, v); }
  Result<void> bind_static(int idx, double v) { return bind(idx, v); }
  template <class T>
  Result<void> bind_static(int idx, const std::optional<T>& v) {
    return v ? bind_static(idx, *v) : bind_null(idx);
  }
  // Binds every argument in order, starting at parameter 1.
  template <class... A>
  Result<void> bind_all(const A&... args) {
    int i = 0;
    Result<void> r;
    ((r = r ? bind(++i, args) : r), ...);
    return r;
  }

  // Advances one row: true when a row is available, false when done.
  Result<bool> step();
  // Resets for another execution and clears the bindings.
  void reset();
  // Runs a statement that returns no rows to completion, then resets it.
  Result<void> exec();
  // Reset, bind the arguments, run to completion, reset again.
  template <class... A>
  Result<void> run(const A&... args) {
    reset();
    if (auto r = bind_all(args...); !r) return r;
    return exec();
  }

  int column_count() const;
  // The column's storage class (SQLITE_INTEGER … SQLITE_NULL).
  int column_type(int col) const;
  bool column_is_null(int col) const;
  int64_t column_int64(int col) const;
  double column_double(int col) const;
  // Text of a column; valid until the next step, reset or column call on it.
  std::string_view column_text(int col) const;
  const char* column_name(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
  Error error(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

namespace detail {
struct CacheEntry;
struct Cache;
}  // namespace detail

// A statement lent out by the connection's cache. While a lease lives its
// entry is pinned: the cache neither resets nor drops it, and another
// request for the same text gets a statement of its own. Move-only; must not
// outlive its connection.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& o) noexcept
      : entry_(std::exchange(o.entry_, nullptr)), own_(std::move(o.own_)), stmt_(std::exchange(o.stmt_, nullptr)) {
    if (own_) stmt_ = &*own_;
  }
  CachedStatement& operator=(CachedStatement&& o) noexcept;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() const { return *stmt_; }
  Statement* operator->() const { return stmt_; }

 private:
  friend class Connection;
  explicit CachedStatement(detail::CacheEntry* e);  // pins `e`
  explicit CachedStatement(Statement own) : own_(std::move(own)), stmt_(&*own_) {}
  void release();

  detail::CacheEntry* entry_ = nullptr;
  std::optional<Statement> own_;  // when the cached one was in use
  Statement* stmt_ = nullptr;
};

// One open database connection, with a small cache of prepared statements
// (keyed by SQL text, at most 16 not in use, least recently used dropped
// first).
class Connection {
 public:
  // Opens `filename` with the given SQLite open flags.
  static Result<Connection> open(const std::string& filename, int flags);
  // Opens another program's database, as `open` does, once none of the
  // files SQLite opens by name for it is special: the database, its
  // rollback journal, write-ahead log and shared-memory file, beside the
  // name given and beside the name with links resolved. Where one exists as
  // anything but a regular file or a folder (an open of a FIFO waits for a
  // writer), fails with SQLITE_CANTOPEN "not a regular file: <file>".
  static Result<Connection> open_outside(const std::string& filename, int flags);

  Connection();
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Executes a batch of statements with no parameters.
  Result<void> exec(const char* sql);
  // Prepares one statement (the first of `sql`).
  Result<Statement> prepare(std::string_view sql);
  // The cached statement for `sql`, prepared on first use and reset before it
  // is handed out, as a lease that keeps it while the caller holds it.
  Result<CachedStatement> cached(std::string_view sql);

  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  int64_t changes() const;
  int64_t last_insert_rowid() const;
  // True while an explicit transaction is open.
  bool in_transaction() const;
  Error last_error() const;

  sqlite3* handle() const { return db_; }

  // The identity of the database this connection reads, as its opener found
  // it (the store: its meta "database_id"); empty when none was set.
  // Process-wide caches of a file's contents are keyed by it, so that a
  // file made again at the same path is never taken for the old one.
  const std::string& database_id() const { return database_id_; }
  void set_database_id(std::string id) { database_id_ = std::move(id); }

 private:
  explicit Connection(sqlite3* db);

  sqlite3* db_ = nullptr;
  std::unique_ptr<detail::Cache> cache_;
  std::string database_id_;
};

// Transaction guard: begins on `begin`, rolls back in the destructor unless
// `commit` succeeded. A failed rollback is ignored (the original error is the
// one worth reporting).
class Transaction {
 public:
  // `begin_sql` is "BEGIN DEFERRED" or "BEGIN IMMEDIATE".
  static Result<Transaction> begin(Connection& conn, const char* begin_sql = "BEGIN DEFERRED");
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  explicit Transaction(Connection* c) : conn_(c) {}
  Connection* conn_ = nullptr;
};

}  // namespace core_store::db::sqlite
