// Quote rules of the task views: the noise test that keeps machine output
// (tool results, traces, JSON, timestamps) out of quotes, the quotable form
// of a text, goal echoes and pushback, the file-path test of a goal, the
// read/write tests of a tool name, the absolute paths a tool call writes and
// the short tag of a session. Pure; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core_store::tasks::text {

// True when `text` reads as machine output or noise rather than a human
// sentence (too short, JSON, process output, wrapper blocks, timestamps, or
// mostly digits and symbols).
bool is_noisy_quote(std::string_view text);

// True when the trimmed text contains '/', a backtick, or one of the listed
// source-file extensions (case-sensitive, anywhere).
bool mentions_file_path_or_code(std::string_view text);

// True when the ASCII-lowercased tool name contains "write", "edit",
// "patch", "create" or "replace".
bool is_write_tool(std::string_view tool_name);

// True when the ASCII-lowercased tool name contains "read", "grep", "glob",
// "find", "list", "search", "view", "ls" or "inspect".
bool is_read_tool(std::string_view tool_name);

// The display-cleaned text clamped to `max` characters, or none when the raw
// or the cleaned text is noise.
std::optional<std::string> clean_natural_quote(std::string_view text, std::size_t max);

// A session's summary from its assistant texts, newest first: of the first 8
// whose trimmed text has at least 8 characters, the first whose display-
// cleaned form (140 characters) is neither empty nor noise, else the newest
// non-empty cleaned one, else none. With `complete` false the texts may stop
// early: when they hold fewer than 8 such texts and none of them settles the
// choice, the answer is unknown (the outer none).
std::optional<std::optional<std::string>> pick_clean_summary(std::span<const std::string> newest_first,
                                                             bool complete);

// True when `quote` merely repeats `goal` (compared over their letters and
// digits only, ASCII case folded): equal, one holding the other's first 8-18
// characters, or a long enough common beginning.
bool is_quote_echoing_goal(std::string_view quote, std::string_view goal);

// True when the ASCII-lowercased text holds one of the correction phrases
// ("不对", "revert", "still broken", …).
bool is_pushback_text(std::string_view text);

// Absolute paths that a raw tool-call payload writes ("file_path", "Path",
// "TargetFile" keys, then "*** Add File: " / "*** Update File: " patch
// headers), in discovery order, each once.
std::vector<std::string> written_file_paths(std::string_view payload);

// "#" and the last four ASCII letters or digits of the id, lower-cased, in
// id order; "#s" when it has none.
std::string short_session_tag(std::string_view session_id);

}  // namespace core_store::tasks::text
