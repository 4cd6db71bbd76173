// End-to-end: the deploy, skill and playbook routes of the real engine on a
// temporary HOME. The engine runs from a folder that also holds
// quillmere-ctl (hard links of the build's programs), so the hook commands
// it writes name a tool that exists and can be run.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "core_model/testing/records.hpp"
#include "core_model/testing/run_program.hpp"
#include "core_store/db/store.hpp"
#include "deploy/hook_entries.hpp"
#include "engine_process.hpp"

namespace fs = std::filesystem;
namespace ct = core_model::types;
namespace d = quillmere_engine::deploy;
using namespace engine_test;
using nlohmann::json;
using testing::HasSubstr;

namespace {

constexpr const char* PROMPT =
    R"({"prompt":"请执行数据库迁移 migration，运行迁移脚本前记得备份数据库","session_id":"sess-9","cwd":"/repo"})";
const json USER_HOOK = {{"hooks", json::array({{{"command", "notify-send hi"}, {"type", "command"}}})}};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every file under `root` with its content (links and folders by kind).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto st = it->symlink_status();
    out[it->path().string()] =
        fs::is_symlink(st) ? "link" : fs::is_directory(st) ? "dir" : "file:" + read_file(it->path());
  }
  return out;
}

class DeployRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    seed();
    engine_.emplace(home_.path, std::vector<std::string>{"--port", "0", "--db", db().string()},
                    std::map<std::string, std::string>{}, bin() / "quillmere-engine");
    ASSERT_TRUE(engine_->first_line()) << "engine did not start";
    token_ = read_file(home_.path / "data" / "live.token");
  }

  // A confirmed card the recall hook finds for PROMPT, among sessions that
  // share its common words.
  void seed() {
    auto store = core_store::Store::open(db());
    ASSERT_TRUE(store);
    ct::PlaybookCard card = ct::PlaybookCard::new_local_candidate(
        {"数据库迁移前先备份", "执行数据库迁移 migration 之前", "先备份数据库再运行 migration 脚本", "直接在生产库运行迁移",
         "只读查询"},
        std::nullopt);
    card.status = ct::CardStatus::confirmed;
    ASSERT_TRUE(store->upsert_playbook(card, {}));
    std::vector<ct::SessionRecord> sessions;
    for (int i = 0; i < 8; ++i) {
      auto s = core_model::testing::session("s-db-" + std::to_string(i));
      s.clean_goal = "数据库查询变慢，执行计划里运行很久 " + std::to_string(i);
      sessions.push_back(std::move(s));
    }
    ASSERT_TRUE(store->upsert_ingest_batch({}, sessions, {}, {}));
  }

  fs::path home() const { return home_.path; }
  // The build's own folder of programs, where the engine finds quillmere-ctl.
  fs::path bin() const { return fs::path(QM_ENGINE_BIN).parent_path(); }
  fs::path db() const { return home_.path / "data" / "engine.sqlite3"; }
  fs::path settings() const { return home() / ".claude" / "settings.json"; }
  std::string ctl() const { return (bin() / "quillmere-ctl").string(); }

  std::pair<int, json> post(const std::string& path, const json& body) const { return post_raw(path, body.dump()); }
  std::pair<int, json> post_raw(const std::string& path, const std::string& body) const {
    auto r = request(engine_->port, "POST", path, {{"x-quillmere-token", token_}, {"content-type", "application/json"}},
                     body);
    return {r.status, json::parse(r.body, nullptr, false)};
  }
  // Preview, then apply with the preview's two hashes; the apply answer.
  json deploy(json body) {
    auto [status, shown] = post("/api/deploy/preview", body);
    EXPECT_EQ(status, 200) << shown.dump();
    body["base_sha"] = shown["base_sha"];
    body["after_sha"] = shown["after_sha"];
    auto [applied, answer] = post("/api/deploy/apply", body);
    EXPECT_EQ(applied, 200) << answer.dump();
    return answer;
  }
  json revert(const std::string& target) {
    auto [status, answer] = post("/api/deploy/revert", {{"target", target}});
    EXPECT_EQ(status, 200) << answer.dump();
    return answer;
  }

  TempDir home_;
  std::optional<EngineProcess> engine_;
  std::string token_;
};

