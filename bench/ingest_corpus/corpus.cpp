// The corpus plan (which agent, where, how big) and the files and databases.
#include "corpus.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "text.hpp"
#include "writers.hpp"

namespace ingest_corpus {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr int64_t kBaseMs = 1'780'272'000'000;  // 2026-06-01T00:00:00Z
constexpr int kProjects = 40;

enum class Kind { Claude, Codex, Cursor, Antigravity, Grok, WorkBuddy };

// Share of the sources each agent gets, roughly how people mix them.
struct KindShare {
  Kind kind;
  double share;
};
// The shares add up to 1. generate_corpus walks them in this order, so reordering the entries
// changes which agent a given seed assigns to a source.
constexpr KindShare kShares[] = {{Kind::Claude, 0.34},      {Kind::Codex, 0.30}, {Kind::Cursor, 0.10},
                                 {Kind::Antigravity, 0.08}, {Kind::Grok, 0.09},  {Kind::WorkBuddy, 0.09}};

struct Planned {
  Kind kind;
  std::size_t bytes;
};

// Derives a separate seed for each source from the corpus seed and its index, so a source's
// content does not depend on which thread writes it or when. The plan and the two database
// builders pass constants of their own in place of an index.
uint64_t mix(uint64_t seed, uint64_t i) {
  Rng r(seed * 0x100000001B3ULL ^ (i + 0x51ED27ULL));
  return r.next();
}

std::string project_name(uint64_t k) { return "demo" + std::to_string(k); }

// Failure is reported through the return value and err. A folder that could not be created shows
// up as a failed fopen.
bool write_file(const fs::path& p, const std::string& data, std::string& err) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);  // a race with another thread's create is harmless
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (f == nullptr) {
    err = "cannot create " + p.native();
    return false;
  }
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose flushes the buffered tail, so a full disk may show up only here; its result counts as
  // much as that of fwrite.
  if (std::fclose(f) != 0 || !ok) {
    err = "cannot write " + p.native();
    return false;
  }
  return true;
}

