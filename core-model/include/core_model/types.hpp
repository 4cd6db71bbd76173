// Shared records of the system: sessions, events, payload pointers, ingest
// cursors, scores, playbook cards and their evidence, session digests and
// AI-written texts, with their JSON forms and the small identity and time
// helpers that go with them.
//
// Records are plain values: copying a record copies its texts and lists.
// Every function here may be called from any thread; only `new_id` has
// state (one process-wide generator behind a mutex).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_model/fields.hpp"
#include "core_model/json.hpp"

namespace core_model::types {

using Json = nlohmann::ordered_json;

// ---- enumerations (text forms are the snake_case names) -------------------

enum class EventKind { user, assistant, tool_call, tool_result, error, system };
enum class TriageBucket { noise, candidate, high_value };
enum class SessionOutcome { smooth, recovered, unresolved, unknown };
enum class CardOrigin { local, community };
enum class CardVisibility { private_, redacted_ready, published };
enum class CardStatus { candidate, confirmed, proven, archived };
enum class ScoreSource { local_rule, local_llm, local_human, peer_verified };

// Text form of each value, as written to JSON and the database.
std::string_view to_string(EventKind v);
std::string_view to_string(TriageBucket v);
std::string_view to_string(SessionOutcome v);
std::string_view to_string(CardOrigin v);
std::string_view to_string(CardVisibility v);
std::string_view to_string(CardStatus v);
std::string_view to_string(ScoreSource v);

// Exact-match parsers of the text forms; nullopt when the text names no value.
// (Row readers of the store apply their own fallbacks and alias forms.)
std::optional<EventKind> event_kind_from(std::string_view s);
std::optional<TriageBucket> triage_bucket_from(std::string_view s);
std::optional<SessionOutcome> session_outcome_from(std::string_view s);
std::optional<CardOrigin> card_origin_from(std::string_view s);
std::optional<CardVisibility> card_visibility_from(std::string_view s);
std::optional<CardStatus> card_status_from(std::string_view s);
std::optional<ScoreSource> score_source_from(std::string_view s);

// ---- records ---------------------------------------------------------------

struct ErrorFixEntry {
  std::string error_signal;
  std::string fix_action;
  std::optional<int64_t> event_seq;
};

struct SessionDigest {
  std::string goal;
  std::string summary;
  std::string key_turning_point;
  std::vector<ErrorFixEntry> errors_and_fixes;
  std::string workstream_label;
  uint32_t user_corrections = 0;
  uint32_t tool_errors = 0;
};

struct SessionRecord {
  std::string session_id;
  std::string agent_id;
  std::string source_path;
  std::optional<std::string> directory;
  int64_t started_at_ms = 0;
  int64_t ended_at_ms = 0;
  int64_t event_count = 0;
  int64_t turn_count = 0;
  int64_t error_count = 0;
  int64_t user_correction_count = 0;
  bool is_subagent = false;
  double triage_score = 0.0;
  TriageBucket triage_bucket = TriageBucket::noise;
  std::vector<std::string> triage_reasons;
  std::optional<std::string> cluster_id;
  std::string clean_goal;
  SessionOutcome outcome = SessionOutcome::unknown;
  std::optional<SessionDigest> digest;
  int64_t updated_at_ms = 0;
  std::string session_kind;
  int64_t real_input_tokens = 0;
  int64_t real_output_tokens = 0;
  int64_t real_cache_tokens = 0;
  std::string token_source;
  int64_t active_duration_secs = 0;
  int64_t user_interrupt_count = 0;
  int64_t agent_error_count = 0;
  int64_t tool_error_count = 0;
  std::string verdict_label;
  std::string verdict_source;
  double verdict_confidence = 0.0;
  int32_t derive_version = 0;
  int64_t queued_count = 0;
  std::string auto_kind;
  std::optional<std::string> parent_session_id;
};

// Where an event's raw record lives; the payload itself stays in the agent's file.
struct PayloadPointer {
  std::string source_path;
  uint64_t byte_offset = 0;
  uint32_t byte_len = 0;
  std::optional<std::string> external_ref;
};

struct EventCore {
  std::string event_id;
  std::string session_id;
  std::string agent_id;
  std::string dotted_order;
  int64_t seq = 0;
  int64_t ts_ms = 0;
  EventKind kind = EventKind::system;
  std::optional<std::string> tool_name;
  bool is_error = false;
  std::string short_summary;
  PayloadPointer pointer;
  std::optional<std::string> user_origin;
};

// Ingest progress of one source file (no JSON form).
struct IngestCursor {
  std::string source_path;
  std::string agent_id;
  uint64_t inode = 0;
  uint64_t byte_offset = 0;
  int64_t last_rowid = 0;
  int64_t mtime_ns = 0;
  int64_t updated_at_ms = 0;
};

// A named score of a session or card (no JSON form).
struct ScoreRecord {
  std::string id;
  std::string target_type;
  std::string target_id;
  ScoreSource source = ScoreSource::local_rule;
  std::string name;
  double value = 0.0;
  std::optional<std::string> label;
  std::optional<std::string> note;
  int64_t created_at_ms = 0;
};

struct PlaybookBody {
  std::string title;
  std::string when_to_use;
  std::string do_this;
  std::string avoid;
  std::string dont_use_when;

