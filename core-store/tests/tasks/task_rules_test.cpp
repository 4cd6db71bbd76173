/*
 * Table-style checks of the pure text and number rules behind tasks: quote cleaning, goal echo,
 * tool words, path extraction, folder naming, slugs, verdict wording, percentiles, dates, token
 * estimates and the JSON readers. No test opens a store or touches a file; inputs are literals or
 * session records made by two small builders. Those builders fill in just the fields that the rule
 * under test needs, and each case then changes one or two of them. Many expected strings are
 * user-visible Chinese labels, so a change of wording in the rules has to be matched here.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_store/recall/tokens.hpp"
#include "core_store/tasks/evidence.hpp"
#include "core_store/tasks/folders.hpp"
#include "core_store/tasks/quote_rules.hpp"
#include "core_store/tasks/verdicts.hpp"
#include "core_store/tasks/window_stats.hpp"

namespace {

namespace ct = core_model::types;
using namespace core_store::tasks::text;
using core_store::tasks::SubtaskExecutionMode;

// The limit counts characters, not bytes, and the ellipsis is part of it: with 10, nine characters
// of the sentence survive and "…" is the tenth. Noise gives no value at all rather than an empty
// string.
TEST(NaturalQuote, RefusesNoiseBeforeAndAfterCleaning) {
  EXPECT_EQ(clean_natural_quote("请把登录页的按钮改成蓝色并重新部署", 10), std::optional<std::string>("请把登录页的按钮改…"));
  EXPECT_FALSE(clean_natural_quote("Exit code 1 and then some words follow", 80));
  // Only the wrapper block goes in cleaning; what is left is a stack trace.
  EXPECT_FALSE(clean_natural_quote("<system-reminder>remember the rules of this repo</system-reminder>"
                                   "Traceback (most recent call last): File x.py line 3",
                                   80));
}

// Both sides are compared after case and punctuation stop mattering, which is why "Fix THE login
// page!" matches its lower-case form.
TEST(GoalEcho, ByHeadsAndCommonBeginning) {
  const std::string goal = "修复登录页面按钮颜色问题啊";  // 13 characters
  EXPECT_TRUE(is_quote_echoing_goal(goal + "吧", goal));
  EXPECT_TRUE(is_quote_echoing_goal("Fix THE login page!", "fix the login page"));
  // A shared beginning of three characters in twenty is far too little to call an echo.
  EXPECT_FALSE(is_quote_echoing_goal("abcxxxxxxxxxxxxxxxxx", "abcyyyyyyyyyyyyyyyyy"));
  // Nothing comparable is left of a quote made of punctuation, and that must not count as
  // contained in every goal.
  EXPECT_FALSE(is_quote_echoing_goal("!!!", "goal"));
  // Common beginning of 12 characters, no 8-character head contained.
  EXPECT_TRUE(is_quote_echoing_goal("abcdefghijkl-quote-tail-one", "abcdefghijkl goal tail two"));
  // Shorter side mostly shared without a head hit: 8 of 10 (0.8) echoes, 7 of 10 (0.7) does not.
  EXPECT_TRUE(is_quote_echoing_goal("abcdefgh12", "abcdefghzzzzzzzzzzzz"));
  EXPECT_FALSE(is_quote_echoing_goal("abcdefgh12", "abcdefgzzzzzzzzzzzzz"));
}

// Tool names and pushback words match in any letter case, as "LS" and "REVERT" show. An empty tool
// name is not a write tool.
TEST(ToolAndPushbackWords, Tables) {
  EXPECT_TRUE(is_read_tool("LS"));
  EXPECT_TRUE(is_read_tool("list_dir"));
  EXPECT_FALSE(is_read_tool("Bash"));
  EXPECT_TRUE(is_write_tool("str_replace_editor"));
  EXPECT_FALSE(is_write_tool(""));
  EXPECT_TRUE(is_pushback_text("这个不对，再看看"));
  EXPECT_TRUE(is_pushback_text("Please REVERT that"));
  EXPECT_FALSE(is_pushback_text("好的，继续"));
}

TEST(WrittenFilePaths, MarkersInOrderAbsoluteOnlyOnce) {
  // A relative path is dropped even behind a valid patch marker.
  EXPECT_TRUE(written_file_paths("*** Update File: src/a.rs\n").empty());
  // The same path found twice, once in a nested object, is reported once.
  EXPECT_EQ(written_file_paths(R"({"file_path": "/p/a.rs", "x": {"file_path":"/p/a.rs"}})"),
            (std::vector<std::string>{"/p/a.rs"}));
  // The result follows the order of the marker kinds, not the position in the text: the TargetFile
  // path comes first although the patch header stands before it. A bare "/" names no file and is
  // left out.
  EXPECT_EQ(written_file_paths("*** Add File: /p/new.md\n{\"TargetFile\": \"/p/t.ts\", \"Path\": \"/\"}"),
            (std::vector<std::string>{"/p/t.ts", "/p/new.md"}));
  // In this raw string the backslashes are real characters, as in JSON nested inside JSON. The
  // escaped quote before the path is skipped, and the path ends at the escaped newline, so "rest"
  // is not glued on.
  EXPECT_EQ(written_file_paths(R"({"file_path": "\"/esc/x.py\nrest"})"), (std::vector<std::string>{"/esc/x.py"}));
  // A marker at the very end of the text, with no value after it, must yield nothing and not read
  // past the end.
  EXPECT_TRUE(written_file_paths("\"file_path\"").empty());
}

// Separators are skipped before the last four are taken, so "a-b-c-d-e" gives "bcde", and letters
// come out in lower case. Shorter ids use what they have; an id with no usable character falls
// back to "#s".
TEST(ShortSessionTag, LastFourAsciiAlnum) {
  EXPECT_EQ(short_session_tag("abc-12-4B2D"), "#4b2d");
  EXPECT_EQ(short_session_tag("ab"), "#ab");
  EXPECT_EQ(short_session_tag("a-b-c-d-e"), "#bcde");
  EXPECT_EQ(short_session_tag("--//"), "#s");
}

// Sets the three inputs of the folder rule: directory, source path and cluster id.
ct::SessionRecord rec(std::optional<std::string> dir, std::string source, std::optional<std::string> cluster) {
  ct::SessionRecord s;
  s.directory = std::move(dir);
  s.source_path = std::move(source);
  s.cluster_id = std::move(cluster);
  return s;
}

// The rules are tried in order: a usable directory, then the project encoded in the source path,
// then the role. "/Users/" shows the fall-through, since it is refused as a directory and the
// .claude path decides. Folder names encoded with dashes keep their last two pieces, so
// "-Users-ann-code-shop-web" becomes "shop-web". A percent escape that is not valid stays as
// written while the valid ones around it are decoded.
TEST(DeriveTaskFolder, RulesInOrder) {
  struct Case {
    const char* name;
    ct::SessionRecord s;
    std::string id, folder_name;
    // Present only for "dir:" ids. A "proj:" name cannot be turned back into a path, because a
    // dash may stand for a slash or for itself.
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"directory", rec("/Users/ann/code/shop/", "", std::nullopt), "dir:/Users/ann/code/shop", "shop",
       "/Users/ann/code/shop"},
      {"Users is no folder", rec("/Users/", "/h/.claude/projects/-Users-ann-shop/x.jsonl", std::nullopt),
       "proj:-Users-ann-shop", "ann-shop", std::nullopt},
      {"root and blank ignored", rec(" / ", "", "debug-ops"), "role:debug-ops", "工程构建与排错 · 无项目目录",
       std::nullopt},
      {"blank directory", rec("  ", "", std::nullopt), "role:general", "综合探索与杂项 · 无项目目录", std::nullopt},
      {"dot-dot keeps whole", rec("/a/..", "", std::nullopt), "dir:/a/..", "/a/..", "/a/.."},
      // A trailing "." is no component: the name is the last normal one.
      {"trailing dot", rec("/w/shop/./", "", std::nullopt), "dir:/w/shop/.", "shop", "/w/shop/."},
      {"trailing dots", rec("/w/shop/.//.", "", std::nullopt), "dir:/w/shop/.//.", "shop", "/w/shop/.//."},
      {"root dot keeps whole", rec("/.", "", std::nullopt), "dir:/.", "/.", "/."},
      {"Users dot is no folder", rec("/Users/.", "", "ui-design"), "role:ui-design", "界面与体验设计 · 无项目目录",
       std::nullopt},
      {"grok trailing dot", rec(std::nullopt, "/h/.grok/sessions/%2Fw%2Fshop%2F./s.json", std::nullopt),
       "dir:/w/shop/.", "shop", "/w/shop/."},
      {"grok", rec(std::nullopt, "/h/.grok/sessions/%2FUsers%2Fann%2Fshop/s.json", std::nullopt),
       "dir:/Users/ann/shop", "shop", "/Users/ann/shop"},
      {"grok bad escape", rec(std::nullopt, "/h/.grok/sessions/%2Fw%G1x/s.json", std::nullopt), "dir:/w%G1x", "w%G1x",
       "/w%G1x"},
      {"claude single piece", rec(std::nullopt, "/h/.claude/projects/shop/x.jsonl", std::nullopt), "proj:shop", "shop",
       std::nullopt},
      {"claude web", rec(std::nullopt, "/h/.claude/projects/-Users-ann-code-shop-web/x.jsonl", std::nullopt),
       "proj:-Users-ann-code-shop-web", "shop-web", std::nullopt},
      {"claude only dashes", rec(std::nullopt, "/h/.claude/projects/---/x", std::nullopt), "proj:---", "---",
       std::nullopt},
      {"claude empty segment", rec(std::nullopt, "/h/.claude/projects/", "ui-design"), "role:ui-design",
       "界面与体验设计 · 无项目目录", std::nullopt},
      {"unknown role", rec(std::nullopt, "", "zz"), "role:zz", "综合探索与杂项 · 无项目目录", std::nullopt},
  };
  // The row name is streamed into each check, as the loop would otherwise not tell which row
  // failed.
  for (const auto& c : cases) {
    const TaskFolder f = derive_task_folder(c.s);
    EXPECT_EQ(f.folder_id, c.id) << c.name;
    EXPECT_EQ(f.folder_name, c.folder_name) << c.name;
    EXPECT_EQ(f.folder_path, c.path) << c.name;
  }
}

// Slugs are made, then checked against a fallback, then validated, and the three steps have
// different limits: 48 characters when made, 64 when validated.
TEST(SkillSlugs, SlugifyNormaliseValidate) {
  EXPECT_EQ(slugify_skill_name("Fix Login Page!"), "fix-login-page");
  EXPECT_EQ(slugify_skill_name("release 2.0 final"), "release-2-0-final");
  EXPECT_EQ(slugify_skill_name("登录页重构"), "");
  EXPECT_EQ(slugify_skill_name(std::string(60, 'a')), std::string(48, 'a'));
  // The cut at 48 would leave "-" as the last character, so it is trimmed and 47 remain.
  EXPECT_EQ(slugify_skill_name(std::string(47, 'a') + " b"), std::string(47, 'a'));
  // Two characters are too short for a generated slug, although the validator accepts a single
  // letter. Without a fallback the fixed name is used.
  EXPECT_EQ(normalize_skill_slug("ab", std::nullopt), "task-workflow-skill");
  EXPECT_EQ(normalize_skill_slug("ab", std::string_view("shop-workflow")), "shop-workflow");
  // Chinese text leaves an empty slug, which takes the same fallback route as one that is too
  // short.
  EXPECT_EQ(normalize_skill_slug("登录", std::string_view("t42-workflow")), "t42-workflow");
  for (const char* bad : {"-abc", "abc-", "Abc", "", "a_b"}) EXPECT_FALSE(is_valid_skill_slug(bad)) << bad;
  EXPECT_FALSE(is_valid_skill_slug(std::string(65, 'a')));
  EXPECT_TRUE(is_valid_skill_slug(std::string(64, 'a')));
  EXPECT_TRUE(is_valid_skill_slug("a"));
}

// By default this is a session that counts: interactive, three turns, not a subagent. Each test
// then breaks one of those conditions.
ct::SessionRecord judged(std::string label, std::string source = "rule") {
  ct::SessionRecord s;
  s.session_kind = "interactive";
  s.turn_count = 3;
  s.verdict_label = std::move(label);
  s.verdict_source = std::move(source);
  return s;
}

// A label survives only if the session counts and the label is exactly one of the known outcomes;
// "Smooth" with a capital and "ongoing" both turn into "unknown".
TEST(EffectiveVerdict, OnlyCountedSessionsKeepTheirLabel) {
  auto sub = judged("failed");
  sub.is_subagent = true;
  auto empty = judged("failed");
  empty.turn_count = 0;
  auto queued = judged("failed");
  queued.turn_count = 0;
  // One queued message is enough to make a session with zero turns count, so its "failed" label
  // stays.
  queued.queued_count = 1;
  auto automated = judged("smooth");
  automated.session_kind = "automated";
  EXPECT_EQ(effective_verdict_label(sub), "unknown");
  EXPECT_EQ(effective_verdict_label(empty), "unknown");
  EXPECT_EQ(effective_verdict_label(queued), "failed");
  EXPECT_EQ(effective_verdict_label(automated), "unknown");
  EXPECT_EQ(effective_verdict_label(judged("Smooth")), "unknown");
  EXPECT_EQ(effective_verdict_label(judged("ongoing")), "unknown");
}

// The source picks the wording first: "llm" and "human" get their own prefix, while "rule" builds
// a reason from the counters.
TEST(FactualReason, BySource) {
  auto sub_llm = judged("smooth", "llm");
  // A subagent does not count, so even the model's "smooth" is reported as undecided.
  sub_llm.is_subagent = true;
  auto smooth0 = judged("smooth");
  smooth0.turn_count = 0;
  // The reason adds queued messages to turns: 0 + 1 reads as one message.
  smooth0.queued_count = 1;
  auto failed2 = judged("failed");
  failed2.user_correction_count = 2;
  auto failed_both = failed2;
  failed_both.agent_error_count = 1;
  auto recovered = judged("recovered");
  recovered.user_interrupt_count = 1;
  // Interruptions and corrections are summed in the recovered text, 1 + 2 = 3.
  recovered.user_correction_count = 2;
  const std::pair<ct::SessionRecord, std::string> cases[] = {
      {judged("ongoing", "llm"), "AI 判：还在做"},
      {sub_llm, "AI 判：说不准"},
      {judged("failed", "llm"), "AI 判：翻车"},
      {judged("recovered", "human"), "人工改判：先错后对"},
      {judged("weird", "human"), "人工改判：看不出"},
      {smooth0, "1 句收口，结尾确认且无新纠偏"},
      {failed2, "纠偏 2 次未解决"},
      {failed_both, "纠偏 2 次未解决 · Agent 错 1 次"},
      {judged("failed"), "结尾未闭环或中途放弃"},
      {recovered, "经历 3 次纠偏/打断后修复收口"},
      {judged("recovered"), "中途遇阻后修复收口"},
      {judged(""), "无明确强信号，暂不硬判"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(factual_verdict_reason(s), want) << s.verdict_label;
}

TEST(ExecutionMode, LabelsAndNames) {
  using M = SubtaskExecutionMode;
  // Zero turns overrides the mode, so an empty session is not shown as completed in one go.
  EXPECT_EQ(zh_label(M::one_shot, 0, 0), "空记录 / 无有效对话");
  EXPECT_EQ(zh_label(M::one_shot, 1, 0), "一次完成");
  // The multi-turn label never shows fewer than two turns, so a count of 1 is displayed as 2.
  EXPECT_EQ(zh_label(M::multi_turn_smooth, 1, 0), "多轮顺畅（2 轮）");
  EXPECT_EQ(zh_label(M::human_iterated, 5, 0), "多轮迭代（5 轮）");
  // Any corrections switch this mode from the "iterated" wording to the "corrected" one.
  EXPECT_EQ(zh_label(M::human_iterated, 5, 3), "纠偏迭代（5 轮 / 3 次纠正）");
  EXPECT_EQ(zh_label(M::unresolved, 5, 3), "未闭环 / 翻车");
  EXPECT_EQ(core_store::tasks::to_string(M::error_recovered), "error_recovered");
  EXPECT_EQ(core_store::tasks::subtask_execution_mode_from("human_iterated"), M::human_iterated);
  // Parsing is case-sensitive and reports an unknown name as no value.
  EXPECT_FALSE(core_store::tasks::subtask_execution_mode_from("Human_iterated"));
}

// The input may be unsorted. The expected values fit the index p × (n − 1), rounded: for four
// values at 0.5 that is 1.5, rounded to 2, hence 3 and not 2. Empty input gives 0, and p outside 0
// to 1 is clamped to the first or last value.
TEST(Percentiles, NearestRank) {
  const std::vector<int64_t> ten{10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(percentile_i64(ten, 0.9), 9);
  EXPECT_EQ(percentile_i64(std::vector<int64_t>{5, 1, 3}, 0.5), 3);
  EXPECT_EQ(percentile_i64(std::vector<int64_t>{1, 2, 3, 4}, 0.5), 3);
  EXPECT_EQ(percentile_u64(std::vector<uint64_t>{7}, 0.9), 7u);
  EXPECT_EQ(percentile_i64(std::vector<int64_t>{}, 0.5), 0);
  EXPECT_DOUBLE_EQ(percentile_f64(std::vector<int64_t>{1, 3, 8, 2}, 0.5), 3.0);
  EXPECT_DOUBLE_EQ(percentile_f64(std::vector<int64_t>{1, 3, 8, 2}, 0.9), 8.0);
  EXPECT_EQ(percentile_i64(std::vector<int64_t>{1, 2}, -1.0), 1);
  EXPECT_EQ(percentile_i64(std::vector<int64_t>{1, 2}, 4.0), 2);
}

TEST(DaysSinceYmd, RealDatesOnly) {
  // A fixed day keeps the results independent of the clock.
  const core_store::analytics::CalendarDay today{2026, 3, 1};
  EXPECT_EQ(days_since_ymd("2026-02-28", today), 1);
  EXPECT_EQ(days_since_ymd("2026-03-01", today), 0);
  // Future dates give a negative count and are not treated as errors.
  EXPECT_EQ(days_since_ymd("2026-03-05", today), -4);
  // One day to 2024-03-01, then two years of 365 days: 731.
  EXPECT_EQ(days_since_ymd("2024-02-29", today), 731);
  // No value is required here, since a returned 0 would mean "today". The list covers impossible
  // days, a missing part and trailing text.
  for (const char* bad : {"2026-02-30", "yesterday", "2026-13-01", "2026-03", "", "2026-03-01x", "2025-02-29"})
    EXPECT_FALSE(days_since_ymd(bad, today)) << bad;
}

TEST(EstimateTokens, WideCharactersAndRuns) {
  EXPECT_EQ(core_store::recall::estimate_tokens(""), 0u);
  EXPECT_EQ(core_store::recall::estimate_tokens("中文，"), 3u);  // the comma is full-width
  // Each run costs 1.3 and the sum is rounded up, so a tiny floating-point excess over 13 would
  // give 14.
  EXPECT_EQ(core_store::recall::estimate_tokens("a b c d e f g h i j"), 13u);  // ten runs: exactly 13
  // Underscore, dash and digit stay inside one run, and "é" costs nothing; counting it as a run
  // would give 3.9 and so 4.
  EXPECT_EQ(core_store::recall::estimate_tokens("foo_bar-1 é baz"), 3u);  // 2 runs: 2.6 up to 3
}

// Each reader accepts exactly one JSON object: required fields must be there, and a repeated key
// or text after the object is an error.
TEST(EvidenceRecords, StrictSingleReaders) {
  using namespace core_store::tasks;
  auto r = evidence_ref_from_json(R"({"session_id":"s","quote":"q"})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->event_id);
  EXPECT_FALSE(r->event_seq);
  // Absent optional fields are left out when written, not written as null.
  EXPECT_EQ(to_json(*r).dump(), R"({"session_id":"s","quote":"q"})");
  auto p = cited_point_from_json(R"({"text":"t"})");
  ASSERT_TRUE(p);
  // Missing refs read as an empty list, whereas a missing text is refused on the next line.
  EXPECT_TRUE(p->refs.empty());
  EXPECT_FALSE(cited_point_from_json(R"({"refs":[]})"));
  EXPECT_FALSE(cited_point_from_json(R"({"text":"t","text":"u"})"));
  EXPECT_FALSE(evidence_ref_from_json(R"({"session_id":"s","quote":"q"} x)"));
  auto c = evidence_candidate_card_from_json(
      R"({"saved":"confirmed","title":"a","when_to_use":"b","do_this":"c","avoid":"d","dont_use_when":"e","zz":1})");
  ASSERT_TRUE(c);
  // The "saved" value in the input is ignored just like the unknown "zz", and an empty one is not
  // written back, while an empty evidence list is.
  EXPECT_TRUE(c->saved.empty());
  EXPECT_EQ(to_json(*c).dump(),
            R"({"title":"a","when_to_use":"b","do_this":"c","avoid":"d","dont_use_when":"e","evidence":[]})");
  auto bad = evidence_candidate_card_from_json("[1]");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("struct EvidenceCandidateCard"), std::string::npos);
}

}  // namespace
