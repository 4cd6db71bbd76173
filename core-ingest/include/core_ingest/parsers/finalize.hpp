// Session batch finalisation: one parsed session, as a parser hands it over,
// turned into its `ParsedSessionBatch` (goal, triage, error/fix pairs, final
// event ids, compact tool-result lines, digest and rule scores), and the
// choice between batches that carry the same session.
//
// Any thread, any number at once; the only I/O is reading raw lines back from
// the agents' own files (read-only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core_ingest/triage.hpp"
#include "core_model/signals.hpp"
#include "core_model/types.hpp"

namespace core_ingest::parsers {

using core_model::types::EventCore;
using core_model::types::IngestCursor;
using core_model::types::ScoreRecord;
using core_model::types::SessionRecord;

// The version of the session-derivation rules stamped on every record.
inline constexpr int32_t kDeriveVersion = 6;

// Everything one parsed session contributes to the batch write.
struct ParsedSessionBatch {
  IngestCursor cursor;
  SessionRecord session;
  std::vector<EventCore> events;
  std::vector<ScoreRecord> scores;
};

// One parsed session as a parser hands it to the finalisation.
struct ParsedSession {
  // Every field has a default, so callers name only the ones they set.
  std::string session_id = {};
  std::string agent_id = {};
  std::string source_path = {};
  std::optional<std::string> directory = std::nullopt;
  std::optional<std::string> parent_session_id = std::nullopt;
  bool is_subagent = false;
  // In file order, with kind, seq, time, summary, tool name, user origin and
  // payload pointer set.
  std::vector<EventCore> events = {};
  std::string goal_hint = {};
  int64_t fallback_time_ms = 0;  // start and end time when no event has one
  IngestCursor cursor = {};
  triage::ExtraSignals extra = {};
};

// Turns one parsed session into its batch, judged with `rules`. Reads raw
// lines of tool calls and results back from their files to pair them; never
// fails.
ParsedSessionBatch finalize_session_batch(ParsedSession session,
                                          const core_model::signals::AutoPromptRules& rules);

// When several batches carry the same session key (a Codex rollout present in
// both sessions and archived_sessions, Claude files re-keyed by sessionId),
// keeps only the batch of the most recently modified file (the later one on
// a tie) so their events never mix in one session. The dropped batches keep
// only their cursors, so their files are not parsed again while unchanged.
// Batch order is otherwise kept. Returns the cursors of the dropped batches.
std::vector<IngestCursor> keep_newest_batch_per_session(std::vector<ParsedSessionBatch>& batches);

}  // namespace core_ingest::parsers
