// The bookkeeping of background judging (meta "farm.auto_judge") and the
// pure steps of a judging round: picking candidates and recording which of
// them came back without a verdict. Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere_engine::routes::farm {

// Stored as the compact JSON {"next_ms": n, "tried": {session id: ended_at_ms}}.
struct AutoJudge {
  int64_t next_ms = 0;                  // no background judging before this; 0 = no wait
  std::map<std::string, int64_t> tried; // sent to the judge, came back without a verdict
};

// (session id, ended_at_ms), newest end first, as the store lists them.
using Unjudged = std::vector<std::pair<std::string, int64_t>>;

inline constexpr std::size_t JUDGED_PER_ROUND = 10;

// The stored record; anything that is not exactly this record (not JSON, a
// missing, repeated or mistyped member, trailing text) is the empty record.
AutoJudge parse_auto_judge(std::string_view text);
// The compact JSON text, "next_ms" first.
std::string auto_judge_to_json(const AutoJudge& record);

// The first `limit` pairs, in order, not in `tried` with the same end time.
Unjudged auto_judge_candidates(const Unjudged& unjudged, const std::map<std::string, int64_t>& tried,
                               std::size_t limit);
std::vector<std::string> candidate_session_ids(const Unjudged& candidates);
// The ids that got a verdict (duplicates collapse).
std::set<std::string> judged_id_set(const std::vector<std::string>& verdict_session_ids);

// Drops from `tried` every session that got a verdict or is no longer
// unjudged, then records every candidate without a verdict with its end time.
void record_auto_judge_attempts(std::map<std::string, int64_t>& tried, const Unjudged& unjudged,
                                const Unjudged& candidates, const std::set<std::string>& judged);

}  // namespace quillmere_engine::routes::farm
