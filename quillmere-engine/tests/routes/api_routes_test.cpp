// End-to-end: the API route table and the read routes, over loopback HTTP
// against the real engine on port 0 and a small fixture database.
#include <sqlite3.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core_store/db/store.hpp"
#include "engine_process.hpp"

namespace fs = std::filesystem;
namespace ct = core_model::types;
using namespace engine_test;
using nlohmann::json;
using testing::HasSubstr;

namespace {

// Both bodies are compared byte for byte, so a change of wording or spacing in the engine's answer
// fails the tests that use them.
const std::string TOKEN_REFUSED = "{\"error\":\"缺少或无效的本机访问令牌。\"}";
const std::string NOT_FOUND = "{\"error\":\"未找到该路由\"}";

// A path listed here or in POST_PATHS is checked for token refusal only; what the route answers is
// tested further down.
const std::vector<std::string> GET_PATHS = {
    "/api/health",        "/api/farm",         "/api/home",          "/api/task",          "/api/today",
    "/api/board",         "/api/tasks",        "/api/mere",          "/api/session",       "/api/settings",
    "/api/overview",      "/api/workshop",     "/api/providers",     "/api/event/raw",     "/api/playbooks",
    "/api/memory/dream",  "/api/today/review", "/api/review/daily",  "/api/session/strip", "/api/session/zivid",
    "/api/live/messages", "/api/live/sessions", "/api/memory/overview", "/api/fieldguide/atlas"};
const std::vector<std::string> POST_PATHS = {
    "/api/ingest",          "/api/recall",           "/api/redact",             "/api/catchup",
    "/api/settings",        "/api/live/ack",         "/api/board/task",         "/api/farm/judge",
    "/api/live/event",      "/api/live/coach",       "/api/review/run",         "/api/wiki/export",
    "/api/farm/arrange",    "/api/memory/dream",     "/api/deploy/apply",       "/api/live/suggest",
    "/api/deploy/revert",   "/api/providers/test",   "/api/tasks/organize",     "/api/playbooks/save",
    "/api/skills/package",  "/api/skills/install",   "/api/deploy/preview",     "/api/session/verdict",
    "/api/playbooks/scope", "/api/review/settings",  "/api/review/simulate",    "/api/providers/status",
    "/api/playbooks/review", "/api/memory/dream/auto", "/api/providers/redetect", "/api/memory/dream/export",
    "/api/live/event/workbuddy", "/api/review/cases/x/reveal", "/api/review/cases/x/decision"};

// The routes whose subsystems are not in the engine yet.
const std::vector<std::string> GET_NOT_BUILT = {};
const std::vector<std::string> POST_NOT_BUILT = {};

// The raw log line behind the fixture's second event.
const std::string RAW_LINE = R"({"type":"assistant","text":"ran the migration"})";

// Only the id and the goal differ between rows. Times, counts and verdict are the same, so a
// recall result cannot depend on them.
ct::SessionRecord session_row(const std::string& id, std::string goal) {
  ct::SessionRecord s;
  s.session_id = id;
  s.agent_id = "codex";
  s.source_path = "/logs/" + id + ".jsonl";
  s.directory = "/work/app";
  s.started_at_ms = 1000;
  s.ended_at_ms = 5000;
  s.event_count = 3;
  s.turn_count = 1;
  s.updated_at_ms = 6000;
  s.session_kind = "interactive";
  s.token_source = "none";
  s.verdict_label = "smooth";
  s.clean_goal = std::move(goal);
  return s;
}

// Events belong to "s-fix" and get their time from seq: seq 2 gives 1000 + 2 * 1000 = 3000, the
// ts_ms that SessionPagesItsEvents expects for e2.
ct::EventCore event_row(const std::string& id, std::string order, int64_t seq, ct::EventKind kind,
                        std::string summary) {
  ct::EventCore e;
  e.event_id = id;
  e.session_id = "s-fix";
  e.agent_id = "codex";
  e.dotted_order = std::move(order);
  e.seq = seq;
  e.ts_ms = 1000 + seq * 1000;
  e.kind = kind;
  e.short_summary = std::move(summary);
  return e;
}

ct::PlaybookCard card(const std::string& id, ct::CardStatus status, ct::PlaybookBody body) {
  ct::PlaybookCard c;
  c.card_id = id;
  c.status = status;
  c.body = std::move(body);
  // The hash is taken from c.body because the parameter has already been moved from; hashing body
  // here would read an unspecified value.
  c.content_hash = c.body.content_hash();
  c.evidence_count = 1;
  c.created_at_ms = 10;
  c.updated_at_ms = 10;
  return c;
}

// The fixture store: one session "s-fix" with three events (the second with
// a raw line on disk, the third whose source file is gone), two lesson cards
// and sessions on their subject among unrelated ones.
void seed(const fs::path& db, const fs::path& logs) {
  fs::create_directories(logs);
  const fs::path log = logs / "s-fix.jsonl";
  // The stream is a temporary, so the log is flushed and closed at the end of this statement,
  // before the engine can read it.
  std::ofstream(log) << "{\"type\":\"user\"}\n" << RAW_LINE << "\n";
  auto store = core_store::Store::open(db);
  ASSERT_TRUE(store) << store.error().message();
  std::vector<ct::EventCore> events = {
      event_row("e1", "0001", 1, ct::EventKind::user, "fix the migration lock"),
      event_row("e2", "0001.0001", 2, ct::EventKind::assistant, "ran the migration"),
      event_row("e3", "0002", 3, ct::EventKind::tool_call, "cat db.log"),
  };
  // The raw line starts at byte 16: {"type":"user"} takes 15 bytes and its newline one more. The
  // length leaves out the closing newline, so the raw route returns RAW_LINE exactly. Changing the
  // first log line means changing this offset.
  events[1].pointer = {log.string(), 16, static_cast<uint32_t>(RAW_LINE.size()), std::nullopt};
  // This file is never created, which gives RawEventAndItsFailures an event that is stored but
  // whose raw text cannot be read.
  events[2].pointer = {(logs / "gone.jsonl").string(), 0, 10, std::nullopt};
  std::vector<ct::SessionRecord> sessions = {session_row("s-fix", "fix sqlite migration lock timeout")};
  sessions.push_back(session_row("s-wal", "sqlite migration lock again after busy_timeout deploy"));
  // With these the store holds 32 sessions, of which two mention the migration lock.
  for (int i = 0; i < 30; ++i) sessions.push_back(session_row("s-filler-" + std::to_string(i), "weekly chores"));
  // Sessions and events are stored before the cards, because the evidence of the first card points
  // at s-fix and e2.
  ASSERT_TRUE(store->upsert_ingest_batch({}, sessions, events, {}));
  const ct::PlaybookCard wal = card("wal", ct::CardStatus::confirmed,
                                    {"SQLite migration lock timeout", "migration script blocks on database lock",
                                     "enable WAL and busy_timeout before migration", "long transactions", ""});
  // The confirmed card carries one quote from e2, which PlaybooksListCardsWithEvidence reads back.
  ASSERT_TRUE(store->upsert_playbook_scoped(wal, "", {{"wal", "s-fix", "e2", 2, "set busy_timeout"}}));
  // The candidate shares the subject words of the confirmed card, so both match the recall query
  // and only their status tells them apart.
  const ct::PlaybookCard cand = card("wal-cand", ct::CardStatus::candidate,
                                     {"SQLite migration retry", "migration fails with database lock",
                                      "retry the migration after busy_timeout", "ignoring lock errors", ""});
  ASSERT_TRUE(store->upsert_playbook_scoped(cand, "", {}));
}

// Owns a temporary home, the engine process running in it and the token for its requests. The
// database is seeded before the process starts, and seed() has let go of its store by then, so the
// engine opens a complete file.
struct Api {
  Api() {
    fs::create_directories(dir());
    seed(db(), home.path / "logs");
    // Port 0 lets the system pick a free port, so parallel runs do not collide; requests must
    // therefore take the number from proc->port.
    proc.emplace(home.path, std::vector<std::string>{"--port", "0", "--db", db().string()});
    line = proc->first_line();
    // The token is read only once the engine has printed its first line. If that line never comes,
    // token stays empty and SetUp fails the test.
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
  json get_json(const std::string& target) const { return json::parse(get(target).body); }
  // Counts logged outcomes through a separate read-only connection while the engine is running,
  // since no route used here exposes them. count(*) yields one row even for an empty match, so -1
  // can only mean that opening, preparing or stepping failed, and it never passes for a zero.
  int64_t outcome_rows(const std::string& mode) const {
    sqlite3* c = nullptr;
    sqlite3_open_v2(db().c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(c, "SELECT count(*) FROM recall_outcomes WHERE mode = ?1", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, mode.c_str(), -1, SQLITE_TRANSIENT);
    int64_t n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(c);
    return n;
  }

  // Members are destroyed in reverse order, so the process object goes before the directory it
  // works in.
  TempDir home;
  std::optional<EngineProcess> proc;
  std::optional<std::string> line;
  std::string token;
};

// One engine and one database serve the whole suite, so what a test writes stays for the tests
// after it. RecallLogsTheHitsOfEachMode expects to start with no logged outcomes, so another test
// here must not send a recall with a logging mode, and a test that needs certain settings has to
// store them itself.
class ApiRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { api = new Api(); }
  static void TearDownTestSuite() {
    delete api;
    api = nullptr;
  }
  // A fatal failure in SetUp skips the test body, so a dead engine is reported by this message and
  // not by a string of connection errors.
  void SetUp() override { ASSERT_TRUE(api->line) << "engine did not start"; }
  static Api* api;
};
Api* ApiRoutes::api = nullptr;

// Parsing runs with exceptions off, so a body that is not JSON gives a discarded value and falls
// through to the raw text. A failed comparison then prints what the engine really sent.
std::string error_of(const HttpReply& r) {
  auto doc = json::parse(r.body, nullptr, false);
  return doc.is_object() && doc.contains("error") ? doc["error"].get<std::string>() : r.body;
}

TEST_F(ApiRoutes, HealthAnswersItsThreeMembers) {
  // The query string plays no part in finding the route, and the members are expected in ascending
  // key order.
  const auto r = api->get("/api/health?x=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"review_policy":"fg-v5-decision","service":"quillmere-engine/api-v2"})");
}

// GET requests carry no token and POST requests a wrong one; both must get the same answer. Paths
// that need an id are sent without it and still answer 403, so the token is checked before the
// parameters.
TEST_F(ApiRoutes, EveryRouteOfTheTableNeedsTheToken) {
  for (const auto& p : GET_PATHS) {
    const auto r = request(api->port(), "GET", p);
    EXPECT_EQ(r.status, 403) << p;
    EXPECT_EQ(r.body, TOKEN_REFUSED) << p;
  }
  for (const auto& p : POST_PATHS) {
    const auto r = request(api->port(), "POST", p, {{"x-quillmere-token", "wrong"}}, "{}");
    EXPECT_EQ(r.status, 403) << p;
    EXPECT_EQ(r.body, TOKEN_REFUSED) << p;
  }
}

TEST_F(ApiRoutes, UnknownPathsAndMethodsAreNotFound) {
  // The right token is sent so that a 404 cannot be hidden behind the 403 for a missing one.
  const std::map<std::string, std::string> auth{{"x-quillmere-token", api->token}};
  // Matching is exact: a trailing slash, capitals, a doubled slash or a lower-case method all
  // miss, and so does a known path under the wrong method. A wrong method answers 404 here, not
  // 405.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET", "/api/health/"},        {"GET", "/API/HEALTH"},          {"GET", "//api/health"},
      {"POST", "/api/health"},        {"HEAD", "/api/health"},         {"OPTIONS", "/api/settings"},
      {"get", "/api/health"},         {"DELETE", "/api/settings"},     {"POST", "/api/live/stream"},
      {"POST", "/api/review/cases/reveal"}, {"GET", "/api/review/cases/x/reveal"}, {"PUT", "/api/recall"}};
  for (const auto& [method, path] : cases) {
    const auto r = request(api->port(), method, path, auth, method == "HEAD" ? "" : "{}");
    EXPECT_EQ(r.status, 404) << method << " " << path;
    // A HEAD response has no body by the rules of HTTP, so only its status can be compared.
    if (method != "HEAD") {
      EXPECT_EQ(r.body, NOT_FOUND) << method << " " << path;
    }
  }
}

TEST_F(ApiRoutes, RoutesNotBuiltYetAnswer501WithTheirPath) {
  for (const auto& p : GET_NOT_BUILT) {
    const auto r = api->get(p);
    EXPECT_EQ(r.status, 501) << p;
    EXPECT_THAT(error_of(r), HasSubstr(p)) << p;
  }
  for (const auto& p : POST_NOT_BUILT) {
    const auto r = api->post(p, "{}");
    EXPECT_EQ(r.status, 501) << p;
    EXPECT_THAT(error_of(r), HasSubstr(p)) << p;
  }
  // The read-key routes still refuse first.
  for (const std::string p : {"/api/workshop", "/api/live/messages"}) {
    // The ordinary token is valid here and still not enough: the message differs from
    // TOKEN_REFUSED, which shows that a second check has turned the request down.
    const auto r = api->get(p);
    EXPECT_EQ(r.status, 403) << p;
    EXPECT_EQ(error_of(r), "请在主窗口查看会话");
  }
}

TEST_F(ApiRoutes, SettingsReadWriteAndTheirRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The limit applies to the ui value alone. {"a":""} is 8 bytes, so 4088 letters make exactly
  // 4096 and 4089 make 4097, the first size refused.
  const std::string ui4096 = "{\"ui\":{\"a\":\"" + std::string(4096 - 8, 'x') + "\"}}";
  const std::string ui4097 = "{\"ui\":{\"a\":\"" + std::string(4097 - 8, 'x') + "\"}}";
  // Three groups of refusals: bodies that do not parse or have a wrong type, such as "true" in
  // quotes for confirm_ai; a provider that is unknown or lacks a true confirm_ai; and bodies with
  // nothing to save, where a null ui counts as absent.
  const Case refused[] = {
      {"", 400, "请求 JSON 格式无效"},
      {"{\"ai_provider\": 5}", 400, "请求 JSON 格式无效"},
      {"{\"confirm_ai\": \"true\", \"ai_provider\": \"codex\"}", 400, "请求 JSON 格式无效"},
      {"{} x", 400, "请求 JSON 格式无效"},
      {"{\"ui\": [1]}", 400, "请求 JSON 格式无效"},
      {"{\"ai_provider\": \"codex\"}", 400, "请确认选择的 AI 和联网授权"},
      {"{\"ai_provider\": \"claude\", \"confirm_ai\": false}", 400, "请确认选择的 AI 和联网授权"},
      {"{\"ai_provider\": \"nobody\", \"confirm_ai\": true}", 400, "请确认选择的 AI 和联网授权"},
      {"{}", 400, "没有要保存的设置"},
      {"{\"ui\": null}", 400, "没有要保存的设置"},
      {ui4097, 400, "界面状态太大"},
  };
  for (const auto& c : refused) {
    const auto r = api->post("/api/settings", c.body);
    // Cutting the body to 60 bytes keeps the 4 KB case from flooding the failure message.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(error_of(r), c.error) << c.body.substr(0, 60);
  }
  auto r = api->post("/api/settings", ui4096);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["ui"]["a"].get<std::string>().size(), 4088u);

