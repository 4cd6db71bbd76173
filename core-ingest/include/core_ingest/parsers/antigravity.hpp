// Antigravity conversations: step transcripts under
// .gemini/antigravity{,-cli}/brain/<id>/.system_generated/logs/, and the
// workspace index read from the agent's conversation_summaries.db (folder
// and parent conversation of each conversation id).
//
// The index is built once per run through private scratch copies of the
// agent's databases (the agent may be writing them) and is then read-only;
// transcript parses share it from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core_ingest/error.hpp"
#include "core_ingest/parsers/mod.hpp"
#include "core_model/signals.hpp"

namespace core_ingest::parsers::antigravity {

// What the agent's database says about one conversation.
struct AgConvMeta {
  std::string agent_name;                        // first non-blank agent name, or empty
  std::optional<std::string> workspace_dir;      // first usable local folder
  std::optional<std::string> parent_session_id;  // "antigravity:<parent id>"
};

// Conversation id → meta.
using AgWorkspaceIndex = std::unordered_map<std::string, AgConvMeta>;

// One stamp entry: (size, modification time in ns), or nullopt when unreadable.
using AgStampEntry = std::optional<std::pair<uint64_t, int64_t>>;
using AgIndexStamp = std::vector<AgStampEntry>;  // always four entries

// Both databases merged, .gemini/antigravity first (its values win). Every
// failure only skips what it concerns; never fails.
AgWorkspaceIndex load_antigravity_workspace_index(const std::filesystem::path& home);

// Size and modification time of both databases and their "-wal" files.
AgIndexStamp antigravity_index_stamp(const std::filesystem::path& home);

// The first local folder of a JSON array of workspace URIs (file:// URIs
// percent-decoded, absolute paths as they are), trailing slashes removed.
std::optional<std::string> parse_workspace_uris_first_dir(std::string_view raw);

// (task name, exit code) of a background-task notice, if it is one.
std::optional<std::pair<std::string, int32_t>> parse_task_notification(std::string_view text);

// The conversation id of a transcript: the name of the folder three levels
// up (brain/<id>/.system_generated/logs/transcript.jsonl); nullopt when a
// level is missing or the name is not UTF-8.
std::optional<std::string> conversation_id_of(const std::filesystem::path& transcript);

// The session of one transcript read from `start_offset`, keyed
// "antigravity:<conversation folder>"; nullopt for the system's own analysis
// runs and (read from 0) transcripts without events. Fails only on I/O errors.
std::expected<std::optional<ParsedSessionBatch>, IngestError> parse_antigravity_file_with_rules(
    const std::filesystem::path& path, uint64_t start_offset, const AgConvMeta* meta,
    const core_model::signals::AutoPromptRules& rules, uint64_t end_offset = kReadToEnd);

}  // namespace core_ingest::parsers::antigravity
