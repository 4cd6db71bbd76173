// libFuzzer target: Codex rollout lines.
#include "line_fuzz.hpp"
#include "parsers/codex_lines.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace core_ingest::parsers::codex::detail;
  static const auto rules = core_model::signals::AutoPromptRules::defaults();
  static simdjson::dom::parser parser;
  // Built anew for each input, so the lines of one input share this state and none of it carries
  // over to the next, unlike the static parser and rules.
  CodexParseState st;
  st.rules = &rules;
  st.source_path = "/fuzz/rollout.jsonl";
  st.session_id = "codex:fuzz";
  ingest_fuzz::for_each_line(data, size, [&](uint64_t off, uint64_t len, std::string_view text) {
    handle_codex_line(st, parser, off, len, text);
  });
  finish_usage(st);
  return 0;
}
