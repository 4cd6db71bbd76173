// The field-guide routes over loopback HTTP with the token: the daily
// review, the atlas, the review schedule and the user's hand on a case;
// and the document builders on their own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include "core_miner/fieldguide_seed/catalog.hpp"
#include "core_store/db/store.hpp"
#include "core_store/fieldguide/records.hpp"
#include "engine_process.hpp"
#include "routes/review/docs.hpp"
#include "routes/review/run.hpp"
#include "routes/review/views.hpp"

namespace fs = std::filesystem;
namespace fg = core_store::fieldguide;
namespace seed = core_miner::fieldguide_seed;
namespace rv = quillmere_engine::routes::review;
using namespace engine_test;
using nlohmann::json;

namespace {

// The order is that of the object type: json sorts its keys, ordered_json keeps them as written.
// Being a template lets the simulate test check the order on the wire.
template <class J>
std::vector<std::string> keys_of(const J& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

// Builds the input for one case. Key, hash, session and title derive from the fragment, so
// different fragments make different cases. The slots carry an `extra` member on purpose: the
// documents must leave it out.
fg::ReviewCaseUpsert review(const std::string& fragment, const std::string& species, bool from_whip = false) {
  fg::ReviewCaseUpsert in;
  in.fragment_key = fragment;
  in.input_hash = "h-" + fragment;
  in.policy_ver = std::string(fg::kCurrentReviewPolicy);
  in.session_id = "s-" + fragment;
  in.task_title = "任务 " + fragment;
  in.biome = "creek";
  in.rule_summary = "改完先跑测试";
  in.evidence_text = "用户说：先跑一下测试";
  in.slots_json = R"({"when":"改代码后","do":"跑测试","avoid":"跳过","except":"","extra":1})";
  in.species_key = species;
  in.size_val = 10.0;
  in.from_whip = from_whip;
  return in;
}

// Each test gets its own home and starts the engine itself. That lets a test fill the store
// through open() and add_case() first and call start() afterwards. The request helpers need
// start() to have run, as they use its port and token.
class ReviewRoutes : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir()); }
  // The token file is read only after the engine's first line. The ASSERT leaves start() alone,
  // not the test that called it.
  void start(std::map<std::string, std::string> env = {}) {
    proc.emplace(home.path, std::vector<std::string>{"--port", "0", "--db", db().string()}, std::move(env));
    ASSERT_TRUE(proc->first_line()) << "engine did not start";
    token = read_file(dir() / "live.token");
  }
  // Returns a fresh connection on each call, which the tests use both before start() and beside
  // the running engine. It checks with EXPECT because gtest's ASSERT needs a void function.
  core_store::Store open() {
    auto s = core_store::Store::open(db());
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }
  // Writes the job, its case and the encounter in one call and gives back the case id, or "" when
  // the store refuses. The connection closes on return.
  std::string add_case(const fg::ReviewCaseUpsert& in) {
    auto s = open();
    auto r = s.upsert_review_job_and_case_with_encounter(in);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->case_.case_id : "";
  }
  fs::path dir() const { return home.path / "data"; }
  fs::path db() const { return dir() / "engine.sqlite3"; }
  HttpReply get(const std::string& target) { return request(proc->port, "GET", target, {{"x-quillmere-token", token}}); }
  HttpReply post(const std::string& target, const std::string& body) {
    return request(proc->port, "POST", target, {{"x-quillmere-token", token}, {"content-type", "application/json"}},
                   body);
  }
  json get_json(const std::string& target) {
    auto r = get(target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return json::parse(r.body);
  }
  static std::string error_of(const HttpReply& r) {
    auto doc = json::parse(r.body, nullptr, false);
    return doc.is_object() && doc.contains("error") ? doc["error"].get<std::string>() : r.body;
  }

  // Declared before `proc`, so the directory outlives the process object.
  TempDir home;
  std::optional<EngineProcess> proc;
  std::string token;
};

