// The farm judge: its prompt and schema, reading an answer into verdicts,
// and judging stored sessions in chunks against a scripted provider.
#include <core_miner/judge/judge.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "scripted_claude.hpp"

namespace {

namespace judge = core_miner::judge;
using core_miner::provider::ProviderKind;
using core_store::tasks::JudgeDigest;
using core_store::tasks::JudgeStep;
using namespace std::chrono_literals;

// Builds one digest with fixed counts. The prompt test expects these same numbers back as said 3,
// corrections 1, interrupts 0 and minutes 12, and `last_line` as `agent_last`, so changing a value
// here breaks that literal.
JudgeDigest digest(std::string key, std::string session, std::vector<JudgeStep> steps) {
  JudgeDigest d;
  d.short_id = std::move(key);
  d.session_id = std::move(session);
  d.agent_id = "codex";
  d.folder_name = "app";
  d.steps = std::move(steps);
  d.last_line = "已改好";
  d.messages = 3;
  d.corrections = 1;
  d.interrupts = 0;
  d.active_minutes = 12;
  return d;
}

// Answers every digest of the prompt: done, score 80, citing its first line;
// the chunk holding `fail_key` fails with `failure` instead.
std::string answer_all(const std::string& fail_key = "", const std::string& failure = "echo boom >&2; exit 3") {
  std::string script;
  // The failure branch comes before any output, so a failing chunk prints no verdicts. `failure`
  // must end the script itself, as the default does with exit 3, or the verdicts would follow it.
  // The closing quote after the key keeps S1 from also matching S10 or S11.
  if (!fail_key.empty()) script += "if grep -q '\"key\":\"" + fail_key + "\"' \"$1\"; then " + failure + "; fi\n";
  // The pattern wants a quote straight after the digits, so it finds digest keys such as S1 and
  // passes over line keys such as S1.1. The answer then cites `S1.1` by adding `.1` to the key,
  // which relies on each digest having a first line.
  script +=
      "keys=$(grep -o '\"key\":\"S[0-9]*\"' \"$1\" | sed 's/\"key\":\"\\(S[0-9]*\\)\"/\\1/')\n"
      "printf '{\"verdicts\":['\n"
      "sep=''\n"
      "for k in $keys; do\n"
      "  printf '%s{\"s\":\"%s\",\"status\":\"done\",\"detour\":false,\"score\":80,\"reason\":\"做完了\",\"cite\":\"%s.1\"}' "
      "\"$sep\" \"$k\" \"$k\"\n"
      "  sep=','\n"
      "done\n"
      "printf ']}'\n";
  return script;
}

// Makes a new cancel flag on each call. A test that wants to cancel a run must therefore keep the
// context it passed in and set the flag on that one.
core_miner::miner::MineContext context(const qm_test::ScriptedClaude& fake) {
  core_miner::miner::MineContext ctx;
  ctx.db_path = fake.db();
  ctx.cancel = std::make_shared<std::atomic<bool>>(false);
  return ctx;
}

TEST(JudgePrompt, InstructionLinesThenTheCompactDigests) {
  // The session id and the event id are distinctive strings so that the searches below can prove
  // they are absent. The quotes and the line break in the text test the JSON escaping.
  auto d = digest("S1", "codex:secret-id", {{"S1.1", "opening", "把 \"按钮\" 改蓝\n谢谢", "ev-1"}});
  d.folder_name = "/home/alice/projects/app";
  const std::string prompt = judge::judge_prompt(std::vector<JudgeDigest>{d});
  EXPECT_TRUE(prompt.starts_with("你在帮一个人回看他和 AI 编程助手（Agent）的会话。"));
  EXPECT_NE(prompt.find("\n\n对每个会话给出：\n- status：\n  - done："), std::string::npos);
  EXPECT_NE(prompt.find("只返回 JSON：{\"verdicts\":[{\"s\":\"S1\",\"status\":\"done\",\"detour\":false,\"score\":80,"
                        "\"reason\":\"……\",\"cite\":\"S1.3\"}]}\n\n会话：\n"),
            std::string::npos);
  // Ids never leave; the folder is redacted; only the nine members, in order.
  EXPECT_TRUE(prompt.ends_with(
      "会话：\n[{\"key\":\"S1\",\"agent\":\"codex\",\"folder\":\"<LOCAL_PATH>\",\"said\":3,\"corrections\":1,"
      "\"interrupts\":0,\"minutes\":12,\"lines\":[{\"key\":\"S1.1\",\"kind\":\"opening\",\"text\":\"把 \\\"按钮\\\" "
      "改蓝\\n谢谢\"}],\"agent_last\":\"已改好\"}]"))
      << prompt;
  EXPECT_EQ(prompt.find("secret-id"), std::string::npos);
  EXPECT_EQ(prompt.find("ev-1"), std::string::npos);
  std::size_t lines = 0;
  for (char c : prompt) lines += c == '\n';
  // The digests add no line breaks: they are written on one line, and the break inside the opening
  // text appears as an escaped `\n`. All 20 belong to the instructions.
  EXPECT_EQ(lines, 20u);
  EXPECT_TRUE(judge::judge_prompt({}).ends_with("会话：\n[]"));
}

TEST(JudgeSchema, ClosedObjectsWithTheSixRequiredMembers) {
  // Object members come out in alphabetical order, while `required` is an array and keeps the
  // order in which it was written.
  EXPECT_EQ(judge::judge_schema().dump(),
            R"({"additionalProperties":false,"properties":{"verdicts":{"items":{"additionalProperties":false,)"
            R"("properties":{"cite":{"type":"string"},"detour":{"type":"boolean"},"reason":{"type":"string"},)"
            R"("s":{"type":"string"},"score":{"type":"integer"},"status":{"enum":["done","ongoing","failed",)"
            R"("unclear"],"type":"string"}},"required":["s","status","detour","score","reason","cite"],)"
            R"("type":"object"},"type":"array"}},"required":["verdicts"],"type":"object"})");
}

TEST(JudgeHydrate, AnswerRules) {
  // S1.2 has no event id, so citing it must still give a quote, with an empty event id beside it.
  const std::vector<JudgeDigest> chunk = {
      digest("S1", "codex:a", {{"S1.1", "opening", "改蓝", "ev-a1"}, {"S1.2", "closing", "好了", std::nullopt}}),
      digest("S2", "codex:b", {{"S2.1", "opening", "修登录", "ev-b1"}}),
  };
  // The values in `want` stand in the order session id, label, reason, quote, event id, score.
  struct Case {
    std::string name, answer;
    std::vector<core_store::tasks::AiVerdict> want;
  };
  // One character over the limit of 40: the result is 39 characters and the ellipsis, so it is 40
  // characters long again.
  const std::string long_reason(41, 'r');
  // The label comes from status and detour together: done gives smooth, done with a detour gives
  // recovered, failed and ongoing stay, and other words, `Done` with a capital included, give
  // unknown. Scores are held within 0 to 100, so 150 becomes 100 and -5 becomes 0, and a missing
  // score is 0. Keys are trimmed before the lookup, so " S2\n" finds S2, and a run of whitespace
  // in a reason becomes one space.
  const Case cases[] = {
      {"prose around the object, detour and the cited line",
       "好的：\n```json\n{\"verdicts\":[{\"s\":\" S2\\n\",\"status\":\"done\",\"detour\":true,\"score\":150,"
       "\"reason\":\"  一路\\n纠偏  \",\"cite\":\"S2.1\"}]}\n```",
       {{"codex:b", "recovered", "一路 纠偏", "修登录", "ev-b1", 100}}},
      {"only s and status; unknown status words and letter case",
       R"({"verdicts":[{"s":"S1","status":"Done"},{"s":"S2","status":"unclear","score":-5}]})",
       {{"codex:a", "unknown", "", "", "", 0}, {"codex:b", "unknown", "", "", "", 0}}},
      {"first verdict of a key wins; unknown and lower-case keys dropped",
       R"({"verdicts":[{"s":"S1","status":"failed","score":10},{"s":"S1","status":"done","score":99},)"
       R"({"s":"s2","status":"done"},{"s":"S9","status":"done"}]})",
       {{"codex:a", "failed", "", "", "", 10}}},
      {"a cite of another digest's line or of no line quotes nothing; a line without event",
       R"({"verdicts":[{"s":"S1","status":"ongoing","cite":"S2.1"},{"s":"S2","status":"done","cite":"S2.1"}]})",
       {{"codex:a", "ongoing", "", "", "", 0}, {"codex:b", "smooth", "", "修登录", "ev-b1", 0}}},
      {"a line without event id", R"({"verdicts":[{"s":"S1","status":"done","cite":"S1.2"}]})",
       {{"codex:a", "smooth", "", "好了", "", 0}}},
      {"a reason of 41 characters keeps 39 and the ellipsis",
       R"({"verdicts":[{"s":"S1","status":"done","reason":")" + long_reason + R"("}]})",
       {{"codex:a", "smooth", std::string(39, 'r') + "…", "", "", 0}}},
  };
  for (const auto& c : cases) {
    auto got = judge::hydrate(chunk, c.answer);
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    ASSERT_EQ(got->size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      // Comparing the JSON forms checks the serialised members at once and prints both sides when
      // they differ.
      EXPECT_EQ(core_store::tasks::to_json((*got)[i]), core_store::tasks::to_json(c.want[i])) << c.name;
    }
  }
  // These fail the read instead of being repaired or skipped: the score must be written as an
  // integer, so 72.0 and "72" are both refused, and `verdicts` and `s` must be there.
  for (const std::string bad : {R"({"verdicts":[{"s":"S1","status":"done","score":72.0}]})",
                                R"({"verdicts":[{"s":"S1","status":"done","score":"72"}]})", R"({"verdict":[]})",
                                R"({"verdicts":[{"status":"done"}]})"}) {
    EXPECT_FALSE(judge::hydrate(chunk, bad)) << bad;
  }
  // Column 7 is the closing brace of `{"x":1}`, the point where the field is known to be missing.
  EXPECT_EQ(judge::hydrate(chunk, R"({"x":1})").error().display(), "missing field `verdicts` at line 1 column 7");
}

TEST(JudgeSessions, ElevenSessionsInTwoChunksOneFailing) {
  qm_test::ScriptedClaude fake;
  const auto ids = qm_test::store_talked_sessions(fake.db(), 11);
  ASSERT_EQ(ids.size(), 11u);
  // Keys are numbered across all chunks, not anew in each one. With ten sessions to a chunk, S11
  // is alone in the second, so its failure costs one verdict and leaves ten.
  fake.respond(answer_all("S11"));
  auto got = judge::judge_sessions(context(fake), ids, ProviderKind::ClaudeCli);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(fake.runs(), 2);
  EXPECT_EQ(got->verdicts.size(), 10u);
  ASSERT_EQ(got->errors.size(), 1u);
  // What the child wrote to stderr is carried into the chunk's error.
  EXPECT_NE(got->errors[0].find("boom"), std::string::npos) << got->errors[0];
  for (const auto& v : got->verdicts) {
    EXPECT_NE(v.session_id, "codex:s11");
    EXPECT_EQ(v.label, "smooth");
    EXPECT_FALSE(v.quote.empty());
    EXPECT_FALSE(v.event_id.empty());
  }
  EXPECT_EQ(got->provider, ProviderKind::ClaudeCli);

  // A chunk whose answer does not read gives nothing and says why.
  fake.respond(answer_all("S11", "echo '{\"verdicts\":5}'; exit 0"));
  got = judge::judge_sessions(context(fake), ids, ProviderKind::ClaudeCli);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->verdicts.size(), 10u);
  ASSERT_EQ(got->errors.size(), 1u);
  // The error is a fixed prefix followed by the JSON reader's own message, here for a number where
  // the list should be.
  EXPECT_TRUE(got->errors[0].starts_with("AI 返回的格式不对：invalid type: integer `5`, expected a sequence"))
      << got->errors[0];
}

