// How the command-line tool's live hook finds the running engine: two small
// files in the database's folder, `live.port` (the bound port as bare
// decimal digits) and `live.token` (the per-launch access token, readable by
// the user alone). The engine is the one writer, the live hook the one
// reader; both find the folder by `folder_of`.
//
// Writes go to a temporary file first and move into place in one step, so a
// reader never sees a partial file; both files are replaced on every start
// and withdrawn on an orderly stop, unless another engine has replaced them
// since. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core_ingest/error.hpp"

namespace core_ingest::live::rendezvous {

inline constexpr const char* PORT_FILE = "live.port";
inline constexpr const char* TOKEN_FILE = "live.token";
// A token is this many lowercase hex digits.
inline constexpr std::size_t TOKEN_DIGITS = 64;

// The folder of the two files for a database path: its parent, "." for a
// bare file name, none for an empty path or the root folder.
std::optional<std::filesystem::path> folder_of(const std::filesystem::path& db_path);

// Writes `port` to live.port beside `db_path`. Nothing is written when the
// path has no folder. On failure the temporary file is left behind; the
// error's detail is "<step>: <system text>".
std::expected<void, IngestError> write_port(const std::filesystem::path& db_path, uint16_t port);

// Writes `token` to live.token (mode 0600) beside `db_path`, the same way.
// On failure the temporary file is removed.
std::expected<void, IngestError> write_token(const std::filesystem::path& db_path, std::string_view token);

// Removes live.port and live.token beside `db_path` where they still hold
// exactly `port` and `token` (regular files only, links not followed).
// Failures are silent: the engine is stopping.
void withdraw(const std::filesystem::path& db_path, uint16_t port, std::string_view token);

// A port as the engine takes and advertises it: an optional "+", then
// decimal digits (at most five) from 0 to 65535; none otherwise.
std::optional<uint16_t> parse_port(std::string_view text);

// The port in `folder`'s live.port (a regular file, opened without
// blocking) by `parse_port`, surrounding white space allowed. None when the
// file is missing, unreadable or holds anything else.
std::optional<uint16_t> read_port(const std::filesystem::path& folder);

// The token in `folder`'s live.token. It goes out as a request header, so
// only the engine's own file counts: opened without following a link or
// waiting on a pipe, a regular file of this user holding TOKEN_DIGITS
// lowercase hex digits (a line end after them allowed). No file is no token
// and nothing to say (the engine is not running); anything else fails with
// the reason it was refused ("it is a link", "not a regular file", "owned
// by another user", "not a token" or the system's text).
std::expected<std::optional<std::string>, std::string> read_token(const std::filesystem::path& folder);

}  // namespace core_ingest::live::rendezvous
