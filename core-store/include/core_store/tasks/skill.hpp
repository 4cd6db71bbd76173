// Rule-based task coaching without any AI: the habit comparison of a task's
// successful and failed sessions, the offline evidence review, the short
// input hash that ties a cached review to its packet, and the skill package
// built from lesson cards. Pure apart from one clock read of the review;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_model/types.hpp"
#include "core_store/tasks/evidence.hpp"
#include "core_store/tasks/packet.hpp"
#include "core_store/tasks/routines.hpp"

namespace core_store::tasks::skill {

// The habits that separate successful (smooth, recovered) from failed
// sessions by at least 15 points, largest difference first, at most 4;
// empty when either group has fewer than 5 sessions.
std::vector<FeatureStatRow> compute_feature_comparisons(std::span<const core_model::types::SessionRecord> sessions,
                                                        const store::ReadFirstMap& first_tool_read_only);

// The offline review of a packet, stamped with `now_ms`.
EvidenceTaskReview build_evidence_offline_review(const TaskEvidencePacket& packet, int64_t now_ms);
// As above, stamped with the current time.
EvidenceTaskReview build_evidence_offline_review(const TaskEvidencePacket& packet);

// First 20 hex digits of the 128-bit FNV-1a hash of the text's bytes.
std::string evidence_input_hash(std::string_view text);

// A reusable agent skill made from one task's lesson cards.
struct SkillPackage {
  std::string skill_name;
  std::string skill_markdown;
  std::string ai_context_block;
  uint64_t token_estimate = 0;
  uint64_t token_limit = 500;
  std::optional<std::string> recommended_project_dir;
};

// `recommended_project_dir` is left out when absent.
nlohmann::ordered_json to_json(const SkillPackage& v);

// The package of `task_name` from the first cards (only their body fields
// are read); `fallback_seed` + "-workflow" is the slug fallback. Never fails.
SkillPackage build_skill_package_from_cards(std::string_view task_name, std::string_view fallback_seed,
                                            std::optional<std::string> recommended_project_dir,
                                            std::span<const core_model::types::PlaybookCard> cards);

}  // namespace core_store::tasks::skill
