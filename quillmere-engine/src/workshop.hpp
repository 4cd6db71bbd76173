// The engine side of the workshop: the per-launch read key that guards the
// workshop reads, the completion key that names a session's finished turn,
// the messages answer of the workshop page, and the accept command the
// desktop app writes to standard input once the user has confirmed an
// answer.
//
// The read key is set at most once, in `main`, before any runtime thread
// exists, and only read afterwards. Everything else is pure or runs as its
// own blocking job (it reads files and the database); any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core_miner/provider/kinds.hpp"
#include "core_miner/workshop/ideas.hpp"
#include "core_store/db/store.hpp"
#include "core_store/workshop/offers.hpp"
#include "http/request.hpp"
#include "live/state.hpp"

namespace quillmere_engine::workshop {

inline constexpr const char* READ_KEY_ENV = "RIRIR_ARAVURUR_EZIZ_IDA";
inline constexpr std::string_view READ_KEY_HEADER = "v-adedi-zurarira";

// Reads and removes READ_KEY_ENV; keeps its value as the read key only when
// it is a canonical lower-case UUID. Call once, before threads start.
void init_read_key_from_env();
// The read key of this launch, or none.
const std::optional<std::string>& read_key();

// True only when a read key was set and the request's "v-adedi-zurarira"
// header equals it byte for byte (compared in constant time).
bool has_read_key(const http::Request& request);

// A session's newest message page and, when its turn has finished, the key
// of that turn (64 hex characters).
struct Completion {
  live::LiveMessagePage page;
  std::optional<std::string> key;
};

// The completion of `session_key` now: a key only when the session's turn
// started, it is done or idle, and its newest page ends in a whole final
// answer that follows the turn's last user message.
Completion current_completion(live::LiveState& live, const std::string& session_key);

// The key of one finished turn: SHA-256 of the session key and both
// messages (keys, times, texts).
std::string completion_key(std::string_view session_key, const live::LiveMessage& question,
                           const live::LiveMessage& answer);

// The answer of GET /api/live/messages: the page's members, then the
// completion key and its recorded acceptance (both null with `before`).
struct MessagesReply {
  live::LiveMessagePage page;
  std::optional<std::string> completion_key;
  std::optional<core_store::workshop::Acceptance> acceptance;
};
nlohmann::ordered_json to_json(const MessagesReply& reply);

// Reads the page (and without `before` the completion and its acceptance);
// fails only when the acceptance cannot be looked up.
core_store::StoreResult<MessagesReply> messages_reply(live::LiveState& live, const std::string& session_key,
                                                      const std::optional<std::string>& before,
                                                      const std::string& db_path);

// Today's acceptances (the lookup of no session and no key).
core_store::StoreResult<core_store::workshop::Acceptance> today_acceptance(const std::string& db_path);

// What a work suggestion is chosen from: the confirmed AI provider (none
// when unset or unknown) and the ranked local picks.
struct SuggestCandidates {
  std::optional<core_miner::provider::ProviderKind> provider;
  std::vector<core_miner::workshop::Pick> picks;
};

// Reads the confirmed provider, the farm board and the task settings, and
// ranks one idea per task for `mood`, leaving out the `busy` sessions.
core_store::StoreResult<SuggestCandidates> suggest_candidates(const std::string& db_path,
                                                              const std::unordered_set<std::string>& busy,
                                                              core_miner::workshop::Mood mood);

// The prompt asking the AI to word `pick` as an idea in `mood`, and the
// answer's schema ({action, why, prompt}, all strings, nothing else).
std::string idea_prompt(core_miner::workshop::Mood mood, const core_miner::workshop::Pick& pick);
nlohmann::json idea_schema();

// One accept line: the user confirmed the answer named by `completion_key`.
struct AcceptCommand {
  std::string session_id;
  std::string request_id;
  std::string completion_key;
};

// Reads one desktop command line strictly: a JSON object whose "kind" is
// "accept" and whose only other members are the three strings above. None
// for anything else.
std::optional<AcceptCommand> parse_local_command(std::string_view line);

// Handles one accept command (a blocking job): form checks, refresh, derive
// the current completion key, compare, record the acceptance. Outcomes go to
// standard error as "Workshop: …" lines.
void accept_completion(const AcceptCommand& command, const std::shared_ptr<live::LiveState>& live,
                       const std::string& db_path);

}  // namespace quillmere_engine::workshop
