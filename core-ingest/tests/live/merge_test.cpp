// Observation merging and Claude Code's status files.
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include "core_ingest/live/opencode.hpp"
#include "core_ingest/live/status_files.hpp"
#include "live/fixture.hpp"

namespace lv = core_ingest::live;
using namespace live_test;
using St = lv::ObservationStatus;

namespace {

// Every observation made here has the key claude:s, so merging two of them into one map makes them
// compete for the same entry.
lv::Observation obs(St status, int64_t at, std::string_view text = "t") {
  auto o = lv::Observation::make(lv::SourceKind::claude_code, "s");
  o.set_status(status, at, text);
  return o;
}

// Without a live process an observation counts for exactly 30 minutes: 1800000 ms back is kept,
// 1800001 is not. A live process lifts that limit, as two hours back shows, but a time of 0 is
// dropped even then. A time ahead of the clock is tolerated at 59 seconds and refused at 61.
TEST(LiveMerge, FreshnessWindow) {
  struct Case {
    int64_t at;
    bool alive;
    bool kept;
  };
  const std::vector<Case> cases = {
      {NOW + 59000, false, true},   {NOW + 61000, false, false}, {NOW - 1800000, false, true},
      {NOW - 1800001, false, false}, {NOW - 7200000, true, true}, {0, true, false},
  };
  for (const auto& c : cases) {
    // A new map for each case, so a size of 1 can only mean that this observation was kept.
    lv::ObservationMap map;
    auto o = obs(St::working, c.at);
    o.process_alive = c.alive;
    lv::merge_observation(NOW, map, o);
    EXPECT_EQ(map.size() == 1, c.kept) << c.at - NOW;
  }
}

TEST(LiveMerge, WinnerAndWhatItInherits) {
  // A transcript working at t1, then a status file working at t2 > t1.
  lv::ObservationMap map;
  auto log = obs(St::working, NOW - 5000, "跑 make");
  log.current_tool = "Bash";
  log.phase = "testing";
  log.title = "Build it";
  log.turn_started_ms = NOW - 9000;
  log.step_count = 4;
  log.recent_actions = {"跑 make"};
  lv::merge_observation(NOW, map, log);
  // The newer observation carries just a general text and no tool, phase, title or steps. If it
  // simply replaced the log's entry, all of that detail would be lost.
  auto file = obs(St::working, NOW - 1000, "正在处理任务");
  file.process_alive = true;
  lv::merge_observation(NOW, map, file);
  const auto& m = map.at("claude:s");
  // The time is the winner's, while the specific text and the details below are carried over from
  // the older log entry.
  EXPECT_EQ(m.status_at_ms, NOW - 1000);
  EXPECT_EQ(m.status_text, "跑 make");
  EXPECT_EQ(m.current_tool, "Bash");
  EXPECT_EQ(m.phase, "testing");
  EXPECT_EQ(m.title, "Build it");
  EXPECT_EQ(m.turn_started_ms, NOW - 9000);
  EXPECT_EQ(m.step_count, 4u);
  EXPECT_EQ(m.recent_actions, std::vector<std::string>{"跑 make"});
  EXPECT_TRUE(m.process_alive);

  // A done entry stays against a newer idle observation; an older one loses.
  lv::ObservationMap done;
  // Here the later time does not win: idle at NOW - 1000 leaves done at NOW - 3000 standing. The
  // working observation that follows is a second older than done, so it loses on time.
  lv::merge_observation(NOW, done, obs(St::done, NOW - 3000, "已给出答复"));
  lv::merge_observation(NOW, done, obs(St::idle, NOW - 1000, "等待新任务"));
  EXPECT_EQ(done.at("claude:s").status, St::done);
  lv::merge_observation(NOW, done, obs(St::working, NOW - 4000));
  EXPECT_EQ(done.at("claude:s").status, St::done);
}

// A temporary home with Claude Code's status folder. The member order matters: dir is built from
// home, so home has to be declared first.
struct SessionsDir {
  TempDir home;
  fs::path dir = home.path() / ".claude/sessions";
  fs::path put(std::string_view name, const OJson& doc) {
    const fs::path p = dir / name;
    write_file(p, doc.dump());
    return p;
  }
  // Each scan fills a new map, while the memory belongs to the caller. Passing the same memory
  // again is what lets one scan fall back on the reading of an earlier one. The scan itself is
  // expected to succeed even when some files in the folder are malformed.
  lv::ObservationMap scan(lv::StatusFileMemory& memory, int64_t now = NOW) {
    lv::ObservationMap map;
    EXPECT_TRUE(lv::scan_claude_session_files(home.path(), now, map, memory));
    return map;
  }
};

TEST(LiveStatusFiles, StatusLivenessAndAge) {
  const std::string me = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::string file;
    OJson doc;
    std::optional<St> status;  // none: dropped
  };
  // Two hours is far past the 30 minute window, so this entry survives just because its pid is the
  // running test process.
  const OJson busy_old = {{"sessionId", "a"}, {"status", "busy"}, {"pid", ::getpid()},
                          {"statusUpdatedAt", rfc3339(NOW - 7200000)}};
  // One added field turns the kept document into a dropped one: a socket path that is not absolute
  // rejects the whole file, live process or not.
  OJson relative = busy_old;
  relative["messagingSocketPath"] = "run/sock";
  // The document is unchanged; the file name makes the difference. For pid 1234 the name 1234.json
  // is accepted and x1234.json is not.
  OJson other_stem = busy_old;
  // The files named 1.json hold no pid, so their age decides: ten minutes is inside the half hour,
  // forty is outside. The waiting case gives its time as a number in seconds, 1799582395; taken as
  // milliseconds that would fall in January 1970 and the entry would be dropped as stale.
  const std::vector<Case> cases = {
      {"alive, two hours old", me + ".json", busy_old, St::working},
      {"relative socket path", me + ".json", relative, std::nullopt},
      {"stem is not the pid", "x" + me + ".json", other_stem, std::nullopt},
      {"idle ten minutes", "1.json", {{"sessionId", "a"}, {"status", "idle"}, {"updatedAt", rfc3339(NOW - 600000)}},
       St::idle},
      {"idle forty minutes", "1.json",
       {{"sessionId", "a"}, {"status", "idle"}, {"updatedAt", rfc3339(NOW - 2400000)}}, std::nullopt},
      {"waiting, seconds", "1.json", {{"sessionId", "a"}, {"status", "waiting"}, {"updatedAt", (NOW - 5000) / 1000}},
       St::needs_input},
      {"unknown status", "1.json", {{"sessionId", "a"}, {"status", "sleepy"}, {"updatedAt", rfc3339(NOW)}},
       std::nullopt},
      {"no session id", "1.json", {{"status", "idle"}, {"updatedAt", rfc3339(NOW)}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SessionsDir s;
    s.put(c.file, c.doc);
    lv::StatusFileMemory memory;
    auto map = s.scan(memory);
    // This has to stop the test on a mismatch, since at() below throws when the key is absent.
    ASSERT_EQ(map.size(), c.status ? 1u : 0u) << c.name;
    if (c.status) {
      EXPECT_EQ(map.at("claude:a").status, *c.status) << c.name;
    }
  }
}

// The engine's own agent calls are no sessions of the user's: whatever sits
// in one of its scratch folders under the temporary folder, and a status
// file of a process it started, is passed over.
TEST(LiveStatusFiles, TheEnginesOwnAgentCallsArePassedOver) {
  // A folder is passed over when its first component below the temporary folder starts with one of
  // the known prefixes and a dash; deeper folders such as /sub go with it. The kept ones each miss
  // one condition: no dash after the prefix, one level too deep, or not under the temporary folder
  // at all.
  const fs::path tmp = fs::temp_directory_path();
  const std::vector<std::pair<std::string, bool>> folders = {
      {(tmp / "zarov-ivedav-0a1b-Xy12Zq").string(), false},
      {(tmp / "rirev-udure-0a1b-Xy12Zq").string(), false},
      {(tmp / "derid-avi-0a1b-Xy12Zq").string(), false},
      {(tmp / "divor-adidod-0a1b-Xy12Zq").string(), false},
      {(tmp / "vaver-eduri-0a1b-Xy12Zq/sub").string(), false},
      {(tmp / "zarov-ivedavx").string(), true},
      {(tmp / "project/zarov-ivedav-1").string(), true},
      {"/home/alice/zarov-ivedav-1", true},
      {"/home/alice/projects/demo", true},
  };
  for (const auto& [folder, kept] : folders) {
    SessionsDir s;
    // No pid is given and the time is one second old, so neither liveness nor age can drop this
    // entry and the folder alone decides.
    s.put("1.json", {{"sessionId", "a"}, {"status", "busy"}, {"cwd", folder}, {"statusUpdatedAt", rfc3339(NOW - 1000)}});
    lv::StatusFileMemory memory;
    EXPECT_EQ(s.scan(memory).size(), kept ? 1u : 0u) << folder;
    // Transcripts and OpenCode rows reach the result through the same merge.
    lv::ObservationMap map;
    auto o = obs(St::working, NOW - 1000);
    o.set_directory(folder);
    lv::merge_observation(NOW, map, o);
    EXPECT_EQ(map.size(), kept ? 1u : 0u) << "merged: " << folder;
  }

  // A process this one started, in a folder of the user's.
  const pid_t child = ::fork();
  // The test must end here if fork failed: child would be -1, and kill with -1 signals every
  // process the user may signal. The child sleeps in pause so that its pid is still alive during
  // the scan.
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  SessionsDir s;
  // The two files agree in status, folder and time and name live processes, so being a child of
  // the scanning process is the difference that counts.
  s.put(std::to_string(child) + ".json", {{"sessionId", "a"}, {"status", "busy"}, {"pid", child},
                                          {"cwd", "/home/alice/projects/demo"}, {"statusUpdatedAt", rfc3339(NOW - 1000)}});
  s.put(std::to_string(::getpid()) + ".json", {{"sessionId", "b"}, {"status", "busy"}, {"pid", ::getpid()},
                                               {"cwd", "/home/alice/projects/demo"},
                                               {"statusUpdatedAt", rfc3339(NOW - 1000)}});
  lv::StatusFileMemory memory;
  const auto map = s.scan(memory);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked after the child has been killed and reaped, so a failed expectation leaves no process
  // behind.
  EXPECT_FALSE(map.contains("claude:a")) << "a child's status file";
  EXPECT_TRUE(map.contains("claude:b")) << "a process that is no child";
}

TEST(LiveStatusFiles, SocketOwnerMustMatchTheStatusFile) {
  SessionsDir s;
  const fs::path sock = s.home.path() / "m.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string me = std::to_string(::getpid());
  // The time is two hours old, so the entry stays just if the process is taken as alive, and that
  // includes accepting the socket. The socket is bound but not listening; its presence on disk and
  // its owner are enough.
  const fs::path file = s.put(me + ".json", {{"sessionId", "a"}, {"status", "working"}, {"pid", ::getpid()},
                                             {"messagingSocketPath", sock.string()},
                                             {"statusUpdatedAt", rfc3339(NOW - 7200000)}});
  lv::StatusFileMemory memory;
  auto map = s.scan(memory);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.at("claude:a").process_alive);
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(lv::socket_owner_matches_file(st, file));
  // Changing the uid in the stat copy imitates a socket of another user, which a real chown could
  // not do without root.
  st.st_uid += 1;
  EXPECT_FALSE(lv::socket_owner_matches_file(st, file));
  // A socket that could not be examined counts as a mismatch.
  EXPECT_FALSE(lv::socket_owner_matches_file(std::nullopt, file));
  ::close(fd);
}

TEST(LiveStatusFiles, UnreadableFileIsSkippedAndItsLastReadingStandsInOnce) {
  SessionsDir s;
  const std::string me = std::to_string(::getpid());
  // This session is old and hangs on its live process, while the one in 2.json has no pid and is
  // recent. The first scan stores both readings in the memory used by the later ones.
  s.put(me + ".json", {{"sessionId", "a"}, {"status", "busy"}, {"pid", ::getpid()},
                       {"statusUpdatedAt", rfc3339(NOW - 7200000)}});
  s.put("2.json", {{"sessionId", "b"}, {"status", "idle"}, {"updatedAt", rfc3339(NOW - 1000)}});
  lv::StatusFileMemory memory;
  EXPECT_EQ(s.scan(memory).size(), 2u);

  // Caught mid-write: the others are still read, and the session stays.
  write_file(s.dir / (me + ".json"), "{\"sessionId\":\"a\",\"sta");
  // The cut-off JSON cannot supply anything, so the status and the live process checked below come
  // from the reading remembered by the first scan.
  auto map = s.scan(memory, NOW + 2000);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_TRUE(map.at("claude:a").process_alive);
  EXPECT_EQ(map.at("claude:a").status, St::working);
  // Still broken on the next scan: no longer stood in for.
  EXPECT_EQ(s.scan(memory, NOW + 4000).size(), 1u);
  // A file broken from the start never shows.
  write_file(s.dir / "3.json", "not json");
  // The one session left is b from 2.json. The new file has no earlier good reading to stand in
  // for it.
  EXPECT_EQ(s.scan(memory, NOW + 6000).size(), 1u);
}

TEST(LiveStatusFiles, ProcessExistsCountsOtherUsersProcesses) {
  EXPECT_TRUE(lv::process_exists(::getpid()));
  // For an ordinary user a signal 0 to pid 1 fails with EPERM, which still proves that the process
  // exists.
  EXPECT_TRUE(lv::process_exists(1)) << "init exists even when it is not ours to signal";
  // Pid 0 needs its own answer, because kill takes it as the caller's process group and would
  // succeed. The value below does not fit a 32-bit pid and must be refused before it is narrowed
  // to some other number.
  EXPECT_FALSE(lv::process_exists(0));
  EXPECT_FALSE(lv::process_exists(int64_t(INT32_MAX) + 1));
}

TEST(LiveOpenCode, RowsBecomeObservations) {
  TempDir home;
  const auto db = opencode_db(home.path());
  sql_exec(db, kSessionV2);
  const int64_t T = NOW - 60000;
  // Inserts a root session that is not archived: parent and archive time are NULL. A negative time
  // or an empty outcome is stored as NULL too.
  auto put = [&](std::string_view id, int64_t busy, int64_t idle, std::string_view outcome, int64_t updated) {
    sql_exec(db, "INSERT INTO session_v2 VALUES(" + q(id) + ",NULL,'/p',NULL,NULL," + num(busy) + "," + num(idle) +
                     "," + (outcome.empty() ? std::string("NULL") : q(outcome)) + "," + num(updated) + ")");
  };
  // Busy later than idle means a turn is running. In the next three rows idle is the later one, so
  // the turn is over and the outcome decides; ses_none has neither time.
  put("ses_busy", T, T - 100, "", T + 200);
  put("ses_cancel", T - 100, T, "cancelled", T);
  put("ses_ok", T - 100, T, "succeeded", T);
  put("ses_odd", T - 100, T, "paused", T);
  put("ses_none", -1, -1, "", T);
  auto rows = lv::opencode_live_sessions(db.string(), NOW);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 5u);
  struct Want {
    St status;
    int64_t at;
    std::string text;
  };
  // Rows are matched by position: ses_busy comes first with the latest update, then the four that
  // tie on T in the order they were inserted. A running turn is dated by its last update, T + 200,
  // a finished one by its idle time. An unknown outcome such as "paused" becomes idle, and with no
  // times at all the status has time 0 and no text.
  const std::vector<Want> want = {{St::working, T + 200, "正在处理任务"},
                                  {St::attention, T, "没有完成"},
                                  {St::done, T, "已结束"},
                                  {St::idle, T, "没有明确结果"},
                                  {St::idle, 0, ""}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& o = (*rows)[i].second;
    EXPECT_EQ(o.status, want[i].status) << i;
    EXPECT_EQ(o.status_at_ms, want[i].at) << i;
    EXPECT_EQ(o.status_text, want[i].text) << i;
  }
  // The turn starts at the busy time, not at the later update; the pair's first value is the
  // update time.
  EXPECT_EQ((*rows)[0].second.turn_started_ms, T);
  EXPECT_EQ((*rows)[0].first, T + 200);
}

