// Line rules of the Claude Code and Codex parsers, and bad input: nothing is
// lost, nothing crashes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core_ingest/parsers/claude.hpp"
#include "core_ingest/parsers/codex.hpp"
#include "test_util.hpp"

namespace {

using namespace core_ingest::parsers;
using core_model::types::EventKind;
using ingest_test::TempDir;
namespace fs = std::filesystem;

using ingest_test::rules;

// Ends each line with a newline, the last one too, so the result holds complete lines only. Tests
// that need a file cut off in mid-line append the tail after this call.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// The parser answers in two layers: the outer result fails on an error, and the inner optional is
// empty when the file gave no batch. An outer failure is recorded here as a test failure and comes
// back as nullopt, so a test that expects no batch still fails on an error.
std::optional<ParsedSessionBatch> claude_file(const fs::path& p, const std::string& bytes) {
  ingest_test::write_file(p, bytes);
  auto r = claude::parse_claude_code_file_with_rules(p, 0, rules());
  EXPECT_TRUE(r.has_value()) << p;
  return r ? std::move(*r) : std::nullopt;
}

// Folds the two layers into one optional in the same way as claude_file. The file at p is
// overwritten, so a test can use one path again.
std::optional<ParsedSessionBatch> codex_file(const fs::path& p, const std::string& bytes) {
  ingest_test::write_file(p, bytes);
  auto r = codex::parse_codex_file_with_rules(p, 0, rules());
  EXPECT_TRUE(r.has_value()) << p;
  return r ? std::move(*r) : std::nullopt;
}

// Times are whole seconds after a fixed base, so only the differences matter: cu(5, ...) lies 5
// seconds after cu(0, ...). The text is pasted into the JSON without escaping; a quote or
// backslash in it would change or break the line.
std::string cu(int secs, const std::string& text) {
  return fmt::format(R"({{"type":"user","timestamp":{},"message":{{"role":"user","content":"{}"}}}})",
                     1'767'600'000 + secs, text);
}

// Keeps event order, so tests can check single prompts by index. An empty user_origin compares
// unequal to "typed", which leaves out events without an origin as well as injected prompts.
std::vector<std::string> typed(const ParsedSessionBatch& b) {
  std::vector<std::string> out;
  for (const auto& e : b.events)
    if (e.kind == EventKind::user && e.user_origin == "typed") out.push_back(e.short_summary);
  return out;
}

TEST(ClaudeParser, RepeatedPromptsWithinTenSecondsCountOnce) {
  TempDir d;
  // The prompt at 5 is dropped as a repeat of the one at 0. The prompt at 16 is 11 seconds after
  // the second and 16 after the first, so it counts whichever of the two the distance is taken
  // from.
  auto b = claude_file(d / "s.jsonl", join_lines({cu(0, "Run the tests"), cu(5, "Run the tests"),
                                                  cu(16, "Run the tests")}));
  ASSERT_TRUE(b);
  EXPECT_EQ(typed(*b).size(), 2u);
  // After six other prompts the repeat is new even within 10 seconds.
  std::vector<std::string> lines = {cu(0, "Run the tests")};
  // One prompt, six different ones and the repeat at second 7 make 8. With the time limit alone
  // the repeat would be dropped and the count would be 7.
  for (int i = 1; i <= 6; ++i) lines.push_back(cu(i, "prompt number " + std::to_string(i)));
  lines.push_back(cu(7, "Run the tests"));
  b = claude_file(d / "t.jsonl", join_lines(lines));
  ASSERT_TRUE(b);
  EXPECT_EQ(typed(*b).size(), 8u);
}

TEST(ClaudeParser, ToolUseSummaryUsageKeysAndStems) {
  TempDir d;
  auto b = claude_file(d / "s.jsonl", join_lines({
      cu(0, "List the files please"),
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}},{"type":"tool_use","id":"t2","name":"Task"}],"usage":{"output_tokens":10}}})",
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"done"}],"usage":{"output_tokens":5,"input_tokens":2.5}}})",
  }));
  ASSERT_TRUE(b);
  // Events are not one per line: the prompt gives one, the first assistant line gives one for each
  // of its two tool_use blocks, and the text line gives one.
  ASSERT_EQ(b->events.size(), 4u);
  EXPECT_EQ(b->events[1].short_summary, "Bash ls");
  // A call without input is summed up by its name alone, with no space after it. The Codex parser
  // differs here and keeps the space.
  EXPECT_EQ(b->events[2].short_summary, "Task");
  EXPECT_EQ(b->session.real_output_tokens, 15);  // two lines without ids: keyed by offset
  EXPECT_EQ(b->session.real_input_tokens, 0);    // floats are not counted
  EXPECT_EQ(b->session.session_id, "claude:s");
  // The session id is built from the file stem. The byte 0xff cannot occur in UTF-8, so this stem
  // is unusable as text and the id falls back to "unknown".
  b = claude_file(d / "bad-\xff-stem.jsonl", join_lines({cu(0, "List the files please")}));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->session.session_id, "claude:unknown");
}

