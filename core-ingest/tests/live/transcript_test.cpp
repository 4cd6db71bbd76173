// Following one transcript: bounded reads of appended bytes and the line
// rules that fold them into the session's observation.
#include <gtest/gtest.h>

#include <chrono>

#include "core_ingest/live/transcript.hpp"
#include "live/fixture.hpp"

namespace lv = core_ingest::live;
using namespace live_test;
using St = lv::ObservationStatus;

namespace {

// A transcript in its own folder and the cursor that follows it. Tests write bytes, call read()
// and look at obs(), so what a cursor remembers between reads is tested too.
struct Followed {
  TempDir dir;
  fs::path path = dir.path() / "t.jsonl";
  lv::FileCursor cursor;

  // The file must exist before stat_path is called, since its result is used unchecked. The cursor
  // starts on an empty file, so everything written later is new to it.
  explicit Followed(lv::SourceKind kind = lv::SourceKind::claude_code, std::string_view id = "s") {
    write_file(path, "");
    cursor = lv::FileCursor::start(kind, id, dir.path(), *lv::stat_path(path, false));
  }
  void put(std::string_view bytes) { write_file(path, bytes); }
  void add(std::string_view bytes) { append(path, bytes); }
  // The file is measured anew for each call, because the cursor is told the current size and does
  // not get it from the write.
  std::expected<void, core_ingest::IngestError> read() { return cursor.read_new_bytes(path, *lv::stat_path(path, false)); }
  const lv::Observation& obs() const { return cursor.state.observation; }
};

// A first read of a large log is bounded: it takes a piece from each end and skips what lies
// between, so some facts are known and others must be given up.
TEST(LiveTranscript, LargeFileFirstReadTakesHeadAndTail) {
  Followed f;
  std::string body = claude_user("s", "the first question of the log", NOW - 9000);
  body += line({{"type", "assistant"}, {"sessionId", "s"}, {"timestamp", rfc3339(NOW - 8000)},
                {"message", {{"role", "assistant"}, {"content", {{{"type", "tool_use"}, {"name", "Bash"},
                                                                    {"input", {{"command", "make"}}}}}}}}});
  const std::string filler = line({{"type", "progress"}, {"pad", std::string(900, 'x')}});
  while (body.size() < 10u << 20) body += filler;
  // The loop stops just past ten mebibytes and this answer adds a little more, which still counts
  // as 10 whole ones.
  body += claude_answer("s", "all done", NOW - 1000);
  f.put(body);
  // A prompt id left from before could belong to a turn that ended in the skipped middle, so the
  // read has to clear it.
  f.cursor.state.observation.prompt_id = "p-1";
  ASSERT_TRUE(f.read());
  EXPECT_EQ(f.obs().log_size_mb, 10u);
  EXPECT_EQ(f.obs().status, St::done);
  EXPECT_EQ(f.obs().title, "the first question of the log") << "the head was read";
  EXPECT_EQ(f.obs().turn_started_ms, 0) << "the middle was skipped: the turn start is unknown";
  EXPECT_FALSE(f.obs().prompt_id);
  // The cursor stands at the end although the middle was never parsed, so the next read takes only
  // appended bytes.
  EXPECT_EQ(f.cursor.offset, body.size());
  EXPECT_NE(f.obs().status_text, "记录不完整") << "the tail's first piece is a line's end and is not parsed";
}

TEST(LiveTranscript, LineBeingWrittenIsReadOnceWhenComplete) {
  Followed f;
  const std::string answer = claude_answer("s", "finished", NOW);
  // The first 40 bytes of the answer come without a newline: an agent caught in the middle of a
  // write.
  f.put(claude_user("s", "please do it", NOW - 1000) + answer.substr(0, 40));
  ASSERT_TRUE(f.read());
  EXPECT_EQ(f.obs().status, St::working);
  // The offset stays at the start of the unfinished line, while last_size already covers its 40
  // bytes. That gap is what makes the next read see the line whole.
  const uint64_t held = f.cursor.offset;
  EXPECT_LT(held, f.cursor.last_size);
  f.add(answer.substr(40));
  ASSERT_TRUE(f.read());
  EXPECT_EQ(f.obs().status, St::done);
  // The question was read in the first pass and is not read again, so the turn is counted once.
  EXPECT_EQ(f.obs().turn_count, 1u);
  EXPECT_EQ(f.cursor.offset, f.cursor.last_size);
}

TEST(LiveTranscript, LineRules) {
  struct Case {
    const char* name;
    lv::SourceKind kind;
    std::vector<OJson> lines;
    St status;
    std::string text;
  };
  const auto ts = rfc3339(NOW);
  // The two null stop cases hold the same line and differ only in the agent: for Grok a null stop
  // reason with text is a finished answer, for Claude Code the answer is still being written.
  const std::vector<Case> cases = {
      {"api error", lv::SourceKind::claude_code,
       {{{"type", "assistant"}, {"sessionId", "s"}, {"isApiErrorMessage", true}, {"timestamp", ts},
         {"message", {{"role", "assistant"}}}}},
       St::attention, "出错了"},
      {"refusal", lv::SourceKind::claude_code,
       {{{"type", "assistant"}, {"timestamp", ts}, {"message", {{"role", "assistant"}, {"stop_reason", "refusal"}}}}},
       St::attention, "被中断了"},
      {"turn duration", lv::SourceKind::claude_code,
       {{{"type", "system"}, {"subtype", "turn_duration"}, {"timestamp", ts}}}, St::done, "已结束"},
      {"api retry", lv::SourceKind::claude_code, {{{"type", "system"}, {"subtype", "api_error"}, {"timestamp", ts}}},
       St::working, "正在重试"},
      {"null stop, grok", lv::SourceKind::grok,
       {{{"type", "assistant"}, {"timestamp", ts}, {"message", {{"role", "assistant"}, {"stop_reason", nullptr},
                                                                  {"content", "here it is"}}}}},
       St::done, "已给出答复"},
      {"null stop, claude", lv::SourceKind::claude_code,
       {{{"type", "assistant"}, {"timestamp", ts}, {"message", {{"role", "assistant"}, {"stop_reason", nullptr},
                                                                  {"content", "here it is"}}}}},
       St::working, "正在生成答复"},
      {"generic running", lv::SourceKind::antigravity,
       {{{"type", "GENERIC"}, {"status", "RUNNING"}, {"created_at", ts}}}, St::working, "正在执行工具"},
      {"planner done", lv::SourceKind::antigravity,
       {{{"type", "PLANNER_RESPONSE"}, {"status", "DONE"}, {"content", "ok"}, {"created_at", ts}}}, St::done,
       "已给出答复"},
      {"planner error", lv::SourceKind::antigravity,
       {{{"type", "PLANNER_RESPONSE"}, {"status", "ERROR"}, {"created_at", ts}}}, St::attention, "出错了"},
      {"codex event", lv::SourceKind::codex,
       {{{"type", "event_msg"}, {"timestamp", ts}, {"payload", {{"type", "task_complete"}}}}}, St::done, "已结束"},
      {"tool result", lv::SourceKind::claude_code,
       {{{"type", "user"}, {"timestamp", ts},
         {"message", {{"role", "user"}, {"content", {{{"type", "tool_result"}, {"content", "x"}}}}}}}},
       St::working, "继续处理"},
  };
  for (const auto& c : cases) {
    lv::TranscriptState st;
    st.observation = lv::Observation::make(c.kind, "s");
    // The second argument is a fallback for lines that carry no time. Every line here has one, so
    // a status time of NOW, not NOW - 5000, shows that the line's own time wins.
    for (const auto& l : c.lines) st.apply_line(l, NOW - 5000);
    EXPECT_EQ(st.observation.status, c.status) << c.name;
    EXPECT_EQ(st.observation.status_text, c.text) << c.name;
    EXPECT_EQ(st.observation.status_at_ms, NOW) << c.name;
  }
}

TEST(LiveTranscript, BrokenLineThenAnswer) {
  Followed f;
  f.put("{not json at all}\n" + claude_answer("s", "fine", NOW));
  // Stop after the broken line to see its status.
  const int fd = ::open(f.path.c_str(), O_RDONLY);
  // The broken line has 17 characters and its newline makes 18, so the range 0 to 18 ends exactly
  // before the answer.
  ASSERT_TRUE(f.cursor.feed_lines(fd, 0, 18, NOW - 5000));
  ::close(fd);
  EXPECT_EQ(f.obs().status, St::idle);
  EXPECT_EQ(f.obs().status_text, "记录不完整");
  // A line that cannot be parsed has no time to offer, so the fallback passed above is used.
  EXPECT_EQ(f.obs().status_at_ms, NOW - 5000);
  // The broken line only marks the record as incomplete for the moment; the next good line
  // replaces that status.
  ASSERT_TRUE(f.read());
  EXPECT_EQ(f.obs().status, St::done);
  EXPECT_EQ(f.obs().status_text, "已给出答复");
}

TEST(LiveTranscript, SidechainAndLocalCommandsLeaveNoTrace) {
  lv::TranscriptState st;
  st.observation = lv::Observation::make(lv::SourceKind::claude_code, "s");
  st.apply_line(OJson::parse(claude_user("s", "build the thing", NOW - 3000)), 0);
  // A copy of the whole observation, so the comparisons below catch a change in any compared field
  // and not just in the status.
  const lv::Observation before = st.observation;
  OJson side = OJson::parse(claude_answer("s", "side", NOW - 2000));
  // Without this flag the same line would be an answer and end the turn of the main session.
  side["isSidechain"] = true;
  st.apply_line(side, 0);
  EXPECT_EQ(st.observation, before);
  // What a local command leaves in the log has the form of a user line, but it is no question:
  // counting it would open a turn that nobody answers.
  st.apply_line(OJson::parse(claude_user("s", "<command-name>/compact</command-name>", NOW - 1000)), 0);
  st.apply_line(OJson::parse(claude_user("s", "<local-command-stdout>Compacted</local-command-stdout>", NOW)), 0);
  EXPECT_EQ(st.observation, before);
  EXPECT_FALSE(st.pending);
}

TEST(LiveTranscript, CodexSessionMeta) {
  struct Case {
    OJson payload;
    std::optional<std::string> surface;
    bool automated;
    bool skip;
  };
  // The fields are set apart from each other: a subagent's source gives no surface, is automated
  // and is skipped, while the guardian review keeps its cli surface, is not automated and is
  // skipped all the same.
  const std::vector<Case> cases = {
      {{{"id", "c1"}, {"source", "vscode"}}, "ide", false, false},
      {{{"id", "c1"}, {"originator", "Codex Desktop"}}, "desktop", false, false},
      {{{"id", "c1"}, {"source", "cli"}}, "cli", false, false},
      {{{"id", "c1"}, {"source", {{"subagent", "review"}}}}, std::nullopt, true, true},
      {{{"id", "c1"}, {"source", "cli"}, {"thread_source", "guardian_review"}}, "cli", false, true},
  };
  for (const auto& c : cases) {
    lv::TranscriptState st;
    // The key starts from the name of the file and the id in the session meta line replaces it, so
    // every case must end up as codex:c1.
    st.observation = lv::Observation::make(lv::SourceKind::codex, "file-stem");
    st.apply_line({{"type", "session_meta"}, {"timestamp", rfc3339(NOW)}, {"payload", c.payload}}, 0);
    EXPECT_EQ(st.observation.key, "codex:c1") << c.payload.dump();
    EXPECT_EQ(st.observation.surface, c.surface) << c.payload.dump();
    EXPECT_EQ(st.observation.automated, c.automated) << c.payload.dump();
    EXPECT_EQ(st.skip, c.skip) << c.payload.dump();
  }
}

TEST(LiveTranscript, WorkBuddyForeignSessionSkipsTheTranscript) {
  lv::TranscriptState st;
  st.observation = lv::Observation::make(lv::SourceKind::workbuddy, "w1");
  const OJson user = {{"type", "message"}, {"role", "user"}, {"sessionId", "w1"}, {"timestamp", rfc3339(NOW)},
                      {"content", {{{"type", "input_text"}, {"text", "fix the build please"}}}}};
  st.apply_line(user, 0);
  EXPECT_EQ(st.observation.status, St::working);
  // One line that names another session is enough to give up the whole transcript, since its lines
  // can no longer be put down to w1.
  OJson foreign = user;
  foreign["sessionId"] = "w2";
  st.apply_line(foreign, 0);
  EXPECT_TRUE(st.skip);
  // This line carries the right id and would end the turn if the skip did not last.
  OJson done = {{"type", "message"}, {"role", "assistant"}, {"sessionId", "w1"}, {"timestamp", rfc3339(NOW + 1)},
                {"content", {{{"type", "output_text"}, {"text", "done"}}}}};
  st.apply_line(done, 0);
  EXPECT_EQ(st.observation.status, St::working) << "nothing counts after the skip";
}

TEST(LiveTranscript, FifoInPlaceOfTheTranscriptNeverBlocks) {
  Followed f;
  fs::remove(f.path);
  ASSERT_TRUE(ingest_test::make_fifo(f.path));
  // The stat is made by hand with the cursor's own inode and device, so it does not give away that
  // a FIFO now stands at the path. The read has to find that out for itself without waiting for a
  // writer.
  lv::FileStat meta{1, NOW * 1000000, f.cursor.inode, f.cursor.device, true};
  std::expected<void, core_ingest::IngestError> r;
  ASSERT_TRUE(ingest_test::returns_without_writer([&] { r = f.cursor.read_new_bytes(f.path, meta); }, {f.path}));
  // An expected<void> starts out as a success, so the error also shows that the call ran and
  // stored its result.
  EXPECT_FALSE(r);
}

TEST(LiveTranscript, CodexRolloutUnderAHomeNamesThatHome) {
  TempDir dir;
  const fs::path root = dir.path() / ".codex/sessions";
  const std::string id = "01a29aad-027b-7240-a9e6-dc0df669d072";
  const fs::path file = root / "2027/01/10" / ("rollout-2027-01-10T11-00-00-" + id + ".jsonl");
  write_file(file, "");
  // The root handed to the cursor is the sessions folder. The home is worked out from it, so the
  // dated folders below make no difference.
  auto cursor = lv::FileCursor::start(lv::SourceKind::codex, "x", root, *lv::stat_path(file, false));
  cursor.state.observation.key = "codex:" + id;
  cursor.state.observation.set_status(St::working, NOW, "开始处理");
  lv::ObservationMap map;
  cursor.offer_observation(file, NOW, map);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->second.codex_home, (dir.path() / ".codex").string());