  // The offline provider needs no confirm_ai and is stored under its full name, offline_heuristic.
  // The ui keys were sent as z, a and come back sorted.
  r = api->post("/api/settings", R"({"ai_provider":"offline","ui":{"z":1,"a":[true]}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ai_provider":"offline_heuristic","ui":{"a":[true],"z":1}})");
  EXPECT_EQ(api->get("/api/settings").body, r.body);
  // The array form in field order: ai_provider, confirm_ai, ui.
  EXPECT_EQ(api->post("/api/settings", R"([" Codex ",true])").status, 400);  // the optional ui must be there
  // The provider name is trimmed and its case ignored, so " Codex " becomes codex_cli. The null ui
  // leaves the stored one untouched, which is why the earlier a and z are still in the answer.
  r = api->post("/api/settings", R"([" Codex ",true,null])");
  EXPECT_EQ(r.body, R"({"ai_provider":"codex_cli","ui":{"a":[true],"z":1}})");
}

// The three AI streams pass the gate against the stored confirmation.
TEST_F(ApiRoutes, StreamsPassOnlyTheConfirmedProvider) {
  // Stores the confirmation itself, so the outcome does not depend on which settings an earlier
  // test left behind.
  ASSERT_EQ(api->post("/api/settings", R"({"ai_provider":"codex","confirm_ai":true})").status, 200);
  struct Case {
    std::string target;
    std::string error;
  };
  // claude and gemini_api are known but not the confirmed provider, while nobody is not known at
  // all; the two situations have different messages.
  const Case cases[] = {
      {"/api/tasks/organize/stream?provider=claude", "请先在设置中确认启用这个 AI。"},
      {"/api/roles/discover/stream?provider=nobody", "不认识这个 AI"},
      {"/api/task/review/stream?id=t1&provider=gemini_api", "请先在设置中确认启用这个 AI。"},
  };
  for (const auto& c : cases) {
    const auto r = api->get(c.target);
    // A refused stream still answers 200, and the refusal travels as an error_msg event. A client
    // that looks only at the status would miss it.
    EXPECT_EQ(r.status, 200) << c.target;
    const json data = {{"error", c.error}};
    EXPECT_THAT(r.body, HasSubstr("event: error_msg\ndata: " + data.dump() + "\n\n")) << c.target;
  }
  // A passed gate runs the organiser (its name read leniently) and role
  // discovery (offline when no provider is named).
  const auto organised = api->get("/api/tasks/organize/stream?provider=CODEX_CLI");
  // The newline before "event: done" means that other output came first, so the run did more than
  // close the stream.
  EXPECT_THAT(organised.body, HasSubstr("\nevent: done\n"));
  const auto roles = api->get("/api/roles/discover/stream");
  EXPECT_THAT(roles.body, testing::StartsWith("event: stage\ndata: {\"elapsed_ms\":"));
  EXPECT_THAT(roles.body, HasSubstr("\"label\":\"调用 本机目录聚类 归纳工作主题\",\"step\":2,\"total\":3}"));
}

