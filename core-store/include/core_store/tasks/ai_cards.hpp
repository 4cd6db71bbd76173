// AI task cards: the tasks the task organiser made out of recent sessions,
// stored whole in `ai_task_cards`. Re-organising replaces the set, but a new
// card that holds more than half of an old card's (still present) sessions
// keeps the old card's id, so settings keyed by card id survive.
// The store methods are declared with `Store`; this header holds the id
// carry-forward rule and the set summary.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_store/tasks/evidence.hpp"

namespace core_store::tasks {

// A summary of the stored set.
struct AiTaskCardsMeta {
  uint64_t count = 0;
  int64_t updated_at_ms = 0;  // the largest; 0 when there are no cards
  std::string provider;       // of the first card; empty when none
};

}  // namespace core_store::tasks

namespace core_store::tasks::store {

// One id per new card, in new-card order: an old card's id when the new card
// holds strictly more than half of that old card's sessions that occur in
// any new card (best overlap first, earlier new card, then earlier old card;
// each old id used once); else the proposed id, made unique with "-2", "-3", ….
std::vector<std::string> carry_forward_card_ids(std::span<const AiTaskCardRecord> old_cards,
                                                std::span<const AiTaskCardRecord> new_cards);

}  // namespace core_store::tasks::store
