// Parser of WorkBuddy transcripts (JSON lines directly inside a project
// folder under ~/.workbuddy/projects). The file stem is the session id; only
// records of that session count, side-chain records are skipped, and a main
// record of any other session makes the whole file unusable. Pure per-file
// work; calls may run in parallel.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core_ingest/error.hpp"
#include "core_ingest/parsers/mod.hpp"
#include "core_model/signals.hpp"

namespace core_ingest::parsers::workbuddy {

// The session of one transcript, always read from offset 0; nullopt when the
// stem is unusable, a foreign session's record appears, or nothing was
// produced. Fails only on I/O errors.
std::expected<std::optional<ParsedSessionBatch>, IngestError> parse_workbuddy_file_with_rules(
    const std::filesystem::path& path, const core_model::signals::AutoPromptRules& rules,
    uint64_t end_offset = kReadToEnd);

}  // namespace core_ingest::parsers::workbuddy
