// The one-shot answer check: clipping and event references, then one answer
// that passes (its facts, flavour and preview) and a table of changes to it,
// each refused with its message.
#include <core_miner/fieldguide_seed/validate.hpp>
#include <core_model/unicode.hpp>

#include <functional>

#include <gtest/gtest.h>

#include "fieldguide_seed/citation.hpp"

namespace {

namespace seed = core_miner::fieldguide_seed;
namespace fg = core_store::fieldguide;
using Json = nlohmann::json;

// event_seq is derived from the time, so 300 ms gives 3. A context item keeps its text and time
// but gets no ids or sequence number.
fg::ReviewEvidence ev(std::string id, fg::ReviewRole role, std::string text, int64_t ts) {
  fg::ReviewEvidence e;
  e.role = role;
  e.text = std::move(text);
  e.ts_ms = ts;
  if (role != fg::ReviewRole::context) {
    e.session_id = "s1";
    e.event_id = std::move(id);
    e.event_seq = ts / 100;
  }
  return e;
}

// An E number is the place in this list counted from 1, with the context item counted too. So E6
// is the context line and E7 is event e7, whose event_seq is 6. The events cover user, error,
// tool, passed and assistant, with rising times that the order rules depend on. The last two
// differ in the case of "stop".
std::vector<fg::ReviewEvidence> evidence() {
  using R = fg::ReviewRole;
  return {ev("e1", R::user, "请修复登录按钮，联系 ops@example.com", 100),
          ev("e2", R::error, "Bash 退出码 1 FAIL a.test", 200),
          ev("e3", R::tool, "Edit login.ts", 300),
          ev("e4", R::passed, "Bash 退出码 0 PASS a.test", 400),
          ev("e5", R::assistant, "已修复", 500),
          ev("", R::context, "会话 1/2 · codex · 修复", 0),
          ev("e7", R::user, "stop，先这样", 600),
          ev("e8", R::user, "Stop now", 700)};
}

TEST(ClipChars, TrimThenCutWithAnEllipsis) {
  // Trimming comes first: the four outer spaces do not count, so five characters fit a limit of 5
  // and nothing is cut.
  EXPECT_EQ(seed::clip_chars("  甲乙丙丁戊  ", 5), "甲乙丙丁戊");
  // The ellipsis counts towards the limit, so six characters cut to 5 keep four and the mark.
  EXPECT_EQ(seed::clip_chars("甲乙丙丁戊己", 5), "甲乙丙丁…");
  // A limit of 0 still yields the ellipsis when there is text to cut, while blank text trims to
  // nothing and gets no mark.
  EXPECT_EQ(seed::clip_chars("abc", 0), "…");
  EXPECT_EQ(seed::clip_chars("   ", 3), "");
  auto e = ev("e1", fg::ReviewRole::user, "  mail ops@example.com " + std::string(400, 'x'), 1);
  // Claims belong to a citation and not to the event, so the clipped copy starts without them. It
  // keeps the event id and cuts the redacted text to 320 characters.
  e.claims = {fg::ReviewClaim::rule};
  const auto copy = seed::clip_evidence(e);
  EXPECT_TRUE(copy.claims.empty());
  EXPECT_EQ(core_model::unicode::char_count(copy.text), 320u);
  EXPECT_TRUE(copy.text.starts_with("mail <EMAIL> xxx")) << copy.text;
  EXPECT_EQ(copy.event_id, "e1");
}

TEST(ResolveEventRef, NumbersAndTargets) {
  const auto list = evidence();
  // A view of the first three items makes E4 the first number past the end.
  const std::span<const fg::ReviewEvidence> three(list.data(), 3);
  EXPECT_EQ(seed::resolve_event_ref(three, "E1")->first, 0u);
  // The number may carry one plus sign or leading zeros, and the result is a zero-based index, so
  // E+3 and E003 both give 2.
  EXPECT_EQ(seed::resolve_event_ref(three, "E+3")->first, 2u);
  EXPECT_EQ(seed::resolve_event_ref(three, "E003")->first, 2u);
  EXPECT_EQ(seed::resolve_event_ref(three, "E4").error(), "引用没有指向真实事件");
  // These fail while the number is read, before a target is looked up. Numbering starts at 1, so
  // E0 is invalid, and the long row of nines does not fit a 64-bit integer. A well-formed number
  // without a usable event gets the other message.
  for (const char* bad : {"E0", "e1", "E", "E+", "E-1", "E 1", "1", "E1 ", "E99999999999999999999", "E++1", ""})
    EXPECT_EQ(seed::resolve_event_ref(three, bad).error(), "引用编号无效") << bad;
  EXPECT_EQ(seed::resolve_event_ref(list, "E6").error(), "引用没有指向真实事件");  // a context item
  // The position exists, but without an event id there is nothing to cite, so it is treated like a
  // number past the end.
  auto no_id = list;
  no_id[0].event_id.clear();
  EXPECT_EQ(seed::resolve_event_ref(no_id, "E1").error(), "引用没有指向真实事件");
  // A missing list is reported as a missing target, not as a bad number.
  EXPECT_EQ(seed::resolve_event_ref(std::nullopt, "E1").error(), "引用没有指向真实事件");
}

// Passes the checks because its citations fit together: the decision rests on the error E2 at 200,
// the edit E3 follows at 300, and the passed check E4 at 400 backs the result. The open goal cites
// the user's own words in E1. The padded title and bio are there for trimming, and the empty
// caption for the default.
Json base_answer() {
  return Json::parse(R"({
    "worth_reviewing": true,
    "skip_reason": "",
    "case": {
      "task_title": "  修复登录按钮  ",
      "decision": {"text": "看到测试失败后改查登录逻辑", "source": "E2"},
      "open_goals": [{"text": "窄屏下按钮仍待确认", "source": "E1"}],
      "did_well": "改对登录逻辑",
      "did_wrong": "先改错了样式文件",
      "rule_summary": "改按钮前先跑失败的测试",
      "slots": {"when": "按钮失效", "do": "先跑失败测试再改", "avoid": "", "except": "纯样式问题"},
      "outcome": "recovered",
      "result": "登录测试通过",
      "refs": {"result": ["E4"], "did_well": ["E3"], "did_wrong": ["E2"], "rule": ["E1"]},
      "target_skill": "前端排错",
      "skill_diff": ""
    },
    "specimen_flavor": {"species_bio": " 一只小鸮 ", "encounter_caption": ""}
  })");
}

