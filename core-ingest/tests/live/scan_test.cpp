// The live source scan over a fixture home whose logs are real agent logs
// with their times moved next to a fixed clock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "core_ingest/live/scan.hpp"
#include "live/fixture.hpp"

namespace lv = core_ingest::live;
using namespace live_test;
using St = lv::ObservationStatus;

namespace {

// The recorded logs stay untouched as sources: the tests copy them into a home of their own with
// copy_moved. The stem of this file name is also the session id, which is why CLAUDE_ID repeats
// it.
const fs::path CLAUDE_REAL = ingest_test::testdata() /
                             "agents/claude-code/home/.claude/projects/-home-alice-projects-invoice-tool/"
                             "7ef6e166-c430-4a04-837d-f88108a23ba7.jsonl";
const fs::path CODEX_REAL = ingest_test::testdata() /
                            "agents/codex/home/.codex/sessions/2026/12/21/"
                            "rollout-2026-12-21T22-15-59-01a29aad-027b-7240-a9e6-dc0df669d072.jsonl";
const fs::path AG_REAL = ingest_test::testdata() /
                         "public/ccrider/pkg/antigravitysessions/testdata/basic/brain/"
                         "11111111-2222-3333-4444-555555555555/.system_generated/logs/transcript.jsonl";

constexpr std::string_view CLAUDE_ID = "7ef6e166-c430-4a04-837d-f88108a23ba7";
// A key is the agent's name, a colon and the session id. Observations are stored under it and
// message_source takes the same string.
const std::string CLAUDE_KEY = "claude:7ef6e166-c430-4a04-837d-f88108a23ba7";
const std::string CODEX_KEY = "codex:01a29aad-027b-7240-a9e6-dc0df669d072";
const std::string AG_KEY = "antigravity:11111111-2222-3333-4444-555555555555";
const std::string OC_KEY = "opencode:ses_live1";

// Members are initialised in the order they are declared: path needs dir, and the three log paths
// need path. Reordering them would read a member before it is set.
struct Home {
  TempDir dir;
  fs::path path = dir.path();
  fs::path claude = path / ".claude/projects/-home-alice-projects-invoice-tool" / (std::string(CLAUDE_ID) + ".jsonl");
  fs::path codex = path / ".codex/sessions/2026/12/21" / CODEX_REAL.filename();
  fs::path ag = path / ".gemini/antigravity/brain/11111111-2222-3333-4444-555555555555/.system_generated/logs/"
                       "transcript.jsonl";

  // The four agents, each last written shortly before NOW.
  void fill() {
    // The last argument is where the end of the log lands on the fixed clock: the copy ends at NOW
    // - 60000, and the first test expects exactly that as the status time.
    copy_moved(CLAUDE_REAL, claude, NOW - 60000);
    copy_moved(CODEX_REAL, codex, NOW - 120000);
    copy_moved(AG_REAL, ag, NOW - 30000);
    // The schema has to be there before opencode() runs, since that helper only inserts rows.
    sql_exec(opencode_db(path), kSessionV2);
    // Busy at NOW - 10000 is later than idle at NOW - 90000, so the session counts as working and
    // its turn starts at the busy time.
    opencode("ses_live1", "Fix the parser", NOW - 10000, NOW - 90000, "", NOW - 10000);
  }
  // An empty parent or outcome is written as NULL. Callers pass -1 for a time the row does not
  // have, as the default for archived does.
  void opencode(std::string_view id, std::string_view title, int64_t busy, int64_t idle, std::string_view outcome,
                int64_t updated, std::string_view parent = "", int64_t archived = -1) {
    // The INSERT names no columns, so the values must keep the table's order: id, title,
    // directory, parent, archived, busy, idle, outcome, updated.
    sql_exec(opencode_db(path),
             "INSERT INTO session_v2 VALUES(" + q(id) + "," + q(title) + ",'/home/dave/p'," +
                 (parent.empty() ? std::string("NULL") : q(parent)) + "," + num(archived) + "," + num(busy) + "," +
                 num(idle) + "," + (outcome.empty() ? std::string("NULL") : q(outcome)) + "," + num(updated) + ")");
  }
};

// Returns a pointer into r, good only while that result lives, or null when the key has no row.
// Tests assert it before they look inside.
const lv::Observation* find(const lv::ScanResult& r, const std::string& key) {
  auto it = r.observations.find(key);
  return it == r.observations.end() ? nullptr : &it->second;
}

TEST(LiveScan, FixtureHomeRowsAppearChangeStateAndAgeOut) {
  Home h;
  h.fill();
  // One LiveSources serves all three reads, because the cursors it keeps between calls are part of
  // what is tested.
  lv::LiveSources src;
  auto first = src.read(h.path, NOW);
  EXPECT_TRUE(first.unavailable.empty());
  ASSERT_EQ(first.observations.size(), 4u);

  const auto* claude = find(first, CLAUDE_KEY);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->status, St::done);
  EXPECT_EQ(claude->status_at_ms, NOW - 60000);
  EXPECT_EQ(claude->title, "Invoice tool work");
  EXPECT_EQ(claude->directory, "/home/alice/projects/invoice-tool");
  // The size is given in whole mebibytes, so a small log shows 0.
  EXPECT_EQ(claude->log_size_mb, 0u);