TEST_F(ApiRoutes, ProviderRoutesRefuseWithoutNetworkConsent) {
  struct Case {
    std::string path, body;
    int status;
    std::string answer;  // error text, or the whole body for 200
  };
  // The cases pin the order of the checks. Redetect looks for consent only, so even "nope" gets
  // 403 and not a JSON error. Status with a known tool but no consent gets 403, whereas a missing
  // tool gets 400. Test turns down the offline provider before it asks for consent, and treats an
  // unknown name the same way.
  const Case cases[] = {
      {"/api/providers/redetect", "{}", 403, "请先确认联网检查"},
      {"/api/providers/redetect", R"({"confirm_network":"true"})", 403, "请先确认联网检查"},
      {"/api/providers/redetect", "nope", 403, "请先确认联网检查"},
      {"/api/providers/status", "[]", 400, "请选择要检查的工具"},
      {"/api/providers/status", R"({"provider":"codex"})", 403, "请先确认联网检查"},
      {"/api/providers/status", R"({"provider":"nobody","confirm_network":true})", 400, "请选择要检查的工具"},
      {"/api/providers/status", R"({"provider":"claude","confirm_network":true})", 200, R"({"check":null})"},
      {"/api/providers/status", R"({"provider":"offline","confirm_network":true})", 200, R"({"check":null})"},
      {"/api/providers/test", "{", 400, "请求 JSON 格式无效"},
      {"/api/providers/test", R"({"provider":"offline"})", 400, "离线规则不调用 AI，不用试"},
      {"/api/providers/test", R"({"provider":"nobody","confirm_network":true})", 400, "离线规则不调用 AI，不用试"},
      {"/api/providers/test", R"({"provider":"codex"})", 403, "请先确认联网测试"},
  };
  for (const auto& c : cases) {
    const auto r = api->post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    // A 200 answer has no error text, so its whole body is compared instead.
    EXPECT_EQ(c.status == 200 ? r.body : error_of(r), c.answer) << c.path << " " << c.body;
  }
}