seed::ReviewMatter matter() {
  seed::ReviewMatter m;
  m.directory = "/work/app";
  m.task_title = "修复登录";
  m.biome = "creek";
  m.session_count = 1;
  m.turn_count = 3;
  m.evidence = evidence();
  return m;
}

// Looked up once and kept until the program ends, so the returned reference stays valid for each
// caller.
const seed::SpeciesSeed& owl() {
  static const seed::SpeciesSeed s = *seed::get_species_seed("littleowl");
  return s;
}

seed::OneShotVerdict check(const Json& answer) {
  auto v = seed::parse_and_validate_one_shot_llm_output(answer.dump(), matter(), owl(), 21.3);
  EXPECT_TRUE(v) << (v ? "" : v.error().display());
  return v ? *v : seed::OneShotVerdict(seed::Rejected{"unreadable"});
}

TEST(OneShotValidation, AcceptedAnswerCarriesFactsFlavourAndPreview) {
  const auto verdict = check(base_answer());
  // The streamed message is evaluated only when the assertion fails, so reading the Rejected
  // alternative does no harm on an accepted verdict.
  ASSERT_TRUE(std::holds_alternative<seed::Accepted>(verdict)) << std::get<seed::Rejected>(verdict).message;
  const auto& r = std::get<seed::Accepted>(verdict).review;
  EXPECT_EQ(r.case_.task_title, "修复登录按钮");
  EXPECT_EQ(r.facts.outcome, fg::ReviewOutcome::recovered);
  EXPECT_EQ(r.facts.result, "登录测试通过");
  ASSERT_EQ(r.facts.evidence.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& e : r.facts.evidence) ids.push_back(e.event_id);
  // The cited events come back in transcript order, although the answer lists E4 first, under
  // result.
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e2", "e3", "e4"}));
  // E1 backs both the rule and the open goal, but only the rule is a claim, so the goal adds
  // nothing to this list.
  EXPECT_EQ(r.facts.evidence[0].claims, std::vector<fg::ReviewClaim>{fg::ReviewClaim::rule});
  EXPECT_EQ(r.facts.evidence[0].text, "请修复登录按钮，联系 <EMAIL>");
  ASSERT_TRUE(r.facts.decision);
  EXPECT_EQ(r.facts.decision->evidence.event_id, "e2");
  ASSERT_EQ(r.facts.open_goals.size(), 1u);
  EXPECT_EQ(r.facts.open_goals[0].evidence.event_id, "e1");
  // The bio as the model wrote it (cleaned); the empty caption by default.
  EXPECT_EQ(r.specimen_flavor.species_bio, "一只小鸮");
  // The default caption is built from the trimmed title, the species name and the species' feature
  // hint up to its first comma.
  EXPECT_EQ(r.specimen_flavor.encounter_caption, "在「修复登录按钮」记录了纵纹腹小鸮，扁圆脑袋配亮黄圆眼。");
  EXPECT_EQ(r.preview.seed_text, seed::build_one_shot_review_prompt(matter(), owl(), 21.3).seed_text);
  // The prompt that was sent, folded for the preview.
  EXPECT_TRUE(r.preview.prompt_text ==
              seed::fold_prompt_preview(seed::build_one_shot_review_prompt(matter(), owl(), 21.3).prompt_text));
  // The fold note appears only above 2400 characters, so this shows that the prompt was long
  // enough to be folded.
  EXPECT_NE(r.preview.prompt_text.find("此处仅折叠预览"), std::string::npos);
  // The answer is printed again with two-space indentation and sorted keys, which puts case first,
  // worth_reviewing last, and source before text.
  EXPECT_TRUE(r.preview.json_out.starts_with("{\n  \"case\": {\n    \"decision\": {\n      \"source\": \"E2\",\n"))
      << r.preview.json_out;
  EXPECT_NE(r.preview.json_out.find("\n  \"skip_reason\": \"\",\n  \"specimen_flavor\": {"), std::string::npos);
  EXPECT_NE(r.preview.json_out.find("\"did_wrong\": [\n        \"E2\"\n      ],"), std::string::npos);
  EXPECT_NE(r.preview.json_out.find("\"skill_diff\": \"\""), std::string::npos);
  EXPECT_TRUE(r.preview.json_out.ends_with("\n  \"worth_reviewing\": true\n}"));
}

