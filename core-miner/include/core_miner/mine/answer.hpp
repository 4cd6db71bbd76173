// Playbook mining's answer records: the provider's decisions for the mined
// window, each keeping, merging, replacing or skipping a lesson card and
// possibly carrying the text of a new card. Read with
// `miner::read_answer<MinerBatchOutput>`; written back unchanged in the
// report (`core_model::fields::record_to_json`).
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core_model/fields.hpp"
#include "core_model/types.hpp"

namespace core_miner::mine {

enum class MineAction { Keep, Merge, Replace, Skip };

inline constexpr std::array<std::string_view, 4> kMineActionNames = {"KEEP", "MERGE", "REPLACE", "SKIP"};
inline std::span<const std::string_view> enum_names(core_model::fields::Tag<MineAction>) { return kMineActionNames; }

struct MineDecision {
  MineAction action = MineAction::Skip;
  std::optional<std::string> target_card_id;  // MERGE, REPLACE: an existing card
  std::optional<std::string> workstream;      // the new card's workstream label
  std::vector<std::string> source_session_ids;
  std::string quote_excerpt;
  std::string reason;
  std::optional<core_model::types::PlaybookBody> card;
};

struct MinerBatchOutput {
  std::vector<MineDecision> decisions;
};

constexpr auto record_table(core_model::fields::Tag<MineDecision>) {
  namespace f = core_model::fields;
  using R = MineDecision;
  constexpr auto kDefault = f::Presence::Default;
  return f::table("MineDecision", false, f::field("action", &R::action),
                  f::field("target_card_id", &R::target_card_id, kDefault),
                  f::field("workstream", &R::workstream, kDefault),
                  f::field("source_session_ids", &R::source_session_ids, kDefault),
                  f::field("quote_excerpt", &R::quote_excerpt, kDefault), f::field("reason", &R::reason, kDefault),
                  f::field("card", &R::card, kDefault));
}

constexpr auto record_table(core_model::fields::Tag<MinerBatchOutput>) {
  namespace f = core_model::fields;
  return f::table("MinerBatchOutput", false, f::field("decisions", &MinerBatchOutput::decisions, f::Presence::Default));
}

}  // namespace core_miner::mine