// KIND has to be the first catalogue entry: the atlas lists species in that order, and the tests
// look for the kept case at species[0].
const std::string KIND = seed::species_catalog().at(0).key;
const std::string OTHER = seed::species_catalog().at(1).key;

TEST_F(ReviewRoutes, DailyOnAnEmptyStoreAndTheDefaultWeatherOfADay) {
  open();  // the schema exists
  start();
  const json d = get_json("/api/review/daily?date=2025-01-01&time_id=dusk");
  // The whole document is compared as text, which works because json sorts its keys. The weather
  // was not given, so "mist" is derived from the date.
  EXPECT_EQ(d.dump(),
            R"({"collected_species_count":0,"date":"2025-01-01","encounters":[],"kept_count":0,"last_run_at_ms":null,)"
            R"("meal_return":{"from_whip_count":0,"has_updates":false,"headline":"山谷今日平稳，暂无待定格草丛",)"
            R"("latest_case_id":null,"latest_task_title":null,"pending_count":0},"pending_count":0,"pity":0,)"
            R"("pity_max":3,"schedule":null,"skipped_count":0,"time_id":"dusk","total_count":0,)"
            R"("total_species_count":12,"weather_id":"mist","whip_cue_count":0})");
  EXPECT_EQ(get_json("/api/review/daily?date=2026-12-20")["weather_id"], "sunny");
  // The given weather is trimmed before it is matched; an unknown one such as hail falls back to
  // the day's own, the same "sunny" as above.
  EXPECT_EQ(get_json("/api/review/daily?date=2026-12-20&weather_id=%20rain%20")["weather_id"], "rain");
  EXPECT_EQ(get_json("/api/review/daily?date=2026-12-20&weather_id=hail")["weather_id"], "sunny");
  // A date that does not parse is handed back as it came and does not fail the view.
  EXPECT_EQ(get_json("/api/review/daily?date=not-a-day")["date"], "not-a-day");
  // A blank date is today's.
  EXPECT_EQ(get_json("/api/review/daily?date=%20%20")["date"].get<std::string>().size(), 10u);
  // A stored last-run time is read trimmed; one with a decimal point is ignored.
  ASSERT_TRUE(open().set_meta("fieldguide_last_review_run_at_ms", " 1700000000000 "));
  EXPECT_EQ(get_json("/api/review/daily")["last_run_at_ms"], 1700000000000);
  ASSERT_TRUE(open().set_meta("fieldguide_last_review_run_at_ms", "17.5"));
  EXPECT_TRUE(get_json("/api/review/daily")["last_run_at_ms"].is_null());
}

TEST(ReviewDaily, LimitTextsAndTheirDefaults) {
  // Numbers are clamped to 1..100, so "0" gives 1 and "100000" gives 100. Text that is not a plain
  // unsigned number, contains spaces or overflows gives the default 40; one leading plus is
  // accepted.
  const std::vector<std::pair<std::optional<std::string>, uint64_t>> cases = {
      {std::nullopt, 40}, {"0", 1},  {"100000", 100}, {"+5", 5},  {"-5", 40}, {"abc", 40},
      {"", 40},           {"+", 40}, {" 5", 40},      {"5 ", 40}, {"99999999999999999999", 40}};
  for (const auto& [text, want] : cases)
    EXPECT_EQ(rv::daily_limit(text ? std::optional<std::string_view>(*text) : std::nullopt), want) << text.value_or("(none)");
}

