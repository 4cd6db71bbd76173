// Records of the task review cache and the message labels (plain values).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

namespace core_store::db {

// One row of `task_review_cache`: the latest evidence review of a task.
struct TaskReviewCacheEntry {
  std::string task_id;
  std::string input_hash;   // hash of the evidence the review was made from
  std::string provider;     // who made the review
  std::string review_json;  // the stored `EvidenceTaskReview` document
  int64_t updated_at_ms = 0;
};

// event_id -> (label, source), one entry per row of `message_labels`.
using MessageLabelMap = std::unordered_map<std::string, std::pair<std::string, std::string>>;

}  // namespace core_store::db