  const auto* codex = find(first, CODEX_KEY);
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->status, St::done);
  EXPECT_TRUE(codex->automated);  // "exec" is not a person at the keyboard
  // The Codex home is the folder that holds sessions, not the dated folder the rollout lies in.
  EXPECT_EQ(codex->codex_home, (h.path / ".codex").string());

  const auto* ag = find(first, AG_KEY);
  ASSERT_TRUE(ag);
  EXPECT_EQ(ag->status, St::working);
  EXPECT_EQ(ag->title, "Fix Antigravity support");

  const auto* oc = find(first, OC_KEY);
  ASSERT_TRUE(oc);
  EXPECT_EQ(oc->status, St::working);
  EXPECT_EQ(oc->turn_started_ms, NOW - 10000);
  EXPECT_EQ(oc->title, "Fix the parser");

  // The user asks again: the transcript grows and the session turns working.
  append(h.claude, claude_user(CLAUDE_ID, "Add a --version flag", NOW + 5000));
  // Appending stamps the file with the machine's clock, which has nothing to do with NOW, so the
  // time is put back on the fixed clock by hand.
  set_mtime_ms(h.claude, NOW + 5000);
  // Ten seconds after the first scan no full scan is due by age, yet the growth of a known
  // transcript must still show.
  auto second = src.read(h.path, NOW + 10000);
  claude = find(second, CLAUDE_KEY);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->status, St::working);
  EXPECT_EQ(claude->status_text, "已收到任务");
  // The new question opens a new turn, so the turn start moves to its time and not to the time of
  // the read.
  EXPECT_EQ(claude->turn_started_ms, NOW + 5000);

  // Half an hour of silence: every row ages out.
  auto later = src.read(h.path, NOW + 31 * 60000);
  EXPECT_TRUE(later.observations.empty());
  // The newest activity is the question at NOW + 5000, which is 30 minutes and 55 seconds old
  // here, so even that row is gone. Cursors go with their rows, otherwise they would pile up in a
  // long-running process.
  EXPECT_EQ(src.cursor_count(), 0u);
}

// last_full_scan_ms moves only when the folders are walked, so it tells which path a call took.
TEST(LiveScan, FastPathWhileNothingChangedAndFullScanAfterFifteenSeconds) {
  Home h;
  h.fill();
  lv::LiveSources src;
  auto first = src.read(h.path, NOW);
  EXPECT_EQ(src.last_full_scan_ms(), NOW);
  auto fast = src.read(h.path, NOW + 10000);
  EXPECT_EQ(src.last_full_scan_ms(), NOW) << "the second call takes the fast path";
  EXPECT_EQ(fast.observations, first.observations);
  // Exactly 15000 ms after the last walk already counts as due.
  src.read(h.path, NOW + 15000);
  EXPECT_EQ(src.last_full_scan_ms(), NOW + 15000);

  // A new transcript changes its folder's time: the next call walks again.
  const fs::path fresh = h.claude.parent_path() / "11111111-0000-4000-8000-000000000001.jsonl";
  write_file(fresh, claude_user("11111111-0000-4000-8000-000000000001", "hello there, start", NOW + 16000));
  set_mtime_ms(fresh, NOW + 16000);
  // Creating the file stamped the folder with the machine's clock. Setting it here gives the
  // folder a known new time on the fixed clock, the change the scan has to notice.
  set_mtime_ms(fresh.parent_path(), NOW + 16000);
  // Only 2000 ms have passed since the walk at NOW + 15000, so age cannot be the reason for this
  // one: it is the folder's new time.
  auto found = src.read(h.path, NOW + 17000);
  EXPECT_EQ(src.last_full_scan_ms(), NOW + 17000);
  EXPECT_TRUE(find(found, "claude:11111111-0000-4000-8000-000000000001"));
}

