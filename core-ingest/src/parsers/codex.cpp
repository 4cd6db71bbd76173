// Codex rollout parser: one file to one session batch.
#include "core_ingest/parsers/codex.hpp"

#include "core_model/unicode.hpp"
#include "parsers/codex_lines.hpp"
#include "parsers/events.hpp"

namespace core_ingest::parsers::codex {
namespace uni = core_model::unicode;
using namespace detail;

std::expected<std::optional<ParsedSessionBatch>, IngestError> parse_codex_file_with_rules(
    const std::filesystem::path& path, uint64_t start_offset,
    const core_model::signals::AutoPromptRules& rules) {
  CodexParseState st;
  st.rules = &rules;
  st.source_path = path_text(path);
  const std::string stem = path.stem().native();
  st.session_id = "codex:" + ((stem.empty() || !uni::is_valid_utf8(stem)) ? std::string("codex") : stem);

  simdjson::dom::parser parser;
  auto end = read_jsonl_from(path, start_offset, [&](uint64_t off, uint64_t len, std::string_view text) {
    handle_codex_line(st, parser, off, len, text);
  });
  if (!end) return std::unexpected(end.error());

  finish_usage(st);
  if (start_offset == 0 && st.events.empty()) return std::optional<ParsedSessionBatch>();

  auto cursor = ingest_cursor_for_file(path, kAgent, *end);
  if (!cursor) return std::unexpected(cursor.error());
  const int64_t fallback = parsers::detail::mtime_floor_ms(cursor->mtime_ns);

  return std::optional<ParsedSessionBatch>(finalize_session_batch(
      std::move(st.session_id), std::string(kAgent), std::move(st.source_path), std::move(st.directory),
      std::nullopt, st.is_subagent, std::move(st.events), std::move(st.goal), fallback,
      std::move(*cursor), st.signals, rules));
}

}  // namespace core_ingest::parsers::codex
