// libFuzzer target: a whole Codex rollout through its parser, the usage
// totals and the session triage.
#include "core_ingest/parsers/codex.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto rules = core_model::signals::AutoPromptRules::defaults();
  const auto path = ingest_fuzz::write_input("sessions/rollout-2026-01-05T11-00-00-fuzz.jsonl",
                                             ingest_fuzz::as_text(data, size));
  ingest_fuzz::check(core_ingest::parsers::codex::parse_codex_file_with_rules(path, 0, rules));
  return 0;
}