// A cursor holds an offset and the state folded up to it. Both are worthless once the bytes before
// the offset are no longer the ones that were read, so the scan must notice and start over.
TEST(LiveScan, ReplacedOrTruncatedTranscriptStartsAFreshCursor) {
  for (const bool truncate : {false, true}) {
    SCOPED_TRACE(truncate ? "truncated" : "replaced");
    TempDir home;
    const fs::path t = home.path() / ".claude/projects/p/s1.jsonl";
    write_file(t, claude_user("s1", "first question here", NOW - 5000) + claude_answer("s1", "first answer", NOW - 4000));
    set_mtime_ms(t, NOW - 4000);
    lv::LiveSources src;
    src.read(home.path(), NOW);
    // std::get throws when the source is of another kind, so this line also checks that the
    // session has a readable transcript.
    const auto before = std::get<lv::TranscriptSource>(src.message_source("claude:s1").kind);
    if (truncate) {
      ::truncate(t.c_str(), 10);
      // The cut leaves ten bytes of the old first line. The newline ends that fragment, so the new
      // question stands on a line of its own and can be parsed.
      append(t, "\n" + claude_user("s1", "second question here", NOW + 1000));
    } else {
      // The old file stays alive elsewhere, so the new one has another inode.
      fs::rename(t, t.parent_path() / "kept.old");
      // Both new lines are longer than the old ones, so the file has grown just as it would after
      // an append. Its size cannot give the replacement away; its identity has to.
      write_file(t, claude_user("s1", "second question here, a longer one than the first two lines were", NOW + 1000) +
                        claude_answer("s1", "a much longer second answer than the first one", NOW + 1000));
    }
    set_mtime_ms(t, NOW + 1000);
    set_mtime_ms(t.parent_path(), NOW + 1000);
    auto r = src.read(home.path(), NOW + 20000);
    const auto after = std::get<lv::TranscriptSource>(src.message_source("claude:s1").kind);
    // The stream id names one run of bytes, so a new beginning under the same path must get a new
    // one.
    EXPECT_NE(after.stream_id, before.stream_id);
    ASSERT_TRUE(find(r, "claude:s1"));
    EXPECT_TRUE(find(r, "claude:s1")->title.starts_with("second question here"));
    // A state carried over from the old file would still hold its question in the count.
    EXPECT_EQ(find(r, "claude:s1")->turn_count, 1u) << "read from the start, once";
  }
}

