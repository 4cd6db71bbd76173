/*
 * Checks how a jump reaches a session, in two stages. focus_search asks the command-line tools
 * located by find_tools for the session's pane and reports which one focused it; activate_for_jump
 * then takes that result and brings an app forward or opens a link. The table tests use fakes that
 * record each command or call, so order and exact arguments can be compared. The runner and tmux
 * tests start real processes inside a temporary directory.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "common/posix_tools.hpp"
#include "core_model/testing/temp_dir.hpp"
#include "fake_platform.hpp"
#include "live_fixtures.hpp"
#include "quillmere_desktop/core/session_jump.hpp"

namespace {

using namespace quillmere_desktop::core;
using quillmere_desktop::platform::PosixTools;
using quillmere_desktop::platform::fake::FakePlatform;
using quillmere_desktop::platform::fake::FakeTools;
using live_fixtures::Json;
using Kind = SessionFocusResult::Kind;

// The default id and folder match the tool answers below: the tail s-1 is the value the Herdr and
// Orca listings carry, and /w/app is the folder in the tmux listing.
LiveSessionDTO session(std::string agent, std::string dir = "/w/app", std::string id = "claude:s-1") {
  Json r = live_fixtures::row(id);
  r["agent_id"] = agent;
  r["directory"] = dir;
  return live_fixtures::dto(r);
}

const ToolLocations kAll{"/h/.local/bin/herdr", "/usr/local/bin/orca", "/usr/bin/tmux"};

// The stream is a temporary, so the file is written and closed by the end of its statement. That
// matters because Linux refuses to execute a file still open for writing. The mode is set
// afterwards, since a new file has no execute bit.
void script(const std::filesystem::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

TEST(ToolLocationsRule, FirstExecutableCandidateWins) {
  // Two candidates exist for both herdr and orca, which shows that the order differs by tool:
  // herdr prefers the home folder's .local/bin over Homebrew, while orca prefers /usr/local/bin
  // over the home folder.
  const auto t = find_tools("/h", [](const std::string& p) {
    return p == "/h/.local/bin/herdr" || p == "/opt/homebrew/bin/herdr" || p == "/usr/local/bin/orca" ||
           p == "/h/.local/bin/orca" || p == "/usr/bin/tmux";
  });
  EXPECT_EQ(t.herdr, "/h/.local/bin/herdr");
  EXPECT_EQ(t.orca, "/usr/local/bin/orca");
  EXPECT_EQ(t.tmux, "/usr/bin/tmux");
  EXPECT_EQ(find_tools("/h", [](const std::string&) { return false; }).tmux, std::nullopt);
}

// The command lines of the search, step by step, against a table of answers.
TEST(FocusSearchCommands, EachStepAsItsArgvTable) {
  const std::string herdr_list = R"({"result":{"agents":[{"pane_id":"p7","agent_session":{"value":"s-1"}}]}})";
  const std::string tmux_list = "work:2.1\t/w/app\tnode\n";
  const std::string list_cmd = std::string("/usr/bin/tmux list-panes -a -F ") + std::string(kTmuxPaneFormat);
  // answers maps a full command line to its output, with an empty optional for a command that
  // fails; runs is the exact sequence expected. The cases also fix when the search stops. A
  // refused pane id lets it go on to tmux, but once Orca has named a target, failing commands end
  // it and tmux is not asked. For tmux, selecting the pane is enough: switch-client fails there
  // and the result is still tmux.
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> answers;
    bool orca;
    SessionFocusResult want;
    std::vector<std::string> runs;
  } cases[] = {
      {"herdr focuses the session's pane",
       {{"/h/.local/bin/herdr agent list", herdr_list}},
       false,
       {Kind::herdr, {}},
       {"/h/.local/bin/herdr agent list", "/h/.local/bin/herdr agent focus p7"}},
      {"a pane id like an option is not passed on",
       {{"/h/.local/bin/herdr agent list", R"({"result":{"agents":[{"pane_id":"-rf","agent_session":{"value":"s-1"}}]}})"},
        {"/usr/bin/tmux list-panes -a -F " + std::string(kTmuxPaneFormat), std::string()}},
       false,
       {Kind::none, {}},
       {"/h/.local/bin/herdr agent list", list_cmd}},
      {"Orca target whose two commands fail ends the search",
       {{"/h/.local/bin/herdr agent list", std::nullopt},
        {"/usr/local/bin/orca agent list --json", R"({"agents":[{"sessionId":"s-1","terminal":"t1","worktree":"w1"}]})"},
        {"/usr/local/bin/orca terminal switch --terminal t1", std::nullopt},
        {"/usr/local/bin/orca worktree activate --worktree w1", std::nullopt}},
       true,
       {Kind::none, {}},
       {"/h/.local/bin/herdr agent list", "/usr/local/bin/orca agent list --json",
        "/usr/local/bin/orca terminal switch --terminal t1", "/usr/local/bin/orca worktree activate --worktree w1"}},
      {"Orca not running is skipped; tmux selects by exact target",
       {{"/h/.local/bin/herdr agent list", std::nullopt}, {list_cmd, tmux_list}, {"/usr/bin/tmux switch-client -t =work", std::nullopt}},
       false,
       {Kind::tmux, {}},
       {"/h/.local/bin/herdr agent list", list_cmd, "/usr/bin/tmux select-window -t =work:2.1",
        "/usr/bin/tmux select-pane -t =work:2.1", "/usr/bin/tmux switch-client -t =work"}},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    // All three tools count as executable in each case, so one missing from the runs was passed
    // over by the search, not absent. With the orca flag false, for example, Orca is not even
    // asked for its list.
    tools.executables = {{*kAll.herdr, 1}, {*kAll.orca, 1}, {*kAll.tmux, 1}};
    tools.answers = c.answers;
    EXPECT_EQ(focus_search(session("claude_code"), c.orca, tools, kAll), c.want) << c.name;
    // The whole list is compared, so an extra command or a changed order fails too.
    EXPECT_EQ(tools.runs, c.runs) << c.name;
  }
  // Agents outside a terminal never reach tmux.
  FakeTools tools;
  // Only tmux is executable here, so no earlier tool can end the search before tmux would have its
  // turn.
  tools.executables = {{*kAll.tmux, 1}};
  EXPECT_EQ(focus_search(session("workbuddy"), false, tools, kAll).kind, Kind::none);
  EXPECT_TRUE(tools.runs.empty() || tools.runs.back().find("tmux") == std::string::npos);
}

TEST(ToolRunner, OnlyAStatusZeroRunGivesItsOutput) {
  core_model::testing::TempDir dir;
  script(dir / "ok", "printf 'a\\tb'\n");
  // Prints before failing, so the check below shows that the output of a failed run is dropped,
  // not returned. A missing program gives the same empty result.
  script(dir / "fails", "echo printed; exit 1\n");
  PosixTools tools;
  EXPECT_EQ(tools.run((dir / "ok").string(), {}, kToolLimit), "a\tb");
  EXPECT_EQ(tools.run((dir / "fails").string(), {}, kToolLimit), std::nullopt);
  EXPECT_EQ(tools.run((dir / "missing").string(), {}, kToolLimit), std::nullopt);
  // Arguments arrive as they are: no shell sees them.
  script(dir / "echo", "printf '%s|' \"$@\"\n");
  // The script puts a bar after each argument, so "a b" appearing between two bars proves it
  // arrived as one argument, and $(id) comes back as text instead of being run.
  EXPECT_EQ(tools.run((dir / "echo").string(), {"$(id)", "a b", ";ls"}, kToolLimit), "$(id)|a b|;ls|");
}

// A herdr that hangs (and whose child keeps its output open) is ended at its
// 2-second limit, and the search goes on to tmux.
TEST(ToolRunner, AHangingHerdrIsEndedAtTheLimit) {
  core_model::testing::TempDir dir;
  std::filesystem::create_directories(dir / ".local/bin");
  const auto pid_file = dir / "child.pid";
  // The script prints a complete, valid listing before it hangs, so the empty result shows that
  // output from a run cut off at the limit is not used. The background sleep inherits the output
  // pipe; a runner that killed only the shell and then read to the end would wait up to 60
  // seconds. Its process id goes to a file for the check further down.
  script(dir / ".local/bin/herdr", "echo '{\"result\":{\"agents\":[]}}'\nsleep 60 &\necho $! > '" + pid_file.string() +
                                       "'\nwait\n");
  PosixTools tools;
  // The temporary directory serves as the home folder, so the script is found by the same lookup
  // as a real herdr.
  const auto where = find_tools(dir.path().string(), [&](const std::string& p) { return tools.is_executable(p); });
  ASSERT_EQ(where.herdr, (dir / ".local/bin/herdr").string());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tools.run(*where.herdr, {"agent", "list"}, kToolLimit), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 100 ms of slack under the 2-second limit. The upper bound is generous
  // for slow machines yet far below the 60-second sleep.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(20)) << "the sleeping child must not keep the run alive";
  // What it started ended with it (its process group).
  std::ifstream in(pid_file);
  // Starts at 0 so that a missing or empty file is caught by the assertion. It must stop the test
  // there, because kill with process id 0 addresses the caller's own process group.
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // Signal 0 delivers nothing and only asks whether the process exists. A killed process stays
    // visible until its parent collects it, so the loop polls up to 100 times, 20 ms apart, about
    // 2 seconds.
    gone = ::kill(child, 0) != 0;
    if (!gone) ::usleep(20000);
  }
  EXPECT_TRUE(gone) << "the tool's child " << child << " still runs";
}

// A real tmux server of its own (its own TMUX_TMPDIR, no TMUX): the jump
// selects the window and pane in the session's folder.
TEST(TmuxJump, SelectsThePaneInTheSessionsFolder) {
  // The test needs the real program, so a machine without it skips instead of failing.
  if (!PosixTools().is_executable("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  core_model::testing::TempDir dir;
  const auto sock = dir / "sock";
  const auto a = dir / "alpha", b = dir / "beta";
  std::filesystem::create_directories(sock);
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  ::setenv("TMUX_TMPDIR", sock.c_str(), 1);
  ::unsetenv("TMUX");
  PosixTools tools;
  const std::string tmux = "/usr/bin/tmux";
  auto t = [&](std::vector<std::string> args) { return tools.run(tmux, args, std::chrono::seconds(10)); };
  // Reading /dev/null as the configuration keeps the user's own settings out, so windows and panes
  // are numbered from 0, as the targets below expect. The long sleeps keep the panes open during
  // the test.
  ASSERT_TRUE(t({"-f", "/dev/null", "new-session", "-d", "-s", "qmjump", "-x", "80", "-y", "24", "-c", a.string(), "sleep 300"}));
  ASSERT_TRUE(t({"new-window", "-t", "=qmjump", "-c", b.string(), "sleep 300"}));
  // Window 1 now has pane 0 in beta and pane 1 in alpha, and the split leaves pane 1 active.
  ASSERT_TRUE(t({"split-window", "-t", "=qmjump:1", "-c", a.string(), "sleep 300"}));
  // Going back to window 0 means the jump has to change both the active window and the active pane
  // to reach 1.0.
  ASSERT_TRUE(t({"select-window", "-t", "=qmjump:0"}));
  // Wait until tmux reports the panes' folders.
  std::string panes;
  // A new pane may not report its folder at once, so the listing is repeated, up to 100 times,
  // until beta appears.
  for (int i = 0; i < 100 && panes.find(b.string()) == std::string::npos; ++i)
    panes = t({"list-panes", "-a", "-F", std::string(kTmuxPaneFormat)}).value_or("");

  ToolLocations where;
  where.tmux = tmux;
  // The panes run sleep, not codex, so the match rests on beta having a single pane. The other two
  // are in alpha.
  const auto r = focus_search(session("codex", b.string(), "codex:x"), false, tools, where);
  EXPECT_EQ(r.kind, Kind::tmux) << panes;
  // The active pane of the active window.
  const std::string now = t({"list-panes", "-a", "-F", "#{window_active}#{pane_active} #{window_index}.#{pane_index} #{pane_current_path}"}).value_or("");
  // The leading 11 is the window's active flag followed by the pane's, and 1.0 is the window and
  // pane index.
  EXPECT_NE(now.find("11 1.0 " + b.string() + "\n"), std::string::npos) << now;
  // The server runs apart from the test, so it has to be ended here, while TMUX_TMPDIR still leads
  // to its socket.
  t({"kill-server"});
  ::unsetenv("TMUX_TMPDIR");
}

// The search result, the running apps and the registered link schemes together decide which app is
// activated or what is opened.
TEST(JumpActivation, WhichRunningAppComesForward) {
  struct Case {
    std::string name;
    LiveSessionDTO s;
    SessionFocusResult r;
    std::vector<quillmere_desktop::platform::RunningApp> apps;
    std::map<std::string, quillmere_desktop::platform::AppInfo> schemes;
    bool ok;
    std::string last_call;
  };
  using App = quillmere_desktop::platform::RunningApp;
  const std::vector<App> terminals = {{1, "Ghostty", "ghostty"}, {2, "iTerm2", "iterm2"}};
  // Preference beats the order of the running apps: for tmux, Ghostty is activated although kitty
  // is listed first, but a result that names iTerm2 overrides that. For Grok the app registered
  // for the scheme, number 5, is taken before number 4, whose name also fits. Cursor and Codex are
  // not running in their cases, so the folder or the thread link is opened instead.
  Case cases[] = {
      {"tmux: first of the terminal list", session("claude_code"), {Kind::tmux, {}}, {{2, "kitty", "kitty"}, {3, "Ghostty", "x"}}, {}, true, "activate 3"},
      {"iTerm2 result beats Ghostty", session("claude_code"), {Kind::terminal_app, "iTerm2"}, terminals, {}, true, "activate 2"},
      {"Claude with nothing: further apps", session("claude_code"), {}, {{9, "Code", "code"}}, {}, true, "activate 9"},
      {"nothing running", session("claude_code"), {}, {}, {}, false, ""},
      {"WorkBuddy never a terminal", session("workbuddy"), {}, terminals, {}, false, ""},
      {"Grok: the scheme's app first", session("grok"), {}, {{4, "Grok Bot", "grok"}, {5, "grokbot-app", "grokbot-app"}},
       {{"grokbot", {"grok.desktop", "grokbot-app", ""}}}, true, "activate 5"},
      {"Cursor folder opens in its app", session("cursor", "/w/app"), {}, {}, {{"cursor", {"cursor.desktop", "cursor", ""}}}, true,
       "open_with cursor.desktop /w/app"},
      {"Codex thread link", session("codex", "/w", "codex:01a29aad-027b-7240-a9e6-dc0df669d072"), {}, {},
       {{"codex", {"codex.desktop", "codex", ""}}}, true, "open codex://threads/01a29aad-027b-7240-a9e6-dc0df669d072"},
  };
  for (auto& c : cases) {
    FakePlatform p;
    p.apps = c.apps;
    p.schemes = c.schemes;
    // Makes the folder of the Cursor case exist for the fake platform.
    p.paths = {{"/w/app", 1}};
    EXPECT_EQ(activate_for_jump(p, c.s, c.r), c.ok) << c.name;
    // Only the last recorded call is compared, with empty text standing for no call at all.
    EXPECT_EQ(p.calls.empty() ? std::string() : p.calls.back(), c.last_call) << c.name;
  }
}

}  // namespace
