/*
 * Checks one posted experiment, compares its provider with the one the gate reports, runs both
 * judgements as a job and answers them as one comparison. Each step ends the request when it
 * fails, and the provider is compared before the job starts, so a refused request never reaches
 * the job runner.
 */
#include "routes/review/simulate.hpp"

#include "jobs/runner.hpp"
#include "routes/body.hpp"

namespace quillmere_engine::routes::review {

namespace sim = core_miner::review_simulation;

namespace {

constexpr std::string_view EXPERIMENT_INVALID = "模拟输入或所选 AI 无效。";
constexpr std::string_view NOT_CONFIRMED = "请先在设置中确认启用这个 AI。";

}  // namespace

RouteResult<sim::Experiment> read_experiment(const http::Request& request) {
  // A body that does not parse gets the fixed text, while a readable one that `prepare` refuses
  // gets that check's own message.
  auto e = body::read_record<sim::Experiment>(request.body);
  if (!e) return std::unexpected(RouteError::bad_request(EXPERIMENT_INVALID));
  auto prepared = e->prepare();
  if (!prepared) return std::unexpected(RouteError::bad_request(prepared.error()));
  return std::move(*prepared);
}

boost::asio::awaitable<http::Response> simulate_review(const Route&, AppState& state, http::Request& request,
                                                       http::Socket*) {
  auto prepared = read_experiment(request);
  if (!prepared) co_return error_response(prepared.error());
  auto confirmed = co_await jobs::check_gate(state, std::nullopt);
  if (!confirmed) co_return error_response(confirmed.error());
  // No provider at all is refused like a different one; the empty case is tested first because the
  // second test reads the value.
  if (!*confirmed || **confirmed != prepared->provider)
    co_return error_response(RouteError::forbidden(NOT_CONFIRMED));

  // Holds its own copy of the experiment, as `prepared` is read again for the answer. The context
  // comes in const, so a copy of it carries the chosen provider kind.
  auto work = [e = *prepared](const jobs::MineContext& ctx) {
    jobs::MineContext asked = ctx;
    asked.provider_kind = std::string(core_miner::provider::json_name(e.provider));
    return sim::run(asked, e);
  };
  // The runner's bound is a little past the simulation's own limit, which
  // answers first in the ordinary case.
  jobs::JobOptions opts{.lock = Lock::none,
                     .bound = sim::kSimulationLimit + std::chrono::seconds(5),
                     .client = request.client.get()};
  auto results = co_await jobs::run(state.shared(), std::move(opts), std::move(work));
  if (!results) {
    using Kind = jobs::JobError::Kind;
    // Past the limit (or with the calls abandoned) there is no comparison.
    if (results.error().kind == Kind::failed || results.error().kind == Kind::timed_out)
      co_return error_response(RouteError::internal(sim::msg::kTimedOut));
    co_return error_response(results.error().error);
  }
  // Both sides must have succeeded; when both failed, the answer carries the error of `before`.
  if (!results->before) co_return error_response(RouteError::internal(results->before.error()));
  if (!results->after) co_return error_response(RouteError::internal(results->after.error()));
  const Answer answer = sim::to_json(sim::SimulationOutcome{prepared->provider, *results->before, *results->after});
  co_return http::json_response(200, answer);
}

}  // namespace quillmere_engine::routes::review