TEST(LiveScan, WalkRulesPickTheCandidates) {
  TempDir home;
  const fs::path p = home.path();
  struct File {
    fs::path path;
    std::string id;
    bool found;
  };
  // Each file gets a fresh line that its agent's rules accept, so only the place of a file can
  // keep it out. The key is the one it would have if it were read, which makes a wrong pick
  // visible.
  const std::vector<File> files = {
      {p / ".claude/projects/proj/c1.jsonl", "claude:c1", true},
      {p / ".claude/projects/proj/c1/subagents/agent-1.jsonl", "claude:agent-1", false},  // depth 4
      {p / ".cursor/projects/proj/agent-transcripts/cu1.jsonl", "cursor:cu1", true},
      {p / ".cursor/projects/proj/agent-transcripts/cu2/cu2.jsonl", "cursor:cu2", true},
      {p / ".cursor/projects/proj/agent-transcripts/subagents/cu3.jsonl", "cursor:cu3", false},
      {p / ".cursor/projects/proj/other/cu4.jsonl", "cursor:cu4", false},
      {p / ".workbuddy/projects/w1.jsonl", "workbuddy:w1", false},  // depth 1 must be a folder
      {p / ".workbuddy/projects/proj/w2.jsonl", "workbuddy:w2", true},
      {p / ".grok/sessions/g1/chat_history.jsonl", "grok:g1", false},  // a session folder at depth 1
      {p / ".grok/sessions/proj/g2/chat_history.jsonl", "grok:g2", true},
      {p / ".gemini/antigravity-cli/brain/a1/.system_generated/logs/transcript_full.jsonl", "antigravity:a1", true},
  };
  for (const auto& f : files) {
    // A line every agent's rules turn into a status.
    const std::string sid = f.id.substr(f.id.find(':') + 1);
    // One object serves several agents: it carries the time as timestamp and as created_at, and
    // the text both at the top and inside message.
    OJson l = {{"type", "user"},       {"sessionId", sid}, {"timestamp", rfc3339(NOW - 1000)},
               {"created_at", rfc3339(NOW - 1000)}, {"content", "do the work please"},
               {"message", {{"role", "user"}, {"content", "do the work please"}}}};
    // WorkBuddy and Antigravity lines have shapes of their own, so the common object is replaced
    // for them.
    if (f.id.starts_with("workbuddy"))
      l = {{"type", "message"}, {"role", "user"}, {"sessionId", sid}, {"timestamp", rfc3339(NOW - 1000)},
           {"content", {{{"type", "input_text"}, {"text", "do the work please"}}}}};
    if (f.id.starts_with("antigravity")) l = {{"type", "USER_INPUT"}, {"created_at", rfc3339(NOW - 1000)}, {"content", "go"}};
    write_file(f.path, line(l));
    set_mtime_ms(f.path, NOW - 1000);
  }
  // A session folder without a transcript must give neither a row nor an error for its agent.
  fs::create_directories(p / ".gemini/antigravity/brain/empty/.system_generated/logs");
  lv::LiveSources src;
  auto r = src.read(p, NOW);
  for (const auto& f : files) EXPECT_EQ(find(r, f.id) != nullptr, f.found) << f.path;
  // The message is built only when the check fails, and then the set has a first element. With an
  // empty set begin() is never dereferenced.
  EXPECT_TRUE(r.unavailable.empty()) << *r.unavailable.begin();
  EXPECT_FALSE(find(r, "antigravity:empty"));
}

TEST(LiveScan, OldFilesLinksAndUnreadableRoots) {
  TempDir home;
  const fs::path p = home.path();
  // Both the line and the file are 31 minutes old, one minute past the half hour after which a
  // session is dropped.
  const fs::path old = p / ".claude/projects/proj/old.jsonl";
  write_file(old, claude_user("old", "an old question", NOW - 31 * 60000));
  set_mtime_ms(old, NOW - 31 * 60000);
  // The target is fresh and valid but lies outside every agent's folder, so it could only be found
  // by following the link.
  const fs::path target = p / "elsewhere/linked.jsonl";
  write_file(target, claude_user("linked", "a linked question", NOW - 1000));
  set_mtime_ms(target, NOW - 1000);
  fs::create_symlink(target, p / ".claude/projects/proj/linked.jsonl");
  lv::LiveSources src;
  auto r = src.read(p, NOW);
  EXPECT_TRUE(r.observations.empty()) << "neither the old transcript nor the link";
  EXPECT_FALSE(r.unavailable.contains("grok")) << "a missing root is no error";

  // A walk error other than "not found": a link loop under a Codex root.
  fs::create_directories(p / ".codex/sessions/2027");
  // The link points back at a folder above itself, so a walk that follows it comes round again and
  // again until the system reports an error.
  fs::create_directory_symlink(p / ".codex/sessions", p / ".codex/sessions/2027/loop");
  auto looped = src.read(p, NOW + 20000);
  EXPECT_TRUE(looped.unavailable.contains("codex"));
  fs::remove(p / ".codex/sessions/2027/loop");
}

TEST(LiveScan, UnreadableRootIsNamed) {
  // The superuser may list a folder whatever its mode says, so the denied read could not be
  // produced.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  TempDir home;
  const fs::path p = home.path();
  fs::create_directories(p / ".grok/sessions");
  fs::permissions(p / ".grok/sessions", fs::perms::none);
  lv::LiveSources src;
  auto denied = src.read(p, NOW);
  // The rights come back before the check, so the temporary home can be removed whatever the
  // result is.
  fs::permissions(p / ".grok/sessions", fs::perms::owner_all);
  EXPECT_TRUE(denied.unavailable.contains("grok"));
}