// OpenCode's own layout (session, message, part; no session_v2), read from
// the real database with its times moved so its newest session is a minute
// old: root sessions that are not archived, working while the latest message
// is the user's or an unfinished answer, idle after a finished one.
TEST(LiveOpenCode, RealLayoutWithoutSessionV2) {
  TempDir home;
  const auto db = opencode_db(home.path());
  fs::create_directories(db.parent_path());
  // The changes below are made to a copy, so the shared sample database stays as it is.
  fs::copy_file(ingest_test::testdata() / "agents/opencode/home/.local/share/opencode/opencode.db", db);
  // The newest session's time, 1797892194897, has to land on NOW - 60000, which makes the shift
  // 1690145103 ms.
  const int64_t shift = NOW - 60000 - 1797892194897;
  const std::string d = std::to_string(shift);
  // All three tables move by the same amount, so the gaps between a session, its messages and
  // their parts are kept. One root session is then archived to show that it is left out.
  sql_exec(db, "UPDATE session SET time_created = time_created + " + d + ", time_updated = time_updated + " + d +
                   "; UPDATE message SET time_created = time_created + " + d + ", time_updated = time_updated + " + d +
                   "; UPDATE part SET time_created = time_created + " + d + ", time_updated = time_updated + " + d +
                   "; UPDATE session SET time_archived = " + std::to_string(NOW) +
                   " WHERE id = 'ses_d654b06dfffeRh4eKVOixfwOyG'");
  auto rows = lv::opencode_live_sessions(db.string(), NOW);
  ASSERT_TRUE(rows) << rows.error().message();
  std::map<std::string, lv::Observation> by_key;
  for (auto& [updated, o] : *rows) by_key.emplace(o.key, o);
  EXPECT_EQ(by_key.size(), 9u) << "ten root sessions, one of them archived";
  EXPECT_FALSE(by_key.contains("opencode:ses_d654a45a7ffe6AicX3E2km72nr")) << "a subagent's session";
  EXPECT_FALSE(by_key.contains("opencode:ses_d654b06dfffeRh4eKVOixfwOyG")) << "an archived session";

  // The answer that never finished: working since its prompt.
  const auto& busy = by_key.at("opencode:ses_d654a346bffek96imcYsquO04h");
  // The turn starts at the prompt and the status is dated 2397 ms later, so the two times come
  // from different records. About five minutes before NOW, both are well inside the window.
  EXPECT_EQ(busy.status, St::working);
  EXPECT_EQ(busy.status_text, "正在处理任务");
  EXPECT_EQ(busy.turn_started_ms, 1797891935343 + shift);
  EXPECT_EQ(busy.status_at_ms, 1797891937740 + shift);
  EXPECT_EQ(busy.directory, "/home/dave/projects/todo-cli");
  EXPECT_EQ(busy.title, "Quick question");
  // A finished answer: idle since it was last written.
  const auto& last = by_key.at("opencode:ses_d65469743ffe73Cf0dwwCjIZDv");
  EXPECT_EQ(last.status, St::idle);
  EXPECT_EQ(last.status_text, "没有明确结果");
  // This is 20 ms before the time the shift is built on, so it lands on NOW - 60020.
  EXPECT_EQ(last.status_at_ms, 1797892194877 + shift);
  int working = 0;
  for (const auto& [key, o] : by_key) working += o.status == St::working;
  EXPECT_EQ(working, 1);

  // Outside the window nothing is read.
  auto later = lv::opencode_live_sessions(db.string(), NOW + 1800000);
  // Half an hour later the newest session is 31 minutes old, just past the window. That is a
  // successful read with no rows, not an error.
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->empty());
}

}  // namespace
