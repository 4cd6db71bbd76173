#include "routes/ingest.hpp"

#include <exception>

#include "ingest_jobs.hpp"

namespace quillmere_engine::routes::ingest {

RouteResult<Answer> ingest(Call& call) {
  try {
    auto report = ingest_jobs::ingest_on_request(call.state.db_path);
    if (!report) return std::unexpected(RouteError(report.error()));
    return std::move(*report);
  } catch (const std::exception& e) {
    return std::unexpected(RouteError::internal(std::string("ingest job failed: ") + e.what()));
  }
}

}  // namespace quillmere_engine::routes::ingest
