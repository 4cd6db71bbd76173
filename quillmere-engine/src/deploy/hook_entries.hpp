// The engine's hook entries in a Claude settings file: the recall hook under
// "UserPromptSubmit" and the live hooks under eight events, each running
// `quillmere-ctl` through a small shell wrapper.
//
// The editing operations are pure: they take the settings text and return the
// new text (or a refusal with its HTTP status); they never touch a file and
// leave every other member and every foreign hook where it was. A rewrite
// keeps the file's UTF-8 byte-order mark and CR LF line ends, and one that
// would be larger than deploy reads back (files::TEXT_LIMIT) is refused with
// 400 files::TOO_LARGE_TO_READ_BACK. Only `live_hook_status` reads the file.
// Any thread.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "deploy/state.hpp"

namespace quillmere_engine::deploy {

// The events that carry a live hook, in the order install and status visit them.
inline constexpr std::array<std::string_view, 8> LIVE_HOOK_EVENTS = {
    "UserPromptSubmit", "PreToolUse", "PostToolUse", "PostToolUseFailure",
    "PermissionRequest", "Notification", "Stop", "SessionEnd"};

// Ends every live hook command the engine writes.
inline constexpr std::string_view LIVE_HOOK_MARKER = " # quillmere:live";

// A settings value as the editing operations see it (members sorted).
using SettingsJson = nlohmann::json;

// s between single quotes, each single quote written as '\''; "" gives ''.
std::string shell_quote(std::string_view s);

// Runs `ctl args --db db` only while ctl names a regular executable file that
// is not a symbolic link; otherwise does nothing and succeeds.
std::string hook_command(std::string_view ctl, std::string_view args, std::string_view db);

// The recall hook's command; `mode` is "on" or "shadow".
std::string recall_hook_command(std::string_view ctl, std::string_view mode, std::string_view db);

// The live hook's command for `event`, with the live marker at its end.
std::string live_hook_command(std::string_view ctl, std::string_view event, std::string_view db);

// A command text the engine writes (or once wrote), taken apart. Only the
// exact forms count: a foreign command that merely names quillmere-ctl is
// none of them.
struct EngineCommand {
  enum class Form {
    recall,       // hook_command(ctl, "hook --mode {on|shadow}", db)
    live,         // live_hook_command(ctl, event, db)
    live_form_a,  // {q_ctl} live-hook --event {event} --db {q_db} # quillmere:live
    live_form_b,  // "{ctl}" live-hook --event {event} --db "{db}" (raw paths)
  };
  Form form;
  std::string ctl;  // unquoted; its last component is "quillmere-ctl"
  std::string arg;  // the recall mode or the live event (one of LIVE_HOOK_EVENTS)
  std::string db;   // unquoted
};
// The command taken apart when it has one of the four forms exactly.
std::optional<EngineCommand> parse_engine_command(std::string_view command);

// Whether a hook entry object is one of the engine's live hooks (current
// form, the older marked form, or the older double-quoted form).
bool is_live_hook_entry(const SettingsJson& entry);
// Whether a hook entry object is the engine's recall hook.
bool is_recall_hook_entry(const SettingsJson& entry);

using HookEntryTest = bool (*)(const SettingsJson&);

// Retain predicate over an event array: drops the entries `test` recognises
// from a group (keeping the group while anything is left in it, or when its
// "hooks" array was empty to begin with), or the element itself when it is a
// flat entry. Sets `removed` when it dropped anything.
bool keep_foreign_hook_entry(SettingsJson& element, HookEntryTest test, bool& removed);

// A re-written settings text and the operation's flag: `set_recall_hook`
// replaced an earlier recall entry; the removals removed something;
// `install_live_hooks` changed an engine entry in place or removed one.
struct SettingsEdit {
  std::string text;
  bool flag = false;
};

// Replaces the recall entry by one group running `command` at the end of
// "UserPromptSubmit".
std::expected<SettingsEdit, DeployError> set_recall_hook(std::string_view text, std::string_view command);
// Drops the recall entries of "UserPromptSubmit". The removers also drop an
// event array they emptied, and "hooks" when that left it empty, so removal
// undoes an install into a file that had neither. When they remove nothing
// and the rewrite would be too large, they hand back the text as it was.
std::expected<SettingsEdit, DeployError> remove_recall_hook(std::string_view text);
// Makes each live event hold exactly one current engine entry. A file whose
// events each hold one engine entry inside a group keeps its own layout and
// only has the command strings swapped; any other file is rewritten.
std::expected<SettingsEdit, DeployError> install_live_hooks(std::string_view text, std::string_view ctl,
                                                            std::string_view db);
// Drops every engine live entry.
std::expected<SettingsEdit, DeployError> remove_live_hooks(std::string_view text);

enum class LiveHookStatus { NotInstalled, Installed, NeedsRepair };

// The install state of the live hooks in the settings file at `path` for the
// tool at `ctl` (none when it was not found) and the database `db`. The
// older double-quoted form needs repair: its paths are not shell-quoted.
// Never fails: an unreadable, non-regular, oversized or invalid file counts
// as not installed.
LiveHookStatus live_hook_status(const std::filesystem::path& path, const std::optional<std::string>& ctl,
                                std::string_view db);

}  // namespace quillmere_engine::deploy