  // The same session under a second home: no home can be trusted.
  const fs::path other_root = dir.path() / ".codex-work/sessions";
  const fs::path other = other_root / file.filename();
  write_file(other, "");
  auto second = lv::FileCursor::start(lv::SourceKind::codex, "x", other_root, *lv::stat_path(other, false));
  // Taking over the observation gives both cursors the same key, so the second offer meets the
  // entry of the first instead of adding its own.
  second.state.observation = cursor.state.observation;
  second.offer_observation(other, NOW, map);
  EXPECT_FALSE(map.begin()->second.codex_home);
}

}  // namespace

#include "live/json_line.hpp"

namespace {

TEST(LiveJsonLine, ReadsAsTheValueTypesOwnParser) {
  // The same reader takes every text, good and bad, so anything left over from one parse would
  // show up in the next.
  lv::JsonLineReader reader;
  // 18446744073709551615 is the largest unsigned 64-bit integer and the number after it fits no
  // 64-bit integer at all. The other cases cover a repeated key, an escape, a bare string and the
  // newline that ends a log line.
  for (const std::string text :
       {R"({"a":[1,-2,3.5,true,null,"x\u00e9"],"b":{"c":{}}})", R"( {"k":1,"k":2} )", "[18446744073709551615]",
        "[123456789012345678901234567890]", "\"plain\"", "{\"type\":\"user\"}\n"}) {
    // The last argument turns exceptions off: a bad text gives a discarded value, the same sign of
    // failure the reader has to give.
    const auto want = lv::Json::parse(text, nullptr, false);
    ASSERT_FALSE(want.is_discarded()) << text;
    EXPECT_EQ(reader.parse(text), want) << text;
  }
  // In turn: an unclosed object, a second value after the first, an empty text, a byte that never
  // occurs in UTF-8, and a two-byte character cut off by the closing quote.
  for (const std::string bad : {"{", "{\"a\":1} {}", "", "\xff", "{\"a\":\"\xc3\"}"})
    EXPECT_TRUE(reader.parse(bad).is_discarded()) << bad;
}

}  // namespace