TEST_F(ApiRoutes, SessionPagesItsEvents) {
  const json doc = api->get_json("/api/session?id=s-fix");
  EXPECT_EQ(doc["session"]["session_id"], "s-fix");
  EXPECT_EQ(doc["session"]["clean_goal"], "fix sqlite migration lock timeout");
  std::vector<std::string> ids;
  for (const auto& e : doc["events"]) ids.push_back(e["event_id"]);
  // The order follows dotted_order: "0001", then its child "0001.0001", then "0002".
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e2", "e3"}));
  // Hand-checked golden of one event in the document form (keys sorted).
  const json e2 = doc["events"][1];
  EXPECT_EQ(e2["dotted_order"], "0001.0001");
  EXPECT_EQ(e2["kind"], "assistant");
  EXPECT_EQ(e2["seq"], 2);
  EXPECT_EQ(e2["ts_ms"], 3000);
  EXPECT_EQ(e2["short_summary"], "ran the migration");

  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // Prefix characters are taken literally: "_" and "%" (sent as %25) would match as SQL LIKE
  // wildcards but find nothing here. %2B2 decodes to "+2" and reads as 2. A limit that is zero,
  // negative, not a number or too large falls back to one that shows all three events. An offset
  // of 9223372036854775808, one past the signed 64-bit range, gives an empty page and does not
  // wrap to a negative one.
  const Case pages[] = {
      {"&prefix=0001", {"e1", "e2"}},  {"&prefix=0001.", {"e2"}}, {"&prefix=", {"e1", "e2", "e3"}},
      {"&prefix=000_", {}},            {"&prefix=%25", {}},       {"&limit=1", {"e1"}},
      {"&limit=%2B2", {"e1", "e2"}},   {"&limit=abc", {"e1", "e2", "e3"}}, {"&limit=-5", {"e1", "e2", "e3"}},
      {"&limit=0", {"e1", "e2", "e3"}}, {"&offset=2", {"e3"}},     {"&offset=9", {}},
      {"&offset=9223372036854775808", {}}, {"&offset=18446744073709551615", {}},
      {"&limit=9223372036854775809", {"e1", "e2", "e3"}},
  };
  for (const auto& c : pages) {
    const json d = api->get_json("/api/session?id=s-fix" + c.query);
    std::vector<std::string> got;
    for (const auto& e : d["events"]) got.push_back(e["event_id"]);
    EXPECT_EQ(got, c.ids) << c.query;
    // The session is returned even when the page of events is empty.
    EXPECT_EQ(d["session"]["session_id"], "s-fix") << c.query;
  }
  // An unknown id is answered with a null session and no events, while leaving the parameter out
  // is an error.
  EXPECT_EQ(api->get("/api/session?id=nobody").body, R"({"events":[],"session":null})");
  const auto missing = api->get("/api/session");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(error_of(missing), "缺少 session id");
}