TEST(JudgeSessions, EveryChunkFailingIsAProviderErrorAndNothingIsAnEmptySuccess) {
  qm_test::ScriptedClaude fake;
  const auto ids = qm_test::store_talked_sessions(fake.db(), 11);
  fake.respond("echo '{\"verdicts\":\"x\"}'\n");
  auto failed = judge::judge_sessions(context(fake), ids, ProviderKind::ClaudeCli);
  // One failed chunk of two was still a success above; the call as a whole fails only when no
  // chunk gives an answer.
  ASSERT_FALSE(failed);
  const std::string text = failed.error().message();
  EXPECT_TRUE(text.starts_with("Provider error: AI 返回的格式不对：")) << text;
  // The messages of the two chunks are joined by "；", so finding the prefix again after that
  // separator shows that the second one was kept.
  EXPECT_NE(text.find("；AI 返回的格式不对："), std::string::npos) << text;

  // The fake goes on counting over the whole test, so the check needs the number of runs so far
  // and not zero.
  const int before = fake.runs();
  // Ids the store does not hold leave nothing to judge, which is a success with empty lists.
  const std::vector<std::string> ghosts = {"codex:ghost", "codex:nobody"};
  auto none = judge::judge_sessions(context(fake), ghosts, ProviderKind::ClaudeCli);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->verdicts.empty());
  EXPECT_TRUE(none->errors.empty());
  EXPECT_EQ(fake.runs(), before);  // no provider asked
}

