// The review transcript over small event fixtures: which events show, how
// lookups fold, what tool output says, base64 and redaction, and the budget.
#include <core_miner/review_engine/transcript.hpp>
#include <core_model/unicode.hpp>

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace {

namespace re = core_miner::review_engine;
namespace ct = core_model::types;
using core_store::fieldguide::ReviewRole;

// An event; `payload` (when given) is what its raw record reads as.
struct Ev {
  ct::EventKind kind;
  std::string summary;
  std::optional<std::string> tool = std::nullopt;
  std::optional<std::string> payload = std::nullopt;
  bool is_error = false;
  std::optional<std::string> origin = std::nullopt;
  std::string session = "s1";
};

// Holds one session with its events and plays the store's part for raw payloads. Ids, sequence
// numbers and times follow from the position in the list: the second event of "s1" is "s1-e2",
// sequence 2, at 2000 ms.
struct Fixture {
  ct::SessionRecord session;
  std::vector<ct::EventCore> events;
  std::map<std::string, std::string> payloads;

  explicit Fixture(const std::vector<Ev>& evs, std::string id = "s1") {
    session.session_id = std::move(id);
    session.agent_id = "claude-code";
    session.clean_goal = "fix the build";
    int64_t seq = 0;
    for (const Ev& e : evs) {
      ct::EventCore c;
      c.event_id = session.session_id + "-e" + std::to_string(++seq);
      // The event's session comes from the Ev and not from the fixture's id. A case can thus place
      // a child session's event in the list, but a fixture with another id must also name that id
      // in its events.
      c.session_id = e.session;
      c.seq = seq;
      c.ts_ms = 1000 * seq;
      c.kind = e.kind;
      c.tool_name = e.tool;
      c.is_error = e.is_error;
      c.short_summary = e.summary;
      c.user_origin = e.origin;
      if (e.payload) {
        // The event id doubles as the path under which the reader finds the payload. Events
        // without a payload keep the default pointer, so the lookup misses and the transcript has
        // to work from the summary.
        c.pointer.source_path = c.event_id;
        payloads[c.event_id] = *e.payload;
      }
      events.push_back(std::move(c));
    }
  }
  // The returned function keeps a pointer to this fixture, so it must not outlive it. A missing
  // payload is reported as an error, the way a store would, and not as empty text.
  re::PayloadReader reader() const {
    return [this](const ct::PayloadPointer& p) -> core_store::StoreResult<std::string> {
      auto it = payloads.find(p.source_path);
      if (it == payloads.end()) return std::unexpected(core_store::StoreError::payload_missing(p.source_path));
      return it->second;
    };
  }
  // The default budget is far above what the small cases need, so only the budget test sees
  // anything cut.
  std::vector<re::ReviewEvidence> run(std::size_t budget = 100000) const {
    const re::TranscriptPair pair{session, events};
    return re::review_transcript(std::span(&pair, 1), budget, reader());
  }
};

// Compares the lines as a reader sees them, with the role's label in front of the text. Ids and
// roles need checks of their own.
std::vector<std::string> lines(const std::vector<re::ReviewEvidence>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.display_line());
  return out;
}

using K = ct::EventKind;
using Lines = std::vector<std::string>;

