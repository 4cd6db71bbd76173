// The app's model of the engine's live snapshot (GET /api/live/sessions):
// the snapshot and session records, their strict decoding and encoding, and
// the derived values and lookups the rest of the app shares.
//
// Decoding is strict: a missing or null required key, any value of the wrong
// type or out of range fails the whole snapshot; keys not listed are
// skipped. Optional members keep "absent" apart from any default. Plain
// values; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_model/json.hpp"

namespace quillmere_desktop::core {

using Json = core_model::json::Json;

// Why a snapshot could not be read; `message` is the display text.
struct DecodeError {
  std::string message;
};

// The engine's report of the last workshop delivery to a session.
struct WorkshopReceipt {
  std::string request_id;
  std::string status;
  int64_t at_ms = 0;

  bool operator==(const WorkshopReceipt&) const = default;
  // All three keys required.
  static std::expected<WorkshopReceipt, DecodeError> decode(const Json& j);
  Json encode() const;
};

// One session row, fields in the engine's terms.
struct LiveSessionDTO {
  std::string session_id;
  std::string agent_id;
  std::string agent_label;
  std::string project_name;
  std::optional<std::string> directory;
  std::optional<std::string> surface;
  std::string status;
  std::string source;
  std::string summary;
  std::optional<std::vector<std::string>> recent_actions;
  std::optional<std::vector<std::string>> edited_files;
  std::optional<int64_t> log_size_mb;
  std::optional<std::string> current_tool;
  std::optional<std::string> detail;
  int64_t step_count = 0;
  int64_t turn_count = 0;
  std::optional<int64_t> todo_done;
  std::optional<int64_t> todo_total;
  std::optional<std::string> todo_step;
  int64_t started_at_ms = 0;
  int64_t updated_at_ms = 0;
  int64_t status_since_ms = 0;
  std::optional<int64_t> turn_started_ms;
  bool unread = false;
  uint64_t notify_seq = 0;
  std::optional<std::string> phase;
  std::optional<std::vector<std::string>> delivery;
  std::optional<WorkshopReceipt> receipt;

  bool operator==(const LiveSessionDTO&) const = default;

  static std::expected<LiveSessionDTO, DecodeError> decode(const Json& j);
  // Absent optionals are left out, not written as null.
  Json encode() const;

  // `detail` trimmed when it holds anything else, else `project_name`.
  std::string headline() const;
  // updated − turn start in ms when a turn is known and the difference is positive.
  std::optional<int64_t> turn_duration() const;
  // The five entries a notification carries to find this state again.
  Json notification_identity() const;
  // Working, in exactly that turn (> 0), and offering `mode` now.
  bool accepts_workshop_message(int64_t turn, std::string_view mode) const;
};

// One snapshot.
struct LiveSnapshotDTO {
  int64_t generated_at_ms = 0;
  std::optional<int64_t> scanned_at_ms;
  std::optional<std::vector<std::string>> unavailable;
  bool claude_live_hook_installed = false;
  bool claude_live_hook_needs_repair = false;
  int64_t needs_input_count = 0;
  int64_t working_count = 0;
  int64_t done_count = 0;
  std::vector<LiveSessionDTO> sessions;

  bool operator==(const LiveSnapshotDTO&) const = default;

  static std::expected<LiveSnapshotDTO, DecodeError> decode(const Json& j);
  // Reads a response body with the strict reader, then decodes it.
  static std::expected<LiveSnapshotDTO, DecodeError> decode_text(std::string_view body);
  Json encode() const;

  // Two minutes before the snapshot's time.
  int64_t recent_since() const { return generated_at_ms - kRecentMs; }
  // Unread "done" rows that finished in the last two minutes (strictly).
  int64_t recent_done_count() const;
  // The session a notification's identity still points at, or none once
  // the state it announced has moved on.
  std::optional<LiveSessionDTO> notification_target(const Json& user_info) const;
  // The session a workshop delivery may go to now, or none.
  std::optional<LiveSessionDTO> workshop_target(std::string_view session_id, int64_t turn, std::string_view mode,
                                                int64_t now_ms) const;

  static constexpr int64_t kRecentMs = 120'000;
  static constexpr int64_t kFreshScanMs = 20'000;
  static constexpr int64_t kLiveSessionMs = 180'000;

 private:
  // The only session with this id; none for zero or several.
  const LiveSessionDTO* unique_session(std::string_view id) const;
};

}  // namespace quillmere_desktop::core
