// The messages worth showing in the workshop view, cut from a window of one
// agent transcript: the user's requests, the agent's commentary and final
// answers, and the questions it asks. Rules per agent; one filter drops
// injected context, tool noise and automated prompts; Codex's double
// reporting is folded; at most 80 messages stay. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_ingest/live/messages.hpp"
#include "core_model/signals.hpp"

namespace core_ingest::live {

inline constexpr std::size_t MAX_PAGE_MESSAGES = 80;
inline constexpr std::size_t MAX_MESSAGE_CHARS = 4096;

// A message before filtering.
struct MessageCandidate {
  std::string text;
  std::string role;   // "user" or "assistant"
  std::string phase;  // "request", "commentary", "final_answer", "question", "unknown"
  bool from_response_item = false;  // a Codex "response_item" record
};

struct ExtractedMessages {
  std::vector<LiveMessage> items;  // oldest first
  std::string coverage;            // "available", "partial" or "status_only"
  uint64_t oldest_offset = 0;      // the oldest position this window can show
};

// The messages of the window of `bytes` that starts at byte `window_start`
// of the transcript of session `session_key`; `file_identity` is "device:inode".
ExtractedMessages read_transcript_messages(std::string_view session_key, uint64_t window_start, std::string_view bytes,
                                           std::string_view file_identity);

// False for injected, tool and automated texts; a user text is replaced by
// its cleaned form.
bool keep_message(MessageCandidate& candidate, std::string_view agent,
                  const core_model::signals::AutoPromptRules& rules);

// The displayed message: text redacted and trimmed, clipped to 4,096
// characters (then `truncated`).
LiveMessage build_live_message(const MessageCandidate& candidate, std::string message_key, int64_t ts_ms,
                               bool truncated);

// An agent's question (its "questions" list) as one candidate.
std::optional<MessageCandidate> question_from_input(const Json& input, bool from_response_item);

// A content value's text: a string itself, or the texts of the parts of
// `part_type` joined by line feeds; none when a part is a tool result.
std::optional<std::string> content_text(const Json& value, std::string_view part_type);

// Whether the line says its content was cut.
bool content_was_truncated(const Json& line);

// The first "tool_use" part named "AskUserQuestion".
const Json* find_ask_user_question(const Json& parts);

}  // namespace core_ingest::live
