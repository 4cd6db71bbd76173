/*
 * Checks the functions that turn a live session, or the listing printed by a terminal tool, into a
 * place to jump to. The Codex strategy, the thread link and the id tail come from the session
 * record alone. The Herdr, Orca and tmux resolvers take the listing as text, so no tool is run
 * here. Herdr and Orca entries are matched by session id or by folder, tmux panes by folder and
 * command. A folder match counts only if it leaves a single candidate; unreadable or ambiguous
 * listings give no value.
 */
#include <gtest/gtest.h>

#include "live_fixtures.hpp"
#include "quillmere_desktop/core/pane_resolvers.hpp"

namespace {

using namespace quillmere_desktop::core;
using live_fixtures::Json;

// The agent is set apart from the id, so a case can make the two disagree, such as a codex: id
// owned by claude_code.
LiveSessionDTO session(std::string id, std::string agent, std::optional<std::string> surface = std::nullopt) {
  Json r = live_fixtures::row(id);
  r["agent_id"] = agent;
  if (surface) r["surface"] = *surface;
  return live_fixtures::dto(r);
}

// The surface is compared without regard to case. An unlisted surface such as ide, or none, leaves
// the choice automatic, and so does a desktop surface on another agent.
TEST(CodexJumpStrategyRule, FromTheSurfaceOfCodexSessionsOnly) {
  struct Case {
    std::string agent;
    std::optional<std::string> surface;
    CodexJumpStrategy want;
  } cases[] = {
      {"codex", "desktop", CodexJumpStrategy::desktop_app},  {"codex", "DeskTop", CodexJumpStrategy::desktop_app},
      {"codex", "app", CodexJumpStrategy::desktop_app},      {"codex", "cli", CodexJumpStrategy::terminal_preferred},
      {"codex", "TUI", CodexJumpStrategy::terminal_preferred}, {"codex", "ide", CodexJumpStrategy::automatic},
      {"codex", std::nullopt, CodexJumpStrategy::automatic}, {"claude_code", "desktop", CodexJumpStrategy::automatic},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codex_jump_strategy(session("codex:x", c.agent, c.surface)), c.want) << c.agent << " " << c.surface.value_or("-");
}

// A Codex link needs a UUID of 36 characters at the end of the id; text before it, as in
// rollout-2027-, is dropped and the letters are lowercased. 35 characters give no link. The agent
// field decides, not the id's prefix. An OpenCode id is trimmed first, so a blank one gives no
// link, and an inner space becomes %20.
TEST(ThreadUrlRule, CodexAndOpenCodeLinks) {
  const std::string uuid = "01A29AAD-027B-7240-A9E6-DC0DF669D072";
  struct Case {
    std::string id, agent;
    std::optional<std::string> want;
  } cases[] = {
      {"codex:" + uuid, "codex", "codex://threads/01a29aad-027b-7240-a9e6-dc0df669d072"},
      {"codex:rollout-2027-" + uuid, "codex", "codex://threads/01a29aad-027b-7240-a9e6-dc0df669d072"},
      {"codex:" + std::string(35, 'a'), "codex", std::nullopt},
      {"codex:" + uuid, "claude_code", std::nullopt},
      {"opencode:   ", "opencode", std::nullopt},
      {"opencode:ses_ab c", "opencode", "opencode://session/ses_ab%20c"},
      {"opencode: ses_1 ", "opencode", "opencode://session/ses_1"},
      {"claude:abc", "claude_code", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(thread_url(session(c.id, c.agent)), c.want) << c.id;
}

// Only the first colon splits, so later colons stay part of the id: a:b:c gives b:c. Without a
// colon the whole text is the tail.
TEST(SessionIdTailRule, AfterTheFirstColon) {
  EXPECT_EQ(session_id_tail("codex:abc"), "abc");
  EXPECT_EQ(session_id_tail("abc"), "abc");
  EXPECT_EQ(session_id_tail("a:b:c"), "b:c");
  EXPECT_EQ(session_id_tail(""), "");
}

TEST(HerdrPaneRule, SessionMatchThenTheOnlyPaneInTheFolder) {
  // Wraps the agents in the result object that the resolver reads them from.
  auto list = [](Json agents) { return Json{{"result", {{"agents", agents}}}}.dump(); };
  // Both panes carry abc, the tail of the session id used for all cases. A session match takes the
  // first pane, unlike a folder match, which refuses two.
  const Json two_same = Json::array({{{"pane_id", "p1"}, {"agent_session", {{"value", "abc"}}}},
                                     {{"pane_id", "p2"}, {"agent_session", {{"value", "abc"}}}}});
  // The paths differ only by a trailing slash and count as the same folder, so there are two
  // candidates and no answer.
  const Json two_dir = Json::array({{{"pane_id", "p1"}, {"cwd", "/w/app"}}, {{"pane_id", "p2"}, {"cwd", "/w/app/"}}});
  // Both panes are in the folder, but p2 runs codex. Leaving it out for a claude_code session
  // makes p1 the only candidate.
  const Json claude = Json::array({{{"pane_id", "p1"}, {"cwd", "/w/app"}, {"agent", "Claude"}},
                                   {{"pane_id", "p2"}, {"cwd", "/w/app"}, {"agent", "codex"}}});
  struct Case {
    std::string name, list;
    std::optional<std::string> agent, dir, want;
  } cases[] = {
      {"first of two session matches", list(two_same), "codex", std::nullopt, "p1"},
      {"two in the folder", list(two_dir), "codex", "/w/app", std::nullopt},
      {"agent kind ignores case", list(claude), "claude_code", " /w/app ", "p1"},
      {"blank folder", list(claude), "claude_code", "  ", std::nullopt},
      {"pane_id missing", list(Json::array({{{"cwd", "/w/app"}}})), "codex", "/w/app", std::nullopt},
      {"cwd of wrong type", list(Json::array({{{"pane_id", "p"}, {"cwd", 5}}})), "codex", "/w/app", std::nullopt},
      {"not JSON", "nope", "codex", "/w/app", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(herdr_pane_id("codex:abc", c.agent, c.dir, c.list), c.want) << c.name;
}

// A sessionId may hold the full key or just its tail. The entries are found under agents or items,
// also inside data, but not in a bare top-level array. A folder match needs a single entry left
// after those of other agents are dropped, and its worktree selector is path: followed by the cwd
// as listed, trailing slash included.
TEST(OrcaTargetRule, SessionIdsFoldersAndSelectors) {
  const std::string sid = "claude:s-1";
  struct Case {
    std::string name;
    Json doc;
    std::optional<OrcaJumpTarget> want;
  } cases[] = {
      {"top level array", Json::array({{{"sessionId", "s-1"}, {"terminal", "t1"}}}), std::nullopt},
      {"full key in sessionId", {{"agents", {{{"sessionId", sid}, {"terminal", " t1 "}}}}}, OrcaJumpTarget{"t1", std::nullopt}},
      {"items under data", {{"data", {{"agents", {{{"id", "s-1"}, {"worktreeId", "w9"}}}}}}}, OrcaJumpTarget{std::nullopt, "w9"}},
      {"two in the folder", {{"items", {{{"cwd", "/w/a"}, {"terminal", "t1"}}, {{"cwd", "/w/a"}, {"terminal", "t2"}}}}}, std::nullopt},
      {"other agent filtered", {{"items", {{{"cwd", "/w/a"}, {"agent", "codex"}, {"terminal", "t1"}}, {{"cwd", "/w/a"}, {"agent", "Claude Code"}, {"terminal", "t2"}}}}}, OrcaJumpTarget{"t2", "path:/w/a"}},
      {"only a cwd", {{"agents", {{{"cwd", "/w/a/"}}}}}, OrcaJumpTarget{std::nullopt, "path:/w/a/"}},
  };
  // Session, agent and folder are the same for each case, so only the document decides the
  // outcome.
  for (const auto& c : cases)
    EXPECT_EQ(orca_jump_target(sid, std::string("claude_code"), std::string("/w/a"), c.doc.dump()), c.want) << c.name;
}

// Each line holds target, folder and command, split by tabs. In a shared folder the command
// decides: node counts as Claude and beats bash, but two panes running claude are ambiguous. A
// single pane in the folder is taken whatever it runs, even vim.
TEST(TmuxPaneRule, CommandMatchThenTheOnlyPaneInTheFolder) {
  struct Case {
    std::string name, agent, list;
    std::optional<TmuxPaneTarget> want;
  } cases[] = {
      {"node pane over shell", "claude_code", "w:1.0\t/w/app\tnode\nw:1.1\t/w/app\tbash\n", TmuxPaneTarget{"w", "w:1.0"}},
      {"two running claude", "claude_code", "w:1.0\t/w/app\tclaude\nw:2.0\t/w/app\tclaude\n", std::nullopt},
      {"single pane whatever it runs", "opencode", "x:0.0\t/w/app\tvim\r\ny:0.0\t/w/other\topencode", TmuxPaneTarget{"x", "x:0.0"}},
      {"trailing slash", "codex", "w:1.0\t/w/app/\tzsh\n", TmuxPaneTarget{"w", "w:1.0"}},
      {"too few fields", "codex", "w:1.0\t/w/app\n", std::nullopt},
      {"no session name", "codex", ":1.0\t/w/app\tcodex\n", TmuxPaneTarget{"1.0", ":1.0"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tmux_pane_target(std::string("/w/app"), c.agent, c.list), c.want) << c.name;
  // A blank folder matches nothing, not even a pane whose own path is empty.
  EXPECT_EQ(tmux_pane_target(std::string("  "), "codex", "w:1.0\t\tcodex\n"), std::nullopt);
  // With no folder there is no match by command alone, although this pane runs codex.
  EXPECT_EQ(tmux_pane_target(std::nullopt, "codex", "w:1.0\t/w/app\tcodex\n"), std::nullopt);
}

}  // namespace
