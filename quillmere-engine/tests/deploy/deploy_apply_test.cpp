// Deploy preview, apply and revert on a temporary home and project: the
// hash guard, byte-exact reverts, the atomic write and the hostile cases.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "core_model/testing/temp_dir.hpp"
#include "core_model/types.hpp"
#include "core_store/db/store.hpp"
#include "deploy/deploy.hpp"
#include "deploy/files.hpp"
#include "deploy/hook_entries.hpp"
#include "deploy/skills.hpp"

namespace {

namespace fs = std::filesystem;
namespace d = quillmere_engine::deploy;
using J = nlohmann::json;

// The fixture's locator stub hands this path back, and the tests pass the same string to
// recall_hook_command and live_hook_status, so the expected and the written commands agree.
const std::string CTL = "/opt/qm/quillmere-ctl";

// Binary mode keeps CR LF and byte-order marks as given. The stream is a temporary that flushes
// and closes at the end of its statement, so the bytes can be read back as soon as this returns.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A file that cannot be opened reads as an empty string, so a comparison with "" does not prove
// that the file exists. Opening a FIFO here would block, which is why snapshot() keeps such
// entries away from it.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// A settings document as the engine writes one.
std::string canonical(const J& doc) { return doc.dump(2) + "\n"; }
// A group with one entry, the shape Claude settings hold under an event. It stands for a hook of
// the user's that apply and revert have to leave as it is.
const J USER_HOOK = {{"hooks", J::array({{{"command", "notify-send hi"}, {"type", "command"}}})}};

// Every entry under `root` (links not followed) with its kind and content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // A map sorts by path, so two snapshots compare equal whatever order the folder iteration gives.
  // Permissions and times are not recorded, so a change of those alone would not show.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // The status of the entry itself, not of what it points to: a link is recorded by its target
    // text, and a FIFO ends up as "other" without being opened.
    const auto st = it->symlink_status();
    std::string v;
    if (fs::is_symlink(st)) v = "link:" + fs::read_symlink(it->path()).string();
    else if (fs::is_regular_file(st)) v = "file:" + read(it->path());
    else if (fs::is_directory(st)) v = "dir";
    else v = "other";
    out[it->path().string()] = v;
  }
  return out;
}

// Gives each test its own home, project and database path under one temporary folder, and the
// context that preview, apply and revert share. Tests change the files between those calls to see
// how the next call takes it.
class Deploy : public ::testing::Test {
 protected:
  Deploy() : home_(tmp_.path() / "home"), proj_(tmp_.path() / "proj") {
    fs::create_directories(home_);
    fs::create_directories(proj_);
    // Only the path is set here; the constructor makes neither the folder nor the database. The
    // hook commands carry this path, so a status check has to be given the same one.
    context_.db_path = (tmp_.path() / "data" / "engine.sqlite3").string();
    context_.home = home_;
    // Ignores the folder it is given and answers with the fixed path, so the written commands do
    // not depend on where the test program lies.
    context_.locate_ctl = [](const fs::path&) -> std::expected<std::string, d::DeployError> { return CTL; };
  }
  // Static, so that the lambdas in the case tables that capture nothing can call it too. The
  // default mode suits calls where the mode does not matter, such as the reverts.
  static d::DeployBody body(std::string target, std::string mode = "shadow") {
    d::DeployBody b;
    b.target = std::move(target);
    b.mode = std::move(mode);
    return b;
  }
  // Takes the body by value and returns the changed copy, so a call can wrap body(...) directly.
  d::DeployBody in_project(d::DeployBody b) const {
    b.scope = "project";
    b.project_dir = proj_.string();
    return b;
  }
  // Preview, then apply with the preview's hashes.
  std::expected<J, d::DeployError> preview_and_apply(d::DeployBody b) {
    // Apply answers 409 unless it gets the hashes of a current preview, so both are copied from
    // the preview's answer into the same request. An error from the preview is passed on and apply
    // is not called.
    auto shown = d::preview(context_, b);
    if (!shown) return std::unexpected(shown.error());
    b.base_sha = (*shown)["base_sha"].get<std::string>();
    b.after_sha = (*shown)["after_sha"].get<std::string>();
    auto applied = d::apply(context_, b);
    if (applied) {
      // The size is counted in bytes, not characters: one Chinese character counts as three. It
      // also shows that the preview holds the whole planned text, not a shortened one.
      EXPECT_EQ((*applied)["bytes"], (*shown)["after_preview"].get<std::string>().size());
    }
    return applied;
  }

