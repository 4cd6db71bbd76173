// End-to-end: the task, board, farm and home routes over loopback HTTP with
// the token, against the real engine on port 0 with a small fixture store.
// The engine runs with its wall clock frozen at 2026-12-22 10:00 in
// Asia/Shanghai (libfaketime, steady clock untouched), so every answer is
// fixed and each GET is compared whole with its golden in golden/.
// QM_UPDATE_GOLDEN=1 rewrites the goldens instead (then read them again by
// hand before committing).
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core_store/db/store.hpp"
#include "core_store/tasks/ai_cards.hpp"
#include "core_store/tasks/evidence.hpp"
#include "core_store/tasks/judge.hpp"
#include "core_store/tasks/settings.hpp"
#include "engine_process.hpp"

namespace fs = std::filesystem;
namespace ct = core_model::types;
using namespace engine_test;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using testing::HasSubstr;

namespace {

// 2026-12-22 10:00:00 +08:00.
constexpr int64_t NOW = 1797904800000;
constexpr int64_t HOUR = 3'600'000;
// 86,400,000 milliseconds. The fixture's times are offsets from NOW built from these two units.
constexpr int64_t DAY = 24 * HOUR;
// Wall time without a zone: it means the same instant as NOW only together with the TZ that
// frozen_env sets. Change one and the other must follow, or each expected timestamp is off.
const char* const FROZEN_CLOCK = "2026-12-22 10:00:00";
// The store's form of the id: the agent prefix and then the raw id, which the hook input carries
// without the prefix.
const std::string LIVE_SESSION = "claude:35ba615b-b770-44aa-a2d0-c0e7ebd15b14";
const std::string TOKEN_REFUSED = "{\"error\":\"缺少或无效的本机访问令牌。\"}";

// Returns the first path that exists, or an empty string if none does. The tests check for the
// empty result before they rely on the frozen clock.
std::string faketime_library() {
  for (const char* p : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                        "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1", "/usr/lib/faketime/libfaketime.so.1"})
    if (fs::exists(p)) return p;
  return "";
}

