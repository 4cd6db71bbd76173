// The workshop delivery task: for every nudge the desktop channel accepts,
// one fire-and-forget task brings the live table up to date, has the nudge
// admitted, carries the text into the running session over the chosen
// route (Codex queue command, Codex steer, OpenCode prompt command, or a
// Claude hand-off stored in the database) and settles the receipt. Its only
// results are the receipt in later snapshots, the stored hand-off and
// "Workshop: …" lines on standard error. Agent programs run with an
// argument list (never a shell) on the blocking pool.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "live/delivery/admission.hpp"
#include "live/state.hpp"

namespace quillmere_engine::live::delivery {

// How long a Claude hand-off waits for the session's hook.
inline constexpr int64_t HANDOFF_MS = 90000;

// The arguments of "codex" queueing `text` for the thread; a text that
// starts with "-" goes as "--message=<text>", so it can never read as an option.
std::vector<std::string> codex_queue_args(std::string_view thread_id, std::string_view text);

// {"resume":false,"text":<text>}, compact.
std::string opencode_prompt_body(std::string_view text);

// The status of the OpenCode route, given a runner of "opencode" with an
// argument list (the output, or "unavailable" / "unknown").
std::string deliver_to_opencode(std::string_view session_id, std::string_view text,
                                const std::function<std::string(const std::vector<std::string>&)>& run);

// The whole task for one nudge (see the header comment).
boost::asio::awaitable<void> deliver_nudge(Nudge nudge, std::string db_path, std::shared_ptr<LiveState> live,
                                           boost::asio::thread_pool& blocking);

}  // namespace quillmere_engine::live::delivery