TEST(ClaudeParser, FilesWithNothingGiveNoBatch) {
  TempDir d;
  // Having nothing to report is a success with an empty optional, not an error; claude_file checks
  // the outer result itself. The second file shows that well-formed lines are not enough when they
  // hold just a summary record and a meta message.
  EXPECT_FALSE(claude_file(d / "empty.jsonl", ""));
  EXPECT_FALSE(claude_file(d / "meta.jsonl", join_lines({R"({"type":"summary","summary":"x"})",
                                                         R"({"type":"user","isMeta":true,"message":{"content":"x"}})"})));
}

TEST(CodexParser, EchoesWithinTwoSecondsAreDropped) {
  TempDir d;
  // Codex can log one prompt twice, as an event_msg and as a response_item. The second line comes
  // 0.3 seconds after the first and is dropped as its echo; the third comes 3.3 seconds after the
  // first and 3.0 after the second, so it counts as a new prompt.
  auto b = codex_file(d / "r.jsonl", join_lines({
      R"({"timestamp":"2026-01-05T11:00:00.000Z","type":"event_msg","payload":{"type":"user_message","message":"Run the tests"}})",
      R"({"timestamp":"2026-01-05T11:00:00.300Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Run the tests"}]}})",
      R"({"timestamp":"2026-01-05T11:00:03.300Z","type":"event_msg","payload":{"type":"user_message","message":"Run the tests"}})",
  }));
  ASSERT_TRUE(b);
  EXPECT_EQ(typed(*b).size(), 2u);
}

TEST(CodexParser, SessionSources) {
  TempDir d;
  // The source is pasted in as raw JSON, so the caller supplies the quotes of a string or a whole
  // object.
  auto meta = [](const char* source) {
    return fmt::format(R"({{"type":"session_meta","payload":{{"id":"s1","source":{}}}}})", source);
  };
  const std::string prompt =
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":"Fix the build script"}})";
  auto b = codex_file(d / "a.jsonl", join_lines({meta(R"("exec")"), prompt}));
  EXPECT_EQ(b->session.session_kind, "automated");
  EXPECT_EQ(b->session.auto_kind, "exec");
  // Spaces and capitals around an editor's name must not turn the session into an automated one.
  // Which kind it gets instead is left open.
  b = codex_file(d / "b.jsonl", join_lines({meta(R"(" VSCode ")"), prompt}));
  EXPECT_NE(b->session.session_kind, "automated");
  // The source may also be an object; its subagent entry sets both the flag and the automation
  // kind.
  b = codex_file(d / "c.jsonl", join_lines({meta(R"({"subagent":"review"})"), prompt}));
  EXPECT_TRUE(b->session.is_subagent);
  EXPECT_EQ(b->session.auto_kind, "cross_review");
  b = codex_file(d / "d.jsonl", join_lines({meta(R"("mcp")"), prompt}));
  EXPECT_EQ(b->session.session_kind, "automated");
  // The id comes from the session_meta payload, not from the file stem, which is "d" here.
  EXPECT_EQ(b->session.session_id, "codex:s1");
}

TEST(CodexParser, TokenAccounting) {
  TempDir d;
  const std::string prompt =
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":"Fix the build script"}})";
  // total_token_usage is a running total for the session, so a later line replaces an earlier one.
  auto total = [](int out) {
    return fmt::format(
        R"({{"type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":100,"cached_input_tokens":80,"output_tokens":{}}}}}}}}})",
        out);
  };
  // The result is the last total, 400, and not the sum 750. The input count includes the cached
  // part, so 100 - 80 leaves 20 input tokens, and the 80 go to the cache count.
  auto b = codex_file(d / "a.jsonl", join_lines({prompt, total(100), total(250), total(400)}));
  EXPECT_EQ(b->session.real_output_tokens, 400);
  EXPECT_EQ(b->session.real_input_tokens, 20);
  EXPECT_EQ(b->session.real_cache_tokens, 80);
  auto last = [](int out) {
    return fmt::format(
        R"({{"type":"event_msg","payload":{{"type":"token_count","info":{{"last_token_usage":{{"output_tokens":{}}}}}}}}})", out);
  };
  // last_token_usage covers one step only, so without running totals these lines are added: 10 +
  // 15 = 25.
  b = codex_file(d / "b.jsonl", join_lines({prompt, last(10), last(15)}));
  EXPECT_EQ(b->session.real_output_tokens, 25);
  EXPECT_EQ(b->session.token_source, "usage");
}

