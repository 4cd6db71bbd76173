// `mine` and `discover-roles` over a store ingested from the testdata
// transcripts, with a fake `claude` first on PATH that answers from a
// fixture; and mining's path to the recall hook, end to end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "commands.hpp"
#include "core_ingest/live/status_files.hpp"
#include "core_model/testing/run_program.hpp"
#include "core_model/testing/processes.hpp"
#include "core_model/testing/temp_dir.hpp"
#include "core_model/types.hpp"
#include "core_store/db/sqlite.hpp"
#include "core_store/db/store.hpp"
#include "mine_cmds.hpp"

namespace quillmere_ctl {
namespace {

namespace fs = std::filesystem;
namespace ct = core_model::types;
using testing::HasSubstr;

// The two sessions the testdata store offers for mining, best first.
constexpr const char* kSession1 = "claude:7ef6e166-c430-4a04-837d-f88108a23ba7";
constexpr const char* kSession2 = "codex:01a29aab-b2ee-71f2-bcfb-173ae781647f";
// The tests compare the whole of stderr with this text, so a claude-cli run over the two sessions
// must print it once and write nothing else there.
constexpr const char* kNotice = "将把 2 条会话的脱敏摘要发送给 本机 Claude Code CLI（claude_cli）\n";

// A file that is missing or can't be opened gives an empty string, not a failure. `number_in` and
// `start` rely on that and test for emptiness.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets variables for one test and puts them back afterwards.
class Env {
 public:
  // Walks backwards because one name may be saved more than once. `SetUp` and then a test both set
  // FAKE_ANSWER through `answer`, so the second entry holds the first test value, and only the
  // oldest entry, restored last, holds the value from before the test.
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    keep(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    keep(name);
    ::unsetenv(name.c_str());
  }