// Each case is one short event list and the exact lines it must give; an empty list means the
// events leave no trace. The cases cover tag removal, the choice between summary and payload, and
// the label in front of each kind.
TEST(ReviewTranscript, EventsShowByKind) {
  struct Case {
    const char* name;
    std::vector<Ev> events;
    Lines want;
  };
  // When a payload is readable, its text replaces the summary only if it is at least as long: "the
  // longer text" beats "short", while "tiny" loses to a longer summary. Inside a message, a tool
  // request shrinks to its name and the file's last path part, and a tool_result block is dropped.
  const std::vector<Case> cases = {
      {"user request tags",
       {{K::user, "<USER_REQUEST>\n  修一下  \n</USER_REQUEST> tail"}},
       {"用户 · 修一下"}},
      {"opening tag alone is kept whole", {{K::user, "  <USER_REQUEST> do it "}}, {"用户 · <USER_REQUEST> do it"}},
      {"blank inner request shows nothing", {{K::user, "<USER_REQUEST>  </USER_REQUEST>"}}, {}},
      {"injected and system events are absent",
       {{K::user, "hook text", std::nullopt, std::nullopt, false, "injected"}, {K::system, "boot"},
        {K::assistant, "done"}},
       {"助手陈述 · done"}},
      {"payload text wins when at least as long",
       {{K::assistant, "short", std::nullopt, R"({"message":{"content":[{"type":"text","text":"the longer text"}]}})"}},
       {"助手陈述 · the longer text"}},
      {"summary wins over a shorter payload",
       {{K::assistant, "a much longer summary", std::nullopt, R"({"text":"tiny"})"}},
       {"助手陈述 · a much longer summary"}},
      {"tool requests inside a message",
       {{K::assistant, "x", std::nullopt,
         R"({"message":{"content":[{"type":"text","text":"Let me look"},{"type":"tool_use","name":"Edit","input":{"file_path":"/repo/src/main.rs"}},{"type":"tool_result","content":"zzz"}]}})"}},
       {"助手陈述 · Let me look\n[tool:Edit main.rs]"}},
      {"shell call gets its label once",
       {{K::tool_call, "Bash npm test", "Bash"}, {K::tool_call, "npm test", "Bash"}},
       {"操作 · Bash npm test", "操作 · Bash npm test"}},
      {"child session events are marked",
       {{K::assistant, "child says hi", std::nullopt, std::nullopt, false, std::nullopt, "child-1"}},
       {"助手陈述 · 子任务 · child says hi"}},
      {"error events", {{K::error, "  boom  "}}, {"工具报错 · boom"}},
  };
  for (const auto& c : cases) {
    Fixture f(c.events);
    EXPECT_EQ(lines(f.run()), c.want) << c.name;
  }
}

// A run of pure lookups says little about the work, so it folds into one line with the tool names
// and a count. Any other action ends the run.
TEST(ReviewTranscript, LookupsFoldIntoOneLine) {
  Fixture f({{K::tool_call, "src/a.rs", "Read"},
             {K::tool_call, "foo", "Grep"},
             {K::tool_call, "x", "mcp__fs__read_file"},
             {K::tool_call, "ls -la", "Bash"},
             {K::tool_call, "rg foo | head", "Bash"},
             {K::assistant, "found it"}});
  // Four calls are folded. The plain `ls -la` adds to the count although Bash is not among the
  // names listed, while the piped `rg` command is shown as an action of its own.
  EXPECT_EQ(lines(f.run()), (Lines{"[工具略] Read/Grep/mcp__fs__read_file ×4", "操作 · Bash rg foo | head",
                                  "助手陈述 · found it"}));
  // Results of folded lookups go with their calls.
  Fixture g({{K::tool_call, "a", "Read"},
             {K::tool_result, "contents", "Read"},
             {K::tool_call, "b", "Read"},
             {K::tool_call, "c", "Grep"},
             {K::tool_call, "d", "Read"}});
  const auto items = g.run();
  // Three Reads and one Grep give ×4, and each name is listed once. The result between the calls
  // neither shows nor splits the run.
  EXPECT_EQ(lines(items), (Lines{"[工具略] Read/Grep ×4"}));
  // The folded line stands for several events, so it carries no event id, a zero sequence number
  // and the neutral context role.
  EXPECT_EQ(items[0].role, ReviewRole::context);
  EXPECT_TRUE(items[0].event_id.empty());
  EXPECT_EQ(items[0].event_seq, 0);
}