TEST_F(ApiRoutes, RawEventAndItsFailures) {
  auto r = api->get("/api/event/raw?id=e2");
  EXPECT_EQ(r.status, 200);
  // The raw text is cut from the log at the offset and length stored by seed(), so this also
  // checks that pointer.
  EXPECT_EQ(json::parse(r.body), (json{{"event_id", "e2"}, {"raw", RAW_LINE}}));
  r = api->get("/api/event/raw?id=e3");
  EXPECT_EQ(r.status, 404);  // its source file is gone
  r = api->get("/api/event/raw?id=nobody");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(error_of(r), "找不到该事件");
  r = api->get("/api/event/raw");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "缺少 event id");
}

TEST_F(ApiRoutes, TraceOfAFixtureSession) {
  const auto answer = api->get("/api/session/zivid?id=s-fix&focus=e2");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The generic document's form: compact, keys in ascending order.
  EXPECT_EQ(json::parse(answer.body).dump(), answer.body);
  json doc = json::parse(answer.body);
  EXPECT_EQ(doc["session"]["session_id"], "s-fix");
  EXPECT_EQ(doc["files"], json::array());
  ASSERT_TRUE(doc["zivid"].is_object());
  EXPECT_EQ(doc["zivid"]["dir"], "/work/app");
  EXPECT_FALSE(doc["zivid"]["focus_row"].is_null());
  // An unknown focus is not an error: the session is still traced, with focus_row set to null.
  doc = api->get_json("/api/session/zivid?id=s-fix&focus=nobody");
  EXPECT_TRUE(doc["zivid"]["focus_row"].is_null());
  // An empty id counts as a session that was not found, hence 404.
  const auto r = api->get("/api/session/zivid?id=");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(error_of(r), "找不到这个会话");
}

TEST_F(ApiRoutes, StripOfAFixtureSession) {
  const auto r = api->get("/api/session/strip?id=s-fix");
  ASSERT_EQ(r.status, 200) << r.body;
  // rfind with position 0 is a prefix test. session_id comes ahead of agent_id, so unlike the
  // trace answer this document is not sorted by key.
  EXPECT_EQ(r.body.rfind(R"({"strip":{"session_id":"s-fix",)", 0), 0u) << r.body;
  const json doc = json::parse(r.body);
  const json& strip = doc["strip"];
  EXPECT_EQ(strip["agent_id"], "codex");
  EXPECT_EQ(strip["quality_class"], "");  // only the contrast review names a side
  EXPECT_EQ(strip["quality_label"], "");
  // The strip has 120 bins even though the session holds only three events.
  EXPECT_EQ(strip["bin_count"], 120);
  EXPECT_EQ(strip["bins"].size(), 120u);
  // e1 is the one human message and e3 the one tool call; the assistant's e2 counts in neither.
  EXPECT_EQ(strip["human_msgs"], 1);
  EXPECT_EQ(strip["tool_calls"], 1);
  EXPECT_EQ(doc["files"], json::array());
  // An empty or unknown id answers 404, but a missing parameter answers 400, as checked below.
  for (const std::string bad : {"/api/session/strip?id=", "/api/session/strip?id=nobody"}) {
    const auto b = api->get(bad);
    EXPECT_EQ(b.status, 404) << bad;
    EXPECT_EQ(error_of(b), "找不到这个会话") << bad;
  }
  const auto missing = api->get("/api/session/strip");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(error_of(missing), "缺少 session id");
}

