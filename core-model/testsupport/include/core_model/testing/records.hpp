// Small records for tests: a stored-looking session and event with fixed
// times and values, to be adjusted field by field. Header-only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core_model/types.hpp"

namespace core_model::testing {

namespace ct = core_model::types;

// A finished interactive Codex session "goal of <id>" with `events` events.
inline ct::SessionRecord session(const std::string& id, int64_t events = 2) {
  ct::SessionRecord s;
  s.session_id = id;
  s.agent_id = "codex";
  s.source_path = "/logs/" + id + ".jsonl";
  s.started_at_ms = 1000;
  s.ended_at_ms = 2000;
  s.event_count = events;
  s.turn_count = 1;
  s.updated_at_ms = 3000;
  s.session_kind = "interactive";
  s.token_source = "none";
  s.verdict_label = "smooth";
  s.verdict_source = "rule";
  s.outcome = ct::SessionOutcome::smooth;
  s.derive_version = 6;
  s.clean_goal = "goal of " + id;
  return s;
}

// Event `seq` of a session, pointing at byte `seq * 100` of its log.
inline ct::EventCore event(const std::string& session_id, int64_t seq, ct::EventKind kind = ct::EventKind::assistant) {
  ct::EventCore e;
  e.event_id = session_id + "@" + std::to_string(seq * 100);
  e.session_id = session_id;
  e.agent_id = "codex";
  e.dotted_order = "000" + std::to_string(seq);
  e.seq = seq;
  e.ts_ms = 1000 + seq;
  e.kind = kind;
  e.short_summary = "event " + std::to_string(seq);
  e.pointer.source_path = "/logs/" + session_id + ".jsonl";
  e.pointer.byte_offset = static_cast<uint64_t>(seq * 100);
  e.pointer.byte_len = 50;
  return e;
}

// A finished interactive Claude Code session in /work/app, "修复登录页面",
// that ended at `ended_at_ms` a minute after it started; its log file does
// not exist.
inline ct::SessionRecord ended_session(const std::string& id, int64_t ended_at_ms) {
  ct::SessionRecord s;
  s.session_id = id;
  s.agent_id = "claude-code";
  s.source_path = "/nonexistent/logs/" + id + ".jsonl";
  s.directory = "/work/app";
  s.started_at_ms = ended_at_ms - 60'000;
  s.ended_at_ms = ended_at_ms;
  s.event_count = 3;
  s.turn_count = 1;
  s.updated_at_ms = ended_at_ms;
  s.session_kind = "interactive";
  s.token_source = "none";
  s.verdict_label = "unknown";
  s.verdict_source = "rule";
  s.derive_version = 6;
  s.clean_goal = "修复登录页面";
  return s;
}

// Event `seq` of `s` with only `summary` (a second apart, pointing into the
// missing log).
inline ct::EventCore summary_event(const ct::SessionRecord& s, int64_t seq, ct::EventKind kind, std::string summary) {
  ct::EventCore e;
  e.event_id = s.session_id + "-e" + std::to_string(seq);
  e.session_id = s.session_id;
  e.agent_id = s.agent_id;
  e.dotted_order = "000" + std::to_string(seq);
  e.seq = seq;
  e.ts_ms = s.started_at_ms + seq * 1000;
  e.kind = kind;
  e.short_summary = std::move(summary);
  e.pointer.source_path = s.source_path;
  e.pointer.byte_offset = static_cast<uint64_t>(seq) * 100;
  e.pointer.byte_len = 50;
  return e;
}

}  // namespace core_model::testing