TEST_F(DeployRoutes, RecallHookInstalledRunsAndRevertsToTheOriginalBytes) {
  const std::string original =
      json{{"hooks", {{"UserPromptSubmit", json::array({USER_HOOK})}}}, {"permissions", {{"allow", {"Bash(ls)"}}}}}
          .dump(2) +
      "\n";
  write(settings(), original);

  auto [status, shown] = post("/api/deploy/preview", {{"target", "claude_hook"}, {"mode", "on"}});
  ASSERT_EQ(status, 200) << shown.dump();
  EXPECT_EQ(shown["exists"], true);
  EXPECT_EQ(shown["mode"], "on");
  EXPECT_THAT(shown["diff"].get<std::string>(), HasSubstr("+ "));
  EXPECT_EQ(read_file(settings()), original);  // the preview writes nothing

  json body = {{"target", "claude_hook"}, {"mode", "on"}, {"base_sha", shown["base_sha"]},
               {"after_sha", shown["after_sha"]}};
  auto [applied, answer] = post("/api/deploy/apply", body);
  ASSERT_EQ(applied, 200) << answer.dump();
  EXPECT_EQ(answer, json({{"bytes", shown["after_preview"].get<std::string>().size()},
                          {"mode", "on"},
                          {"ok", true},
                          {"path", settings().string()},
                          {"target", "claude_hook"},
                          {"token_estimate", 0}}));

  // The file holds the user's hook, then the engine's entry; run through its
  // exact command, the tool prints the recall block.
  const json written = json::parse(read_file(settings()));
  const json& ups = written["hooks"]["UserPromptSubmit"];
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0], USER_HOOK);
  const std::string command = ups[1]["hooks"][0]["command"];
  EXPECT_EQ(command, d::recall_hook_command(ctl(), "on", db().string()));
  const auto run = core_model::testing::run_program("/bin/sh", {"-c", command}, PROMPT, home());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("<quillmere-recall>"));
  EXPECT_THAT(run.out, HasSubstr("数据库迁移前先备份"));

  // The file changed after a preview: 409, and the edit survives.
  auto [again, fresh] = post("/api/deploy/preview", {{"target", "claude_hook"}, {"mode", "shadow"}});
  ASSERT_EQ(again, 200);
  const std::string edited = read_file(settings()) + " ";
  write(settings(), edited);
  auto [stale, refusal] = post("/api/deploy/apply", {{"target", "claude_hook"},
                                                     {"mode", "shadow"},
                                                     {"base_sha", fresh["base_sha"]},
                                                     {"after_sha", fresh["after_sha"]}});
  EXPECT_EQ(stale, 409);
  EXPECT_EQ(refusal["error"], "预览之后文件或要写入的内容变了，请看过新的预览再写入。");
  EXPECT_EQ(read_file(settings()), edited);

  const json undone = revert("claude_hook");
  EXPECT_EQ(undone, json({{"ok", true}, {"path", settings().string()}, {"removed", true}, {"target", "claude_hook"}}));
  EXPECT_EQ(read_file(settings()), original);
}