  // Declared before home_ and proj_ because members are initialised in declaration order and both
  // are built from tmp_.path(). It is also destroyed after them.
  core_model::testing::TempDir tmp_;
  fs::path home_, proj_;
  d::DeployContext context_;
};

TEST_F(Deploy, PreviewAnswersThePlanWithItsHashes) {
  d::DeployBody b = body("claude_md");
  b.profile_markdown = "- 先读再改";
  auto r = d::preview(context_, b);
  ASSERT_TRUE(r) << r.error().message;
  const std::string after = (*r)["after_preview"];
  // A missing file counts as empty text: its base hash is the hash of "", and only "exists" tells
  // it from a file that is really empty.
  EXPECT_EQ((*r)["base_sha"], core_model::types::sha256_hex(""));
  EXPECT_EQ((*r)["after_sha"], core_model::types::sha256_hex(after));
  EXPECT_EQ((*r)["exists"], false);
  EXPECT_EQ((*r)["has_managed"], false);
  // The request carried the default "shadow", but a profile has no hook mode, so the answer says
  // "managed".
  EXPECT_EQ((*r)["mode"], "managed");
  EXPECT_EQ((*r)["target"], "claude_md");
  EXPECT_EQ((*r)["path"], (home_ / ".claude" / "CLAUDE.md").string());
  // The last line of the diff is two blanks with nothing after them: an empty unchanged line that
  // follows the newline closing the block.
  EXPECT_TRUE((*r)["diff"].get<std::string>().ends_with("+ " + std::string(d::MANAGED_END) + "\n  \n"));
  // nlohmann::json keeps object keys sorted, so the first key is the alphabetically smallest, and
  // "after_preview" comes before "after_sha".
  EXPECT_EQ(r->begin().key(), "after_preview");
  EXPECT_FALSE(fs::exists(home_ / ".claude"));  // nothing written
}

