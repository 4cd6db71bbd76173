// `mine` and `discover-roles`: the command-line faces of playbook mining and
// role discovery, and the error rendering of the miners' error. They run in
// quillmere-ctl-ai; quillmere-ctl hands them over (ai_exec.cpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "cli.hpp"
#include "commands.hpp"
#include "core_miner/miner/error.hpp"
#include "output.hpp"

namespace quillmere_ctl {

// What a test may bound: the whole mining run (no bound but the provider
// layer's own by default).
struct MineLimits {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// `mine`: the offline count, or one provider run over the window. Before any
// session text is sent, one line on standard error names the provider that
// receives it.
CtlResult<std::string> run_mine(const cmd::Mine& c, const std::filesystem::path& db_path, bool json, Io& io,
                                const MineLimits& limits = {});

// `discover-roles`: the role taxonomy found and saved; "gemini" in any case
// means the Gemini API.
CtlResult<std::string> run_discover_roles(const cmd::DiscoverRoles& c, const std::filesystem::path& db_path, bool json);

// Runs `mine` or `discover-roles` (any other command is refused). In
// quillmere-ctl this replaces the process with quillmere-ctl-ai and the same
// arguments; it returns only when that program cannot be started.
CtlResult<std::string> run_ai_command(const Command& command, const std::filesystem::path& db_path, bool json,
                                      Io& io);

// "Store(…)", "Provider(Timeout(\"codex\"))", "Json(Error(\"…\", line: 1, column: 2))".
CtlError mine_error(const core_miner::miner::MineError& e);

}  // namespace quillmere_ctl
