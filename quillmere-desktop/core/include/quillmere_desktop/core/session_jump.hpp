// A jump to a live session: the search through the outside tools (herdr,
// Orca, tmux) that find and focus the session's pane, and the activation of
// a running terminal, editor or agent app afterwards. The search blocks
// (each tool run is bounded by 2 s) and runs off the main thread; the
// activation runs on the main thread. The decision rules are in
// pane_resolvers.hpp.
//
// Tools run by argv only. tmux targets are exact matches ("=name"), and a
// pane id, terminal handle or worktree selector that begins with "-" is
// never passed on, so no value can turn into an option.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere_desktop/core/live_records.hpp"
#include "quillmere_desktop/platform/platform.hpp"

namespace quillmere_desktop::core {

// Where the helpers are; each absent when none of its candidates is an
// executable file. The search path is not consulted.
struct ToolLocations {
  std::optional<std::string> herdr;
  std::optional<std::string> orca;
  std::optional<std::string> tmux;
};

// The candidates in the order tried ("~" is `home`).
ToolLocations find_tools(std::string_view home, const std::function<bool(const std::string&)>& is_executable);

struct SessionFocusResult {
  enum class Kind { terminal_app, herdr, orca, tmux, none };
  Kind kind = Kind::none;
  std::string app;  // terminal_app: the terminal in which a tab was selected
  bool operator==(const SessionFocusResult&) const = default;
};

// Each tool run's limit.
inline constexpr std::chrono::milliseconds kToolLimit{2000};

// The tmux list format: address, current path, current command.
inline constexpr std::string_view kTmuxPaneFormat =
    "#{session_name}:#{window_index}.#{pane_index}\t#{pane_current_path}\t#{pane_current_command}";

// herdr, then Orca (only while it runs), then tmux for Claude Code, Codex
// and OpenCode sessions. Blocking; any thread.
SessionFocusResult focus_search(const LiveSessionDTO& s, bool orca_running, platform::Tools& tools,
                                const ToolLocations& where);

// The terminals a jump brings forward, in order of preference.
const std::vector<std::string>& terminal_apps();

// Activation among the running applications; main thread.
class AppActivator {
 public:
  explicit AppActivator(platform::Platform& p) : p_(p) {}
  // The first running app named (class or instance, ignoring case) by the
  // earliest name of `names`.
  bool activate_first_running(const std::vector<std::string>& names);
  // The running app of the application that opens `scheme`:// links.
  bool activate_running_by_scheme(const std::string& scheme);
  // The running app whose class is `id`, ignoring case (reverse-DNS ids).
  bool activate_running_by_id(const std::string& id);
  // Whether Orca runs.
  bool orca_running();

 private:
  platform::Platform& p_;
};

// The finishing step's activation for a search result: true when an app
// was brought forward (or the session's link or folder was handed to its app).
bool activate_for_jump(platform::Platform& p, const LiveSessionDTO& s, const SessionFocusResult& r);

// The notice when nothing could be brought forward.
inline constexpr std::string_view kJumpFailedTitle = "找不到对应的应用";
std::string jump_failed_message(const LiveSessionDTO& s);

}  // namespace quillmere_desktop::core
