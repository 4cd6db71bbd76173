// The command line of quillmere-ctl: two global options and exactly one of
// the fifteen subcommands, each with its own fields. Parsing only checks the
// grammar and the value types; the subcommands interpret their texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core_ingest/live/hook_provider.hpp"

namespace quillmere_ctl {

using core_ingest::live::HookProvider;
using core_ingest::live::parse_hook_provider;

// An unsigned 64-bit decimal: optional "+", then ASCII digits only.
std::optional<uint64_t> parse_count(std::string_view text);

namespace cmd {
struct Ingest {
  bool no_bridge = false;
  bool include_subagents = false;
};
struct Overview {};
struct Home {};
struct ExportWiki {
  std::optional<std::string> out;
};
struct Sessions {
  std::optional<std::string> agent;
  std::optional<std::string> bucket;
  std::optional<std::string> cluster;
  uint64_t limit = 20;
};
struct Mine {
  uint64_t limit = 10;
  std::string provider = "offline";
};
struct Search {
  std::string query;
  bool strict = false;
  std::string collections = "local";
  std::string log_mode = "none";
  std::optional<std::string> session_id;
  std::optional<std::string> project;
};
struct Hook {
  std::string mode = "shadow";
  std::string agent = "claude-code";
};
struct Reconcile {};
struct Playbooks {
  std::string collections = "local";
};
struct Review {
  std::string card_id;
  std::string action;
  std::optional<std::string> note;
};
struct ReadRaw {
  std::string event_id;
};
struct DiscoverRoles {
  std::string provider = "codex-cli";
};
struct LiveHook {
  HookProvider provider = HookProvider::claude;
  std::string event;
};
struct Providers {};
}  // namespace cmd

using Command = std::variant<cmd::Ingest, cmd::Overview, cmd::Home, cmd::ExportWiki, cmd::Sessions, cmd::Mine,
                             cmd::Search, cmd::Hook, cmd::Reconcile, cmd::Playbooks, cmd::Review, cmd::ReadRaw,
                             cmd::DiscoverRoles, cmd::LiveHook, cmd::Providers>;

struct Cli {
  std::optional<std::string> db;
  bool json = false;
  Command command;
};

// The outcome of parsing: a `Cli` to run, or the exit status to end with
// (0 after help, 2 after a usage error) once `out` / `err` are printed.
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Parses the arguments after the program name.
ParseOutcome parse_cli(const std::vector<std::string>& args);

}  // namespace quillmere_ctl
