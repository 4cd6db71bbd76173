// POST /api/review/simulate: one situation judged by the chosen AI with the
// old advice and with the new, side by side. Nothing is stored; no lock and
// no store connection are held while the provider answers. The body runs on
// the blocking pool.
#pragma once

#include "core_miner/review_simulation/simulate.hpp"
#include "routes/frame.hpp"

namespace quillmere_engine::routes::review {

// The body as an experiment, checked and cleaned (`Experiment::prepare`).
RouteResult<core_miner::review_simulation::Experiment> read_experiment(const http::Request& request);
RouteResult<Answer> simulate_review(Call& call, const core_miner::review_simulation::Experiment& prepared);

}  // namespace quillmere_engine::routes::review