// Through the routes alone: the recall and live hooks, the resident profile
// and a skill go in, and after the reverts every file is byte for byte what
// it was.
TEST_F(DeployRoutes, EverythingInstalledAndRevertedLeavesTheFilesAsTheyWere) {
  write(settings(), json{{"hooks", {{"PreToolUse", json::array({USER_HOOK})}}}, {"model", "opus"}}.dump(2) + "\n");
  write(home() / ".claude" / "CLAUDE.md", "# 我的规则\n\n- 不要改 vendor/\n");
  write(home() / ".claude" / "skills" / "db-backup" / "SKILL.md", "# 我自己的版本\n");
  const auto before = snapshot(home() / ".claude");

  deploy({{"target", "claude_hook"}});
  deploy({{"target", "claude_live_hook"}});
  EXPECT_EQ(d::live_hook_status(settings(), ctl(), db().string()), d::LiveHookStatus::Installed);
  const json profile = deploy({{"target", "claude_md"}});
  EXPECT_EQ(profile["mode"], "managed");
  EXPECT_GT(profile["token_estimate"].get<int>(), 0);
  const std::string md = read_file(home() / ".claude" / "CLAUDE.md");
  EXPECT_THAT(md, HasSubstr("# 我的规则\n\n- 不要改 vendor/\n\n<!-- trace:managed:start -->\n## Quillmere"));

  auto [installed, skill] =
      post("/api/skills/install",
           {{"skill_name", "db-backup"}, {"skill_markdown", "# 备份\n先备份再迁移\n"}, {"agent", "claude"}});
  ASSERT_EQ(installed, 200) << skill.dump();
  const fs::path skill_file = fs::canonical(home()) / ".claude" / "skills" / "db-backup" / "SKILL.md";
  EXPECT_EQ(skill["path"], skill_file.string());
  EXPECT_EQ(read_file(skill_file), "# 备份\n先备份再迁移\n");
  EXPECT_NE(snapshot(home() / ".claude"), before);

  EXPECT_EQ(revert("claude_live_hook")["removed"], true);
  EXPECT_EQ(revert("claude_hook")["removed"], true);
  EXPECT_EQ(revert("claude_md")["removed"], true);
  // A skill has no remover: installing the earlier text puts it back.
  auto [restored, _] = post("/api/skills/install",
                            {{"skill_name", "db-backup"}, {"skill_markdown", "# 我自己的版本\n"}, {"agent", "claude"}});
  ASSERT_EQ(restored, 200);
  EXPECT_EQ(snapshot(home() / ".claude"), before);

  // A second revert finds nothing and writes nothing.
  EXPECT_EQ(revert("claude_md")["removed"], false);
  EXPECT_EQ(snapshot(home() / ".claude"), before);
}

TEST_F(DeployRoutes, RefusalsAnswerWithTheirStatusAndWriteNothing) {
  fs::create_directories(home() / "elsewhere");
  fs::create_directories(home() / "proj");
  fs::create_directory_symlink(home() / "elsewhere", home() / "proj" / ".claude");
  const std::string proj = (home() / "proj").string();
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"/api/deploy/preview", R"({"scope":"global"})", 400, "请求 JSON 格式无效"},
      {"/api/deploy/preview", R"({"target":"claude_md","mode":null})", 400, "请求 JSON 格式无效"},
      {"/api/deploy/apply", R"(["claude_hook","global",null,"on"])", 409,
       "预览之后文件或要写入的内容变了，请看过新的预览再写入。"},
      {"/api/deploy/revert", R"({"target":"settings"})", 400,
       "无效的 target：仅支持 claude_md | agents_md | claude_hook | claude_live_hook"},
      {"/api/deploy/preview", R"({"target":"claude_md","scope":"PROJECT","project_dir":"rel/dir"})", 400,
       "project_dir 必须是绝对路径"},
      {"/api/deploy/apply", json{{"target", "claude_hook"}, {"scope", "project"}, {"project_dir", proj}}.dump(), 400,
       "目标路径越界，已拒绝写入"},
      {"/api/skills/install", R"({"skill_name":"../x","skill_markdown":"x"})", 400,
       "无效的 skill_name：仅允许 [a-z0-9-] 且首尾必须为字母或数字，禁止路径穿越"},
      {"/api/skills/install",
       json{{"skill_name", "x"}, {"skill_markdown", "x"}, {"agent", "both"}, {"scope", "project"}, {"project_dir", proj}}
           .dump(),
       400, "目标路径越界，已拒绝写入"},
      {"/api/skills/install", R"({"skill_name":"x"})", 400, "请求 JSON 格式无效"},
  };
  for (const auto& c : cases) {
    auto [status, answer] = post_raw(c.path, c.body);
    EXPECT_EQ(status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(answer["error"], c.error) << c.path << " " << c.body;
  }
  EXPECT_TRUE(snapshot(home() / "elsewhere").empty());
  EXPECT_FALSE(fs::exists(settings()));
}

