// libFuzzer target: the session triage over any side counters (each a full
// 64-bit value, as a source file may hold) and any events.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core_ingest/triage.hpp"
#include "fuzz_input.hpp"

namespace {

namespace ct = core_model::types;
namespace tr = core_ingest::triage;

// Integers and flags come off the end of the input, strings off its front. Once the input is used
// up, each counter gets INT64_MIN, each flag false and the hint an empty string, so empty input
// already tests the most negative counters.
tr::ExtraSignals signals_from(FuzzedDataProvider& in) {
  tr::ExtraSignals s;
  for (int64_t* v : {&s.agent_error_count, &s.tool_error_count, &s.cancellation_count,
                     &s.correction_count, &s.turn_count, &s.interrupt_count, &s.queued_count,
                     &s.input_tokens, &s.output_tokens, &s.cache_tokens, &s.input_text_bytes,
                     &s.output_text_bytes}) {
    *v = in.ConsumeIntegral<int64_t>();
  }
  for (bool* b : {&s.has_reverted, &s.last_turn_interrupted, &s.has_automated_prompt,
                  &s.automated_source, &s.has_usage}) {
    *b = in.ConsumeBool();
  }
  s.auto_kind_hint = in.ConsumeRandomLengthString(16);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto rules = core_model::signals::AutoPromptRules::defaults();
  static const char* const kAgents[] = {"claude-code", "codex", "grok", "cursor", "opencode"};
  FuzzedDataProvider in(data, size);
  // The range must match the indexes of kAgents, 0 to 4; with no input left it gives 0,
  // "claude-code".
  const std::string agent = kAgents[in.ConsumeIntegralInRange<std::size_t>(0, 4)];
  const bool subagent = in.ConsumeBool();
  const tr::ExtraSignals extra = signals_from(in);
  const std::string goal = in.ConsumeRandomLengthString(64);
  std::optional<std::string> dir;
  // The flag keeps a missing folder apart from an empty one, since the drawn string may itself be
  // empty.
  if (in.ConsumeBool()) dir = in.ConsumeRandomLengthString(32);

  std::vector<ct::EventCore> events;
  int64_t seq = 0;
  // Drawing the kind takes a byte, so each pass shrinks the input. An event begun on the last byte
  // is still added, with ts_ms at INT64_MIN, is_error false and no tool name.
  while (in.remaining_bytes() > 0 && events.size() < 64) {
    ct::EventCore e;
    e.seq = seq++;
    e.agent_id = agent;
    e.kind = static_cast<ct::EventKind>(in.ConsumeIntegralInRange<int>(0, 5));
    e.ts_ms = in.ConsumeIntegral<int64_t>();
    e.is_error = in.ConsumeBool();
    if (in.ConsumeBool()) e.tool_name = in.ConsumeRandomLengthString(16);
    if (in.ConsumeBool()) e.user_origin = in.ConsumeRandomLengthString(12);
    e.short_summary = in.ConsumeRandomLengthString(256);
    events.push_back(std::move(e));
  }

  const tr::SessionTriage t = tr::evaluate_session_triage(
      agent, events, goal, dir ? std::optional<std::string_view>(*dir) : std::nullopt, subagent,
      extra, rules);
  // A NaN or infinite score aborts the process, which libFuzzer reports as a crash together with
  // the input.
  ingest_fuzz::require(std::isfinite(t.triage_score) && std::isfinite(t.verdict_confidence),
                       "finite scores");
  return 0;
}