// Writes one planned source (and maybe a sub-agent transcript); returns bytes written.
uint64_t write_source(const CorpusOptions& opt, uint64_t index, const Planned& plan, std::string& buf,
                      std::atomic<uint64_t>& subagents, std::string& err) {
  // The random choices for this source come from this generator in sequence. Adding, removing or
  // moving a draw changes what follows it in the file for the same seed.
  SessionCtx s{Rng(mix(opt.seed, index)), {}, {}, 0, plan.bytes, false, false};
  const uint64_t project = s.rng.below(kProjects);
  s.cwd = "/home/u/projects/" + project_name(project);
  // Start times are spread over the 180 days after kBaseMs; 180 days are 15,552,000,000 ms, hence
  // the 64-bit arithmetic.
  s.time_ms = kBaseMs + static_cast<int64_t>(s.rng.below(180ULL * 86'400'000ULL));
  s.session_id = uuid(s.rng);
  const fs::path& home = opt.out;
  // The buffer belongs to the calling worker and still holds its previous source; clearing it
  // keeps the capacity for reuse.
  buf.clear();
  uint64_t written = 0;
  fs::path path;
  switch (plan.kind) {
    case Kind::Claude: {
      const fs::path dir = home / ".claude/projects" / ("-home-u-projects-" + project_name(project));
      path = dir / (s.session_id + ".jsonl");
      // A sub-agent takes a fifth of the session's bytes.
      const bool with_subagent = s.rng.chance(0.04);
      s.metadata_only = s.rng.chance(0.01);
      if (s.metadata_only) s.target = 4096;
      if (with_subagent) s.target -= plan.bytes / 5;
      write_claude(s, buf);
      if (with_subagent) {
        // The sub-agent shares the parent's session id, folder and clock but gets its own
        // generator, seeded by one draw from the parent's. The added 1 keeps its target above zero
        // when plan.bytes is under 5.
        SessionCtx sub{Rng(s.rng.next()), s.session_id, s.cwd, s.time_ms, plan.bytes / 5 + 1, true, false};
        std::string sub_buf;
        write_claude(sub, sub_buf);
        if (!write_file(dir / s.session_id / "subagents" / ("agent-a" + hex(s.rng, 16) + ".jsonl"), sub_buf, err))
          return 0;
        written += sub_buf.size();
        ++subagents;
      }
      break;
    }
    case Kind::Codex: {
      const std::string t = iso_time(s.time_ms);  // 2026-06-01T00:00:00.000Z
      // Cuts the ISO time into a file-name stamp with dashes for colons: 2026-06-01T09:30:15.000Z
      // becomes 2026-06-01T09-30-15. The offsets rely on iso_time's fixed-width form.
      const std::string stamp = t.substr(0, 10) + "T" + t.substr(11, 2) + "-" + t.substr(14, 2) + "-" + t.substr(17, 2);
      const std::string name = "rollout-" + stamp + "-" + s.session_id + ".jsonl";
      // About one rollout in ten goes straight into the archive folder; the others are filed by
      // date, so a session of 2026-06-01 lands in sessions/2026/06/01.
      path = s.rng.chance(0.1) ? home / ".codex/archived_sessions" / name
                               : home / ".codex/sessions" / t.substr(0, 4) / t.substr(5, 2) / t.substr(8, 2) / name;
      s.sidechain = s.rng.chance(0.03);
      write_codex(s, buf);
      break;
    }
    case Kind::Cursor:
      path = home / ".cursor/projects" / ("home-u-projects-" + project_name(project)) / "agent-transcripts" /
             (s.session_id + ".jsonl");
      write_cursor(s, buf);
      break;
    case Kind::Antigravity:
      path = home / ".gemini/antigravity/brain" / s.session_id / ".system_generated/logs/transcript.jsonl";
      write_antigravity(s, buf);
      break;
    case Kind::Grok: {
      const fs::path dir = home / ".grok/sessions" / ("%2Fhome%2Fu%2Fprojects%2F" + project_name(project)) / s.session_id;
      // Kept before write_grok runs, because summary.json needs both the start time and the time
      // the session has reached once its chat is written.
      const int64_t started = s.time_ms;
      path = dir / "chat_history.jsonl";
      write_grok(s, buf);
      std::string summary = "{\"session_summary\":{\"title\":";
      append_json(summary, prompt_text(s.rng).substr(0, 60));
      summary += "},\"created_at\":\"" + iso_time(started) + "\",\"updated_at\":\"" + iso_time(s.time_ms) + "\",\"info\":{\"cwd\":";
      append_json(summary, s.cwd);
      summary += "}}\n";
      const std::string signals = "{\"turnCount\":" + std::to_string(s.rng.between(1, 30)) +
                                  ",\"errorCount\":" + std::to_string(s.rng.below(3)) +
                                  ",\"toolFailureCount\":" + std::to_string(s.rng.below(4)) +
                                  ",\"cancellationCount\":" + std::to_string(s.rng.below(2)) +
                                  ",\"regenerationCount\":" + std::to_string(s.rng.below(2)) +
                                  ",\"hasReverted\":" + (s.rng.chance(0.1) ? "true" : "false") + "}\n";
      // Grok sessions are a folder of three files. The two small ones are written here and counted
      // in written; the chat history goes through the common write at the end.
      if (!write_file(dir / "summary.json", summary, err) || !write_file(dir / "signals.json", signals, err)) return 0;
      written += summary.size() + signals.size();
      break;
    }
    case Kind::WorkBuddy:
      path = home / ".workbuddy/projects" / ("home-u-projects-" + project_name(project)) / (s.session_id + ".jsonl");
      write_workbuddy(s, buf);
      break;
  }
  // Zero is the failure signal generate_corpus tests for, with the reason in err.
  if (!write_file(path, buf, err)) return 0;
  return written + buf.size();
}