// The engine's environment: the frozen wall clock and the fixed zone. The
// sanitizer runtime is told that the clock library comes first.
std::map<std::string, std::string> frozen_env() {
  // Keeps options the caller has already set and appends to them with a colon: "detect_leaks=0"
  // becomes "detect_leaks=0:verify_asan_link_order=0".
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  if (!asan.empty()) asan += ":";
  asan += "verify_asan_link_order=0";
  return {{"LD_PRELOAD", faketime_library()},
          {"FAKETIME", FROZEN_CLOCK},
          {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
          {"TZ", "Asia/Shanghai"},
          {"ASAN_OPTIONS", asan}};
}

// ---- the fixture store ------------------------------------------------------

struct Msg {
  // One line of a fixture conversation. Its place in the list gives its sequence number, and its
  // kind decides whether it counts as a turn.
  ct::EventKind kind;
  int64_t at;  // minutes after the session's start
  std::string text;
  std::optional<std::string> tool = std::nullopt;
  bool error = false;
};

// Collects sessions and their events in memory, so that seed can write them to the store in one
// batch.
struct Fixture {
  std::vector<ct::SessionRecord> sessions;
  std::vector<ct::EventCore> events;

  // Builds a session and its events with neutral defaults and returns the stored record for the
  // caller to adjust. The reference points into a vector, so it holds only until the next add,
  // which may move the records. Finish one session's changes before adding another.
  ct::SessionRecord& add(const std::string& id, const std::string& agent, std::optional<std::string> dir,
                         int64_t start, int64_t minutes, std::string goal, const std::vector<Msg>& msgs) {
    ct::SessionRecord s;
    s.session_id = id;
    s.agent_id = agent;
    s.source_path = "/logs/" + id + ".jsonl";
    s.directory = std::move(dir);
    s.started_at_ms = start;
    // Minutes become milliseconds: a start at 09:00 with 40 minutes ends at 09:40. The active time
    // below takes the whole span, in seconds.
    s.ended_at_ms = start + minutes * 60'000;
    s.event_count = static_cast<int64_t>(msgs.size());
    s.updated_at_ms = s.ended_at_ms;
    s.session_kind = "interactive";
    s.token_source = "none";
    // Defaults for a session nobody has judged. The fixture overrides them where a test needs a
    // verdict, a bucket or token counts.
    s.verdict_label = "unknown";
    s.verdict_source = "rule";
    s.triage_bucket = ct::TriageBucket::candidate;
    s.clean_goal = std::move(goal);
    s.active_duration_secs = minutes * 60;
    int64_t seq = 0;
    for (const auto& m : msgs) {
      ct::EventCore e;
      // Raised before use, so events count from 1. The ids then read like "claude:shop-2@3" for
      // the third message, the form that the lesson evidence and the AI verdict refer to.
      ++seq;
      e.event_id = id + "@" + std::to_string(seq);
      e.session_id = id;
      e.agent_id = agent;
      e.dotted_order = fmt_order(seq);
      e.seq = seq;
      e.ts_ms = start + m.at * 60'000;
      e.kind = m.kind;
      e.tool_name = m.tool;
      e.is_error = m.error;
      e.short_summary = m.text;
      // Only user messages raise the turn count. They are marked as typed, so they stand for a
      // person at the keyboard.
      if (m.kind == ct::EventKind::user) {
        e.user_origin = "typed";
        ++s.turn_count;
      }
      events.push_back(std::move(e));
    }
    // Moved in last, once the loop has finished counting turns on the local record.
    sessions.push_back(std::move(s));
    return sessions.back();
  }

  // Pads to four digits so that text order equals number order: 7 gives "0007" and 12 gives
  // "0012", where plain "12" would sort before "7". The number must have at most four digits,
  // because the pad length is an unsigned subtraction.
  static std::string fmt_order(int64_t seq) {
    std::string s = std::to_string(seq);
    return std::string(4 - s.size(), '0') + s;
  }
};

ct::PlaybookCard card(const std::string& id, ct::CardStatus status, ct::PlaybookBody body) {
  ct::PlaybookCard c;
  c.card_id = id;
  c.status = status;
  c.body = std::move(body);
  // Hashed from the stored body, because the parameter has been moved from by this point.
  c.content_hash = c.body.content_hash();
  c.evidence_count = 1;
  c.created_at_ms = NOW - 3 * DAY;
  c.updated_at_ms = NOW - 3 * DAY;
  return c;
}

// Six sessions of two agents over the last five days (two shop sessions on
// one AI task card, a blog session, a folderless question, an automated run)
// and one six weeks back; two lesson cards. The card's board settings are
// stored through the engine, on its clock.
void seed(const fs::path& db, bool with_live_session) {
  using K = ct::EventKind;
  const int64_t d21 = NOW - DAY - HOUR;  // 12-21 09:00
  Fixture f;
  auto& shop1 = f.add("claude:shop-1", "claude-code", "/work/shop", d21, 40, "给商品页加上库存提示",
                      {{K::user, 0, "给商品页加上库存提示，库存少于 5 件时显示红字"},
                       {K::assistant, 2, "先看一下商品页的模板和库存字段。"},
                       {K::tool_call, 3, "read templates/product.html", "Read"},
                       {K::tool_result, 4, "ok", "Read"},
                       {K::assistant, 20, "已在模板里加上库存提示。"},
                       {K::user, 30, "很好，再把提示文案改成「仅剩 N 件」"},
                       {K::assistant, 35, "文案已改好。"},
                       {K::user, 38, "可以了，谢谢"},
                       {K::assistant, 40, "不客气。"}});
  // The smooth half of the shop pair. With the failed session below it gives the contrast views a
  // good and a bad side in the same folder.
  shop1.verdict_label = "smooth";
  shop1.outcome = ct::SessionOutcome::smooth;
  shop1.triage_bucket = ct::TriageBucket::high_value;
  // The one fixture session with token counts. Its source changes from "none" to "usage" to match.
  shop1.real_input_tokens = 3400;
  shop1.real_output_tokens = 1200;
  shop1.token_source = "usage";
  shop1.cluster_id = "ui-design";

  // Starts on 12-20 at 14:00, a day before shop-1, so a two-day window (12-21 and 12-22) leaves it
  // out and a three-day window takes it in.
  auto& shop2 = f.add("claude:shop-2", "claude-code", "/work/shop", d21 - DAY + 5 * HOUR, 70,
                      "修复结账页的优惠券计算",
                      {{K::user, 0, "结账页的优惠券算错了，满 100 减 20 变成了减 200"},
                       {K::assistant, 5, "我改了折扣的乘数。"},
                       {K::user, 15, "不对，还是减了 200，你先看一下控制台里的报错"},
                       {K::error, 20, "TypeError: coupon.value is undefined", std::nullopt, true},
                       {K::assistant, 30, "原来是字段名写错了，已修正。"},
                       {K::user, 50, "错了，现在优惠券完全不生效了"},
                       {K::assistant, 55, "换回原来的字段名再试。"},
                       {K::system, 57, "[Request interrupted by user]"},
                       {K::user, 58, "还是不行，满减直接消失了"},
                       {K::user, 62, "先别改代码，把 coupon 对象打印出来"},
                       {K::user, 66, "算了，先回滚吧"},
                       {K::assistant, 70, "回滚了上一次修改。"}});
  shop2.verdict_label = "failed";
  shop2.outcome = ct::SessionOutcome::unresolved;
  shop2.triage_bucket = ct::TriageBucket::high_value;
  shop2.user_interrupt_count = 1;
  shop2.user_correction_count = 4;  // as the ingest counts these messages
  shop2.error_count = 1;
  shop2.agent_error_count = 1;
  shop2.cluster_id = "ui-design";

  // Starts on 12-19 at 20:00, outside a one-day or two-day window. Its third event is the failed
  // build that the AI verdict quotes later on.
  auto& blog = f.add("codex:blog-1", "codex", "/work/blog", d21 - 2 * DAY + 11 * HOUR, 30, "给博客加上 RSS 输出",
                     {{K::user, 0, "给博客加上 RSS 输出"},
                      {K::tool_call, 5, "cargo build", "shell"},
                      {K::tool_result, 6, "error: unresolved import", "shell", true},
                      {K::assistant, 20, "补上了依赖，构建通过。"},
                      {K::user, 25, "好的"},
                      {K::assistant, 30, "RSS 已输出到 /feed.xml。"}});
  blog.verdict_label = "recovered";
  blog.outcome = ct::SessionOutcome::recovered;
  blog.tool_error_count = 1;
  blog.error_count = 1;
  blog.cluster_id = "research-writing";

  // Has no directory, so it cannot be grouped by folder. The default task listing shows it as
  // "role:general" instead.
  auto& ask = f.add("codex:ask-1", "codex", std::nullopt, d21 - 3 * DAY + 2 * HOUR, 5, "这个命令怎么用",
                    {{K::user, 0, "tar 的 -z 是什么意思"}, {K::assistant, 1, "表示用 gzip 压缩或解压。"}});
  ask.triage_bucket = ct::TriageBucket::noise;

  // Shares the shop's folder but is automated, so the shop's interactive count must leave it out:
  // the all-time count is 3, not 4.
  auto& run = f.add("codex:auto-1", "codex", "/work/shop", d21 + 3 * HOUR, 3, "review the diff",
                    {{K::user, 0, "review the diff"}, {K::assistant, 3, "No issues found."}});
  run.session_kind = "automated";
  run.auto_kind = "exec";

  // Started on 11-10, beyond the default 30 days. It comes in only with a long or unlimited window
  // and then raises the shop's interactive count from 2 to 3.
  auto& old = f.add("claude:shop-old", "claude-code", "/work/shop", NOW - 42 * DAY, 20, "商品页的图片懒加载",
                    {{K::user, 0, "商品页的图片改成懒加载"}, {K::assistant, 20, "已改为懒加载。"}});
  old.verdict_label = "smooth";
  old.outcome = ct::SessionOutcome::smooth;

  // Only the writing tests ask for this session. In the reading tests it would add a row and
  // change the goldens.
  if (with_live_session) {
    // A loose session the live table will show working (its hook input is
    // in testdata).
    f.add(LIVE_SESSION, "claude-code", "/home/alice/projects/invoice-tool", d21 + 10 * 60'000, 10, "发票导出",
          {{K::user, 0, "把发票导出成 PDF"}, {K::assistant, 10, "正在导出。"}});
  }

  // The store is opened in the test process and released when seed returns, before Engine starts
  // the program that takes the file over.
  auto store = core_store::Store::open(db);
  // A failed ASSERT returns from seed only. The caller carries on, though the test is already
  // marked as failed.
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE(store->upsert_ingest_batch({}, f.sessions, f.events, {}));

  std::vector<core_store::tasks::AiTaskCardRecord> cards(1);
  auto& c = cards[0];
  c.card_id = "ai-card:shop";
  c.title = "网店结账与库存";
  c.summary = "商品页库存提示与结账页优惠券";
  c.role_id = "ui-design";
  c.status = "active";
  c.source_folders = {"/work/shop"};
  // Covers both recent shop sessions. These two are therefore not loose, and the farm must refuse
  // to move them.
  c.session_ids = {"claude:shop-1", "claude:shop-2"};
  c.latest_deliverable = "库存提示已上线";
  c.provider = "offline_heuristic";
  c.window_days = 30;
  c.updated_at_ms = NOW - 2 * HOUR;
  ASSERT_TRUE(store->save_ai_task_cards(cards));
  // The tests address the card by this id, so saving must have left it as it was given.
  ASSERT_EQ(cards[0].card_id, "ai-card:shop");

  const auto lesson = card("coupon", ct::CardStatus::confirmed,
                           {"优惠券先查字段再改", "结账金额算错", "先打印 coupon 对象确认字段名", "直接改乘数", ""});
  // The evidence points at the third event of the coupon session, the user's correction, and
  // repeats the start of its text.
  ASSERT_TRUE(store->upsert_playbook_scoped(lesson, "", {{"coupon", "claude:shop-2", "claude:shop-2@3", 3, "不对，还是减了 200"}}));
  // A candidate without evidence, so the store holds one confirmed card and one that still awaits
  // review.
  ASSERT_TRUE(store->upsert_playbook_scoped(
      card("lazy", ct::CardStatus::candidate, {"图片懒加载", "商品图多", "用 loading=lazy", "全量预加载", ""}), "", {}));
}

// ---- goldens ----------------------------------------------------------------

bool is_leaf(const ordered_json& v) {
  // Plain values are leaves. So are empty containers, since the loop below finds no structured
  // member in them, and they are printed as [] or {} on one line.
  if (!v.is_structured()) return true;
  for (const auto& e : v)
    if (e.is_structured()) return false;
  return true;
}

// Pretty form for reading by hand: containers whose members are all plain
// values stay on one line.
void pretty(const ordered_json& v, int indent, std::string& out) {
  // Compact output with the ASCII escaping off, so Chinese text stays readable in the golden
  // files.
  if (is_leaf(v)) {
    out += v.dump(-1, ' ', false);
    return;
  }
  // One space for each level. {"a":1,"b":{"c":2}} is not a leaf, so it opens a brace, puts "a": 1
  // and "b": {"c":2} on lines of their own with one space before them, and closes the brace at
  // column zero.
  const std::string pad(static_cast<std::size_t>(indent + 1), ' ');
  const bool obj = v.is_object();
  out += obj ? "{\n" : "[\n";
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ",\n";
    first = false;
    out += pad;
    // The key goes through a JSON value so that quotes and control characters in it are escaped.
    if (obj) out += ordered_json(it.key()).dump() + ": ";
    pretty(it.value(), indent + 1, out);
  }
  out += "\n" + std::string(static_cast<std::size_t>(indent), ' ') + (obj ? "}" : "]");
}

