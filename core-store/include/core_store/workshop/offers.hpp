// Workshop hand-offs to Claude Code: a message the engine leaves in meta for
// one session and prompt, which the next live hook run of that session and
// prompt takes (reads and deletes) and gives to the agent.
//
// Keys are "workshop:claude:" + sha256_hex(session id) + ":" +
// sha256_hex(prompt id): only digests of the two ids are stored.
//
// Acceptances: when the user confirms in the desktop app that an agent's
// delivery was accepted, the pair (session, completion key) is recorded once
// in `workshop_acceptances`; the workshop page reads the pair's time and the
// day's count.
//
// `offer`, `take` and `lookup` open their own connection; `accept` works on
// the caller's. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core_store/db/store.hpp"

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

// Stores a hand-off for 90 s (`expires` set by the caller) after purging
// expired ones, in one transaction on its own connection (no file created,
// 250 ms lock wait). An unexpired hand-off for the same session and prompt
// makes the insert fail; then nothing of the call remains.
StoreResult<void> offer(const std::filesystem::path& db_path, std::string_view session_id,
                        std::string_view prompt_id, const Reminder& reminder,
                        std::optional<int64_t> now_ms = std::nullopt);

// The state of one confirmed delivery.
struct Acceptance {
  std::optional<int64_t> accepted_at_ms;  // first acceptance of the pair; none when never
  bool awarded = false;                   // this call recorded the pair
  uint64_t today = 0;                     // acceptances of any session on the local day
};

// Keys in declared order; a missing time is null.
nlohmann::ordered_json to_json(const Acceptance& v);

// Records the pair unless it is recorded already, and reads its statistics,
// under one write lock ("BEGIN IMMEDIATE"). Blank keys: `Invalid`
// "缺少会话或交付编号", nothing written.
StoreResult<Acceptance> accept(Store& store, std::string_view session_id, std::string_view completion_key,
                               std::optional<int64_t> now_ms = std::nullopt);

// The pair's statistics on a read-only connection of its own; `awarded` is
// false. Fails when the file does not exist.
StoreResult<Acceptance> lookup(const std::filesystem::path& db_path, std::string_view session_id,
                               std::string_view completion_key, std::optional<int64_t> now_ms = std::nullopt);

}  // namespace core_store::workshop
