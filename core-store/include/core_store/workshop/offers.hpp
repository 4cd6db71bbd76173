// Workshop hand-offs to Claude Code: a message the engine leaves in meta for
// one session and prompt, which the next live hook run of that session and
// prompt takes (reads and deletes) and gives to the agent.
//
// Keys are "workshop:claude:" + sha256_hex(session id) + ":" +
// sha256_hex(prompt id): only digests of the two ids are stored. Functions
// open their own connection; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core_store::workshop {

// A pending hand-off.
struct Reminder {
  std::string request_id;
  std::string text;    // what the agent is shown
  int64_t expires = 0;  // ms since the epoch
};

// The meta key of a session's and prompt's hand-off.
std::string offer_key(std::string_view session_id, std::string_view prompt_id);

// Takes the hand-off of a session and prompt: the row is deleted whether or
// not it is still valid, and returned only when `now_ms` is before its
// expiry. Opens the database without creating it, waiting at most 250 ms for
// a lock. The error is the SQLite layer's message (or the reader's, for a
// value that does not read).
std::expected<std::optional<Reminder>, std::string> take(const std::filesystem::path& db_path,
                                                         std::string_view session_id, std::string_view prompt_id,
                                                         std::optional<int64_t> now_ms = std::nullopt);

}  // namespace core_store::workshop
