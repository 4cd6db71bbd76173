// The session strip (one conversation as 120 cells of active time, idle gaps
// over 20 minutes folded, with up to six quoted moments) and the contrast
// review that sets a rough session beside a smooth one. Built by the store
// methods `Store::build_session_strip`, `Store::build_contrast_review` and
// `Store::pick_contrast_review_pair_with_thresholds`. Plain records; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace core_store::analytics {

constexpr std::size_t kStripBins = 120;

struct StripBin {
  uint16_t typed = 0, queued = 0, corr = 0, intr = 0;  // stop at 65535
  bool busy = false;
};

struct StripMomentPin {
  uint64_t msg_index = 0;
  uint64_t bin = 0;
  std::string moment_kind;  // "first", "correction", "turn", "interrupt"
  std::string kind;         // "U", "Q", "C", "I"
  bool is_queued = false;
  std::string label, quote, label_source;
  std::optional<std::string> event_id;
};

struct SessionStrip {
  std::string session_id, agent_id, task_id, quality_class, quality_label, title, display_dir;
  int64_t start_ms = 0, end_ms = 0;
  std::string start_label, end_label;
  double span_hours = 0;
  int64_t human_msgs = 0, typed_msgs = 0, queued_msgs = 0, corr_count = 0, intr_count = 0, tool_calls = 0,
          tool_errors = 0;
  uint64_t bin_count = kStripBins;
  int64_t idle_cap_min = 20;
  std::string strip;
  std::vector<StripBin> bins;
  std::vector<StripMomentPin> pins;
};

struct ContrastAnalysis {
  std::string status = "not_generated";  // the other members stay null here
};

struct ContrastReview {
  std::string headline, subtitle;
  SessionStrip bad, good;
  ContrastAnalysis analysis;
  std::string caveat;
};

nlohmann::ordered_json to_json(const SessionStrip& v);
nlohmann::ordered_json to_json(const ContrastReview& v);

}  // namespace core_store::analytics
