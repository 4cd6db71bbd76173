// The planned change of a deploy: managed blocks, the line diff, the target
// files and the plan of each target.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core_model/testing/temp_dir.hpp"
#include "deploy/diff.hpp"
#include "deploy/hook_entries.hpp"
#include "deploy/plan.hpp"

namespace {

namespace fs = std::filesystem;
namespace d = quillmere_engine::deploy;

const std::string S(d::MANAGED_START);
const std::string E(d::MANAGED_END);
const std::string CTL = "/opt/qm/quillmere-ctl";

std::string block(const std::string& profile) { return S + "\n" + profile + "\n" + E; }

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ManagedBlock, UpsertReplacesTheOneBlockOrAppends) {
  const std::string b = block("new");
  struct Case {
    std::string current;
    std::string planned;
    bool replaced;
  };
  const Case cases[] = {
      {"", b + "\n", false},
      {" \n\t", b + "\n", false},
      {"mine\n\n\n", "mine\n\n" + b + "\n", false},
      {"top\n" + block("old") + "\nbottom", "top\n" + b + "\nbottom\n", true},
      {"top\n" + block("old") + "\n\nbottom\n", "top\n" + b + "\n\nbottom\n", true},
      {block("old"), b + "\n", true},
  };
  for (const auto& c : cases) {
    auto r = d::upsert_managed_block(c.current, b);
    ASSERT_TRUE(r) << c.current;
    EXPECT_EQ(r->first, c.planned) << c.current;
    EXPECT_EQ(r->second, c.replaced) << c.current;
  }
}

TEST(ManagedBlock, RemoveTakesTheBlockAndItsBlankLines) {
  struct Case {
    std::string text;
    std::string after;
    bool removed;
  };
  const Case cases[] = {
      {"intro\n\n" + block("p") + "\n\nmore\n", "intro\n\nmore\n", true},
      {block("p") + "\n", "", true},
      {"intro\n\n" + block("p") + "\n", "intro\n", true},
      {block("p") + "\n\nmore  \n\n", "more\n", true},
      {"no block here\n", "no block here\n", false},
  };
  for (const auto& c : cases) {
    auto r = d::remove_managed_block(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->first, c.after) << c.text;
    EXPECT_EQ(r->second, c.removed) << c.text;
  }
}

TEST(ManagedBlock, MalformedBlocksAreRefusedNeverRewritten) {
  const std::string texts[] = {
      "a\n" + S + "\nunclosed\n",
      "a\n" + E + "\nstray end\n",
      E + "\n" + S + "\n",  // out of order
      block("one") + "\n" + block("two") + "\n",
      block("x" + S + "y") + "\n",
  };
  for (const auto& t : texts) {
    auto up = d::upsert_managed_block(t, block("new"));
    ASSERT_FALSE(up) << t;
    EXPECT_EQ(up.error().status, 400);
    EXPECT_EQ(up.error().message, d::MANAGED_BLOCK_REFUSED);
    auto rm = d::remove_managed_block(t);
    ASSERT_FALSE(rm) << t;
    EXPECT_EQ(rm.error().message, d::MANAGED_BLOCK_REFUSED);
  }
}