TEST_F(ReviewRoutes, DailyListsPendingCasesFirstAndCountsOnlyTheListed) {
  const std::string a = add_case(review("a", KIND));
  const std::string b = add_case(review("b", OTHER));
  const std::string w = add_case(review("w", KIND, /*from_whip=*/true));
  start();
  json d = get_json("/api/review/daily?date=2026-12-20");
  EXPECT_EQ(d["total_count"], 3);
  EXPECT_EQ(d["pending_count"], 3);
  EXPECT_EQ(d["meal_return"]["headline"], "草丛有 3 处新动静");
  EXPECT_EQ(d["meal_return"]["from_whip_count"], 1);
  EXPECT_EQ(d["meal_return"]["latest_case_id"], w);  // whip-fed cases first
  EXPECT_EQ(d["meal_return"]["latest_task_title"], "任务 w");
  // Taken from the listed cases and not from a fixed value, since the store stamps the times
  // itself.
  int64_t newest = 0;
  for (const auto& e : d["encounters"]) newest = std::max(newest, e["created_at_ms"].get<int64_t>());
  EXPECT_EQ(d["last_run_at_ms"], newest);  // no stored run: the newest listed case
  const json& c = d["encounters"][0];
  // The same number of keys as an atlas trace has, so both kinds of document carry the full
  // record.
  EXPECT_EQ(keys_of(c).size(), 39u);
  EXPECT_EQ(c["status"], "pending");
  EXPECT_EQ(c["encounter_status"], "pending");
  EXPECT_EQ(c["revealed"], false);
  EXPECT_EQ(c["species"]["key"], KIND);  // shown before it is revealed
  // The stored `extra` is gone and the four known slots remain.
  EXPECT_EQ(c["slots"].dump(), R"({"avoid":"跳过","do":"跑测试","except":"","when":"改代码后"})");
  EXPECT_EQ(c["prompt_preview"].dump(), R"({"json_out":"{}","prompt_text":"","seed_text":""})");
  EXPECT_TRUE(c["facts"].is_null());

  // The store still holds three cases, but the counts and the headline describe just the one that
  // was listed.
  d = get_json("/api/review/daily?limit=1");
  EXPECT_EQ(d["total_count"], 1);
  EXPECT_EQ(d["meal_return"]["headline"], "草丛有 1 处新动静");
  // A stored last run newer than every case wins.
  ASSERT_TRUE(open().set_meta("fieldguide_last_review_run_at_ms", "99999999999999"));
  EXPECT_EQ(get_json("/api/review/daily")["last_run_at_ms"], 99999999999999);
  EXPECT_NE(a, b);
}