TEST_F(Deploy, HooksApplyAndRevertToTheOriginalBytes) {
  const fs::path settings = home_ / ".claude" / "settings.json";
  J doc = {{"hooks", {{"PreToolUse", J::array({USER_HOOK})}, {"UserPromptSubmit", J::array({USER_HOOK})}}},
           {"model", "opus"}};
  // The file starts in the engine's own layout, with sorted keys and two blanks of indent. Install
  // and removal rewrite the file in that layout, so the comparison byte for byte at the end needs
  // a start that already has it.
  const std::string original = canonical(doc);
  write(settings, original);
  ::chmod(settings.c_str(), 0640);

  // The recall hook goes in first and the live hooks second, and they come out in the opposite
  // order. Each revert has to take out its own entries and leave the other kind in place.
  auto recall = preview_and_apply(body("claude_hook", "on"));
  ASSERT_TRUE(recall) << recall.error().message;
  EXPECT_EQ((*recall)["mode"], "on");
  const J written = J::parse(read(settings));
  EXPECT_EQ(written["hooks"]["UserPromptSubmit"][0], USER_HOOK);  // the user's hook first
  EXPECT_EQ(written["hooks"]["UserPromptSubmit"][1]["hooks"][0]["command"],
            d::recall_hook_command(CTL, "on", context_.db_path));
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  // The mask drops the file type bits. The atomic write puts a new file in the old one's place, so
  // the mode has to be carried over on purpose; otherwise 0640 would be lost.
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // the original's mode

  auto live = preview_and_apply(body("claude_live_hook", "live"));
  ASSERT_TRUE(live) << live.error().message;
  EXPECT_EQ(d::live_hook_status(settings, CTL, context_.db_path), d::LiveHookStatus::Installed);

  auto undo_live = d::revert(context_, body("claude_live_hook"));
  ASSERT_TRUE(undo_live);
  EXPECT_EQ((*undo_live)["removed"], true);
  auto undo_recall = d::revert(context_, body("claude_hook"));
  ASSERT_TRUE(undo_recall);
  EXPECT_EQ((*undo_recall)["removed"], true);
  // After both reverts the UserPromptSubmit array holds just the user's group again, and the
  // events that the install added are gone with their entries.
  EXPECT_EQ(read(settings), original);

  // Nothing left to revert: the file is not touched.
  ::chmod(settings.c_str(), 0600);
  // Having nothing to remove is a success with "removed" false, not an error, so a revert can be
  // repeated.
  auto again = d::revert(context_, body("claude_hook"));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["removed"], false);
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A settings file with a byte-order mark and CR LF line ends keeps both
// through apply, counts as installed, and reverts to its own bytes.
TEST_F(Deploy, HooksKeepByteOrderMarkAndCrLfThroughApplyAndRevert) {
  const fs::path settings = home_ / ".claude" / "settings.json";
  J doc = {{"hooks", {{"UserPromptSubmit", J::array({USER_HOOK})}}}, {"model", "opus"}};
  std::string original = "\xEF\xBB\xBF";
  // Turns each LF of the canonical text into CR LF, so the opening "{\n" becomes "{\r\n" right
  // after the three bytes of the mark.
  for (char c : canonical(doc)) original += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write(settings, original);

  ASSERT_TRUE(preview_and_apply(body("claude_hook", "on")));
  ASSERT_TRUE(preview_and_apply(body("claude_live_hook", "live")));
  const std::string written = read(settings);
  EXPECT_TRUE(written.starts_with("\xEF\xBB\xBF{\r\n")) << written.substr(0, 8);
  // Looks at the byte before each LF in turn. A bare LF brought in with the new entries would fail
  // here and print its offset.
  for (auto at = written.find('\n'); at != std::string::npos; at = written.find('\n', at + 1))
    ASSERT_EQ(written[at - 1], '\r') << at;
  EXPECT_EQ(d::live_hook_status(settings, CTL, context_.db_path), d::LiveHookStatus::Installed);
  // The state is worked out from the file alone, so finding "on" shows that the recall command is
  // still recognised behind the mark and between the CR LF line ends.
  EXPECT_EQ(d::deployment_state(home_, std::nullopt).hook_mode, "on");

  ASSERT_TRUE(d::revert(context_, body("claude_live_hook")));
  ASSERT_TRUE(d::revert(context_, body("claude_hook")));
  EXPECT_EQ(read(settings), original);
}