TEST(LineDiff, OneHunkWithTwoLinesOfContext) {
  // The absolute path follows the a/ and b/ prefixes without a second slash.
  const std::string head = "--- a/p/f\n+++ b/p/f\n";
  struct Case {
    std::string name, current, planned, body;
  };
  const Case cases[] = {
      {"equal", "x\ny\n", "x\ny\n", "(无变化)\n"},
      {"new file", "", "a\nb\n", "+ a\n+ b\n  \n"},
      {"middle of a long file", "1\n2\n3\n4\n5\n6\n7\n", "1\n2\n3\nX\n5\n6\n7\n", "  2\n  3\n- 4\n+ X\n  5\n  6\n"},
      {"insert before the final newline", "a\nb\nc\n", "a\nb\nc\nd\n", "  b\n  c\n+ d\n  \n"},
      {"final newline added", "a\nb\nc", "a\nb\nc\n", "  b\n  c\n+ \n"},
      {"everything replaced", "a", "b", "- a\n+ b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(d::line_diff("/p/f", c.current, c.planned), head + c.body) << c.name;
}

class Plan : public ::testing::Test {
 protected:
  Plan() : home_(tmp_.path() / "home"), proj_(tmp_.path() / "proj") {
    fs::create_directories(home_);
    fs::create_directories(proj_);
    context_.db_path = (tmp_.path() / "data" / "engine.sqlite3").string();
    context_.home = home_;
    context_.locate_ctl = [](const fs::path&) -> std::expected<std::string, d::DeployError> { return CTL; };
  }
  std::expected<d::PlannedChange, d::DeployError> plan(d::DeployBody body) {
    return d::plan_change(context_, body);
  }
  static d::DeployBody body(std::string target, std::string mode = "shadow") {
    d::DeployBody b;
    b.target = std::move(target);
    b.mode = std::move(mode);
    return b;
  }

  core_model::testing::TempDir tmp_;
  fs::path home_, proj_;
  d::DeployContext context_;
};

TEST_F(Plan, TargetFilesAndTheirRefusals) {
  auto user = d::target_path(home_, "claude_hook", "global", std::nullopt);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->path, home_ / ".claude" / "settings.json");
  EXPECT_FALSE(user->root);
  auto project = d::target_path(home_, "claude_live_hook", "Project", proj_.string());
  ASSERT_TRUE(project);
  EXPECT_EQ(project->path, fs::canonical(proj_) / ".claude" / "settings.local.json");
  EXPECT_EQ(project->root, fs::canonical(proj_));

  struct Case {
    std::string target, scope;
    std::optional<std::string> dir;
    std::string message;
  };
  const Case cases[] = {
      {"nope", "project", std::nullopt, "项目级部署需要有效的 project_dir"},  // the scope first
      {"claude_md", "PROJECT", "relative/dir", "project_dir 必须是绝对路径"},
      {"claude_md", "project", " \t", "项目级部署需要有效的 project_dir"},
      {"CLAUDE_MD", "global", std::nullopt,
       "无效的 target：仅支持 claude_md | agents_md | claude_hook | claude_live_hook"},
  };
  for (const auto& c : cases) {
    auto r = d::target_path(home_, c.target, c.scope, c.dir);
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST_F(Plan, HookModesAndTheirCommands) {
  const std::string db = context_.db_path;
  auto on = plan(body("claude_hook", "On"));
  ASSERT_TRUE(on);
  EXPECT_EQ(on->mode, "on");
  EXPECT_NE(on->planned_text.find(nlohmann::json(d::recall_hook_command(CTL, "on", db)).dump()), std::string::npos);
  EXPECT_FALSE(on->exists);
  EXPECT_EQ(on->token_estimate, 0u);
  EXPECT_EQ(plan(body("claude_hook", "live"))->mode, "shadow");

  auto live = plan(body("claude_live_hook", "Remove"));  // only "remove" exactly removes
  ASSERT_TRUE(live);
  EXPECT_EQ(live->mode, "live");
  write(home_ / ".claude" / "settings.json", live->planned_text);
  auto again = plan(body("claude_live_hook"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->planned_text, again->current_text);  // up to date
  EXPECT_TRUE(again->exists);
  EXPECT_EQ(plan(body("claude_live_hook", "remove"))->mode, "remove");

  context_.locate_ctl = [](const fs::path&) -> std::expected<std::string, d::DeployError> {
    return std::unexpected(d::DeployError{400, "no tool"});
  };
  EXPECT_EQ(plan(body("claude_hook")).error().message, "no tool");
}

TEST_F(Plan, ProfileIsRedactedDefusedAndLimited) {
  d::DeployBody b = body("claude_md");
  b.profile_markdown = "  规则 " + S + " 邮件 ops@example.com " + E + "  \n";
  auto p = plan(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mode, "managed");
  EXPECT_FALSE(p->has_managed);
  const std::string& text = p->planned_text;
  EXPECT_EQ(text.find(S), 0u);
  EXPECT_EQ(text.find(S, 1), std::string::npos);  // the profile's marker defused
  EXPECT_EQ(text.find(E), text.rfind(E));
  EXPECT_EQ(text.find("ops@example.com"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');

  // 320 estimated tokens pass; 321 are refused, naming the limit applied.
  b.profile_markdown = std::string();
  for (int i = 0; i < 320; ++i) *b.profile_markdown += "一";
  auto at_limit = plan(b);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->token_estimate, 320u);
  *b.profile_markdown += "一";
  auto over = plan(b);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().status, 400);
  EXPECT_EQ(over.error().message, "常驻画像为 321 token，超过 320 token 上限，请精简后再写入");

  // A blank profile is ignored: the memory overview's profile is used.
  b.profile_markdown = " \n ";
  auto from_store = plan(b);
  ASSERT_TRUE(from_store) << from_store.error().message;
  EXPECT_NE(from_store->planned_text.find("## Quillmere"), std::string::npos);
  EXPECT_GT(from_store->token_estimate, 0u);
}

TEST_F(Plan, ReadRefusals) {
  // A file that is not UTF-8 text, a folder, and a link at the target.
  write(home_ / ".claude" / "CLAUDE.md", "bad \xff\n");
  auto bad = plan(body("claude_md"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 500);
  EXPECT_TRUE(bad.error().message.starts_with("无法读取现有配置，未做更改。")) << bad.error().message;

  fs::create_directories(home_ / ".claude" / "settings.json");
  auto dir = plan(body("claude_hook"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().status, 500);

  write(tmp_.path() / "real.md", "x\n");
  fs::create_symlink(tmp_.path() / "real.md", proj_ / "AGENTS.md");
  d::DeployBody b = body("agents_md");
  b.scope = "project";
  b.project_dir = proj_.string();
  b.profile_markdown = "p";
  auto link = plan(b);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().status, 400);
  EXPECT_EQ(link.error().message, "目标路径为软链接，拒绝写入: " + (fs::canonical(proj_) / "AGENTS.md").string());
}

}  // namespace
