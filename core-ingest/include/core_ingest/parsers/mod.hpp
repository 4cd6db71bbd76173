// What every agent-log parser shares: time stamps and message texts out of
// JSON values, the ingest cursor of a file, the JSON-lines reading loop, and
// (from finalize.hpp) the finalisation that turns one parsed session into a
// `ParsedSessionBatch`.
//
// All functions are safe to call from any thread at the same time; the only
// I/O is reading the agents' own files (read-only).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_ingest/error.hpp"
#include "core_ingest/parsers/finalize.hpp"
#include "core_model/signals.hpp"
#include "core_model/types.hpp"

struct sqlite3_value;

namespace core_ingest::parsers {

using core_model::types::EventCore;
using core_model::types::IngestCursor;
using core_model::types::Json;
using core_model::types::ScoreRecord;
using core_model::types::SessionRecord;

// ---- line-parse helpers ------------------------------------------------------

// Epoch milliseconds of an RFC 3339 date-time with offset; 0 when it does not parse.
int64_t parse_rfc3339_ms(std::string_view text);

// Epoch milliseconds of a JSON time value (RFC 3339 text, or a number of
// seconds below 10^10, else milliseconds); 0 when absent or unusable.
int64_t parse_timestamp_ms(const Json* value);

// The flat text of a message content (string, array of parts, or part object).
std::string content_to_text(const Json& value);

// The cursor of a file read up to `byte_offset`; fails when its metadata cannot be read.
std::expected<IngestCursor, IngestError> ingest_cursor_for_file(const std::filesystem::path& path,
                                                                std::string_view agent_id,
                                                                uint64_t byte_offset);

// A read bound meaning "up to the end of the file".
inline constexpr uint64_t kReadToEnd = std::numeric_limits<uint64_t>::max();

// Called per non-blank line: start offset, raw length with terminator, text
// without its trailing CR/LF characters.
using LineHandler = std::function<void(uint64_t offset, uint64_t length, std::string_view text)>;

// Reads `path` from `start_offset` line by line and returns where the read
// ended. A last line without terminator is handed over like any other. Bytes
// that are not UTF-8 reach the handler as U+FFFD (the offsets and lengths stay
// those of the raw bytes), so one damaged line never costs the whole file.
// Reading stops at byte `end_offset` (a file that keeps growing is read up
// to the size it had when the run looked at it; the rest is the next run's).
// Fails on open, seek and read errors.
std::expected<uint64_t, IngestError> read_jsonl_from(const std::filesystem::path& path,
                                                     uint64_t start_offset,
                                                     const LineHandler& handler,
                                                     uint64_t end_offset = kReadToEnd);

// TEXT and BLOB column values as text (invalid UTF-8 replaced); nullopt for
// NULL, INTEGER and REAL.
std::optional<std::string> sqlite_value_text(sqlite3_value* value);

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace core_ingest::parsers
