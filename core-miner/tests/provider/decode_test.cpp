// The strict answer reader over the answer records of the miner modules.
#include <core_miner/catchup/answer.hpp>
#include <core_miner/fieldguide_seed/answer.hpp>
#include <core_miner/judge/answer.hpp>
#include <core_miner/memories/answer.hpp>
#include <core_miner/memories/documents.hpp>
#include <core_miner/organize/answer.hpp>
#include <core_miner/provider/decode.hpp>
#include <core_miner/review_engine/answer.hpp>
#include <core_miner/review_simulation/answer.hpp>
#include <core_miner/taxonomy/answer.hpp>
#include <core_model/fields_json.hpp>

#include <gtest/gtest.h>

namespace {
using namespace core_miner::provider;

// The decoded record as compact JSON ("=" in front), or the error's display.
using Decode = std::string (*)(std::string_view);
template <class R>
std::string decoded(std::string_view text) {
  auto got = decode_answer<R>(text);
  if (!got) return got.error().display();
  return "=" + core_model::fields::record_to_json(*got).dump();
}

namespace r {
constexpr Decode llm_organize_output = decoded<core_miner::organize::LlmOrganizeOutput>;
constexpr Decode llm_taxonomy_output = decoded<core_miner::taxonomy::LlmTaxonomyOutput>;
constexpr Decode consolidated = decoded<core_miner::memories::Consolidated>;
constexpr Decode automatic = decoded<core_miner::memories::Automatic>;
constexpr Decode index = decoded<core_miner::memories::Index>;
constexpr Decode rollout = decoded<core_store::memories::Rollout>;
constexpr Decode raw_whip_llm_output = decoded<core_miner::review_engine::RawWhipLlmOutput>;
constexpr Decode raw_one_shot_llm_output = decoded<core_miner::fieldguide_seed::RawOneShotLlmOutput>;
constexpr Decode point_ref = decoded<core_miner::fieldguide_seed::PointRef>;
constexpr Decode claim_refs = decoded<core_miner::fieldguide_seed::ClaimRefs>;
constexpr Decode decision = decoded<core_miner::review_simulation::Decision>;
constexpr Decode raw_verdict = decoded<core_miner::judge::RawVerdict>;
constexpr Decode raw_catchup_item = decoded<core_miner::catchup::RawCatchupItem>;
}  // namespace r

struct Case {
  Decode record;
  std::string text;
  std::string want;  // the error's display text, or "=" + the decoded JSON
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const std::string got = c.record(c.text);
    if (c.want.starts_with("=")) {
      ASSERT_TRUE(got.starts_with("=")) << c.text << " -> " << got;
      EXPECT_EQ(got.substr(1), c.want.substr(1)) << c.text;
    } else {
      ASSERT_FALSE(got.starts_with("=")) << c.text << " -> " << got;
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST(DecodeAnswer, OrganizeTaxonomyAndMemoryRecords) {
  const std::string card =
      R"({"slug":"s","title":"t","summary":"u","role_id":"general","status":"active","session_indices":[3,3,99],"latest_deliverable":"d"})";
  run_cases({
      {r::llm_organize_output, R"({"tasks":[]})", R"(={"tasks":[]})"},
      {r::llm_organize_output, R"({"tasks":[], "extra": {"deep": [1, {"x": null}]}})", R"(={"tasks":[]})"},
      {r::llm_organize_output, R"({"Tasks":[]})", "missing field `tasks` at line 1 column 12"},
      {r::llm_organize_output, "{\"tasks\":[" + card + "]}",
       "={\"tasks\":[" + card + "]}"},
      {r::llm_organize_output, R"({"tasks":[{"slug":"s","title":"t","summary":"u","role_id":"g","status":"a","session_indices":[]}]})",
       "missing field `latest_deliverable` at line 1 column 96"},
      {r::llm_organize_output, R"({"tasks":[{"slug":"s","summary":"u"}]})", "missing field `title` at line 1 column 36"},
      {r::llm_organize_output, R"({"tasks":[{"latest_deliverable":null}]})",
       "invalid type: null, expected a string at line 1 column 36"},
      {r::llm_organize_output, R"({"tasks":[{"session_indices":[-1]}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 32"},
      {r::llm_organize_output, R"({"tasks":[{"session_indices":[2.0]}]})",
       "invalid type: floating point `2.0`, expected u64 at line 1 column 33"},
      {r::llm_organize_output, R"({"tasks":[{"session_indices":["2"]}]})",
       "invalid type: string \"2\", expected u64 at line 1 column 33"},
      {r::llm_organize_output, R"({"tasks":[{"session_indices":[18446744073709551616]}]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 50"},
      {r::llm_organize_output, "{\"tasks\":[]}\n```", "trailing characters at line 2 column 1"},
      {r::llm_organize_output, "null", "invalid type: null, expected struct LlmOrganizeOutput at line 1 column 4"},
      {r::llm_organize_output, "[[]]", R"(={"tasks":[]})"},
      {r::llm_organize_output, "[[], 1]", "trailing characters at line 1 column 6"},
      {r::llm_organize_output, R"({"tasks":[],})", "trailing comma at line 1 column 13"},
      {r::llm_organize_output, R"({"tasks" []})", "expected `:` at line 1 column 10"},
      {r::llm_organize_output, R"({"tasks":[] "x":1})", "expected `,` or `}` at line 1 column 13"},
      {r::llm_organize_output, R"({tasks:[]})", "key must be a string at line 1 column 2"},
      {r::llm_organize_output, R"({"tasks":[)", "EOF while parsing a list at line 1 column 10"},
      {r::llm_organize_output, R"({"tasks":[])", "EOF while parsing an object at line 1 column 11"},
      {r::llm_organize_output, R"({"tas)", "EOF while parsing a string at line 1 column 5"},
      {r::llm_organize_output, "", "EOF while parsing a value at line 1 column 0"},
      {r::llm_organize_output, R"({"tasks":[1 2]})", "invalid type: integer `1`, expected struct LlmTaskCardEntry at line 1 column 11"},
      {r::llm_taxonomy_output, R"({"roles":[],"roles":[]})", "duplicate field `roles` at line 1 column 19"},
      {r::llm_taxonomy_output,
       R"({"roles":[{"role_id":"a","role_title":"b","role_subtitle":"c","plot_label":"d","folder_names":[],"keywords":"x, y"}]})",
       "invalid type: string \"x, y\", expected a sequence at line 1 column 114"},
      {r::consolidated, R"(["# Memory"])", R"(={"memory_summary":"# Memory"})"},
      {r::consolidated, "[]", "invalid length 0, expected struct Consolidated with 1 element at line 1 column 2"},
      {r::consolidated, R"({"memory_summary":"m","note":1})",
       "unknown field `note`, expected `memory_summary` at line 1 column 28"},
      {r::consolidated, "{\"memory_summary\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 21"},
      {r::consolidated, R"({"memory_summary":"\ud83d\ude00 \u4e2d"})", "={\"memory_summary\":\"\xF0\x9F\x98\x80 \xE4\xB8\xAD\"}"},
      {r::consolidated, R"({"memory_summary":"\ude00"})", "lone leading surrogate in hex escape at line 1 column 25"},
  });
}

TEST(DecodeAnswer, MemoryDocuments) {
  run_cases({
      {r::automatic, R"({"task_id":"t","provider":"claude_cli","next_ms":5,"failed":false})",
       R"(={"task_id":"t","provider":"claude_cli","next_ms":5,"failed":false})"},
      {r::automatic, R"({"task_id":"t","provider":{"codex_cli":null},"next_ms":-5,"failed":true})",
       R"(={"task_id":"t","provider":"codex_cli","next_ms":-5,"failed":true})"},
      {r::automatic, R"({"task_id":"t","provider":"claude","next_ms":5,"failed":false})",
       "unknown variant `claude`, expected one of `open_ai_api`, `anthropic_api`, `gemini_api`, `claude_cli`, "
       "`codex_cli`, `antigravity_cli`, `gemini_cli`, `offline_heuristic` at line 1 column 34"},
      {r::automatic, R"({"task_id":"t","provider":"claude_cli","next_ms":5})", "missing field `failed` at line 1 column 51"},
      {r::automatic, R"({"task_id":"t","provider":3})", "expected value at line 1 column 27"},
      {r::index, R"({"memory_summary":"m","revisions":{"b":"1","a":"2","b":"3"},"updated_at_ms":1,"version":2})",
       R"(={"memory_summary":"m","revisions":{"a":"2","b":"3"},"updated_at_ms":1,"provider":null,"sources":[]})"},
      {r::index, R"({"memory_summary":"m","revisions":{},"updated_at_ms":1,"provider":null,"sources":[{"thread_id":"t","session_id":"s","title":"x","summary":"y"}]})",
       "missing field `date` at line 1 column 142"},
      {r::index, R"(["m",{},1,"gemini_cli"])",
       R"(={"memory_summary":"m","revisions":{},"updated_at_ms":1,"provider":"gemini_cli","sources":[]})"},
      {r::index, R"(["m",{}])", "invalid length 2, expected struct Index with 5 elements at line 1 column 8"},
      {r::rollout, R"(["summary","slug"])", R"(={"rollout_summary":"summary","rollout_slug":"slug"})"},
      {r::rollout, R"({"rollout_summary":"a","rollout_slug":"b","x":1})",
       "unknown field `x`, expected `rollout_summary` or `rollout_slug` at line 1 column 45"},
      {r::rollout, R"({"rollout_summary":"a","rollout_slug":"b"}{"x":1})", "trailing characters at line 1 column 43"},
  });
  using core_miner::memories::Automatic;
  EXPECT_FALSE(decode_optional_answer<Automatic>(" null ").value().has_value());
  EXPECT_EQ(decode_optional_answer<Automatic>("").error().display(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(decode_optional_answer<Automatic>("nul").error().display(), "EOF while parsing a value at line 1 column 3");
}

TEST(DecodeAnswer, MinerAnswers) {
  const std::string slots = R"({"when":"w","do":"d","avoid":"a","except":"e"})";
  const std::string refs = R"({"result":[],"did_well":["E1"],"did_wrong":[],"rule":[]})";
  const std::string one_case = R"({"task_title":"t","decision":{"text":"x","source":"E1"},"open_goals":[],"did_well":"w","did_wrong":"r","rule_summary":"s","slots":)" +
                               slots + R"(,"outcome":"success","result":"ok","refs":)" + refs +
                               R"(,"target_skill":"k","skill_diff":"d","extra":1})";
  run_cases({
      {r::raw_whip_llm_output, R"({"prompt":"p"})", R"(={"prompt":"p","shiba_bark":""})"},
      {r::raw_whip_llm_output, "{}", R"(={"prompt":"","shiba_bark":""})"},
      {r::raw_whip_llm_output, R"({"prompt":null})", "invalid type: null, expected a string at line 1 column 14"},
      {r::raw_one_shot_llm_output, "{}", "missing field `worth_reviewing` at line 1 column 2"},
      {r::raw_one_shot_llm_output, "[true]", "invalid length 2, expected struct RawOneShotLlmOutput with 4 elements at line 1 column 6"},
      {r::raw_one_shot_llm_output, R"({"worth_reviewing":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 25"},
      {r::raw_one_shot_llm_output, R"({"worth_reviewing":true,"case":null})",
       "invalid type: null, expected struct OneShotCaseOutput at line 1 column 35"},
      {r::raw_one_shot_llm_output,
       R"({"worth_reviewing":true,"case":)" + one_case + R"(,"specimen_flavor":{"species_bio":"b","encounter_caption":"c"}})",
       "=" + std::string(R"({"worth_reviewing":true,"skip_reason":"","case":)") +
           R"({"task_title":"t","decision":{"text":"x","source":"E1"},"open_goals":[],"did_well":"w","did_wrong":"r","rule_summary":"s","slots":)" +
           slots + R"(,"outcome":"success","result":"ok","refs":)" + refs +
           R"(,"target_skill":"k","skill_diff":"d"},"specimen_flavor":{"species_bio":"b","encounter_caption":"c"}})"},
      {r::point_ref, R"({"text":"x","source":"E1","extra":1})",
       "unknown field `extra`, expected `text` or `source` at line 1 column 33"},
      {r::claim_refs, R"({"result":[],"x":[]})",
       "unknown field `x`, expected one of `result`, `did_well`, `did_wrong`, `rule` at line 1 column 16"},
      {r::decision, R"({"choice":{"ask":null},"action":"a","check":"c"})", R"(={"choice":"ask","action":"a","check":"c"})"},
      {r::decision, R"({"choice":"Ask","action":"a","check":"c"})",
       "unknown variant `Ask`, expected one of `inspect`, `change`, `ask`, `deliver`, `wait` at line 1 column 15"},
      {r::raw_verdict, R"({"s":"a","status":"ok","score":-3})",
       R"(={"s":"a","status":"ok","detour":false,"score":-3,"reason":"","cite":""})"},
      {r::raw_verdict, R"({"s":"a","status":"ok","score":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 34"},
      {r::raw_verdict, R"({"s":"a","status":"ok","score":"7"})",
       "invalid type: string \"7\", expected i64 at line 1 column 34"},
      {r::raw_verdict, R"({"s":"a","status":"ok","score":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 50"},
      {r::raw_verdict, R"({"status":"ok"})", "missing field `s` at line 1 column 15"},
      {r::raw_catchup_item, R"({"s":"a","suggestions":[{}]})",
       R"(={"s":"a","title":"","state":"","where_you_left_off":"","memory_hint":"","suggestions":[{"label":"","why":"","prompt":"","kind":""}]})"},
  });
}

TEST(DecodeAnswer, NestingLimit) {
  // Skipped values do not count against the budget.
  std::string deep_skip = R"({"prompt":"p","x":)" + std::string(300, '[') + std::string(300, ']') + "}";
  EXPECT_TRUE(decode_answer<core_miner::review_engine::RawWhipLlmOutput>(deep_skip));
  std::string deep = std::string(200, '[') + std::string(200, ']');
  const auto v = decode_json_value(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().display(), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(decode_json_value(std::string(127, '[') + std::string(127, ']')));
}

TEST(DecodeJsonValue, AnyValue) {
  EXPECT_EQ(decode_json_value(R"( {"a":[1,-2,3.5,true,null,"x"],"a":2} )").value(), nlohmann::json({{"a", 2}}));
  EXPECT_EQ(decode_json_value("[1,]").error().display(), "trailing comma at line 1 column 4");
  EXPECT_EQ(decode_json_value("tru").error().display(), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(decode_json_value("\xEF\xBB\xBF{}").error().display(), "expected value at line 1 column 1");
  EXPECT_EQ(decode_json_value("01").error().display(), "invalid number at line 1 column 2");
  EXPECT_EQ(decode_json_value("{} {}").error().display(), "trailing characters at line 1 column 4");
}

}  // namespace
