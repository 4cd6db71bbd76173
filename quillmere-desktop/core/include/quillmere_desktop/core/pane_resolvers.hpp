// The decision rules of a jump to a session: which herdr pane, which Orca
// terminal or worktree, which tmux pane belongs to a live session, which
// link opens its thread in the agent's own app, and how a Codex session is
// best reached. Pure functions of the session's fields and of what an
// outside program printed: they run nothing and keep nothing. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quillmere_desktop/core/live_records.hpp"

namespace quillmere_desktop::core {

enum class CodexJumpStrategy { desktop_app, terminal_preferred, automatic };

// An Orca terminal to switch to and/or a worktree to activate; every target
// the rules give has at least one.
struct OrcaJumpTarget {
  std::optional<std::string> terminal_handle;
  std::optional<std::string> worktree_selector;
  bool operator==(const OrcaJumpTarget&) const = default;
};

// A tmux pane: its session and "session:window.pane" as tmux prints it.
struct TmuxPaneTarget {
  std::string session_name;
  std::string pane_address;
  bool operator==(const TmuxPaneTarget&) const = default;
};

// Desktop app, terminal client or no preference, from a Codex session's surface.
CodexJumpStrategy codex_jump_strategy(const LiveSessionDTO& s);

// "codex://threads/<uuid>" or "opencode://session/<id>" for sessions whose
// agent offers a link to its thread; none otherwise.
std::optional<std::string> thread_url(const LiveSessionDTO& s);

// The part of a session key after its first colon (the agent's own id).
std::string session_id_tail(std::string_view session_id);

// A path compared lexically: "." and ".." resolved, repeated and trailing
// slashes dropped.
std::string standardized_path(std::string_view path);

// The herdr pane of the session in the output of "herdr agent list": the
// agent whose session value equals the id tail, else the only agent in the
// session's folder (of the session's agent kind); none otherwise.
std::optional<std::string> herdr_pane_id(std::string_view session_id, const std::optional<std::string>& agent_id,
                                         const std::optional<std::string>& directory, std::string_view agent_list);

// The Orca target of the session in the output of "orca agent list --json".
std::optional<OrcaJumpTarget> orca_jump_target(std::string_view session_id, const std::optional<std::string>& agent_id,
                                               const std::optional<std::string>& directory,
                                               std::string_view agent_list);

// The tmux pane of a session in the session's folder from the output of
// "tmux list-panes -a -F <address>\t<path>\t<command>": the only pane
// running the agent's command, else the only pane in the folder.
std::optional<TmuxPaneTarget> tmux_pane_target(const std::optional<std::string>& directory, std::string_view agent_id,
                                               std::string_view pane_list);

}  // namespace quillmere_desktop::core
