// The engine side of the desktop command channel: the per-launch read key
// that guards the workshop reads, and the accept command the desktop app
// writes to standard input once the user has confirmed an answer.
//
// The read key is set at most once, in `main`, before any runtime thread
// exists, and only read afterwards. Everything else is pure or runs as its
// own blocking job; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "live_feed.hpp"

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
void accept_completion(const AcceptCommand& command, const std::shared_ptr<LiveFeed>& live,
                       const std::string& db_path);

}  // namespace quillmere_engine::workshop