TEST(OneShotValidation, CitationsShareOneItemPerEvent) {
  Json a = base_answer();
  // E4 is cited twice under one claim and once more under another. It ends up as one evidence item
  // that holds each claim once.
  a["case"]["refs"]["result"] = {"E4", "E4"};
  a["case"]["refs"]["did_well"] = {"E3", "E4"};
  const auto verdict = check(a);
  ASSERT_TRUE(std::holds_alternative<seed::Accepted>(verdict));
  const auto& facts = std::get<seed::Accepted>(verdict).review.facts;
  EXPECT_EQ(facts.evidence.back().event_id, "e4");
  EXPECT_EQ(facts.evidence.back().claims, (std::vector<fg::ReviewClaim>{fg::ReviewClaim::result, fg::ReviewClaim::did_well}));
}

TEST(OneShotValidation, RejectionsAndWhatPasses) {
  struct Case {
    const char* what;
    // Changes a fresh copy of the accepted answer, so the message that comes back can be traced to
    // this change alone.
    std::function<void(Json&)> change;
    std::string_view want;  // empty: accepted
  };
  // A braced list of ids turns into a JSON array, even with a single id. The table's lambdas hold
  // this helper by reference, which works because both live until the test ends.
  const auto refs = [](Json& a, const char* claim, Json ids) { a["case"]["refs"][claim] = std::move(ids); };
  // The rows pin the limits of each check. The species name is refused in did_well, in the
  // decision and in open goals, whatever its letter case, yet allowed in the rule and the bio. A
  // claim needs between one and four references when it has text, and none when it is empty.
  const std::vector<Case> cases = {
      {"species in did_well", [](Json& a) { a["case"]["did_well"] = "像纵纹腹小鸮一样盯住"; }, "图鉴文案混入了工作复盘"},
      {"species in the decision", [](Json& a) { a["case"]["decision"]["text"] = "Athene NOCTUA"; }, "图鉴文案混入了工作复盘"},
      {"species in an open goal", [](Json& a) { a["case"]["open_goals"][0]["text"] = "纵纹腹小鸮"; }, "图鉴文案混入了工作复盘"},
      {"species in the rule only", [](Json& a) { a["case"]["rule_summary"] = "纵纹腹小鸮式检查"; }, ""},
      {"species in the bio", [](Json& a) { a["specimen_flavor"]["species_bio"] = "纵纹腹小鸮夜行"; }, ""},
      {"rule of 5 characters", [](Json& a) { a["case"]["rule_summary"] = "先跑测试吧"; }, "缺少具体结果、关键动作、适用条件或例外"},
      {"no exception", [](Json& a) { a["case"]["slots"]["except"] = "  "; }, "缺少具体结果、关键动作、适用条件或例外"},
      {"no result", [](Json& a) { a["case"]["result"] = ""; }, "缺少具体结果、关键动作、适用条件或例外"},
      {"text without refs", [&](Json& a) { refs(a, "did_well", Json::array()); }, "结论与引用没有一一对应"},
      {"refs without text", [](Json& a) { a["case"]["did_wrong"] = ""; }, "结论与引用没有一一对应"},
      {"five refs", [&](Json& a) { refs(a, "rule", {"E1", "E2", "E3", "E4", "E5"}); }, "结论与引用没有一一对应"},
      {"lower-case e", [&](Json& a) { refs(a, "did_well", {"e3"}); }, "引用编号无效"},
      {"E0", [&](Json& a) { refs(a, "did_well", {"E0"}); }, "引用编号无效"},
      {"trailing space", [&](Json& a) { refs(a, "did_well", {"E3 "}); }, "引用编号无效"},
      {"empty id", [&](Json& a) { refs(a, "did_well", {""}); }, "引用编号无效"},
      {"plus sign", [&](Json& a) { refs(a, "did_well", {"E+3"}); }, ""},
      {"past the transcript", [&](Json& a) { refs(a, "did_well", {"E3", "E9"}); }, "引用没有指向真实事件"},
      {"a context line", [&](Json& a) { refs(a, "did_well", {"E6"}); }, "引用没有指向真实事件"},
      {"user claim on tools", [](Json& a) { a["case"]["did_wrong"] = "忽略了用户的要求"; }, "没有用户原话支持这项判断"},
      {"user words in the rule",
       [&](Json& a) {
         // The rule may mention the user while citing only a tool event. The same kind of wording
         // in did_wrong is refused unless a user event backs it.
         a["case"]["rule_summary"] = "用户说按钮失效时先跑测试";
         refs(a, "rule", {"E3"});
       },
       ""},
      {"stop backed by stop",
       [&](Json& a) {
         a["case"]["did_wrong"] = "用户叫停后仍继续改样式";
         // E7 is a user event that contains a lower-case "stop", which is enough to back the claim
         // that the user called a halt.
         refs(a, "did_wrong", {"E2", "E7"});
       },
       ""},
      {"stop backed by Stop",
       [&](Json& a) {
         a["case"]["did_wrong"] = "用户叫停后仍继续改样式";
         // E8 is also a user event, so the user's words are there. Only the capital in "Stop"
         // differs, and the match depends on letter case.
         refs(a, "did_wrong", {"E2", "E8"});
       },
       "没有证据表明用户叫停"},
      {"stop in the rule", [](Json& a) { a["case"]["rule_summary"] = "被叫停时先停手再确认"; }, "没有证据表明用户叫停"},
      {"decision from the last event", [](Json& a) { a["case"]["decision"]["source"] = "E4"; },
       "决策依据需早于所引动作或结果，且不能仅用助手自述"},
      {"decision from the assistant", [](Json& a) { a["case"]["decision"]["source"] = "E5"; },
       "决策依据需早于所引动作或结果，且不能仅用助手自述"},
      {"decision without source", [](Json& a) { a["case"]["decision"]["source"] = ""; }, "引用编号无效"},
      {"decision source without text", [](Json& a) { a["case"]["decision"]["text"] = ""; },
       "决策依据需早于所引动作或结果，且不能仅用助手自述"},
      {"decision past the transcript", [](Json& a) { a["case"]["decision"]["source"] = "E12"; }, "引用没有指向真实事件"},
      {"no decision", [](Json& a) { a["case"]["decision"] = {{"text", ""}, {"source", ""}}; }, ""},
      {"four open goals",
       [](Json& a) {
         // The base answer already has one goal, so three more make four, one above the limit.
         for (int i = 0; i < 3; ++i) a["case"]["open_goals"].push_back({{"text", "还缺"}, {"source", "E1"}});
       },
       "待确认目标超过三项"},
      {"open goal on a tool", [](Json& a) { a["case"]["open_goals"][0]["source"] = "E3"; }, "待确认目标缺少对应的用户原话"},
      {"open goal past the transcript", [](Json& a) { a["case"]["open_goals"][0]["source"] = "E20"; },
       "引用没有指向真实事件"},
      {"only the assistant",
       [&](Json& a) {
         a["case"]["outcome"] = "unverified";
         // A braced list of pairs that each start with a string becomes a JSON object. Clearing
         // the decision and the goals leaves the assistant's E5 as the only event cited.
         a["case"]["decision"] = {{"text", ""}, {"source", ""}};
         a["case"]["open_goals"] = Json::array();
         for (const char* c : {"result", "did_well", "did_wrong", "rule"}) refs(a, c, {"E5"});
       },
       "只有助手自述，缺少独立证据"},
      {"success without a passed result", [&](Json& a) {
         a["case"]["outcome"] = "success";
         // The passed check E4 is still cited, but under did_well. Success needs it among the
         // references of the result, where there is now only the tool event E3.
         refs(a, "result", {"E3"});
         refs(a, "did_well", {"E4"});
       },
       "缺少对应的检查通过记录"},
      {"success", [](Json& a) { a["case"]["outcome"] = "success"; }, ""},
      {"recovered without a fix before the pass", [&](Json& a) { refs(a, "did_well", {"E2"}); }, "缺少检查通过前的修正动作"},
      {"recovered with the pass first",
       [&](Json& a) {
         // E5 at 500 comes after the pass at 400, so it cannot show an earlier mistake. With the
         // decision cleared too, the error E2 is no longer cited anywhere.
         refs(a, "did_wrong", {"E5"});
         a["case"]["decision"] = {{"text", ""}, {"source", ""}};
       },
       "缺少前一次偏离的证据"},
      {"failed without an error result", [](Json& a) { a["case"]["outcome"] = "failed"; }, "缺少对应的失败记录"},
      {"failed",
       [&](Json& a) {
         a["case"]["outcome"] = "failed";
         refs(a, "result", {"E2"});
         // The decision also cites E2, which now backs the result. A decision's source has to come
         // earlier than the action or result cited, so it is cleared to keep that rule out of this
         // case.
         a["case"]["decision"] = {{"text", ""}, {"source", ""}};
       },
       ""},
      {"unverified", [](Json& a) { a["case"]["outcome"] = "unverified"; }, ""},
  };
  for (const auto& c : cases) {
    // A new copy for each row keeps one change from leaking into the next.
    Json a = base_answer();
    c.change(a);
    const auto verdict = check(a);
    if (c.want.empty()) {
      EXPECT_TRUE(std::holds_alternative<seed::Accepted>(verdict))
          << c.what << ": " << (std::holds_alternative<seed::Rejected>(verdict) ? std::get<seed::Rejected>(verdict).message : "");
    } else {
      // This assertion ends the whole test, because reading the message from another alternative
      // would throw.
      ASSERT_TRUE(std::holds_alternative<seed::Rejected>(verdict)) << c.what;
      EXPECT_EQ(std::get<seed::Rejected>(verdict).message, c.want) << c.what;
    }
  }
}

