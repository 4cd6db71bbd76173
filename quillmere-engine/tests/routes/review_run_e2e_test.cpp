// The review run, the simulation leaving with its client and the live coach
// over loopback HTTP with the token and the fake claude of
// core-miner/tests/fakes/fieldguide; and the one end-to-end path from
// ingested transcripts to a kept card that the prompt hook recalls.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core_model/testing/moved_log.hpp"
#include "core_model/testing/run_program.hpp"
#include "core_model/types.hpp"
#include "core_store/db/store.hpp"
#include "core_store/fieldguide/records.hpp"
#include "engine_process.hpp"
#include "routes/review/run_route.hpp"

namespace fs = std::filesystem;
namespace ct = core_model::types;
namespace rv = quillmere_engine::routes::review;
using namespace engine_test;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;

namespace {

// A recovered thread: E1 the ask, E2 the failing check, E3 the fix, E4 the
// passing check (the events of `seed_thread`).
constexpr std::string_view RECOVERED_ANSWER = R"(好的，复盘如下：
{"worth_reviewing": true, "skip_reason": "",
 "case": {"task_title": "修复登录按钮", "decision": {"text": "看到测试失败后改查登录逻辑", "source": "E2"},
          "open_goals": [], "did_well": "改对登录逻辑", "did_wrong": "先改错了样式文件",
          "rule_summary": "改按钮前先跑失败的测试",
          "slots": {"when": "按钮失效", "do": "先跑失败测试再改", "avoid": "", "except": "纯样式问题"},
          "outcome": "recovered", "result": "登录测试通过",
          "refs": {"result": ["E4"], "did_well": ["E3"], "did_wrong": ["E2"], "rule": ["E1"]},
          "target_skill": "前端排错", "skill_diff": ""},
 "specimen_flavor": {"species_bio": "", "encounter_caption": "记下一次排错"}})";

// The declining answer keeps every key of `RECOVERED_ANSWER` and empties the values, so the two
// differ in content and not in shape. A run given this answer counts the thread as skipped and
// creates no case.
constexpr std::string_view SKIP_ANSWER = R"({"worth_reviewing": false, "skip_reason": "普通问答",
 "case": {"task_title": "", "decision": {"text": "", "source": ""}, "open_goals": [], "did_well": "",
          "did_wrong": "", "rule_summary": "", "slots": {"when": "", "do": "", "avoid": "", "except": ""},
          "outcome": "unverified", "result": "", "refs": {"result": [], "did_well": [], "did_wrong": [], "rule": []},
          "target_skill": "", "skill_diff": ""},
 "specimen_flavor": {"species_bio": "", "encounter_caption": ""}})";

// Builds the session row for a seeded thread. It starts one minute before `ended_at_ms`, and its
// `source_path` points to a log that does not exist, so what a test sees of the thread comes from
// the stored rows.
ct::SessionRecord thread_session(const std::string& id, const std::string& dir, int64_t ended_at_ms) {
  ct::SessionRecord s;
  s.session_id = id;
  s.agent_id = "codex";
  s.source_path = "/nonexistent/logs/" + id + ".jsonl";
  s.directory = dir;
  s.started_at_ms = ended_at_ms - 60'000;
  s.ended_at_ms = ended_at_ms;
  // These counts describe the events `seed_thread` stores with the row: five events, one user turn
  // and one failing check. Change them together with that list.
  s.event_count = 5;
  s.turn_count = 1;
  s.error_count = 1;
  s.updated_at_ms = ended_at_ms;
  s.session_kind = "interactive";
  s.token_source = "none";
  s.verdict_label = "unknown";
  s.verdict_source = "rule";
  s.derive_version = 6;
  // The coach test expects this text back as `session_title`.
  s.clean_goal = "修复登录页面";
  return s;
}

// Derives an event's id, order, time and byte range from `seq`. For "codex:flow-1" and seq 2 that
// gives id "codex:flow-1-e2", order "0002", two seconds after the start, bytes 200 to 249.
ct::EventCore thread_event(const ct::SessionRecord& s, int64_t seq, ct::EventKind kind, std::string summary) {
  ct::EventCore e;
  e.event_id = s.session_id + "-e" + std::to_string(seq);
  e.session_id = s.session_id;
  e.agent_id = s.agent_id;
  // The fixed "000" prefix gives four characters only for seq 0 to 9. Seq 10 would become "00010",
  // which sorts before "0002" as text.
  e.dotted_order = "000" + std::to_string(seq);
  e.seq = seq;
  e.ts_ms = s.started_at_ms + seq * 1000;
  e.kind = kind;
  e.short_summary = std::move(summary);
  e.pointer.source_path = s.source_path;
  e.pointer.byte_offset = static_cast<uint64_t>(seq) * 100;
  e.pointer.byte_len = 50;
  return e;
}

