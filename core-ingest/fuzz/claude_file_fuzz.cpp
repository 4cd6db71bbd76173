// libFuzzer target: a whole Claude Code transcript through its parser, the
// usage totals and the session triage. An odd first byte makes it the
// transcript of a sub-agent.
#include "core_ingest/parsers/claude.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto rules = core_model::signals::AutoPromptRules::defaults();
  const bool subagent = size > 0 && (data[0] & 1);
  const auto path = ingest_fuzz::write_input(
      subagent ? "projects/p/s/subagents/agent-1.jsonl" : "projects/p/s.jsonl",
      ingest_fuzz::as_text(data, size));
  ingest_fuzz::check(core_ingest::parsers::claude::parse_claude_code_file_with_rules(path, 0, rules));
  return 0;
}