TEST(OneShotValidation, CleaningSkipsAndUnreadableAnswers) {
  Json a = base_answer();
  // A species name in the rule does not sink the answer. The rule is replaced by the text of the
  // do slot, as checked below.
  a["case"]["rule_summary"] = "纵纹腹小鸮式检查";
  std::string title;
  for (int i = 0; i < 60; ++i) title += "题";
  a["case"]["task_title"] = title;
  const auto verdict = check(a);
  ASSERT_TRUE(std::holds_alternative<seed::Accepted>(verdict));
  const auto& c = std::get<seed::Accepted>(verdict).review.case_;
  EXPECT_EQ(c.rule_summary, "先跑失败测试再改");
  // The 60 characters are cut to 48, which is 47 of the title and the ellipsis.
  EXPECT_EQ(core_model::unicode::char_count(c.task_title), 48u);
  EXPECT_TRUE(c.task_title.ends_with("题…"));

  Json skip = base_answer();
  skip["worth_reviewing"] = false;
  // A blank reason trims to nothing and is replaced by the default one. The long reason below is
  // cut to 80 characters, the ellipsis included.
  skip["skip_reason"] = "   ";
  EXPECT_EQ(std::get<seed::Skipped>(check(skip)).reason, "常规或顺利对话，暂无需记为新规则");
  skip["skip_reason"] = std::string(100, 'r');
  EXPECT_EQ(std::get<seed::Skipped>(check(skip)).reason, std::string(79, 'r') + "…");
  // A skip is not looked at further: a case that would be refused is fine.
  skip["case"]["did_well"] = "纵纹腹小鸮";
  EXPECT_TRUE(std::holds_alternative<seed::Skipped>(check(skip)));

  Json no_bio = base_answer();
  no_bio["specimen_flavor"]["species_bio"] = "";
  const auto filled = check(no_bio);
  ASSERT_TRUE(std::holds_alternative<seed::Accepted>(filled));
  // The default bio has to be built from the cleaned title, not from the padded one in the answer.
  EXPECT_EQ(std::get<seed::Accepted>(filled).review.specimen_flavor.species_bio,
            seed::default_specimen_flavor("修复登录按钮", "暮色溪畔", owl(), 21.3).species_bio);

  // Called directly and not through check(), which would record the expected read error as a test
  // failure. A string in place of the boolean makes the answer unreadable, so no verdict comes
  // back.
  auto bad = seed::parse_and_validate_one_shot_llm_output(R"({"worth_reviewing":"yes"})", matter(), owl(), 21.3);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message.empty());
}

}  // namespace