TEST_F(ApiRoutes, MemoryOverviewAnswersItsKeysAndDeployment) {
  auto r = api->get("/api/memory/overview?window=7");
  ASSERT_EQ(r.status, 200) << r.body;
  // ordered_json keeps the keys in the order they were sent; plain json would sort them and the
  // comparison of key order would mean nothing.
  auto doc = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"window_days", "funnel", "week_stats", "top_corrections", "best_task_type",
                                            "riskiest_task_type", "agent_performance", "profile", "deployment",
                                            "cards"}));
  EXPECT_EQ(doc["window_days"], 7);
  // The engine runs with the temporary home, so the user's file is looked for there. It does not
  // exist, hence installed is false.
  EXPECT_EQ(doc["deployment"]["claude_md_path"], (api->home.path / ".claude" / "CLAUDE.md").string());
  EXPECT_EQ(doc["deployment"]["claude_md_installed"], false);
  EXPECT_EQ(doc["deployment"]["hook_mode"], "off");

  // A project folder with the managed block is inspected instead of HOME.
  const fs::path project = api->home.path / "project";
  fs::create_directories(project);
  // The start and end markers are what make claude_md_installed true below; the file's mere
  // presence is not what is being tested.
  std::ofstream(project / "CLAUDE.md") << "# notes\n<!-- trace:managed:start -->\nx\n<!-- trace:managed:end -->\n";
  doc = nlohmann::ordered_json::parse(api->get("/api/memory/overview?project_dir=" + project.string()).body);
  // Without a window parameter the overview covers 30 days.
  EXPECT_EQ(doc["window_days"], 30);
  EXPECT_EQ(doc["deployment"]["claude_md_path"], (project / "CLAUDE.md").string());
  EXPECT_EQ(doc["deployment"]["claude_md_installed"], true);
  // A project folder that does not resolve falls back to the user's files.
  doc = nlohmann::ordered_json::parse(api->get("/api/memory/overview?project_dir=relative/x").body);
  EXPECT_EQ(doc["deployment"]["claude_md_path"], (api->home.path / ".claude" / "CLAUDE.md").string());
}

// Checks the reported counts against one another and against the files on disk. The number of
// roles is not fixed by the fixture, so it is tested only through the sum.
TEST_F(ApiRoutes, WikiExportWritesBesideTheDatabase) {
  const fs::path wiki = api->dir() / "wiki";
  const auto r = api->post("/api/wiki/export", "ignored, not JSON");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto doc = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"wiki_dir", "files_written", "roles_written", "playbooks_written"}));
  EXPECT_EQ(doc["wiki_dir"], wiki.string());
  // Both seeded cards are exported, the candidate as well as the confirmed one.
  EXPECT_EQ(doc["playbooks_written"], 2);
  // The extra 1 is INDEX.md; the rest is one page for each role and card.
  EXPECT_EQ(doc["files_written"].get<uint64_t>(),
            1 + doc["roles_written"].get<uint64_t>() + doc["playbooks_written"].get<uint64_t>());
  EXPECT_TRUE(fs::is_regular_file(wiki / "INDEX.md"));
  uint64_t pages = 0;
  // The directory itself is walked, so a page written but not counted, or counted but not written,
  // makes the totals differ.
  for (const auto& e : fs::recursive_directory_iterator(wiki)) pages += e.is_regular_file();
  EXPECT_EQ(pages, doc["files_written"].get<uint64_t>());
  // A second export rewrites the same pages.
  EXPECT_EQ(nlohmann::ordered_json::parse(api->post("/api/wiki/export", "").body), doc);
}