// Adds the final newline that a text file ends with. Both sides of a comparison pass through here,
// so it does not affect the result.
std::string pretty(const ordered_json& v) {
  std::string out;
  pretty(v, 0, out);
  return out + "\n";
}

fs::path golden_path(const std::string& name) { return fs::path(QM_TEST_DIR) / "golden" / name; }

// The answer's body equals the golden written compact: the same keys in the
// same order, the same number forms, null and absent alike.
void expect_golden(const std::string& body, const std::string& name) {
  // The ordered type keeps the keys as the body has them. The default json type would sort them
  // and hide a changed order.
  const auto got = ordered_json::parse(body);
  // In update mode the answer becomes the golden and nothing is compared, so a passing run then
  // proves nothing about the content.
  if (std::getenv("QM_UPDATE_GOLDEN")) {
    std::ofstream(golden_path(name)) << pretty(got);
    return;
  }
  std::ifstream in(golden_path(name));
  ASSERT_TRUE(in.good()) << "missing golden " << name;
  std::stringstream text;
  text << in.rdbuf();
  const auto want = ordered_json::parse(text.str());
  // Compares the readable form first, so that a mismatch prints as a line-by-line difference.
  EXPECT_EQ(pretty(got), pretty(want)) << name;
  // Compares the raw bytes too. This catches what parsing evens out, such as extra spaces or a
  // different way of escaping the same character.
  EXPECT_EQ(body, want.dump()) << name;
}

// ---- the engine over the fixture -----------------------------------------------

struct Engine {
  // The order is fixed: the folder must exist before the store is created in it, the store must be
  // filled before the engine opens it, and the token is read only after the engine's first line.
  // If that line does not come, the token stays empty and each test's SetUp reports the failed
  // start.
  explicit Engine(bool with_live_session = false) {
    fs::create_directories(dir());
    seed(db(), with_live_session);
    // Port 0 lets the system pick a free port, so runs side by side do not collide. Requests use
    // the port that the process object reports.
    proc.emplace(home.path, std::vector<std::string>{"--port", "0", "--db", db().string()}, frozen_env());
    line = proc->first_line();
    if (line) token = read_file(dir() / "live.token");
  }
  fs::path dir() const { return home.path / "data"; }
  fs::path db() const { return dir() / "engine.sqlite3"; }
  uint16_t port() const { return proc->port; }
  HttpReply get(const std::string& target) const {
    return request(port(), "GET", target, {{"x-quillmere-token", token}});
  }
  HttpReply post(const std::string& target, const std::string& body) const {
    return request(port(), "POST", target, {{"x-quillmere-token", token}, {"content-type", "application/json"}}, body);
  }

  // Declared first and so destroyed last: the folder outlives the process object that works in it.
  TempDir home;
  // Optional because the process can be started only after the constructor has seeded the store.
  std::optional<EngineProcess> proc;
  std::optional<std::string> line;
  std::string token;
};

// Gives the "error" text when there is one and the raw body otherwise. Parsing runs without
// exceptions, so an empty or non-JSON body comes back as it is and shows up in the failure
// message.
std::string error_of(const HttpReply& r) {
  auto doc = json::parse(r.body, nullptr, false);
  return doc.is_object() && doc.contains("error") && doc["error"].is_string() ? doc["error"].get<std::string>()
                                                                                : r.body;
}

// What moves between runs (SQLite's page use, the temporary folder) is
// replaced by its type's zero before the comparison; the test checks those
// values itself.
std::string masked(const std::string& body, std::initializer_list<std::vector<const char*>> paths) {
  // Each path is walked from the root: {"brief", "db_size_bytes"} sets
  // doc["brief"]["db_size_bytes"] to 0. Values are replaced in place, so the key order survives
  // for the golden. A path must name an existing key, because indexing a mutable document adds
  // missing ones.
  auto doc = ordered_json::parse(body);
  for (const auto& path : paths) {
    ordered_json* at = &doc;
    for (const char* key : path) at = &(*at)[key];
    *at = at->is_string() ? ordered_json("") : ordered_json(0);
  }
  return doc.dump();
}

// All tests here share one engine. The single write that succeeds is the one in SetUpTestSuite, so
// the tests can run in any order and still see the same store.
class TaskRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine = new Engine();
    // Saved through the route rather than by seed, so that the engine stamps it with its own
    // frozen clock. The reply is kept for a test to check, and the call is skipped if the engine
    // did not start.
    if (engine->line) settings_reply = engine->post("/api/board/task", R"({"task_id":"ai-card:shop","stage":"halfway","energy":"main"})");
  }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  // Repeated before each test, so that a missing library or a failed start fails the test here,
  // before its body uses the engine.
  void SetUp() override {
    ASSERT_FALSE(faketime_library().empty()) << "libfaketime is missing: run scripts/bootstrap";
    ASSERT_TRUE(engine->line) << "engine did not start";
  }
  // Static because GoogleTest builds a new fixture object for each test, while the engine has to
  // last for the whole suite.
  static Engine* engine;
  static HttpReply settings_reply;
};
Engine* TaskRoutes::engine = nullptr;
HttpReply TaskRoutes::settings_reply;

TEST_F(TaskRoutes, EachGetMatchesItsGolden) {
  ASSERT_EQ(settings_reply.status, 200) << settings_reply.body;
  // The body is compared as text, which fixes the key order as well. The timestamp equals NOW, so
  // this also proves that the frozen clock reached the engine.
  EXPECT_EQ(settings_reply.body,
            R"({"task_id":"ai-card:shop","stage":"halfway","posture":"","energy":"main","ack_sig":"",)"
            R"("updated_at_ms":1797904800000})");
  struct Case {
    std::string target, golden;
  };
  const Case cases[] = {
      {"/api/tasks", "tasks.json"},
      {"/api/task?id=dir:/work/shop", "task.json"},
      {"/api/board", "board.json"},
      {"/api/farm", "farm.json"},
      {"/api/today", "today.json"},
      {"/api/today/review?bad=claude:shop-2&good=claude:shop-1", "today_review.json"},
  };
  for (const auto& c : cases) {
    const auto r = engine->get(c.target);
    ASSERT_EQ(r.status, 200) << c.target << " " << r.body;
    expect_golden(r.body, c.golden);
  }
  // Measured on the file itself, to be checked against the answers below before the field is
  // masked out of their goldens.
  const auto db_size = fs::file_size(engine->db());
  auto r = engine->get("/api/overview");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["db_size_bytes"], db_size);
  // The size has been checked just above. It is masked because it differs between runs, while the
  // rest of the answer must match exactly.
  expect_golden(masked(r.body, {{"db_size_bytes"}}), "overview.json");
  r = engine->get("/api/home");
  ASSERT_EQ(r.status, 200) << r.body;
  const json home = json::parse(r.body);
  EXPECT_EQ(home["brief"]["db_size_bytes"], db_size);
  EXPECT_EQ(home["wiki_dir"], (engine->dir() / "wiki").string());  // where the export writes
  EXPECT_FALSE(fs::exists(engine->dir() / "wiki"));                 // named only, never created
  expect_golden(masked(r.body, {{"brief", "db_size_bytes"}, {"wiki_dir"}}), "home.json");
}

}  // namespace