// The role of a result follows from its output: a nonzero exit code or an error flag makes it an
// error, a pass marker makes it passed, and the rest stays an observation. Each case holds one
// event and so gives one item or none.
TEST(ReviewTranscript, ToolResultsReadExitCodesAndTestMarkers) {
  struct Case {
    const char* name;
    Ev event;
    std::optional<std::string> want;  // none: no item
    ReviewRole role = ReviewRole::observation;
  };
  auto result = [](std::string output, bool is_error = false, std::string tool = "Bash") {
    return Ev{K::tool_result, std::move(output), std::move(tool), std::nullopt, is_error};
  };
  // Seven pass lines are more than one item shows. Five survive: the last line first, then the
  // first, then the three before the last, so t2 and t3 are the ones dropped.
  std::string seven;
  for (int i = 1; i <= 7; ++i) seven += "PASS t" + std::to_string(i) + "\n";
  // Some near misses matter here: a suite with 0 passed is no pass, and "Exit code: abc" is
  // ordinary text. A bare exit code 0 from Bash gives nothing, but from a tool named like "task-7"
  // it gives a line saying the command ended without clear acceptance. A background task is named
  // by the last part of its output path, so a path ending in a slash gives no item.
  const std::vector<Case> cases = {
      {"pass", result("PASS src/a.test.ts\nTests: 3 passed\nExit code: 0"), "检查通过 · Bash 退出码 0 PASS src/a.test.ts",
       ReviewRole::passed},
      {"fail", result("FAIL src/a.test.ts\nexpected: 1\nactual: 2\nExit code: 1"),
       "工具报错 · Bash 退出码 1 FAIL src/a.test.ts · expected: 1 · actual: 2", ReviewRole::error},
      {"a suite that ran nothing", result("test result: ok. 0 passed; 0 failed"),
       "工具返回 · Bash test result: ok. 0 passed; 0 failed"},
      {"trailing dots", result("Exit code: 2."), "工具报错 · Bash 退出码 2", ReviewRole::error},
      {"unreadable code is a head line", result("Exit code: abc"), "工具返回 · Bash Exit code: abc"},
      {"success with only an exit code", result("Exit code: 0"), std::nullopt},
      {"error with empty output", result("", true), "工具报错 · Bash", ReviewRole::error},
      {"seven pass lines", result(seven), "检查通过 · Bash PASS t7 · PASS t1 · PASS t4 · PASS t5 · PASS t6",
       ReviewRole::passed},
      {"background task",
       result("Tool is running as a background task with task id: bg1. Output: /tmp/x/task-42"),
       "工具返回 · Bash 已启动 task-42，尚未完成"},
      {"background task without a name", result("Tool is running as a background task with task id: bg1. Output: /tmp/x/"),
       std::nullopt},
      {"sandbox chatter is skipped", result("Log: x\nCommand output: y\nhello", true), "工具报错 · Bash hello",
       ReviewRole::error},
      {"quiet heads", result("ok | call=3\nDuration: 4s\nfirst\nsecond\nthird", true),
       "工具报错 · Bash first · second", ReviewRole::error},
      // Head lines show only for failures; a plain result shows its summary.
      {"plain result", result("one\ntwo"), "工具返回 · Bash one\ntwo"},
      {"plain call summary", result("ok | call=3"), std::nullopt},
      {"task tool ended", result("Exit code: 0", false, "task-7"), "工具返回 · task-7 退出码 0 后台命令结束，未见明确验收"},
  };
  for (const auto& c : cases) {
    Fixture f({c.event});
    const auto items = f.run();
    if (!c.want) {
      // The guard on the text matters: the message is built only on failure, but it must still not
      // index an empty list.
      EXPECT_TRUE(items.empty()) << c.name << ": " << (items.empty() ? "" : items[0].text);
      continue;
    }
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(items[0].display_line(), *c.want) << c.name;
    EXPECT_EQ(items[0].role, c.role) << c.name;
  }
  // The one tool_result block of a message payload is the output.
  Fixture p({{K::tool_result, "ok | call=1", "Bash", R"({"message":{"content":[{"type":"tool_result","content":"PASS all"}]}})"}});
  EXPECT_EQ(lines(p.run()), (Lines{"检查通过 · Bash PASS all"}));
}