TEST_F(ApiRoutes, RecallLogsTheHitsOfEachMode) {
  const std::string q = "sqlite migration lock busy_timeout";
  // Builds the body by joining text, so extra must start with a comma and must not close the
  // object; the lambda adds the final brace.
  auto recall = [&](const std::string& extra) {
    return api->post("/api/recall", R"({"query":")" + q + "\"" + extra + "}");
  };
  auto r = recall("");
  ASSERT_EQ(r.status, 200) << r.body;
  json doc = json::parse(r.body);
  std::vector<std::string> cards;
  for (const auto& h : doc["playbooks"]) cards.push_back(h["card"]["card_id"]);
  EXPECT_EQ(cards, (std::vector<std::string>{"wal", "wal-cand"}));  // the normal profile shows candidates
  EXPECT_EQ(doc["copy_card_ids"], json::array({"wal"}));
  // A recall without log_mode writes nothing. The counts cover the whole shared database, so this
  // also holds the suite to a clean start.
  for (const std::string mode : {"manual_copy", "shadow", "on"}) EXPECT_EQ(api->outcome_rows(mode), 0);

  // strict drops the candidate from the answer, and the request's "manual" is stored as the mode
  // "manual_copy".
  r = recall(R"(,"strict":true,"log_mode":"manual","session_id":"s-follow")");
  doc = json::parse(r.body);
  cards.clear();
  for (const auto& h : doc["playbooks"]) cards.push_back(h["card"]["card_id"]);
  EXPECT_EQ(cards, (std::vector<std::string>{"wal"}));
  EXPECT_EQ(api->outcome_rows("manual_copy"), 1);

  EXPECT_EQ(recall(R"(,"log_mode":"shadow")").status, 200);
  EXPECT_EQ(api->outcome_rows("shadow"), 1);  // the candidate card is never logged
  EXPECT_EQ(recall(R"(,"log_mode":"on","collections":[]})").status, 400);  // stray brace
  // An empty list of collections sets no filter. The count of 1 after this call also shows that
  // the malformed request before it logged nothing.
  EXPECT_EQ(recall(R"(,"log_mode":"on","collections":[])").status, 200);
  EXPECT_EQ(api->outcome_rows("on"), 1);
  // Mode names are case-sensitive, and an unknown one is ignored without an error. The sum stays
  // at 3: one manual, one shadow and one on.
  for (const std::string mode : {"ON", "Manual", "none", ""}) {
    EXPECT_EQ(recall(",\"log_mode\":\"" + mode + "\"").status, 200);
  }
  EXPECT_EQ(api->outcome_rows("manual_copy") + api->outcome_rows("shadow") + api->outcome_rows("on"), 3);
  // Another collection finds no card and logs nothing.
  EXPECT_EQ(recall(R"(,"log_mode":"on","collections":["team"])").status, 200);
  EXPECT_EQ(api->outcome_rows("on"), 1);

  // strict may be left out but not be null, and a bare string is not a record even though an array
  // would be.
  for (const std::string bad : {"{}", R"({"query":"x","strict":null})", R"({"query":1})", "", R"("x")"}) {
    const auto b = api->post("/api/recall", bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(error_of(b), "请求 JSON 格式无效") << bad;
  }
}

TEST_F(ApiRoutes, RedactShowsTheHits) {
  auto r = api->post("/api/redact", R"({"text":"mail ops@example.com now"})");
  ASSERT_EQ(r.status, 200);
  json doc = json::parse(r.body);
  EXPECT_EQ(doc["original"], "mail ops@example.com now");
  // The address must be gone from the redacted text, whatever replaces it; the original is
  // returned unchanged beside it.
  EXPECT_EQ(doc["redacted"].get<std::string>().find("ops@example.com"), std::string::npos);
  EXPECT_EQ(doc["hits"].size(), 1u);
  // The array form is accepted here too. The keys come back in a fixed order, original first, and
  // not sorted.
  EXPECT_EQ(api->post("/api/redact", R"([""])").body, R"({"original":"","redacted":"","hits":[]})");
  EXPECT_EQ(api->post("/api/redact", R"("text")").status, 400);
}

TEST_F(ApiRoutes, PlaybooksListCardsWithEvidence) {
  json doc = api->get_json("/api/playbooks");
  ASSERT_EQ(doc["cards"].size(), 2u);
  EXPECT_EQ(doc["cards"][0]["card"]["card_id"], "wal");
  // This is the quote that seed() attached to the confirmed card.
  EXPECT_EQ(doc["cards"][0]["evidence"][0]["quote_excerpt"], "set busy_timeout");
  EXPECT_EQ(api->get_json("/api/playbooks?collections=team")["cards"].size(), 0u);
  EXPECT_EQ(api->get_json("/api/playbooks?collections=%20,%20")["cards"].size(), 2u);  // empty list: every collection
}

