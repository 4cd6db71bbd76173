// What the engine advertises once it listens, beside the database file:
// `live.port` (the bound port as bare decimal digits) and `live.token` (the
// per-launch access token, readable by the user alone). Both are written to a
// temporary file first and moved into place in one step, so a reader never
// sees a partial file; both are replaced on every start and withdrawn on an
// orderly stop, unless another engine has replaced them since.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine_error.hpp"

namespace quillmere_engine::advertise {

// Writes `port` to live.port beside `db_path`. Nothing is written when the
// path has no parent folder. On failure the temporary file is left behind.
EngineResult<void> write_live_port(const std::string& db_path, uint16_t port);

// Writes `token` to live.token (mode 0600) beside `db_path`, the same way.
// On failure the temporary file is removed.
EngineResult<void> write_live_token(const std::string& db_path, std::string_view token);

// Removes live.port and live.token beside `db_path` where they still hold
// exactly `port` and `token` (regular files only, links not followed).
// Failures are silent: the engine is stopping.
void withdraw_live_files(const std::string& db_path, uint16_t port, std::string_view token);

}  // namespace quillmere_engine::advertise
