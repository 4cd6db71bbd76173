/*
 * Brings a live session to the front in two stages. focus_search asks herdr, then Orca, then tmux
 * for the session's pane, feeding each tool's output to the pane resolvers, and reports which tool
 * was used. activate_for_jump takes that result and raises a window through AppActivator; if no
 * tool was used, it goes on to links, the agent's own app and finally a list of known names. The
 * paths from find_tools decide which tools can be asked, and a tool without a path is passed over.
 */
#include "quillmere_desktop/core/session_jump.hpp"

#include <algorithm>

#include "core_model/unicode.hpp"
#include "quillmere_desktop/core/pane_resolvers.hpp"

namespace quillmere_desktop::core {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A value from a tool's output that would read as an option.
bool option_like(std::string_view v) { return v.empty() || v.front() == '-'; }

struct AgentApp {
  std::string_view agent_id;
  std::string_view name;
  std::string_view scheme;  // empty: none
};

constexpr AgentApp kAgentApps[] = {
    {"codex", "Codex", "codex"},          {"opencode", "OpenCode", "opencode"},
    {"workbuddy", "WorkBuddy", ""},       {"grok", "Grok Bot", "grokbot"},
    {"cursor", "Cursor", "cursor"},       {"antigravity", "Antigravity", "antigravity"},
};

// The pointer refers to a static table. Agents without an entry, such as claude_code, give
// nullptr, which the caller has to check.
const AgentApp* agent_app(std::string_view agent_id) {
  for (const auto& a : kAgentApps)
    if (a.agent_id == agent_id) return &a;
  return nullptr;
}

const std::vector<std::string> kFurtherApps = {"Orca", "Cursor", "Antigravity", "Code", "Claude"};

bool agent_in_terminal(std::string_view agent_id) {
  return agent_id == "claude_code" || agent_id == "codex" || agent_id == "opencode";
}

std::optional<std::string> run(platform::Tools& tools, const std::optional<std::string>& exe,
                               const std::vector<std::string>& args) {
  // A tool that was not located gives the same nullopt as a run without a result, so callers need
  // one test for both.
  if (!exe) return std::nullopt;
  return tools.run(*exe, args, kToolLimit);
}

}  // namespace

ToolLocations find_tools(std::string_view home, const std::function<bool(const std::string&)>& is_executable) {
  // The first executable candidate wins, so the order of each list is a priority.
  auto first = [&](std::initializer_list<std::string_view> candidates) -> std::optional<std::string> {
    for (auto c : candidates) {
      std::string path(c);
      // No shell expands the "~" here. substr(1) keeps the slash: with home "/home/me",
      // "~/.local/bin/orca" becomes "/home/me/.local/bin/orca".
      if (path.starts_with("~/")) path = std::string(home) + path.substr(1);
      if (is_executable(path)) return path;
    }
    return std::nullopt;
  };
  ToolLocations t;
  t.herdr = first({"~/.local/bin/herdr", "/opt/homebrew/bin/herdr", "/usr/local/bin/herdr"});
  t.orca = first({"/usr/local/bin/orca", "/opt/homebrew/bin/orca", "~/.local/bin/orca"});
  t.tmux = first({"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/usr/bin/tmux"});
  return t;
}

SessionFocusResult focus_search(const LiveSessionDTO& s, bool orca_running, platform::Tools& tools,
                                const ToolLocations& where) {
  using Kind = SessionFocusResult::Kind;
  // 1. herdr.
  if (auto list = run(tools, where.herdr, {"agent", "list"}); list && !list->empty()) {
    const auto pane = herdr_pane_id(s.session_id, s.agent_id, s.directory, *list);
    // A pane alone is not enough: if the focus command gives no result, the search goes on to
    // Orca.
    if (pane && !option_like(*pane) && run(tools, where.herdr, {"agent", "focus", *pane})) return {Kind::herdr, {}};
  }
  // 2. Orca, while it runs; a target found ends the search either way.
  if (orca_running) {
    auto list = run(tools, where.orca, {"agent", "list", "--json"});
    const auto target = list && !list->empty() ? orca_jump_target(s.session_id, s.agent_id, s.directory, *list)
                                               : std::nullopt;
    if (target) {
      // The terminal is the more exact target, so it is tried before the worktree.
      if (target->terminal_handle && !option_like(*target->terminal_handle) &&
          run(tools, where.orca, {"terminal", "switch", "--terminal", *target->terminal_handle}))
        return {Kind::orca, {}};
      if (target->worktree_selector && !option_like(*target->worktree_selector) &&
          run(tools, where.orca, {"worktree", "activate", "--worktree", *target->worktree_selector}))
        return {Kind::orca, {}};
      return {Kind::none, {}};
    }
  }
  // Agents outside this group, such as cursor, are not looked up in tmux.
  if (!agent_in_terminal(s.agent_id)) return {Kind::none, {}};
  // 3. tmux: the three commands' results do not matter once a pane is found.
  if (auto list = run(tools, where.tmux, {"list-panes", "-a", "-F", std::string(kTmuxPaneFormat)});
      list && core_model::unicode::is_valid_utf8(*list)) {
    if (const auto t = tmux_pane_target(s.directory, s.agent_id, *list)) {
      // The leading "=" makes tmux match the session name exactly, so "work" cannot pick "work2".
      // Window and pane are selected before the client is switched to the session.
      run(tools, where.tmux, {"select-window", "-t", "=" + t->pane_address});
      run(tools, where.tmux, {"select-pane", "-t", "=" + t->pane_address});
      run(tools, where.tmux, {"switch-client", "-t", "=" + t->session_name});
      return {Kind::tmux, {}};
    }
  }
  // 4. The terminal tab search needs AppleScript: there is none here.
  return {Kind::none, {}};
}

