// Text cleaning and the triage classifiers, one table of cases per rule.
#include <gtest/gtest.h>

#include "core_ingest/triage.hpp"

namespace {

using namespace core_ingest::triage;

// Checks the text functions of triage directly on literal strings, without building a session or
// loading rules. The larger tests loop over a table of inputs and wanted results and print the
// input on failure, which identifies the row. Many rows come in near pairs, one on each side of a
// rule, so changing a row can remove the only check of that boundary. The calls do not depend on
// each other.
struct TextCase {
  const char* input;
  const char* want;
};

// The limit counts code points, not bytes: the Chinese sample has 6 characters in 18 bytes, and a
// limit of 2 keeps 2 whole characters. The ellipsis comes on top of the limit, and a text of
// exactly the limit gets none.
TEST(TruncateChars, CountsScalarValuesAndMarksTheCut) {
  EXPECT_EQ(truncate_chars("abcdef", 4), "abcd…");
  EXPECT_EQ(truncate_chars("abcdef", 6), "abcdef");
  EXPECT_EQ(truncate_chars("修复登录问题", 2), "修复…");
  EXPECT_EQ(truncate_chars("", 0), "");
}

// Near pairs show the boundaries. A bare slash command is dropped, but with arguments it stays
// whole; the system notification is recognised in capitals only. An unclosed system-reminder drops
// everything after it, whereas an unclosed user_info ends at the blank line.
TEST(CleanUserText, KeepsOnlyWhatThePersonTyped) {
  const TextCase cases[] = {
      {"<user_request>\n  Fix the login form \n</user_request><system-reminder>be brief</system-reminder>",
       "Fix the login form"},
      {"<command-name>/clear</command-name>", ""},
      {"/review", ""},
      {"  /model:fast  ", ""},
      {"/review the auth module", "/review the auth module"},
      {"See [the docs](https://example.com/x) first", "See the docs first"},
      {"keep this <system-reminder> everything after is dropped", "keep this"},
      {"look at [Image #2] and [image: shot.png] now", "look at and now"},
      {"<pasted_content id=1>pasted words</pasted_content> ok", "pasted words ok"},
      {"[SYSTEM NOTIFICATION - NOT USER INPUT] build done", ""},
      {"[system notification - not user input] build done", "[system notification - not user input] build done"},
      {"This session is being continued from a previous conversation that ran out", ""},
      {"your claude.ai usage limit has reset", ""},
      {"[Request interrupted by user]", ""},
      {"tool loaded.", ""},
      {"<environment_context>\n<cwd>/x</cwd>\n</environment_context>", ""},
      {"# AGENTS.md instructions for /repo\n\nstuff", ""},
      {"  many   spaces\n\tand lines  ", "many spaces and lines"},
      {"<user_info>OS: mac\nshell: zsh\n\nthe real question", "the real question"},
      {"<command-message>x</command-message><command-args>deploy now</command-args>", "deploy now"},
  };
  // A limit of 220 is far above every wanted text, so the table tests cleaning alone and
  // truncation is checked separately below.
  for (const auto& c : cases) EXPECT_EQ(clean_user_text(c.input, 220), c.want) << c.input;
  EXPECT_EQ(clean_user_text("abcdefgh", 3), "abc…");
}

// The link goes only if a usable goal is left: "fix the crash" is enough, "ok" is not, and then
// the whole text is kept. A full-width comma behind the link is removed with it.
TEST(CleanGoalText, DropsLeadingLinksUnlessTooLittleRemains) {
  EXPECT_EQ(clean_goal_text("https://github.com/a/b/issues/1 fix the crash", 220), "fix the crash");
  EXPECT_EQ(clean_goal_text("https://github.com/a/b ok", 220), "https://github.com/a/b ok");
  EXPECT_EQ(clean_goal_text("https://a.example/x ， 修复首页白屏问题", 220), "修复首页白屏问题");
  EXPECT_EQ(clean_goal_text("", 220), "");
}

// Exit code 0 beats error words in the same text, so "permission denied" does not count once the
// command is reported as successful.
TEST(LooksLikeError, SuccessfulExitWinsOverErrorWords) {
  const std::pair<const char*, bool> cases[] = {
      {"Process exited with code 127", true},
      {"permission denied, but it exited with code 0", false},
      {"Traceback (most recent call last):", true},
      {"error[E0308]: mismatched types", true},
      {"HTTP 503 from upstream", true},
      {"all good", false},
      {"Exit code: 0", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(looks_like_error(text), want) << text;
}

// Known wording decides first for tool results. Text that matches nothing falls back to the event
// kind: "something odd" is the agent's fault as an error event but not as a tool result. An
// assistant message is not blamed even with agent wording.
TEST(ClassifyErrorIsAgent, EnvironmentCausesAreNotTheAgents) {
  using core_model::types::EventKind;
  // is_error is true for each event built here, so the flag cannot explain a difference between
  // two results.
  auto ev = [](EventKind k, const char* s) {
    core_model::types::EventCore e;
    e.kind = k;
    e.short_summary = s;
    e.is_error = true;
    return e;
  };
  EXPECT_FALSE(classify_error_is_agent(ev(EventKind::tool_result, "HTTP 429 rate limit exceeded")));
  EXPECT_TRUE(classify_error_is_agent(ev(EventKind::tool_result, "old_string not found in file")));
  EXPECT_TRUE(classify_error_is_agent(ev(EventKind::error, "something odd")));
  EXPECT_FALSE(classify_error_is_agent(ev(EventKind::tool_result, "something odd")));
  EXPECT_FALSE(classify_error_is_agent(ev(EventKind::assistant, "old_string not found")));
}

// Leading spaces do not hide a marker, and the Chinese schedule phrase matches in the middle of a
// text. The word cron without its brackets is ordinary work.
TEST(IsAutomatedPrompt, NotificationsSchedulesAndHandBacks) {
  const std::pair<const char*, bool> cases[] = {
      {"<task-notification>done</task-notification>", true},
      {"  [cron] nightly sync", true},
      {"[Scheduled] report", true},
      {"please run the 每日定时 job", true},
      {"This is an automated scheduled check", true},
      {"Another Claude session sent a message: hi", true},
      {"Fix the cron parser", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_automated_prompt(text), want) << text;
}

// The length floor counts characters: a single one is refused although it takes 3 bytes in UTF-8,
// and adding a punctuation mark is enough to pass.
TEST(ApprovalAndAbandon, NegationsWinAndShortTextsNeverCount) {
  EXPECT_FALSE(is_approval_message("thanks, but it is not working"));
  EXPECT_TRUE(is_approval_message("lgtm"));
  EXPECT_FALSE(is_approval_message("赞"));
  EXPECT_TRUE(is_approval_message("赞！"));
  EXPECT_TRUE(is_hard_abandon_message("算了，先这样"));
  EXPECT_TRUE(is_hard_abandon_message("Never Mind"));
  EXPECT_FALSE(is_hard_abandon_message("算"));
  EXPECT_FALSE(is_approval_message("算了 谢谢"));  // an abandon is no approval
}

// The whole text has to be an acknowledgement to be refused, whatever its case: "PROCEED" fails
// but "proceed with the migration" passes. Surrounding spaces do not add length.
TEST(IsSubstantiveGoal, BareAcknowledgementsAreNotGoals) {
  EXPECT_FALSE(is_substantive_goal("PROCEED"));
  EXPECT_FALSE(is_substantive_goal("继续"));
  EXPECT_FALSE(is_substantive_goal("  fix  "));
  EXPECT_TRUE(is_substantive_goal("proceed with the migration"));
  EXPECT_TRUE(is_substantive_goal("修复登录页面"));
}

// The hint is trimmed and case folded. The hints "other" and "automated" say too little, so the
// text decides in those rows.
TEST(ClassifyAutoKind, HintFirstThenText) {
  EXPECT_EQ(classify_auto_kind("anything", "  GUARDIAN "), "guardian");
  EXPECT_EQ(classify_auto_kind("[cron] nightly", "other"), "scheduled");
  EXPECT_EQ(classify_auto_kind("please do a code review of this", ""), "cross_review");
  EXPECT_EQ(classify_auto_kind("guardian sweep", "automated"), "guardian");
  EXPECT_EQ(classify_auto_kind("hello", "subagent"), "subagent");
  EXPECT_EQ(classify_auto_kind("hello", ""), "other");
}

// "css database" has one keyword in each of two groups, and the tie goes to the later one. Tool
// names or the folder can decide alone when the goal is empty.
TEST(ClassifyWorkstream, MostKeywordsWinAndLaterGroupsWinTies) {
  EXPECT_EQ(classify_workstream("修复 docker build 报错", {}, std::nullopt), "debug-ops");
  EXPECT_EQ(classify_workstream("css database", {}, std::nullopt), "data-backend");
  EXPECT_EQ(classify_workstream("hello there", {}, std::nullopt), "general");
  const std::vector<std::string> tools = {"Figma", "Playwright"};
  EXPECT_EQ(classify_workstream("", tools, std::nullopt), "ui-design");
  EXPECT_EQ(classify_workstream("", {}, std::string_view("/home/u/论文")), "research-writing");
  // Only the first 20 tool names are read.
  std::vector<std::string> many(20, "x");
  // This puts the keyword at index 20, the twenty-first name, just outside the part that is read.
  many.push_back("postgres");
  EXPECT_EQ(classify_workstream("", many, std::nullopt), "general");
}

}  // namespace