TEST_F(ReviewRoutes, SettingsRoundTripAndRefusals) {
  open();
  start();
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The maximum int64 can be read and fails on the allowed values 1 and 3; the 20-digit number
  // cannot be read at all and gets the message for a malformed request.
  const std::vector<Case> refused = {
      {R"({"idleEnabled":true,"cadenceDays":2})", 400, "复盘频率只支持每天或每三天一次。"},
      {R"({"idleEnabled":true,"cadenceDays":9223372036854775807})", 400, "复盘频率只支持每天或每三天一次。"},
      {R"({"idleEnabled":true,"cadenceDays":-3})", 400, "复盘频率只支持每天或每三天一次。"},
      {R"({"idleEnabled":true,"cadenceDays":99999999999999999999})", 400, "请选择自动复盘开关和频率。"},
      {R"({"cadenceDays":3})", 400, "请选择自动复盘开关和频率。"},
      {R"({"idleEnabled":true,"cadenceDays":3,"x":1})", 400, "请选择自动复盘开关和频率。"},
      {R"({"idleEnabled":"yes","cadenceDays":3})", 400, "请选择自动复盘开关和频率。"},
      {"", 400, "请选择自动复盘开关和频率。"},
  };
  for (const auto& c : refused) {
    const auto r = post("/api/review/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(error_of(r), c.error) << c.body;
  }
  // Shows that none of the refused requests stored a schedule.
  EXPECT_TRUE(get_json("/api/review/daily")["schedule"].is_null());

  const auto r = post("/api/review/settings", R"({"cadenceDays":3,"idleEnabled":true})");
  EXPECT_EQ(r.status, 200);
  // The reply and the stored text put idleEnabled first whatever order the request used; the daily
  // document sorts its keys, so the order differs there.
  EXPECT_EQ(r.body, R"({"idleEnabled":true,"cadenceDays":3})");
  EXPECT_EQ(open().get_meta("fieldguide_review_schedule").value(), R"({"idleEnabled":true,"cadenceDays":3})");
  EXPECT_EQ(get_json("/api/review/daily")["schedule"].dump(), R"({"cadenceDays":3,"idleEnabled":true})");
  // The array form follows the record's field order: the switch, then the days.
  EXPECT_EQ(post("/api/review/settings", R"([false,1])").body, R"({"idleEnabled":false,"cadenceDays":1})");

  // A stored schedule that does not read fails the view that reports it,
  // with the reader's own message.
  const std::pair<const char*, const char*> stored[] = {
      {R"({"idleEnabled":true})", "JSON error: missing field `cadenceDays`"},
      {R"({"idleEnabled":true,"cadenceDays":3,"x":1})",
       "JSON error: unknown field `x`, expected one of `idleEnabled`, `cadenceDays`"},
  };
  for (const auto& [text, message] : stored) {
    // Written through the store and not the route, which would refuse such text.
    ASSERT_TRUE(open().set_meta("fieldguide_review_schedule", text));
    const auto bad = get("/api/review/daily");
    // A 500 and not a 400, because the fault lies in the stored value and not in the request.
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(error_of(bad), message);
  }
}

// Walks one case through its states: revealed, kept, undone, released, then kept again. Each step
// relies on the state left by the one before, so the order of the requests matters.
TEST_F(ReviewRoutes, RevealThenEachDecisionThenUndo) {
  const std::string id = add_case(review("a", KIND));
  start();
  const std::string base = "/api/review/cases/" + id;

  auto r = post(base + "/reveal", "");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"case_id", "encounter", "ok", "revealed"}));
  EXPECT_EQ(j["revealed"], true);
  EXPECT_EQ(j["encounter"]["revealed"], true);

  // The word is trimmed and lower-cased before it is matched, and the reply carries the normalised
  // form.
  r = post(base + "/decision", R"({"decision":"  KEEP  "})");
  ASSERT_EQ(r.status, 200) << r.body;
  j = json::parse(r.body);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"case_id", "collected_species_count", "decision", "encounter",
                                                  "ok", "pity", "playbook_card_id", "release_reason"}));
  EXPECT_EQ(j["decision"], "keep");
  EXPECT_EQ(j["collected_species_count"], 1);
  ASSERT_TRUE(j["playbook_card_id"].is_string());
  EXPECT_EQ(j["encounter"]["status"], "keep");

  // The kept case shows in the atlas as a bronze specimen of its species.
  json atlas = get_json("/api/fieldguide/atlas");
  EXPECT_EQ(atlas["collected_count"], 1);
  const json& sp = atlas["species"][0];
  EXPECT_EQ(sp["key"], KIND);
  EXPECT_EQ(sp["medal"], "bronze");
  EXPECT_EQ(sp["medal_label"], "铜章");
  ASSERT_EQ(sp["dossiers"].size(), 1u);
  // A dossier has 34 keys, five fewer than the 39 of a full record. The ReviewDocs test names the
  // five that are left out.
  EXPECT_EQ(keys_of(sp["dossiers"][0]).size(), 34u);
  EXPECT_EQ(sp["dossiers"][0]["status"], "keep");
  EXPECT_EQ(atlas["traces"].size(), 1u);
  EXPECT_EQ(keys_of(atlas["traces"][0]).size(), 39u);

  // Undoing returns the case to pending and takes its species out of the collection again.
  r = post(base + "/decision", R"({"decision":"undo"})");
  ASSERT_EQ(r.status, 200) << r.body;
  j = json::parse(r.body);
  EXPECT_EQ(j["decision"], "pending");
  EXPECT_EQ(j["collected_species_count"], 0);

  // "release" is stored as skip, and the reason scope_change is reported as changed_mind.
  r = post(base + "/decision", R"({"decision":"release","release_reason":"scope_change"})");
  ASSERT_EQ(r.status, 200) << r.body;
  j = json::parse(r.body);
  EXPECT_EQ(j["decision"], "skip");
  EXPECT_EQ(j["release_reason"], "changed_mind");

  // "collect" is another word for keep. It is accepted straight from a skipped case, with no undo
  // in between.
  r = post(base + "/decision", R"({"decision":"collect"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["decision"], "keep");
}