// Redaction is checked through the whole transcript first, then the stripping of encoded data by
// itself, including look-alikes that must come through unchanged.
TEST(ReviewTranscript, SecretsAndEncodedDataNeverShow) {
  Fixture f({{K::user, "mail ops@example.com about /home/alice/notes.txt"},
             {K::assistant, "see data:image/png;base64,iVBORw0KGgo= now"}});
  EXPECT_EQ(lines(f.run()), (Lines{"用户 · mail <EMAIL> about <LOCAL_PATH>", "助手陈述 · see [base64数据已省略] now"}));

  EXPECT_EQ(re::strip_base64_blobs("img data:image/png;base64,iVBOR= end"), "img [base64数据已省略] end");
  // A data link without a base64 marker is readable text and stays.
  EXPECT_EQ(re::strip_base64_blobs("data:text/plain,hello"), "data:text/plain,hello");
  std::string run;
  // Alternates 7 and A, which after doubling gives 200 unbroken characters with digits in them.
  // This run has no "data:" prefix, so it is recognised by its own shape and gets a different
  // note.
  for (int i = 0; i < 100; ++i) run += (i % 2 ? "A" : "7");
  run += run;  // 200 characters, mixed case letters and digits
  const std::string pad(100, ' ');
  EXPECT_EQ(re::strip_base64_blobs(pad + run + " x"), pad + "[编码数据已省略] x");
  // Just as long, and with both letter cases, but without a digit it is left alone. Long plain
  // words are therefore not taken for encoded data.
  std::string letters(200, 'a');
  letters[3] = 'B';
  EXPECT_EQ(re::strip_base64_blobs(pad + letters), pad + letters);  // no digit
}

// Only a marker near its "data:" counts: one whose ";" stands 47 bytes on is
// taken, 48 bytes on is not.
TEST(ReviewTranscript, Base64MarkerWindow) {
  // The prefix is 5 bytes long, so 42 fillers put the semicolon at offset 47, the last one
  // accepted. The next case adds one filler, reaches 48 and must come back unchanged.
  const std::string near = "data:" + std::string(42, 'x') + ";base64,QUJD end";
  EXPECT_EQ(re::strip_base64_blobs(near), "[base64数据已省略] end");
  const std::string far = "data:" + std::string(43, 'x') + ";base64,QUJD end";
  EXPECT_EQ(re::strip_base64_blobs(far), far);
  // The first "data:" already has the marker within its window, so the replacement starts there
  // and takes in the second prefix. The last check has no comma after the marker, so there is no
  // data to cut.
  EXPECT_EQ(re::strip_base64_blobs("data:data:;base64,QQ= x"), "[base64数据已省略] x");
  EXPECT_EQ(re::strip_base64_blobs("data:;base64"), "data:;base64");
}

// Each "data:" looks only at its own window, so a text full of them is
// linear work: eight times the text costs about eight times the processor
// time (the best of a few runs, and this thread's own time, so neither a
// slow nor a busy machine decides). Reading on to the text's end from each
// one made it sixty-four times.
TEST(ReviewTranscript, ManyDataPrefixesStripInLinearTime) {
  // Every unit has a prefix and a semicolon but no base64 marker, so each one starts a search that
  // finds nothing. The text ends at the first multiple of 6 bytes that reaches the size asked for:
  // 16,386 for 16 KiB.
  auto text_of = [](std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += "data:;";
    return text;
  };
  // Reads the processor time of the calling thread, so time spent waiting while other work runs is
  // not counted.
  auto cpu_now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  // Takes the fastest run, since disturbances can only add time. Each run also checks that nothing
  // was stripped, because a shorter output would mean the measured work was not the intended one.
  auto best_of = [&](const std::string& text, int runs) {
    auto best = std::chrono::nanoseconds::max();
    for (int run = 0; run < runs; ++run) {
      const auto start = cpu_now();
      const std::string out = re::strip_base64_blobs(text);
      best = std::min(best, std::chrono::duration_cast<std::chrono::nanoseconds>(cpu_now() - start));
      EXPECT_EQ(out, text);
      if (best > std::chrono::seconds(1)) break;  // already far past linear
    }
    return best;
  };
  const std::string small = text_of(16 * 1024), large = text_of(8 * 16 * 1024);
  const auto one = best_of(small, 7);
  const auto eight = best_of(large, 5);
  // A zero here would make the division below meaningless.
  ASSERT_GT(one.count(), 0);
  const double growth = static_cast<double>(eight.count()) / static_cast<double>(one.count());
  // The limit lies between the two outcomes: about 8 for linear work and about 64 for quadratic
  // work. 24 leaves threefold room for noise without letting the quadratic case pass.
  EXPECT_LT(growth, 24.0) << one.count() << " ns at 16 KiB, " << eight.count() << " ns at 128 KiB";
}

