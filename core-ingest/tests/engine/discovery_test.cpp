// Source discovery and Codex homes over temporary home folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "core_ingest/codex_home.hpp"
#include "core_ingest/engine/discovery.hpp"
#include "engine/discovery_stats.hpp"
#include "test_util.hpp"

namespace {

using namespace core_ingest;
using ingest_test::TempDir;
using ingest_test::write_file;
namespace fs = std::filesystem;

// Returns the discovered paths of one kind, relative to the home and sorted. fs::relative resolves
// symbolic links first, so a file reached through a link appears under its real location, not
// under the link's name.
std::vector<std::string> rel_paths(const TempDir& home, engine::SourceKind kind, bool subagents = false) {
  engine::IngestConfig cfg;
  cfg.home = home.path();
  cfg.include_subagents = subagents;
  std::vector<std::string> out;
  for (const auto& s : engine::discover_sources(cfg))
    if (s.kind == kind) out.push_back(fs::relative(s.path, home.path()).string());
  // Directory listing order is unspecified, so the result is sorted before being compared with a
  // fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DiscoverSources, EmptyHome) {
  TempDir home;
  engine::IngestConfig cfg;
  cfg.home = home.path();
  EXPECT_TRUE(engine::discover_sources(cfg).empty());
}

// Six files, of which one is a main transcript and one a sub-agent transcript. The others are near
// misses: a file five levels below projects, an upper-case extension, a text file, and .jsonl,
// which std::filesystem treats as a bare name without an extension.
TEST(DiscoverSources, ClaudeDepthExtensionAndSubagents) {
  TempDir home;
  for (const char* p : {".claude/projects/p/s.jsonl", ".claude/projects/p/s/subagents/agent-1.jsonl",
                        ".claude/projects/a/b/c/d/e.jsonl", ".claude/projects/p/X.JSONL",
                        ".claude/projects/p/.jsonl", ".claude/projects/p/notes.txt"})
    write_file(home / p, "{}\n");
  using K = engine::SourceKind;
  EXPECT_EQ(rel_paths(home, K::ClaudeCode), std::vector<std::string>{".claude/projects/p/s.jsonl"});
  // Turning sub-agents on adds just the file in the subagents folder; the deep a/b/c/d/e.jsonl
  // stays out, so the flag doesn't lift the depth limit.
  EXPECT_EQ(rel_paths(home, K::ClaudeCode, true),
            (std::vector<std::string>{".claude/projects/p/s.jsonl", ".claude/projects/p/s/subagents/agent-1.jsonl"}));
}

// Both agents get a valid layout behind a linked projects folder, so the different results come
// from how each root treats links and not from the files.
TEST(DiscoverSources, LinkedRootsClaudeFollowsCursorDoesNot) {
  TempDir home;
  write_file(home / "real-claude/p/s.jsonl", "{}\n");
  write_file(home / "real-cursor/p/agent-transcripts/t.jsonl", "{}\n");
  fs::create_directories(home / ".claude");
  fs::create_directories(home / ".cursor");
  fs::create_directory_symlink(home / "real-claude", home / ".claude/projects");
  fs::create_directory_symlink(home / "real-cursor", home / ".cursor/projects");
  // Only the count is checked, because the resolved path would read real-claude/p/s.jsonl and not
  // .claude/projects/p/s.jsonl.
  EXPECT_EQ(rel_paths(home, engine::SourceKind::ClaudeCode).size(), 1u);
  EXPECT_TRUE(rel_paths(home, engine::SourceKind::Cursor).empty());
}

TEST(DiscoverSources, CodexFileReachedTwiceIsListedOnce) {
  TempDir home;
  write_file(home / ".codex/sessions/2026/01/01/rollout-a.jsonl", "{}\n");
  write_file(home / ".codex/archived_sessions/rollout-b.jsonl", "{}\n");
  // A second home whose sessions folder is the same folder.
  fs::create_directories(home / ".codex-mirror");
  fs::create_directory_symlink(home / ".codex/sessions", home / ".codex-mirror/sessions");
  // The expected path for rollout-a is the same whichever home reached it, since links are
  // resolved. What the list proves is that the file is there once and not twice.
  EXPECT_EQ(rel_paths(home, engine::SourceKind::Codex),
            (std::vector<std::string>{".codex/archived_sessions/rollout-b.jsonl",
                                      ".codex/sessions/2026/01/01/rollout-a.jsonl"}));
}

TEST(DiscoverSources, AntigravityGrokCursorWorkBuddyLayouts) {
  TempDir home;
  for (const char* p : {
           ".gemini/antigravity/brain/c1/.system_generated/logs/transcript.jsonl",
           ".gemini/antigravity/brain/c1/.system_generated/logs/transcript_full.jsonl",
           ".gemini/antigravity-cli/brain/c2/.system_generated/logs/transcript_full.jsonl",
           ".grok/sessions/s1/chat_history.jsonl",
           ".grok/sessions/g/s2/chat_history.jsonl",
           ".cursor/projects/p/agent-transcripts/t.jsonl",
           ".cursor/projects/p/agent-transcripts/x/t.jsonl",
           ".cursor/projects/p/agent-transcripts/subagents/t.jsonl",
           ".cursor/projects/p/t.jsonl",
           ".cursor/projects/p/other/t.jsonl",
           ".workbuddy/projects/p/t.jsonl",
           ".workbuddy/projects/p/q/t.jsonl",
           ".workbuddy/projects/t.jsonl",
       })
    write_file(home / p, "{}\n");
  // A conversation folder without any transcript, which must add no entry.
  fs::create_directories(home / ".gemini/antigravity/brain/c3");
  using K = engine::SourceKind;
  // One transcript per conversation: c1 has both files and yields transcript.jsonl, while c2 has
  // only transcript_full.jsonl and yields that one.
  EXPECT_EQ(rel_paths(home, K::Antigravity),
            (std::vector<std::string>{".gemini/antigravity-cli/brain/c2/.system_generated/logs/transcript_full.jsonl",
                                      ".gemini/antigravity/brain/c1/.system_generated/logs/transcript.jsonl"}));
  // The source for this kind is the session folder, not the chat_history.jsonl inside it. The
  // folder must sit two levels below sessions, so g/s2 counts and s1 doesn't.
  EXPECT_EQ(rel_paths(home, K::GrokSessionDir), std::vector<std::string>{".grok/sessions/g/s2"});
  // Files count directly in agent-transcripts or one folder below it. The subagents folder is left
  // out although it sits at the same depth as x, and so are files outside agent-transcripts.
  EXPECT_EQ(rel_paths(home, K::Cursor),
            (std::vector<std::string>{".cursor/projects/p/agent-transcripts/t.jsonl",
                                      ".cursor/projects/p/agent-transcripts/x/t.jsonl"}));
  // Exactly one project folder is expected above the file: t.jsonl straight under projects is too
  // shallow and p/q/t.jsonl too deep.
  EXPECT_EQ(rel_paths(home, K::WorkBuddy), std::vector<std::string>{".workbuddy/projects/p/t.jsonl"});
}

TEST(DiscoverSources, DanglingLinksAndOddEntriesAreLeftOut) {
  TempDir home;
  write_file(home / ".claude/projects/p/s.jsonl", "{}\n");
  fs::create_symlink(home / "nowhere.jsonl", home / ".claude/projects/p/dangling.jsonl");
  // A folder with a matching name, so checking the extension alone isn't enough; the entry must
  // also be a file.
  fs::create_directories(home / ".claude/projects/p/dir.jsonl");
  fs::create_directories(home / ".codex/sessions");
  fs::create_symlink(home / ".codex/sessions", home / ".codex/sessions/loop");  // a cycle, bounded by depth
  EXPECT_EQ(rel_paths(home, engine::SourceKind::ClaudeCode), std::vector<std::string>{".claude/projects/p/s.jsonl"});
  // No rollout exists here, so the list is empty either way; the point is that the walk through
  // the loop comes to an end.
  EXPECT_TRUE(rel_paths(home, engine::SourceKind::Codex).empty());
}

TEST(DiscoverSources, LinksBackIntoTheTreeWalkEachFolderOnce) {
  TempDir home;
  write_file(home / ".codex/sessions/2026/01/01/rollout-a.jsonl", "{}\n");
  // Each of the six links leads back to the sessions folder itself. A walk that didn't recognise
  // folders it had already seen would branch six ways again at every level down to the depth
  // limit.
  for (int i = 0; i < 6; ++i)
    fs::create_directory_symlink(".", home / (".codex/sessions/dot" + std::to_string(i)));
  // A relative link is resolved from the folder holding it, so up points at 2026, an ancestor of
  // the folder being walked.
  fs::create_directory_symlink("..", home / ".codex/sessions/2026/01/up");
  engine::IngestConfig cfg;
  cfg.home = home.path();
  engine::DiscoveryStats stats;
  const auto found = engine::discover_sources(cfg, &stats);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(fs::relative(found[0].path, home.path()).string(), ".codex/sessions/2026/01/01/rollout-a.jsonl");
  EXPECT_EQ(stats.folders_walked, 4u);  // sessions, 2026, 01, 01
}

TEST(DiscoverSources, FolderReachedFirstThroughADeepLinkKeepsItsDeepFiles) {
  TempDir home;
  // Reached first at depth 5 through the link, where the depth limit cuts
  // the file off; the direct walk at depth 1 must still find it.
  // Several such links, so that listing order puts one before the folder.
  for (int i = 0; i < 24; ++i) {
    // The folders a0, x, y and z take depths 1 to 4, which puts link at depth 5.
    const fs::path deep = home / ".codex/sessions" / ("a" + std::to_string(i)) / "x/y/z";
    fs::create_directories(deep);
    fs::create_directory_symlink(home / ".codex/sessions/zz", deep / "link");
  }
  write_file(home / ".codex/sessions/zz/c/d/e/f.jsonl", "{}\n");  // last: listed late where order is creation order
  // Marking zz as finished on its first, deep visit would lose this file. A folder reached again
  // at a smaller depth has to be walked again: from zz at 1, the folders c, d and e are at 2 to 4
  // and the file is at 5. It must still be listed once despite the 24 links.
  EXPECT_EQ(rel_paths(home, engine::SourceKind::Codex),
            std::vector<std::string>{".codex/sessions/zz/c/d/e/f.jsonl"});
}

TEST(DiscoverSources, UnreadableFolderIsSkipped) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir home;
  write_file(home / ".claude/projects/a/s.jsonl", "{}\n");
  write_file(home / ".claude/projects/b/s.jsonl", "{}\n");
  // With no permissions left, listing this folder fails; the error must cost only this project,
  // and the sibling b must still be found.
  fs::permissions(home / ".claude/projects/a", fs::perms::none);
  EXPECT_EQ(rel_paths(home, engine::SourceKind::ClaudeCode), std::vector<std::string>{".claude/projects/b/s.jsonl"});
  // Access is given back because a folder that can't be read can't be emptied when the temporary
  // tree is deleted. The check above is an EXPECT, so this line runs even when it fails.
  fs::permissions(home / ".claude/projects/a", fs::perms::owner_all);
}

