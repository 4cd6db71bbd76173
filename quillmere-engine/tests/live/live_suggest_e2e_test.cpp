// End-to-end: POST /api/live/suggest on the running engine: the body rules,
// the ranked local picks and the AI wording through a fake `claude`.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core_model/testing/records.hpp"
#include "core_model/testing/temp_dir.hpp"
#include "core_model/types.hpp"
#include "core_store/db/store.hpp"
#include "engine_process.hpp"

namespace fs = std::filesystem;
using namespace engine_test;
using Json = nlohmann::json;

namespace {

// Starts an engine on a prepared database and posts suggestion requests to it. The constructor
// fills the store with sessions and, if given, the confirmed provider, closes it, writes a fake
// claude script, and only then launches the engine with that script first on its PATH. The script
// reads its answer file on each run, so a test changes what the AI says while the engine runs. The
// tests take a local pick as the baseline and check which parts the AI may replace and which
// reason is given when it does not.
struct SuggestEngine {
  TempDir home;
  core_model::testing::TempDir scratch;
  fs::path bin = scratch.path() / "bin";
  fs::path db = home.path / "data/engine.sqlite3";
  fs::path answer = scratch.path() / "answer";
  std::optional<EngineProcess> proc;
  std::string token;

  // `sessions` recent sessions on the board, the confirmed provider, and a
  // fake claude that prints the file `answer` (or fails when it is missing).
  SuggestEngine(int sessions, std::optional<std::string> provider) {
    fs::create_directories(db.parent_path());
    {
      // The inner block closes the store before the engine opens the same database.
      auto store = core_store::Store::open(db.string());
      EXPECT_TRUE(store);
      std::vector<core_model::types::SessionRecord> rows;
      const int64_t now = core_model::types::now_ms();
      for (int i = 0; i < sessions; ++i) {
        auto s = core_model::testing::session("codex:s" + std::to_string(i));
        // Session 0 started 60 minutes ago, session 1 61 and so on, so no two share a time.
        s.started_at_ms = now - 3'600'000 - i * 60'000;
        s.ended_at_ms = s.updated_at_ms = s.started_at_ms + 30'000;
        s.clean_goal = "整理第 " + std::to_string(i) + " 份发票导出";
        rows.push_back(std::move(s));
      }
      EXPECT_TRUE(store->upsert_ingest_batch({}, rows, {}, {}));
      if (provider) {
        EXPECT_TRUE(store->set_meta("confirmed_ai_provider", *provider));
      }
    }
    fs::create_directories(bin);
    // The script drains its input first, so the engine can finish writing the prompt. A missing
    // answer file gives exit status 1, which plays a failing provider.
    std::ofstream(bin / "claude") << "#!/bin/sh\ncat > /dev/null\n[ -f '" << answer.string() << "' ] || exit 1\ncat '"
                                  << answer.string() << "'\n";
    fs::permissions(bin / "claude", fs::perms::owner_all);
    // The fake's folder comes first, so it wins over an installed claude; the system folders stay
    // because the script needs cat.
    proc.emplace(home.path, std::vector<std::string>{"--port", "0", "--db", db.string()},
                 std::map<std::string, std::string>{{"PATH", bin.string() + ":/usr/bin:/bin"}});
    EXPECT_TRUE(proc->first_line());
    token = read_file(home.path / "data/live.token");
  }
  HttpReply post(const std::string& body) const {
    return request(proc->port, "POST", "/api/live/suggest",
                   {{"x-quillmere-token", token}, {"content-type", "application/json"}}, body);
  }
  Json suggest(const Json& body) const {
    auto r = post(body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // With exceptions off, an unreadable body becomes a discarded value, and the test's own checks
    // fail instead of a throw.
    return Json::parse(r.body, nullptr, false);
  }
};

TEST(LiveSuggestEndToEnd, BodiesThatDoNotReadAndAnEmptyBoard) {
  SuggestEngine e(0, std::nullopt);
  // In turn: no mood, a mood in the wrong case, an unknown field, text that is not JSON and a
  // negative index. They share one message.
  for (const std::string bad : {"{}", R"({"mood":"Light"})", R"({"mood":"light","x":1})", "not json",
                                R"({"mood":"light","index":-1})"}) {
    auto r = e.post(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, R"({"error":"请选择工作状态"})") << bad;
  }
  EXPECT_EQ(e.post(R"({"mood":"light"})").body, R"({"count":0,"pick":null})");
  // The mood may also be an object with a single null member, and the whole body an array in the
  // order mood, ai, index. An index of 7 on an empty board is no error.
  EXPECT_EQ(e.post(R"({"mood":{"explore":null},"ai":true,"index":7})").status, 200);
  EXPECT_EQ(e.post(R"(["challenge",false,2])").status, 200);
}

TEST(LiveSuggestEndToEnd, LocalPickByIndexAndWhyTheAiWasNotAsked) {
  SuggestEngine e(3, "offline_heuristic");
  const Json third = e.suggest({{"mood", "polish"}, {"index", 2}});
  // The index wraps around the count: 5 mod 3 is 2, so this must equal the pick for index 2.
  const Json wrapped = e.suggest({{"mood", "polish"}, {"index", 5}});
  EXPECT_EQ(wrapped["count"], 3);
  EXPECT_EQ(wrapped["pick"], third["pick"]);
  EXPECT_EQ(wrapped["source"], "local");
  EXPECT_FALSE(wrapped.contains("reason"));
  EXPECT_NE(wrapped["pick"], e.suggest({{"mood", "polish"}})["pick"]);
  const Json pick = wrapped["pick"];
  for (const char* key : {"session_id", "title", "project", "evidence"}) EXPECT_TRUE(pick[key].is_string()) << key;
  for (const char* key : {"action", "why", "prompt"}) EXPECT_TRUE(pick["idea"][key].is_string()) << key;

  const Json offline = e.suggest({{"mood", "polish"}, {"ai", true}});
  EXPECT_EQ(offline["reason"], "未选 AI，已用本地建议");
  EXPECT_EQ(offline["source"], "local");
  // With no provider stored the reason is the same as for offline_heuristic: both count as no AI
  // chosen.
  SuggestEngine none(1, std::nullopt);
  EXPECT_EQ(none.suggest({{"mood", "light"}, {"ai", true}})["reason"], "未选 AI，已用本地建议");
}

TEST(LiveSuggestEndToEnd, TheConfirmedAiWordsTheIdeaOrTheLocalOneStays) {
  SuggestEngine e(2, "claude_cli");
  const Json local = e.suggest({{"mood", "challenge"}});

  // The provider fails: the local idea with the reason.
  Json r = e.suggest({{"mood", "challenge"}, {"ai", true}});
  // The answer file does not exist yet, so the script exits with 1.
  EXPECT_EQ(r["reason"], "AI 暂不可用，保留本地建议") << r.dump();
  EXPECT_EQ(r["pick"], local["pick"]);

  // An answer with an empty "why": refused as a whole.
  std::ofstream(e.answer) << R"({"action":"补边界测试","why":"","prompt":"写一条空输入的测试"})";
  r = e.suggest({{"mood", "challenge"}, {"ai", true}});
  EXPECT_EQ(r["reason"], "AI 建议不完整，保留本地建议") << r.dump();
  EXPECT_EQ(r["source"], "local");

  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the request. The words before the object show that JSON wrapped in prose is accepted.
  std::ofstream(e.answer) << R"(好的：{"action":"补边界测试","why":"上次交付漏了空输入，跑通即停","prompt":"为空输入写一条测试并跑通"})";
  r = e.suggest({{"mood", "challenge"}, {"ai", true}});
  EXPECT_EQ(r["source"], "ai") << r.dump();
  EXPECT_FALSE(r.contains("reason"));
  EXPECT_EQ(r["pick"]["idea"], (Json{{"action", "补边界测试"}, {"why", "上次交付漏了空输入，跑通即停"},
                                     {"prompt", "为空输入写一条测试并跑通"}}));
  // The AI rewords the idea; the session it belongs to is still the local pick.
  EXPECT_EQ(r["pick"]["title"], local["pick"]["title"]);
}

}  // namespace