// Writes `text` to `p`, replacing what was there.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A process that is gone (or only a zombie waiting to be reaped).
bool process_gone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still has its pid, so
  // success here does not settle the question and the state has to be read from /proc.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain spaces or a ')', so the last ')'
  // is taken. In "4711 (claude) Z 1" the state letter is two characters after it.
  const auto close = line.rfind(')');
  // No ')' means the stat file could not be read, as when the process ended between the two
  // checks, and that counts as gone.
  return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

// Gives each test its own home with a database, a log folder and the fake `claude`. `SetUp` does
// not start the engine: a test seeds the store and sets the answer first, then calls `start`, and
// only then `confirm_claude` or `post`, which need the port and the token.
class ReviewRunRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir());
    fs::create_directories(bin());
    // The copy must be named `claude`, because `start` makes this folder the whole PATH and the
    // program is looked up there by name.
    fs::copy_file(fs::path(QM_TESTDATA) / "../core-miner/tests/fakes/fieldguide/claude", bin() / "claude");
    write_text(answer(), RECOVERED_ANSWER);
    open();  // the schema exists before the engine starts
  }
  // Starts the engine on this fixture's database. `emplace` leaves an existing key alone, so a
  // value passed in by a test wins over the default set here.
  void start(std::map<std::string, std::string> env = {}) {
    env.emplace("PATH", bin().string());
    env.emplace("FAKE_LOG", log().string());
    env.emplace("FAKE_REVIEW_ANSWER", answer().string());
    env.emplace("TZ", "UTC");
    // Port 0 lets the system choose a free port; requests then use `proc->port`.
    proc.emplace(home.path, std::vector<std::string>{"--port", "0", "--db", db().string()}, std::move(env));
    ASSERT_TRUE(proc->first_line()) << "engine did not start";
    // The token is read only after the engine's first line of output, when startup has come far
    // enough for the file to be there.
    token = read_file(dir() / "live.token");
  }
  // Opens a further handle on the database file the engine uses, so tests can seed rows and read
  // back what the engine wrote without going through HTTP.
  core_store::Store open() {
    auto s = core_store::Store::open(db());
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }
  // One recovered thread of five events in `folder`, ended an hour ago.
  void seed_thread(const std::string& id, const std::string& folder) {
    // An hour ago lies inside even the shortest window the tests use, one day.
    auto s = thread_session(id, folder, ct::now_ms() - 3'600'000);
    std::vector<ct::EventCore> events = {thread_event(s, 1, ct::EventKind::user, "请修复登录按钮"),
                                         thread_event(s, 2, ct::EventKind::tool_result, "FAIL src/login.test.ts\nExit code: 1"),
                                         thread_event(s, 3, ct::EventKind::tool_call, "Edit login.ts"),
                                         thread_event(s, 4, ct::EventKind::tool_result, "PASS src/login.test.ts\nExit code: 0"),
                                         thread_event(s, 5, ct::EventKind::assistant, "已修复并跑通测试")};
    // Indexes count from 0 while seq counts from 1: 1 and 3 are the failing and the passing check
    // (seq 2 and 4), and index 2 below is the edit (seq 3).
    for (int i : {1, 3}) events[i].tool_name = "Bash";
    events[2].tool_name = "Edit";
    auto st = open();
    auto w = st.upsert_ingest_batch({}, {s}, events, {});
    ASSERT_TRUE(w) << w.error().message();
  }
  // Selects the provider and confirms its use in one request. Without this call a review run
  // answers with `needs_ai_provider` and the coach uses its local draft.
  void confirm_claude() {
    ASSERT_EQ(post("/api/settings", R"({"ai_provider":"claude","confirm_ai":true})").status, 200);
  }
  // Counts the fake's "call-" files, one for each provider call. The files stay for the whole
  // test, so expected numbers are running totals. Before the first call the folder may not exist,
  // and the count is 0.
  std::size_t calls() const {
    std::size_t n = 0;
    if (fs::exists(log()))
      for (const auto& f : fs::directory_iterator(log())) n += f.path().filename().string().starts_with("call-");
    return n;
  }
  fs::path dir() const { return home.path / "data"; }
  fs::path db() const { return dir() / "engine.sqlite3"; }
  fs::path bin() const { return home.path / "bin"; }
  fs::path log() const { return home.path / "log"; }
  fs::path answer() const { return home.path / "answer.txt"; }
  HttpReply post(const std::string& target, const std::string& body) {
    return request(proc->port, "POST", target, {{"x-quillmere-token", token}, {"content-type", "application/json"}},
                   body);
  }
  // Parses without exceptions: a body that is not JSON gives a discarded value, and the status
  // check above has by then reported the raw text.
  json post_json(const std::string& target, const std::string& body) {
    auto r = post(target, body);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Falls back to the raw body when there is no "error" field, so a failed comparison shows what
  // the engine really sent.
  static std::string error_of(const HttpReply& r) {
    auto doc = json::parse(r.body, nullptr, false);
    return doc.is_object() && doc.contains("error") ? doc["error"].get<std::string>() : r.body;
  }

  // Members are destroyed in reverse order, so `proc` goes before `home`. Keep `home` first, or
  // the folder would go while the engine object still exists.
  TempDir home;
  std::optional<EngineProcess> proc;
  std::string token;
};

