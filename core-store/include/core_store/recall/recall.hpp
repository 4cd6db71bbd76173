// Recall: the request and answer records of `Store::recall` (lesson cards
// and past sessions that fit a prompt), which hits of an answer count as
// handed out, and the small list pieces the query uses.
//
// `Store::recall` itself is declared on `Store` (db/store.hpp) and only
// reads; it runs on the caller's connection without a transaction. The
// records are plain values; the functions here are pure (any thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_model/types.hpp"
#include "core_store/recall/scoring.hpp"

namespace core_store::recall {

// The line that opens every recall snippet: the copy snippet of an answer
// and the prompt hook's block.
inline constexpr std::string_view SNIPPET_HEADER = "【开工前避坑参考】";

// The parameters of one recall call; the callers choose the numbers.
struct RecallQuery {
  std::string query;                       // the prompt text
  std::vector<std::string> collections;    // card collections; empty means all
  std::optional<std::string> project_dir;  // needed by "project:" scoped cards
  uint64_t playbook_limit = 2;
  uint64_t session_limit = 6;
  GateThresholds thresholds;
  // Also search candidate and out-of-scope cards, and return hits that fail
  // their gate (with its verdict).
  bool show_all = false;
};

struct PlaybookHit {
  core_model::types::PlaybookCard card;
  std::vector<core_model::types::PlaybookEvidence> evidence;
  double score = 0.0;  // 2 decimals
  RecallGate gate;
};

struct SessionHit {
  core_model::types::SessionRecord session;
  double score = 0.0;  // 2 decimals
  RecallGate gate;
  std::vector<std::string> matched_errors;  // "{error} -> {fix}" of the digest
};

struct RecallResponse {
  std::string query;
  double elapsed_ms = 0.0;               // 2 decimals
  std::vector<std::string> query_terms;  // tokenizer order
  std::vector<PlaybookHit> playbooks;    // best first, at most `playbook_limit`
  std::vector<SessionHit> sessions;      // best first, at most `session_limit`
  std::string copy_snippet;              // redacted paste text of up to two cards, or ""
  uint64_t copy_snippet_redaction_count = 0;
  std::vector<std::string> copy_card_ids;  // snippet order

  // The card hits that count as handed out in `mode`, in hit order: for
  // manual_copy those named in `copy_card_ids`; for shadow and on the first
  // two that `is_hit_output_eligible` accepts. The pointers point into
  // `playbooks`.
  std::vector<const PlaybookHit*> sent_hits(RecallMode mode, std::optional<std::string_view> project_dir) const;
};

// The hit's card is output eligible for the folder, its gate passed and the
// not-when rule did not veto it.
bool is_hit_output_eligible(const PlaybookHit& hit, std::optional<std::string_view> project_dir);

// Scope filter: keeps, in order, the cards `is_playbook_output_eligible`
// accepts for the folder.
void retain_output_eligible(std::vector<core_model::types::PlaybookCard>& cards,
                            std::optional<std::string_view> project_dir);
// Archived filter: drops archived cards, keeping order.
void drop_archived(std::vector<core_model::types::PlaybookCard>& cards);
// The "{error} -> {fix}" lines of a session's digest (none without one).
std::vector<std::string> matched_errors(const core_model::types::SessionRecord& session);

// JSON forms, keys in field order.
nlohmann::ordered_json to_json(const PlaybookHit& hit);
nlohmann::ordered_json to_json(const SessionHit& hit);
nlohmann::ordered_json to_json(const RecallResponse& response);

}  // namespace core_store::recall
