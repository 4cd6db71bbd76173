// libFuzzer target: Claude Code transcript lines.
#include "line_fuzz.hpp"
#include "parsers/claude_lines.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace core_ingest::parsers::claude::detail;
  static const auto rules = core_model::signals::AutoPromptRules::defaults();
  static simdjson::dom::parser parser;
  ClaudeParseState st;
  st.rules = &rules;
  st.source_path = "/fuzz/session.jsonl";
  st.session_id = "claude:fuzz";
  // The byte stays part of the first line, so input starting with "{" (0x7B, odd) runs as a
  // sub-agent, while a leading line feed (0x0A, even) gives a main transcript.
  st.is_subagent_file = size > 0 && (data[0] & 1);
  ingest_fuzz::for_each_line(data, size, [&](uint64_t off, uint64_t len, std::string_view text) {
    handle_claude_line(st, parser, off, len, text);
  });
  finish_usage(st);
  return 0;
}
