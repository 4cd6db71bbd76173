// Line handling of the Codex rollout parser, apart from file reading so the
// fuzz targets can drive it without the file and error layers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "core_ingest/triage.hpp"
#include "core_model/saturating.hpp"
#include "core_model/signals.hpp"
#include "core_model/types.hpp"

namespace core_ingest::parsers::codex::detail {

using core_model::types::EventCore;

inline constexpr std::string_view kAgent = "codex";

struct Tokens {
  int64_t input = 0, output = 0, cache = 0;
  bool any_positive() const { return input > 0 || output > 0 || cache > 0; }
  void add(const Tokens& o) {
    core_model::sat_accumulate(input, o.input);
    core_model::sat_accumulate(output, o.output);
    core_model::sat_accumulate(cache, o.cache);
  }
  void max_with(const Tokens& o) {
    input = std::max(input, o.input);
    output = std::max(output, o.output);
    cache = std::max(cache, o.cache);
  }
};

struct CodexParseState {
  static constexpr std::string_view kAgentId = kAgent;
  std::string session_id;
  std::string source_path;
  std::optional<std::string> directory;
  bool is_subagent = false;
  uint64_t seq = 0;
  uint32_t turn = 0;
  std::string goal;
  std::vector<EventCore> events;
  std::optional<std::pair<std::string, int64_t>> last_prompt;
  triage::ExtraSignals signals;
  std::optional<Tokens> total_usage;
  std::map<std::string, Tokens> usage_by_response;
  Tokens usage_sums;
  bool usage_sums_seen = false;
  const core_model::signals::AutoPromptRules* rules = nullptr;
};

// Handles one non-blank rollout line (offset, raw length, text).
void handle_codex_line(CodexParseState& st, simdjson::dom::parser& parser, uint64_t offset,
                       uint64_t length, std::string_view text);

// Sets the token signals from the first kind of usage the rollout recorded:
// cumulative totals, per-response records, or per-turn sums.
void finish_usage(CodexParseState& st);

}  // namespace core_ingest::parsers::codex::detail
