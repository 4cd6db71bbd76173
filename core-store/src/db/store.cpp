#include "core_store/db/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sqlite3.h>

#include "core_model/home.hpp"
#include "core_model/unicode.hpp"
#include "core_model/try.hpp"
#include "db/migrations.hpp"

namespace core_store {

namespace fs = std::filesystem;

namespace {

// Prefix of each variant's display text, in variant order.
constexpr const char* kPrefix[] = {
    "SQLite error: ", "JSON error: ", "IO error: ", "Raw payload file missing: ", "Record not found: ", "",
};

constexpr std::string_view kDbFile = core_model::home::DB_FILE;

// read-write | create | URI names | no mutex (0x8046).
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

}  // namespace

std::string StoreError::message() const { return kPrefix[static_cast<int>(kind_)] + detail_; }

fs::path macos_db_path(const fs::path& home) { return core_model::home::macos_data_folder(home) / kDbFile; }

fs::path xdg_data_dir(const fs::path& home, const char* xdg_data_home) {
  return core_model::home::xdg_data_folder(home, xdg_data_home);
}

fs::path db_path_under_home(const fs::path& home) { return core_model::home::data_folder(home) / kDbFile; }

fs::path home_folder() { return core_model::home::home_folder().value_or(fs::path()); }

fs::path default_db_path() { return db_path_under_home(home_folder()); }

fs::path default_data_dir() { return default_db_path().parent_path(); }

StoreResult<Store> Store::open(const fs::path& path) { return open(path, OpenOptions{}); }

StoreResult<Store> Store::open(const fs::path& path, const OpenOptions& options) {
  if (path.has_parent_path()) {
    if (auto made = core_model::home::create_private_dirs(path.parent_path()); !made)
      return std::unexpected(StoreError::io(made.error()));
  }
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) {
    return std::unexpected(StoreError::sqlite("path contains a NUL byte", SQLITE_MISUSE));
  }
  // SQLite creates files 0644 (less the umask) and gives the -wal and -shm
  // files the mode of the database: create a missing database 0600 first, so
  // its privacy does not rest on the folder. A name SQLite reads as a URI or
  // as a memory database is left to it; so is any failure here.
  if (!native.empty() && native != ":memory:" && !native.starts_with("file:")) {
    const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  }
  QM_ASSIGN_OR_RETURN(auto conn, db::sqlite::Connection::open(native, kOpenFlags));
  QM_TRY(db::migrations::apply_schema(conn, options.busy_timeout_ms));
  return Store(path, core_model::unicode::to_valid_utf8(native), std::move(conn));
}

uint64_t Store::db_size_bytes() const {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) return 0;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // Pages still in the log make the database larger than its file.
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(conn_.handle(), "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()",
                         -1, &q, nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW)
    size = std::max(size, static_cast<uint64_t>(sqlite3_column_int64(q, 0)));
  sqlite3_finalize(q);
  return size;
}

StoreResult<void> Store::defer_checkpoints() {
  QM_TRY(conn_.exec("PRAGMA wal_autocheckpoint = 0"));
  if (sqlite3_db_config(conn_.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK)
    return std::unexpected(StoreError::sqlite(sqlite3_errmsg(conn_.handle()), sqlite3_errcode(conn_.handle())));
  return {};
}

StoreResult<void> Store::checkpoint_log() {
  sqlite3* db = conn_.handle();
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  // The usual checkpoints again, also when this one failed.
  (void)sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  (void)sqlite3_wal_autocheckpoint(db, 1000);  // SQLite's default
  // Busy: another connection is copying the log right now.
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) return std::unexpected(StoreError::sqlite(sqlite3_errmsg(db), rc));
  return {};
}

// ---- meta ----------------------------------------------------------------------

StoreResult<std::optional<std::string>> Store::get_meta(std::string_view key) {
  QM_ASSIGN_OR_RETURN(auto st, conn_.cached("SELECT value FROM meta WHERE key = ?1"));
  auto& s = *st;
  QM_TRY(s.bind(1, key));
  QM_ASSIGN_OR_RETURN(auto row, s.step());
  std::optional<std::string> out;
  if (row) out = std::string(s.column_text(0));
  s.reset();
  return out;
}

StoreResult<void> Store::set_meta(std::string_view key, std::string_view value) {
  QM_ASSIGN_OR_RETURN(auto st, conn_.cached("INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)"));
  QM_TRY(st->run(key, value));
  return {};
}

core_model::signals::AutoPromptRules Store::load_auto_prompt_rules() {
  auto v = get_meta("auto_prompt_rules_json");
  if (v && *v) return core_model::signals::AutoPromptRules::from_json_or_default(std::string_view(**v));
  return core_model::signals::AutoPromptRules::defaults();
}

}  // namespace core_store
