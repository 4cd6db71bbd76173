// Parser of Claude Code transcripts (JSON lines under ~/.claude/projects).
// One file gives one session: typed, queued and injected prompts,
// interruptions, compact summaries, assistant texts, tool calls and results,
// with the token usage the agent logged. Sub-agent transcripts (paths with
// "/subagents/") become sessions of their own flagged as sub-agent sessions.
// Pure per-file work; calls may run in parallel.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "core_ingest/error.hpp"
#include "core_ingest/parsers/mod.hpp"
#include "core_model/signals.hpp"

namespace core_ingest::parsers::claude {

// The session of one transcript read from `start_offset`; nullopt when the
// file holds no event worth keeping. Fails only on I/O errors.
std::expected<std::optional<ParsedSessionBatch>, IngestError> parse_claude_code_file_with_rules(
    const std::filesystem::path& path, uint64_t start_offset,
    const core_model::signals::AutoPromptRules& rules, uint64_t end_offset = kReadToEnd);

}  // namespace core_ingest::parsers::claude