TEST_F(DeployRoutes, PlaybookSaveReviewAndScope) {
  const json evidence = json::array({{{"session_id", "s-db-1"}, {"quote", "先备份 ops@example.com"}}});
  json card = {{"title", "迁移前备份"},  {"when_to_use", "迁移前"},           {"do_this", "先备份"},
               {"avoid", "直接迁移"},    {"dont_use_when", "只读"},           {"workstream", "project:/work/app"},
               {"evidence", evidence}};
  struct Refusal {
    json body;
    std::string error;
  };
  const Refusal refusals[] = {
      {[&] {
         json b = card;
         b.erase("evidence");
         return b;
       }(),
       "候选卡必须附带至少 1 条真实会话证据（session_id + quote），拒绝无证据空卡"},
      {[&] {
         json b = card;
         b["evidence"] = json::array({{{"session_id", " \u3000"}}});
         return b;
       }(),
       "候选卡必须附带至少 1 条真实会话证据（session_id + quote），拒绝无证据空卡"},
      {[&] {
         json b = card;
         b["evidence"].push_back({{"quote", "no session"}});
         return b;
       }(),
       "请求 JSON 格式无效"},
      {[&] {
         json b = card;
         b["do_this"] = "  ";
         return b;
       }(),
       "卡片标题与做法不能为空"},
  };
  for (const auto& r : refusals) {
    auto [status, answer] = post("/api/playbooks/save", r.body);
    EXPECT_EQ(status, 400) << r.body.dump();
    EXPECT_EQ(answer["error"], r.error) << r.body.dump();
  }

  auto [saved, first] = post("/api/playbooks/save", card);
  ASSERT_EQ(saved, 200) << first.dump();
  EXPECT_EQ(first["deduped"], false);
  EXPECT_EQ(first["xp_award"], 0);
  EXPECT_EQ(first.begin().key(), "card");
  const std::string id = first["card"]["card_id"];
  EXPECT_EQ(first["card"]["status"], "candidate");
  auto [saved_again, second] = post("/api/playbooks/save", card);
  ASSERT_EQ(saved_again, 200);
  EXPECT_EQ(second["deduped"], true);

  auto [bad_action, refused] = post("/api/playbooks/review", {{"card_id", "no-such-card"}, {"action", "Confirm"}});
  EXPECT_EQ(bad_action, 400);
  EXPECT_EQ(refused["error"], "无效的 review action");
  auto [unknown, not_found] = post("/api/playbooks/review", {{"card_id", "no-such-card"}, {"action", "y"}});
  EXPECT_EQ(unknown, 400);
  EXPECT_NE(not_found["error"], "无效的 review action");
  for (int i = 0; i < 2; ++i) {
    auto [reviewed, reviewed_card] = post("/api/playbooks/review", {{"card_id", id}, {"action", "confirm"}, {"note", "ok"}});
    ASSERT_EQ(reviewed, 200) << reviewed_card.dump();
    EXPECT_EQ(reviewed_card["status"], "confirmed");
  }

  auto [shared, shared_card] = post("/api/playbooks/scope", {{"card_id", id}, {"shared", true}});
  ASSERT_EQ(shared, 200) << shared_card.dump();
  EXPECT_EQ(shared_card["scope_key"], "shared:/work/app");
  auto [bound, bound_card] = post_raw("/api/playbooks/scope", "[\"" + id + "\", false]");
  ASSERT_EQ(bound, 200);
  EXPECT_EQ(bound_card["scope_key"], "project:/work/app");
  auto [wrong_kind, _] = post_raw("/api/playbooks/scope", R"({"card_id":"x","shared":"true"})");
  EXPECT_EQ(wrong_kind, 400);
}

}  // namespace
