// Triage of parsed sessions: the cleaning of user texts (wrappers, reminders
// and injected blocks removed), the small text classifiers (errors, automated
// prompts, approvals, abandons, goals, automation kinds, workstreams) and the
// evaluation of one whole session (kind, score, bucket, outcome, reasons).
//
// Everything here is a pure function of its arguments. The regular
// expressions are compiled once per process on first use and shared by all
// threads; any function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core_model/signals.hpp"
#include "core_model/types.hpp"

namespace core_ingest::triage {

using core_model::types::EventCore;
using core_model::types::SessionOutcome;
using core_model::types::TriageBucket;

// ---- text cleaning -----------------------------------------------------------

// `text` cut to at most `limit` characters (scalar values); a cut text ends
// in "…", so it then has limit + 1 characters.
std::string truncate_chars(std::string_view text, std::size_t limit);

// The words a person typed, with agent wrappers, reminders, command echoes,
// notifications and image placeholders removed, white space collapsed and cut
// to `limit` characters. Empty when the text is not the person's own input
// or nothing remains.
std::string clean_user_text(std::string_view text, std::size_t limit);

// A session goal from `text`: `clean_user_text` with leading links dropped,
// cut to `limit` characters. Possibly empty.
std::string clean_goal_text(std::string_view text, std::size_t limit);

// ---- classifiers ---------------------------------------------------------------

// The text reports a failure (a successful exit code wins over error words).
bool looks_like_error(std::string_view text);
// The error event was caused by the agent rather than its environment.
bool classify_error_is_agent(const EventCore& event);
// The user prompt was written by automation (notifications, schedules, hand-backs).
bool is_automated_prompt(std::string_view text);
// The user approves the result (no correction, abandon or negation in it).
bool is_approval_message(std::string_view text);
// The user gives up or orders a rollback.
bool is_hard_abandon_message(std::string_view text);
// The goal carries content (at least 6 characters, not a bare acknowledgement).
bool is_substantive_goal(std::string_view text);
// "cross_review", "guardian", "scheduled", "exec", "subagent" or "other".
std::string classify_auto_kind(std::string_view first_user_text, std::string_view hint);
// "ui-design", "debug-ops", "research-writing", "agent-workflow",
// "data-backend" or "general"; only the first 20 tool names are read.
std::string classify_workstream(std::string_view goal, std::span<const std::string> tool_names,
                                std::optional<std::string_view> directory);

// ---- session evaluation --------------------------------------------------------

// Side counters a parser gathers while reading one session; all start at zero.
struct ExtraSignals {
  std::string auto_kind_hint;  // automation kind named by the source itself, or empty
  int64_t agent_error_count = 0;
  int64_t tool_error_count = 0;
  int64_t cancellation_count = 0;
  int64_t correction_count = 0;
  int64_t turn_count = 0;  // user turns the source itself reports
  int64_t interrupt_count = 0;
  int64_t queued_count = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_tokens = 0;
  int64_t input_text_bytes = 0;
  int64_t output_text_bytes = 0;
  bool has_reverted = false;
  bool last_turn_interrupted = false;  // the latest user action was an unanswered interruption
  bool has_automated_prompt = false;   // an automated prompt was left out of the events
  bool automated_source = false;       // the source declares a non-interactive origin
  bool has_usage = false;              // token fields come from the agent's usage records
};

// The verdict on one session; each field fills the session record field of
// the same name.
struct SessionTriage {
  std::vector<std::string> triage_reasons;
  std::string cluster_id;
  std::string session_kind;  // "interactive", "automated", "subagent" or "noise"
  std::string auto_kind;
  double triage_score = 0.0;
  TriageBucket triage_bucket = TriageBucket::noise;
  SessionOutcome outcome = SessionOutcome::unknown;
  std::string verdict_label;
  std::string verdict_source;
  double verdict_confidence = 0.0;
  int64_t turn_count = 0;
  int64_t queued_count = 0;
  int64_t user_correction_count = 0;
  int64_t user_interrupt_count = 0;
  int64_t agent_error_count = 0;
  int64_t tool_error_count = 0;
  int64_t error_count = 0;
  int64_t active_duration_secs = 0;
  int64_t real_input_tokens = 0;
  int64_t real_output_tokens = 0;
  int64_t real_cache_tokens = 0;
  std::string token_source;  // "usage", "estimated" or "none"
};

// Copies every field of `triage` into the session record field of the same name.
void apply_triage(SessionTriage triage, core_model::types::SessionRecord& session);

// Judges one session from its events (in session order) and side counters.
// Deterministic; never fails.
SessionTriage evaluate_session_triage(std::string_view agent_id, std::span<const EventCore> events,
                                      std::string_view goal,
                                      std::optional<std::string_view> directory, bool is_subagent,
                                      const ExtraSignals& extra,
                                      const core_model::signals::AutoPromptRules& rules);

}  // namespace core_ingest::triage
