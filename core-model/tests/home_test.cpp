// The one home-folder rule: HOME when usable, else the account's home; never
// a shared temporary folder.
#include "core_model/home.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "core_model/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Sets or unsets HOME for one test and puts the old value back.
class ScopedHome {
 public:
  explicit ScopedHome(const char* value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) ::setenv("HOME", value, 1);
    else ::unsetenv("HOME");
  }
  ~ScopedHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

TEST(HomeFolder, HomeWhenUsableElseTheAccountsHome) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const fs::path account = pw->pw_dir;
  struct Case {
    const char* home;  // nullptr: unset
    fs::path want;
  };
  const Case cases[] = {
      {"/home/someone", "/home/someone"},
      {"/home/some one/", "/home/some one/"},
      {nullptr, account},
      {"", account},
      {"  \t", account},
      {"/tmp/\xff\xfe", account},
  };
  for (const auto& c : cases) {
    ScopedHome home(c.home);
    const auto got = core_model::home::home_folder();
    ASSERT_TRUE(got) << (c.home ? c.home : "(unset)");
    EXPECT_EQ(*got, c.want) << (c.home ? c.home : "(unset)");
    EXPECT_NE(*got, fs::path("/tmp")) << (c.home ? c.home : "(unset)");
  }
}

// The data folder's one rule for folders, for the store and the scratch key
// alike: every missing folder is made private, those already there keep
// their mode, and a file in the way is an error naming it.
TEST(PrivateDirs, MissingFoldersAreMadePrivate) {
  core_model::testing::TempDir dir;
  const fs::path open = dir.path() / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms(0755), fs::perm_options::replace);
  const fs::path deep = open / "a/b/c";
  ASSERT_TRUE(core_model::home::create_private_dirs(deep));
  for (const fs::path& p : {open / "a", open / "a/b", deep})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0700)) << p;
  EXPECT_EQ(fs::status(open).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(core_model::home::create_private_dirs(deep)) << "already there";

  std::ofstream(open / "file") << "x";
  const auto blocked = core_model::home::create_private_dirs(open / "file/sub");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find((open / "file").string()), std::string::npos) << blocked.error();
}

}  // namespace