TEST(LiveScan, MessageSourceByKey) {
  TempDir home;
  const fs::path p = home.path();
  // Two transcripts that carry the same session id.
  for (auto name : {"a", "b"}) {
    // Both files have the stem x while their lines say dup. The key follows the id in the lines,
    // so the two meet under claude:dup.
    const fs::path t = p / ".claude/projects" / name / "x.jsonl";
    write_file(t, claude_user("dup", "the same session twice", NOW - 1000));
    set_mtime_ms(t, NOW - 1000);
  }
  write_file(p / ".claude/projects/c/one.jsonl", claude_user("one", "a single session", NOW - 1000));
  set_mtime_ms(p / ".claude/projects/c/one.jsonl", NOW - 1000);
  lv::LiveSources src;
  // message_source answers from what the scans have found, so a read has to come first.
  src.read(p, NOW);
  // get_if gives null for any other kind of source, which is reported here as "readable". The
  // reason is copied out before s, which owns it, goes away.
  auto reason = [&](const std::string& key) {
    auto s = src.message_source(key);
    auto* none = std::get_if<lv::NoSource>(&s.kind);
    return none ? none->reason : std::string("readable");
  };
  EXPECT_EQ(reason("claude:dup"), "ambiguous");
  EXPECT_EQ(reason("claude:one"), "readable");
  // A key no scan has seen gets the same answer for a transcript agent as for OpenCode, instead of
  // an error.
  EXPECT_EQ(reason("claude:nobody"), "status_only");
  EXPECT_EQ(reason("opencode:ses_x"), "status_only");
}

TEST(LiveScan, CodexThreadNamesComeFromTheIndexOnceWhileItIsUnchanged) {
  Home h;
  copy_moved(CODEX_REAL, h.codex, NOW - 1000);
  const fs::path index = h.path / ".codex/session_index.jsonl";
  // The first line is no JSON and must not spoil the names after it. The two spaces in the name
  // come out as one in the title.
  write_file(index, "partial line\n{\"id\":\"01a29aad-027b-7240-a9e6-dc0df669d072\",\"thread_name\":\"Count  the tests\"}\n");
  set_mtime_ms(index, NOW - 5000);
  lv::LiveSources src;
  auto r = src.read(h.path, NOW);
  ASSERT_TRUE(find(r, CODEX_KEY));
  EXPECT_EQ(find(r, CODEX_KEY)->title, "Count the tests");

  // Same size and time: the cached names stand; the file is not read again.
  write_file(index, "partial line\n{\"id\":\"01a29aad-027b-7240-a9e6-dc0df669d072\",\"thread_name\":\"Other  the tests\"}\n");
  // "Count" and "Other" have five letters each, so the file keeps its size, and the time is set
  // back to the old one. By its stamps the index looks untouched.
  set_mtime_ms(index, NOW - 5000);
  r = src.read(h.path, NOW + 20000);
  EXPECT_EQ(find(r, CODEX_KEY)->title, "Count the tests");
  // The text was already changed before the last read. Only the time moves now, which shows that
  // the time alone is enough to have the names read again.
  set_mtime_ms(index, NOW + 1000);
  r = src.read(h.path, NOW + 40000);
  EXPECT_EQ(find(r, CODEX_KEY)->title, "Other the tests");
}