TEST(CodexParser, ToolCallsInterruptionsAndStems) {
  TempDir d;
  // The byte 0xfe cannot occur in UTF-8, so the stem gives no usable id, and no session_meta line
  // supplies one. The id then falls back to "codex:codex".
  auto b = codex_file(d / "bad-\xfe.jsonl", join_lines({
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":"Fix the build script"}})",
      R"({"type":"response_item","payload":{"type":"function_call","name":"shell","input":"make"}})",
      R"({"type":"response_item","payload":{"type":"function_call","name":"shell"}})",
      R"({"type":"event_msg","payload":{"type":"turn_aborted"}})",
      R"({"type":"event_msg","payload":{"type":"user_message","message":"<turn_aborted>\nThe user interrupted</turn_aborted>"}})",
  }));
  ASSERT_TRUE(b);
  ASSERT_EQ(b->events.size(), 5u);
  EXPECT_EQ(b->events[1].short_summary, "shell make");
  // The space between name and input stays even when there is no input.
  EXPECT_EQ(b->events[2].short_summary, "shell ");
  EXPECT_EQ(b->events[3].kind, EventKind::system);
  EXPECT_EQ(b->events[4].kind, EventKind::system);
  // An interruption is recognised in two forms, the turn_aborted event and a user message that
  // opens with the turn_aborted tag. Both become system events, so the tagged message is not taken
  // for a prompt, and each adds one to the count.
  EXPECT_EQ(b->session.user_interrupt_count, 2);
  EXPECT_EQ(b->session.session_id, "codex:codex");
}

// ---- hostile numbers ---------------------------------------------------------

// Token counts near 2^63 in every place the two parsers add them up: the
// totals stop at the largest count instead of overflowing.
TEST(HostileNumbers, UsageTotalsSaturate) {
  TempDir d;
  constexpr int64_t kMax = INT64_MAX;
  const std::string big = std::to_string(kMax);
  const std::string prompt = cu(0, "Sum the usage please");
  // The ids must differ between calls: usage is counted per message, and the test needs two
  // messages whose counts are added. Each count is already at the maximum, so the second addition
  // would overflow a signed integer, which is undefined behaviour.
  auto claude_usage = [&](const char* id) {
    return fmt::format(
        R"({{"type":"assistant","message":{{"id":"{}","role":"assistant","content":"x","usage":{{"input_tokens":{},"output_tokens":{},"cache_read_input_tokens":{},"cache_creation_input_tokens":{}}}}}}})",
        id, big, big, big, big);
  };
  auto b = claude_file(d / "c.jsonl", join_lines({prompt, claude_usage("m1"), claude_usage("m2")}));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->session.real_input_tokens, kMax);
  EXPECT_EQ(b->session.real_output_tokens, kMax);
  EXPECT_EQ(b->session.real_cache_tokens, kMax);

  const std::string cprompt =
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":"Sum the usage please"}})";
  const std::string usage = fmt::format(
      R"({{"input_tokens":{0},"cached_input_tokens":{0},"cache_creation_input_tokens":{0},"output_tokens":{0}}})", big);
  const std::string last =
      fmt::format(R"({{"type":"event_msg","payload":{{"type":"token_count","info":{{"last_token_usage":{}}}}}}})", usage);
  auto record = [&](const char* id) {
    return fmt::format(R"({{"type":"token_usage_record","payload":{{"response_id":"{}","usage":{}}}}})", id, usage);
  };
  // Runs the two Codex sources of usage that are added up, per-step token_count events and usage
  // records with different response ids. Both rounds use the same path, which write_file truncates
  // first.
  for (const auto& lines : {std::vector<std::string>{cprompt, last, last},
                            std::vector<std::string>{cprompt, record("r1"), record("r2")}}) {
    auto c = codex_file(d / "x.jsonl", join_lines(lines));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->session.real_output_tokens, kMax) << lines[1];
    EXPECT_EQ(c->session.real_cache_tokens, kMax) << lines[1];
    EXPECT_EQ(c->session.real_input_tokens, 0) << lines[1];  // all of the input was cached
  }
}

// Times at both ends of the 64-bit range: the repeat check measures their
// distance without overflowing, and the far-apart repeat counts.
TEST(HostileNumbers, RepeatCheckOverFarApartTimes) {
  TempDir d;
  const std::string late = "9223372036854775807";   // milliseconds
  // Times 1000 this is -9223372036854775000, just inside the 64-bit range; one second earlier
  // would fall outside it. The distance to the late time is about twice the largest signed value,
  // so a plain subtraction would overflow.
  const std::string early = "-9223372036854775";    // seconds, times 1000
  auto b = claude_file(d / "c.jsonl", join_lines({
      R"({"type":"user","timestamp":)" + early + R"(,"message":{"role":"user","content":"Run the tests"}})",
      R"({"type":"user","timestamp":)" + late + R"(,"message":{"role":"user","content":"Run the tests"}})",
  }));
  ASSERT_TRUE(b);
  EXPECT_EQ(typed(*b).size(), 2u);
  auto c = codex_file(d / "x.jsonl", join_lines({
      R"({"timestamp":)" + early + R"(,"type":"event_msg","payload":{"type":"user_message","message":"Run the tests"}})",
      R"({"timestamp":)" + late + R"(,"type":"event_msg","payload":{"type":"user_message","message":"Run the tests"}})",
  }));
  ASSERT_TRUE(c);
  EXPECT_EQ(typed(*c).size(), 2u);
}

