// Codex rollout parser: one file to one session batch.
#include "core_ingest/parsers/codex.hpp"

#include "parsers/codex_lines.hpp"
#include "parsers/line_file.hpp"

namespace core_ingest::parsers::codex {
using detail::CodexParseState;

// Parses one rollout file by giving parse_line_file a fresh state and callbacks that handle a
// line, settle the token usage and tell whether the session is a sub-agent's. The session id
// starts out from the file stem, and a session_meta line with an id of its own replaces it.
std::expected<std::optional<ParsedSessionBatch>, IngestError> parse_codex_file_with_rules(
    const std::filesystem::path& path, uint64_t start_offset,
    const core_model::signals::AutoPromptRules& rules, uint64_t end_offset) {
  CodexParseState st;
  st.rules = &rules;
  st.source_path = path_text(path);
  st.session_id = parsers::detail::session_key_from_stem(path, "codex", "codex");
  return parsers::detail::parse_line_file(
      path, start_offset, rules, detail::kAgent, st,
      [](CodexParseState& s, simdjson::dom::parser& p, uint64_t off, uint64_t len, std::string_view text) {
        detail::handle_codex_line(s, p, off, len, text);
      },
      [](CodexParseState& s) { detail::finish_usage(s); },
      [](const CodexParseState& s) { return s.is_subagent; },
      end_offset);
}

}  // namespace core_ingest::parsers::codex