TEST(LiveScan, OpenCodeRowsAndTheirCache) {
  Home h;
  sql_exec(opencode_db(h.path), kSessionV2);
  // The row is busy and never went idle, so it would count as working. Its last update 31 minutes
  // ago is what keeps it out.
  h.opencode("ses_old", "old", NOW - 40 * 60000, -1, "", NOW - 31 * 60000);
  // Idle at NOW is later than busy at NOW - 100, so the turn is over. Its outcome is no success,
  // so the session asks for attention instead of being done.
  h.opencode("ses_cancel", "c", NOW - 100, NOW, "cancelled", NOW);
  h.opencode("ses_none", "n", -1, -1, "", NOW);
  // A child session and an archived one are both busy at NOW; the parent in the first and the
  // archive time in the second are what exclude them.
  h.opencode("ses_child", "k", NOW, -1, "", NOW, "ses_cancel");
  h.opencode("ses_arch", "a", NOW, -1, "", NOW, "", NOW);
  lv::LiveSources src;
  auto r = src.read(h.path, NOW + 1000);
  EXPECT_FALSE(find(r, "opencode:ses_old"));
  EXPECT_FALSE(find(r, "opencode:ses_none")) << "no status: dropped by the merge";
  EXPECT_FALSE(find(r, "opencode:ses_child"));
  EXPECT_FALSE(find(r, "opencode:ses_arch"));
  ASSERT_TRUE(find(r, "opencode:ses_cancel"));
  EXPECT_EQ(find(r, "opencode:ses_cancel")->status, St::attention);
  EXPECT_EQ(find(r, "opencode:ses_cancel")->status_text, "没有完成");
  EXPECT_TRUE(std::holds_alternative<lv::OpenCodeSource>(src.message_source("opencode:ses_cancel").kind));

  // Unchanged stamps: the last list is used without a query.
  const auto db = opencode_db(h.path);
  struct stat st {};
  // The stamps must be taken before the update, because they are put back afterwards to make the
  // database look unchanged.
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  sql_exec(db, "UPDATE session_v2 SET idle_outcome='succeeded' WHERE id='ses_cancel'");
  ::truncate(db.c_str(), st.st_size);
  // utimensat takes the access time first and the modification time second.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, db.c_str(), times, 0);
  r = src.read(h.path, NOW + 2000);
  // The row says succeeded by now, so a fresh query would give done. The old status proves that
  // none was made.
  EXPECT_EQ(find(r, "opencode:ses_cancel")->status, St::attention);
  set_mtime_ms(db, NOW + 3000);
  r = src.read(h.path, NOW + 4000);
  EXPECT_EQ(find(r, "opencode:ses_cancel")->status, St::done);

  // A database in an older layout cannot be read: the source is named.
  fs::remove(db);
  // The new database has a session table with nothing but an id, so the columns the live read
  // needs are missing.
  sql_exec(db, "CREATE TABLE session(id TEXT);");
  r = src.read(h.path, NOW + 5000);
  EXPECT_TRUE(r.unavailable.contains("opencode"));
}

// SQLite would wait for a writer opening a FIFO, in the database's place or
// in that of its journal, log or shared-memory file. The scan names OpenCode unavailable, says why once on
// standard error, and every other agent is still read.
TEST(LiveScan, OpenCodeDatabaseThatIsNoRegularFileIsSkipped) {
  // In the first round the FIFO replaces the database itself. In the other three the database is a
  // good file and only the one beside it is a FIFO, so checking the main path alone would not do.
  for (const char* fifo : {"opencode.db", "opencode.db-journal", "opencode.db-wal", "opencode.db-shm"}) {
    Home h;
    h.fill();
    const fs::path db = opencode_db(h.path);
    const fs::path pipe = db.parent_path() / fifo;
    // mkfifo fails when the path exists, and fill() has already made the database. Removing a name
    // that is not there is no error.
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << pipe;
    lv::LiveSources src;
    testing::internal::CaptureStderr();
    // The scan runs on a thread of its own so that a hang can be seen and ended from here. The
    // second read comes 20000 ms later, when a full scan is due again, to show that the message is
    // not repeated.
    auto scan = std::async(std::launch::async, [&] {
      auto first = src.read(h.path, NOW);
      auto second = src.read(h.path, NOW + 20000);
      return std::pair{std::move(first), std::move(second)};
    });
    if (scan.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << fifo << ": the scan waits on the FIFO";
      // Lets each blocked open through, so the scans can end.
      while (scan.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        // Without O_NONBLOCK this open would itself wait for a reader. With it, the call fails at
        // once when nobody is reading, and lets a blocked reader through when there is one.
        const int w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
      }
    }
    // Both reads must be over before the captured text is taken, or a late message would be lost.
    const auto [first, second] = scan.get();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(first.unavailable.contains("opencode")) << fifo;
    EXPECT_TRUE(find(first, CLAUDE_KEY)) << fifo;
    EXPECT_TRUE(find(first, CODEX_KEY)) << fifo;
    EXPECT_FALSE(find(first, OC_KEY)) << fifo;
    EXPECT_TRUE(second.unavailable.contains("opencode")) << fifo;
    // One agent being unavailable does not undo the scan: it still counts as a full one.
    EXPECT_NE(src.last_full_scan_ms(), 0) << fifo;
    // The message names the folder with its links resolved, which matters where the temporary
    // folder is reached through one.
    const std::string line = "not a regular file: " + (fs::canonical(db.parent_path()) / fifo).string() + "\n";
    EXPECT_TRUE(log.starts_with("OpenCode live state unavailable: ")) << log;
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The first and the last place where the line occurs are the same only if it occurs once.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "once per cause: " << log;
  }
}

}  // namespace
