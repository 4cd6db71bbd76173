/*
 * Checks the text rules that tell automated, scheduled and subagent prompts from ordinary ones,
 * and that spot corrections, abandons, interrupts, injected text and temporary directories. The
 * prefix lists live in a rules object: defaults() fills it, to_json and from_json_or_default carry
 * it through text, and classify_prompt_session and is_injected_user_text match against it. The
 * other checks are free functions that need nothing but their text. Most tests run a table of
 * inputs and print the failing one. They share constants but no changing state, so they can run in
 * any order.
 */
#include "core_model/signals.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace sg = core_model::signals;
using Rules = sg::AutoPromptRules;

namespace {

// Vector equality also compares order, so two rule sets with the same entries in a different order
// are not the same. A list added to the rules must be added here too, or the round-trip and
// fallback tests would pass without looking at it.
bool same(const Rules& a, const Rules& b) {
  return a.injected_prefixes == b.injected_prefixes &&
         a.codex_scheduled_prefixes == b.codex_scheduled_prefixes &&
         a.automated_prefixes == b.automated_prefixes &&
         a.subagent_always_prefixes == b.subagent_always_prefixes &&
         a.subagent_short_prefixes == b.subagent_short_prefixes;
}

TEST(AutoPromptRulesDefaults, ListsInOrder) {
  const Rules d = Rules::defaults();
  // The sizes and the end entries tie this test to the built-in lists: adding a default prefix
  // means raising its count here.
  EXPECT_EQ(d.injected_prefixes.size(), 3u);
  EXPECT_EQ(d.codex_scheduled_prefixes.size(), 2u);
  EXPECT_EQ(d.automated_prefixes.size(), 13u);
  EXPECT_EQ(d.subagent_always_prefixes.size(), 1u);
  EXPECT_EQ(d.subagent_short_prefixes.size(), 15u);
  EXPECT_EQ(d.injected_prefixes.front(), "<artifact-content-authored-by-others");
  EXPECT_EQ(d.automated_prefixes.back(), "无人值守");
  EXPECT_EQ(d.subagent_short_prefixes.front(), "you are a ");  // stored with its space
  EXPECT_EQ(d.subagent_short_prefixes.back(), "请你作为独立代码审查者");
}

TEST(AutoPromptRulesJson, RoundTripKeepsKeyOrder) {
  const Rules d = Rules::defaults();
  const std::string text = d.to_json();
  EXPECT_TRUE(text.starts_with(
      R"({"injected_prefixes":["<artifact-content-authored-by-others","【来自",)"));
  const auto a = text.find("\"codex_scheduled_prefixes\"");
  const auto b = text.find("\"automated_prefixes\"");
  const auto c = text.find("\"subagent_always_prefixes\"");
  const auto e = text.find("\"subagent_short_prefixes\"");
  // A missing key gives npos, the largest value, which breaks the chain at any of the first four
  // positions. In last place it would still satisfy the chain, so that key needs its own check.
  EXPECT_TRUE(a < b && b < c && c < e && e != std::string::npos);
  EXPECT_NE(text.find(R"("you are a ",)"), std::string::npos);  // stored spaces are kept
  EXPECT_TRUE(same(Rules::from_json_or_default(text), d));

  Rules custom = d;
  custom.automated_prefixes = {"daily-report"};
  // An emptied list has to be written out as an empty array. If to_json left the key out, reading
  // it back would restore the three default entries.
  custom.injected_prefixes = {};
  EXPECT_TRUE(same(Rules::from_json_or_default(custom.to_json()), custom));
}

TEST(AutoPromptRulesJson, AbsentKeysTakeDefaultsAndFaultsGiveAllDefaults) {
  const Rules d = Rules::defaults();
  // A key that is present with an empty array is a real choice and stays empty; the four keys left
  // out fall back one by one.
  const Rules only_empty = Rules::from_json_or_default(R"({"automated_prefixes":[]})");
  EXPECT_TRUE(only_empty.automated_prefixes.empty());
  EXPECT_EQ(only_empty.injected_prefixes, d.injected_prefixes);
  EXPECT_EQ(only_empty.codex_scheduled_prefixes, d.codex_scheduled_prefixes);
  EXPECT_EQ(only_empty.subagent_always_prefixes, d.subagent_always_prefixes);
  EXPECT_EQ(only_empty.subagent_short_prefixes, d.subagent_short_prefixes);

  // Unknown keys are ignored, and white space around the document is accepted, unlike the trailing
  // text in the fault list below.
  const Rules extra = Rules::from_json_or_default(
      " {\"unknown\":5,\"subagent_always_prefixes\":[\"x\"]} \n");
  EXPECT_EQ(extra.subagent_always_prefixes, std::vector<std::string>{"x"});
  EXPECT_EQ(extra.automated_prefixes, d.automated_prefixes);

  const char* faults[] = {
      R"({"automated_prefixes":[]}x)",                             // trailing text
      R"({"automated_prefixes":[]} {})",                           // two documents
      R"({"automated_prefixes":[],"automated_prefixes":["a"]})",   // repeated key
      R"({"automated_prefixes":null})",
      R"({"automated_prefixes":5})",
      R"({"automated_prefixes":"a"})",
      R"({"automated_prefixes":["a",1]})",
      R"([["a"],["b"]])",  // the array form is not accepted
      "null",
      "",
      "not json",
      "{\"automated_prefixes\":[\"\xFF\"]}",  // invalid UTF-8 inside a string
  };
  // A fault discards the whole document, including what was read before it. Keeping the valid part
  // of the first entry, for instance, would leave automated_prefixes empty instead of holding its
  // 13 defaults.
  for (const char* f : faults) {
    const Rules got = Rules::from_json_or_default(std::string_view(f));
    EXPECT_TRUE(same(got, d)) << f;
  }
  EXPECT_TRUE(same(Rules::from_json_or_default(std::nullopt), d));
}

TEST(AutoPromptRulesJson, HugeDocument) {
  std::string text = R"({"automated_prefixes":[)";
  for (int i = 0; i < 100000; ++i) text += (i ? ",\"" : "\"") + std::string("entry-") + std::to_string(i) + "\"";
  text += "]}";
  const Rules got = Rules::from_json_or_default(text);
  // A fallback to the defaults would show up here as 13 entries.
  EXPECT_EQ(got.automated_prefixes.size(), 100000u);
}

TEST(InjectedUserText, SkipsOnlyWhiteSpaceThenComparesLowerCase) {
  const Rules d = Rules::defaults();
  EXPECT_TRUE(d.is_injected_user_text("  This Session Is Being Continued from before"));
  // U+3000, the ideographic space, is skipped like an ASCII space.
  EXPECT_TRUE(d.is_injected_user_text("\u3000【来自 someone】"));
  // The quote sign is not skipped here, whereas classify_prompt_session strips it before
  // comparing.
  EXPECT_FALSE(d.is_injected_user_text("> this session is being continued"));
  EXPECT_FALSE(d.is_injected_user_text("   "));
  EXPECT_FALSE(d.is_injected_user_text(""));
  Rules blank;
  // An empty string is a prefix of every text, so without skipping blank entries one of them would
  // mark every message as injected.
  blank.injected_prefixes = {"", "  ", "\t"};
  EXPECT_FALSE(blank.is_injected_user_text("anything"));  // blank entries never match
}

using Kind = std::optional<std::pair<std::string, std::string>>;
const Kind kScheduled = std::pair<std::string, std::string>{"automated", "scheduled"};
const Kind kOther = std::pair<std::string, std::string>{"automated", "other"};
const Kind kSubagent = std::pair<std::string, std::string>{"subagent", "subagent"};

struct ClassifyCase {
  std::string name;
  std::string agent;
  std::string prompt;
  // Both turn limits are inclusive: the codex rule holds at 2 turns and not at 3, the short
  // subagent prefixes at 3 and not at 4. Most marker cases use 10 turns, beyond both limits, to
  // show that markers do not depend on them.
  int64_t turns;
  Kind want;
};

TEST(ClassifyPromptSession, DefaultRules) {
  const Rules d = Rules::defaults();
  // Stripping removes leading quote signs, quotation marks, hashes and spaces, then white space is
  // trimmed once. So ">\t[cron] x" becomes "[cron] x" and matches, but "> \t> [cron] x" stops at
  // the tab and is left as "> [cron] x", which does not. Entries are trimmed as well: "you are a "
  // is compared as "you are a", which "You are amazing" begins with.
  const ClassifyCase cases[] = {
      {"leading > and space stripped", "claude", "> [cron] nightly cleanup", 10, kScheduled},
      {"quotes and hashes stripped", "claude", " \"#'[Heartbeat] ping", 10, kScheduled},
      {"automated marker is other", "claude", "[automated] run report", 10, kOther},
      {"system prompt is other", "claude", "System Prompt: be nice", 1, kOther},
      {"white space trimmed after skipping", "claude", ">\t[cron] x", 10, kScheduled},
      {"tab stops the skipping", "claude", "> \t> [cron] x", 10, std::nullopt},
      {"chinese scheduled anywhere", "claude", "请帮我做每日定时汇总", 10, kScheduled},
      {"unattended anywhere", "claude", "今晚无人值守运行", 10, kScheduled},
      {"codex scheduled at 2 turns", "codex", "Please follow the instructions in /tmp/task.md", 2,
       kScheduled},
      {"codex scheduled not at 3 turns", "codex", "Please follow the instructions in /tmp/task.md",
       3, std::nullopt},
      {"claude never takes the codex rule", "claude",
       "Please follow the instructions in /tmp/task.md", 1, std::nullopt},
      {"subagent short at 3 turns", "claude", "You are reviewing the diff", 3, kSubagent},
      {"subagent short not at 4 turns", "claude", "You are reviewing the diff", 4, std::nullopt},
      {"adversarial at any count", "claude", "You are an adversarial tester", 100, kSubagent},
      {"trimmed entry: you are a", "claude", "You are amazing", 3, kSubagent},
      {"chinese reviewer", "claude", "请你作为独立代码审查者检查", 1, kSubagent},
      {"plain prompt", "claude", "fix the login bug", 1, std::nullopt},
      {"empty after stripping", "claude", " >>\"# ", 1, std::nullopt},
      {"empty", "claude", "", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d.classify_prompt_session(c.agent, c.prompt, c.turns), c.want) << c.name;
  }
}

TEST(ClassifyPromptSession, UserEntries) {
  Rules r = Rules::defaults();
  // Entries can act in two ways: "daily-report" is found in the middle of a prompt and gives the
  // scheduled kind, while "Nightly Job" matches at the start alone and gives the other kind.
  // Letter case is ignored on both sides.
  r.automated_prefixes = {"   ", "daily-report", "Nightly Job"};
  EXPECT_EQ(r.classify_prompt_session("claude", "run the Daily-Report for today", 10), kScheduled);
  EXPECT_EQ(r.classify_prompt_session("claude", "nightly job: sync", 10), kOther);
  EXPECT_EQ(r.classify_prompt_session("claude", "the nightly job", 10), std::nullopt);
  r.automated_prefixes = {"  ", ""};  // all blank: like an empty list
  // The "[cron]" marker comes from the list itself, so replacing the list turns it off.
  EXPECT_EQ(r.classify_prompt_session("claude", "[cron] x", 10), std::nullopt);
}

TEST(CorrectionText, KeywordsAnywhereAfterLowerCasing) {
  // Phrases match inside longer words, as "wrongly" shows, and an invalid byte in front does not
  // hide one. A single character of a phrase is not enough.
  const std::pair<std::string, bool> cases[] = {
      {"不", false},          {"不对", true},       {"这样不对吧", true},
      {"That is WRONG", true}, {"wrongly", true},   {"Don't do that", true},
      {"It Still Failing", true}, {"looks good", false}, {"", false},
      {"w", false},           {"\xFF" "wrong", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(sg::is_correction_text(text), want) << text;
}

// Every correction count reads one rule: a correction phrase or giving up on
// the work, in any letter case.
TEST(Signals, UserCorrectionsIncludeAbandons) {
  const std::pair<std::string_view, bool> cases[] = {
      {"Never mind the benchmark. Create a CHANGELOG.md instead.", true},
      {"算了，先这样", true},
      {"FORGET IT", true},
      {"that's wrong", true},
      {"Show me the last two commits", false},
      {"算", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(sg::is_user_correction_text(text), want) << text;
  EXPECT_TRUE(sg::is_hard_abandon_text("Never Mind"));
  // The abandon check is the narrower one: this text counts as a user correction above, yet gives
  // up on nothing.
  EXPECT_FALSE(sg::is_hard_abandon_text("that's wrong"));
}

TEST(MereAnalysis, MarkerLineExactly) {
  // An opening request tag line is dropped and leading spaces are skipped; the rest of that line
  // must then equal the marker, letter case included. Either "\n" or "\r\n" ends the line, but a
  // trailing space stays part of it and spoils the match.
  const std::pair<std::string, bool> cases[] = {
      {"<USER_REQUEST>\n[automated] Quillmere\nmore lines", true},
      {"  [automated] Quillmere", true},
      {"[automated] Quillmere\r\nbody", true},
      {"[automated] Quillmere \nbody", false},
      {"[automated] quillmere\n", false},
      {"<user_request>\n[automated] Quillmere", false},
      {"<USER_REQUEST>", false},
      {"[automated] Quillmere\r", false},  // a carriage return without a line feed stays
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(sg::is_mere_analysis(text), want) << text;
}

TEST(TmpWorkspaceDir, PrefixesAfterTrimming) {
  // The slash belongs to the prefix, so "/tmp" itself and "/tmpfoo/x" both fail.
  const std::pair<std::string, bool> cases[] = {
      {"/tmp", false},          {"/tmpfoo/x", false}, {"/tmp/abc", true},
      {" /private/tmp/x \n", true}, {"/private/tmp", false}, {"/var/tmp/x", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(sg::is_tmp_workspace_dir(path), want) << path;
}

TEST(UserInterruptText, MarkersAndThePair) {
  const std::pair<std::string, bool> cases[] = {
      {"[Request interrupted by user for tool use]", true},
      {"  <TURN_ABORTED>  ", true},
      {"Operation cancelled by user.", true},
      {"<user_action> clicked stop", false},
      {"<user_action>The turn was interrupted</user_action>", true},
      {"it was interrupted <user_action>", true},
      {"nothing", false},
  };
  // The user_action tag counts only together with wording about an interruption, in either order;
  // a bare tag is no interrupt.
  for (const auto& [text, want] : cases) EXPECT_EQ(sg::is_user_interrupt_text(text), want) << text;
}

TEST(Signals, InvalidUtf8AndHugeTextsDoNotMisfire) {
  const Rules d = Rules::defaults();
  // An invalid byte is not stripped like a quote sign, so it keeps the marker from standing at the
  // start; after the marker it does no harm.
  EXPECT_EQ(d.classify_prompt_session("claude", "\xFF[cron] x", 1), std::nullopt);
  EXPECT_EQ(d.classify_prompt_session("claude", "[cron]\xFF", 1), kScheduled);
  EXPECT_FALSE(d.is_injected_user_text("\xC0\x80"));
  EXPECT_FALSE(sg::is_mere_analysis("\xFF[automated] Quillmere"));

  // The filler mixes Chinese, ASCII and invalid bytes up to 2 MiB and holds no correction or
  // interrupt phrase, so a hit below would be a false one.
  std::string huge = "[cron] ";
  while (huge.size() < 2u * 1024 * 1024) huge += "步骤 step \xFF ";
  EXPECT_EQ(d.classify_prompt_session("claude", huge, 1), kScheduled);
  EXPECT_FALSE(sg::is_correction_text(huge));
  EXPECT_FALSE(sg::is_user_interrupt_text(huge));
  EXPECT_FALSE(d.is_injected_user_text(huge));
  // The phrase sits at the very end, so this fails if the search stops early on long texts.
  EXPECT_TRUE(sg::is_correction_text(huge + " still broken"));
}

}  // namespace

// Lower-casing must cover more than ASCII: if the three bytes of U+212A were left as they are,
// "broken" would not be found.
TEST(CorrectionText, CharactersThatLowerCaseToAsciiStillMatch) {
  // U+212A KELVIN SIGN lower-cases to "k".
  EXPECT_TRUE(core_model::signals::is_correction_text("It is STILL BRO\u212AEN"));
  EXPECT_TRUE(core_model::signals::is_user_interrupt_text("[REQUEST INTERRUPTED BY USER]"));
  // U+0130 must not collapse to a plain "i"; its full Unicode lower case is "i" followed by a
  // combining dot, which breaks up the phrase.
  EXPECT_FALSE(core_model::signals::is_user_interrupt_text("[request \u0130nterrupted by user]"));
}
