// Claude Code transcript parser: one file to one session batch.
#include "core_ingest/parsers/claude.hpp"

#include "parsers/claude_lines.hpp"
#include "parsers/line_file.hpp"

namespace core_ingest::parsers::claude {
using detail::ClaudeParseState;

std::expected<std::optional<ParsedSessionBatch>, IngestError> parse_claude_code_file_with_rules(
    const std::filesystem::path& path, uint64_t start_offset,
    const core_model::signals::AutoPromptRules& rules, uint64_t end_offset) {
  ClaudeParseState st;
  st.rules = &rules;
  st.source_path = path_text(path);
  st.is_subagent_file = st.source_path.find("/subagents/") != std::string::npos;
  st.session_id = parsers::detail::session_key_from_stem(path, "claude", "unknown");
  return parsers::detail::parse_line_file(
      path, start_offset, rules, detail::kAgent, st,
      [](ClaudeParseState& s, simdjson::dom::parser& p, uint64_t off, uint64_t len, std::string_view text) {
        detail::handle_claude_line(s, p, off, len, text);
      },
      [](ClaudeParseState& s) { detail::finish_usage(s); },
      [](const ClaudeParseState& s) { return s.is_subagent_file; },
      end_offset);
}

}  // namespace core_ingest::parsers::claude
