#include "ingest_jobs.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "core_ingest/engine/run.hpp"
#include "core_model/try.hpp"
#include "core_model/types.hpp"
#include "core_store/db/store.hpp"

namespace quillmere_engine::ingest_jobs {
namespace {

using core_store::Store;
using core_store::StoreError;

// The follow-ups of a run, each failure a warning.
void follow_ups(Store& store, std::vector<std::string>& warnings) {
  const auto errors = core_ingest::engine::run_follow_ups(store);
  if (errors.reclassify) warnings.push_back("领域重算失败: " + errors.reclassify->message());
  if (errors.reconcile) warnings.push_back("记忆对账失败: " + errors.reconcile->message());
}

std::string join_warnings(const std::vector<std::string>& warnings) {
  std::string out;
  for (const auto& w : warnings) {
    if (!out.empty()) out += "；";
    out += w;
  }
  return out;
}

void record_refresh(Store& store, std::string_view trigger, int64_t started, const std::vector<std::string>& errors) {
  const std::string text = join_warnings(errors);
  // A failed audit row must not fail the job.
  (void)store.record_numbers_refresh(trigger, started, core_model::types::now_ms(),
                                     errors.empty() ? std::nullopt : std::optional<std::string_view>(text));
}

// One incremental run of the default configuration.
auto incremental_run(Store& store) {
  return core_ingest::engine::run_incremental_ingest(store, core_ingest::engine::IngestConfig::default_macos());
}

}  // namespace

EngineResult<RequestedIngest> ingest_on_request(const std::string& db_path) {
  const int64_t started = core_model::types::now_ms();
  QM_ASSIGN_OR_RETURN(auto store, Store::open(db_path));
  // A cold run logs hundreds of megabytes; copying them into the file waits
  // until the client has its answer.
  if (auto deferred = store.defer_checkpoints(); !deferred)
    std::fprintf(stderr, "ingest: checkpoints stay on the request: %s\n", deferred.error().message().c_str());
  auto report = incremental_run(store);
  if (!report) {
    const std::string text = report.error().message();
    record_refresh(store, "click", started, {text});
    // A failed run wrote almost nothing: the usual checkpoints are back before the store closes.
    (void)store.checkpoint_log();
    return std::unexpected(EngineError::ingest(StoreError::not_found(text).message()));
  }
  std::vector<std::string> warnings;
  follow_ups(store, warnings);
  record_refresh(store, "click", started, warnings);
  return RequestedIngest{core_ingest::engine::to_json(*report), std::move(store)};
}

void background_ingest(const std::string& db_path) {
  auto store = Store::open(db_path);
  if (store) (void)incremental_run(*store);
}

EngineResult<bool> maintenance_ingest(const std::string& db_path, std::string_view trigger) {
  const int64_t started = core_model::types::now_ms();
  QM_ASSIGN_OR_RETURN(auto store, Store::open(db_path));
  std::vector<std::string> errors;
  auto report = incremental_run(store);
  if (!report) errors.push_back("扫描失败: " + report.error().message());
  follow_ups(store, errors);
  record_refresh(store, trigger, started, errors);
  // Organising asks the task board whether cards exist and who made them;
  // until that store exists, a clean run counts as "no AI task cards yet".
  return errors.empty();
}

}  // namespace quillmere_engine::ingest_jobs