 private:
  // Must run before the change. It copies the value, since the pointer from `getenv` may not
  // outlive a later `setenv`, and it keeps "not set" (nullopt) apart from "set to empty".
  void keep(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The callbacks made by `io()` capture this object's address, so it must outlive the `Io` it hands
// out and must not move while that is in use.
struct FakeIo {
  std::string out, err;
  Io io() {
    Io io;
    io.read_stdin = [](std::size_t) { return Io::Input{}; };
    io.write_stdout = [this](std::string_view s) {
      out += s;
      return true;
    };
    io.write_stderr = [this](std::string_view s) { err += s; };
    return io;
  }
};

// Each test gets a home, database, PATH and log of its own under one temporary folder, so tests
// can write into them freely without touching the user's data.
class CtlMine : public ::testing::Test {
 protected:
  // The order matters: the home folder and the variables must be in place before `run_args`
  // ingests in this very process, and `db_` must be set because `run_args` passes it on. The cards
  // come last, into the store that ingest has filled.
  void SetUp() override {
    const fs::path home = dir_ / "home";
    fs::create_directories(home);
    fs::copy(fs::path(QM_TESTDATA) / "agents/claude-code/home/.claude", home / ".claude", fs::copy_options::recursive);
    fs::copy(fs::path(QM_TESTDATA) / "agents/codex/home/.codex", home / ".codex", fs::copy_options::recursive);
    fs::create_directories(dir_ / "bin");
    fs::copy_file(fs::path(QM_TEST_DIR) / "fakes/claude", dir_ / "bin/claude");
    ::chmod((dir_ / "bin/claude").c_str(), 0755);
    // Values from the machine or shell that runs the tests would otherwise reach the program and
    // the fake, and could change which providers are found or how the fake behaves.
    for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY", "CODEX_HOME", "FAKE_MODE",
                          "FAKE_WAIT_FOR", "XDG_DATA_HOME"})
      env_.unset(v);
    env_.set("HOME", home.string());
    // The fake's folder comes first, so it also wins over a real `claude` in /usr/bin. Tools in
    // the two system folders can still be found, which `ProvidersJson` has to allow for.
    env_.set("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
    env_.set("FAKE_LOG", (dir_ / "log").string());
    answer(slurp(fs::path(QM_TEST_DIR) / "fixtures/mine_answer.txt"));
    db_ = dir_ / "engine.sqlite3";

    auto ingested = run_args({"ingest"});
    ASSERT_TRUE(ingested) << ingested.error().debug;
    auto store = core_store::Store::open(db_);
    ASSERT_TRUE(store);
    // These are the cards the default answer acts on: card-old is merged into and card-stale is
    // replaced. Both start without evidence passed in.
    for (const char* id : {"card-old", "card-stale"}) {
      ct::PlaybookCard c = ct::PlaybookCard::new_local_candidate(
          {std::string("旧经验 ") + id, "提交失败时", "重试提交", "别放弃", "无"}, std::nullopt);
      // A fixed id replaces the one the factory gave, so that answers and expected texts can name
      // the card.
      c.card_id = id;
      ASSERT_TRUE(store->upsert_playbook(c, {}));
    }
  }

  // Replaces the answer for every later provider run of the test, until it is called again.
  void answer(const std::string& text) {
    std::ofstream(dir_ / "answer.txt", std::ios::binary) << text;
    env_.set("FAKE_ANSWER", (dir_ / "answer.txt").string());
  }

  // Runs a command inside this process and returns its report or error as a value; what it wrote
  // on the way is left in `io_`. Use `run_ctl` where the exit status or the printed error line
  // matters.
  CtlResult<std::string> run_args(std::vector<std::string> args) {
    args.insert(args.begin(), {"--db", db_.string()});
    auto parsed = parse_cli(args);
    EXPECT_TRUE(parsed.cli) << parsed.err;
    // Clears the output of the previous call, so `io_.err` speaks of the latest run only. The
    // assignment keeps the object's address, which the callbacks made on the next line capture.
    io_ = FakeIo{};
    Io io = io_.io();
    return run(*parsed.cli, io);
  }

  // Runs the built program as a separate process and blocks until it ends. Runs at the same time
  // need different scratch folders.
  core_model::testing::ProgramRun run_ctl(const std::vector<std::string>& args, const fs::path& scratch) {
    std::vector<std::string> all = {"--db", db_.string()};
    all.insert(all.end(), args.begin(), args.end());
    fs::create_directories(scratch);
    return core_model::testing::run_program(QM_CTL_BIN, all, "", scratch);
  }

  // The fake leaves one entry in the log folder for each run, so the count of entries is the count
  // of calls. No folder yet means no call, and the iterator would throw on it.
  int provider_runs() const {
    if (!fs::exists(dir_ / "log")) return 0;
    return static_cast<int>(std::distance(fs::directory_iterator(dir_ / "log"), fs::directory_iterator()));
  }

  // What mining may change: each card's row and each session's mark.
  std::string state() {
    // Tests take this text before and after a command and compare the two. A merged card reads
    // `card-old:1:candidate:1:旧经验 card-old`, and a session not yet mined ends in `:-`. The
    // `ifnull` is needed because `||` with a NULL gives NULL, which would lose the session's id as
    // well.
    auto store = core_store::Store::open(db_);
    std::string out;
    for (const char* sql : {"SELECT card_id || ':' || version || ':' || status || ':' || evidence_count || ':' || title "
                            "FROM playbooks ORDER BY card_id",
                            "SELECT session_id || ':' || ifnull(mined_at_ms, '-') FROM sessions ORDER BY session_id",
                            "SELECT count(*) FROM playbook_evidence"}) {
      auto st = store->connection().prepare(sql);
      while (st && st->step().value_or(false)) out += std::string(st->column_text(0)) + "\n";
    }
    return out;
  }

  // Gives `-` for a session that was never marked; a session that isn't in the store fails the
  // test.
  std::string mined_at(const std::string& session) {
    auto store = core_store::Store::open(db_);
    auto st = store->connection().prepare("SELECT ifnull(mined_at_ms, '-') FROM sessions WHERE session_id = ?1");
    EXPECT_TRUE(st && st->bind(1, session) && st->step().value_or(false));
    return std::string(st->column_text(0));
  }

  // Members are destroyed in reverse order, so `env_`, declared after this, puts the variables
  // back before the folder they point into is removed.
  core_model::testing::TempDir dir_;
  Env env_;
  fs::path db_;
  FakeIo io_;
};

// The report with its one timing figure replaced by 0.0.
std::string without_timing(const std::string& json) {
  // The character class also takes exponent forms such as 1.5e-05, so a very small or large figure
  // is replaced whole.
  return std::regex_replace(json, std::regex(R"("elapsed_ms": [0-9.e+-]+)"), "\"elapsed_ms\": 0.0");
}

TEST_F(CtlMine, AppliesTheDecisionsAndMarksTheWindow) {
  auto out = run_args({"--json", "mine", "--provider", "claude-cli"});
  ASSERT_TRUE(out) << out.error().debug;
  EXPECT_EQ(without_timing(*out), slurp(fs::path(QM_TEST_DIR) / "fixtures/mine_report.golden.json"));
  EXPECT_EQ(io_.err, kNotice);
  EXPECT_EQ(provider_runs(), 1);

  // The prompt holds both sessions, redacted, and the listed cards.
  std::string prompt;
  // The count above has shown a single run, so the loop ends with that run's prompt, whatever
  // order the iterator uses.
  for (const auto& run : fs::directory_iterator(dir_ / "log")) prompt = slurp(run.path() / "stdin");
  EXPECT_THAT(prompt, HasSubstr("待提炼的高价值会话窗口（共 2 条）：\n=== SESSION " + std::string(kSession1) +
                                    " [agent=claude-code, workstream=general, corrections=1, errors=0] ===\n"));
  EXPECT_THAT(prompt, HasSubstr("- id=card-old | title=旧经验 card-old | when=提交失败时 | do=重试提交"));

  const std::string after = state();
  // The merge without a new text added evidence to the card as it was (the
  // store folds a write of the card's own text into it).
  EXPECT_THAT(after, HasSubstr("card-old:1:candidate:1:旧经验 card-old\n"));
  // A replaced card stays as an archived row with its version unchanged and gains evidence too;
  // the new card points back to it through `supersedes_id`, checked below.
  EXPECT_THAT(after, HasSubstr("card-stale:1:archived:1:旧经验 card-stale\n"));
  EXPECT_NE(mined_at(kSession1), "-");
  EXPECT_NE(mined_at(kSession2), "-");
  auto store = core_store::Store::open(db_);
  auto cards = store->list_playbooks({"local"}, std::nullopt, 10).value();
  ASSERT_EQ(cards.size(), 3u);  // two new ones, card-old; card-stale archived
  for (const auto& c : cards) {
    if (c.body.title == "沙箱里提交先申请") {
      EXPECT_EQ(c.supersedes_id, "card-stale");
      EXPECT_EQ(store->get_playbook_evidence(c.card_id).value().at(0).quote_excerpt, "问 <EMAIL> 要权限");
    }
  }

  // The window is mined: the next run sends nothing.
  auto again = run_args({"mine", "--provider", "claude-cli"});
  ASSERT_TRUE(again) << again.error().debug;
  EXPECT_EQ(*again, "Mine 完成 (ClaudeCli) in 0.0 ms | 检视 0 条高价值会话 (降噪后 0 字) | KEEP=0 MERGE=0 REPLACE=0 SKIP=0\n");
  // With an empty window there is nothing to send, so no notice is printed and the provider isn't
  // started.
  EXPECT_EQ(io_.err, "");
  EXPECT_EQ(provider_runs(), 1);
}

TEST_F(CtlMine, OfflineCountsTheWindowAndWritesNothing) {
  const std::string before = state();
  // Leaving the provider out gives the offline one. The second round still finds two sessions,
  // which also shows that the first one marked none.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"mine"}, {"mine", "--provider", "offline_heuristic"}}) {
    auto out = run_args(args);
    ASSERT_TRUE(out) << out.error().debug;
    // The pattern must match the whole report. It ends in a real line break, since the raw string
    // runs on to the next line. Each of the two sessions counts as skipped.
    EXPECT_THAT(*out, testing::MatchesRegex(
                          R"(Mine 完成 \(OfflineHeuristic\) in [0-9]+\.[0-9] ms \| 检视 2 条高价值会话 \(降噪后 0 字\) \| KEEP=0 MERGE=0 REPLACE=0 SKIP=2
)"));
    EXPECT_EQ(io_.err, "");
  }
  // A limit of 0 is raised to 1: the report shows one session inspected and one skipped, not none.
  auto json = run_args({"--json", "mine", "--limit", "0"});
  ASSERT_TRUE(json);
  EXPECT_EQ(without_timing(*json),
            "{\n  \"provider_used\": \"offline_heuristic\",\n  \"elapsed_ms\": 0.0,\n  \"sessions_inspected\": 1,\n"
            "  \"stripped_chars\": 0,\n  \"kept\": 0,\n  \"merged\": 0,\n  \"replaced\": 0,\n  \"skipped\": 1,\n"
            "  \"decisions\": []\n}\n");
  EXPECT_EQ(state(), before);
  EXPECT_EQ(provider_runs(), 0);
}

TEST_F(CtlMine, AnswersThatCannotBeAppliedChangeNothing) {
  const std::string before = state();
  // Pairs of an answer and the error it must give: no JSON at all, an action in lower case, a
  // valid decision followed by one with an unknown target, and a session outside the window.
  // Columns and decision numbers count from 1; column 30 is the closing quote of "keep". The third
  // case shows that one bad decision also holds back the good one before it.
  const std::pair<std::string, std::string> cases[] = {
      {"我没有找到值得记录的经验。", R"(Json(Error("expected value", line: 1, column: 1)))"},
      {R"({"decisions":[{"action":"keep"}]})",
       R"(Json(Error("unknown variant `keep`, expected one of `KEEP`, `MERGE`, `REPLACE`, `SKIP`", line: 1, column: 30)))"},
      {R"({"decisions":[{"action":"KEEP","card":{"title":"t","when_to_use":"w","do_this":"d","avoid":"a","dont_use_when":"n"}},)"
       R"({"action":"MERGE","target_card_id":"ghost"}]})",
       R"(Json(Error("第 2 条决定的 target_card_id `ghost` 不是已有的本地经验卡")))"},
      {R"({"decisions":[{"action":"SKIP","source_session_ids":["@SESSION1@","codex:elsewhere"]}]})",
       R"(Json(Error("第 1 条决定引用的会话 `codex:elsewhere` 不在本次挖掘的窗口里")))"},
  };
  for (const auto& [text, debug] : cases) {
    answer(text);
    auto out = run_args({"mine", "--provider", "claude"});
    ASSERT_FALSE(out) << text;
    EXPECT_EQ(out.error().debug, debug) << text;
    EXPECT_EQ(state(), before) << text;
  }
  // The program's face of it: the notice, then one error line, exit 1.
  const auto run = run_ctl({"mine", "--provider", "claude-cli"}, dir_ / "scratch");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, std::string(kNotice) +
                         "Error: Json(Error(\"第 1 条决定引用的会话 `codex:elsewhere` 不在本次挖掘的窗口里\"))\n");
}

TEST_F(CtlMine, AFailedMarkTakesTheDecisionsBackToo) {
  const std::string before = state();
  {
    auto store = core_store::Store::open(db_);
    // RAISE(ABORT) undoes only the statement that fired it and leaves the transaction open. The
    // cards can be unchanged afterwards only if the decisions and the marks share one transaction
    // and the program rolls it back. The block closes this connection before `mine` runs.
    ASSERT_TRUE(store->connection().exec("CREATE TRIGGER no_marks BEFORE UPDATE OF mined_at_ms ON sessions "
                                         "BEGIN SELECT RAISE(ABORT, 'marks refused'); END;"));
  }
  auto out = run_args({"mine", "--provider", "claude-cli"});
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().debug, testing::StartsWith("Store(Sqlite("));
  EXPECT_THAT(out.error().debug, HasSubstr("marks refused"));
  EXPECT_EQ(state(), before);
}

TEST_F(CtlMine, AProviderThatTimesOutEndsTheRunWithNothingWritten) {
  const std::string before = state();
  env_.set("FAKE_MODE", "sleep");
  // Calls `run_mine` directly, because that is where a short deadline can be passed in.
  cmd::Mine c;
  c.provider = "claude-cli";
  FakeIo io;
  Io pio = io.io();
  MineLimits limits;
  // A point in time, not a length: the three seconds start here and also cover the work before the
  // provider is called. The notice comes before that call, so it is expected even though the run
  // fails.
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  auto out = run_mine(c, db_, false, pio, limits);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().debug, R"(Provider(Timeout("claude")))");
  EXPECT_EQ(io.err, kNotice);
  EXPECT_EQ(state(), before);
}