TEST_F(ApiRoutes, SceneFileBesideTheDatabase) {
  const fs::path file = api->dir() / "mere.json";
  // Removing the old entry first gives every case a fresh file, whatever kind of entry stood there
  // before.
  auto write = [&](const std::string& text) {
    fs::remove_all(file);
    std::ofstream(file) << text;
  };
  fs::remove_all(file);
  // A missing file gives an empty object, while a file holding {} gives all three members as null,
  // so a client can tell the two apart.
  EXPECT_EQ(api->get("/api/mere").body, "{}");

  struct Case {
    std::string text;
    int status;
    std::string answer;
  };
  const std::string note60(60 * 3, 'x');
  std::string sixty;
  // The character takes three bytes in UTF-8, so sixty of them are 180 bytes. The note passes,
  // which shows that the limit counts characters and not bytes.
  for (int i = 0; i < 60; ++i) sixty += "字";
  const std::string pad(2048 - 13, ' ');  // {"note":"ok"} is 13 bytes
  // A note must be a single line without control characters: the \n and \t are JSON escapes that
  // decode to the real characters, and \xc2\x85 is U+0085, a line break outside ASCII. Its literal
  // is split because b is a hex digit and would otherwise join the escape. Weather names are
  // exact, unknown keys are refused, and \xff\xfe is not valid UTF-8. The last two cases are 2048
  // and 2049 bytes long.
  const Case cases[] = {
      {R"({"weather":"rain","visitor":"fox","note":"hi"})", 200, R"({"weather":"rain","visitor":"fox","note":"hi"})"},
      {"{}", 200, R"({"weather":null,"visitor":null,"note":null})"},
      {"[null,null,null]", 200, R"({"weather":null,"visitor":null,"note":null})"},
      {R"({"weather":{"snow":null}})", 200, R"({"weather":"snow","visitor":null,"note":null})"},
      {"{\"note\":\"" + sixty + "\"}", 200, "{\"weather\":null,\"visitor\":null,\"note\":\"" + sixty + "\"}"},
      {"{\"note\":\"" + sixty + "字\"}", 400, "mere.json 的留言限一行，最多 60 个字"},
      {R"({"note":"two\nlines"})", 400, "mere.json 的留言限一行，最多 60 个字"},
      {R"({"note":"tab\there"})", 400, "mere.json 的留言限一行，最多 60 个字"},
      {"{\"note\":\"a\xc2\x85" "b\"}", 400, "mere.json 的留言限一行，最多 60 个字"},
      {R"({"note":""})", 200, R"({"weather":null,"visitor":null,"note":""})"},
      {R"({"weather":"Sunny"})", 400, "请检查 mere.json 的格式、天气和访客名称"},
      {R"({"weather":"cloudy"})", 400, "请检查 mere.json 的格式、天气和访客名称"},
      {R"({"weather":"rain","mood":"x"})", 400, "请检查 mere.json 的格式、天气和访客名称"},
      {"\xff\xfe", 400, "请检查 mere.json 的格式、天气和访客名称"},
      {"{\"note\":\"ok\"}" + pad, 200, R"({"weather":null,"visitor":null,"note":"ok"})"},
      {"{\"note\":\"ok\"}" + pad + " ", 400, "mere.json 只接受 2 KB 以内的普通文件"},
  };
  for (const auto& c : cases) {
    write(c.text);
    const auto r = api->get("/api/mere");
    EXPECT_EQ(r.status, c.status) << c.text.substr(0, 60);
    EXPECT_EQ(c.status == 200 ? r.body : error_of(r), c.answer) << c.text.substr(0, 60);
  }
  // A link, even to a valid scene, and a directory are not regular files.
  const fs::path target = api->dir() / "real-scene.json";
  // The target is a valid scene, so the refusal below can only be about the link.
  std::ofstream(target) << R"({"weather":"rain"})";
  fs::remove_all(file);
  fs::create_symlink(target, file);
  auto r = api->get("/api/mere");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "mere.json 只接受 2 KB 以内的普通文件");
  fs::remove_all(file);
  fs::create_directory(file);
  r = api->get("/api/mere");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "mere.json 只接受 2 KB 以内的普通文件");
  fs::remove_all(file);
}

}  // namespace

namespace {

// A stand-in codex tool: logged in for "login status", a failing run that
// prints a key-shaped secret for anything else.
const char* FAKE_CODEX =
    "#!/bin/sh\n"
    "if [ \"$1\" = login ]; then echo 'Logged in using ChatGPT'; exit 0; fi\n"
    "echo 'auth failed for sk-proj-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789' >&2\n"
    "exit 1\n";

TEST(ApiProviders, ToolCheckAndTestNeverShowAKey) {
  TempDir home;
  const fs::path bin = home.path / "bin";
  fs::create_directories(bin);
  {
    // The script must be closed before it is run: Linux refuses to execute a file that is still
    // open for writing.
    std::ofstream(bin / "codex") << FAKE_CODEX;
  }
  fs::permissions(bin / "codex", fs::perms::owner_all);
  EngineProcess proc(home.path, {"--port", "0", "--db", (home.path / "data" / "engine.sqlite3").string()},
                     {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  ASSERT_TRUE(proc.first_line());
  const std::string token = read_file(home.path / "data" / "live.token");
  const std::map<std::string, std::string> auth{{"x-quillmere-token", token}};

  // The status check runs the tool's login branch and turns its output into a short message of the
  // engine's own.
  auto r = request(proc.port, "POST", "/api/providers/status", auth, R"({"provider":"Codex","confirm_network":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"check":"已登录 ChatGPT"})");

  r = request(proc.port, "GET", "/api/providers", auth);
  ASSERT_EQ(r.status, 200);
  const json list = json::parse(r.body)["providers"];
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0]["kind"], "codex_cli");
  EXPECT_EQ(list[0]["binary_path"], (bin / "codex").string());
  for (const auto& p : list) {
    // Providers whose kind ends in _api have no local program, so the key must be absent, not
    // merely null.
    if (p["kind"].get<std::string>().ends_with("_api")) {
      EXPECT_FALSE(p.contains("binary_path")) << p.dump();
    }
  }

  // The tool exits with 1, yet the request itself succeeds: the failure is told by ok being false
  // and reply being left out.
  r = request(proc.port, "POST", "/api/providers/test", auth, R"({"provider":"codex","confirm_network":true})");
  // The streamed part is evaluated only when the assertion fails, so the half-second wait for
  // stderr costs a passing run nothing.
  ASSERT_EQ(r.status, 200) << proc.stderr_until("never", std::chrono::milliseconds(500));
  const json doc = json::parse(r.body);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_TRUE(doc["elapsed_ms"].is_number_unsigned());
  EXPECT_FALSE(doc.contains("reply"));
  // Searches for the key's tail without its prefix, so masking only the beginning would still fail
  // the test.
  EXPECT_EQ(r.body.find("AbCdEfGhIjKlMnOpQrStUvWxYz0123456789"), std::string::npos) << r.body;
}

}  // namespace
