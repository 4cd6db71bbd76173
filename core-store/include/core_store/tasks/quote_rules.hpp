// Quote rules of the task views: the noise test that keeps machine output
// (tool results, traces, JSON, timestamps) out of quotes, the file-path test
// of a goal, and the write-tool test of a tool name. Pure; any thread.
#pragma once

#include <string_view>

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

}  // namespace core_store::tasks::text
