// The 30-minute maintenance loop (started with --auto-ingest): once right
// after start and then every 30 minutes, one round of ingest (with task
// organising when the cards need it), background judging and the automatic
// memory consolidation. Rounds never overlap; periods missed while a round
// overran are skipped. Results stay in the store; only short lines reach
// standard error.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"

namespace quillmere_engine::maintenance {

inline constexpr std::chrono::seconds ROUND_PERIOD{1800};

// Start of the next round: the first multiple of `period` after `start` that
// lies after `now` (a round that overran skips the periods it missed).
std::chrono::steady_clock::time_point next_round_at(std::chrono::steady_clock::time_point start,
                                                    std::chrono::steady_clock::time_point now,
                                                    std::chrono::steady_clock::duration period);

// One round with its trigger text ("startup" for the first, "timer" after).
boost::asio::awaitable<void> run_round(std::shared_ptr<AppState> state, std::string_view trigger);

// Runs rounds forever.
boost::asio::awaitable<void> auto_ingest_loop(std::shared_ptr<AppState> state);

}  // namespace quillmere_engine::maintenance