// Checks the notice text by direct calls, with no engine. The unit changes exactly at 10000, which
// is why 9999 and 10000 are tested side by side.
TEST(ReviewRunNotice, CountTextAndSentences) {
  EXPECT_EQ(rv::count_text(9999), "9999 字");
  EXPECT_EQ(rv::count_text(10000), "1.0 万字");
  EXPECT_EQ(rv::count_text(15000), "1.5 万字");
  // 12345 / 10000 is 1.2345, cut to one decimal.
  EXPECT_EQ(rv::count_text(12345), "1.2 万字");
  EXPECT_EQ(rv::count_text(12500), "1.2 万字");  // a half goes to the even digit
  rv::NoticeInput none;
  none.days = 7;
  EXPECT_EQ(rv::run_notice(none), "近 7 天暂未发现新的可复盘记录。");
  // With threads evaluated the window length is not mentioned, so `days` 3 leaves no trace in the
  // text. The rejection sentence is followed by its first reason, and provider errors come last.
  EXPECT_EQ(rv::run_notice({.days = 3, .evaluated = 2, .transcript_chars = 15000, .created = 1, .skipped = 1,
                            .rejected = 1, .first_rejection = "引用编号无效", .provider_errors = 1}),
            "查看了 2 件事（1.5 万字），新增 1 条复盘，跳过 1 条。1 条未通过证据核对。引用编号无效。"
            "1 条模型请求失败，未写入，可稍后重试。");
}

// A thread is seeded on purpose: the empty result must come from the missing provider and not from
// a lack of work.
TEST_F(ReviewRunRoute, WithoutAProviderNothingIsReviewed) {
  seed_thread("codex:flow-1", "/work/app");
  start();
  const json a = post_json("/api/review/run", "");
  EXPECT_EQ(a["needs_ai_provider"], true);
  EXPECT_EQ(a["notice"], rv::NEEDS_PROVIDER_NOTICE);
  // A `json` object iterates its keys in sorted order, so the expected list has to be
  // alphabetical. It is compared whole, and a field added to or dropped from this reply fails
  // here.
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"consumed_whip_cues", "created_count", "days", "encounters",
                                            "evaluated_matters", "last_run_at_ms", "needs_ai_provider", "notice",
                                            "pity", "pruned_legacy_count", "run_id", "sessions_read",
                                            "skipped_low_value_count", "time_id", "transcript_chars", "weather_id",
                                            "window_days"}));
  // An empty body is accepted and gets the default window of three days.
  EXPECT_EQ(a["days"], 3);
  EXPECT_TRUE(a["last_run_at_ms"].is_null());
  EXPECT_EQ(calls(), 0u);

  // The first two bodies below fail on the type or range of a field, the last two are well formed
  // but name a provider that cannot review.
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> refused = {
      {R"({"max_cases":-1})", 400, "请求 JSON 格式无效"},
      {R"({"days":"3"})", 400, "请求 JSON 格式无效"},
      {R"({"provider":"offline_heuristic"})", 400, "离线模式不生成复盘，请先选择已登录的模型。"},
      {R"({"provider":"nobody"})", 400, "不认识这个 AI"},
  };
  for (const auto& c : refused) {
    const auto r = post("/api/review/run", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(error_of(r), c.error) << c.body;
  }
  // Neither the run without a provider nor a refused one may leave a last-run time, since idle
  // runs are spaced from it. `value_or` unwraps the result, leaving the optional to be tested.
  EXPECT_FALSE(open().get_meta("fieldguide_last_review_run_at_ms").value_or(std::nullopt));
}

