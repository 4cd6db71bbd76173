// The ingest batch write, the cursor and re-derivation reads, the stored
// digest document, and reading session rows back.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core_model/tokenize.hpp"
#include "core_store/db/digest.hpp"
#include "core_store/db/sessions.hpp"
#include "db/batch_threads.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

using core_store::db::read_session_digest;
using core_store::db::write_session_digest;

// Fixture for the batch tests: each one gets its own database file with an open store on it.
// write() sends data through the store, get() reads a session back through the store, and q()
// looks at the same file from outside it.
class IngestTest : public ::testing::Test {
 protected:
  // Declaration order matters here: file is built from dir and store is opened on file.
  // Destruction runs the other way, so the store closes before the folder object goes.
  TempDir dir;
  fs::path file = dir / "engine.sqlite3";
  Store store = open_ok(file);

  // Takes sessions first because most tests need only those, and reorders the lists for
  // upsert_ingest_batch, which wants cursors, sessions, events, scores. The ASSERT leaves only
  // this helper: after a failed write the calling test carries on, with the failure recorded.
  void write(const std::vector<ct::SessionRecord>& s, const std::vector<ct::EventCore>& e = {},
             const std::vector<ct::IngestCursor>& c = {}, const std::vector<ct::ScoreRecord>& sc = {}) {
    auto r = store.upsert_ingest_batch(c, s, e, sc);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // The id must already be stored. The result has two layers, an error or a value and then a row
  // or none, and both are unwrapped in the return.
  ct::SessionRecord get(const std::string& id) {
    auto r = store.get_session(id);
    EXPECT_TRUE(r.has_value() && r->has_value()) << (r ? "missing" : r.error().message());
    return **r;
  }
  // Opens a new connection for each query, so it sees only what the store has committed and not
  // what its own handle still holds in a transaction.
  std::string q(const std::string& sql) {
    auto c = raw(file);
    return scalar(c, sql);
  }
};

// Gives nearly every optional field a value that differs from its neighbours, so that two swapped
// columns or one left out of the write or the read show up in the comparison.
TEST_F(IngestTest, BatchReadsBackWhole) {
  ct::SessionRecord s = session("codex:full", 3);
  s.directory = "/work/app";
  s.is_subagent = false;
  s.triage_score = 2.5;
  s.triage_bucket = ct::TriageBucket::high_value;
  s.triage_reasons = {"long", "有错误"};
  s.cluster_id = "billing";
  s.outcome = ct::SessionOutcome::recovered;
  s.digest = ct::SessionDigest{"goal", "sum\tmary", "turn", {{"sig", "fix", 4}, {"sig2", "fix2", std::nullopt}},
                               "label", 2, 3};
  s.real_input_tokens = 11;
  s.real_output_tokens = 12;
  s.real_cache_tokens = 13;
  s.token_source = "usage";
  s.active_duration_secs = 99;
  s.user_interrupt_count = 1;
  s.agent_error_count = 2;
  s.tool_error_count = 3;
  s.verdict_label = "recovered";
  s.verdict_confidence = 0.25;
  s.queued_count = 4;
  s.auto_kind = "exec";
  s.parent_session_id = "codex:parent";

  // The two hex values have their top bit set, which is more than SQLite's signed 64-bit integers
  // can hold as positive numbers. They must come back bit for bit, so neither the write nor the
  // read may clamp or reject them.
  ct::IngestCursor cur{"/logs/a.jsonl", "codex", 0x8000000000000001ull, 0xffffffffffffff00ull, 7, 123456789, 5};
  ct::ScoreRecord score{"sc1", "session", "codex:full", ct::ScoreSource::local_rule, "triage", 0.5, "x", std::nullopt, 9};
  write({s}, {event("codex:full", 1), event("codex:full", 2)}, {cur}, {score});

  ct::SessionRecord back = get("codex:full");
  // Comparing the JSON forms covers all fields that to_json writes in one step and prints both
  // records when they differ.
  EXPECT_EQ(core_model::types::to_json(back), core_model::types::to_json(s));

  auto cursors = store.load_all_cursors();
  ASSERT_TRUE(cursors.has_value());
  ASSERT_EQ(cursors->size(), 1u);
  const auto& c = cursors->at("/logs/a.jsonl");
  EXPECT_EQ(c.inode, cur.inode);
  EXPECT_EQ(c.byte_offset, cur.byte_offset);
  EXPECT_EQ(c.mtime_ns, cur.mtime_ns);
  EXPECT_EQ(c.last_rowid, 7);

  EXPECT_EQ(q("SELECT count(*) FROM events_core WHERE session_id = 'codex:full'"), "2");
  // The stored text is fixed exactly, key order included. The tab in the summary is kept as the
  // two characters \t, and the second fix, which has no event number, has no event_seq key at all
  // rather than a null.
  EXPECT_EQ(q("SELECT digest_json FROM sessions"),
            R"({"goal":"goal","summary":"sum\tmary","key_turning_point":"turn","errors_and_fixes":[{"error_signal":"sig","fix_action":"fix","event_seq":4},{"error_signal":"sig2","fix_action":"fix2"}],"workstream_label":"label","user_corrections":2,"tool_errors":3})");
  EXPECT_EQ(q("SELECT triage_reasons_json FROM sessions"), R"(["long","有错误"])");
  EXPECT_EQ(q("SELECT count(*) FROM scores WHERE id = 'sc1' AND label = 'x' AND note IS NULL"), "1");
  // Ingesting must leave the mined time NULL, since the mining window offers only sessions that
  // are not yet marked.
  EXPECT_EQ(q("SELECT mined_at_ms IS NULL FROM sessions"), "1");
}

// Four empty lists are a valid batch: write() asserts success, and no row appears.
TEST_F(IngestTest, EmptyBatchChangesNothing) {
  write({});
  EXPECT_EQ(q("SELECT count(*) FROM sessions"), "0");
}

TEST_F(IngestTest, FullTextFindsChineseEnglishAndAccentedWords) {
  ct::SessionRecord zh = session("codex:zh");
  zh.clean_goal = "修复 登录 页面";
  ct::SessionRecord en = session("codex:en");
  en.clean_goal = "Refactor the parser";
  ct::SessionRecord fr = session("codex:fr");
  fr.clean_goal = "Menu du café";
  // Gives the digest a goal, a summary and one error with its fix. The searches below find the
  // error and fix words, while the word "ignored" from the goal must stay out of the index.
  fr.digest = ct::SessionDigest{"ignored goal", "summary words", "", {{"segfault", "rebuilt", std::nullopt}}, "", 0, 0};
  write({zh, en, fr});
  // Queries are cut by the same tokenizer as the stored text, as recall does.
  struct Case {
    const char* query;
    const char* hit;
  } cases[] = {
      {"登录", "codex:zh"}, {"parser", "codex:en"}, {"PARSER", "codex:en"}, {"café", "codex:fr"},
      {"CAFÉ", "codex:fr"}, {"cafè", "codex:fr"}, {"segfault", "codex:fr"}, {"rebuilt", "codex:fr"},
  };
  // The hits cover case folding (PARSER, CAFÉ) and accents: cafè with a grave finds the stored
  // café with an acute, because both lose their mark.
  for (const auto& c : cases) {
    // The phrase goes between double quotes in the MATCH text, so FTS5 reads several tokens as one
    // phrase and does not take a word such as AND for an operator. group_concat puts all hits in
    // one string, so an extra hit fails the test as surely as a missing one.
    const std::string phrase = core_model::tokenize::tokenize_for_fts(c.query);
    EXPECT_EQ(q("SELECT group_concat(session_id) FROM sessions_fts WHERE sessions_fts MATCH '\"" + phrase + "\"'"),
              c.hit)
        << c.query << " as " << phrase;
  }
  // The index itself folds diacritics: a stored accented word matches its
  // plain spelling.
  {
    // This part goes round the project's tokenizer on both sides, raw insert and raw query, so
    // only the folding of the index itself can make the match.
    auto conn = raw(file);
    exec(conn, "INSERT INTO sessions_fts(session_id, tokens) VALUES('probe', 'naïve résumé')");
    EXPECT_EQ(scalar(conn, "SELECT session_id FROM sessions_fts WHERE sessions_fts MATCH 'resume AND naive'"),
              "probe");
    // The probe row belongs to no session, so it is taken out again before the later checks.
    exec(conn, "DELETE FROM sessions_fts WHERE session_id = 'probe'");
  }
  // The digest's goal is not searchable.
  EXPECT_EQ(q("SELECT count(*) FROM sessions_fts WHERE sessions_fts MATCH 'ignored'"), "0");

  // Re-delivery rewrites the row; text without words removes it.
  fr.digest.reset();
  // With the digest gone as well, this session has no searchable text left. It is sent twice in
  // one batch to show that the second pass copes with a row the first has already removed.
  fr.clean_goal = "";
  write({fr, fr});
  EXPECT_EQ(q("SELECT count(*) FROM sessions_fts WHERE session_id = 'codex:fr'"), "0");
  en.clean_goal = "Refactor the lexer";
  write({en, en});
  // Sent twice, the session still has one search row; two would read "refactor lexer|refactor
  // lexer". The old word parser is gone, and "the" is not kept as a token.
  EXPECT_EQ(q("SELECT group_concat(tokens, '|') FROM sessions_fts WHERE session_id = 'codex:en'"), "refactor lexer");
}

TEST_F(IngestTest, ReingestKeepsProtectedVerdictsAndKnownValues) {
  // The first delivery stores 2 events and the values that later, poorer deliveries must not wipe
  // out.
  ct::SessionRecord s = session("codex:v", 2);
  s.directory = "/work/app";
  s.cluster_id = "billing";
  s.parent_session_id = "codex:p";
  write({s});

  // A protected verdict is one a human set (unless ongoing), or one a human
  // or the judge set while the session has not grown.
  struct Case {
    // Each case names who set the stored verdict, its label, the event count of the next delivery
    // and whether the verdict survives. The stored count is 2, so 5 means the session has grown
    // and 2 that it has not. For example human/ongoing is kept at 2 but lost at 5, while
    // human/failed is kept at both.
    const char* source;
    const char* label;
    int64_t new_events;
    bool kept;
  } cases[] = {
      {"human", "failed", 5, true},  {"human", "failed", 2, true},  {"human", "ongoing", 2, true},
      {"human", "ongoing", 5, false}, {"llm", "failed", 2, true},    {"llm", "failed", 5, false},
      {"rule", "failed", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + "/" + c.label + "/" + std::to_string(c.new_events));
    auto conn = raw(file);
    // Resets the row before each case, because the round before has overwritten the verdict and
    // the event count. No WHERE is needed: the table holds this one session.
    exec(conn, std::string("UPDATE sessions SET verdict_source = '") + c.source + "', verdict_label = '" + c.label +
                   "', outcome = 'unresolved', verdict_confidence = 0.9, event_count = 2");
    ct::SessionRecord again = session("codex:v", c.new_events);
    // From here the delivery carries a different agent, a zero start, a negative end and no
    // directory. None of these may replace what is stored; the new goal must.
    again.agent_id = "claude";
    again.started_at_ms = 0;
    again.ended_at_ms = -5;
    again.clean_goal = "new goal";
    again.directory = std::nullopt;
    write({again});
    ct::SessionRecord back = get("codex:v");
    // A verdict that is not kept gives way to the one the new delivery carries: smooth, from the
    // rule, with confidence 0. Label, source, outcome and confidence move together, so a row never
    // mixes two verdicts.
    EXPECT_EQ(back.verdict_label, c.kept ? c.label : "smooth");
    EXPECT_EQ(back.verdict_source, c.kept ? c.source : "rule");
    EXPECT_EQ(back.outcome, c.kept ? ct::SessionOutcome::unresolved : ct::SessionOutcome::smooth);
    EXPECT_EQ(back.verdict_confidence, c.kept ? 0.9 : 0.0);
    EXPECT_EQ(back.agent_id, "codex");
    // These are the times of the first delivery; 0 and -5 count as unknown and leave them alone.
    EXPECT_EQ(back.started_at_ms, 1000);
    EXPECT_EQ(back.ended_at_ms, 2000);
    EXPECT_EQ(back.directory, "/work/app");
    EXPECT_EQ(back.cluster_id, "billing");
    EXPECT_EQ(back.parent_session_id, "codex:p");
    EXPECT_EQ(back.clean_goal, "new goal");
    // The event count follows the delivery even when the verdict is kept, so the next check for
    // growth starts from the new count.
    EXPECT_EQ(back.event_count, c.new_events);
  }
  // An empty directory is a value, not an absence.
  ct::SessionRecord empty_dir = session("codex:v");
  empty_dir.directory = "";
  write({empty_dir});
  EXPECT_EQ(get("codex:v").directory, "");
}

TEST_F(IngestTest, EventsAreReplacedPerRedeliveredSession) {
  write({session("codex:a", 2), session("codex:b", 2)},
        {event("codex:a", 1), event("codex:a", 2), event("codex:b", 1), event("codex:b", 2)});
  // a: re-delivered with one event; b: reports 5 events but delivers none.
  write({session("codex:a", 1), session("codex:b", 5)}, {event("codex:a", 3)});
  // The session had events 1 and 2 and now has only 3: the delivered events replace the old set
  // and are not merged with it.
  EXPECT_EQ(q("SELECT group_concat(seq) FROM events_core WHERE session_id = 'codex:a'"), "3");
  // A count of 5 with no events in the batch does not mean that the session is empty, so its two
  // stored events stay.
  EXPECT_EQ(q("SELECT count(*) FROM events_core WHERE session_id = 'codex:b'"), "2");
  // b reports zero events: its stored events go.
  write({session("codex:b", 0)});
  EXPECT_EQ(q("SELECT count(*) FROM events_core WHERE session_id = 'codex:b'"), "0");

  // Same id twice: one row, the later values win, the first owner stays.
  ct::EventCore first = event("codex:a", 7);
  // A copy keeps the event id, so the two records clash on the primary key although they name
  // different sessions.
  ct::EventCore second = first;
  second.session_id = "codex:b";
  second.short_summary = "later";
  // No session rows are sent, so nothing is cleared first and only the clash of ids is at work.
  // Both sessions are stored already, so the foreign key accepts either owner.
  write({}, {first, second});
  EXPECT_EQ(q("SELECT session_id || '/' || short_summary FROM events_core WHERE event_id = '" + first.event_id + "'"),
            "codex:a/later");
}

// Large batches go in as multi-row statements; they must behave exactly as
// row-by-row writes (repeated ids, origins, foreign keys).
TEST_F(IngestTest, LargeBatchesBehaveLikeRowByRow) {
  // Three sessions with 200 events each: index 0 to 199 is big0, 200 to 399 big1 and 400 to 599
  // big2, and within big0 the index equals the sequence number.
  std::vector<ct::EventCore> events;
  for (int s = 0; s < 3; ++s) {
    for (int k = 0; k < 200; ++k) events.push_back(event("codex:big" + std::to_string(s), k, ct::EventKind::user));
  }
  events[10].tool_name = "queued";
  events[20].user_origin = "injected";
  // The copy of event 5 takes the place of event 30, so the 600 entries hold 599 different ids. It
  // also claims another session, which must not move the event.
  ct::EventCore dup = events[5];
  dup.session_id = "codex:big2";
  dup.short_summary = "later";
  events[30] = dup;  // same id again inside the first chunk
  write({session("codex:big0", 200), session("codex:big1", 200), session("codex:big2", 200)}, events);
  EXPECT_EQ(q("SELECT count(*) FROM events_core"), "599");
  // Event 5 comes first and fixes the owner as big0; the copy at index 30 then supplies the
  // summary.
  EXPECT_EQ(q("SELECT session_id || '/' || short_summary FROM events_core WHERE event_id = '" + dup.event_id + "'"),
            "codex:big0/later");
  // The inner query sorts first so that group_concat joins in sequence order: 10 gets its origin
  // from the tool name, 20 has it given, and 21 falls back to the default.
  EXPECT_EQ(q("SELECT group_concat(user_origin) FROM (SELECT user_origin FROM events_core WHERE seq IN (10, 20, 21) "
              "AND session_id = 'codex:big0' ORDER BY seq)"),
            "queued,injected,typed");

  // No session of this name is stored or sent, so this one row breaks the foreign key.
  events.push_back(event("codex:ghost", 1));
  std::swap(events.front(), events.back());  // the bad row inside a chunk
  auto r = store.upsert_ingest_batch({}, {}, events, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "SQLite error: FOREIGN KEY constraint failed");
  // The other 600 rows of the batch were acceptable, yet nothing of it may remain: the count is
  // that of the first write.
  EXPECT_EQ(q("SELECT count(*) FROM events_core"), "599");
}

// An origin that is given wins for user events. Without one, the tool name "queued" gives queued,
// matched exactly in case and blanks, and anything else gives typed. Events of another kind store
// NULL even if an origin was sent.
TEST_F(IngestTest, UserOriginRules) {
  struct Case {
    ct::EventKind kind;
    std::optional<std::string> tool, origin;
    const char* stored;
  } cases[] = {
      {ct::EventKind::user, std::nullopt, "injected", "injected"},
      {ct::EventKind::user, "queued", std::nullopt, "queued"},
      {ct::EventKind::user, "Queued", std::nullopt, "typed"},
      {ct::EventKind::user, "queued ", std::nullopt, "typed"},
      {ct::EventKind::user, std::nullopt, std::nullopt, "typed"},
      {ct::EventKind::assistant, std::nullopt, "typed", "<null>"},
  };
  std::vector<ct::EventCore> events;
  int64_t seq = 0;
  for (const auto& c : cases) {
    ct::EventCore e = event("codex:u", ++seq, c.kind);
    e.tool_name = c.tool;
    e.user_origin = c.origin;
    events.push_back(e);
  }
  // By now seq is 6, the number of events built, so the session reports as many as it delivers.
  write({session("codex:u", seq)}, events);
  auto conn = raw(file);
  auto got = column(conn, "SELECT user_origin FROM events_core ORDER BY seq");
  // Row i is compared with case i, which holds only with equal sizes and rows in sequence order,
  // so a wrong count stops the test before any indexing.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].stored) << i;
}

TEST_F(IngestTest, FailureRollsBackTheWholeBatch) {
  // A cursor holds a byte offset into its log. Kept without its rows, it would mark data as read
  // that was never stored, so it has to go down with the batch.
  ct::IngestCursor cur{"/logs/x", "codex", 1, 2, 0, 3, 4};
  auto r = store.upsert_ingest_batch({cur}, {session("codex:ok")}, {event("codex:missing", 1)}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Sqlite);
  EXPECT_EQ(r.error().message(), "SQLite error: FOREIGN KEY constraint failed");
  // Counts cannot be negative, so a sum of 0 shows that all three tables are empty.
  EXPECT_EQ(q("SELECT (SELECT count(*) FROM sessions) + (SELECT count(*) FROM ingest_cursors) + "
              "(SELECT count(*) FROM sessions_fts)"),
            "0");
  // The handle stays usable.
  write({session("codex:ok")}, {}, {cur});
  EXPECT_EQ(q("SELECT count(*) FROM ingest_cursors"), "1");
}

TEST_F(IngestTest, NonFiniteNumbersAreStoredAsZero) {
  // SQLite turns a bound NaN into NULL, so such values have to be replaced before they are bound.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  ct::SessionRecord s = session("codex:odd");
  s.triage_score = nan;
  s.verdict_confidence = -inf;
  ct::ScoreRecord sc{"s1", "session", "codex:odd", ct::ScoreSource::local_rule, "triage", inf, std::nullopt,
                     std::nullopt, 10};
  ct::IngestCursor cur{"/logs/odd", "codex", 1, 2, 0, 3, 4};
  write({s}, {event("codex:odd", 1)}, {cur}, {sc});
  // Joining with || gives NULL if either side is NULL, so this text shows that both columns hold a
  // real 0.0, not an integer and not NULL.
  EXPECT_EQ(q("SELECT triage_score || '/' || verdict_confidence FROM sessions"), "0.0/0.0");
  EXPECT_EQ(q("SELECT value FROM scores"), "0.0");
  EXPECT_EQ(q("SELECT count(*) FROM ingest_cursors"), "1");
}

// Another connection removes the events' session just as the batch begins:
// the batch must see it and refuse, never store events of no session.
TEST_F(IngestTest, SessionCheckSeesWhatTheTransactionSees) {
  // The session starts out stored and without events, so a check made too early would find it and
  // let the event in.
  write({session("codex:gone", 0)});
  auto other = raw(file);
  // State for the trace callback, which gets it as a plain pointer: the second connection and
  // whether the delete has been done.
  struct Hook {
    sqlite3* other;
    bool fired = false;
  } hook{other.handle()};
  // The statement trace calls back as a statement starts to run. The delete therefore commits
  // after the batch call has begun but before its transaction holds any lock, which hits the gap
  // between an early check and the transaction without a timing race.
  sqlite3_trace_v2(
      store.connection().handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void*, void* x) -> int {
        auto* h = static_cast<Hook*>(ctx);
        // For this event the last argument is the SQL text. The flag keeps later transactions on
        // the handle from deleting again.
        if (!h->fired && std::string_view(static_cast<const char*>(x)).starts_with("BEGIN")) {
          h->fired = true;
          sqlite3_exec(h->other, "DELETE FROM sessions WHERE session_id = 'codex:gone'", nullptr, nullptr, nullptr);
        }
        return 0;
      },
      &hook);
  auto r = store.upsert_ingest_batch({}, {}, {event("codex:gone", 1)}, {});
  // Tracing is switched off before the handle is used again, as the hook is a local variable.
  sqlite3_trace_v2(store.connection().handle(), 0, nullptr, nullptr);
  // Without this check the test could not tell whether the delete had really happened in the gap.
  EXPECT_TRUE(hook.fired);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "SQLite error: FOREIGN KEY constraint failed");
  EXPECT_EQ(q("SELECT count(*) FROM events_core"), "0");
  // Foreign keys are back on for the handle's later work.
  EXPECT_EQ(scalar(store.connection(), "PRAGMA foreign_keys"), "1");
}

