// What the store knows of a running session before a whip cue is drafted:
// the stored session, a transcript of its latest events and the user's own
// confirmed rules that fit it best. Reads only; every failed read counts as
// finding nothing. Runs on the caller's store and thread (a pool thread).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_model/types.hpp"
#include "core_store/db/store.hpp"

namespace quillmere_engine::routes::review {

struct WhipContext {
  std::vector<std::string> transcript_lines;  // event order; empty without a stored session
  std::vector<std::string> rule_lines;        // at most 3, best first: "【{}】做法：{}；避坑：{}"
  std::optional<core_model::types::SessionRecord> session;
};

// `session_id` trimmed by the caller; an id "agent:key" that is not stored
// falls back on "key". `directory` is the live session's folder, if any.
WhipContext whip_context(core_store::Store& store, std::string_view session_id,
                         std::optional<std::string_view> directory, std::string_view title_hint);

// The score of an eligible card for a session in `biome`: 101 for a project
// scope, 41 for the biome's own scope, else 1; plus 60 when its workstream is
// the session's cluster or folder, else plus 25 when it is the biome or
// "global".
int card_score(const core_model::types::PlaybookCard& card, std::string_view biome,
               const std::optional<std::string>& cluster_id, std::optional<std::string_view> directory);

}  // namespace quillmere_engine::routes::review
