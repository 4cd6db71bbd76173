// Small builders of live rows and snapshots for the tests.
#pragma once

#include "quillmere_desktop/core/live_records.hpp"

namespace live_fixtures {

using quillmere_desktop::core::Json;

// A complete session row as the engine writes it.
inline Json row(std::string id = "claude:1", std::string status = "working") {
  return Json{{"session_id", id},
              {"delivery", Json::array()},
              {"agent_id", "claude_code"},
              {"agent_label", "Claude Code"},
              {"project_name", "invoice-tool"},
              {"directory", "/home/alice/invoice-tool"},
              {"status", status},
              {"source", "hook"},
              {"summary", "正在改代码"},
              {"phase", "running"},
              {"recent_actions", Json::array({"Edit"})},
              {"edited_files", Json::array()},
              {"log_size_mb", 1},
              {"current_tool", nullptr},
              {"detail", nullptr},
              {"step_count", 3},
              {"turn_count", 1},
              {"todo_done", nullptr},
              {"todo_total", nullptr},
              {"todo_step", nullptr},
              {"started_at_ms", 1000},
              {"updated_at_ms", 5000},
              {"status_since_ms", 4000},
              {"turn_started_ms", 2000},
              {"unread", false},
              {"notify_seq", 1}};
}

inline Json snapshot(Json rows = Json::array(), int64_t generated = 10'000'000) {
  return Json{{"generated_at_ms", generated},
              {"scanned_at_ms", generated - 1000},
              {"unavailable", Json::array()},
              {"claude_live_hook_installed", true},
              {"claude_live_hook_needs_repair", false},
              {"needs_input_count", 0},
              {"working_count", 0},
              {"done_count", 0},
              {"sessions", std::move(rows)}};
}

inline quillmere_desktop::core::LiveSessionDTO dto(Json j) {
  return *quillmere_desktop::core::LiveSessionDTO::decode(j);
}

}  // namespace live_fixtures