TEST_F(ReviewRoutes, CaseRoutesRefuseBadIdsBodiesAndWords) {
  open();
  start();
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  // The rows fix the order of the checks: a blank id comes before an unreadable body, and the body
  // and its word come before the lookup. So "not json" on an unknown id is a 400, while a valid
  // decision on it is a 404. An id with a zero byte or 300 characters is simply not found.
  const std::vector<Case> cases = {
      {"/api/review/cases/%20%20/reveal", "", 400, "缺少 case_id"},
      {"/api/review/cases/%20/decision", "not json", 400, "缺少 case_id"},
      {"/api/review/cases/nope/reveal", "", 404, "找不到该复盘案例"},
      {"/api/review/cases/nope/decision", R"({"decision":"keep"})", 404, "找不到该复盘案例"},
      {"/api/review/cases/nope/decision", R"({"decision":"undo"})", 404, "找不到该复盘案例"},
      {"/api/review/cases/a%00b/reveal", "", 404, "找不到该复盘案例"},
      {"/api/review/cases/" + std::string(300, 'x') + "/reveal", "", 404, "找不到该复盘案例"},
      {"/api/review/cases/nope/decision", "not json", 400, "请求 JSON 格式无效"},
      {"/api/review/cases/nope/decision", R"({"reason":"x"})", 400, "请求 JSON 格式无效"},
      {"/api/review/cases/nope/decision", R"({"decision":"maybe"})", 400, "无效判定，仅支持 collect、keep、skip、undo"},
      {"/api/review/cases/nope/decision", R"({"decision":""})", 400, "无效判定，仅支持 collect、keep、skip、undo"},
  };
  for (const auto& c : cases) {
    const auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(error_of(r), c.error) << c.path << " " << c.body;
  }
}

TEST_F(ReviewRoutes, AtlasOfAnEmptyStore) {
  open();
  start();
  const json a = get_json("/api/fieldguide/atlas");
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"biomes", "collected_count", "pity", "pity_max", "species",
                                                  "total_species", "traces"}));
  EXPECT_EQ(a["biomes"].size(), 4u);
  // The catalogue's own text is parsed into json and dumped again so that its keys are sorted like
  // those of the reply.
  EXPECT_EQ(a["biomes"][0].dump(), json::parse(seed::to_json(seed::biome_catalog()[0]).dump()).dump());
  EXPECT_EQ(a["total_species"], 12);
  ASSERT_EQ(a["species"].size(), 12u);
  // A species not yet caught is still listed with its full shape. Its catch times are absent and
  // not null, and best_size stays a floating-point number.
  for (const auto& s : a["species"]) {
    EXPECT_EQ(s["collected"], false);
    EXPECT_EQ(s["count"], 0);
    EXPECT_EQ(s["medal"], "none");
    EXPECT_EQ(s["medal_label"], "未收录");
    EXPECT_TRUE(s["best_size"].is_number_float());
    EXPECT_TRUE(s["dossiers"].empty());
    EXPECT_FALSE(s.contains("first_caught_at_ms"));
    EXPECT_FALSE(s.contains("last_caught_at_ms"));
    EXPECT_EQ(s["measure_range"].size(), 2u);
  }
  EXPECT_TRUE(a["traces"].empty());
  EXPECT_EQ(a["pity_max"], 3);
}

