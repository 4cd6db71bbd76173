// The agents' hook entry points: the recall hook (`hook`, Claude Code's
// UserPromptSubmit) and the live hook forwarder (`live-hook`), plus the
// recall search they share a profile table with.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "commands.hpp"
#include "core_store/recall/recall.hpp"
#include "output.hpp"

namespace quillmere_ctl {

// What the recall hook reads of its input: the prompt and, when given, the
// session id and folder, each trimmed (blank optional values are absent).
struct HookInput {
  std::string prompt;
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
};

// JSON input: "prompt" / "user_prompt" / "message" (the first that is a
// string), "session_id" / "sessionId", "cwd"; any other text is the prompt.
HookInput parse_hook_input(std::string_view text);

// The recall hook: one compact JSON line ({} or the recall block). Fails
// only when the store cannot be opened or a store step fails.
CtlResult<std::string> run_hook(const cmd::Hook& c, const std::filesystem::path& db_path, Io& io);

// The recall hook's request for a prompt: strict gates, two cards, three
// sessions, the local collection, no folder.
core_store::recall::RecallQuery hook_recall_query(std::string prompt);

// The `search` subcommand.
CtlResult<std::string> run_search(const cmd::Search& c, const std::filesystem::path& db_path, bool json);

// The live hook forwarder's waits, and where it reads who owns the
// listening sockets (Linux). With these tables the kernel is asked first
// and they are read only when it cannot answer; tests pass their own.
struct LiveHookLimits {
  // For the request to reach the engine, connections made again included:
  // when the engine's backlog is full, SYNs are dropped until it has room.
  int connect_ms = 1500;
  // For each write and for the answer's first bytes.
  int io_ms = 250;
  std::vector<std::string> listener_tables = {"/proc/net/tcp", "/proc/net/tcp6"};
};

// The owners (uids) of the sockets in the text of a /proc/net/tcp or
// /proc/net/tcp6 table that listen on `port` and may take connections to
// 127.0.0.1: bound to it or to the wildcard address, either mapped in IPv6,
// or to :: (a row cannot tell whether it is v6-only, so it counts). Lines
// that do not parse are skipped. Pure.
std::vector<uint32_t> loopback_listener_uids(std::string_view table, uint16_t port);

#ifdef __linux__
// The owners of the listening TCP sockets that can take a connection to
// 127.0.0.1:`port`, asked of the kernel (sock_diag), which filters them by
// port and address itself; a v6-only :: does not count. The errno when it
// cannot be asked or answers past the bounds (then the tables decide).
std::expected<std::vector<uint32_t>, int> netlink_listener_uids(uint16_t port);
#endif

// Forwards one lifecycle event to the running engine, only when every
// listener that could take the connection is of this account; never fails
// (problems are single lines on standard error, none when nothing listens).
void run_live_hook(const std::filesystem::path& db_path, std::string_view event, HookProvider provider, Io& io,
                   LiveHookLimits limits = {});

// The body the forwarder posts for a hook input (exposed for tests): keys in
// byte order, the payload reduced to its allow-list. None when the input has
// no usable session id.
std::optional<std::string> live_hook_body(const nlohmann::ordered_json& input, std::string_view event,
                                          HookProvider provider, const std::optional<std::string>& workshop_claim);

}  // namespace quillmere_ctl