  // First 24 hex digits of the SHA-256 of the five trimmed fields joined by "\n".
  std::string content_hash() const;
  // Sum of the character counts (scalar values) of the five fields.
  std::size_t char_count() const;
  // The card as the fixed five-line prompt snippet (no trailing line feed).
  std::string to_prompt_snippet() const;
};

// The five texts, all required (the card body inside AI answers).
constexpr auto record_table(fields::Tag<PlaybookBody>) {
  using B = PlaybookBody;
  return fields::table("PlaybookBody", false, fields::field("title", &B::title),
                       fields::field("when_to_use", &B::when_to_use), fields::field("do_this", &B::do_this),
                       fields::field("avoid", &B::avoid), fields::field("dont_use_when", &B::dont_use_when));
}

struct PlaybookCard {
  std::string card_id;
  int32_t version = 1;
  std::string content_hash;
  std::optional<std::string> supersedes_id;
  CardOrigin origin = CardOrigin::local;
  std::string collection_id = "local";
  CardVisibility visibility = CardVisibility::private_;
  std::optional<std::string> author_ref;
  CardStatus status = CardStatus::candidate;
  PlaybookBody body;
  std::optional<std::string> workstream;
  std::string scope_key;
  int64_t evidence_count = 0;
  int64_t reuse_count = 0;
  int64_t no_rework_count = 0;
  int64_t peer_reuse_count = 0;
  int64_t peer_no_rework_count = 0;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;

  // A fresh local candidate card for `body`: new id, version 1, evidence 1.
  static PlaybookCard new_local_candidate(PlaybookBody body,
                                          std::optional<std::string> workstream);
};

struct PlaybookEvidence {
  std::string card_id;
  std::string session_id;
  std::optional<std::string> event_id;
  std::optional<int64_t> event_seq;
  std::string quote_excerpt;
};

// A piece of text an AI provider may or may not have written.
struct AiText {
  std::string status;
  std::optional<std::string> text;
  std::optional<int64_t> generated_at_ms;
  std::optional<std::string> provider;
  std::optional<std::string> error;

  // status "not_generated", everything else absent.
  static AiText not_generated();
};

// ---- JSON forms --------------------------------------------------------------
// Keys in declared order; absent optionals left out; non-finite numbers as null.

Json to_json(const SessionRecord& v);
Json to_json(const EventCore& v);
Json to_json(const PayloadPointer& v);
Json to_json(const PlaybookBody& v);
Json to_json(const PlaybookCard& v);
Json to_json(const PlaybookEvidence& v);
Json to_json(const SessionDigest& v);
Json to_json(const ErrorFixEntry& v);
Json to_json(const AiText& v);

// JSON number for an f64; null when the value is not finite.
Json json_number(double v);

// Strict readers of the digest document kept in `digest_json`: one document,
// only white space after it, no repeated key; `goal` and `summary` are
// required, the other digest keys default when missing (never null),
// `event_seq` of an entry is optional, unknown keys are skipped.
std::expected<SessionDigest, core_model::json::JsonError> session_digest_from_json(std::string_view text);
std::expected<SessionDigest, core_model::json::JsonError> session_digest_from_value(const Json& value);
std::expected<ErrorFixEntry, core_model::json::JsonError> error_fix_entry_from_value(const Json& value);

// ---- identity and time --------------------------------------------------------

// A new UUID v7 in lower-case hyphenated text; later calls sort after earlier
// ones within the process, also inside one millisecond and across threads.
std::string new_id();

// Current UTC time in whole milliseconds since the Unix epoch (truncated).
int64_t now_ms();

// Lower-case hexadecimal SHA-256 of the bytes of `text`.
std::string sha256_hex(std::string_view text);

// True when `text` is a UUID in canonical lower-case hyphenated form.
bool canonical_uuid(std::string_view text);

}  // namespace core_model::types