TEST_F(CtlMine, TwoRunsAtOnceMineEachSessionOnce) {
  // Both runs get this same decision. The run that writes second finds the session already mined
  // and counts the decision as SKIP. The answer cites only the first session, yet the whole window
  // is marked.
  answer(R"({"decisions":[{"action":"KEEP","source_session_ids":["@SESSION1@"],"quote_excerpt":"q",)"
         R"("card":{"title":"并发","when_to_use":"w","do_this":"d","avoid":"a","dont_use_when":"n"}}]})");
  env_.set("FAKE_WAIT_FOR", "2");  // both runs have listed their window before either answer comes
  {
    // Every write of a mark, logged.
    auto store = core_store::Store::open(db_);
    // The mark's final value couldn't show that it was written twice. An AFTER UPDATE OF trigger
    // fires for each row updated, even if the value stays the same, so a second write would add a
    // row here.
    ASSERT_TRUE(store->connection().exec(
        "CREATE TABLE mark_log(session_id TEXT); CREATE TRIGGER log_marks AFTER UPDATE OF mined_at_ms ON sessions "
        "BEGIN INSERT INTO mark_log VALUES (new.session_id); END;"));
  }
  core_model::testing::ProgramRun a, b;
  // `run_ctl` blocks, so each run needs a thread. Each thread writes only its own result, which is
  // read after the join.
  std::thread first([&] { a = run_ctl({"mine", "--provider", "claude-cli"}, dir_ / "a"); });
  std::thread second([&] { b = run_ctl({"mine", "--provider", "claude-cli"}, dir_ / "b"); });
  first.join();
  second.join();
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(provider_runs(), 2);
  // Either run may win, so the reports are searched together. Two winners would lack the SKIP=1
  // line, and two losers the KEEP=1 line.
  const std::string reports = a.out + b.out;
  EXPECT_THAT(reports, HasSubstr("KEEP=1 MERGE=0 REPLACE=0 SKIP=0\n"));
  EXPECT_THAT(reports, HasSubstr("KEEP=0 MERGE=0 REPLACE=0 SKIP=1\n"));
  auto store = core_store::Store::open(db_);
  auto st = store->connection().prepare("SELECT count(*) FROM playbooks WHERE title = '并发'");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->column_int64(0), 1);
  // The inner query sorts by session id, so the claude session comes before the codex one in the
  // joined text, giving `<id>=1 <id>=1`.
  auto marks = store->connection().prepare(
      "SELECT group_concat(session_id || '=' || n, ' ') FROM (SELECT session_id, count(*) AS n FROM mark_log "
      "GROUP BY session_id ORDER BY session_id)");
  ASSERT_TRUE(marks && marks->step().value_or(false));
  EXPECT_EQ(marks->column_text(0), std::string(kSession1) + "=1 " + kSession2 + "=1");
}