TEST(BatchThreads, AnExceptionOnAnyThreadComesBackAsAnError) {
  // The callback runs on several threads at once, so the sum has to be atomic. A total of 1000
  // means that the ranges together are as long as the whole input.
  std::atomic<std::size_t> visited{0};
  auto ok = core_store::db::run_batch_threads(1000, [&](std::size_t from, std::size_t to) { visited += to - from; });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(visited.load(), 1000u);

  const auto main_thread = std::this_thread::get_id();
  // The first round throws only on helper threads, the second on whichever thread runs the
  // callback, the calling one included. An exception that leaves a thread's function ends the
  // process, so the helper has to catch it and hand it over.
  for (bool helpers_only : {true, false}) {
    auto r = core_store::db::run_batch_threads(1000, [&](std::size_t, std::size_t) {
      if (!helpers_only || std::this_thread::get_id() != main_thread) throw std::runtime_error("segmenter broke");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // leave items to the helpers
    });
    // With fewer than two reported cores (0 means unknown) the first round may have run on the
    // calling thread alone, with nothing thrown. The second round still applies.
    if (helpers_only && std::thread::hardware_concurrency() < 2) continue;  // no helper ran
    ASSERT_FALSE(r.has_value()) << helpers_only;
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Invalid);
    EXPECT_EQ(r.error().message(), "preparing the batch failed: segmenter broke");
  }
}

