// Our own AI calls' scratch folders are known wherever they were made, by a
// tag only the user's own key confirms; the user's folders never are.
#include "core_model/scratch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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
  // The key file's text; empty when it is no regular file (a FIFO is never opened).
  std::string key_text() const {
    if (!fs::is_regular_file(fs::symlink_status(key_file()))) return {};
    std::ifstream in(key_file(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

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

// A key file that cannot serve as it is gets a good key in its place (one
// that is ours and sound but open to others is made private and kept), with
// one line on standard error saying why; a link's target and a FIFO's
// writer are never touched, and the names made afterwards carry a tag the
// key confirms.
TEST_F(ScratchFolders, ASpoiledKeyIsReplacedAndSaysWhy) {
  const std::string good = std::string(64, 'a') + "\n";
  const fs::path elsewhere = dir_.path() / "key-elsewhere";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    bool kept;  // the key itself stays (its mode tightened)
  };
  const auto write_key = [&](const std::string& text, fs::perms mode) {
    std::ofstream(key_file(), std::ios::binary | std::ios::trunc) << text;
    fs::permissions(key_file(), mode, fs::perm_options::replace);
  };
  const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write;
  std::vector<Case> cases = {
      {"readable by everyone (0644)", [&] { write_key(good, rw | fs::perms::group_read | fs::perms::others_read); }, true},
      {"readable by the group (0640)", [&] { write_key(good, rw | fs::perms::group_read); }, true},
      {"empty", [&] { write_key("", rw); }, false},
      {"CRLF-ended", [&] { write_key(std::string(64, 'a') + "\r\n", rw); }, false},
      {"not hex", [&] { write_key(std::string(64, 'g') + "\n", rw); }, false},
      {"a link to a good key",
       [&] {
         std::ofstream(elsewhere) << good;
         fs::permissions(elsewhere, rw, fs::perm_options::replace);
         fs::create_symlink(elsewhere, key_file());
       },
       false},
      {"a dangling link", [&] { fs::create_symlink(dir_.path() / "nowhere", key_file()); }, false},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(key_file().c_str(), 0600), 0); }, false},
  };
  if (::geteuid() == 0) {
    cases.push_back({"owned by another user", [&] {
                       write_key(good, rw);
                       ASSERT_EQ(::chown(key_file().c_str(), 65534, 65534), 0);
                     },
                     false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "data");
    fs::remove_all(elsewhere);
    fs::create_directories(key_file().parent_path());
    c.spoil();
    testing::internal::CaptureStderr();
    const std::string name = scratch::folder_name(scratch::CLAUDE, kId);
    const std::string again = scratch::folder_name(scratch::CLAUDE, kId);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(key_file().string()), std::string::npos) << said;
    EXPECT_EQ(name.size(), std::string(scratch::CLAUDE).size() + 1 + std::string(kId).size() + 1 + scratch::TAG_DIGITS)
        << "no tag: " << name;
    EXPECT_EQ(again, name);
    EXPECT_TRUE(scratch::is_engine_scratch("/srv/other-tmp/" + name + "-Ab12Cd"));
    const auto st = fs::symlink_status(key_file());
    EXPECT_TRUE(fs::is_regular_file(st));
    EXPECT_EQ(st.permissions() & fs::perms::all, rw);
    struct stat raw {};
    ASSERT_EQ(::lstat(key_file().c_str(), &raw), 0);
    EXPECT_EQ(raw.st_uid, ::geteuid());
    EXPECT_EQ(key_text().size(), 65u);
    EXPECT_EQ(key_text() == good, c.kept) << key_text();
    if (fs::exists(elsewhere)) {
      std::ifstream in(elsewhere);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, good) << "the link's target was touched";
    }
  }
}