TEST_F(ReviewRunRoute, RunStoresJobCaseEncounterAndConsumesTheCueAndARerunStoresNothing) {
  seed_thread("codex:flow-1", "/work/app");
  // The cue must be waiting before the run, which then consumes it and marks the case `from_whip`.
  ASSERT_TRUE(open().insert_whip_cue("codex:flow-1", 2, "先把失败的测试贴出来"));
  start();
  confirm_claude();

  // A window of 0 days is raised to 1. The trigger is trimmed but keeps its case, so it is stored
  // as "Idle".
  const json a = post_json("/api/review/run", R"({"days":0,"trigger":" Idle ","time_id":"dusk","weather_id":"rain"})");
  EXPECT_EQ(a["needs_ai_provider"], false);
  EXPECT_EQ(a["days"], 1);
  EXPECT_EQ(a["window_days"], 1);
  EXPECT_EQ(a["evaluated_matters"], 1);
  EXPECT_EQ(a["created_count"], 1);
  EXPECT_EQ(a["consumed_whip_cues"], 1);
  EXPECT_EQ(a["provider_errors"], 0);
  EXPECT_EQ(a["invalid_evidence_count"], 0);
  EXPECT_EQ(a["policy_ver"], "fg-v5-decision");
  EXPECT_EQ(a["time_id"], "dusk");
  EXPECT_EQ(a["weather_id"], "rain");
  EXPECT_THAT(a["notice"].get<std::string>(), testing::StartsWith("查看了 1 件事（"));
  EXPECT_THAT(a["notice"].get<std::string>(), HasSubstr("新增 1 条复盘，跳过 0 条。"));
  ASSERT_TRUE(a["last_run_at_ms"].is_number_integer());
  ASSERT_EQ(a["encounters"].size(), 1u);
  // One thread costs one provider call.
  EXPECT_EQ(calls(), 1u);

  auto st = open();
  auto listed = st.list_daily_review_encounters(40);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const auto& d = listed->front();
  EXPECT_EQ(d.case_.session_id, "codex:flow-1");
  EXPECT_EQ(d.case_.rule_summary, "改按钮前先跑失败的测试");
  EXPECT_EQ(d.case_.evidence_label, "复盘依据");
  EXPECT_EQ(d.case_.slots_json, R"({"when":"按钮失效","do":"先跑失败测试再改","avoid":"","except":"纯样式问题"})");
  EXPECT_TRUE(d.case_.from_whip);
  // "Idle" is not the idle trigger: a manual run whose jobs carry that text.
  EXPECT_EQ(d.job_reason, "Idle");
  EXPECT_EQ(d.job_status, "done");
  EXPECT_EQ(d.encounter.time_id, "dusk");
  EXPECT_EQ(d.encounter.weather_id, "rain");
  auto cues = st.list_unconsumed_whip_cues(10);
  ASSERT_TRUE(cues);
  EXPECT_TRUE(cues->empty());
  // The stored time must equal the one in the reply, so that the client and the spacing of idle
  // runs work from the same moment.
  EXPECT_EQ(st.get_meta("fieldguide_last_review_run_at_ms").value_or(std::nullopt),
            std::to_string(a["last_run_at_ms"].get<int64_t>()));

  // The same input again: nothing offered, nothing asked, nothing stored.
  const json again = post_json("/api/review/run", "{}");
  EXPECT_EQ(again["evaluated_matters"], 0);
  EXPECT_EQ(again["created_count"], 0);
  EXPECT_EQ(again["notice"], "近 3 天暂未发现新的可复盘记录。");
  // `encounters` lists what is stored and not just what this run made: it still holds one while
  // `created_count` is 0.
  EXPECT_EQ(again["encounters"].size(), 1u);
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(open().list_daily_review_encounters(40)->size(), 1u);
}

