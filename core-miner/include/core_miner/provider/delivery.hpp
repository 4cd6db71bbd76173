// Small pieces the live-session delivery uses to talk to agent tools: one
// short command run to its output, the Codex queue receipt, and the path of a
// Codex app server's control socket. `run_cli` blocks (at most its limit) and
// never leaves its child running; the others are pure.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core_miner::provider::delivery {

// The tool's standard output when it exits 0 with UTF-8 output; otherwise
// "unavailable" (cannot run at all) or "unknown" (time-out, failing exit,
// output not UTF-8). A failing exit writes "Workshop: {} exited with {}" to
// standard error. Past `limit` the child's process group is killed.
std::string run_cli(std::string_view name, const std::optional<std::string>& codex_home,
                    const std::vector<std::string>& args,
                    std::chrono::milliseconds limit = std::chrono::seconds(7));

// True when a line "Queued message {id} for thread {thread}" (trailing full
// stops allowed, id not empty) names `thread_id`.
bool queue_receipt(std::string_view output, std::string_view thread_id);

// {codex_home}/app-server-control/app-server-control.sock
std::string control_socket(std::string_view codex_home);

}  // namespace core_miner::provider::delivery
