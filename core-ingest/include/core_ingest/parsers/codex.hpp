// Parser of Codex rollout files (JSON-lines envelopes under a Codex home's
// sessions or archived_sessions). One file gives one session: typed and
// injected prompts, interruptions, assistant messages, tool calls and
// results, the session's declared source (sub-agent, exec, interactive) and
// its token usage. Pure per-file work; calls may run in parallel.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "core_ingest/error.hpp"
#include "core_ingest/parsers/mod.hpp"
#include "core_model/signals.hpp"

namespace core_ingest::parsers::codex {

// The session of one rollout read from `start_offset`; nullopt when the file
// holds no event. Fails only on I/O errors.
std::expected<std::optional<ParsedSessionBatch>, IngestError> parse_codex_file_with_rules(
    const std::filesystem::path& path, uint64_t start_offset,
    const core_model::signals::AutoPromptRules& rules, uint64_t end_offset = kReadToEnd);

}  // namespace core_ingest::parsers::codex
