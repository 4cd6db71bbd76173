// Line handling of the Claude Code parser, apart from file reading so the
// fuzz targets can drive it without the file and error layers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "core_ingest/triage.hpp"
#include "core_model/signals.hpp"
#include "core_model/types.hpp"

namespace core_ingest::parsers::claude::detail {

using core_model::types::EventCore;

inline constexpr std::string_view kAgent = "claude-code";

struct Usage {
  int64_t input = 0, output = 0, cache = 0;
};

struct ClaudeParseState {
  static constexpr std::string_view kAgentId = kAgent;
  bool is_subagent_file = false;
  std::string session_id;
  std::optional<std::string> directory;
  std::string source_path;
  uint64_t seq = 0;
  uint32_t turn = 0;
  std::string goal;
  std::vector<EventCore> events;
  triage::ExtraSignals signals;
  std::unordered_set<std::string> seen_queued_ids;
  std::map<std::string, Usage> usage_by_message;
  std::vector<std::pair<std::string, int64_t>> recent_prompts;
  const core_model::signals::AutoPromptRules* rules = nullptr;
};

// Handles one non-blank transcript line (offset, raw length, text).
void handle_claude_line(ClaudeParseState& st, simdjson::dom::parser& parser, uint64_t offset,
                        uint64_t length, std::string_view text);

// Adds the per-message usage maxima into the token signals.
void finish_usage(ClaudeParseState& st);

}  // namespace core_ingest::parsers::claude::detail
