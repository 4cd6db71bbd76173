// Token usage records that several agents write in the same shape: a
// "usage" object with OpenAI-style or Anthropic-style keys.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "core_ingest/triage.hpp"
#include "core_model/saturating.hpp"
#include "parsers/dom.hpp"

namespace core_ingest::parsers::detail {

// The larger of two usage keys, each counting only as a positive integer.
inline int64_t usage_pair(const dom::element& usage, std::string_view a, std::string_view b) {
  return std::max(dom::nonneg_int(usage, a), dom::nonneg_int(usage, b));
}

// Adds the record's "usage" object, when it has one with a non-zero count.
inline void add_record_usage(triage::ExtraSignals& sig, const dom::element& rec) {
  auto usage = dom::get(rec, "usage");
  if (!dom::is_object(usage)) return;
  const int64_t in = usage_pair(*usage, "input_tokens", "prompt_tokens");
  const int64_t out = usage_pair(*usage, "output_tokens", "completion_tokens");
  const int64_t cache = usage_pair(*usage, "cached_tokens", "cache_read_input_tokens");
  if (in == 0 && out == 0 && cache == 0) return;
  sig.has_usage = true;
  core_model::sat_accumulate(sig.input_tokens, in);
  core_model::sat_accumulate(sig.output_tokens, out);
  core_model::sat_accumulate(sig.cache_tokens, cache);
}

}  // namespace core_ingest::parsers::detail