TEST_F(CtlMine, DiscoverRolesOffline) {
  auto json = run_args({"--json", "discover-roles", "--provider", "offline"});
  ASSERT_TRUE(json) << json.error().debug;
  // The time of the update differs on every run, so it is set to 0 before the comparison with the
  // fixture.
  const std::string normalised =
      std::regex_replace(*json, std::regex(R"("updated_at_ms": [0-9]+)"), "\"updated_at_ms\": 0");
  EXPECT_EQ(normalised, slurp(fs::path(QM_TEST_DIR) / "fixtures/discover_roles.golden.json"));
  auto text = run_args({"discover-roles", "--provider", "offline"});
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, testing::StartsWith("AI 个人职业图谱发现完成 (offline_heuristic)：生成 "));
  EXPECT_EQ(provider_runs(), 0);
}

TEST_F(CtlMine, DiscoverRolesWithAnAiProvider) {
  // Two roles share an id, and the first has an empty label, a keyword with spaces around it and
  // an empty keyword, to exercise the tidying of an answer.
  answer(R"({"roles":[{"role_id":"Agent Tools","role_title":"工具开发者","role_subtitle":"写 CLI","plot_label":"",)"
         R"("folder_names":["nowhere"],"keywords":[" cli ","","hooks"]},)"
         R"({"role_id":"Agent Tools","role_title":"文档","role_subtitle":"写文档","plot_label":"文档田",)"
         R"("folder_names":[],"keywords":[]}]})");
  auto text = run_args({"discover-roles", "--provider", "claude-cli"});
  ASSERT_TRUE(text) << text.error().debug;
  EXPECT_THAT(io_.err, testing::StartsWith("将把 "));
  EXPECT_THAT(io_.err, HasSubstr("Claude Code CLI（claude_cli）"));
  EXPECT_THAT(*text, testing::StartsWith("AI 个人职业图谱发现完成 (ClaudeCli)：生成 2 个专属角色"));
  // " cli ", "" and "hooks" become two keywords: spaces are trimmed and the empty one is dropped.
  // The id "Agent Tools" becomes agent-tools, the empty label is filled in, and the second role
  // with that id gets the suffix -2.
  EXPECT_THAT(*text, HasSubstr("[agent-tools] 工具开发者 (工具开发田) | 目录数=1 | 关键词=cli、hooks"));
  EXPECT_THAT(*text, HasSubstr("[agent-tools-2] 文档 (文档田)"));
  EXPECT_EQ(provider_runs(), 1);

  // An answer with no role changes nothing and says why.
  answer(R"({"roles":[]})");
  auto none = run_args({"discover-roles", "--provider", "claude-cli"});
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().debug, HasSubstr("AI 未返回有效的职业角色列表"));
  auto store = core_store::Store::open(db_);
  auto st = store->connection().prepare("SELECT count(*) FROM role_taxonomy");
  ASSERT_TRUE(st && st->step().value_or(false));
  // The two roles of the first answer are still there: a refused answer doesn't clear the stored
  // list.
  EXPECT_EQ(st->column_int64(0), 2);
}