const std::vector<std::string>& terminal_apps() {
  // The list of the other platform first, then the common X11 terminals
  // (their window classes).
  static const std::vector<std::string> kList = {"Ghostty",        "iTerm2",  "Warp",       "WezTerm",    "Alacritty",
                                                 "kitty",          "Terminal", "Gnome-terminal", "konsole", "xfce4-terminal",
                                                 "Tilix",          "terminator", "XTerm"};
  return kList;
}

bool AppActivator::activate_first_running(const std::vector<std::string>& names) {
  const auto apps = p_.running_apps();
  // Names form the outer loop, so their order decides, not the order of the windows. Class and
  // instance are both compared, ignoring case.
  for (const auto& name : names) {
    const std::string n = lower(name);
    for (const auto& a : apps)
      if (lower(a.class_name) == n || lower(a.instance) == n) {
        p_.activate_app(a.window);
        return true;
      }
  }
  return false;
}

bool AppActivator::activate_running_by_scheme(const std::string& scheme) {
  const auto info = p_.app_for_scheme(scheme);
  // The scheme only serves to learn the app's names; an app that is not running is not started.
  if (!info) return false;
  std::vector<std::string> names;
  if (!info->wm_class.empty()) names.push_back(info->wm_class);
  if (!info->executable.empty()) names.push_back(info->executable);
  return !names.empty() && activate_first_running(names);
}

bool AppActivator::activate_running_by_id(const std::string& id) {
  const std::string want = lower(id);
  for (const auto& a : p_.running_apps())
    if (lower(a.class_name) == want) {
      p_.activate_app(a.window);
      return true;
    }
  return false;
}

bool AppActivator::orca_running() {
  for (const auto& a : p_.running_apps())
    if (lower(a.class_name) == "orca" || lower(a.instance) == "orca") return true;
  return false;
}

bool activate_for_jump(platform::Platform& p, const LiveSessionDTO& s, const SessionFocusResult& r) {
  using Kind = SessionFocusResult::Kind;
  AppActivator act(p);
  switch (r.kind) {
    case Kind::herdr:
    case Kind::tmux:
      // The tool has already chosen the pane, so what remains is to raise the first running
      // terminal in list order. This returns even on failure, without trying the later steps.
      return act.activate_first_running(terminal_apps());
    case Kind::orca:
      return act.activate_first_running({"Orca"}) || act.activate_running_by_scheme("orca");
    case Kind::terminal_app: {
      // The app named in the result goes ahead of the general list.
      std::vector<std::string> names{r.app};
      names.insert(names.end(), terminal_apps().begin(), terminal_apps().end());
      return act.activate_first_running(names);
    }
    case Kind::none:
      break;
  }
  // A codex session on a command-line surface tries the terminals before its link, which would
  // open the app instead.
  if (codex_jump_strategy(s) == CodexJumpStrategy::terminal_preferred && act.activate_first_running(terminal_apps()))
    return true;
  if (const auto link = thread_url(s)) {
    const std::string scheme = link->substr(0, link->find(':'));
    if (p.app_for_scheme(scheme) && p.open_uri(*link)) return true;
  }
  if (s.agent_id == "cursor" && s.directory && !s.directory->empty() && p.path_exists(*s.directory))
    if (const auto cursor = p.app_for_scheme("cursor")) {
      p.open_with(*cursor, *s.directory);
      return true;  // not waiting for the outcome
    }
  if (s.agent_id == "codex" && act.activate_running_by_id("com.openai.codex")) return true;
  const AgentApp* app = agent_app(s.agent_id);
  if (app && !app->scheme.empty() && act.activate_running_by_scheme(std::string(app->scheme))) return true;
  std::vector<std::string> names;
  if (app) names.emplace_back(app->name);
  // For workbuddy only its own name is tried; other agents fall back to the terminals and then to
  // the further apps.
  if (s.agent_id != "workbuddy") {
    names.insert(names.end(), terminal_apps().begin(), terminal_apps().end());
    names.insert(names.end(), kFurtherApps.begin(), kFurtherApps.end());
  }
  return act.activate_first_running(names);
}

std::string jump_failed_message(const LiveSessionDTO& s) {
  return "请回到运行 " + s.agent_label + " 的窗口，查看 " + s.project_name + " 的会话。";
}

}  // namespace quillmere_desktop::core
