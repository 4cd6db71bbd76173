// Raw rows for the reading tests: sessions and events written with plain SQL,
// so a test can store values no ingest would write (odd kinds, empty source
// paths, sub-agent links).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store_fixture.hpp"

namespace store_test {

// Defaults describe a plain one-turn session, so a test sets only the fields it is about. The id
// starts empty and has to be set for rows that must be told apart.
struct SessionRow {
  std::string id = {};
  std::string agent = "codex";
  std::string source_path = "/logs/s.jsonl";
  std::optional<std::string> directory = std::nullopt;
  int64_t started = 1000;
  int64_t ended = 2000;
  int64_t turns = 1;
  bool subagent = false;
  std::string bucket = "noise";
  std::optional<std::string> cluster = std::nullopt;
  std::string goal = {};
  std::optional<std::string> parent = std::nullopt;
  int64_t errors = 0;
  int64_t corrections = 0;
};

// An empty optional is stored as NULL. A refused insert, such as one that breaks a table
// constraint, fails the test with SQLite's message.
inline void put_session(core_store::db::sqlite::Connection& c, const SessionRow& s) {
  auto st = c.prepare(
      "INSERT INTO sessions(session_id, agent_id, source_path, directory, started_at_ms, ended_at_ms, turn_count, "
      "is_subagent, triage_bucket, cluster_id, clean_goal, updated_at_ms, parent_session_id, error_count, "
      "user_correction_count) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 0, ?12, ?13, ?14)");
  ASSERT_TRUE(st.has_value()) << st.error().message;
  // The values must follow the parameter numbers, not the struct. There are 15 columns but 14
  // parameters, because updated_at_ms is a literal 0 between clean_goal (?11) and
  // parent_session_id (?12).
  auto r = st->run(s.id, s.agent, s.source_path, s.directory, s.started, s.ended, s.turns,
                   static_cast<int64_t>(s.subagent), s.bucket, s.cluster, s.goal, s.parent, s.errors, s.corrections);
  ASSERT_TRUE(r.has_value()) << r.error().message;
}

// The kind is free text, so odd values can be stored. source_path, offset, len and external_ref
// together say where the event's raw payload lies.
struct EventRow {
  std::string id = {};
  std::string session = {};
  std::string dotted = {};
  int64_t seq = 0;
  int64_t ts = 0;
  std::string kind = "assistant";
  std::optional<std::string> tool = std::nullopt;
  bool error = false;
  std::string summary = {};
  std::string source_path = {};
  int64_t offset = 0;
  int64_t len = 0;
  std::optional<std::string> external_ref = std::nullopt;
  std::optional<std::string> user_origin = std::nullopt;
  std::string agent = "codex";
};

inline void put_event(core_store::db::sqlite::Connection& c, const EventRow& e) {
  auto st = c.prepare(
      "INSERT INTO events_core(event_id, session_id, agent_id, dotted_order, seq, ts_ms, kind, tool_name, is_error, "
      "short_summary, source_path, byte_offset, byte_len, external_ref, user_origin) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
  ASSERT_TRUE(st.has_value()) << st.error().message;
  // The agent is bound third although it is the last field of the struct; adding a column means
  // changing the list, the numbers and this call together.
  auto r = st->run(e.id, e.session, e.agent, e.dotted, e.seq, e.ts, e.kind, e.tool, static_cast<int64_t>(e.error),
                   e.summary, e.source_path, e.offset, e.len, e.external_ref, e.user_origin);
  ASSERT_TRUE(r.has_value()) << r.error().message;
}

// Ordering key of the n-th event of turn 1.
inline std::string dotted(int64_t n) {
  // Zero padding makes text order equal number order: 12 gives t00001.e000012, which sorts before
  // t00001.e000100. This holds up to 999,999. The longest 64-bit value still fits in the 32 bytes.
  char buf[32];
  std::snprintf(buf, sizeof buf, "t00001.e%06lld", static_cast<long long>(n));
  return buf;
}

}  // namespace store_test