TEST_F(CtlMine, ProvidersJson) {
  auto json = run_args({"--json", "providers"});
  ASSERT_TRUE(json);
  const auto list = nlohmann::json::parse(*json);
  // The fixture describes a machine where only the fake is found. A tool found at a path that
  // doesn't begin with the test's folder would change the list, so the test is skipped then.
  for (const auto& p : list) {
    if (p["available"] == true && p.contains("binary_path") &&
        p["binary_path"].get<std::string>().find(dir_.path().string()) != 0)
      GTEST_SKIP() << "an agent tool of this machine is found: " << p["binary_path"];
  }
  std::string text = *json;
  const std::string bin = (dir_ / "bin").string();
  // Searching from the start each time still ends, because the replacement doesn't contain the
  // path being looked for.
  for (auto at = text.find(bin); at != std::string::npos; at = text.find(bin)) text.replace(at, bin.size(), "$BIN");
  EXPECT_EQ(text, slurp(fs::path(QM_TEST_DIR) / "fixtures/providers.golden.json"));
}

TEST_F(CtlMine, MinedCardReviewedThenRecalledByTheHook) {
  const auto scratch = dir_ / "e2e";
  const auto mined = run_ctl({"mine", "--provider", "claude-cli", "--limit", "15"}, scratch);
  ASSERT_EQ(mined.status, 0) << mined.err;
  EXPECT_THAT(mined.out, HasSubstr("KEEP=1 MERGE=1 REPLACE=1 SKIP=1"));

  // The new card's id isn't known beforehand, so it is looked up by the title from the answer.
  const auto listed = run_ctl({"--json", "playbooks"}, scratch);
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::string card_id;
  for (const auto& c : nlohmann::json::parse(listed.out))
    if (c["body"]["title"] == "耗时任务先报预计时长") card_id = c["card_id"];
  ASSERT_FALSE(card_id.empty()) << listed.out;
  EXPECT_EQ(run_ctl({"review", card_id, "confirm"}, scratch).out, "已更新 " + card_id + " -> confirmed\n");

  const std::string input = R"({"prompt":"帮我跑一下基准压测，跑很久的那种，先说清预计耗时再放到后台跑","session_id":"s-9","cwd":"/repo"})";
  fs::create_directories(scratch);
  const auto hook =
      core_model::testing::run_program(QM_CTL_BIN, {"--db", db_.string(), "hook", "--mode", "on"}, input, scratch);
  ASSERT_EQ(hook.status, 0) << hook.err;
  // The output is JSON text, so the line breaks inside the block appear as a backslash and an n,
  // which is why the expected string escapes them.
  EXPECT_THAT(hook.out, HasSubstr("\"additionalContext\":\"<quillmere-recall>\\n【开工前避坑参考】\\n【耗时任务先报预计时长】"));
  EXPECT_THAT(hook.out, HasSubstr("</quillmere-recall>"));
}