TEST(CodexHomes, PrimaryFirstThenLookalikes) {
  TempDir home;
  fs::create_directories(home / ".codex/sessions");
  // A login file alone is enough to make a folder count as a Codex home; no sessions folder is
  // needed.
  write_file(home / ".codex-alt/auth.json", "{}");
  fs::create_directories(home / "codex-accounts/a/sessions");
  // Neither sessions nor a login file, so this account folder is left out.
  fs::create_directories(home / "codex-accounts/b");
  fs::create_directories(home / "codex-accounts/c/d/sessions");  // too deep
  write_file(home / ".codex-notes", "a file");
  fs::create_directories(home / ".CODEX/archived_sessions");
  fs::create_directories(home / "my-codex/sessions");
  // Resolves to the primary home, which must not be listed a second time.
  fs::create_directory_symlink(home / ".codex", home / ".codex-link");
  // A test home is not $HOME, so CODEX_HOME is not consulted.
  EXPECT_EQ(codex_home::codex_home_dir(home.path()), home / ".codex");
  std::vector<std::string> got;
  for (const auto& p : codex_home::codex_homes(home.path())) got.push_back(fs::relative(p, home.path()).string());
  // The result isn't sorted by the test, so order is part of the check: the primary home leads,
  // then the rest in byte order, where upper case precedes lower case and a dot precedes letters.
  EXPECT_EQ(got, (std::vector<std::string>{".codex", ".CODEX", ".codex-alt", "codex-accounts/a"}));
}

