// Parser of Grok session folders (~/.grok/sessions/<group>/<session>/): the
// conversation in chat_history.jsonl, counters in signals.json and a title in
// summary.json. One folder gives one session batch keyed "grok:<folder>".
// Pure per-folder work; calls may run in parallel.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core_ingest/error.hpp"
#include "core_ingest/parsers/mod.hpp"
#include "core_ingest/triage.hpp"
#include "core_model/signals.hpp"

namespace core_ingest::parsers::grok {

// Working state of one chat-history read.
struct GrokChatState {
  std::string session_id;
  std::string source_path;  // chat_history.jsonl as text
  int64_t summary_time_ms = 0;  // floor for every line's time
  int64_t seq = 0;
  uint32_t turn = 0;  // typed prompts so far
  std::string title;  // first typed prompt when summary.json gave none
  std::vector<EventCore> events;
  triage::ExtraSignals signals;
  const core_model::signals::AutoPromptRules* rules = nullptr;
};

// The six counters of the folder's signals.json (integers that fit 64 bits;
// anything else 0); all zero when the file is missing or not JSON.
triage::ExtraSignals read_grok_signals(const std::filesystem::path& dir);

// Reads chat_history.jsonl from `start_offset` into `st`; returns the offset
// reached. Fails on open, seek and read errors.
std::expected<uint64_t, IngestError> read_grok_chat_history(const std::filesystem::path& path,
                                                            uint64_t start_offset, GrokChatState& st,
                                                            uint64_t end_offset = kReadToEnd);

// The session of one folder; nullopt when it has no chat_history.jsonl or
// (read from 0) no usable line. Fails only on I/O errors of the chat file.
std::expected<std::optional<ParsedSessionBatch>, IngestError> parse_grok_session_dir_with_rules(
    const std::filesystem::path& dir, uint64_t start_offset,
    const core_model::signals::AutoPromptRules& rules, uint64_t end_offset = kReadToEnd);

}  // namespace core_ingest::parsers::grok
