// The ingest, task-organising and catch-up routes. POST /api/ingest runs one
// incremental ingest with its follow-ups (the row holds the work lock and
// runs on the pool; the job opens its own store). POST /api/catchup answers
// the welcome-back brief: the provider gate, a background ingest when asked,
// the live rows and the newest stored sessions as the situation's
// fingerprint, the brief remembered for five minutes per situation and
// provider, and otherwise a fresh brief through the job runner (no lock;
// an abandoned request stops its provider child). The organising row
// stands in the router's table; its body lands elsewhere.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "core_miner/catchup/records.hpp"
#include "core_model/types.hpp"
#include "routes/frame.hpp"

namespace quillmere_engine::routes::ingest {

// A remembered brief serves the same situation this long.
inline constexpr int64_t CATCHUP_CACHE_MS = 300'000;

// POST /api/ingest: the ingest report (members in declared order).
RouteResult<Answer> ingest(Call& call);

// POST /api/catchup with {away_minutes, force, provider}: 200 {brief,
// cached: true} from the cache, or {brief, cached: false, elapsed_ms};
// 400 "请求 JSON 格式无效"; the gate's refusals; 500 with the miner's text.
boost::asio::awaitable<http::Response> catchup(const Route& row, AppState& state, http::Request& request,
                                               http::Socket* client = nullptr);

// Starts one incremental ingest on the pool when the work lock is free right
// now (it is held until the run ends); otherwise does nothing. Not awaited;
// its outcome is not reported.
void spawn_background_ingest(AppState& state);

// The live rows as the catch-up flow reads them, in snapshot order.
std::vector<core_miner::catchup::CatchupCandidate> catchup_candidates(std::span<const live::LiveSessionRow> rows);

// "L:{id}:{status}:{updated}|" for the first 6 candidates, then
// "D:{id}:{ended}:{events}|" for each listed session.
std::string catchup_fingerprint(std::span<const core_miner::catchup::CatchupCandidate> candidates,
                                std::span<const core_model::types::SessionRecord> sessions);

}  // namespace quillmere_engine::routes::ingest