TEST(JudgeSessions, OnlyTheFirstFortyInFourCallsAtOnce) {
  qm_test::ScriptedClaude fake;
  const auto ids = qm_test::store_talked_sessions(fake.db(), 45);
  ASSERT_EQ(ids.size(), 45u);
  // Every call waits until four have started (at most 10 s), so the four
  // chunks must run together.
  fake.respond("i=0\nwhile [ $(ls -d \"$FAKE_LOG\"/run* | wc -l) -lt 4 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n" +
               answer_all());
  auto got = judge::judge_sessions(context(fake), ids, ProviderKind::ClaudeCli);
  ASSERT_TRUE(got) << got.error().message();
  // 45 sessions are cut to 40, and 40 in chunks of ten make four calls. The last five are neither
  // judged nor reported as errors.
  EXPECT_EQ(fake.runs(), 4);
  EXPECT_EQ(got->verdicts.size(), 40u);
  for (const auto& v : got->verdicts)
    for (const char* later : {"codex:s41", "codex:s42", "codex:s43", "codex:s44", "codex:s45"})
      EXPECT_NE(v.session_id, later);
}

TEST(JudgeSessions, AStopKillsEveryChunksChild) {
  qm_test::ScriptedClaude fake;
  const auto ids = qm_test::store_talked_sessions(fake.db(), 20);
  // The children sleep longer than the test allows, so they can end in time only by being killed.
  fake.respond("sleep 30\n");
  auto ctx = context(fake);
  std::stop_source stop;
  ctx.stop = stop.get_token();
  // Waits until both children have started, for at most 10 s (400 times 25 ms), because a stop
  // before that would leave nothing to kill. The flag is set before the stop is requested, so code
  // woken by the stop already finds the run cancelled. The thread uses `ctx` and `stop` by
  // reference and is joined before they go.
  std::thread stopper([&] {
    for (int i = 0; i < 400 && fake.runs() < 2; ++i) std::this_thread::sleep_for(25ms);
    std::this_thread::sleep_for(100ms);
    ctx.cancel->store(true);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = judge::judge_sessions(ctx, ids, ProviderKind::ClaudeCli);
  stopper.join();
  // 25 s is below the 30 s sleep, so passing means the call did not wait for a child to finish by
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
  EXPECT_FALSE(got);
  // Checked with ASSERT because the loop below asks for the pids of runs 0 and 1, which must
  // exist.
  ASSERT_EQ(fake.runs(), 2);
  for (int n = 0; n < 2; ++n) EXPECT_FALSE(qm_test::process_alive(fake.pid(n)));
}

}  // namespace
