// The ingest, task-organising and catch-up routes. POST /api/ingest runs one
// incremental ingest with its follow-ups (the row holds the work lock and
// runs on the pool; the job opens its own store). The organising and
// catch-up rows stand in the router's table; their bodies land here.
// Blocking.
#pragma once

#include "routes/frame.hpp"

namespace quillmere_engine::routes::ingest {

// POST /api/ingest: the ingest report (members in declared order).
RouteResult<Answer> ingest(Call& call);

}  // namespace quillmere_engine::routes::ingest
