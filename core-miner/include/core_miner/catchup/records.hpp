// The records of the catch-up brief: what goes in (a live row prepared for
// the flow, one thread of work, one saved lesson) and what comes out (the
// brief, its items and their ready-made prompts), with the brief's JSON
// form. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_store/tasks/judge.hpp"

namespace core_miner::catchup {

// One row of the live snapshot as the flow reads it.
struct CatchupCandidate {
  std::string session_id;
  std::string agent_id;
  std::string agent_label;
  std::string project_name;
  std::string summary;
  std::vector<std::string> recent_actions;
  std::vector<std::string> edited_files;  // file paths
  std::optional<std::string> directory;
  std::optional<std::string> status;  // "needs_input", "working", "done" or "idle"
  std::optional<std::string> detail;
  std::optional<std::string> todo_step;
  std::optional<uint32_t> todo_done;
  std::optional<uint32_t> todo_total;
  int64_t updated_at_ms = 0;
  bool unread = false;
};

// One thread of agent work a brief covers (a live session or a session of
// the farm board that ended in the last 48 hours).
struct ThreadPacket {
  std::string s;  // "S1", "S2", … in list order
  std::string session_id;
  std::string agent_id;
  std::string agent_label;
  std::string project_name;
  std::string live_summary;
  std::vector<std::string> recent_actions;
  std::vector<std::string> edited_files;
  std::string goal;
  std::string deliverable;
  std::optional<std::string> directory;
  std::optional<std::string> task;
  std::optional<std::string> task_summary;
  std::optional<std::string> live_status;
  std::optional<std::string> detail;
  std::optional<std::string> todo_step;
  std::optional<std::string> verdict;
  std::optional<core_store::tasks::JudgeDigest> digest;
  std::optional<uint32_t> todo_done;
  std::optional<uint32_t> todo_total;
  int64_t interrupts = 0;
  int64_t corrections = 0;
  uint32_t minutes_ago = 0;
};

// One saved lesson offered to the AI.
struct CatchupMemoryHint {
  std::string title;
  std::string when;
  std::string do_this;
  std::string avoid;
};

// One ready-made prompt of an item; `kind` is "resume", "verify",
// "followup" or "decide".
struct CatchupAction {
  std::string label;
  std::string why;
  std::string prompt;
  std::string kind;
};

struct CatchupItem {
  std::string session_id;
  std::string agent_id;
  std::string agent_label;
  std::string project_name;
  std::optional<std::string> directory;
  std::string title;
  std::string state;  // "waiting", "dropped", "ongoing" or "finished"
  std::string state_label;
  uint32_t minutes_ago = 0;
  std::string where_you_left_off;
  std::optional<std::string> memory_hint;
  std::vector<std::string> edited_files;  // at most four
  std::vector<CatchupAction> suggestions;
};

struct CatchupBrief {
  int64_t generated_at_ms = 0;
  uint32_t away_minutes = 0;
  std::string provider;  // JSON name of the kind that answered, or "offline_heuristic"
  std::string model;
  bool ai_powered = false;
  std::optional<std::string> fallback_reason;
  std::string headline;
  std::vector<CatchupItem> items;
};

// The brief as a JSON document value: the members of every object in
// ascending byte order of their keys, absent optional members left out.
nlohmann::json to_json(const CatchupBrief& brief);

}  // namespace core_miner::catchup
