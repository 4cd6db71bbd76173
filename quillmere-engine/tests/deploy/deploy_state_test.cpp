// The installed-state reader and the project folder check of deploy.
#include <gtest/gtest.h>

#include <fstream>

#include "core_model/testing/temp_dir.hpp"
#include "deploy/hook_entries.hpp"
#include "deploy/state.hpp"
#include "routes/memory/memory.hpp"

namespace {

namespace fs = std::filesystem;
namespace d = quillmere_engine::deploy;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(DeployState, ProjectDirChecksInOrder) {
  core_model::testing::TempDir tmp;
  write(tmp.path() / "file", "x");
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"relative/dir", "project_dir 必须是绝对路径"},
      {(tmp.path() / ".." / "x").string(), "project_dir 禁止包含路径穿越组件 `..`"},
      {(tmp.path() / "missing").string(), "project_dir 目录不存在"},
      {(tmp.path() / "file").string(), "project_dir 不是有效目录"},
      // The system would read only up to the NUL: an existing folder.
      {tmp.path().string() + std::string("\0/elsewhere", 11), "project_dir 不是有效目录"},
      {std::string("relative\0", 9), "project_dir 不是有效目录"},
  };
  for (const auto& c : cases) {
    auto r = d::resolve_project_dir(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, c.error);
  }
  fs::create_directory(tmp.path() / "proj");
  fs::create_directory_symlink(tmp.path() / "proj", tmp.path() / "link");
  auto r = d::resolve_project_dir("  " + (tmp.path() / "link").string() + " ");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, fs::canonical(tmp.path() / "proj"));
}

TEST(DeployState, ReadsBlocksAndHookModeOfUserOrProjectFiles) {
  core_model::testing::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path proj = tmp.path() / "proj";
  fs::create_directories(proj);
  const std::string block = std::string(d::MANAGED_END) + "\nx\n" + std::string(d::MANAGED_START);
  write(home / ".claude" / "CLAUDE.md", "mine\n" + block);
  // A foreign command that only names the tool does not count.
  nlohmann::json user_hooks = {{"hooks",
                                {{"UserPromptSubmit",
                                  {{{"hooks",
                                     {{{"command", "other"}},
                                      {{"command", "echo quillmere-ctl hook --mode on"}},
                                      {{"command", d::recall_hook_command("/bin/quillmere-ctl", "shadow", "/d")}}}}}}}}}};
  write(home / ".claude" / "settings.json", user_hooks.dump());
  write(proj / "AGENTS.md", block);
  nlohmann::json flat = {
      {"hooks", {{"UserPromptSubmit", {{{"command", d::recall_hook_command("/bin/quillmere-ctl", "on", "/d")}}}}}}};
  write(proj / ".claude" / "settings.local.json", flat.dump());

  auto user = d::deployment_state(home, std::nullopt);
  EXPECT_TRUE(user.claude_md_installed);
  EXPECT_FALSE(user.agents_md_installed);
  EXPECT_EQ(user.hook_mode, "shadow");
  EXPECT_EQ(user.hook_path, (home / ".claude" / "settings.json").string());

  auto project = d::deployment_state(home, proj.string());
  EXPECT_FALSE(project.claude_md_installed);
  EXPECT_TRUE(project.agents_md_installed);
  EXPECT_EQ(project.hook_mode, "off");  // flat entries are not read
  EXPECT_EQ(project.claude_md_path, (fs::canonical(proj) / "CLAUDE.md").string());

  // A project folder that does not resolve falls back to the user's files.
  EXPECT_EQ(d::deployment_state(home, (tmp.path() / "missing").string()).hook_mode, "shadow");
  EXPECT_EQ(d::to_json(user).begin().key(), "claude_md_installed");
}

TEST(WikiExportFolder, BesideTheDatabaseElsePrivateDataFolder) {
  namespace m = quillmere_engine::routes::memory;
  EXPECT_EQ(*m::wiki_dir("/data/q/engine.sqlite3"), fs::path("/data/q/wiki"));
  EXPECT_EQ(*m::wiki_dir("engine.sqlite3"), fs::path("wiki"));
  core_model::testing::TempDir tmp;
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", tmp.path().c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  auto dir = m::wiki_dir("");
  if (old) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_TRUE(dir->string().starts_with(tmp.path().string())) << dir->string();
  EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
