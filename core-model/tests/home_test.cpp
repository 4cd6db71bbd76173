// The one home-folder rule: HOME when usable, else the account's home; never
// a shared temporary folder.
#include "core_model/home.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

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

}  // namespace