// With more than one session, each gets a header with its place, agent and goal. The
// single-session tests above show no such line.
TEST(ReviewTranscript, HeadersForSeveralSessions) {
  Fixture a({{K::user, "first"}}, "s1");
  // The event must name "s2" itself; left at the default "s1" it would be marked as a child
  // session's event.
  Fixture b({{K::user, "second", std::nullopt, std::nullopt, false, std::nullopt, "s2"}}, "s2");
  const std::vector<re::TranscriptPair> pairs = {{a.session, a.events}, {b.session, b.events}};
  // Every payload is reported missing, so the lines rest on the summaries alone.
  auto reader = [](const ct::PayloadPointer& p) -> core_store::StoreResult<std::string> {
    return std::unexpected(core_store::StoreError::payload_missing(p.source_path));
  };
  EXPECT_EQ(lines(re::review_transcript(pairs, 100000, reader)),
            (Lines{"会话 1/2 · claude-code · fix the build", "用户 · first", "会话 2/2 · claude-code · fix the build",
                   "用户 · second"}));
}

// The limit applies after trimming and includes the ellipsis: limit 4 keeps three letters and the
// mark, while limit 6 fits the whole word. Even a limit of 0 returns the mark. The Chinese case
// has six characters and would be cut far earlier if bytes were counted.
TEST(ReviewTranscript, ClampCountsCharacters) {
  EXPECT_EQ(re::clamp_chars_clean("  abcdef  ", 4), "abc…");
  EXPECT_EQ(re::clamp_chars_clean("  abcdef  ", 6), "abcdef");
  EXPECT_EQ(re::clamp_chars_clean("  abcdef  ", 0), "…");
  EXPECT_EQ(re::clamp_chars_clean("修一下吧好了", 5), "修一下吧…");
}

// Long assistant steps compete with two user messages at the ends of the list. The user messages
// must survive, the first one shortened, and a note must say that something was left out.
TEST(ReviewTranscript, BudgetKeepsWhatMatters) {
  // 40 items of about 1,250 characters: a list costing ~50,000 in 10,000.
  std::vector<Ev> evs;
  // 18 characters of text and 1,990 fillers make 2,008, well over the share one item may take, so
  // this message has to be cut.
  evs.push_back({K::user, "the first request " + std::string(1990, 'u')});
  for (int i = 0; i < 38; ++i) evs.push_back({K::assistant, "step " + std::to_string(i) + " " + std::string(1240, 'a')});
  evs.push_back({K::user, "last word"});
  Fixture f(evs);
  const auto items = f.run(10000);
  ASSERT_FALSE(items.empty());
  // The note comes first and has no event behind it, so the checks on cost and order below start
  // after it.
  EXPECT_EQ(items[0].text, re::kBudgetNote);
  EXPECT_EQ(items[0].role, ReviewRole::context);
  std::size_t cost = 0;
  // Each item costs its characters plus one, and the items may use 9,970 of the 10,000, which
  // leaves 30 outside them. That extra one is also why the cut message has 1,249 characters under
  // a cap of 1,250.
  for (std::size_t i = 1; i < items.size(); ++i) cost += core_model::unicode::char_count(items[i].text) + 1;
  EXPECT_LE(cost, 9970u);
  // The first user item was taken under the cap of 1,250 and cut to 1,249.
  EXPECT_EQ(items[1].event_id, "s1-e1");
  EXPECT_EQ(core_model::unicode::char_count(items[1].text), 1249u);
  // The newest message is kept whole although everything before it already exceeds the budget many
  // times over.
  EXPECT_EQ(items.back().text, "last word");
  // Items stay in list order.
  for (std::size_t i = 2; i < items.size(); ++i) EXPECT_LT(items[i - 1].event_seq, items[i].event_seq);
  // A list within the budget is unchanged.
  EXPECT_EQ(f.run(1000000).size(), 40u);
}

}  // namespace
