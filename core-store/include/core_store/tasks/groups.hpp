// Task groups in a time window: one summary row of numbers per task, either
// a folder task (sessions grouped by `derive_task_folder`) or an AI task card
// (the sessions the card names). The listings and the summary are `Store`
// methods (declared with the store) and only read; this header holds the row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace core_store::tasks {

// One task row; JSON keys are the field names, in this order.
struct TaskGroupSummary {
  std::string task_id;
  std::string task_name;
  std::optional<std::string> folder_path;
  bool is_folderless = false;
  std::string role_id;
  std::string role_title;
  int64_t window_days = 0;
  std::string task_summary;
  std::string latest_deliverable;
  std::vector<std::string> key_artifacts;
  uint64_t interactive_count = 0;
  uint64_t excluded_non_interactive_count = 0;
  uint64_t subtask_count = 0;
  uint64_t high_value_subtasks = 0;
  uint64_t smooth_count = 0;
  uint64_t recovered_count = 0;
  uint64_t failed_count = 0;
  uint64_t unknown_count = 0;
  uint64_t judged_count = 0;
  std::optional<uint8_t> success_rate_pct;
  std::optional<uint8_t> success_ci_low_pct;
  std::optional<uint8_t> success_ci_high_pct;
  std::optional<int16_t> prev_window_delta_pct;
  double turns_median = 0;
  double turns_p90 = 0;
  int64_t total_turns = 0;
  int64_t total_queued = 0;
  int64_t active_secs_median = 0;
  int64_t active_secs_p90 = 0;
  int64_t active_secs_total = 0;
  uint64_t output_tokens_median = 0;
  uint64_t output_tokens_p90 = 0;
  uint64_t output_tokens_total = 0;
  uint64_t input_tokens_total = 0;
  uint64_t cache_tokens_total = 0;
  std::string token_source;
  int64_t total_errors = 0;
  int64_t total_agent_errors = 0;
  int64_t total_tool_errors = 0;
  int64_t total_corrections = 0;
  int64_t total_interrupts = 0;
  std::vector<std::pair<std::string, uint64_t>> agent_mix;  // at most 4, most sessions first
  int64_t latest_ts_ms = 0;
  bool is_ai_card = false;
  std::string card_status;
  std::vector<std::string> source_folders;
  std::string card_provider;
};

nlohmann::ordered_json to_json(const TaskGroupSummary& v);

// Rows of the folder listing when the caller asks for 0; of the AI listing.
inline constexpr uint64_t kDefaultFolderRows = 80;
inline constexpr uint64_t kDefaultAiRows = 40;

// The 95 % Wilson score interval of `successes` of `n`, in whole percent
// (halves away from zero); n must be at least 1.
std::pair<uint8_t, uint8_t> wilson_interval_pct(uint64_t successes, uint64_t n);

}  // namespace core_store::tasks
