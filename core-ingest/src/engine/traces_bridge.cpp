// The traces-database bridge: another application's record of Cursor and
// OpenCode conversations, for those our own readers did not cover.
#include "core_ingest/engine/traces_bridge.hpp"

#include <sys/stat.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include <sqlite3.h>

#include "core_ingest/parsers/cursor.hpp"
#include "core_ingest/parsers/finalize.hpp"
#include "core_ingest/parsers/mod.hpp"
#include "core_model/saturating.hpp"
#include "core_model/try.hpp"
#include "core_model/signals.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/sqlite.hpp"
#include "parsers/events.hpp"
#include "parsers/dom.hpp"

namespace core_ingest::engine {
namespace fs = std::filesystem;
namespace unicode = core_model::unicode;
namespace sql = core_store::db::sqlite;
using core_model::types::EventCore;
using core_model::types::EventKind;
using core_model::types::IngestCursor;
using parsers::dom::element;
using parsers::dom::element_type;
namespace dom = parsers::dom;

namespace {

// Entries are compared with trimmed, lower-cased text, so each must itself be lower case or it
// could not match.
constexpr std::array<std::string_view, 5> kPlaceholderTitles = {
    "new chat", "(no preview)", "general chat", "greeting conversation", "general chat conversation"};

struct KindName {
  std::string_view name;
  EventKind kind;
};
// Looked up with the event's "type" or, without one, its "role", so both vocabularies share this
// table. A name not listed here becomes EventKind::system.
constexpr std::array<KindName, 7> kKinds = {{{"user", EventKind::user},
                                             {"user_message", EventKind::user},
                                             {"assistant", EventKind::assistant},
                                             {"agent_text", EventKind::assistant},
                                             {"tool_call", EventKind::tool_call},
                                             {"tool_result", EventKind::tool_result},
                                             {"error", EventKind::error}}};

// read_traces reads these columns by position, 0 to 6, so a change of order must be made in both
// places. COALESCE leaves directory as the one column where a null is accepted.
constexpr std::string_view kTraceQuery =
    "SELECT id, agent_id, COALESCE(title, ''), COALESCE(preview, ''),\n"
    "                COALESCE(CAST(timestamp AS INTEGER), 0), directory, COALESCE(source_path, '')\n"
    "         FROM traces\n"
    "         WHERE agent_id IN ('cursor', 'opencode')";
// The order by id matters: add_event numbers a trace's events as they arrive. The join leaves out
// events whose trace row is gone.
constexpr std::string_view kEventQuery =
    "SELECT e.id, e.zivid_id, t.agent_id, e.event_json\n"
    "         FROM events e\n"
    "         JOIN traces t ON t.id = e.zivid_id\n"
    "         WHERE t.agent_id IN ('cursor', 'opencode')\n"
    "         ORDER BY e.id ASC";

// One traces row, copied into owned strings because SQLite's column memory lasts only until the
// next step.
struct BridgeZivid {
  std::string id;
  std::string agent_id;
  std::string title;
  std::string preview;
  int64_t timestamp = 0;
  std::optional<std::string> directory;
  std::string source_path;
};

// Events and signals grow together, one accumulator per trace; the size of events also supplies
// the next sequence number.
struct TraceAcc {
  std::vector<EventCore> events;
  triage::ExtraSignals signals;
};

IngestError db_error(const sql::Error& e) { return IngestError::sqlite(e.message); }

// Step failures that end the event scan early instead of failing the bridge:
// the owner holding a lock, and I/O or damage in part of the file.
bool is_partial_read(int code) {
  // The low byte of an extended SQLite code is its primary code. SQLITE_IOERR_READ is 266, and 266
  // & 0xff is 10, which is SQLITE_IOERR.
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
      return true;
    default:
      return false;
  }
}

int64_t mtime_ns_of(const struct stat& st) {
  // A time of 2 s and 5 ns becomes 2,000,000,005.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

bool is_regular(const fs::path& p) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes here, unlike in
  // is_known_cursor_transcript, which uses lstat.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<sql::Connection> open_read_only(const fs::path& p, sql::Error* err) {
  // SQLITE_OPEN_NOMUTEX gives the connection no lock of its own, so two threads must not use it at
  // once.
  auto c = sql::Connection::open_outside(p.native(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!c) {
    // A caller that can do without the database passes null and learns only that there is no
    // connection.
    if (err) *err = c.error();
    return std::nullopt;
  }
  // Waits up to 1.5 seconds for another process's lock before a step reports SQLITE_BUSY.
  sqlite3_busy_timeout(c->handle(), 1500);
  return std::move(*c);
}

EventKind kind_of(const element& ev) {
  auto type = dom::get(ev, "type");
  std::optional<std::string_view> name;
  // "role" is read only when "type" is absent. An event with type "message" and role "user" is
  // therefore a system event, since "message" is not in kKinds.
  if (type) {
    name = dom::as_str(type);
  } else {
    name = dom::str(ev, "role");
  }
  if (!name) return EventKind::system;
  for (const auto& k : kKinds) {
    if (k.name == *name) return k.kind;
  }
  return EventKind::system;
}

// A transcript path named by the other application is read (and kept as the
// session's path) only when it is what discovery itself would accept: a
// regular .jsonl file, reached without symbolic links, in a project's
// agent-transcripts folder or one of its direct subfolders (never subagents).
bool is_known_cursor_transcript(const fs::path& home, std::string_view source_path) {
  if (!source_path.ends_with(".jsonl")) return false;
  const fs::path p(source_path);
  // Refuses relative paths and those that normalizing would change, such as one with ".." in the
  // middle, so the parts below can be compared as written.
  if (!p.is_absolute() || p.lexically_normal() != p) return false;
  const fs::path root = home / ".cursor/projects";
  // For projects/p/agent-transcripts/x.jsonl this gives three parts, and with one subfolder four.
  // A path outside the root starts with "..", which the checks below refuse.
  const fs::path rel = p.lexically_relative(root);
  std::vector<std::string> parts;
  for (const auto& c : rel) parts.push_back(c.native());
  if (parts.size() < 3 || parts.size() > 4 || parts[1] != "agent-transcripts") return false;
  for (const auto& c : parts) {
    // The name "subagents" is refused at each position, the project folder included.
    if (c.empty() || c == ".." || c == "." || c == "subagents") return false;
  }
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  fs::path at = root;
  // Walks down one part at a time, because lstat reports a link as a link only when it is the last
  // part of the path it is given. Each step but the last must be a real directory.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    at /= parts[i];
    if (::lstat(at.c_str(), &st) != 0) return false;
    const bool last = i + 1 == parts.size();
    if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

std::expected<std::vector<BridgeZivid>, IngestError> read_traces(sql::Connection& conn) {
  QM_ASSIGN_OR_RETURN_MAP(auto st, conn.prepare(kTraceQuery), db_error);
  std::vector<BridgeZivid> out;
  for (;;) {
    // A step error of any kind fails the whole bridge here, a lock included; the tolerance for
    // partial reads belongs to read_events alone.
    QM_ASSIGN_OR_RETURN_MAP(const bool row, st.step(), db_error);
    if (!row) break;
    // Types are checked before the values are read, because SQLite may convert a value in place
    // when it is read as another type. One row of the wrong shape fails the whole read.
    const int dir_type = st.column_type(5);
    if (st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_TEXT ||
        st.column_type(2) != SQLITE_TEXT || st.column_type(3) != SQLITE_TEXT ||
        st.column_type(4) != SQLITE_INTEGER || (dir_type != SQLITE_TEXT && dir_type != SQLITE_NULL) ||
        st.column_type(6) != SQLITE_TEXT)
      return std::unexpected(IngestError::sqlite("unreadable trace row"));
    BridgeZivid z;
    z.id = std::string(st.column_text(0));
    z.agent_id = std::string(st.column_text(1));
    z.title = std::string(st.column_text(2));
    z.preview = std::string(st.column_text(3));
    z.timestamp = st.column_int64(4);
    if (dir_type == SQLITE_TEXT) z.directory = std::string(st.column_text(5));
    z.source_path = std::string(st.column_text(6));
    out.push_back(std::move(z));
  }
  return out;
}

void add_event(std::unordered_map<std::string, TraceAcc>& acc, int64_t row_id, std::string_view zivid_id,
               std::string_view agent_id, std::string_view event_json, const std::string& db_path_text,
               simdjson::dom::parser& parser) {
  // ev points into the parser's memory, which the next row's parse reuses, so whatever is kept
  // must be copied into strings before returning.
  element ev;
  // Returning before the map is touched means a row that does not parse creates no accumulator.
  if (parser.parse(event_json.data(), event_json.size()).get(ev) != simdjson::SUCCESS) return;
  const EventKind kind = kind_of(ev);
  int64_t ts = 0;
  // Only a signed integer counts as a time; a string, a fraction or a missing value leaves 0.
  if (auto t = dom::get(ev, "timestamp"); t && t->type() == element_type::INT64) ts = t->get_int64().value_unsafe();
  std::string text;
  // "content" wins whenever it is present. If it is not a string the text is empty, and "output"
  // is not tried.
  if (auto c = dom::get(ev, "content")) {
    text = std::string(dom::as_str(c).value_or(""));
  } else {
    text = std::string(dom::str(ev, "output").value_or(""));
  }
  std::optional<std::string> tool;
  auto tool_v = dom::get(ev, "toolName");
  if (!tool_v) tool_v = dom::get(ev, "name");
  if (auto t = dom::as_str(tool_v)) tool = std::string(*t);
  // An event of any kind can be flagged through its status or through the look of its text, not
  // just one of kind error.
  const bool is_error = kind == EventKind::error || dom::str(ev, "status") == "error" || triage::looks_like_error(text);

  // The entry is created even if the event is dropped below. A trace holding only an interrupt
  // thus has signals but no events, and a Cursor trace in that state still goes to the fallback.
  TraceAcc& a = acc[std::string(zivid_id)];
  // Counts kept events only, from 1, so a dropped prompt leaves no gap in the numbering.
  const auto seq = static_cast<int64_t>(a.events.size() + 1);
  auto& sig = a.signals;
  std::string summary;
  std::optional<std::string> origin;
  switch (kind) {
    case EventKind::assistant:
    case EventKind::tool_call:
      // What the agent produced counts as output, and what was fed to it counts as input in the
      // next group. Agent activity also shows that the session went on after an interrupt.
      core_model::sat_accumulate(sig.output_text_bytes, static_cast<int64_t>(text.size()));
      sig.last_turn_interrupted = false;
      break;
    case EventKind::tool_result:
    case EventKind::error:
    case EventKind::system:
      core_model::sat_accumulate(sig.input_text_bytes, static_cast<int64_t>(text.size()));
      break;
    case EventKind::user:
      if (core_model::signals::is_user_interrupt_text(text)) {
        // The interrupt is recorded as a signal and not stored as an event. The flag holds until
        // agent output or a kept user message clears it.
        ++sig.interrupt_count;
        sig.last_turn_interrupted = true;
        return;
      }
      if (triage::is_automated_prompt(text)) {
        // Neither stored nor counted in the input bytes, and last_turn_interrupted keeps its
        // value.
        sig.has_automated_prompt = true;
        return;
      }
      // The raw size is added before cleaning, so a prompt that cleans down to nothing still
      // counts as input.
      core_model::sat_accumulate(sig.input_text_bytes, static_cast<int64_t>(text.size()));
      summary = triage::clean_user_text(text, 220);
      if (summary.empty()) return;
      sig.last_turn_interrupted = false;
      origin = "typed";
      break;
  }
  // The first step is given 221, one more than the 220 kept, so that truncate_chars can still tell
  // when the text ran over.
  if (kind != EventKind::user) summary = triage::truncate_chars(unicode::collapse_white_space(text, 221), 220);
  const std::string session_id = std::string(agent_id) + ":" + std::string(zivid_id);
  EventCore e = parsers::detail::make_event(agent_id, kind, seq, 1, ts, std::move(summary),
                                            parsers::detail::RawPlace{db_path_text, 0, event_json.size()});
  // Built on the row id, so reading the same row again gives the same event id. Row 42 of Cursor
  // trace abc becomes "cursor:abc:row42".
  e.event_id = session_id + ":row" + std::to_string(row_id);
  e.session_id = session_id;
  e.tool_name = std::move(tool);
  e.is_error = is_error;
  e.user_origin = std::move(origin);
  e.pointer.external_ref = "traces_db_event:" + std::to_string(row_id);
  a.events.push_back(std::move(e));
}

// The change stamp: traces.db's modification time, mixed with Cursor's
// database's when its metadata can be read.
int64_t change_stamp(const struct stat& traces_meta, const fs::path& vscdb) {
  int64_t stamp = mtime_ns_of(traces_meta);
  // The rotation keeps the two times from cancelling out: equal times combined by a plain XOR
  // would give 0. The result is good for an equality test only, not as a time.
  if (struct stat vs {}; ::stat(vscdb.c_str(), &vs) == 0) {
    stamp ^= static_cast<int64_t>(std::rotl(static_cast<uint64_t>(mtime_ns_of(vs)), 7));
  }
  return stamp;
}

// The events of every trace, in row order.
struct EventScan {
  // Keyed by the trace's id alone, without the agent prefix that session ids carry.
  std::unordered_map<std::string, TraceAcc> by_trace;
  int64_t max_row = 0;
  bool complete = true;  // false when a step failure ended the scan early
};

std::expected<EventScan, IngestError> read_events(sql::Connection& conn, const std::string& db_text) {
  EventScan scan;
  QM_ASSIGN_OR_RETURN_MAP(auto st, conn.prepare(kEventQuery), db_error);
  simdjson::dom::parser parser;
  for (;;) {
    // The result is examined by hand, without the macro, because some failures end the scan and
    // others fail the bridge.
    auto row = st.step();
    if (!row) {
      if (!is_partial_read(row.error().code)) return std::unexpected(db_error(row.error()));
      // The owner holds the file or part of it is damaged: keep what was
      // read; the cursor then makes the next run read it all again.
      std::fprintf(stderr, "Traces bridge read stopped early: %s\n", db_error(row.error()).message().c_str());
      scan.complete = false;
      break;
    }
    if (!*row) break;
    // Taken before the shape check, so a skipped row still raises the maximum.
    if (st.column_type(0) == SQLITE_INTEGER) scan.max_row = std::max(scan.max_row, st.column_int64(0));
    // One row we cannot read costs only that row.
    if (st.column_type(0) != SQLITE_INTEGER || st.column_type(1) != SQLITE_TEXT ||
        st.column_type(2) != SQLITE_TEXT || st.column_type(3) != SQLITE_TEXT)
      continue;
    const int64_t id = st.column_int64(0);
    const std::string zivid(st.column_text(1));
    const std::string agent(st.column_text(2));
    add_event(scan.by_trace, id, zivid, agent, st.column_text(3), db_text, parser);
  }
  return scan;
}

// What Cursor's own data gives a trace that has no events in traces.db.
struct CursorFallback {
  std::string goal;
  bool is_subagent = false;
  // Tells the caller that the events lie in state.vscdb, so the session's path may have to point
  // there.
  bool from_composer = false;
};

// The agent transcript named by the trace, then the composer in state.vscdb.
// Fails only when the composer read fails.
std::expected<CursorFallback, IngestError> cursor_fallback(const BridgeZivid& z, const std::string& session_id,
                                                           bool known_transcript, sql::Connection* cursor_db,
                                                           const std::string& vscdb_text, TraceAcc& a) {
  CursorFallback f;
  if (known_transcript) {
    // A transcript that cannot be read is not an error; the events stay empty and the composer is
    // tried next.
    if (auto r = parsers::cursor::parse_cursor_jsonl_events(z.source_path, session_id, 0); r) {
      a.events = std::move(r->events);
      a.signals = r->signals;
      f.goal = std::move(r->goal);
      f.is_subagent = r->is_subagent;
    }
  }
  // The composer replaces events, signals and goal together. If it finds nothing, what the
  // transcript gave, such as a goal without events, is kept.
  if (a.events.empty() && cursor_db) {
    QM_ASSIGN_OR_RETURN(auto composer, parsers::cursor::read_cursor_composer(*cursor_db, vscdb_text, z.id, session_id));
    if (composer) {
      a.events = std::move(composer->events);
      a.signals = composer->signals;
      f.goal = std::move(composer->goal);
      f.is_subagent = composer->is_subagent;
      f.from_composer = true;
    }
  }
  return f;
}

// The first that says something: the title, the fallback's goal, the
// preview; else the title as it is.
std::string goal_hint_of(const BridgeZivid& z, std::string fallback_goal) {
  // With title "New Chat", no fallback goal and preview "Fix the login", the hint is the preview.
  if (!is_placeholder_title(z.title)) return z.title;
  if (!fallback_goal.empty()) return fallback_goal;
  if (!is_placeholder_title(z.preview)) return z.preview;
  return z.title;
}

}  // namespace

// Compares the whole text: "  New Chat " is a placeholder, "new chat about tests" is not. Empty or
// blank text counts as one.
bool is_placeholder_title(std::string_view text) {
  const std::string t = unicode::to_lower(unicode::trim(text));
  if (t.empty()) return true;
  for (auto p : kPlaceholderTitles) {
    if (t == p) return true;
  }
  return false;
}

// Returns no batch when the file is missing, the stamp is unchanged or there are no traces.
// Otherwise the batch carries a cursor, even if each session was covered already.
std::expected<std::optional<BridgeBatch>, IngestError> ingest_traces_db_bridge(
    const fs::path& home, const fs::path& traces_db, const std::unordered_map<std::string, IngestCursor>& cursors,
    const std::unordered_set<std::string>& covered, bool force, const core_model::signals::AutoPromptRules& rules) {
  using Out = std::optional<BridgeBatch>;
  if (!is_regular(traces_db)) return Out();
  struct stat meta {};
  if (::stat(traces_db.c_str(), &meta) != 0) {
    return std::unexpected(IngestError::io(std::error_code(errno, std::generic_category())));
  }
  const std::string db_text = parsers::path_text(traces_db);
  const fs::path vscdb = home / "Library/Application Support/Cursor/User/globalStorage/state.vscdb";
  // Taken before the databases are read, so a write that moves either modification time during the
  // read makes the next run's stamp differ.
  const int64_t stamp = change_stamp(meta, vscdb);
  // The prefix keeps this cursor apart from one stored under the plain path.
  const std::string key = "bridge:" + db_text;
  if (!force) {
    auto it = cursors.find(key);
    // Both must match: a file put in place of the old one can have the same time but another
    // inode.
    if (it != cursors.end() && it->second.inode == static_cast<uint64_t>(meta.st_ino) && it->second.mtime_ns == stamp)
      return Out();
  }

  sql::Error err;
  auto conn = open_read_only(traces_db, &err);
  if (!conn) return std::unexpected(db_error(err));
  std::optional<sql::Connection> cursor_db;
  // Optional: if it cannot be opened, the bridge goes on and the fallback skips the composer.
  if (is_regular(vscdb)) cursor_db = open_read_only(vscdb, nullptr);

  QM_ASSIGN_OR_RETURN(auto traces, read_traces(*conn));
  // No cursor is returned here, so an empty database is looked at again on the next run.
  if (traces.empty()) return Out();
  QM_ASSIGN_OR_RETURN(EventScan scan, read_events(*conn, db_text));

  BridgeBatch out;
  out.cursor.source_path = key;
  out.cursor.agent_id = "traces-db-bridge";
  // Inode 0 never matches a file, so after a partial read the next run reads again.
  out.cursor.inode = scan.complete ? static_cast<uint64_t>(meta.st_ino) : 0;
  out.cursor.byte_offset = static_cast<uint64_t>(meta.st_size);
  out.cursor.last_rowid = scan.max_row;
  out.cursor.mtime_ns = stamp;
  out.cursor.updated_at_ms = core_model::types::now_ms();
  const std::string vscdb_text = parsers::path_text(vscdb);

  for (auto& z : traces) {
    std::string session_id = z.agent_id + ":" + z.id;
    if (covered.contains(session_id)) continue;
    TraceAcc a;
    if (auto it = scan.by_trace.find(z.id); it != scan.by_trace.end()) {
      // Moved out and erased, so each trace's events are held only once while the batch grows.
      a = std::move(it->second);
      scan.by_trace.erase(it);
    }
    const bool known_transcript = is_known_cursor_transcript(home, z.source_path);
    // A Cursor trace keeps its own path only if that is a known transcript; otherwise traces.db
    // stands as the source. An OpenCode path is taken as given.
    std::string session_path = z.source_path.empty() || (!known_transcript && z.agent_id == "cursor")
                                   ? db_text
                                   : z.source_path;
    CursorFallback fallback;
    if (z.agent_id == "cursor" && a.events.empty()) {
      // A failed composer read ends the whole bridge, so no cursor is returned and this state is
      // not marked as read.
      QM_ASSIGN_OR_RETURN(fallback, cursor_fallback(z, session_id, known_transcript,
                                                    cursor_db ? &*cursor_db : nullptr, vscdb_text, a));
      // A known transcript stays the session's path even when the composer supplied the events.
      if (fallback.from_composer &&
          (z.source_path.empty() || z.source_path.starts_with("global:") || !known_transcript))
        session_path = vscdb_text;
    }
    // session_id, session_path, events and signals are moved away here and must not be read
    // afterwards.
    auto batch = parsers::finalize_session_batch({.session_id = std::move(session_id),
                                                  .agent_id = z.agent_id,
                                                  .source_path = std::move(session_path),
                                                  .directory = z.directory,
                                                  .is_subagent = fallback.is_subagent,
                                                  .events = std::move(a.events),
                                                  .goal_hint = goal_hint_of(z, std::move(fallback.goal)),
                                                  .fallback_time_ms = z.timestamp,
                                                  .cursor = out.cursor,
                                                  .extra = std::move(a.signals)},
                                                 rules);
    out.sessions.push_back(std::move(batch.session));
    for (auto& e : batch.events) out.events.push_back(std::move(e));
    for (auto& s : batch.scores) out.scores.push_back(std::move(s));
  }
  return Out(std::move(out));
}

}  // namespace core_ingest::engine