// ---- a run that is cut short ----------------------------------------------------

// `quillmere-ctl` started as a terminal starts a command: a process group of
// its own (so a Ctrl-C can be sent to the group), every signal at its default.
pid_t start_in_own_group(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                         const fs::path& out) {
  std::vector<std::string> all = {QM_CTL_BIN};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once the strings are all in place; adding a string later could move
  // the others and leave these dangling. The same holds for `envp` below.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Standard error is made a copy of the already opened standard output, so both share one file
  // offset and neither overwrites the other. The order of these actions matters.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A blocked or ignored signal stays so across exec. Without the empty mask and the reset to
  // default, a test runner that ignores SIGINT would pass that on to the program.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group whose id is the child's own pid, so `kill(-pid, sig)` reaches the
  // whole group.
  posix_spawnattr_setpgroup(&attr, 0);
  // The three settings above take effect only when their flags are given here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Waits up to a generous deadline for `done`; its last answer.
template <typename F>
bool eventually(F done) {
  // 3000 rounds of 20 ms make about 60 seconds, plus the time `done` itself takes. The last call
  // catches a change during the final sleep. After a true answer `done` isn't called again, which
  // `wait_status` needs since a child can be reaped only once.
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The agent and its helper aren't children of this process, so they can't be waited for with
// `waitpid`.
bool alive(pid_t pid) { return core_model::testing::process_alive(pid); }

// The exit status of `pid` once it ended, or none past the deadline.
std::optional<int> wait_status(pid_t pid) {
  // Returns the raw status, to be read with WIFEXITED or WIFSIGNALED. A program still running at
  // the deadline is killed and reaped first, so it doesn't outlive the test.
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return status;
}

// Gives -1 for a missing or empty file. A line break after the number does no harm, as `stol`
// stops there.
pid_t number_in(const fs::path& p) {
  const std::string text = slurp(p);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// A `mine` whose provider call is in flight, run from a shell whose
// temporary folder is not this process's: its agent's folder, pid, helper and
// status file.
struct CallInFlight {
  // A pid of -1 means the call never got going, so tests check `agent` before they signal or wait.
  pid_t ctl = -1;
  pid_t agent = -1, helper = -1;
  fs::path run, folder, status_file;
};

class CtlMineCut : public CtlMine {
 protected:
  // Starts the program and returns once the fake has reported itself, so a test acts while the
  // call is open. The caller must end `ctl` and reap it.
  CallInFlight start() {
    CallInFlight c;
    // Tests call this in a loop; without the removal, the wait below could pick up the run of an
    // earlier round.
    fs::remove_all(dir_ / "log");
    fs::create_directories(dir_ / "shell-tmp");
    c.ctl = start_in_own_group({"--db", db_.string(), "mine", "--provider", "claude-cli"},
                               {"FAKE_MODE=hold", "TMPDIR=" + (dir_ / "shell-tmp").string()}, dir_ / "ctl.out");
    EXPECT_GT(c.ctl, 0);
    fs::path run;
    // The pid file is the sign that the agent is ready. The helper's pid and the working folder
    // are read right after it, so the fake must have written them by then.
    EXPECT_TRUE(eventually([&] {
      if (!fs::exists(dir_ / "log")) return false;
      for (const auto& e : fs::directory_iterator(dir_ / "log"))
        if (fs::exists(e.path() / "pid")) run = e.path();
      return !run.empty();
    })) << slurp(dir_ / "ctl.out");
    if (run.empty()) return c;
    c.run = run;
    c.agent = number_in(run / "pid");
    c.helper = number_in(run / "helper");
    std::string folder = slurp(run / "cwd");
    if (!folder.empty() && folder.back() == '\n') folder.pop_back();
    c.folder = folder;
    c.status_file = fs::path(std::getenv("HOME")) / ".claude/sessions" / (std::to_string(c.agent) + ".json");
    EXPECT_TRUE(c.folder.string().starts_with((dir_ / "shell-tmp").string())) << c.folder;
    EXPECT_TRUE(fs::exists(c.status_file));
    // The folder holds nested content, so removing it has to be recursive.
    EXPECT_TRUE(fs::exists(c.folder / "work/deeper/notes"));
    return c;
  }

  // Nothing of the call is left: its processes, its folder, its status file.
  void expect_all_gone(const CallInFlight& c) {
    EXPECT_TRUE(eventually([&] { return !alive(c.agent); })) << "the agent outlived the program";
    EXPECT_TRUE(eventually([&] { return !alive(c.helper); })) << "the agent's helper outlived the program";
    // Checked once, without waiting: the agent removes this file itself, and it is known to be
    // dead by now. The folder below may go after the agent has, so that is waited for.
    EXPECT_FALSE(fs::exists(c.status_file)) << "the agent had no time to remove its status file";
    EXPECT_TRUE(eventually([&] { return !fs::exists(c.folder); })) << c.folder;
  }

  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_ / "shell-tmp", ec);
  }
};

// The live monitor passes over the call's agent, though its folder lies
// under a temporary folder the monitor never used; the user's own session
// beside it is seen.
TEST_F(CtlMineCut, TheCallsAgentIsNoSessionOfTheUsers) {
  const CallInFlight c = start();
  ASSERT_GT(c.agent, 0);
  const fs::path home = std::getenv("HOME");
  // The user's session takes over the call's update time, so age can't explain why one is seen and
  // the other isn't. Its folder lies under the same temporary folder, so passing over everything
  // in there would wrongly hide it.
  const auto call = nlohmann::json::parse(slurp(c.status_file));
  std::ofstream(home / ".claude/sessions/own.json")
      << nlohmann::json{{"sessionId", "own"}, {"status", "busy"}, {"cwd", (dir_ / "shell-tmp/project").string()},
                        {"statusUpdatedAt", call["statusUpdatedAt"]}}
             .dump();
  core_ingest::live::ObservationMap map;
  core_ingest::live::StatusFileMemory memory;
  ASSERT_TRUE(core_ingest::live::scan_claude_session_files(home, ct::now_ms(), map, memory));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.contains("claude:own"));
  EXPECT_FALSE(map.contains("claude:fake-" + std::to_string(c.agent))) << "the call's agent shows as a session";
  ::kill(c.ctl, SIGKILL);
  wait_status(c.ctl);
  expect_all_gone(c);
}