namespace {

std::vector<std::string> task_ids(const json& doc) {
  std::vector<std::string> ids;
  for (const auto& t : doc["tasks"]) ids.push_back(t["task_id"]);
  return ids;
}

TEST_F(TaskRoutes, TaskListChoosesGroupsByModeRoleWindowAndLimit) {
  // The order is part of the expectation, since the id lists are compared as sequences. The shop
  // group comes first, which is why a limit of 1 returns it alone.
  const std::vector<std::string> folders = {"dir:/work/shop", "dir:/work/blog", "role:general"};
  const std::vector<std::string> shop = {"dir:/work/shop"};
  struct Case {
    std::string query;
    std::string mode;
    int64_t window;
    std::vector<std::string> ids;
  };
  // Modes are matched by exact case, and an unknown one falls back to folders. "%2B2" decodes to
  // "+2" and is read as 2. The long limit is 2^64 - 1, the largest unsigned 64-bit value, so it
  // still parses and is then clamped, and 99999 days is cut to 3650 in the same way.
  const Case cases[] = {
      {"", "folder", 30, folders},
      {"?mode=ai", "ai", 30, {"ai-card:shop"}},
      {"?mode=auto", "ai", 30, {"ai-card:shop"}},  // AI cards exist
      {"?mode=AI", "folder", 30, folders},
      {"?mode=Auto", "folder", 30, folders},
      {"?role=", "folder", 30, folders},  // empty: every role
      {"?role=ui-design", "folder", 30, shop},
      {"?role=nobody", "folder", 30, {}},
      {"?mode=ai&role=research-writing", "ai", 30, {}},
      {"?limit=1", "folder", 30, shop},
      {"?limit=%2B2", "folder", 30, {"dir:/work/shop", "dir:/work/blog"}},
      {"?limit=", "folder", 30, folders},
      {"?limit=0", "folder", 30, folders},                     // the store's own default
      {"?limit=18446744073709551615", "folder", 30, folders},  // clamped to the route's maximum
      {"?window=2", "folder", 2, shop},                       // 12-21 and 12-22 only
      {"?window_days=2", "folder", 2, shop},
      {"?window=2&window_days=30", "folder", 2, shop},  // "window" first
      {"?window=99999", "folder", 3650, folders},
      {"?window=0", "folder", 0, folders},  // all time
  };
  for (const auto& c : cases) {
    const auto r = engine->get("/api/tasks" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    const json doc = json::parse(r.body);
    EXPECT_EQ(doc["mode"], c.mode) << c.query;
    EXPECT_EQ(doc["window_days"], c.window) << c.query;
    EXPECT_EQ(task_ids(doc), c.ids) << c.query;
    // The card summary comes with every listing.
    EXPECT_EQ(doc["ai_cards_count"], 1) << c.query;
    // The provider of the seeded card, repeated even when the listing is by folder.
    EXPECT_EQ(doc["ai_cards_provider"], "offline_heuristic") << c.query;
  }
  // All time counts the six-week-old shop session too.
  EXPECT_EQ(json::parse(engine->get("/api/tasks?window=0").body)["tasks"][0]["interactive_count"], 3);
}

TEST_F(TaskRoutes, BadQueryNumbersAre400) {
  // The message names the parameter that was actually read, so the cases also show which of two
  // competing parameters the route chose.
  const std::string limit = "查询参数 limit 应为不小于 0 的整数";
  const std::string window = "查询参数 window 应为不小于 0 的整数";
  const std::string window_days = "查询参数 window_days 应为不小于 0 的整数";
  struct Case {
    std::string target, error;
  };
  // "%2B" is a plus sign with no digits and "%201" is a number after a space; both are refused.
  // The review's day counts are signed, so their message does not demand zero or more, and
  // 9223372036854775808 fails there for being one past the signed 64-bit maximum.
  const Case cases[] = {
      {"/api/tasks?limit=x", limit},
      {"/api/tasks?limit=-1", limit},
      {"/api/tasks?limit=%2B", limit},
      {"/api/tasks?limit=1.5", limit},
      {"/api/tasks?limit=%201", limit},
      {"/api/tasks?limit=18446744073709551616", limit},  // past 64 bits
      {"/api/tasks?window=abc", window},
      {"/api/tasks?window=-5", window},
      {"/api/tasks?window=abc&window_days=7", window},  // "window" decides
      {"/api/tasks?window_days=-1", window_days},
      {"/api/task?id=dir:/work/shop&window=7d", window},
      {"/api/today?window=x", window},
      {"/api/today?window=-1", window},
      {"/api/today?window=99999999999999999999", window},
      {"/api/today/review?days=x", "查询参数 days 应为整数"},
      {"/api/today/review?days=-", "查询参数 days 应为整数"},
      {"/api/today/review?days=9223372036854775808", "查询参数 days 应为整数"},
      {"/api/today/review?window_days=1e3&days=3", "查询参数 window_days 应为整数"},
  };
  for (const auto& c : cases) {
    const auto r = engine->get(c.target);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(error_of(r), c.error) << c.target;
  }
}

TEST_F(TaskRoutes, TaskReportNeedsAnIdAndAGroupInTheWindow) {
  auto r = engine->get("/api/task");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "缺少 task id");
  // An id that is absent gives 400, but an empty one is present and simply matches no group, so it
  // gives 404. The blog folder exists too, yet has no session in a one-day window.
  for (const std::string q : {"?id=nobody", "?id=dir:/work/blog&window=1", "?id=", "?id=ai-card:nobody"}) {
    r = engine->get("/api/task" + q);
    EXPECT_EQ(r.status, 404) << q;
    EXPECT_EQ(error_of(r), "当前时间窗内找不到该任务分组") << q;
  }
  // Three days reach back to 12-20, so both sessions of the card count.
  r = engine->get("/api/task?id=ai-card:shop&window_days=3");
  ASSERT_EQ(r.status, 200) << r.body;
  const json doc = json::parse(r.body);
  EXPECT_EQ(doc["window_days"], 3);
  EXPECT_EQ(doc["summary"]["is_ai_card"], true);
  EXPECT_EQ(doc["summary"]["interactive_count"], 2);
}

TEST_F(TaskRoutes, TodayWindowIsClamped) {
  // An empty value counts as not given and takes the default of 30, while 5000 is cut to the
  // maximum of 3650.
  for (const auto& [query, days] : std::vector<std::pair<std::string, int64_t>>{
           {"?window=5000", 3650}, {"?window=7", 7}, {"?window=", 30}, {"?window_days=14", 14}, {"", 30}}) {
    const auto r = engine->get("/api/today" + query);
    ASSERT_EQ(r.status, 200) << query;
    const json doc = json::parse(r.body);
    EXPECT_EQ(doc["window_days"], days) << query;
    // The presence block inside the answer must use the same clamped window as the page around it.
    EXPECT_EQ(doc["presence"]["window_days"], days) << query;
  }
}

// A pair of named sessions first, else a task's pair, else the today view's
// own pick; null whenever nothing is found.
TEST_F(TaskRoutes, TodayReviewChoosesItsContrast) {
  // The task report supplies the expected pair, so this test checks that the two routes agree
  // without spelling out the content.
  const json report = json::parse(engine->get("/api/task?id=dir:/work/shop").body);
  // The report leaves this key out when it has no pair, and a comparison against a missing key
  // would prove nothing.
  ASSERT_TRUE(report.contains("contrast_pair"));
  struct Case {
    std::string query;
    json contrast;
  };
  // In the third case window_days is taken first, so the unreadable days value does no harm. With
  // days=1 only 12-22 counts and the latest shop session ran on 12-21, hence null. One unknown
  // side is enough to give no contrast.
  const Case cases[] = {
      {"?task_id=dir:/work/shop", report["contrast_pair"]},  // the same review, as a document
      {"?task_id=dir:/work/shop&days=-3", report["contrast_pair"]},  // not clamped: all time
      {"?task_id=dir:/work/shop&window_days=14&days=x", report["contrast_pair"]},
      {"?task_id=dir:/work/shop&days=1", nullptr},  // no shop session today
      {"?task_id=nobody", nullptr},
      {"?bad=claude:shop-2&good=nobody", nullptr},
      {"?bad=&good=claude:shop-1", nullptr},  // an empty side: the today view (no pick)
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto r = engine->get("/api/today/review" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    const json doc = json::parse(r.body);
    EXPECT_EQ(doc.size(), 1u) << c.query;
    EXPECT_EQ(doc["contrast"], c.contrast) << c.query;
  }
  // A document: every object's keys in ascending order.
  const auto r = engine->get("/api/today/review?task_id=dir:/work/shop");
  // The default json type sorts object keys, so a dump equal to the body proves that the body was
  // sorted and compact already.
  EXPECT_EQ(r.body, json::parse(r.body).dump());
}

TEST_F(TaskRoutes, EveryRouteNeedsTheToken) {
  for (const std::string p : {"/api/tasks", "/api/task?id=dir:/work/shop", "/api/board", "/api/farm", "/api/home",
                              "/api/today", "/api/today/review", "/api/overview"}) {
    // Sends no token header at all, while the posts below send a wrong one. Both must get the same
    // answer.
    const auto r = request(engine->port(), "GET", p);
    EXPECT_EQ(r.status, 403) << p;
    EXPECT_EQ(r.body, TOKEN_REFUSED) << p;
  }
  for (const std::string p : {"/api/farm/arrange", "/api/session/verdict", "/api/board/task"}) {
    // One body carries fields for all three routes, so the same text can be sent to each of them.
    const auto r = request(engine->port(), "POST", p, {{"x-quillmere-token", "nope"}},
                           R"({"ids":[],"place":"reset","session_id":"claude:shop-1","label":"smooth","task_id":"x"})");
    EXPECT_EQ(r.status, 403) << p;
    EXPECT_EQ(r.body, TOKEN_REFUSED) << p;
  }
  // Nothing was written by the refused requests.
  EXPECT_EQ(json::parse(engine->get("/api/farm").body)["places"], json::object());
  // No human verdict has been accepted on this engine, so the harvest list is empty. An entry here
  // would mean that the refused verdict was stored.
  EXPECT_EQ(json::parse(engine->get("/api/farm").body)["harvested_at_ms"], json::array());
}

}  // namespace

namespace {

// The writing routes, on an engine of their own over the same fixture.
class TaskWrites : public ::testing::Test {
 protected:
  // Started with the live session, which the arrange test needs. A separate engine keeps these
  // writes away from the goldens of the reading tests.
  static void SetUpTestSuite() { engine = new Engine(true); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(faketime_library().empty()) << "libfaketime is missing: run scripts/bootstrap";
    ASSERT_TRUE(engine->line) << "engine did not start";
  }
  static json farm() { return json::parse(engine->get("/api/farm").body); }
  static json farm_session(const std::string& id) {
    // Held in a local because the loop walks a part of it. Looping straight over a member of the
    // temporary could leave the range pointing at a destroyed document.
    const json board = farm();
    for (const auto& s : board["sessions"])
      if (s["session_id"] == id) return s;
    return nullptr;
  }
  // Counts rows in the database file directly, since the point is what was stored rather than what
  // a route shows.
  static int64_t score_rows(const std::string& session, const std::string& source) {
    sqlite3* c = nullptr;
    // A read-only connection of the test's own, so the check cannot alter the store that the
    // engine is using.
    sqlite3_open_v2(engine->db().c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(c, "SELECT count(*) FROM scores WHERE target_id = ?1 AND source = ?2", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, session.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, source.c_str(), -1, SQLITE_TRANSIENT);
    // count(*) yields a row even when nothing matches, so a result of -1 means that the query
    // failed and 0 means that no score exists.
    int64_t n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(c);
    return n;
  }
  // Takes the first board task, which is the seeded card. The last check in the settings test
  // relies on this staying so after another task id has been saved.
  static json board_settings() { return json::parse(engine->get("/api/board").body)["tasks"][0]["settings"]; }
  static Engine* engine;
};
Engine* TaskWrites::engine = nullptr;

// The limits are tested on both sides below: 32 letters are accepted and 33 refused. A name of
// blanks only, ideographic space included, and one with a control character are refused as well.
const std::string BED_REFUSED = "请填写 1 到 32 个字的田名";

TEST_F(TaskWrites, ArrangePlacesLooseSessionsAndReadsBack) {
  // The live table shows the invoice session working: it keeps its place.
  std::ifstream hooks(fs::path(QM_TESTDATA) / "agents/claude-code/home/hook-logs/UserPromptSubmit.jsonl");
  json hook;
  for (std::string line; std::getline(hooks, line);) {
    hook = json::parse(line);
    // The hook log holds the raw id, without the "claude:" prefix used in LIVE_SESSION.
    if (hook["session_id"] == "35ba615b-b770-44aa-a2d0-c0e7ebd15b14") break;
  }
  // Sends the hook event as the agent would. From here on the live table has the session as
  // working, which the first step and the last check depend on.
  ASSERT_EQ(engine->post("/api/live/event", json({{"provider", "claude"}, {"event", "UserPromptSubmit"},
                                                  {"payload", hook}}).dump()).status, 200);

  // The steps run in order on one store, so each expected answer includes the places that earlier
  // steps left behind.
  struct Step {
    std::string body;
    int status;
    std::string answer;  // the whole body of a 200, else the error
  };
  const std::string bed = R"({"codex:blog-1":{"bed":"菜园"}})";
  // After the first step the blog session is in its bed; the second hides the question, the third
  // changes nothing, and the fourth resets the question and leaves only the bed. The fourth also
  // uses the array form, with {"reset":null} in place of "reset".
  const Step steps[] = {
      // Sessions on an AI task, the working one and unknown ids are left alone.
      {R"({"ids":["codex:blog-1","claude:shop-1",")" + LIVE_SESSION + R"(","nobody"],"place":{"bed":"菜园"}})",
       200, R"({"places":)" + bed + "}"},
      {R"({"ids":["codex:ask-1"],"place":"hide"})", 200,
       R"({"places":{"codex:ask-1":"hide","codex:blog-1":{"bed":"菜园"}}})"},
      // A placed session keeps its place until it is reset.
      {R"({"ids":["codex:blog-1"],"place":{"task":"ai-card:shop"}})", 200,
       R"({"places":{"codex:ask-1":"hide","codex:blog-1":{"bed":"菜园"}}})"},
      {R"([["codex:ask-1"],{"reset":null}])", 200, R"({"places":)" + bed + "}"},
      // Refusals write nothing.
      {R"({"ids":["codex:ask-1"],"place":{"task":"ai-card:gone"}})", 400, "任务已变动，请刷新农场"},
      {R"({"ids":["codex:ask-1"],"place":{"bed":""}})", 400, BED_REFUSED},
      {R"({"ids":["codex:ask-1"],"place":{"bed":" \u3000 "}})", 400, BED_REFUSED},
      {R"({"ids":["codex:ask-1"],"place":{"bed":"a\u0007b"}})", 400, BED_REFUSED},
      {R"({"ids":["codex:ask-1"],"place":{"bed":")" + std::string(33, 'x') + R"("}})", 400, BED_REFUSED},
      {R"({"ids":[],"place":"bed"})", 400, "无法读取农田选择"},
      {R"({"ids":[],"place":"Hide"})", 400, "无法读取农田选择"},
      {R"({"ids":[],"place":{"bed":null}})", 400, "无法读取农田选择"},
      {R"({"ids":[],"place":{"task":"ai-card:shop","bed":"x"}})", 400, "无法读取农田选择"},
      {R"({"ids":[],"place":null})", 400, "无法读取农田选择"},
      {R"({"ids":"codex:ask-1","place":"hide"})", 400, "无法读取农田选择"},
      {R"({"place":"hide"})", 400, "无法读取农田选择"},
      {"not json", 400, "无法读取农田选择"},
      // An empty selection reads and changes nothing.
      {R"({"ids":[],"place":"reset"})", 200, R"({"places":)" + bed + "}"},
      {R"({"ids":["codex:ask-1"],"place":{"bed":")" + std::string(32, 'x') + R"("}})", 200,
       R"({"places":{"codex:ask-1":{"bed":")" + std::string(32, 'x') + R"("},"codex:blog-1":{"bed":"菜园"}}})"},
  };
  for (const auto& s : steps) {
    const auto r = engine->post("/api/farm/arrange", s.body);
    EXPECT_EQ(r.status, s.status) << s.body;
    EXPECT_EQ(s.status == 200 ? r.body : error_of(r), s.answer) << s.body;
    if (s.status == 200) {
      // Reads the places back through another route, so an answer that was only echoed and not
      // stored would fail.
      EXPECT_EQ(farm()["places"], json::parse(r.body)["places"]) << s.body;
    }
  }
  // Reset, then onto the task's field.
  EXPECT_EQ(engine->post("/api/farm/arrange", R"({"ids":["codex:blog-1","codex:ask-1"],"place":"reset"})").body,
            R"({"places":{}})");
  // The same move was ignored in the third step while the session still had a bed. It works now
  // because the reset cleared that place.
  EXPECT_EQ(engine->post("/api/farm/arrange", R"({"ids":["codex:blog-1"],"place":{"task":"ai-card:shop"}})").body,
            R"({"places":{"codex:blog-1":{"task":"ai-card:shop"}}})");
  EXPECT_EQ(farm()["places"], json::parse(R"({"codex:blog-1":{"task":"ai-card:shop"}})"));
  // The working session is left alone, so the answer repeats the places unchanged with status 200
  // and no error.
  EXPECT_EQ(engine->post("/api/farm/arrange", R"({"ids":[")" + LIVE_SESSION + R"("],"place":"hide"})").body,
            R"({"places":{"codex:blog-1":{"task":"ai-card:shop"}}})");
}

// The user's verdict is final: an AI judge afterwards only adds its score row.
TEST_F(TaskWrites, HumanVerdictStandsAgainstTheAiJudge) {
  const std::string label_refused = "无效参数：label 必须为 smooth | recovered | ongoing | failed | unknown";
  struct Case {
    std::string body;
    std::string error;
  };
  // An id of blanks only gets the label message even though its label is good. An id with a
  // leading space is looked up as it stands, so the space shows up in the error text.
  const Case refused[] = {
      {R"({"session_id":"codex:blog-1","label":"Smooth"})", label_refused},
      {R"({"session_id":"codex:blog-1","label":"good"})", label_refused},
      {R"({"session_id":"   ","label":"smooth"})", label_refused},
      {R"({"session_id":"\u3000\n","label":"smooth"})", label_refused},
      {R"({"session_id":"nobody","label":"smooth"})", "Record not found: nobody"},
      {R"({"session_id":" codex:blog-1","label":"smooth"})", "Record not found:  codex:blog-1"},  // never trimmed
      {R"({"label":"smooth"})", "请求 JSON 格式无效"},
      {R"({"session_id":"codex:blog-1","label":"smooth","note":5})", "请求 JSON 格式无效"},
      {"", "请求 JSON 格式无效"},
  };
  for (const auto& c : refused) {
    const auto r = engine->post("/api/session/verdict", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(error_of(r), c.error) << c.body;
  }
  // None of the refused requests may have changed the verdict, which still comes from the
  // fixture's rule.
  EXPECT_EQ(farm_session("codex:blog-1")["verdict_source"], "rule");
  EXPECT_EQ(farm()["harvested_at_ms"], json::array());

  auto r = engine->post("/api/session/verdict", R"({"session_id":"codex:blog-1","label":"smooth","note":"看过了"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"ok":true,"session_id":"codex:blog-1","verdict_confidence":1.0,"verdict_label":"smooth",)"
            R"("verdict_source":"human"})");
  // Exactly one harvest, stamped by the frozen clock, so the value can be compared with NOW
  // itself.
  EXPECT_EQ(farm()["harvested_at_ms"], json::array({NOW}));

  {
    // Opens the engine's database a second time to play the AI judge, which saves the verdict
    // without any model call. The block closes the store again before the next request.
    auto store = core_store::Store::open(engine->db());
    ASSERT_TRUE(store) << store.error().message();
    // Contradicts the human label on purpose. Had both said "smooth", a verdict overwritten by the
    // AI would go unnoticed.
    const core_store::tasks::AiVerdict ai{"codex:blog-1", "failed", "构建报错", "error: unresolved import",
                                          "codex:blog-1@3", 20};
    ASSERT_TRUE(store->save_ai_verdicts(std::span(&ai, 1), "fast-model"));
    const auto s = store->get_session("codex:blog-1");
    // Two layers to check: the read must succeed, and the optional inside it must hold a session.
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((*s)->verdict_label, "smooth");
    EXPECT_EQ((*s)->verdict_source, "human");
    EXPECT_EQ((*s)->verdict_confidence, 1.0);
  }
  const json plant = farm_session("codex:blog-1");
  EXPECT_EQ(plant["verdict"], "smooth");
  EXPECT_EQ(plant["verdict_source"], "human");
  EXPECT_EQ(plant["ai_score"], nullptr);  // the farm shows the AI's note only on its own verdicts
  // The AI's opinion is kept as a score row of its own beside the human one, although it did not
  // change the session's verdict.
  EXPECT_EQ(score_rows("codex:blog-1", "local_llm"), 1);
  EXPECT_EQ(score_rows("codex:blog-1", "local_human"), 1);

  // The user may change their mind; the AI may not.
  r = engine->post("/api/session/verdict", R"(["codex:blog-1","failed"])");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["verdict_label"], "failed");
  EXPECT_EQ(farm_session("codex:blog-1")["verdict"], "failed");
}

TEST_F(TaskWrites, BoardSettingsRoundTripHostileValues) {
  // Holds JSON escapes as plain text, such as a backslash followed by u0000, because it is pasted
  // unescaped into the request body below. It mixes SQL, markup, a NUL, quotes, an emoji, a
  // text-direction mark and 2000 letters.
  const std::string hostile = std::string("'; DROP TABLE task_settings; --\\u0000<script>alert(1)</script>\\\"\\\\ ") +
                              "🐛 \\u202e" + std::string(2000, 'z');
  // Decodes the same text once, to get the value that the engine should store and return.
  const std::string ack = json::parse("\"" + hostile + "\"").get<std::string>();
  // Makes sure that the decoded value really contains a NUL character. If the escape were lost,
  // the round trip would no longer test for text cut off there.
  ASSERT_NE(ack.find('\0'), std::string::npos);
  auto r = engine->post("/api/board/task", R"({"task_id":"ai-card:shop","posture":"stuck","ack_sig":")" + hostile + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  // Fields never given come back as empty strings, not null. The timestamp is the frozen NOW, so
  // the same expectation serves each later save.
  json want = {{"task_id", "ai-card:shop"}, {"stage", ""},       {"posture", "stuck"},
               {"energy", ""},              {"ack_sig", ack},   {"updated_at_ms", NOW}};
  EXPECT_EQ(json::parse(r.body), want);
  // Comparing parsed documents ignores key order, so the start of the raw text is checked
  // separately.
  EXPECT_TRUE(r.body.starts_with(R"({"task_id":"ai-card:shop","stage":"","posture":"stuck","energy":"",)"));
  EXPECT_EQ(board_settings(), want);

  struct Case {
    std::string body;
    std::string error;
  };
  // Values must match exactly: "Stuck" fails on its capital and "fridge " on its trailing space. A
  // valid stage beside a wrong energy must not be saved either, as the comparison after the loop
  // shows.
  const Case refused[] = {
      {R"({"task_id":"ai-card:shop","stage":"'; DROP TABLE task_settings; --"})",
       "stage 不认识：'; DROP TABLE task_settings; --"},
      {R"({"task_id":"ai-card:shop","posture":"Stuck"})", "posture 不认识：Stuck"},
      {R"({"task_id":"ai-card:shop","stage":"done","energy":"fridge "})", "energy 不认识：fridge "},
      {R"({"task_id":"ai-card:shop","stage":"later","energy":"x"})", "stage 不认识：later"},  // stage first
      {R"({"task_id":" \u3000 ","stage":"done"})", "缺少 task_id"},
      {R"({"stage":"done"})", "请求 JSON 格式无效"},
      {R"({"task_id":1})", "请求 JSON 格式无效"},
      {R"({"task_id":"ai-card:shop","energy":["main"]})", "请求 JSON 格式无效"},
      {R"(["ai-card:shop"])", "请求 JSON 格式无效"},  // the array form needs all five
      {"{", "请求 JSON 格式无效"},
  };
  for (const auto& c : refused) {
    r = engine->post("/api/board/task", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(error_of(r), c.error) << c.body;
  }
  EXPECT_EQ(board_settings(), want);  // nothing written, the table intact

  // Only the task id: the settings as they are. Null is "not given" too.
  r = engine->post("/api/board/task", R"({"task_id":"ai-card:shop","stage":null,"extra":"skipped"})");
  EXPECT_EQ(json::parse(r.body), want);
  // Null leaves a field alone and an empty string clears it. The positions are id, stage, posture,
  // energy and signature, so only the posture changes here.
  r = engine->post("/api/board/task", R"(["ai-card:shop",null,"",null,null])");  // clears the posture
  want["posture"] = "";
  EXPECT_EQ(json::parse(r.body), want);
  // The posture is not named, so it stays empty from the step before, while the empty signature
  // wipes the long text.
  r = engine->post("/api/board/task", R"({"task_id":"ai-card:shop","stage":"done","energy":"fridge","ack_sig":""})");
  want["stage"] = "done";
  want["energy"] = "fridge";
  want["ack_sig"] = "";
  EXPECT_EQ(json::parse(r.body), want);
  EXPECT_EQ(board_settings(), want);
  // Any task id is the user's to name; it is bound, never spliced.
  r = engine->post("/api/board/task", R"({"task_id":"x' OR '1'='1","energy":"side"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["task_id"], "x' OR '1'='1");
  // The odd id was saved as an id of its own. Had its quotes taken effect in the SQL, the shop
  // card's settings could have changed too.
  EXPECT_EQ(board_settings(), want);
}

}  // namespace

namespace {

// The keys of `v` in their order.
std::vector<std::string> keys_of(const ordered_json& v) {
  // Meant for objects read as ordered_json, where iteration follows the order of the text.
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

// `declared` in order, without the keys marked optional ("?") that `v` leaves out.
void expect_keys(const ordered_json& v, std::vector<std::string> declared, const std::string& what) {
  // Returns from this helper only, so the remaining routes in the calling test are still checked.
  ASSERT_TRUE(v.is_object()) << what;
  std::vector<std::string> want;
  for (auto& k : declared) {
    // A declared {"a", "b?"} expects just "a" when b is absent, and "a", "b" when it is present.
    // The mark is cut off before the lookup because the JSON key does not carry it.
    if (k.ends_with('?')) {
      k.pop_back();
      if (!v.contains(k)) continue;
    }
    want.push_back(k);
  }
  // Equality of the whole list catches an undeclared key as well as a missing or misplaced one.
  EXPECT_EQ(keys_of(v), want) << what;
}

// Kept in the order the task report uses. The task listing has the same keys in ascending order,
// so its check passes this list through sorted first.
const std::vector<std::string> TASK_SUMMARY_KEYS = {
    "task_id", "task_name", "folder_path", "is_folderless", "role_id", "role_title", "window_days", "task_summary",
    "latest_deliverable", "key_artifacts", "interactive_count", "excluded_non_interactive_count", "subtask_count",
    "high_value_subtasks", "smooth_count", "recovered_count", "failed_count", "unknown_count", "judged_count",
    "success_rate_pct?", "success_ci_low_pct?", "success_ci_high_pct?", "prev_window_delta_pct?", "turns_median",
    "turns_p90", "total_turns", "total_queued", "active_secs_median", "active_secs_p90", "active_secs_total",
    "output_tokens_median", "output_tokens_p90", "output_tokens_total", "input_tokens_total", "cache_tokens_total",
    "token_source", "total_errors", "total_agent_errors", "total_tool_errors", "total_corrections",
    "total_interrupts", "agent_mix", "latest_ts_ms", "is_ai_card", "card_status", "source_folders", "card_provider"};

std::vector<std::string> sorted(std::vector<std::string> keys) {
  // Compares the names without their optional mark, as they appear in the JSON. The lambda takes
  // copies because it cuts them.
  std::sort(keys.begin(), keys.end(), [](std::string a, std::string b) {
    if (a.ends_with('?')) a.pop_back();
    if (b.ends_with('?')) b.pop_back();
    return a < b;
  });
  return keys;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  // Merges into an existing folder and overwrites files of the same name, so the agents' trees can
  // share one home.
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// A store ingested from the agents' own transcripts in testdata: every read
// route answers 200 with its record's members in their order.
TEST(TaskRoutesOnTestdata, EveryGetAnswersItsShape) {
  // Checked here because this test uses no fixture class whose SetUp would do it.
  ASSERT_FALSE(faketime_library().empty()) << "libfaketime is missing: run scripts/bootstrap";
  TempDir home;
  const fs::path agents = fs::path(QM_TESTDATA) / "agents";
  // The transcripts are copied under the home that the engine is started with, which leaves the
  // test data itself untouched.
  copy_tree(agents / "claude-code/home/.claude", home.path / ".claude");
  copy_tree(agents / "codex/home/.codex", home.path / ".codex");
  copy_tree(agents / "opencode/home/.local", home.path / ".local");
  const fs::path db = home.path / "data" / "engine.sqlite3";
  EngineProcess proc(home.path, {"--port", "0", "--db", db.string()}, frozen_env());
  ASSERT_TRUE(proc.first_line());
  const std::string token = read_file(home.path / "data" / "live.token");
  // On any other status it records a failure and returns an empty object, so the key checks that
  // follow fail with the route's name instead of a parse exception.
  auto get = [&](const std::string& target) {
    const auto r = request(proc.port, "GET", target, {{"x-quillmere-token", token}});
    EXPECT_EQ(r.status, 200) << target << " " << r.body.substr(0, 300);
    return r.status == 200 ? ordered_json::parse(r.body) : ordered_json::object();
  };
  // Fills the store from the copied transcripts. The read routes below would have no sessions to
  // show before this has answered.
  const auto ingest = request(proc.port, "POST", "/api/ingest", {{"x-quillmere-token", token}});
  ASSERT_EQ(ingest.status, 200) << ingest.body;
  const auto overview = get("/api/overview");
  EXPECT_GE(overview["total_sessions"].get<int64_t>(), 20) << overview.dump();
  expect_keys(overview,
              {"total_sessions", "recent_30d_sessions", "high_value_sessions", "candidate_sessions", "noise_sessions",
               "total_events_core", "total_playbooks", "pending_review_playbooks", "confirmed_playbooks",
               "proven_playbooks", "shadow_hits_total", "db_size_bytes", "agent_counts", "workstreams"},
              "overview");

  const auto tasks = get("/api/tasks");
  expect_keys(tasks, {"ai_cards_count", "ai_cards_provider", "ai_cards_updated_at_ms", "mode", "tasks", "window_days"},
              "tasks");
  // Stops the test on an empty list, because the next request takes its id from the first row.
  ASSERT_FALSE(tasks["tasks"].empty());
  for (const auto& t : tasks["tasks"]) expect_keys(t, sorted(TASK_SUMMARY_KEYS), "tasks row");

  // Takes an id that the listing itself gave, so the report route must accept what the listing
  // hands out.
  const auto report = get("/api/task?id=" + tasks["tasks"][0]["task_id"].get<std::string>());
  expect_keys(report,
              {"window_days", "summary", "feature_comparisons", "representative_sessions", "subtasks",
               "cached_review?", "review_input_hash", "contrast_pair?"},
              "task");
  expect_keys(report["summary"], TASK_SUMMARY_KEYS, "task summary");

  const auto board = get("/api/board");
  expect_keys(board,
              {"now_ms", "today", "days", "organized_at_ms", "organized_by", "you_week_min", "loose_sessions",
               "loose_week_min", "tasks"},
              "board");
  // Follows from the frozen clock and the zone, not from the dates inside the transcripts.
  EXPECT_EQ(board["today"], "2026-12-22");

  const auto farm = get("/api/farm");
  expect_keys(farm, {"places", "now_ms", "since_ms", "sessions", "tasks", "harvested_at_ms"}, "farm");
  ASSERT_FALSE(farm["sessions"].empty());
  for (const auto& s : farm["sessions"])
    expect_keys(s,
                {"session_id", "agent_id", "ended_at_ms", "active_secs", "turns", "queued", "interrupts", "corrections",
                 "tokens", "goal", "deliverable", "folder_id", "folder_name", "task_id", "verdict", "verdict_source",
                 "verdict_reason", "ai_score", "ai_quote", "ai_event"},
                "farm session");

  // The farm's correction count of a session and the corrections its trace
  // marks are one reading ("Never mind the benchmark…" gives up on the work).
  const std::string abandoned = "claude:7ef6e166-c430-4a04-837d-f88108a23ba7";
  // Starts at -1 so that a session missing from the farm is told apart from one with no
  // corrections.
  int64_t farm_corrections = -1;
  for (const auto& s : farm["sessions"])
    if (s["session_id"] == abandoned) farm_corrections = s["corrections"].get<int64_t>();
  EXPECT_EQ(farm_corrections, 1);
  int64_t marked = 0;
  const auto trace = get("/api/session/zivid?id=" + abandoned);
  ASSERT_TRUE(trace.contains("zivid")) << trace.dump().substr(0, 300);
  // Turns without an ask are skipped before their kind is read. Each match adds 1, since the
  // condition counts as a number.
  for (const auto& t : trace["zivid"]["turns"])
    marked += !t["ask"].is_null() && t["ask"]["kind"] == "correction";
  // Ties the two routes together: a change in how corrections are recognised has to reach both the
  // farm's count and the trace.
  EXPECT_EQ(marked, farm_corrections);

  const auto atlas = get("/api/home");
  expect_keys(atlas, {"brief", "roles", "taxonomy_source", "wiki_dir"}, "home");
  EXPECT_GT(atlas["brief"]["total_sessions"].get<int64_t>(), 0);

  const auto today = get("/api/today?window=7");
  expect_keys(today,
              {"window_days", "pending_review_count", "pending_cards", "weekly_harvest", "detected_agents",
               "noise_funnel", "focus_areas", "baseline_checkup", "ai_task_cards", "learned_memories",
               "folder_traces_detailed", "auto_only_folders", "overview_updated_at_ms", "refresh_interval_mins",
               "refresh", "ai", "presence", "featured_contrast", "archived_cards_count"},
              "today");
  expect_keys(today["presence"],
              {"window_days", "start_ms", "end_ms", "tz", "window_start_label", "window_end_label", "you_hours",
               "ai_hours", "concurrency_avg", "concurrency_max", "interactive_sessions", "by_agent", "typed_msgs",
               "queued_msgs", "total_msgs", "recent_30m_sessions", "daily_bars", "auto_breakdown", "brief_ai",
               "first3", "facts", "notes"},
              "presence");
  EXPECT_GT(today["presence"]["interactive_sessions"].get<uint64_t>(), 0u);
  expect_keys(today["refresh"],
              {"numbers_at_ms", "prev_numbers_at_ms?", "interval_mins", "last_error?", "since_prev_sessions",
               "since_prev_memory_updates"},
              "refresh");
  expect_keys(today["ai"], {"auto", "provider?", "daily_cap", "paused_reason?"}, "ai");
  // Each vital of each agent card is checked, so a key left out for just one agent also fails.
  for (const auto& card : today["baseline_checkup"]["agent_cards"])
    for (const auto& v : card["vitals"])
      expect_keys(v,
                  {"key", "label", "subtitle", "unit", "decimals", "value", "band_min", "band_max", "flag",
                   "worse_when", "source?", "band_text"},
                  "vital");

  const auto review = get("/api/today/review");
  expect_keys(review, {"contrast"}, "today review");
  // This store may or may not offer a pair, and both are valid. The keys are checked only when
  // there is one, and they come in ascending order like the rest of that answer.
  if (!review["contrast"].is_null())
    expect_keys(review["contrast"], {"analysis", "bad", "caveat", "good", "headline", "subtitle"}, "contrast");
}

}  // namespace