// Programs that find the key spoiled at once end with one key between them:
// every name any of them made is confirmed by it.
TEST_F(ScratchFolders, RacingRepairsEndWithOneKey) {
  for (int round = 0; round < 5; ++round) {
    fs::remove_all(dir_.path() / "data");
    fs::create_directories(key_file().parent_path());
    std::ofstream(key_file()) << "";  // empty, so spoiled
    fs::permissions(key_file(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    constexpr int kRacers = 8;
    std::vector<std::string> names(kRacers);
    std::latch go(kRacers);
    std::vector<std::thread> racers;
    testing::internal::CaptureStderr();
    for (int i = 0; i < kRacers; ++i)
      racers.emplace_back([&, i] {
        go.arrive_and_wait();
        names[i] = scratch::folder_name(scratch::ANTIGRAVITY, kId);
      });
    for (auto& t : racers) t.join();
    testing::internal::GetCapturedStderr();
    for (const auto& n : names) EXPECT_TRUE(scratch::is_engine_scratch("/x/" + n + "-Ab12Cd")) << round << " " << n;
    EXPECT_EQ(std::count(names.begin(), names.end(), names.front()), kRacers) << round;
  }
}

// The older untagged rule knows only a name this system could have made
// without a key (a prefix, an identifier, the mkdtemp suffix) and only when
// no key can be had; with a key, a user's folder named alike under the
// temporary folder is the user's.
TEST_F(ScratchFolders, TheUntaggedRuleKnowsOnlyUntaggedNamesWithoutAKey) {
  const fs::path tmp = dir_.path() / "engine-tmp";
  const std::string untagged = std::string(scratch::CLAUDE) + "-" + kId + "-Ab12Cd";
  struct Case {
    std::string dir;
    bool without_key, with_key;
  };
  const std::vector<Case> cases = {
      {(tmp / untagged).string(), true, false},
      {(tmp / untagged / "sub").string(), true, false},
      {(tmp / (std::string(scratch::CODEX) + "-" + kId + "-zz99QQ")).string(), true, false},
      {(tmp / "zarov-ivedav-my-project").string(), false, false},
      {(tmp / "zarov-ivedav-my-project/src").string(), false, false},
      {(tmp / "zarov-ivedav-").string(), false, false},
      {(tmp / (std::string(scratch::CLAUDE) + "-" + kId)).string(), false, false},              // no suffix
      {(tmp / (std::string(scratch::CLAUDE) + "-" + kId + "-Ab12C")).string(), false, false},   // five
      {(tmp / (std::string(scratch::CLAUDE) + "-" + kId + "-Ab_2Cd")).string(), false, false},  // not mkdtemp's
      {(tmp / (std::string(scratch::CLAUDE) + "-0195F3A2-7C1E-7A3B-8D4E-5F6A7B8C9D0E-Ab12Cd")).string(), false,
       false},  // not our identifiers' digits
      {(tmp / (std::string(scratch::CLAUDE) + "-my-project-Ab12Cd")).string(), false, false},
      {(tmp / (std::string(scratch::CLAUDE) + "-my-proj12")).string(), false, false},
      {(tmp / (std::string(scratch::GEMINI) + "-0a1b-Xy12Zq")).string(), true, false},
      {"/elsewhere/" + untagged, false, false},
  };
  // No key can be had: a file where the data folder would be.
  fs::create_directories(dir_.path() / "data");
  std::ofstream(dir_.path() / "data/Quillmere") << "a file";
  testing::internal::CaptureStderr();
  ASSERT_EQ(scratch::folder_name(scratch::CLAUDE, kId), std::string(scratch::CLAUDE) + "-" + kId);
  testing::internal::GetCapturedStderr();
  for (const auto& c : cases) EXPECT_EQ(scratch::is_engine_scratch(c.dir), c.without_key) << "without a key: " << c.dir;
  fs::remove(dir_.path() / "data/Quillmere");
  const std::string tagged = scratch::folder_name(scratch::CLAUDE, kId);
  ASSERT_TRUE(fs::exists(key_file()));
  for (const auto& c : cases) EXPECT_EQ(scratch::is_engine_scratch(c.dir), c.with_key) << "with a key: " << c.dir;
  EXPECT_TRUE(scratch::is_engine_scratch((tmp / (tagged + "-Ab12Cd")).string()));
}

}  // namespace