// Whatever apply would write, preview and revert can read again: a change
// past the read limit is refused at the preview and at the apply, and the
// file stays as it was.
TEST_F(Deploy, ChangePastTheReadLimitIsRefusedAndNothingWritten) {
  const fs::path settings = home_ / ".claude" / "settings.json";
  const fs::path md = home_ / ".claude" / "CLAUDE.md";
  // One line of small values nested deep: compact on disk, far larger
  // indented.
  std::string compact = "{\"deep\":" + std::string(40, '[');
  // The values sit 41 levels deep, so a rewrite gives each its own line with 82 blanks, a digit, a
  // comma and a newline, 85 bytes. 150,000 of them make about 12.7 million bytes, past the 8 MiB
  // limit, while the compact text takes only about 300,000.
  for (int i = 0; i < 150'000; ++i) compact += i ? ",0" : "0";
  compact += std::string(40, ']') + "}";
  // Instructions just short of the limit, which the managed block tips over.
  const std::string near_limit = std::string(d::files::TEXT_LIMIT - 16, 'x') + "\n";
  struct Case {
    const char* name;
    fs::path file;
    std::string text;
    d::DeployBody body;
  };
  d::DeployBody profile = body("claude_md");
  profile.profile_markdown = "- 先读再改";
  // The profile case starts with TEXT_LIMIT - 16 letters and a newline, which leaves 15 bytes: too
  // few for two markers and the profile text.
  const Case cases[] = {
      {"recall hook", settings, compact, body("claude_hook", "on")},
      {"live hooks", settings, compact, body("claude_live_hook", "live")},
      {"profile", md, near_limit, profile},
  };
  for (const auto& c : cases) {
    write(c.file, c.text);
    auto shown = d::preview(context_, c.body);
    ASSERT_FALSE(shown) << c.name;
    EXPECT_EQ(shown.error().status, 400) << c.name;
    EXPECT_EQ(shown.error().message, d::files::TOO_LARGE_TO_READ_BACK) << c.name;
    d::DeployBody b = c.body;
    // The base hash fits the file but the after hash fits no plan. The size message is still
    // expected rather than the stale preview one, so the size has to be checked before the hashes.
    b.base_sha = core_model::types::sha256_hex(c.text);
    b.after_sha = core_model::types::sha256_hex("");
    auto applied = d::apply(context_, b);
    ASSERT_FALSE(applied) << c.name;
    EXPECT_EQ(applied.error().message, d::files::TOO_LARGE_TO_READ_BACK) << c.name;
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of text on a failure.
    EXPECT_TRUE(read(c.file) == c.text) << c.name;
    // The file as it stands is within the limit and holds nothing of the engine's, so revert can
    // read it and answers that it removed nothing, though an indented rewrite would be too large.
    auto undo = d::revert(context_, c.body);
    ASSERT_TRUE(undo) << c.name << " " << undo.error().message;
    EXPECT_EQ((*undo)["removed"], false) << c.name;
  }
}

TEST_F(Deploy, ProfileApplyKeepsTheUsersTextAndRevertRestoresIt) {
  const fs::path md = home_ / ".claude" / "CLAUDE.md";
  // The two blanks before the last newline are there on purpose. Apply trims the end of the user's
  // text before it adds an empty line and the block, so they are missing from the expected texts
  // below, after the revert as well.
  const std::string original = "# 我的规则\n\n不要动 vendor/ 目录。  \n";
  write(md, original);
  d::DeployBody b = body("claude_md");
  b.profile_markdown = "- 第一版";
  ASSERT_TRUE(preview_and_apply(b));
  const std::string first = read(md);
  EXPECT_TRUE(first.starts_with("# 我的规则\n\n不要动 vendor/ 目录。\n\n" + std::string(d::MANAGED_START)));

  // Text the user wrote around the block since keeps every byte.
  const std::string around = first + "\n后来加的一行\n";
  write(md, around);
  b.profile_markdown = "- 第二版";
  ASSERT_TRUE(preview_and_apply(b));
  const std::string second = read(md);
  // A second apply replaces what lies between the markers. What comes before the start marker must
  // equal the first version, so no further empty lines pile up with each apply.
  EXPECT_EQ(second.substr(0, second.find(d::MANAGED_START)), first.substr(0, first.find(d::MANAGED_START)));
  EXPECT_TRUE(second.ends_with(std::string(d::MANAGED_END) + "\n\n后来加的一行\n"));
  EXPECT_NE(second.find("第二版"), std::string::npos);

  // Goes back to the text of the first apply, where the block comes last. The revert then drops
  // the block together with the empty line before it and leaves a single newline.
  write(md, first);
  auto undo = d::revert(context_, body("claude_md"));
  ASSERT_TRUE(undo);
  EXPECT_EQ((*undo)["removed"], true);
  EXPECT_EQ(read(md), "# 我的规则\n\n不要动 vendor/ 目录。\n");
}

TEST_F(Deploy, ApplyDemandsTheHashesOfAFreshPreview) {
  const fs::path md = home_ / ".claude" / "CLAUDE.md";
  write(md, "mine\n");
  d::DeployBody b = body("claude_md");
  b.profile_markdown = "- p";
  auto shown = d::preview(context_, b);
  ASSERT_TRUE(shown);
  const std::string base = (*shown)["base_sha"], after = (*shown)["after_sha"];

  // Takes the body by value, so each case changes its own copy. An ASSERT inside returns from the
  // lambda alone, and the later cases still run.
  auto expect_409 = [&](d::DeployBody x, const char* why) {
    auto r = d::apply(context_, x);
    ASSERT_FALSE(r) << why;
    EXPECT_EQ(r.error().status, 409) << why;
    EXPECT_EQ(r.error().message, d::STALE_PREVIEW) << why;
  };
  d::DeployBody no_base = b;
  no_base.after_sha = after;
  expect_409(no_base, "no base_sha");
  d::DeployBody no_after = b;
  no_after.base_sha = base;
  expect_409(no_after, "no after_sha");
  d::DeployBody upper = b;
  upper.base_sha = base;
  upper.after_sha = after;
  // Hashes are compared as exact text, so the same value in upper-case hex is refused. The cast is
  // needed because toupper on a negative char is undefined.
  for (auto& c : *upper.after_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  expect_409(upper, "upper-case hash");
  // The file has not changed and both hashes come from a real preview, but the request now plans
  // another text. Apply works the plan out again, and its hash no longer equals after_sha.
  d::DeployBody other_profile = b;
  other_profile.base_sha = base;
  other_profile.after_sha = after;
  other_profile.profile_markdown = "- q";
  expect_409(other_profile, "the planned content changed");

  write(md, "mine, edited\n");
  d::DeployBody stale = b;
  stale.base_sha = base;
  stale.after_sha = after;
  expect_409(stale, "the file changed");
  EXPECT_EQ(read(md), "mine, edited\n");  // the edit survives
}

TEST_F(Deploy, ApplyCreatesWhatIsMissingAndNothingMore) {
  // A project without .claude: the folder and settings.local.json appear,
  // with the default permissions.
  const mode_t old_mask = ::umask(022);
  // The mask is fixed at 022 so that the expected mode does not depend on who runs the test. It
  // belongs to the whole process, so it is put back before the first assertion that could leave
  // the test.
  auto r = preview_and_apply(in_project(body("claude_hook")));
  ::umask(old_mask);
  ASSERT_TRUE(r) << r.error().message;
  // The path in the answer has its links resolved, so the expected one goes through canonical()
  // too; the temporary folder may itself lie behind a link.
  const fs::path local = fs::canonical(proj_) / ".claude" / "settings.local.json";
  EXPECT_EQ((*r)["path"], local.string());
  struct stat st {};
  ASSERT_EQ(::stat(local.c_str(), &st), 0);
  // A new file has no mode to carry over, so it gets 0666 less the mask 022, which is 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The same plan again rewrites the same bytes.
  const std::string before = read(local);
  ASSERT_TRUE(preview_and_apply(in_project(body("claude_hook"))));
  EXPECT_EQ(read(local), before);

  // Removing live hooks that were never installed creates no file.
  auto removed = preview_and_apply(body("claude_live_hook", "remove"));
  ASSERT_TRUE(removed) << removed.error().message;
  // The text is empty before and after, so apply succeeds with 0 bytes and must not leave an empty
  // settings file behind.
  EXPECT_EQ((*removed)["bytes"], 0);
  EXPECT_FALSE(fs::exists(home_ / ".claude" / "settings.json"));

  // Revert of a file that does not exist creates nothing either.
  auto none = d::revert(context_, body("claude_md"));
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["removed"], false);
  EXPECT_FALSE(fs::exists(home_ / ".claude" / "CLAUDE.md"));

  // A .claude folder linked to another folder inside the project is fine.
  const fs::path proj2 = tmp_.path() / "proj2";
  fs::create_directories(proj2 / "config");
  // A relative link target is resolved from the folder that holds the link, so .claude leads to
  // proj2/config. The resolved path stays inside the project, unlike the link to "elsewhere" in
  // the hostile cases.
  fs::create_directory_symlink("config", proj2 / ".claude");
  d::DeployBody b = body("claude_hook");
  b.scope = "project";
  b.project_dir = proj2.string();
  ASSERT_TRUE(preview_and_apply(b));
  EXPECT_TRUE(fs::exists(proj2 / "config" / "settings.local.json"));
}

TEST_F(Deploy, ProfileFromCardsHoldingMarkersStaysOneBlock) {
  {
    // The inner block ends the store's life before apply needs the same database.
    auto store = core_store::Store::open(context_.db_path);
    ASSERT_TRUE(store);
    auto card = core_model::types::PlaybookCard::new_local_candidate(
        {"先备份" + std::string(d::MANAGED_END), "迁移前", "备份数据库" + std::string(d::MANAGED_START), "直接改", "只读"},
        std::nullopt);
    card.status = core_model::types::CardStatus::confirmed;
    ASSERT_TRUE(store->upsert_playbook(card, {}));
  }
  // The body has no profile_markdown, so the profile is built from the stored card.
  auto r = preview_and_apply(body("claude_md"));
  ASSERT_TRUE(r) << r.error().message;
  const std::string text = read(home_ / ".claude" / "CLAUDE.md");
  EXPECT_NE(text.find("先备份"), std::string::npos);
  // First and last position being equal means the marker occurs once. A marker let through from
  // the card would give the file a second start or end, which preview, apply and revert refuse.
  EXPECT_EQ(text.find(d::MANAGED_START), text.rfind(d::MANAGED_START));
  EXPECT_EQ(text.find(d::MANAGED_END), text.rfind(d::MANAGED_END));
  // And it reverts cleanly.
  ASSERT_TRUE(d::revert(context_, body("claude_md")));
  EXPECT_EQ(read(home_ / ".claude" / "CLAUDE.md"), "");
}

// Each hostile setup is refused with its status and message, and nothing
// anywhere under the test folder changes.
TEST_F(Deploy, HostileTargetsAreRefusedAndLeftAlone) {
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  // Both blocks are well formed. With two of them it is not clear which to replace or remove, so
  // the file is refused instead of one being picked.
  const std::string two_blocks = std::string(d::MANAGED_START) + "\na\n" + std::string(d::MANAGED_END) + "\n" +
                                 std::string(d::MANAGED_START) + "\nb\n" + std::string(d::MANAGED_END) + "\n";
  enum class Op { preview, apply, revert };
  struct Case {
    std::string name;
    std::function<void()> setup;
    d::DeployBody body;
    uint16_t status;
    std::string message;  // a prefix
  };
  const std::string settings = (home_ / ".claude" / "settings.json").string();
  const Case cases[] = {
      {"symlinked .claude pointing elsewhere",
       [&] {
         write(elsewhere / "settings.local.json", "{}\n");
         // The linked folder lies outside the project, so writing through it would change a file
         // the project does not own.
         fs::create_directory_symlink(elsewhere, proj_ / ".claude");
       },
       in_project(body("claude_hook")), 400, "目标路径越界，已拒绝写入"},
      {"settings file a link",
       [&] {
         write(tmp_.path() / "real.json", "{}\n");
         fs::create_directories(home_ / ".claude");
         fs::create_symlink(tmp_.path() / "real.json", settings);
       },
       body("claude_live_hook"), 400, "目标路径为软链接，拒绝写入: " + settings},
      {"settings file a FIFO",
       [&] {
         fs::create_directories(home_ / ".claude");
         // Opening a FIFO for reading blocks until a writer comes, and none does here. The
         // operation has to notice the file type without hanging.
         ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
       },
       body("claude_hook"), 500, "无法读取现有配置，未做更改。"},
      {"settings path a folder", [&] { fs::create_directories(settings); }, body("claude_hook"), 500,
       "无法读取现有配置，未做更改。"},
      {"settings file over 8 MiB",
       [&] { write(settings, "{\"a\":\"" + std::string(d::files::TEXT_LIMIT, 'x') + "\"}\n"); },
       body("claude_live_hook"), 500, "无法读取现有配置，未做更改。"},
      {"two managed blocks", [&] { write(home_ / ".claude" / "CLAUDE.md", "mine\n" + two_blocks); },
       [] {
         d::DeployBody b = body("claude_md");
         b.profile_markdown = "p";
         return b;
       }(),
       400, std::string(d::MANAGED_BLOCK_REFUSED)},
      {"unclosed managed block",
       [&] { write(home_ / ".claude" / "CLAUDE.md", "mine\n" + std::string(d::MANAGED_START) + "\nhalf\n"); },
       [] {
         d::DeployBody b = body("claude_md");
         b.profile_markdown = "p";
         return b;
       }(),
       400, std::string(d::MANAGED_BLOCK_REFUSED)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty folders. remove_all deletes a link itself and not what it points
    // to, so the linked folder is cleared by its own call.
    fs::remove_all(home_);
    fs::remove_all(proj_);
    fs::remove_all(elsewhere);
    fs::create_directories(home_);
    fs::create_directories(proj_);
    c.setup();
    // Taken after the setup and over the whole temporary folder, so a write through a link to a
    // place outside home and project would show as well.
    const auto before = snapshot(tmp_.path());
    for (Op op : {Op::preview, Op::apply, Op::revert}) {
      d::DeployBody b = c.body;
      // These hashes do not fit the files, so a check of the hashes first would give 409.
      // Expecting 400 or 500 pins that the target is checked before them.
      b.base_sha = b.after_sha = core_model::types::sha256_hex("");
      auto r = op == Op::preview ? d::preview(context_, b) : op == Op::apply ? d::apply(context_, b) : d::revert(context_, b);
      ASSERT_FALSE(r) << static_cast<int>(op);
      EXPECT_EQ(r.error().status, c.status) << static_cast<int>(op);
      EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
      // A file that cannot be read is refused wholly in Chinese: no system
      // text in English (the unit MiB aside).
      if (c.status == 500) {
        std::string words = r.error().message;
        for (auto at = words.find("MiB"); at != std::string::npos; at = words.find("MiB")) words.erase(at, 3);
        // Counts ASCII letters byte by byte; the bytes of Chinese characters in UTF-8 are all
        // above 0x7F and are not letters in the default locale. The cast keeps them from reaching
        // isalpha as negative values.
        EXPECT_EQ(std::count_if(words.begin(), words.end(),
                                [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)) != 0; }),
                  0)
            << r.error().message;
      }
      EXPECT_EQ(snapshot(tmp_.path()), before) << static_cast<int>(op);
    }
  }
}