// ---- bad input -------------------------------------------------------------

TEST(BadInput, DamagedLinesCostOnlyThemselves) {
  TempDir d;
  // Brackets that never close, nested 5000 deep: a parser that recurses without a depth limit
  // could run out of stack here.
  std::string deep(5000, '[');
  const std::string bytes = join_lines({
      cu(0, "First prompt about the parser"),
      "{not json \"user\"",
      "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"bad \xff\xfe bytes in the prompt\"}}",
      deep + "\"user\"",
      "{\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"" +
          std::string(2'000'000, 'x') + "\"}]}}",
      cu(9, "Last prompt about the parser"),
  }) + R"({"type":"user","message":{"role":"user","content":"cut)";
  auto b = claude_file(d / "s.jsonl", bytes);
  ASSERT_TRUE(b);
  const auto t = typed(*b);
  // The first, the damaged-bytes and the last prompt survive. Invalid bytes do not cost the line:
  // each of the two is replaced by U+FFFD, which is EF BF BD in UTF-8.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1], "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes in the prompt");
  EXPECT_EQ(b->session.event_count, 4);  // the huge assistant text is one event
  // The summary of the two million characters is cut to 220 bytes plus a three-byte ending.
  EXPECT_EQ(b->events[2].short_summary.size(), 220u + 3u);
  // The cursor stands at the end of the file, so the unfinished last line is covered too, though
  // it gave no event.
  EXPECT_EQ(b->cursor.byte_offset, bytes.size());

  // Besides broken bytes and a cut tail, this holds valid JSON of the wrong shape: an array, an
  // empty object, and an array where the payload object belongs. Only the one prompt gives an
  // event.
  auto c = codex_file(d / "r.jsonl", join_lines({"\xff\xff", "[]", "{}", R"({"type":"event_msg","payload":[]})",
                                                 R"({"type":"response_item","payload":{"type":"message","role":"user","content":"Fix it now please"}})"}) +
                                          R"({"type":"event_m)");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->session.event_count, 1);
}

TEST(BadInput, VanishedOrUnreadableFilesAreErrorsNotCrashes) {
  TempDir d;
  // Calls the parser directly, because claude_file would first create the file and then expect
  // success.
  auto r = claude::parse_claude_code_file_with_rules(d / "gone.jsonl", 0, rules());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
  auto c = codex::parse_codex_file_with_rules(d / "gone.jsonl", 0, rules());
  ASSERT_FALSE(c.has_value());
  // A folder where a file was expected.
  fs::create_directories(d / "dir.jsonl");
  // On Linux a folder can be opened for reading and only the read itself fails, so an error check
  // on opening alone would not be enough.
  EXPECT_FALSE(codex::parse_codex_file_with_rules(d / "dir.jsonl", 0, rules()).has_value());
}

TEST(BadInput, FileReplacedAfterReadingStillPairsSafely) {
  // The tool-result pairing re-reads lines; a file shortened in between only
  // makes the pairing fall back to "unknown".
  TempDir d;
  const std::string bytes = join_lines({
      cu(0, "List the files please"),
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})",
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a.txt"}]}})",
  });
  ingest_test::write_file(d / "s.jsonl", bytes);
  // Copied out of the batch, so the events outlive it and can be finalized again after the file
  // has changed.
  std::vector<EventCore> events;
  {
    auto b = claude::parse_claude_code_file_with_rules(d / "s.jsonl", 0, rules());
    ASSERT_TRUE(b && *b);
    events = (*b)->events;
  }
  // The positions kept in the events now point past the end of an empty file.
  ingest_test::write_file(d / "s.jsonl", "");
  for (auto& e : events) {
    e.pointer.source_path = (d / "s.jsonl").string();
    // Puts the plain output back as the summary, so the text checked at the end can only come from
    // the finalize call below.
    if (e.kind == EventKind::tool_result) e.short_summary = "a.txt";
  }
  auto b = finalize_session_batch(
      {.session_id = "claude:s", .agent_id = "claude-code", .source_path = (d / "s.jsonl").string(), .events = events},
      rules());
  // The call and its result are both among the events, but the id that links them can no longer be
  // read from the file, so the call stays unknown.
  EXPECT_TRUE(b.events.back().short_summary.starts_with("ok | call=unknown")) << b.events.back().short_summary;
}

}  // namespace
