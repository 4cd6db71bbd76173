// OpenCode history, read from OpenCode's database one session at a time.
#include "core_ingest/parsers/opencode.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include "core_model/file_read.hpp"
#include "core_model/saturating.hpp"
#include "core_model/try.hpp"
#include "core_store/opencode/reader.hpp"
#include "parsers/events.hpp"

namespace core_ingest::parsers::opencode {
namespace sql = core_store::db::sqlite;
using core_model::types::EventKind;

namespace {

constexpr std::string_view kAgent = "opencode";
constexpr int64_t kAllMessages = INT64_MAX;

IngestError db_error(const sql::Error& e) { return IngestError::sqlite(e.message); }

// Live top-level sessions of each layout. OpenCode 1.19 keeps the session's
// token totals on its row (the sum of its own model calls, sub-agents apart);
// the session_v2 layout has none.
constexpr const char* kSessionV2Sql =
    "SELECT id,directory,time_updated FROM session_v2 WHERE time_archived IS NULL AND parent_id IS NULL";
constexpr const char* kMessagePartSql =
    "SELECT id,directory,time_updated,tokens_input,tokens_output,tokens_reasoning,tokens_cache_read,"
    "tokens_cache_write FROM session WHERE time_archived IS NULL AND parent_id IS NULL";

// A token column; anything but a positive integer counts as none.
int64_t tokens(const sql::Statement& st, int col) {
  if (st.column_type(col) != SQLITE_INTEGER) return 0;
  return std::max<int64_t>(st.column_int64(col), 0);
}

// Reasoning is model output; cache reads and writes are both cache traffic,
// as for the other agents that report them.
void add_usage(const sql::Statement& st, triage::ExtraSignals& sig) {
  sig.has_usage = true;
  sig.input_tokens = tokens(st, 3);
  sig.output_tokens = core_model::sat_add(tokens(st, 4), tokens(st, 5));
  sig.cache_tokens = core_model::sat_add(tokens(st, 6), tokens(st, 7));
}

// Rolls the read transaction back however the call ends.
struct ReadTxn {
  sql::Connection* conn = nullptr;
  ~ReadTxn() {
    if (conn && conn->in_transaction()) (void)conn->exec("ROLLBACK");
  }
};

std::string external_ref(std::string_view session, std::string_view message) {
  return "opencode_message:" + nlohmann::json::array({session, message}).dump();
}

}  // namespace

std::expected<OpenCodeResult, IngestError> parse_opencode_db_with_rules(
    const std::filesystem::path& db_path, const std::unordered_map<std::string, IngestCursor>& cursors,
    const core_model::signals::AutoPromptRules& rules, bool force) {
  struct stat meta {};
  if (::lstat(db_path.c_str(), &meta) != 0) {
    return std::unexpected(IngestError::io(std::error_code(errno, std::generic_category())));
  }
  const auto inode = static_cast<uint64_t>(meta.st_ino);
  const int64_t mtime_ns = static_cast<int64_t>(meta.st_mtim.tv_sec) * 1'000'000'000LL + meta.st_mtim.tv_nsec;
  const std::string path_str = path_text(db_path);
  // SQLite opens by path and would wait on a FIFO: refuse anything but a
  // regular file first. Checked with stat, not on a descriptor: closing one
  // would drop the locks of this process's other connections to the file.
  struct stat target {};
  if (::stat(db_path.c_str(), &target) != 0)
    return std::unexpected(IngestError::io(std::error_code(errno, std::generic_category())));
  if (S_ISDIR(target.st_mode)) return std::unexpected(IngestError::io(std::make_error_code(std::errc::is_a_directory)));
  if (!S_ISREG(target.st_mode)) return std::unexpected(IngestError::io(core_model::file_read::not_regular_error()));

  QM_ASSIGN_OR_RETURN_MAP(auto conn, core_store::opencode::open(path_str), db_error);
  QM_TRY_MAP(conn.exec("BEGIN"), db_error);
  ReadTxn txn{&conn};
  // A deferred transaction takes its snapshot at the first read; this one pins it.
  QM_TRY_MAP(conn.exec("SELECT 1 FROM sqlite_master LIMIT 1"), db_error);
  // Every session is read, so a database without OpenCode's indexes must not
  // cost a pass over all messages per session.
  core_store::opencode::index_session_reads(conn);

  QM_ASSIGN_OR_RETURN_MAP(const auto schema, core_store::opencode::detect_schema(conn), db_error);
  const bool with_usage = schema == core_store::opencode::Schema::message_part;
  QM_ASSIGN_OR_RETURN_MAP(auto sessions, conn.prepare(with_usage ? kMessagePartSql : kSessionV2Sql), db_error);

  OpenCodeResult result;
  for (;;) {
    QM_ASSIGN_OR_RETURN_MAP(const bool more, sessions.step(), db_error);
    if (!more) break;
    if (sessions.column_type(0) != SQLITE_TEXT || sessions.column_type(2) != SQLITE_INTEGER) {
      return std::unexpected(IngestError::sqlite("unreadable session row in " + path_str));
    }
    const std::string oc_id(sessions.column_text(0));
    const int64_t time_updated = sessions.column_int64(2);
    std::string session_id = "opencode:" + oc_id;
    std::string key = path_str + "#" + oc_id;

    if (!force) {
      auto it = cursors.find(key);
      if (it != cursors.end() && it->second.inode == inode && it->second.last_rowid == time_updated) {
        result.covered.insert(std::move(session_id));
        continue;
      }
    }

    QM_ASSIGN_OR_RETURN_MAP(const auto msgs,
                            core_store::opencode::messages(conn, oc_id, kAllMessages, -1, std::nullopt), db_error);

    uint32_t turn = 0;
    triage::ExtraSignals sig;
    if (with_usage) add_usage(sessions, sig);
    std::vector<EventCore> events;
    events.reserve(msgs.size());
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
      const auto& m = *it;
      std::optional<std::string> origin;
      std::string summary;
      if (m.is_user) {
        if (!triage::is_automated_prompt(m.text) && !rules.is_injected_user_text(m.text)) {
          ++turn;
          sig.input_text_bytes += static_cast<int64_t>(m.text.size());
        } else {
          origin = "injected";
        }
        summary = triage::clean_user_text(m.text, detail::kSummaryChars);
      } else {
        sig.output_text_bytes += static_cast<int64_t>(m.text.size());
        summary = triage::truncate_chars(m.text, detail::kSummaryChars);
      }
      EventCore e = detail::make_event(kAgent, m.is_user ? EventKind::user : EventKind::assistant,
                                       static_cast<int64_t>(events.size() + 1), std::max<uint32_t>(turn, 1),
                                       m.time_created, std::move(summary), detail::RawPlace{path_str, 0, 0});
      e.event_id = session_id + "@" + m.id;
      e.session_id = session_id;
      e.user_origin = std::move(origin);
      e.pointer.external_ref = external_ref(oc_id, m.id);
      events.push_back(std::move(e));
    }
    if (events.empty()) continue;

    IngestCursor cursor;
    cursor.source_path = std::move(key);
    cursor.agent_id = std::string(kAgent);
    cursor.inode = inode;
    cursor.byte_offset = 0;
    cursor.last_rowid = time_updated;
    cursor.mtime_ns = mtime_ns;
    cursor.updated_at_ms = core_model::types::now_ms();
    result.covered.insert(session_id);

    std::optional<std::string> directory;
    const int dir_type = sessions.column_type(1);
    if (dir_type == SQLITE_TEXT) {
      directory = std::string(sessions.column_text(1));
    } else if (dir_type != SQLITE_NULL) {
      return std::unexpected(IngestError::sqlite("unreadable session directory in " + path_str));
    }
    result.batches.push_back(finalize_session_batch({.session_id = std::move(session_id),
                                                     .agent_id = std::string(kAgent),
                                                     .source_path = path_str,
                                                     .directory = std::move(directory),
                                                     .events = std::move(events),
                                                     .fallback_time_ms = time_updated,
                                                     .cursor = std::move(cursor),
                                                     .extra = std::move(sig)},
                                                    rules));
  }
  return result;
}

}  // namespace core_ingest::parsers::opencode