// Ctrl-C (SIGINT to the program's group, as a terminal sends it) and SIGTERM
// end the program by that signal, and first its call: the agent's group is
// asked to end (so it removes its status file), then killed, and the
// call's folder is removed.
TEST_F(CtlMineCut, AnInterruptEndsTheCallWithTheProgram) {
  // SIGINT goes to the whole group and SIGTERM to the program alone, so the second round shows
  // that the agent's end doesn't depend on the group being signalled.
  for (const bool to_group : {true, false}) {
    const int sig = to_group ? SIGINT : SIGTERM;
    const CallInFlight c = start();
    ASSERT_GT(c.agent, 0);
    ASSERT_EQ(::kill(to_group ? -c.ctl : c.ctl, sig), 0);
    const auto status = wait_status(c.ctl);
    ASSERT_TRUE(status) << "the program did not end";
    // The program must die by the signal itself, not exit with a code, so that its caller can tell
    // it was interrupted.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << *status << " " << slurp(dir_ / "ctl.out");
    // The program's own stop did it, before the program went: the agent was
    // asked to end while the program still ran, and once the program is
    // seen gone the agent is reaped and its folder removed already.
    EXPECT_EQ(number_in(c.run / "term_parent"), c.ctl) << "the agent was asked to end only after the program went";
    EXPECT_FALSE(alive(c.agent));
    EXPECT_FALSE(fs::exists(c.folder)) << c.folder;
    expect_all_gone(c);
    // Nothing was mined, so the sessions stay on offer; the second round needs them to start a
    // call at all.
    EXPECT_EQ(mined_at(kSession1), "-");
  }
}

// A program killed outright leaves nothing of its call behind either, also
// when the kill is sent to its whole process group (as `timeout -s KILL`
// sends it).
TEST_F(CtlMineCut, AProgramKilledOutrightLeavesNothingOfItsCall) {
  for (const bool to_group : {false, true}) {
    SCOPED_TRACE(to_group ? "the group" : "the program");
    const CallInFlight c = start();
    ASSERT_GT(c.agent, 0);
    // SIGKILL can't be caught, so no clean-up in the program itself can run. In the group round,
    // whatever clears up must also live outside the program's group.
    ASSERT_EQ(::kill(to_group ? -c.ctl : c.ctl, SIGKILL), 0);
    wait_status(c.ctl);
    expect_all_gone(c);
  }
}

}  // namespace
}  // namespace quillmere_ctl