TEST_F(IngestTest, ScoresReplaceById) {
  ct::ScoreRecord a{"s1", "session", "codex:a", ct::ScoreSource::local_rule, "triage", 0.5, std::nullopt, "n", 10};
  write({}, {}, {}, {a});
  a.created_at_ms = 20;
  // A repeated id replaces the whole score: the note is cleared to NULL, shown as "-". Sessions
  // differ here, since a missing directory keeps the stored one. The named session does not exist,
  // which scores allow.
  a.note.reset();
  write({}, {}, {}, {a});
  EXPECT_EQ(q("SELECT created_at_ms || '/' || coalesce(note, '-') FROM scores"), "20/-");
}

TEST_F(IngestTest, StaleQueriesAndSessionList) {
  std::vector<ct::SessionRecord> all;
  // With 6 as the current version, 4 and 5 are stale. The end times are 400, 500, 600 and 700,
  // which the list checks below use as bounds.
  int32_t versions[] = {4, 5, 6, 7};
  for (int32_t v : versions) {
    ct::SessionRecord s = session("codex:v" + std::to_string(v));
    s.source_path = "/p" + std::to_string(v);
    s.derive_version = v;
    s.ended_at_ms = 100 * v;
    all.push_back(s);
  }
  // Shares its source path with version 4, so the stale result, a set of paths, names that path
  // once.
  ct::SessionRecord dup = all[0];
  dup.session_id = "codex:v4b";
  all.push_back(dup);
  ct::SessionRecord bridge = session("cursor:1");
  bridge.agent_id = "cursor";
  bridge.derive_version = 3;
  bridge.ended_at_ms = 0;
  // Already at version 6, so not stale. It keeps the end time that session() gives, which is later
  // than all others here and puts it first in the lists.
  ct::SessionRecord old_codex = session("codex:old");
  old_codex.derive_version = 6;
  ct::SessionRecord sub = session("codex:sub");
  sub.is_subagent = true;
  sub.ended_at_ms = 500;
  // Marked as a subagent by its kind alone, while the one before has only the flag. Either mark
  // must hide a session from the main list.
  ct::SessionRecord sub_kind = session("codex:subkind");
  sub_kind.session_kind = "subagent";
  sub_kind.ended_at_ms = 499;
  all.insert(all.end(), {bridge, old_codex, sub, sub_kind});
  write(all);

  auto stale = store.list_stale_session_paths(6);
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(*stale, (std::unordered_set<std::string>{"/p4", "/p5", bridge.source_path}));
  // Counts only the session of agent cursor; the stale codex sessions show up in the path list
  // alone.
  EXPECT_EQ(*store.count_stale_bridge_sessions(6), 1);

  auto ids = [](const std::vector<ct::SessionRecord>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.session_id);
    return out;
  };
  // The lower bound is inclusive: version 6 ended at exactly 600 and is listed, version 5 at 500
  // is not. The order is newest first.
  auto recent = store.list_all_sessions(600, false);
  ASSERT_TRUE(recent.has_value());
  EXPECT_EQ(ids(*recent), (std::vector<std::string>{"codex:old", "codex:v7", "codex:v6"}));
  // Again inclusive, as the session that ended at 499 is the last one in. Version 4, at 400, falls
  // out.
  auto with_subs = store.list_all_sessions(499, true);
  EXPECT_EQ(ids(*with_subs),
            (std::vector<std::string>{"codex:old", "codex:v7", "codex:v6", "codex:v5", "codex:sub", "codex:subkind"}));
  auto everything = store.list_all_sessions(std::nullopt, false);
  // Nine sessions were written and two are subagents, which leaves 7. The one with end time 0 is
  // still listed, at the very end.
  EXPECT_EQ(everything->size(), 7u);
  EXPECT_EQ(everything->back().session_id, "cursor:1");
}

