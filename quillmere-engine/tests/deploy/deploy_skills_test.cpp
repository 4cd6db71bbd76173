// Skill install: the roots per agent and scope, the name and text checks,
// and the link and traversal refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core_model/testing/temp_dir.hpp"
#include "deploy/skills.hpp"

namespace {

namespace fs = std::filesystem;
namespace d = quillmere_engine::deploy;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every path under `root`, links not followed, with its kind.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto st = it->symlink_status();
    out[it->path().string()] = fs::is_symlink(st) ? "link" : fs::is_directory(st) ? "dir" : "file:" + read(it->path());
  }
  return out;
}

class Skills : public ::testing::Test {
 protected:
  Skills() : home_(fs::canonical(tmp_.path()) / "home"), proj_(fs::canonical(tmp_.path()) / "proj") {
    fs::create_directories(home_);
    fs::create_directories(proj_);
  }
  static d::InstallSkillBody body(std::string name, std::string agent = "codex") {
    d::InstallSkillBody b;
    b.skill_name = std::move(name);
    b.skill_markdown = "# Skill\n\nsteps\n";
    b.agent = std::move(agent);
    return b;
  }

  core_model::testing::TempDir tmp_;
  fs::path home_, proj_;
};

TEST_F(Skills, RootsByAgentAndScope) {
  struct Case {
    std::string agent;
    std::vector<std::string> roots;
  };
  const Case cases[] = {
      {"codex", {".agents/skills"}},     {"Claude-Code", {".claude/skills"}},
      {"claude_code", {".claude/skills"}}, {"BOTH", {".claude/skills", ".agents/skills"}},
      {"all", {".claude/skills", ".agents/skills"}}, {"gemini", {".agents/skills"}},
  };
  for (const auto& c : cases) {
    auto r = d::skill_roots(home_, c.agent, "global", std::nullopt);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->roots.size(), c.roots.size()) << c.agent;
    for (std::size_t i = 0; i < c.roots.size(); ++i) EXPECT_EQ(r->roots[i], home_ / c.roots[i]) << c.agent;
    EXPECT_FALSE(r->project);
  }
  auto project = d::skill_roots(home_, "codex", "PROJECT", " " + proj_.string() + " ");
  ASSERT_TRUE(project);
  EXPECT_EQ(project->roots[0], proj_ / ".agents/skills");
  EXPECT_EQ(project->project, proj_);
  EXPECT_EQ(d::skill_roots(home_, "codex", "project", std::nullopt).error().message, "项目级安装需要有效的 project_dir");
  EXPECT_EQ(d::skill_roots(home_, "codex", "project", (proj_ / ".." / "proj").string()).error().message,
            "project_dir 禁止包含路径穿越组件 `..`");
}

TEST_F(Skills, InstallWritesTheTextExactlyAndAnswersEveryPath) {
  d::InstallSkillBody b = body("db-backup", "Both");
  b.skill_markdown = "  # 备份\n\n先备份\n\n";  // kept as received
  auto r = d::install_skills(home_, b);
  ASSERT_TRUE(r) << r.error().message;
  const std::string claude = (home_ / ".claude/skills/db-backup/SKILL.md").string();
  const std::string agents = (home_ / ".agents/skills/db-backup/SKILL.md").string();
  EXPECT_EQ((*r)["paths"], nlohmann::json::array({claude, agents}));
  EXPECT_EQ((*r)["path"], claude);
  EXPECT_EQ((*r)["bytes"], b.skill_markdown.size());
  EXPECT_EQ((*r)["agent"], "Both");
  EXPECT_EQ((*r)["scope"], "global");
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ(r->begin().key(), "agent");
  EXPECT_EQ(read(claude), b.skill_markdown);
  EXPECT_EQ(read(agents), b.skill_markdown);

  // Again with another text: replaced.
  b.skill_markdown = "v2\n";
  ASSERT_TRUE(d::install_skills(home_, b));
  EXPECT_EQ(read(agents), "v2\n");
}

TEST_F(Skills, NamesAndTextsThatAreRefused) {
  const std::string slug_message = "无效的 skill_name：仅允许 [a-z0-9-] 且首尾必须为字母或数字，禁止路径穿越";
  for (const std::string& name : std::vector<std::string>{"", "-a", "a-", "A", "a.b", "a/b", "..", "../x", ".", std::string(65, 'a')}) {
    auto r = d::install_skills(home_, body(name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, slug_message) << name;
  }
  for (const std::string& name : std::vector<std::string>{"a", std::string(64, 'z'), "x-1"}) EXPECT_TRUE(d::install_skills(home_, body(name))) << name;

  d::InstallSkillBody blank = body("ok");
  blank.skill_markdown = " \n\t\n";
  EXPECT_EQ(d::install_skills(home_, blank).error().message, "skill_markdown 不能为空");
  d::InstallSkillBody big = body("big");
  big.skill_markdown = std::string(d::SKILL_MARKDOWN_LIMIT, 'x');
  auto at_limit = d::install_skills(home_, big);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ((*at_limit)["bytes"], 131072);
  big.skill_markdown += "x";
  EXPECT_EQ(d::install_skills(home_, big).error().message, "skill_markdown 超过 128KB 上限");
}

TEST_F(Skills, LinksAndTraversalAreRefusedWithNothingWrittenThroughThem) {
  const fs::path elsewhere = fs::canonical(tmp_.path()) / "elsewhere";
  fs::create_directories(elsewhere);

  // A skill folder that is a link to another folder.
  fs::create_directories(home_ / ".agents/skills");
  fs::create_directory_symlink(elsewhere, home_ / ".agents/skills/linked");
  auto linked = d::install_skills(home_, body("linked"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().status, 400);
  EXPECT_EQ(linked.error().message, "目标路径为软链接，拒绝写入: " + (home_ / ".agents/skills/linked").string());

  // SKILL.md itself a link.
  fs::create_directories(home_ / ".agents/skills/filelink");
  fs::create_symlink(elsewhere / "target.md", home_ / ".agents/skills/filelink/SKILL.md");
  auto file_link = d::install_skills(home_, body("filelink"));
  ASSERT_FALSE(file_link);
  EXPECT_EQ(file_link.error().message,
            "目标路径为软链接，拒绝写入: " + (home_ / ".agents/skills/filelink/SKILL.md").string());

  // In a project, a .claude linked outside it: refused before anything is
  // created there.
  fs::create_directory_symlink(elsewhere, proj_ / ".claude");
  d::InstallSkillBody in_project = body("p", "claude");
  in_project.scope = "project";
  in_project.project_dir = proj_.string();
  auto outside = d::install_skills(home_, in_project);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().status, 400);
  EXPECT_EQ(outside.error().message, "目标路径越界，已拒绝写入");
  EXPECT_TRUE(tree(elsewhere).empty());

  // In the home, a skills root that is itself a link is followed: the answer
  // names the resolved path.
  const fs::path shared = fs::canonical(tmp_.path()) / "shared-skills";
  fs::create_directories(shared);
  fs::create_directories(home_ / ".claude");
  fs::create_directory_symlink(shared, home_ / ".claude/skills");
  auto followed = d::install_skills(home_, body("s", "claude"));
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ((*followed)["path"], (shared / "s/SKILL.md").string());
}

}  // namespace