// RAII over one sqlite3 handle for the database builders.
struct Db {
  // Opens a new database at the path, deleting an old file there first. The constructor reports
  // failure through err, so callers check it before they run any SQL. The handle is closed by the
  // destructor, so an object must not be copied: both copies would close the same handle.
  sqlite3* db = nullptr;
  std::string err;
  explicit Db(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    fs::remove(p, ec);
    if (sqlite3_open(p.c_str(), &db) != SQLITE_OK) err = "cannot open " + p.native();
  }
  ~Db() { sqlite3_close(db); }
  bool exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      // The message is allocated by SQLite, so it is copied into err before being handed back to
      // sqlite3_free.
      err = msg ? msg : "sqlite error";
      sqlite3_free(msg);
      return false;
    }
    return true;
  }
  // Returns null when the SQL does not compile, with the reason in err. The caller owns the
  // statement and has to finalize it.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) err = sqlite3_errmsg(db);
    return st;
  }
};

// Binds and steps one row; texts and integers only.
struct Row {
  // SQLite numbers parameters from 1 and each bind call moves on by one, so the chained calls must
  // follow the order of the placeholders in the SQL. A null value still needs its null() call, or
  // the later values shift by one.
  sqlite3_stmt* st;
  int i = 1;
  Row& text(const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once. Callers pass temporaries, and the
    // session row in write_opencode is bound over several statements, so those strings are gone
    // before done() runs.
    sqlite3_bind_text(st, i++, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Row& integer(int64_t v) {
    sqlite3_bind_int64(st, i++, v);
    return *this;
  }
  Row& null() {
    sqlite3_bind_null(st, i++);
    return *this;
  }
  bool done() {
    // The step result is saved before the reset, which readies the statement for the next row. An
    // insert that worked yields SQLITE_DONE; a constraint error or a full disk yields another code
    // and so false.
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return rc == SQLITE_DONE;
  }
};

// OpenCode's database: top-level, archived and child sessions with user and
// assistant messages, and text, reasoning and tool parts.
bool write_opencode(const CorpusOptions& opt, uint64_t sessions, std::size_t budget, std::string& err) {
  Db d(opt.out / ".local/share/opencode/opencode.db");
  if (!d.err.empty()) return err = d.err, false;
  // The closing BEGIN leaves one transaction open for the inserts below, up to the COMMIT at the
  // end. Without it each insert would be a transaction of its own, which is far slower.
  if (!d.exec("PRAGMA journal_mode=WAL;"
              "CREATE TABLE session_v2(id TEXT PRIMARY KEY, project_id TEXT, parent_id TEXT, slug TEXT, directory TEXT,"
              " title TEXT, version TEXT, time_created INTEGER, time_updated INTEGER, time_archived INTEGER);"
              "CREATE TABLE session_message(id TEXT PRIMARY KEY, session_id TEXT, seq INTEGER, time_created INTEGER,"
              " type TEXT, data TEXT);"
              "CREATE TABLE session_part(id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, type TEXT,"
              " ordinal INTEGER, data TEXT);"
              "CREATE INDEX session_message_session ON session_message(session_id, seq);"
              "CREATE INDEX session_part_message ON session_part(message_id, ordinal);"
              "BEGIN"))
    return err = d.err, false;
  sqlite3_stmt* ss = d.prepare("INSERT INTO session_v2 VALUES(?1,?2,?3,?4,?5,?6,'1.19.5',?7,?8,?9)");
  sqlite3_stmt* ms = d.prepare("INSERT INTO session_message VALUES(?1,?2,?3,?4,?5,?6)");
  sqlite3_stmt* ps = d.prepare("INSERT INTO session_part VALUES(?1,?2,?3,?4,?5,?6)");
  if (!ss || !ms || !ps) return err = d.err, false;
  Rng r(mix(opt.seed, 0xC0DEULL));
  // Bytes wanted per session. The divisor is guarded against zero, and the added 1 gives a session
  // at least one turn even on an empty budget: 1000 bytes over 10 sessions give 101.
  const std::size_t per = budget / (sessions ? sessions : 1) + 1;
  std::string last_top;
  bool ok = true;
  for (uint64_t i = 0; i < sessions && ok; ++i) {
    const std::string id = "ses_" + hex(r, 26);
    const std::string dir = "/home/u/projects/" + project_name(r.below(kProjects));
    int64_t t = kBaseMs + static_cast<int64_t>(r.below(180ULL * 86'400'000ULL));
    const int64_t created = t;
    // The first session cannot be a child, as there is no parent yet. Later children attach to the
    // latest top-level session and are not archived.
    const bool child = !last_top.empty() && r.chance(0.08);
    const bool archived = !child && r.chance(0.05);
    std::size_t size = 0;
    int64_t seq = 0;
    // One pass writes a user message, the assistant's answer and its parts. The size is tested
    // between passes, so a session overshoots its share by up to one turn.
    while (size < per && ok) {
      t += static_cast<int64_t>(r.between(20'000, 600'000));
      const std::string um = "msg_" + hex(r, 26);
      std::string udata = "{\"role\":\"user\",\"text\":";
      append_json(udata, prompt_text(r));
      udata += ",\"time\":{\"created\":" + std::to_string(t) + "}}";
      ok = Row{ms}.text(um).text(id).integer(seq++).integer(t).text("user").text(udata).done();
      size += udata.size();
      const std::string am = "msg_" + hex(r, 26);
      t += static_cast<int64_t>(r.between(1000, 60'000));
      // parentID ties the answer to the user message just written. The parts below hang on this
      // assistant message; the user's text sits in its own message row.
      const std::string adata = "{\"role\":\"assistant\",\"parentID\":\"" + um +
                                "\",\"modelID\":\"qwen3-coder\",\"providerID\":\"local\",\"finish\":\"stop\","
                                "\"tokens\":{\"input\":" + std::to_string(r.between(1000, 40000)) +
                                ",\"output\":" + std::to_string(r.between(10, 2000)) +
                                ",\"reasoning\":0,\"cache\":{\"read\":" + std::to_string(r.between(0, 30000)) +
                                ",\"write\":0}},\"cost\":0,\"time\":{\"created\":" + std::to_string(t) + "}}";
      ok = ok && Row{ms}.text(am).text(id).integer(seq++).integer(t).text("assistant").text(adata).done();
      // Orders the parts of one answer: reasoning if drawn, then the tool calls, then the closing
      // text. With reasoning and one tool call the text gets ordinal 2.
      int64_t ordinal = 0;
      if (r.chance(0.5)) {
        std::string pd = "{\"type\":\"reasoning\",\"text\":";
        append_json(pd, prose(r, r.between(100, 1200)));
        pd += "}";
        ok = ok && Row{ps}.text("prt_" + hex(r, 26)).text(am).text(id).text("reasoning").integer(ordinal++).text(pd).done();
        size += pd.size();
      }
      for (int k = 0, n = static_cast<int>(r.below(3)); k < n && ok; ++k) {
        std::string pd = "{\"type\":\"tool\",\"tool\":\"bash\",\"callID\":\"call_" + hex(r, 16) +
                         "\",\"state\":{\"status\":\"completed\",\"input\":{\"command\":";
        append_json(pd, command_line(r));
        pd += "},\"output\":";
        append_json(pd, command_output(r, output_size(r)));
        pd += "}}";
        // No need to and with the old ok here, because the loop condition has already tested it.
        ok = Row{ps}.text("prt_" + hex(r, 26)).text(am).text(id).text("tool").integer(ordinal++).text(pd).done();
        size += pd.size();
      }
      std::string pd = "{\"type\":\"text\",\"text\":";
      append_json(pd, prose(r, r.between(100, 2500)));
      pd += "}";
      ok = ok && Row{ps}.text("prt_" + hex(r, 26)).text(am).text(id).text("text").integer(ordinal++).text(pd).done();
      size += pd.size();
    }
    // The session row goes in after its messages because its update and archive times are the
    // clock value reached by the last one. The tables declare no foreign keys, so this order is
    // accepted.
    Row row{ss};
    row.text(id).text("proj_" + hex(r, 12));
    child ? row.text(last_top) : row.null();
    row.text("session-" + std::to_string(i)).text(dir).text("Session " + std::to_string(i));
    row.integer(created).integer(t);
    archived ? row.integer(t) : row.null();
    ok = ok && row.done();
    // Children are not remembered as parents, so nesting stays one level deep.
    if (!child) last_top = id;
  }
  // The statements have to be finalized before d is destroyed, since sqlite3_close refuses to
  // close a handle with open statements.
  sqlite3_finalize(ss);
  sqlite3_finalize(ms);
  sqlite3_finalize(ps);
  // The checkpoint must follow the COMMIT: it moves the log's content into opencode.db and empties
  // the log file. If a row failed, the COMMIT is skipped and closing the handle rolls the
  // transaction back.
  if (!ok || !d.exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);")) return err = "opencode.db: " + d.err, false;
  return true;
}

// Cursor composers in state.vscdb, listed as traces in the traces database.
bool write_cursor_composers(const CorpusOptions& opt, uint64_t composers, std::size_t budget, std::string& err) {
  const fs::path support = opt.out / "Library/Application Support";
  Db v(support / "Cursor/User/globalStorage/state.vscdb");
  Db t(support / "traces/traces.db");
  // At this point an empty err means the database opened, so joining the two strings reports
  // whichever one failed.
  if (!v.err.empty() || !t.err.empty()) return err = v.err + t.err, false;
  if (!v.exec("CREATE TABLE ItemTable(key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
              "CREATE TABLE cursorDiskKV(key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
              "CREATE TABLE composerHeaders(composerId TEXT PRIMARY KEY, isSubagent INTEGER);"
              "BEGIN") ||
      !t.exec("CREATE TABLE traces(id TEXT PRIMARY KEY, agent_id TEXT, title TEXT, preview TEXT, timestamp INTEGER,"
              " directory TEXT, source_path TEXT);"
              "CREATE TABLE events(id INTEGER PRIMARY KEY, zivid_id TEXT, event_json TEXT);"
              "BEGIN"))
    return err = v.err + t.err, false;
  sqlite3_stmt* kv = v.prepare("INSERT INTO cursorDiskKV VALUES(?1,?2)");
  sqlite3_stmt* hd = v.prepare("INSERT INTO composerHeaders VALUES(?1,?2)");
  sqlite3_stmt* tr = t.prepare("INSERT INTO traces VALUES(?1,'cursor',?2,?3,?4,?5,?6)");
  if (!kv || !hd || !tr) return err = v.err + t.err, false;
  Rng r(mix(opt.seed, 0xC505ULL));
  const std::size_t per = budget / (composers ? composers : 1) + 1;
  bool ok = true;
  for (uint64_t i = 0; i < composers && ok; ++i) {
    const std::string cid = uuid(r);
    int64_t ms = kBaseMs + static_cast<int64_t>(r.below(180ULL * 86'400'000ULL));
    const int64_t created = ms;
    std::string headers, first;
    std::size_t size = 0;
    while (size < per && ok) {
      // Type 1 is the user's bubble and type 2 the answer, which also carries token counts and
      // perhaps a tool call. Both are written before the size is tested again, so a conversation
      // does not end on an unanswered prompt.
      for (int type : {1, 2}) {
        ms += static_cast<int64_t>(r.between(1000, 300'000));
        const std::string bid = uuid(r);
        std::string text = type == 1 ? prompt_text(r) : prose(r, r.between(100, 2500));
        // Taken from the opening prompt alone, and used later as the trace's preview.
        if (first.empty()) first = text.substr(0, 80);
        std::string b = "{\"_v\":3,\"type\":" + std::to_string(type) + ",\"bubbleId\":\"" + bid + "\",\"text\":";
        append_json(b, text);
        b += ",\"createdAt\":\"" + iso_time(ms) + "\"";
        if (type == 2) {
          b += ",\"tokenCount\":{\"inputTokens\":" + std::to_string(r.between(1000, 40000)) +
               ",\"outputTokens\":" + std::to_string(r.between(10, 2000)) + "}";
          if (r.chance(0.6)) {
            // rawArgs is JSON held inside a JSON string, so the command is escaped twice: once
            // into args, then args as a whole into the bubble.
            std::string args = "{\"command\":";
            append_json(args, command_line(r));
            args += "}";
            b += ",\"toolFormerData\":{\"name\":\"run_terminal_cmd\",\"rawArgs\":";
            append_json(b, args);
            const bool failed = r.chance(0.08);
            b += ",\"status\":\"";
            b += failed ? "error" : "completed";
            b += "\",\"result\":";
            append_json(b, failed ? error_output(r) : command_output(r, output_size(r)));
            b += "}";
          }
        }
        b += "}";
        ok = ok && Row{kv}.text("bubbleId:" + cid + ":" + bid).text(b).done();
        if (!headers.empty()) headers += ",";
        // The headers list the bubbles in conversation order. The rows in cursorDiskKV carry no
        // sequence number, so this list is what records the order.
        headers += "{\"bubbleId\":\"" + bid + "\",\"type\":" + std::to_string(type) + "}";
        size += b.size();
      }
    }
    // Built after the loop because it needs the complete header list and the time of the last
    // bubble.
    const std::string doc = "{\"_v\":10,\"composerId\":\"" + cid + "\",\"name\":\"Composer " + std::to_string(i) +
                            "\",\"createdAt\":" + std::to_string(created) + ",\"lastUpdatedAt\":" +
                            std::to_string(ms) + ",\"fullConversationHeadersOnly\":[" + headers + "]}";
    const bool sub = r.chance(0.05);
    ok = ok && Row{kv}.text("composerData:" + cid).text(doc).done();
    ok = ok && Row{hd}.text(cid).integer(sub ? 1 : 0).done();
    // The composer id is the trace's key and also ends its source_path, which links the row in
    // traces.db to the composer in state.vscdb.
    ok = ok && Row{tr}.text(cid).text("Composer " + std::to_string(i)).text(first).integer(created)
                   .text("/home/u/projects/" + project_name(r.below(kProjects))).text("global:" + cid).done();
  }
  sqlite3_finalize(kv);
  sqlite3_finalize(hd);
  sqlite3_finalize(tr);
  // These are two separate commits, so if the second fails the first database is already
  // committed; the caller is told of the failure either way.
  if (!ok || !v.exec("COMMIT") || !t.exec("COMMIT")) return err = "cursor databases: " + v.err + t.err, false;
  return true;
}

uint64_t tree_bytes(const fs::path& p) {
  std::error_code ec;
  uint64_t n = 0;
  for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  }
  return n;
}

}  // namespace

// Plans sizes and agents on the calling thread, has a pool of workers write the session files,
// then builds the OpenCode and Cursor databases one after the other. An existing output folder is
// accepted only if empty. An error leaves the partial output in place, so the caller has to clear
// it before trying again.
std::expected<CorpusSummary, std::string> generate_corpus(const CorpusOptions& opt) {
  if (opt.files == 0 || opt.size_mb == 0) return std::unexpected("size and file count must be positive");
  std::error_code ec;
  if (fs::exists(opt.out, ec) && !fs::is_empty(opt.out, ec)) {
    return std::unexpected("output folder is not empty: " + opt.out.native());
  }
  fs::create_directories(opt.out, ec);
  if (ec) return std::unexpected("cannot create " + opt.out.native() + ": " + ec.message());

  const uint64_t total = opt.size_mb * kMiB;
  // The databases take 2% and 1% of the total and the session files get the rest. For 1024 MiB
  // that is 21,474,836 and 10,737,418 bytes, leaving 1,041,529,570.
  const std::size_t opencode_budget = total / 50, cursor_budget = total / 100;
  const uint64_t file_budget = total - opencode_budget - cursor_budget;

  // Long-tailed sizes (log-normal), scaled to the budget; kinds by share.
  Rng plan_rng(mix(opt.seed, ~0ULL));
  std::vector<Planned> plan(opt.files);
  std::vector<double> weight(opt.files);
  double sum = 0;
  for (uint64_t i = 0; i < opt.files; ++i) {
    // The tiny offset keeps the logarithm below away from zero, which would give an infinite
    // weight and spoil the sum.
    const double u1 = plan_rng.unit() + 1e-12, u2 = plan_rng.unit();
    const double normal = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    // A normal value of 0 gives weight 1, a value of 2 about 9 and a value of -2 about 0.11, so a
    // few sources come out far larger than the rest.
    weight[i] = std::exp(1.1 * normal);
    sum += weight[i];
    // Walks the shares, taking each off the draw: 0.50 is not below 0.34, leaves 0.16, and that is
    // below 0.30, so the source is Codex. If rounding lets a draw near 1 pass the whole table, the
    // kind set beforehand stands.
    double pick = plan_rng.unit();
    plan[i].kind = kShares[0].kind;
    for (const auto& s : kShares) {
      if (pick < s.share) {
        plan[i].kind = s.kind;
        break;
      }
      pick -= s.share;
    }
  }
  for (uint64_t i = 0; i < opt.files; ++i) {
    // Scales the weights to the budget: weights 1 and 3 with a budget of 1000 give 250 and 750
    // bytes. These are targets for the writers, not exact file sizes.
    plan[i].bytes = static_cast<std::size_t>(static_cast<double>(file_budget) * weight[i] / sum);
  }

  std::atomic<uint64_t> next{0}, subagents{0};
  std::mutex err_mutex;
  std::string first_error;
  const unsigned threads = opt.threads ? opt.threads : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::string buf, err;
      // The atomic increment hands an index to a single worker, so sources are shared out without
      // a lock and a slow large one does not hold up the others.
      for (uint64_t i; (i = next++) < opt.files;) {
        buf.reserve(plan[i].bytes + 256 * 1024);
        if (write_source(opt, i, plan[i], buf, subagents, err) == 0) {
          std::lock_guard lock(err_mutex);
          if (first_error.empty()) first_error = err;
          // Moves the counter to the end so that no worker takes a new source; those already
          // writing finish theirs. Just the first error is kept.
          next = opt.files;
        }
        // Gives back the memory after a very large source, which clear() would not do. Otherwise
        // each worker could hold on to the largest buffer it had needed.
        if (buf.capacity() > 64 * kMiB) std::string().swap(buf);
      }
    });
  }
  // After the joins no worker is left to touch first_error, so it can be read without the mutex.
  for (auto& t : pool) t.join();
  if (!first_error.empty()) return std::unexpected(first_error);

  CorpusSummary out;
  out.sources = opt.files;
  out.subagent_files = subagents;
  // The minimum keeps the database useful in small corpora: 100 files would give 1 session and get
  // 5, while 10,000 files give 100.
  out.opencode_sessions = std::max<uint64_t>(5, opt.files / 100);
  out.cursor_composers = std::max<uint64_t>(3, opt.files / 200);
  std::string err;
  if (!write_opencode(opt, out.opencode_sessions, opencode_budget, err)) return std::unexpected(err);
  if (!write_cursor_composers(opt, out.cursor_composers, cursor_budget, err)) return std::unexpected(err);
  // Measured once both builders have returned and closed their databases, so the figure is the
  // size on disk, databases included, rather than the planned size.
  out.bytes = tree_bytes(opt.out);
  return out;
}

}  // namespace ingest_corpus
