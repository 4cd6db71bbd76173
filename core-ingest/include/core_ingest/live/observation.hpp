// What one live source saw about one running agent session at one moment.
//
// An `Observation` is built from a hook event (`from_hook`) or kept by the
// log scanner per transcript and folded line by line through the transcript
// rules below. The engine's live table merges observations into its
// sessions; it never sees hook payloads or transcript lines itself.
//
// Plain values; every function here is pure and may run on any thread.
// Counters saturate instead of wrapping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_ingest/live/hook_provider.hpp"

namespace core_ingest::live {

using Json = nlohmann::ordered_json;

enum class ObservationStatus : uint8_t { needs_input = 0, working = 1, attention = 2, done = 3, idle = 4 };

// The scanner's source kinds, numbered as it numbers them.
enum class SourceKind : uint8_t { claude_code = 0, codex, antigravity, grok, cursor, opencode, workbuddy };

struct TodoProgress {
  std::string todo_step;
  uint32_t todo_done = 0;
  uint32_t todo_total = 0;
  bool operator==(const TodoProgress&) const = default;
};

inline constexpr std::size_t MAX_RECENT_ACTIONS = 3;
inline constexpr std::size_t MAX_EDITED_FILES = 12;
inline constexpr std::size_t MAX_PROMPT_DIGESTS = 8;

// Byte caps of the texts an observation brings into the live table, so that
// no source can grow a session (and every snapshot) without end.
inline constexpr std::size_t MAX_FOLDER_BYTES = 4096;  // directory, codex_home
inline constexpr std::size_t MAX_NAME_BYTES = 256;     // file, project and tool names, ids
inline constexpr std::size_t MAX_TEXT_BYTES = 1000;    // activity, title and todo texts

// Cuts `text` to at most `max` bytes, never inside a UTF-8 sequence.
void cap_utf8(std::string& text, std::size_t max);

struct Observation {
  std::string key;       // agent prefix, ":", the agent's own session id
  std::string agent_id;  // "claude_code", "codex", ...
  std::string title;
  std::string status_text;
  std::vector<std::string> recent_actions;                  // at most 3, oldest first
  std::vector<std::string> edited_files;                    // at most 12, most recent last
  std::vector<std::pair<int64_t, std::string>> prompt_digests;  // Codex only, at most 8
  std::optional<std::string> surface;
  std::optional<std::string> directory;
  std::optional<std::string> current_tool;
  std::optional<TodoProgress> todo;
  std::optional<std::string> codex_home;
  std::optional<std::string> prompt_id;
  std::string phase = "reading";  // "reading", "editing", "testing", "waiting"
  int64_t status_at_ms = 0;       // 0: no status seen yet
  int64_t turn_started_ms = 0;
  uint32_t log_size_mb = 0;
  uint32_t step_count = 0;
  uint32_t turn_count = 0;
  bool process_alive = false;
  bool automated = false;
  ObservationStatus status = ObservationStatus::idle;

  bool operator==(const Observation&) const = default;

  // A fresh observation of a scanned source: key prefix and agent id by kind.
  static Observation make(SourceKind kind, std::string_view id);

  // The observation a hook event carries; none means ignore the event.
  static std::optional<Observation> from_hook(HookProvider provider, std::string_view event, const Json& payload,
                                              int64_t now_ms);

  // Status, its time and text together; clears `current_tool`.
  void set_status(ObservationStatus s, int64_t at_ms, std::string_view text);
  // Keeps a non-empty directory; an empty text changes nothing.
  void set_directory(std::string_view text);
  // Cuts every text but the key to its cap (MAX_FOLDER_BYTES and the like).
  void cap_texts();

  // Transcript rules (shared with the log line parser).
  void apply_user_text(std::string_view text, int64_t at_ms);
  // A tool finished; keeps `current_tool`.
  void apply_tool_result(int64_t at_ms);
  // An assistant message that may hold tool calls; true when one was seen.
  bool apply_tool_calls(const Json& record, int64_t at_ms);
  // One typed record of an agent's log.
  void apply_event(const Json& record, int64_t at_ms);
  // One tool call: name and arguments to activity text, phase, files, todo.
  void apply_tool_call(const Json& record, int64_t at_ms);
};

// White space collapsed, redacted, cut to 100 characters (then "…").
std::string clean_text(std::string_view text);

// Tool-activity helpers.
std::optional<std::string> first_string_field(const Json& args, bool antigravity,
                                              const std::vector<std::string_view>& keys);
std::string display_file_name(std::string_view path);
std::vector<std::string> patch_file_list(std::string_view text);
std::string lenient_json_string(std::string_view text);

// Saturating u32 increment and sum.
constexpr uint32_t sat_inc(uint32_t v) { return v == UINT32_MAX ? v : v + 1; }
constexpr uint32_t sat_add_u32(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

}  // namespace core_ingest::live