// Stored rows are read tolerantly where the documents are concerned and
// strictly where the columns are.
TEST_F(IngestTest, SessionRowsReadTolerantlyOrFailClearly) {
  write({session("codex:r")});
  auto conn = raw(file);
  // Each entry is a SET clause and the name of the check to make. The reasons document falls back
  // to an empty list and the digest to none, for a missing summary, a negative count, trailing
  // text or a repeated key. Key order and unknown keys do no harm.
  struct Tolerated {
    const char* set;
    const char* check;
  } tolerated[] = {
      {"triage_reasons_json = '[1]'", "reasons"},
      {"triage_reasons_json = 'nope'", "reasons"},
      {"triage_reasons_json = ' [\"a\"] '", "reason a"},
      {"digest_json = '{\"goal\":\"g\"}'", "no digest"},
      {"digest_json = '{\"goal\":\"g\",\"summary\":\"s\",\"tool_errors\":-1}'", "no digest"},
      {"digest_json = '{\"goal\":\"g\",\"summary\":\"s\"} {}'", "no digest"},
      {"digest_json = '{\"goal\":\"g\",\"summary\":\"s\",\"goal\":\"h\"}'", "no digest"},
      {"digest_json = '{\"summary\":\"s\",\"goal\":\"g\",\"extra\":[1]}'", "digest"},
      {"triage_bucket = 'HIGH_VALUE', outcome = 'partial'", "bucket"},
  };
  for (const auto& c : tolerated) {
    SCOPED_TRACE(c.set);
    exec(conn, std::string("UPDATE sessions SET ") + c.set);
    auto r = store.get_session("codex:r");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const auto& s = **r;
    const std::string check = c.check;
    if (check == "reasons") {
      EXPECT_TRUE(s.triage_reasons.empty());
    }
    if (check == "reason a") {
      EXPECT_EQ(s.triage_reasons, std::vector<std::string>{"a"});
    }
    if (check == "no digest") {
      EXPECT_FALSE(s.digest.has_value());
    }
    if (check == "digest") {
      ASSERT_TRUE(s.digest.has_value());
      EXPECT_EQ(s.digest->summary, "s");
      EXPECT_EQ(s.digest->tool_errors, 0u);
    }
    if (check == "bucket") {
      // Bucket names are matched with their case, so HIGH_VALUE is unknown and reads as noise,
      // while the outcome partial reads as recovered.
      EXPECT_EQ(s.triage_bucket, ct::TriageBucket::noise);
      EXPECT_EQ(s.outcome, ct::SessionOutcome::recovered);
    }
  }

  // Damaged required columns, produced by selecting an expression in place
  // of the column (the schema's constraints would refuse some of them).
  struct Damaged {
    // The message names the column by its place in the select list, so adding or moving a column
    // before it changes these numbers. 4294967296 is 2 to the power 32, one more than 32 bits
    // hold, and the byte ff has the type text but is no valid UTF-8, so a check of the type alone
    // would pass it.
    const char* column;
    const char* expr;
    const char* message;
  } damaged[] = {
      {"derive_version", "4294967296", "invalid column 31 (sessions.derive_version): expected 32-bit integer, found integer"},
      {"clean_goal", "NULL", "invalid column 15 (sessions.clean_goal): expected text, found NULL"},
      {"event_count", "'many'", "invalid column 6 (sessions.event_count): expected integer, found text"},
      {"clean_goal", "CAST(x'ff' AS TEXT)", "invalid column 15 (sessions.clean_goal): expected UTF-8 text, found text"},
      {"triage_score", "x'00'", "invalid column 11 (sessions.triage_score): expected real, found blob"},
  };
  for (const auto& c : damaged) {
    std::string cols = core_store::db::kSessionColumns;
    const std::string name = c.column;
    // The leading blank and the comma make sure that the whole name matches, not the tail of a
    // longer one. The replacement starts one place later, to keep the blank. This works for any
    // column but the first and the last.
    auto pos = cols.find(" " + name + ",");
    ASSERT_NE(pos, std::string::npos);
    cols.replace(pos + 1, name.size(), std::string(c.expr) + " AS " + name);
    auto st = conn.prepare("SELECT " + cols + " FROM sessions");
    ASSERT_TRUE(st.has_value()) << st.error().message;
    ASSERT_TRUE(*st->step());
    auto r = core_store::db::session_from_row(*st);
    ASSERT_FALSE(r.has_value()) << c.expr;
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Sqlite);
    EXPECT_EQ(r.error().message(), std::string("SQLite error: ") + c.message);
  }
}