// The fake claude answers the simulation prompt; an advice with SLOW waits
// until the other version's call has started.
TEST_F(ReviewRoutes, SimulateAsksTheConfirmedProviderTwiceAtOnce) {
  const fs::path bin = home.path / "bin";
  fs::create_directories(bin);
  fs::copy_file(fs::path(QM_TESTDATA) / "../core-miner/tests/fakes/fieldguide/claude", bin / "claude");
  open();
  // PATH holds only the fake's directory, so an installed provider cannot be picked up.
  start({{"PATH", bin.string()}, {"FAKE_LOG", (home.path / "log").string()}});
  auto body = [](const std::string& provider, const std::string& before, const std::string& after) {
    return json{{"provider", provider}, {"scenario", "迁移脚本卡住"}, {"before", before}, {"after", after}}.dump();
  };
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The rows show that the input is judged before the gate: a 403 appears only where the provider
  // and the texts are in order. The 601 characters are one over the limit of 600, and the two
  // equal suggestions differ only in outer spaces, which are trimmed before comparing.
  const std::vector<Case> before_confirm = {
      {body("offline_heuristic", "a", "b"), 400, "请先在设置中选择可用的 AI。"},
      {body("codex", "a", "b"), 400, "模拟输入或所选 AI 无效。"},
      {R"({"provider":"claude_cli","scenario":"s","after":"b","x":1})", 400, "模拟输入或所选 AI 无效。"},
      {R"({"provider":"claude_cli","scenario":"s","before":"a"})", 400, "模拟输入或所选 AI 无效。"},
      // Without `before` the earlier suggestion is the empty text.
      {R"({"provider":"claude_cli","scenario":"s","after":"b"})", 403, "请先在设置中确认启用这个 AI。"},
      {body("claude_cli", std::string(601, 'x'), "b"), 400, "情境最多 2000 字，每条建议最多 600 字。"},
      {body("claude_cli", " 同一条 ", "同一条"), 400, "两条建议相同，请调整其中一条。"},
      {body("claude_cli", "a", "   "), 400, "请填写共同情境和修改后的建议。"},
      {body("claude_cli", "a", "b"), 403, "请先在设置中确认启用这个 AI。"},
  };
  for (const auto& c : before_confirm) {
    const auto r = post("/api/review/simulate", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(error_of(r), c.error) << c.body;
  }
  ASSERT_EQ(post("/api/settings", R"({"ai_provider":"claude","confirm_ai":true})").status, 200);
  // The confirmation holds for the provider it was given for; another kind is still refused.
  auto r = post("/api/review/simulate", body("gemini_api", "a", "b"));
  EXPECT_EQ(r.status, 403);

  // Each of the two calls waits for the other to start, so an engine that made them one after the
  // other could not get the answer expected below.
  r = post("/api/review/simulate", body("claude_cli", "旧建议 SLOW", "新建议 SLOW"));
  ASSERT_EQ(r.status, 200) << r.body;
  // ordered_json keeps the keys as sent; plain json would sort them and hide the order.
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(r.body);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"provider", "before", "after"}));
  EXPECT_EQ(j["provider"], "claude_cli");
  EXPECT_EQ(keys_of(j["before"]), (std::vector<std::string>{"choice", "action", "check"}));
  EXPECT_THAT(j["before"]["action"].get<std::string>(), testing::HasSubstr("两路同时在跑"));
  EXPECT_THAT(j["after"]["action"].get<std::string>(), testing::HasSubstr("新建议"));

  // Both failing: the old advice's failure is answered.
  r = post("/api/review/simulate", body("claude_cli", "FAIL 旧", "FAIL 新"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(error_of(r), "模型调用失败，请检查所选 AI 的登录状态和额度。");
}

TEST(ReviewRun, BodyWindowCasesAndTrigger) {
  struct Case {
    std::string body;
    int64_t days;
    uint64_t max_cases;
    std::string trigger;
    bool idle;
  };
  // Without values the run takes 3 days and 3 cases. Days are clamped to 1..30, so 45 gives 30,
  // and cases to 1..6, so 99 gives 6. `days` wins over `window_days`, and `cadence_days` serves
  // when it stands alone. The trigger is trimmed, a blank one becomes "manual", and only the exact
  // lower-case "idle" sets the idle flag.
  const std::vector<Case> cases = {
      {"", 3, 3, "manual", false},
      {"{}", 3, 3, "manual", false},
      {"[]", 3, 3, "manual", false},
      {R"({"days":0})", 1, 3, "manual", false},
      {R"({"days":45})", 30, 3, "manual", false},
      {R"({"cadence_days":7})", 7, 3, "manual", false},
      {R"({"days":2,"window_days":9})", 2, 3, "manual", false},
      {R"({"max_cases":0})", 3, 1, "manual", false},
      {R"({"max_cases":99,"other":1})", 3, 6, "manual", false},
      {R"({"trigger":"  idle \n"})", 3, 3, "idle", true},
      {R"({"trigger":"Idle"})", 3, 3, "Idle", false},
      {R"({"trigger":"   "})", 3, 3, "manual", false},
  };
  for (const auto& c : cases) {
    auto body = rv::read_run_body(c.body);
    ASSERT_TRUE(body) << c.body;
    const auto p = rv::run_params(*body);
    EXPECT_EQ(p.days, c.days) << c.body;
    EXPECT_EQ(p.max_cases, c.max_cases) << c.body;
    EXPECT_EQ(p.trigger, c.trigger) << c.body;
    EXPECT_EQ(p.idle, c.idle) << c.body;
  }
  // A negative max_cases is refused while reading and never reaches the clamp that turns 0 into 1.
  for (const std::string bad : {R"({"max_cases":-1})", R"({"days":"3"})", "nope"}) {
    auto body = rv::read_run_body(bad);
    ASSERT_FALSE(body) << bad;
    EXPECT_EQ(body.error().status, 400);
    EXPECT_EQ(body.error().message, "请求 JSON 格式无效");
  }
}

TEST(ReviewRun, IdleGateSpacingSaturatesAndClampsTheStoredCadence) {
  constexpr int64_t now = 1'800'000'000'000;
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  using S = std::optional<rv::ReviewSchedule>;
  const std::string not_yet = "还没到下一次自动复盘时间。";
  struct Case {
    S schedule;
    std::optional<std::string> last;
    int64_t days;
    // A number is the window of days the gate lets through; a string is the message it refuses
    // with.
    std::variant<int64_t, std::string> want;
  };
  // A stored schedule overrides the requested days: cadence 3 with a request for 1 gives 3. The
  // spacing is inclusive, so a run exactly one day ago is let through and one 23 hours ago is not.
  // The smallest cadence is clamped upwards; a negative spacing would let a run through straight
  // after the last.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 3, int64_t{3}},
      {rv::ReviewSchedule{false, 1}, std::nullopt, 3, std::string("自动复盘已关闭。")},
      {rv::ReviewSchedule{true, 3}, std::nullopt, 1, int64_t{3}},
      {std::nullopt, std::to_string(now - 23 * 3'600'000), 1, not_yet},
      {std::nullopt, std::to_string(now - rv::DAY_MS), 1, int64_t{1}},
      {rv::ReviewSchedule{true, 3}, std::to_string(now - 2 * rv::DAY_MS), 1, not_yet},
      {rv::ReviewSchedule{true, 3}, std::to_string(now - 3 * rv::DAY_MS), 1, int64_t{3}},
      {std::nullopt, "not a number", 1, int64_t{1}},
      {std::nullopt, " " + std::to_string(now), 1, int64_t{1}},  // not trimmed: no last run
      // A hostile stored cadence is clamped; the product cannot overflow.
      {rv::ReviewSchedule{true, max}, std::to_string(now - 29 * rv::DAY_MS), 1, not_yet},
      {rv::ReviewSchedule{true, max}, std::to_string(now - 30 * rv::DAY_MS), 1, int64_t{30}},
      {rv::ReviewSchedule{true, min}, std::to_string(now), 1, not_yet},
      // Far past and far future last runs: the difference saturates.
      {std::nullopt, std::to_string(min), 30, int64_t{30}},
      {std::nullopt, std::to_string(max), 1, not_yet},
  };
  // The row number goes into each message because the rows have no text of their own.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto got = rv::idle_gate(c.schedule, c.last, now, c.days);
    if (std::holds_alternative<int64_t>(c.want)) {
      ASSERT_TRUE(got) << i << " " << got.error().message;
      EXPECT_EQ(*got, std::get<int64_t>(c.want)) << i;
    } else {
      ASSERT_FALSE(got) << i;
      EXPECT_EQ(got.error().status, 400) << i;
      EXPECT_EQ(got.error().message, std::get<std::string>(c.want)) << i;
    }
  }
}