// HOME is pointed at the temporary folder so that the home passed in equals the process's own, the
// condition under which CODEX_HOME is used.
TEST(CodexHomes, CodexHomeHonouredOnlyForTheProcessHome) {
  TempDir home;
  const char* old_home = std::getenv("HOME");
  const char* old_ch = std::getenv("CODEX_HOME");
  // The values are copied because a later setenv may invalidate the pointers from getenv.
  // Afterwards the pointers serve only to tell an unset variable from an empty one.
  const std::string saved_home = old_home ? old_home : "";
  const std::string saved_ch = old_ch ? old_ch : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("CODEX_HOME", "/opt/cx", 1);
  EXPECT_EQ(codex_home::codex_home_dir(home.path()), fs::path("/opt/cx"));
  EXPECT_EQ(codex_home::codex_home_dir(home.path() / ""), fs::path("/opt/cx"));  // trailing slash
  // The override stays at the front of the list even though the test never creates that folder.
  EXPECT_EQ(codex_home::codex_homes(home.path()).front(), fs::path("/opt/cx"));
  ::setenv("CODEX_HOME", "relative/cx", 1);
  // A relative override is ignored and the default folder is used, so the result doesn't depend on
  // the working directory.
  EXPECT_EQ(codex_home::codex_home_dir(home.path()), home / ".codex");
  ::setenv("CODEX_HOME", "", 1);
  EXPECT_EQ(codex_home::codex_home_dir(home.path()), home / ".codex");
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
  if (old_ch) ::setenv("CODEX_HOME", saved_ch.c_str(), 1); else ::unsetenv("CODEX_HOME");
}