TEST_F(Deploy, TargetSwappedForAFifoAfterThePreviewIsNotWritten) {
  const fs::path settings = home_ / ".claude" / "settings.json";
  write(settings, "{}\n");
  d::DeployBody b = body("claude_hook");
  auto shown = d::preview(context_, b);
  ASSERT_TRUE(shown);
  b.base_sha = (*shown)["base_sha"].get<std::string>();
  b.after_sha = (*shown)["after_sha"].get<std::string>();
  fs::remove(settings);
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
  auto r = d::apply(context_, b);
  ASSERT_FALSE(r);
  // The answer is 500 and not 409: there is no text to hash, so the read fails before the
  // comparison with base_sha.
  EXPECT_EQ(r.error().status, 500);
  // An atomic write ends by putting a new file in the target's place, so a FIFO that is still
  // there shows it did not come to that.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(settings)));
}

// The write is atomic: a full disk (a 64 KiB tmpfs) in the middle of an
// apply leaves the old file whole and no temporary file behind.
TEST_F(Deploy, FullDiskMidApplyLeavesTheOldFileWhole) {
  const fs::path disk = tmp_.path() / "disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
    GTEST_SKIP() << "no permission to mount a small tmpfs: " << std::strerror(errno);
  // Unmounts when the test body ends, also after a failed ASSERT, and so before the fixture
  // deletes the temporary folder. MNT_DETACH works even while something on the mount is still in
  // use.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{disk};

  // Only the home moves to the small disk. The database path stays outside it, so the full disk
  // touches nothing but the target file.
  context_.home = disk / "home";
  const fs::path md = context_.home / ".claude" / "CLAUDE.md";
  // Six whole pages opening with a block: the planned text differs from the
  // first line on and needs a seventh page, more than even a truncated old
  // file would free.
  const std::string head = std::string(d::MANAGED_START) + "\no\n" + std::string(d::MANAGED_END) + "\n";
  // The head, the letters and the last newline add up to 24 * 1024 bytes, six pages of 4096.
  const std::string original = head + std::string(24 * 1024 - head.size() - 1, 'x') + "\n";
  write(md, original);
  d::DeployBody b = body("claude_md");
  b.profile_markdown = "- 小心磁盘";
  auto shown = d::preview(context_, b);
  ASSERT_TRUE(shown);
  b.base_sha = (*shown)["base_sha"].get<std::string>();
  b.after_sha = (*shown)["after_sha"].get<std::string>();

  // Fill the disk.
  {
    const int fd = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'f');
    // Whole pages go first. A short write still counts as progress, and the loop ends at the first
    // write that fails; the single bytes after it use up what is left of the last page.
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fd, chunk.data(), 1) > 0) {
    }
    ::close(fd);
  }
  auto r = d::apply(context_, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 500);
  EXPECT_TRUE(r.error().message.starts_with("写入目标文件失败: ")) << r.error().message;
  EXPECT_TRUE(read(md) == original) << "the old file was not kept whole";
  // The folder holds CLAUDE.md and nothing else, so the temporary file was removed after its write
  // failed.
  EXPECT_EQ(std::distance(fs::directory_iterator(md.parent_path()), fs::directory_iterator()), 1);

  fs::remove(disk / "filler");
  // The hashes from the first preview are used again. They still hold because the failed apply
  // left the file as the preview had read it.
  auto again = d::apply(context_, b);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(read(md) == (*shown)["after_preview"].get<std::string>());
}

