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
#include <string_view>
#include <variant>

#include <simdjson.h>

#include "core_ingest/error.hpp"
#include "core_ingest/parsers/mod.hpp"
#include "core_model/signals.hpp"

namespace core_ingest::parsers::workbuddy {

// What one accepted record is.
struct UserText { std::string text; };
struct AssistantText { std::string text; };
struct ToolCall { std::string name; };
struct ToolResult { std::optional<std::string> name; bool is_error = false; };
struct AbortedTurn {};
using WorkbuddyRecord = std::variant<UserText, AssistantText, ToolCall, ToolResult, AbortedTurn>;

// The classification of one parsed record of session `wanted_id`; nullopt
// for records of other sessions, side chains, meta records and unknown shapes.
std::optional<WorkbuddyRecord> parse_workbuddy_record(const simdjson::dom::element& record,
                                                      std::string_view wanted_id);

// The session of one transcript, always read from offset 0; nullopt when the
// stem is unusable, a foreign session's record appears, or nothing was
// produced. Fails only on I/O errors.
std::expected<std::optional<ParsedSessionBatch>, IngestError> parse_workbuddy_file_with_rules(
    const std::filesystem::path& path, const core_model::signals::AutoPromptRules& rules,
    uint64_t end_offset = kReadToEnd);

}  // namespace core_ingest::parsers::workbuddy
