// Our own AI calls' scratch folders are known wherever they were made, by a
// tag only the user's own key confirms; the user's folders never are.
#include "core_model/scratch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core_model/home.hpp"
#include "core_model/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace scratch = core_model::scratch;

// Sets variables for one test and puts them back afterwards.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

constexpr const char* kId = "0195f3a2-7c1e-7a3b-8d4e-5f6a7b8c9d0e";

class ScratchFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "home");
    env_.set("HOME", (dir_.path() / "home").string());
    env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
    fs::create_directories(dir_.path() / "engine-tmp");
    env_.set("TMPDIR", (dir_.path() / "engine-tmp").string());
  }
  fs::path key_file() const { return dir_.path() / "data/Quillmere" / std::string(scratch::KEY_FILE); }

  core_model::testing::TempDir dir_;
  ScopedEnv env_;
};

// A folder another program made under its own temporary folder (here one
// this process does not use) is known there, inside it, and after the
// folder itself is gone; a forged or foreign tag is not.
TEST_F(ScratchFolders, KnownWhereverTheyWereMade) {
  const std::string name = scratch::folder_name(scratch::CLAUDE, kId);
  ASSERT_TRUE(fs::exists(key_file()));
  EXPECT_EQ((fs::status(key_file()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(name.size(), std::string(scratch::CLAUDE).size() + 1 + std::string(kId).size() + 1 + scratch::TAG_DIGITS);
  const std::string made = "/home/alice/tmp/" + name + "-Ab12Cd";
  std::string forged = made;
  forged[forged.size() - 8] = forged[forged.size() - 8] == '0' ? '1' : '0';  // one digit of the tag
  std::string other_kind = made;
  other_kind.replace(0, std::string("/home/alice/tmp/").size() + std::string(scratch::CLAUDE).size(),
                     "/home/alice/tmp/" + std::string(scratch::CODEX));  // the tag of another name
  const std::vector<std::pair<std::string, bool>> cases = {
      {made, true},
      {made + "/", true},
      {made + "/sub/dir", true},
      {"/var/tmp/elsewhere/" + name + "-zz99QQ", true},
      {forged, false},
      {other_kind, false},
      {made + "x", false},                       // no mkdtemp suffix of six
      {"/home/alice/tmp/" + name, false},         // no suffix at all
      {"/home/alice/" + name + "-Ab12Cd/..", false},  // only passes through
      {"relative/" + name + "-Ab12Cd", false},
      {"/home/alice/projects/zarov-ivedav-" + std::string(kId) + "-0123456789abcdef-Ab12Cd", false},
      {"/home/alice/projects/demo", false},
  };
  for (const auto& [dir, known] : cases) EXPECT_EQ(scratch::is_engine_scratch(dir), known) << dir;

  // Every kind gets a tag of its own name, and the key stays the same.
  for (std::string_view prefix : scratch::PREFIXES) {
    const std::string n = scratch::folder_name(prefix, kId);
    EXPECT_TRUE(scratch::is_engine_scratch("/x/" + n + "-aaaaaa")) << n;
  }
  EXPECT_EQ(scratch::folder_name(scratch::CLAUDE, kId), name);

  // A key made anew (another HOME's, say) confirms nothing made under the old one.
  fs::remove(key_file());
  EXPECT_FALSE(scratch::is_engine_scratch(made));
  EXPECT_NE(scratch::folder_name(scratch::CLAUDE, kId), name);  // a new key
  EXPECT_FALSE(scratch::is_engine_scratch(made));
}

// Only a key file that is the user's alone counts; one that others could
// read or write, or a link, confirms nothing.
TEST_F(ScratchFolders, OnlyAPrivateKeyFileCounts) {
  const std::string made = "/srv/t/" + scratch::folder_name(scratch::GEMINI, kId) + "-Ab12Cd";
  ASSERT_TRUE(scratch::is_engine_scratch(made));
  fs::permissions(key_file(), fs::perms::group_read, fs::perm_options::add);
  EXPECT_FALSE(scratch::is_engine_scratch(made)) << "group-readable";
  fs::permissions(key_file(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  ASSERT_TRUE(scratch::is_engine_scratch(made));
  const fs::path real = dir_.path() / "key-elsewhere";
  fs::rename(key_file(), real);
  fs::create_symlink(real, key_file());
  EXPECT_FALSE(scratch::is_engine_scratch(made)) << "a link";
  fs::remove(key_file());
  fs::rename(real, key_file());
  std::ofstream(key_file(), std::ios::app) << "0";
  EXPECT_FALSE(scratch::is_engine_scratch(made)) << "more than a key";
}

// With no key to be had the name has no tag, and the older rule still knows
// the folder under this process's own temporary folder.
TEST_F(ScratchFolders, WithoutAKeyTheTemporaryFolderRuleStands) {
  fs::create_directories(dir_.path() / "data");
  std::ofstream(dir_.path() / "data/Quillmere") << "a file where the data folder would be";
  const std::string name = scratch::folder_name(scratch::CODEX, kId);
  EXPECT_EQ(name, std::string(scratch::CODEX) + "-" + kId);
  const fs::path tmp = dir_.path() / "engine-tmp";
  EXPECT_TRUE(scratch::is_engine_scratch((tmp / (name + "-Ab12Cd")).string()));
  EXPECT_FALSE(scratch::is_engine_scratch("/elsewhere/" + name + "-Ab12Cd"));
}

}  // namespace