TEST(ReviewDocs, SlotsAndPreviewFallBackWhenStrictReadingFails) {
  const std::string empty4 = R"({"avoid":"","do":"","except":"","when":""})";
  // All four slots must be present as strings, without duplicates or trailing text. One fault
  // blanks all four, so a half-read rule is never shown; unknown members are merely dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", empty4},
      {R"({"when":"a","do":"b","avoid":"c"})", empty4},
      {R"({"when":"a","do":"b","avoid":"c","except":1})", empty4},
      {R"({"when":"a","when":"z","do":"b","avoid":"c","except":"d"})", empty4},
      {R"({"when":"a","do":"b","avoid":"c","except":"d"} x)", empty4},
      {"not json", empty4},
      {R"({"when":"a","do":"b","avoid":"c","except":"d","more":[1]} )",
       R"({"avoid":"c","do":"b","except":"d","when":"a"})"},
  };
  for (const auto& [stored, want] : cases) EXPECT_EQ(rv::slots_json(stored).dump(), want) << stored;

  fg::ReviewEncounterDetail d;
  // Facts that are present but empty yield an object with the outcome "unverified", where a case
  // without facts gives null.
  d.case_.facts = fg::ReviewFacts{};
  d.case_.user_decision = "pending";
  // The document keeps the unknown key as stored, while the species entry falls back to the first
  // of the catalogue.
  d.encounter.species_key = "no-such-species";
  // JSON has no NaN. The builder itself has to turn it into null, because a json value holding NaN
  // still counts as a number and would fail the is_null() check.
  d.encounter.size_val = std::nan("");
  // json_out is a string that happens to contain JSON, and it must come out as that string and not
  // as an object.
  d.encounter.prompt_preview_json = R"({"seed_text":"s","prompt_text":"p","json_out":"{\"a\":1}"})";
  const json doc = rv::review_case_json(d);
  EXPECT_EQ(doc["facts"].dump(), R"({"evidence":[],"outcome":"unverified","result":""})");
  EXPECT_EQ(doc["species_key"], "no-such-species");
  EXPECT_EQ(doc["species"]["key"], seed::species_catalog().front().key);
  EXPECT_TRUE(doc["size_val"].is_null());
  EXPECT_TRUE(doc["playbook_card_id"].is_null());
  EXPECT_EQ(doc["prompt_preview"].dump(), R"({"json_out":"{\"a\":1}","prompt_text":"p","seed_text":"s"})");

  // An untouched dossier shows what the builder fills in by itself: it counts as revealed, and its
  // release reason is empty text.
  fg::BoundZividDossier dossier;
  const auto species = seed::species_catalog().at(2);
  const json e = rv::encounter_json(species, dossier);
  EXPECT_EQ(keys_of(e).size(), 34u);
  EXPECT_EQ(e["species_key"], species.key);
  EXPECT_EQ(e["revealed"], true);
  EXPECT_EQ(e["release_reason"], "");
  for (const char* absent : {"job_id", "prompt_preview", "encounter_status", "created_at_ms", "updated_at_ms"})
    EXPECT_FALSE(e.contains(absent)) << absent;

  // The two fields disagree on purpose: the status in the document comes from the user's decision
  // "skip" and not from "released". The session fields were left unset and must appear as null,
  // which keeps the 39 keys.
  fg::ZividWithSpecimen trace;
  trace.user_decision = "skip";
  trace.status = "released";
  const json t = rv::specimen_zivid_json(trace);
  EXPECT_EQ(keys_of(t).size(), 39u);
  EXPECT_EQ(t["status"], "skip");
  EXPECT_TRUE(t["session_directory"].is_null());
  EXPECT_TRUE(t["session_ended_at_ms"].is_null());
  EXPECT_TRUE(t["session_verdict_label"].is_null());
}

}  // namespace
