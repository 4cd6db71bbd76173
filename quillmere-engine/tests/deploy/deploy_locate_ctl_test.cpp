// Which quillmere-ctl the hook entries name, for engines in lasting and
// transient places.
#include <gtest/gtest.h>

#include <fstream>

#include "core_model/testing/temp_dir.hpp"
#include "deploy/locate_ctl.hpp"

namespace {

namespace fs = std::filesystem;
namespace d = quillmere_engine::deploy;

void tool(const fs::path& p, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, perms);
}

struct Places {
  core_model::testing::TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path user_app = home / "Applications/Quillmere.app/Contents/Resources/quillmere-ctl";

  std::string locate(const fs::path& exe) const {
    auto r = d::locate_ctl_for_executable(exe, home);
    if (r) return *r;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, d::CTL_NOT_FOUND);
    return "error";
  }
};

TEST(LocateCtl, SiblingOfALastingEngine) {
  Places p;
  const fs::path app = p.tmp.path() / "opt/Quillmere.app/Contents/Resources";
  tool(p.user_app);
  tool(app / "quillmere-ctl");
  EXPECT_EQ(p.locate(app / "quillmere-engine"), (app / "quillmere-ctl").string());

  // Unusable siblings: a link to a valid tool, no execute bit, a folder.
  fs::remove(app / "quillmere-ctl");
  fs::create_symlink(p.user_app, app / "quillmere-ctl");
  EXPECT_EQ(p.locate(app / "quillmere-engine"), "error");
  fs::remove(app / "quillmere-ctl");
  tool(app / "quillmere-ctl", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(p.locate(app / "quillmere-engine"), "error");
  fs::remove(app / "quillmere-ctl");
  fs::create_directory(app / "quillmere-ctl");
  EXPECT_EQ(p.locate(app / "quillmere-engine"), "error");
  // Any one execute bit will do.
  fs::remove(app / "quillmere-ctl");
  tool(app / "quillmere-ctl", fs::perms::owner_read | fs::perms::others_exec);
  EXPECT_EQ(p.locate(app / "quillmere-engine"), (app / "quillmere-ctl").string());
}

TEST(LocateCtl, TransientPlacesPreferTheInstalledApp) {
  Places p;
  const fs::path downloads = p.home / "Downloads/Quillmere.app/Contents/Resources";
  const fs::path dist = p.tmp.path() / "src/dist/bin";
  const fs::path distribution = p.tmp.path() / "src/distribution/bin";
  const fs::path translocated = p.tmp.path() / "private/var/AppTranslocation/X/d/Quillmere.app/Contents/Resources";
  for (const fs::path& dir : {downloads, dist, distribution, translocated}) tool(dir / "quillmere-ctl");

  // No installed app (assuming none under /Applications here): the sibling.
  EXPECT_EQ(p.locate(downloads / "quillmere-engine"), (downloads / "quillmere-ctl").string());
  EXPECT_EQ(p.locate(dist / "quillmere-engine"), (dist / "quillmere-ctl").string());

  // A link in the user's Applications does not count either.
  fs::create_directories(p.user_app.parent_path());
  fs::create_symlink(downloads / "quillmere-ctl", p.user_app);
  EXPECT_EQ(p.locate(downloads / "quillmere-engine"), (downloads / "quillmere-ctl").string());
  fs::remove(p.user_app);

  tool(p.user_app);
  const std::string app = p.user_app.string();
  EXPECT_EQ(p.locate(downloads / "quillmere-engine"), app);
  EXPECT_EQ(p.locate(dist / "quillmere-engine"), app);
  EXPECT_EQ(p.locate(translocated / "quillmere-engine"), app);
  EXPECT_EQ(p.locate("/Volumes/Quillmere/Quillmere.app/Contents/Resources/quillmere-engine"), app);
  // Whole components only.
  EXPECT_EQ(p.locate(distribution / "quillmere-engine"), (distribution / "quillmere-ctl").string());
  EXPECT_EQ(p.locate("/VolumesData/Quillmere.app/Contents/Resources/quillmere-engine"), "error");
  EXPECT_EQ(p.locate(p.home / "DownloadsOld/quillmere-engine"), "error");
}

// Off macOS there is no Applications folder to send the user to: the text
// says where the tool was looked for, the engine's own folder.
TEST(LocateCtl, NotFoundSaysWhereItLooked) {
  Places p;
  const fs::path bin = p.tmp.path() / "build/debug/bin";
  EXPECT_EQ(p.locate(bin / "quillmere-engine"), "error");
  const std::string_view text = d::CTL_NOT_FOUND;
  EXPECT_TRUE(text.starts_with("找不到可执行的 quillmere-ctl。")) << text;
  EXPECT_EQ(text.find("应用程序"), std::string_view::npos) << text;
  EXPECT_NE(text.find("和 quillmere-engine 在同一个文件夹"), std::string_view::npos) << text;
  // A macOS build keeps the bundle's words.
  EXPECT_EQ(core_model::MAC_PLATFORM_WORDS.ctl_not_found,
            "找不到可执行的 quillmere-ctl。请从「应用程序」打开完整的 Quillmere 后重试。");
}

TEST(LocateCtl, RunningEngineUsesItsOwnPath) {
  Places p;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  auto a = d::locate_ctl_executable(p.home);
  auto b = d::locate_ctl_for_executable(self, p.home);
  EXPECT_EQ(a.has_value(), b.has_value());
  if (a && b) {
    EXPECT_EQ(*a, *b);
  }
}

}  // namespace
