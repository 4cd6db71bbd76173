/*
 * Answers a skill package request in three steps, each of which can end it early: the body becomes
 * a record, the provider gate turns the provider's name into a kind, and a job builds the package.
 * The handler is a coroutine that waits twice, at the gate and at the job.
 */
#include "routes/coach.hpp"

#include "core_miner/coach/skill.hpp"
#include "jobs/runner.hpp"
#include "routes/body.hpp"
#include "routes/error.hpp"

namespace quillmere_engine::routes::coach {

namespace {

struct PackageSkillBody {
  std::string task_id;
  std::vector<std::string> card_ids;
  // The initial values here are what a body gets for members it leaves out: {"task_id": "t"} reads
  // as no cards, 30 days and "offline".
  int64_t window_days = 30;
  std::string provider = "offline";
};

// Found by argument-dependent lookup, so it lives beside the record.
constexpr auto record_table(core_model::fields::Tag<PackageSkillBody>) {
  namespace f = core_model::fields;
  using R = PackageSkillBody;
  constexpr auto kDefault = f::Presence::Default;
  return f::table("PackageSkillBody", false, f::field("task_id", &R::task_id),
                  f::field("card_ids", &R::card_ids, kDefault), f::field("window_days", &R::window_days, kDefault),
                  f::field("provider", &R::provider, kDefault));
}

}  // namespace

boost::asio::awaitable<http::Response> package_skill(const Route&, AppState& state, http::Request& request, http::Socket*) {
  auto body = body::read_record<PackageSkillBody>(request.body);
  if (!body) co_return error_response(RouteError::bad_request(body::INVALID_JSON));
  auto gate = co_await jobs::check_gate(state, body->provider);
  if (!gate) co_return error_response(gate.error());
  // The job owns its inputs. The record is moved into the closure, so `body` must not be read
  // after this line.
  auto work = [b = std::move(*body), kind = *gate](const jobs::MineContext& ctx) {
    return core_miner::coach::generate_skill_package(ctx, b.task_id, b.card_ids, b.window_days, kind);
  };
  auto package = co_await jobs::run(state.shared_from_this(),
                                    jobs::JobOptions{.lock = Lock::none, .client = request.client.get()}, std::move(work));
  if (!package) co_return error_response(package.error().error);
  co_return http::json_response(200, core_store::tasks::skill::to_json(*package));
}

}  // namespace quillmere_engine::routes::coach
