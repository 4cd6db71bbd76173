#include "routes/review/simulate.hpp"

#include <atomic>
#include <memory>

#include "core_miner/provider/kind_names.hpp"
#include "routes/body.hpp"
#include "routes/settings.hpp"

namespace quillmere_engine::routes::review {

namespace sim = core_miner::review_simulation;

namespace {

constexpr std::string_view EXPERIMENT_INVALID = "模拟输入或所选 AI 无效。";
constexpr std::string_view NOT_CONFIRMED = "请先在设置中确认启用这个 AI。";

}  // namespace

RouteResult<sim::Experiment> read_experiment(const http::Request& request) {
  auto e = body::read_record<sim::Experiment>(request.body);
  if (!e) return std::unexpected(RouteError::bad_request(EXPERIMENT_INVALID));
  auto prepared = e->prepare();
  if (!prepared) return std::unexpected(RouteError::bad_request(prepared.error()));
  return std::move(*prepared);
}

RouteResult<Answer> simulate_review(Call& call, const sim::Experiment& prepared) {
  auto confirmed = settings::resolve_confirmed_provider(call.state.db_path, std::nullopt);
  if (!confirmed) return std::unexpected(confirmed.error());
  if (!*confirmed || **confirmed != prepared.provider) return std::unexpected(RouteError::forbidden(NOT_CONFIRMED));

  core_miner::miner::MineContext ctx;
  ctx.db_path = call.state.db_path;
  ctx.provider_kind = std::string(core_miner::provider::json_name(prepared.provider));
  ctx.deadline = std::chrono::steady_clock::now() + sim::kSimulationLimit;
  ctx.cancel = std::make_shared<std::atomic<bool>>(false);
  auto results = sim::run(ctx, prepared);
  if (!results) {
    // Both calls run under the one limit; past it there is no comparison.
    return std::unexpected(RouteError::internal(sim::msg::kTimedOut));
  }
  if (!results->before) return std::unexpected(RouteError::internal(results->before.error()));
  if (!results->after) return std::unexpected(RouteError::internal(results->after.error()));
  return sim::to_json(sim::SimulationOutcome{prepared.provider, *results->before, *results->after});
}

}  // namespace quillmere_engine::routes::review