// Runs the same three threads through failure, refusal and a repeat, changing only the answer file
// between requests while the engine keeps running.
TEST_F(ReviewRunRoute, DeclinedThreadsConsumeTheirCuesFailedCallsEndTheLoop) {
  seed_thread("codex:a-1", "/work/alpha");
  seed_thread("codex:b-1", "/work/beta");
  seed_thread("codex:c-1", "/work/gamma");
  ASSERT_TRUE(open().insert_whip_cue("codex:a-1", 3, "快点"));
  start();
  confirm_claude();

  // Two failures before any accepted review end the loop; nothing counts.
  write_text(answer(), "FAIL");
  const json failed = post_json("/api/review/run", R"({"max_cases":99})");
  // Three threads were on offer and `max_cases` allowed 99, so 2 shows that the second failure
  // ended the loop.
  EXPECT_EQ(failed["evaluated_matters"], 2);
  EXPECT_EQ(failed["provider_errors"], 2);
  EXPECT_EQ(failed["created_count"], 0);
  // A run with nothing but failures leaves no last-run time, and its threads stay on offer for the
  // next request.
  EXPECT_TRUE(failed["last_run_at_ms"].is_null());
  EXPECT_THAT(failed["notice"].get<std::string>(), testing::EndsWith("2 条模型请求失败，未写入，可稍后重试。"));
  EXPECT_EQ(calls(), 2u);

  // Declined: a skipped job per thread, the cue consumed by "skip:…".
  write_text(answer(), SKIP_ANSWER);
  const json skipped = post_json("/api/review/run", R"({"max_cases":1})");
  // `max_cases` is 1, yet all three are evaluated: a declined thread does not use up the limit on
  // cases.
  EXPECT_EQ(skipped["evaluated_matters"], 3);
  EXPECT_EQ(skipped["skipped_low_value_count"], 3);
  EXPECT_EQ(skipped["consumed_whip_cues"], 1);
  EXPECT_TRUE(skipped["last_run_at_ms"].is_number_integer());
  auto cues = open().list_unconsumed_whip_cues(10);
  ASSERT_TRUE(cues);
  EXPECT_TRUE(cues->empty());
  // Declined threads are not offered again.
  const json again = post_json("/api/review/run", "{}");
  EXPECT_EQ(again["evaluated_matters"], 0);
  // Two failed calls and three declined ones make five; the last run added none.
  EXPECT_EQ(calls(), 5u);
}

TEST_F(ReviewRunRoute, IdleRunsHonourTheScheduleAndTheSpacing) {
  seed_thread("codex:flow-1", "/work/app");
  start();
  confirm_claude();
  // This trigger is trimmed to "idle" and so falls under the schedule, unlike the "Idle" of the
  // earlier test. Its `days` sets the spacing while no schedule is stored: 47 hours after a run is
  // still short of 48.
  auto idle = [&] { return post("/api/review/run", R"({"trigger":" idle ","days":2})"); };
  // Taken once, so that the ages in the table are measured from a single moment.
  const int64_t now = ct::now_ms();

  // A case without `schedule` keeps whatever is stored, so the order of the table matters. An
  // empty `error` means that only the status is checked.
  struct Case {
    std::string name;
    std::optional<std::string> schedule;
    std::optional<std::string> last_run;
    int status;
    std::string error;
  };
  // No schedule is stored before the first case.
  const std::vector<Case> refused = {
      {"no schedule, the body's window", std::nullopt, std::to_string(now - 47 * 3'600'000), 400,
       "还没到下一次自动复盘时间。"},
      {"disabled", R"({"idleEnabled":false,"cadenceDays":1})", std::nullopt, 400, "自动复盘已关闭。"},
      {"23 hours after, daily", R"({"idleEnabled":true,"cadenceDays":1})", std::to_string(now - 23 * 3'600'000), 400,
       "还没到下一次自动复盘时间。"},
      // A stored cadence this large must not overflow into "long ago".
      {"hostile cadence", R"({"idleEnabled":true,"cadenceDays":9223372036854775807})", std::to_string(now - 86'400'000),
       400, "还没到下一次自动复盘时间。"},
      {"unreadable schedule", R"({"idleEnabled":true})", std::nullopt, 500, ""},
  };
  for (const auto& c : refused) {
    auto st = open();
    if (c.schedule) {
      ASSERT_TRUE(st.set_meta("fieldguide_review_schedule", *c.schedule));
    }
    // The cases with no last run store text that is not a number, so their refusal has to come
    // from the schedule itself.
    ASSERT_TRUE(st.set_meta("fieldguide_last_review_run_at_ms", c.last_run.value_or("not a number")));
    const auto r = idle();
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(r), c.error) << c.name;
    }
  }
  // An idle run is refused before the provider is asked.
  EXPECT_EQ(calls(), 0u);

  // The hostile cadence is read as 30 days: 31 days after, the run goes on a
  // 30-day window.
  {
    auto st = open();
    ASSERT_TRUE(st.set_meta("fieldguide_review_schedule", R"({"idleEnabled":true,"cadenceDays":9223372036854775807})"));
    // 31 days are 2,678,400,000 ms, more than a 32-bit int can hold, so the LL suffix is needed.
    // The hour products in the table fit without it.
    ASSERT_TRUE(st.set_meta("fieldguide_last_review_run_at_ms", std::to_string(now - 31 * 86'400'000LL)));
  }
  const json ran = post_json("/api/review/run", R"({"trigger":"idle","days":2})");
  // The stored cadence decides the window here, not the 2 days of the body.
  EXPECT_EQ(ran["days"], 30);
  EXPECT_EQ(ran["created_count"], 1);
  // The run counted: the next idle run must wait again.
  EXPECT_EQ(idle().status, 400);
}