// The temporary file's writes fail part way (the seam standing in for a
// full disk anywhere): the target keeps its bytes, no temporary file stays.
TEST(DeployFiles, FailedWriteLeavesTheTargetWhole) {
  core_model::testing::TempDir tmp;
  write(tmp.path() / "t.json", "old\n");
  auto folder = d::files::open_folder(tmp.path(), std::nullopt, false);
  ASSERT_TRUE(folder);
  // Static, so that the lambda below can count without capturing. A static keeps its value when
  // the test is repeated in one process, hence the reset on the next line.
  static int calls;
  calls = 0;
  auto half_then_full = [](int fd, const void* data, std::size_t n) -> ssize_t {
    // The first call takes half of what it is given and reports that, so the writer has to carry
    // on with the rest; the next call then fails with ENOSPC. Given all 10000 bytes at once, 5000
    // are written before the failure.
    if (calls++ == 0) return ::write(fd, data, n / 2);
    errno = ENOSPC;
    return -1;
  };
  auto r = d::files::write_atomic_at(folder->get(), "t.json", std::string(10000, 'n'), std::nullopt, half_then_full);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, std::error_code(ENOSPC, std::generic_category()).message());
  EXPECT_EQ(read(tmp.path() / "t.json"), "old\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

  // Compare and swap: a target that is not what the caller read is left.
  auto stale = d::files::write_atomic_at(folder->get(), "t.json", "new\n", d::files::Expected{true, "older\n"});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().fault, d::files::Fault::changed);
  // Here the caller says it saw no file. One exists, so this is a change as well and the file must
  // not be overwritten.
  auto gone = d::files::write_atomic_at(folder->get(), "t.json", "new\n", d::files::Expected{false, ""});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().fault, d::files::Fault::changed);
  ASSERT_TRUE(d::files::write_atomic_at(folder->get(), "t.json", "new\n", d::files::Expected{true, "old\n"}));
  EXPECT_EQ(read(tmp.path() / "t.json"), "new\n");
}

}  // namespace
