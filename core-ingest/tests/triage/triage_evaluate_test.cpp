// Session triage evaluation: kinds, scores, buckets, outcomes and tokens.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core_ingest/triage.hpp"
#include "test_util.hpp"

namespace {

using namespace core_ingest::triage;
using core_model::types::EventCore;
using ingest_test::rules;
using core_model::types::EventKind;

// Builds short event lists by hand and checks what evaluate_session_triage concludes from them.
// Events come from ev, or from injected and queued, which relabel a typed user message; run then
// supplies the arguments that stay the same between tests. List order is part of each case,
// because rescues, corrections and outcomes depend on what comes later in the session. The tests
// share no state, but several reuse one ExtraSignals or one event vector, so later expectations in
// a test build on the earlier changes.
EventCore ev(EventKind kind, std::string summary, bool error = false) {
  EventCore e;
  e.kind = kind;
  e.short_summary = std::move(summary);
  e.is_error = error;
  if (kind == EventKind::user) e.user_origin = "typed";
  return e;
}

// Goes through ev and then overwrites the origin, so an injected message differs from a typed one
// in user_origin alone and a changed result can only come from that.
EventCore injected(std::string summary) {
  EventCore e = ev(EventKind::user, std::move(summary));
  e.user_origin = "injected";
  return e;
}

// A queued message carries its mark twice, in user_origin and in tool_name. Keep both set so the
// event stays the same whichever of them is read.
EventCore queued(std::string summary) {
  EventCore e = ev(EventKind::user, std::move(summary));
  e.user_origin = "queued";
  e.tool_name = "queued";
  return e;
}

// The default goal is the same 29-character sentence most tests use as their first message, and it
// counts as substantive. Passing a bare word such as "fix" or "ok" instead lowers the score, which
// is how tests isolate the effect of the goal.
SessionTriage run(const std::vector<EventCore>& events, std::string_view goal = "Fix the login form validation",
                  const ExtraSignals& extra = {}, bool subagent = false) {
  return evaluate_session_triage("claude-code", events, goal, std::nullopt, subagent, extra, rules());
}

// The same two events are judged three times. Without a typed or queued message they are noise;
// the automated-prompt flag turns them into an automated session, and the subagent argument
// outranks that flag.
TEST(SessionKind, OnlyInjectedInputIsNoiseUnlessAutomated) {
  const std::vector<EventCore> events = {injected("<environment_context>"), ev(EventKind::assistant, "hi")};
  auto t = run(events);
  EXPECT_EQ(t.session_kind, "noise");
  EXPECT_EQ(t.triage_reasons, std::vector<std::string>{"空壳或无有效用户输入会话"});
  EXPECT_EQ(t.verdict_source, "rule");
  ExtraSignals x;
  x.has_automated_prompt = true;
  t = run(events, "", x);
  EXPECT_EQ(t.session_kind, "automated");
  EXPECT_EQ(t.triage_reasons, std::vector<std::string>{"定时/自动触发任务"});
  EXPECT_EQ(t.auto_kind, "other");
  t = run(events, "", x, true);
  EXPECT_EQ(t.session_kind, "subagent");
}

// The only event is a typed, substantive request, which would otherwise read as interactive. The
// source flag still decides the kind, takes auto_kind from the hint, and leaves the score at 0
// with no verdict.
TEST(SessionKind, SourceAndSubagentFlagsComeFirst) {
  const std::vector<EventCore> events = {ev(EventKind::user, "Fix the login form validation")};
  ExtraSignals x;
  x.automated_source = true;
  x.auto_kind_hint = "exec";
  auto t = run(events, "Fix the login form validation", x);
  EXPECT_EQ(t.session_kind, "automated");
  EXPECT_EQ(t.auto_kind, "exec");
  EXPECT_DOUBLE_EQ(t.triage_score, 0.0);
  EXPECT_EQ(t.verdict_label, "unknown");
  t = run(events, "Fix the login form validation", {}, true);
  EXPECT_EQ(t.session_kind, "subagent");
  EXPECT_EQ(t.auto_kind, "subagent");
}

// Two typed turns and one correction give 26 points, enough for the candidate bucket.
TEST(Score, OneCorrectionInTwoTurns) {
  const std::vector<EventCore> events = {ev(EventKind::user, "Fix the login form validation"),
                                         ev(EventKind::assistant, "Done, changed the regex."),
                                         ev(EventKind::user, "that is wrong, try again")};
  auto t = run(events);
  EXPECT_EQ(t.session_kind, "interactive");
  EXPECT_DOUBLE_EQ(t.triage_score, 26.0);
  EXPECT_EQ(t.triage_bucket, core_model::types::TriageBucket::candidate);
  EXPECT_EQ(t.triage_reasons, std::vector<std::string>{"中途纠正/重来 1 次"});
  EXPECT_EQ(t.user_correction_count, 1);
  // The correction is the last user message and nothing resolves it.
  EXPECT_EQ(t.verdict_label, "failed");
  EXPECT_DOUBLE_EQ(t.verdict_confidence, 0.78);
  // Only the goal changes here. A goal that is not substantive scales the score by 0.55, so 26
  // becomes 14.3 and the session falls from candidate to noise.
  t = run(events, "fix");
  EXPECT_DOUBLE_EQ(t.triage_score, 14.3);
  EXPECT_EQ(t.triage_bucket, core_model::types::TriageBucket::noise);
}

// One user message and 39 assistant steps make 40 events. Length alone must not lift a session
// with a single turn, so the score stays at 8.
TEST(Score, SingleTurnIsCappedAtEight) {
  std::vector<EventCore> events = {ev(EventKind::user, "Fix the login form validation")};
  for (int i = 0; i < 39; ++i) events.push_back(ev(EventKind::assistant, "step"));
  auto t = run(events);
  EXPECT_EQ(t.triage_reasons, std::vector<std::string>{"单轮直接任务"});
  EXPECT_DOUBLE_EQ(t.triage_score, 8.0);
}

// The list has 27 events but one typed turn. Its score is far above the 26 points that make a
// two-turn session a candidate, yet the bucket is noise, so the bucket cannot be derived from the
// score alone.
TEST(Score, HighScoreFromErrorsInOneTurnIsStillNoise) {
  std::vector<EventCore> events = {ev(EventKind::user, "Fix the login form validation")};
  for (int i = 0; i < 5; ++i) events.push_back(ev(EventKind::tool_result, "exit code 1", true));
  events.push_back(ev(EventKind::tool_result, "ok"));
  for (int i = 0; i < 20; ++i) events.push_back(ev(EventKind::assistant, "x"));
  auto t = run(events);
  EXPECT_GE(t.triage_score, 50.0);  // 48 + 12
  EXPECT_EQ(t.triage_bucket, core_model::types::TriageBucket::noise);
}

// Both lists hold three errors; what follows them makes the difference. A later good tool result
// turns them into a rescue worth 44 points, while errors with nothing after them score 18 and are
// split by cause: the missing old_string and the malformed json go to the agent, the HTTP 503 to
// the tool environment.
TEST(Score, ErrorsRescuedOrNot) {
  std::vector<EventCore> rescued = {ev(EventKind::user, "Fix the login form validation"),
                                    ev(EventKind::tool_result, "exit code 1", true),
                                    ev(EventKind::tool_result, "exit code 2", true),
                                    ev(EventKind::tool_result, "exit code 3", true),
                                    ev(EventKind::tool_result, "all passed")};
  auto t = run(rescued);
  EXPECT_EQ(t.triage_reasons[0], "经历 3 次报错并成功救回");
  EXPECT_DOUBLE_EQ(t.triage_score, 44.0);
  std::vector<EventCore> failed = {ev(EventKind::user, "Fix the login form validation"),
                                   ev(EventKind::tool_result, "old_string not found", true),
                                   ev(EventKind::tool_result, "malformed json", true),
                                   ev(EventKind::tool_result, "HTTP 503 quota", true)};
  t = run(failed);
  EXPECT_EQ(t.triage_reasons[0], "出现 3 次报错（Agent 2 / 工具环境 1）");
  EXPECT_DOUBLE_EQ(t.triage_score, 18.0);
  // A reply of 25 characters is no rescue; 26 is.
  std::vector<EventCore> short_reply = {ev(EventKind::user, "Fix the login form validation"),
                                        ev(EventKind::tool_result, "exit code 1", true),
                                        ev(EventKind::assistant, std::string(25, 'a'))};
  EXPECT_EQ(run(short_reply).triage_reasons[0], "出现 1 次报错（Agent 0 / 工具环境 1）");
  // Only the reply's length changes, so the two calls pin the limit from both sides. The limit
  // concerns assistant replies: the tool result "all passed" above rescues with just 10
  // characters.
  short_reply[2].short_summary = std::string(26, 'a');
  EXPECT_EQ(run(short_reply).triage_reasons[0], "经历 1 次报错并成功救回");
}

// There are two user messages but one turn, because the queued one goes to queued_count. The
// correction is still found although it sits in the only counted turn, so the turn count must not
// decide which messages are tested.
TEST(Score, QueuedMessagesRaiseTheTotalButNotTurns) {
  const std::vector<EventCore> events = {queued("Fix the login form validation"),
                                         ev(EventKind::user, "that is wrong, try again")};
  auto t = run(events);
  EXPECT_EQ(t.turn_count, 1);
  EXPECT_EQ(t.queued_count, 1);
  EXPECT_EQ(t.user_correction_count, 1);  // the second message is tested
}

TEST(Score, RoundingToOneDecimal) {
  // 5 events → 0; 3 turns → 10; not substantive → 5.5
  const std::vector<EventCore> events = {ev(EventKind::user, "Fix the login form validation"),
                                         ev(EventKind::user, "and the signup form"),
                                         ev(EventKind::user, "and the reset form")};
  // The events are the same in both calls; "ok" as the goal takes 10 points times 0.55, and the
  // default goal keeps the full 10.
  EXPECT_DOUBLE_EQ(run(events, "ok").triage_score, 5.5);
  EXPECT_DOUBLE_EQ(run(events).triage_score, 10.0);
}

// The closing approval gives a smooth outcome with confidence 0.9. An interrupted last turn
// overrides it: the outcome becomes unknown and the confidence 0, even though the approving text
// is still there.
TEST(Outcome, ApprovalInTheLastMessageIsSmooth) {
  const std::vector<EventCore> events = {ev(EventKind::user, "Fix the login form validation"),
                                         ev(EventKind::assistant, "Changed the regex and added tests."),
                                         ev(EventKind::user, "looks good, thanks")};
  auto t = run(events);
  EXPECT_EQ(t.outcome, core_model::types::SessionOutcome::smooth);
  EXPECT_DOUBLE_EQ(t.verdict_confidence, 0.9);
  ExtraSignals x;
  x.last_turn_interrupted = true;
  t = run(events, "Fix the login form validation", x);
  EXPECT_EQ(t.outcome, core_model::types::SessionOutcome::unknown);
  EXPECT_DOUBLE_EQ(t.verdict_confidence, 0.0);
}

// The last user message gives the task up, which is a firmer failure (0.88) than an unresolved
// correction (0.78 in the two-turn score test).
TEST(Outcome, AbandonAndRecovery) {
  std::vector<EventCore> events = {ev(EventKind::user, "Fix the login form validation"),
                                   ev(EventKind::assistant, "Tried a new approach to the form."),
                                   ev(EventKind::user, "算了，回退吧")};
  auto t = run(events);
  EXPECT_EQ(t.verdict_label, "failed");
  EXPECT_DOUBLE_EQ(t.verdict_confidence, 0.88);
  // Appending to the same list keeps the abandon in the history, so the approval after it reads as
  // recovered, not as smooth.
  events.push_back(ev(EventKind::user, "thanks, that works"));
  t = run(events);
  EXPECT_EQ(t.verdict_label, "recovered");
  EXPECT_DOUBLE_EQ(t.verdict_confidence, 0.86);
}

// Here the complaint is the last user message and nobody approves afterwards. The recovery rests
// on the work that follows it: an edit call, a good result and a reply that reports success.
// Confidence is therefore 0.72, below the 0.86 that the user's own thanks gives.
TEST(Outcome, FrictionResolvedByALaterSuccess) {
  std::vector<EventCore> events = {ev(EventKind::user, "Fix the login form validation"),
                                   ev(EventKind::assistant, "Edited the wrong file."),
                                   ev(EventKind::user, "wrong file, use form.js"),
                                   ev(EventKind::tool_call, "Edit form.js"),
                                   ev(EventKind::tool_result, "updated"),
                                   ev(EventKind::assistant, "Fixed and verified in form.js.")};
  // ev has no parameter for the tool name, so the edit call gets it afterwards; index 3 must keep
  // pointing at the tool_call event.
  events[3].tool_name = "Edit";
  auto t = run(events);
  EXPECT_EQ(t.verdict_label, "recovered");
  EXPECT_DOUBLE_EQ(t.verdict_confidence, 0.72);
}

// Reported usage comes first, then an estimate from byte counts, then none. Estimates round to the
// nearest token: 4 bytes / 4.2 is 0.95 and gives 1.
TEST(Tokens, UsageEstimateOrNone) {
  const std::vector<EventCore> events = {ev(EventKind::user, "Fix the login form validation")};
  ExtraSignals x;
  x.has_usage = true;  // all zero: the estimate is used instead
  x.input_text_bytes = 4;
  auto t = run(events, "Fix the login form validation", x);
  EXPECT_EQ(t.token_source, "estimated");
  EXPECT_EQ(t.real_input_tokens, 1);
  EXPECT_EQ(t.real_output_tokens, 0);
  // Each side is estimated on its own: 2 bytes / 4.2 is 0.48 and rounds to 0 for both, so no
  // source is left. Adding the 4 bytes first would have given a token.
  x.input_text_bytes = 2;
  x.output_text_bytes = 2;
  t = run(events, "Fix the login form validation", x);
  EXPECT_EQ(t.token_source, "none");
  // One positive counter is enough for the usage to count. The negative one is raised to 0 and
  // does not reduce the other.
  x.input_tokens = -5;
  x.output_tokens = 7;
  t = run(events, "Fix the login form validation", x);
  EXPECT_EQ(t.token_source, "usage");
  EXPECT_EQ(t.real_input_tokens, 0);
  EXPECT_EQ(t.real_output_tokens, 7);
  // Without parser byte counts the summaries are measured: 29 bytes / 4.2 → 7.
  t = run(events);
  EXPECT_EQ(t.token_source, "estimated");
  EXPECT_EQ(t.real_input_tokens, 7);
}

// Signed overflow is undefined behaviour in C++, so counters from outside have to be added with
// clamping at both ends of the 64-bit range. The rows push the sums past the maximum by a lot,
// past it by one, and below the minimum.
TEST(OutsideCounters, ExtremeValuesSaturateInSumsAndWeights) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::vector<EventCore> events = {
      ev(EventKind::user, "Fix the login form validation"), ev(EventKind::tool_result, "error: boom", true),
      ev(EventKind::user, "No, that is wrong, redo it"), ev(EventKind::user, "please continue with it")};
  // Rows are filled by position: seven values that go into ExtraSignals, then three expected
  // totals. A new member has to be added at the same place in each row.
  struct Case {
    int64_t agent_errors, tool_errors, corrections, cancellations, interrupts, turns, queued;
    int64_t want_errors, want_corrections, want_interrupts;
  };
  // In the last row the corrections end at kMin + 1, not kMin, because the one correction found in
  // the messages is still counted on top of the outside value.
  const Case cases[] = {
      {kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax},
      {kMax, 1, kMax - 1, 1, kMax, 3, 3, kMax, kMax, kMax},
      {kMin, kMin, kMin, kMin, kMin, 0, 0, kMin, kMin + 1, kMin},
  };
  for (const auto& c : cases) {
    ExtraSignals x;
    x.agent_error_count = c.agent_errors;
    x.tool_error_count = c.tool_errors;
    x.correction_count = c.corrections;
    x.cancellation_count = c.cancellations;
    x.interrupt_count = c.interrupts;
    x.turn_count = c.turns;
    x.queued_count = c.queued;
    // The byte counts are set to the maximum as well, so the token estimate runs on extreme input
    // although no expectation reads its result.
    x.input_text_bytes = kMax;
    x.output_text_bytes = kMax;
    const auto t = run(events, "Fix the login form validation", x);
    EXPECT_EQ(t.error_count, c.want_errors) << c.agent_errors;
    EXPECT_EQ(t.user_correction_count, c.want_corrections) << c.corrections;
    EXPECT_EQ(t.user_interrupt_count, c.want_interrupts) << c.interrupts;
    // The score must stay a finite number within 0 to 200 even when its inputs are at the limits,
    // including negative counters, which may not pull it below 0.
    EXPECT_TRUE(std::isfinite(t.triage_score));
    EXPECT_GE(t.triage_score, 0.0);
    EXPECT_LE(t.triage_score, 200.0);
  }
}

}  // namespace
