// The farm board: every interactive session of the farm window is a plant,
// every AI task card a field, and the user's placements and harvest times
// go with them. Built read-only by `Store::farm_board`; `Store::arrange_farm`
// changes only the placement map (meta "farm.places"). Both are declared
// with `Store`. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_store/tasks/farm_places.hpp"

namespace core_store::tasks {

// One plant.
struct FarmSession {
  std::string session_id;
  std::string agent_id;
  int64_t ended_at_ms = 0;
  int64_t active_secs = 0;
  int64_t turns = 0;
  int64_t queued = 0;
  int64_t interrupts = 0;
  int64_t corrections = 0;
  int64_t tokens = 0;
  std::string goal;         // clean goal, at most 140 characters
  std::string deliverable;  // last clean assistant summary, or empty
  std::string folder_id;
  std::string folder_name;
  std::optional<std::string> task_id;  // first card (in card order) listing the session
  std::string verdict;
  std::string verdict_source;  // "llm", "human" or "rule"
  std::string verdict_reason;
  std::optional<int64_t> ai_score;
  std::string ai_quote;
  std::string ai_event;
};

// One field: an AI task card.
struct FarmTask {
  std::string task_id;
  std::string title;
  std::string summary;  // the card's summary, or its latest deliverable when blank
  std::string provider;
};

struct FarmBoard {
  FarmPlaces places;
  int64_t now_ms = 0;
  int64_t since_ms = 0;  // the earlier of the month's first local midnight and now − 30 days
  std::vector<FarmSession> sessions;  // newest end first
  std::vector<FarmTask> tasks;        // card order
  std::vector<int64_t> harvested_at_ms;  // the user's verdict times since `since_ms`, oldest first
};

// Keys in declared order; a missing task id or score is null.
nlohmann::ordered_json to_json(const FarmSession& v);
nlohmann::ordered_json to_json(const FarmTask& v);
nlohmann::ordered_json to_json(const FarmBoard& v);

// Start of the farm window for `now_ms` in the local time zone.
int64_t farm_since_ms(int64_t now_ms);

// Active seconds of a plant: the stored active time when at least 1, else a
// wall-clock span of 1 s to 4 h, else 0.
int64_t farm_active_secs(const core_model::types::SessionRecord& session);

// Why a bed name is refused ("请填写 1 到 32 个字的田名"), or none: blank
// after trimming, more than 32 characters, or a control character.
std::optional<std::string> bed_name_refusal(std::string_view name);

}  // namespace core_store::tasks
