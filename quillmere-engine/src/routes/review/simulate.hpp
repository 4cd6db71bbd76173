// POST /api/review/simulate: one situation judged by the chosen AI with the
// old advice and with the new, side by side. Nothing is stored; no lock and
// no store connection are held while the provider answers. The two calls run
// through the job runner under the simulation's limit; a client that leaves
// stops them (and their children).
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/awaitable.hpp>

#include "core_miner/review_simulation/simulate.hpp"
#include "routes/frame.hpp"

namespace quillmere_engine::routes::review {

// The body as an experiment, checked and cleaned (`Experiment::prepare`).
RouteResult<core_miner::review_simulation::Experiment> read_experiment(const http::Request& request);

boost::asio::awaitable<http::Response> simulate_review(const Route& row, AppState& state, http::Request& request,
                                                       http::Socket* client);

}  // namespace quillmere_engine::routes::review