// Siblings are looked up in the parent of CODEX_HOME. For a path ending in a slash, parent_path
// only removes the slash and gives .codex itself, so the search would run among its children and
// pick up codex-inner.
TEST(CodexHomes, CodexHomeWithTrailingSeparatorsFindsItsSiblings) {
  TempDir home, outside;
  fs::create_directories(outside / ".codex/sessions");
  fs::create_directories(outside / ".codex-work/sessions");
  fs::create_directories(outside / ".codex/codex-inner/sessions");  // a child, not a sibling
  const char* old_home = std::getenv("HOME");
  const char* old_ch = std::getenv("CODEX_HOME");
  const std::string saved_home = old_home ? old_home : "";
  const std::string saved_ch = old_ch ? old_ch : "";
  ::setenv("HOME", home.path().c_str(), 1);
  for (const char* tail : {"", "/", "//"}) {
    ::setenv("CODEX_HOME", ((outside / ".codex").native() + tail).c_str(), 1);
    // Path equality distinguishes .codex/ from .codex, so the returned path must have its trailing
    // separators removed.
    EXPECT_EQ(codex_home::codex_home_dir(home.path()), outside / ".codex") << tail;
    EXPECT_EQ(codex_home::codex_homes(home.path()),
              (std::vector<fs::path>{outside / ".codex", outside / ".codex-work"}))
        << tail;
  }
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
  if (old_ch) ::setenv("CODEX_HOME", saved_ch.c_str(), 1); else ::unsetenv("CODEX_HOME");
}

}  // namespace

namespace {

// Restores HOME when the test ends.
struct HomeGuard {
  // Empty when HOME was not set at all, which differs from HOME set to an empty string.
  std::optional<std::string> saved;
  HomeGuard() {
    if (const char* h = std::getenv("HOME")) saved = h;
  }
  // Being a destructor, this also runs when an ASSERT leaves the test early, so a changed HOME
  // can't leak into later tests.
  ~HomeGuard() {
    if (saved) ::setenv("HOME", saved->c_str(), 1);
    else ::unsetenv("HOME");
  }
};

}  // namespace

TEST(DefaultConfig, HomeFallsBackToTheAccountNeverToASharedFolder) {
  HomeGuard guard;
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(core_ingest::engine::IngestConfig::default_macos().home, fs::path("/home/someone"));
  // An empty value and two bytes that can't occur in valid UTF-8; neither may be taken as a home.
  for (const char* bad : {"", "\xff\xfe"}) {
    ::setenv("HOME", bad, 1);
    const fs::path home = core_ingest::engine::IngestConfig::default_macos().home;
    EXPECT_NE(home, fs::path("/tmp"));
    // Empty is the accepted answer when no home can be determined. A relative path is not, since
    // it would depend on the working directory.
    EXPECT_TRUE(home.empty() || home.is_absolute()) << home;
  }
  ::unsetenv("HOME");
  EXPECT_NE(core_ingest::engine::IngestConfig::default_macos().home, fs::path("/tmp"));
}

// Joining onto an empty home would give relative paths such as .claude/projects and search the
// working directory, so an empty home must yield no sources.
TEST(DiscoverSources, UnknownHomeFindsNothing) {
  core_ingest::engine::IngestConfig cfg;
  cfg.home = "";
  EXPECT_TRUE(core_ingest::engine::discover_sources(cfg).empty());
}