TEST(SessionDigestDocument, WritesAllKeysAndReadsOptionalOnesAsDefaults) {
  EXPECT_EQ(write_session_digest({}),
            R"({"goal":"","summary":"","key_turning_point":"","errors_and_fixes":[],"workstream_label":"","user_corrections":0,"tool_errors":0})");
  // Picks the edges: a real control character, quotes and a backslash, event numbers 0 and -3, and
  // the largest unsigned 32-bit count.
  ct::SessionDigest d{"目标\u0001", "a\"b\\c", "", {{"e", "f", 0}, {"g", "h", -3}}, "", 4294967295u, 0};
  const std::string text = write_session_digest(d);
  EXPECT_NE(text.find(R"("goal":"目标\u0001")"), std::string::npos);
  // An event number of 0 is a value and gets its key; only an absent one is left out.
  EXPECT_NE(text.find(R"({"error_signal":"e","fix_action":"f","event_seq":0})"), std::string::npos);
  auto back = read_session_digest(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(core_model::types::to_json(*back), core_model::types::to_json(d));

  // Only goal and summary are required, in either order and with blanks around the document. The
  // other five keys take their defaults.
  auto minimal = read_session_digest(R"( {"summary":"s","goal":"g"} )");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message;
  EXPECT_TRUE(minimal->errors_and_fixes.empty());
  EXPECT_EQ(minimal->user_corrections, 0u);
  // In turn: no summary, a count one above the 32-bit limit, a fraction, an error without its fix,
  // a number as goal, and an array instead of an object.
  for (const char* bad : {R"({"goal":"g"})", R"({"goal":"g","summary":"s","user_corrections":4294967296})",
                          R"({"goal":"g","summary":"s","user_corrections":1.5})",
                          R"({"goal":"g","summary":"s","errors_and_fixes":[{"error_signal":"e"}]})",
                          R"({"goal":1,"summary":"s"})", R"(["g","s"])"}) {
    EXPECT_FALSE(read_session_digest(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace store_test