// The provider calls of the simulation and of the review run are the job
// runner's children: a client that leaves mid-call has them stopped.
TEST_F(ReviewRunRoute, ProviderChildrenStopWhenTheClientLeaves) {
  seed_thread("codex:flow-1", "/work/app");
  write_text(answer(), "HANG");
  start();
  confirm_claude();
  // The simulation is expected to make two provider calls, and both texts carry HANG so that
  // neither finishes by itself. The review run hangs through the answer file instead.
  const std::string experiment =
      json{{"provider", "claude_cli"}, {"scenario", "迁移脚本卡住"}, {"before", "旧 HANG"}, {"after", "新 HANG"}}.dump();
  struct Case {
    std::string path, body;
    std::size_t calls;
  };
  const std::vector<Case> cases = {{"/api/review/simulate", experiment, 2}, {"/api/review/run", "{}", 1}};
  // Log files of an earlier case remain, so each case waits for its own calls on top of this
  // number.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    // The request is written by hand because the test needs the socket itself, to close it before
    // a reply comes. The content length counts bytes, as `size()` does, and not characters of the
    // Chinese text.
    const std::string raw = "POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proc->port) +
                            "\r\nx-quillmere-token: " + token + "\r\ncontent-type: application/json\r\ncontent-length: " +
                            std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    // Close-on-exec keeps the socket out of programs started from this process; an inherited copy
    // would hold the connection open after the close below.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(proc->port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // MSG_NOSIGNAL turns a connection closed by the engine into a failed check instead of a
    // SIGPIPE that ends the test program.
    ASSERT_EQ(::send(client, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
    // The calls started; then the client goes.
    std::vector<pid_t> children;
    // Waits at most 400 times 50 ms, 20 seconds. The list is rebuilt on every pass, so a file
    // already seen is not counted twice.
    for (int i = 0; i < 400 && children.size() < seen + c.calls; ++i) {
      children.clear();
      if (fs::exists(log()))
        for (const auto& f : fs::directory_iterator(log())) {
          const std::string name = f.path().filename().string();
          // The part after the five characters of "call-" is the pid: "call-4711" gives 4711.
          if (name.starts_with("call-")) children.push_back(std::stoi(name.substr(5)));
        }
      if (children.size() < seen + c.calls) std::this_thread::sleep_for(50ms);
    }
    ::close(client);
    // Without this check an empty list would let the loop below pass with no child ever started.
    ASSERT_EQ(children.size(), seen + c.calls) << c.path;
    seen = children.size();
    for (pid_t pid : children) {
      bool gone = false;
      // Stopping takes a moment after the client has left, so each child gets up to 15 seconds.
      // Pids of the earlier case are looked at again and are normally gone at once.
      for (int i = 0; i < 300 && !gone; ++i) {
        gone = process_gone(pid);
        if (!gone) std::this_thread::sleep_for(50ms);
      }
      EXPECT_TRUE(gone) << c.path << ": child " << pid << " still runs";
    }
  }
  // Nothing of the abandoned run was stored, and the engine still serves.
  EXPECT_TRUE(open().list_daily_review_encounters(40)->empty());
  EXPECT_EQ(post("/api/review/settings", R"({"idleEnabled":true,"cadenceDays":1})").status, 200);
}

TEST_F(ReviewRunRoute, CoachDraftsFallsBackAndSavesACue) {
  seed_thread("codex:flow-1", "/work/app");
  // A limit of four seconds lets the slow draft run past it within the test. The answer opens with
  // a lead-in so that its removal can be checked.
  start({{"QM_TEST_COACH_LIMIT_MS", "4000"},
         {"FAKE_WHIP_ANSWER", R"({"prompt":"建议回复：先把失败的测试贴出来，再改代码。","shiba_bark":"汪！快贴日志"})"}});

  // Refusals before anything runs.
  for (const std::string& id : {std::string("   "), std::string(257, 'x')}) {
    const auto r = post("/api/live/coach", json{{"session_id", id}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), "缺少有效的 session_id");
  }
  // A negative intensity is refused, while 0 and 7 below are accepted and moved into the range 1
  // to 3.
  EXPECT_EQ(post("/api/live/coach", R"({"session_id":"a","intensity":-1})").status, 400);

  // No provider: the local draft.
  json local = post_json("/api/live/coach", json{{"session_id", std::string(256, 'y')}, {"intensity", 0}}.dump());
  EXPECT_EQ(local["source"], "fallback");
  EXPECT_EQ(local["fallback_reason"], "还没选 AI，先用本地模板起草");
  EXPECT_EQ(local["intensity"], 1);
  EXPECT_EQ(local["intensity_label"], "轻抽提醒");
  EXPECT_EQ(local["session_title"], "当前任务");
  EXPECT_EQ(local["provider"], "offline_heuristic");

  confirm_claude();
  // The AI's draft, from a prompt that carries the stored transcript.
  json drafted = post_json("/api/live/coach", R"({"session_id":"claude:codex:flow-1","intensity":7})");
  EXPECT_EQ(drafted["source"], "llm") << drafted.dump();
  EXPECT_TRUE(drafted["fallback_reason"].is_null());
  EXPECT_EQ(drafted["intensity"], 3);
  // The lead-in of the answer is cut.
  EXPECT_EQ(drafted["text"], "先把失败的测试贴出来，再改代码。");
  // One call in total proves that the local draft asked no provider, and it leaves a single log
  // file for the loop below, which keeps only the result of the last file it reads.
  ASSERT_EQ(calls(), 1u);
  bool saw_transcript = false;
  for (const auto& f : fs::directory_iterator(log()))
    if (f.path().filename().string().starts_with("call-"))
      saw_transcript = read_file(f.path()).find("请修复登录按钮") != std::string::npos;
  EXPECT_TRUE(saw_transcript);
  EXPECT_EQ(drafted["session_title"], "修复登录页面");

  // Too slow: the local draft past the limit, and the late child stopped.
  json late = post_json("/api/live/coach", R"({"session_id":"codex:flow-1","context":"SLOWDRAFT","regenerate":true})");
  EXPECT_EQ(late["source"], "fallback");
  EXPECT_EQ(late["fallback_reason"], "大模型响应超时，已切本地兜底");
  // No intensity was sent, so this is the default.
  EXPECT_EQ(late["intensity"], 2);

  // Every answer saved one waiting cue.
  auto cues = open().list_unconsumed_whip_cues(10);
  ASSERT_TRUE(cues);
  // The three are the local draft, the AI's draft and the late one; the refused requests saved
  // none.
  EXPECT_EQ(cues->size(), 3u);
}

// Done when: a store ingested from testdata/, the fake provider, a review
// run, the daily list, reveal and keep, the card confirmed in
// /api/playbooks and recalled by the prompt hook.
TEST_F(ReviewRunRoute, FromIngestedTranscriptsToARecalledCard) {
  // Every recorded Claude Code and Codex log, ended two hours ago.
  const std::string sid = "35ba615b-b770-44aa-a2d0-c0e7ebd15b14";
  for (const char* agent : {"claude-code", "codex"}) {
    const fs::path from = fs::path(QM_TESTDATA) / "agents" / agent / "home";
    for (const auto& f : fs::recursive_directory_iterator(from)) {
      // The path below the recorded home is kept, so every log lands where the agent would have
      // written it under this test's home.
      const fs::path rel = fs::relative(f.path(), from);
      // `hook-logs` is left out by the first part of the path, along with folders and files of
      // other types.
      if (!f.is_regular_file() || f.path().extension() != ".jsonl" || rel.begin()->string() == "hook-logs") continue;
      core_model::testing::copy_moved_log(f.path(), home.path / rel, ct::now_ms() - 2 * 3'600'000);
    }
  }
  // An answer any thread passes: every claim rests on its first line.
  write_text(answer(), R"({"worth_reviewing": true, "skip_reason": "",
 "case": {"task_title": "发票导出", "decision": {"text": "", "source": ""}, "open_goals": [],
          "did_well": "按发票编号核对导出结果", "did_wrong": "",
          "rule_summary": "导出发票前先核对发票编号和金额",
          "slots": {"when": "导出发票", "do": "先核对发票编号和金额", "avoid": "", "except": "草稿发票"},
          "outcome": "unverified", "result": "导出的发票已核对",
          "refs": {"result": ["E1"], "did_well": ["E1"], "did_wrong": [], "rule": ["E1"]},
          "target_skill": "发票核对", "skill_diff": ""},
 "specimen_flavor": {"species_bio": "", "encounter_caption": "一次发票核对"}})");
  start();
  // The ingest must come before the review run, because here the threads come from the copied logs
  // and not from `seed_thread`.
  auto ingest = post("/api/ingest", "{}");
  ASSERT_EQ(ingest.status, 200) << ingest.body;
  confirm_claude();

  const json ran = post_json("/api/review/run", R"({"max_cases":1})");
  // The limit of one case makes the outcome exact however many threads the logs hold, and the
  // daily list can then be checked for a single encounter.
  ASSERT_EQ(ran["created_count"], 1) << ran.dump();

  auto daily = request(proc->port, "GET", "/api/review/daily", {{"x-quillmere-token", token}});
  ASSERT_EQ(daily.status, 200);
  const json list = json::parse(daily.body);
  ASSERT_EQ(list["encounters"].size(), 1u) << list.dump();
  const json enc = list["encounters"][0];
  const std::string case_id = enc["case_id"];
  EXPECT_EQ(post_json("/api/review/cases/" + case_id + "/reveal", "")["revealed"], true);
  // The decision is trimmed and lowered in case, so " KEEP " is taken as "keep". Keeping the case
  // is what yields the playbook card.
  const json kept = post_json("/api/review/cases/" + case_id + "/decision", R"({"decision":" KEEP "})");
  EXPECT_EQ(kept["decision"], "keep");
  ASSERT_TRUE(kept["playbook_card_id"].is_string()) << kept.dump();
  const std::string card_id = kept["playbook_card_id"];

  auto books = request(proc->port, "GET", "/api/playbooks", {{"x-quillmere-token", token}});
  ASSERT_EQ(books.status, 200);
  EXPECT_THAT(books.body, HasSubstr(card_id));
  const json cards = json::parse(books.body);
  bool confirmed = false;
  // Searches the reply at any depth, so the test does not depend on how cards are grouped. Id and
  // status must match within the same object. A `std::function` is used because the lambda calls
  // itself by name.
  std::function<void(const json&)> walk = [&](const json& j) {
    if (j.is_object()) {
      if (j.value("card_id", "") == card_id && j.value("status", "") == "confirmed") confirmed = true;
      for (const auto& [k, v] : j.items()) walk(v);
    } else if (j.is_array()) {
      for (const auto& v : j) walk(v);
    }
  };
  walk(cards);
  EXPECT_TRUE(confirmed) << books.body;

  // The prompt hook of a session in the same project recalls the card.
  json hook_input = {{"session_id", sid},
                     {"hook_event_name", "UserPromptSubmit"},
                     {"cwd", "/home/alice/projects/invoice-tool"},
                     {"prompt", "帮我导出本月发票，导出前要核对发票编号和金额"}};
  // The hook runs as a separate program on the same database file and gets the prompt as JSON. The
  // text expected in its output is the `rule_summary` of the answer above, which shares the
  // invoice number and amount with the prompt.
  const auto hook = core_model::testing::run_program(QM_CTL_BIN, {"hook", "--mode", "on", "--db", db().string()},
                                                     hook_input.dump(), home.path);
  EXPECT_EQ(hook.status, 0) << hook.err;
  EXPECT_THAT(hook.out, HasSubstr("导出发票前先核对发票编号和金额")) << hook.out;
}

}  // namespace
