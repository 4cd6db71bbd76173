/*
 * Runs one organise request as a job. The body gives a provider name and a window; the name goes
 * to the job runner as its gate, and the job reads the kind back from the context it is handed.
 * The coroutine then waits for the result and turns it into a response.
 */
#include "routes/organize.hpp"

#include "core_miner/organize/organize.hpp"
#include "jobs/runner.hpp"
#include "routes/body.hpp"

namespace quillmere_engine::routes::organize {

namespace org = core_miner::organize;
using core_miner::provider::ProviderKind;

// value_or swaps in a whole default record, so when one field fails the read, the other is dropped
// with it.
OrganizeTasksBody read_organize_body(const http::Request& request) {
  return body::read_record<OrganizeTasksBody>(request.body).value_or(OrganizeTasksBody{});
}

boost::asio::awaitable<http::Response> organize_tasks(const Route&, AppState& state, http::Request& request,
                                                      http::Socket* client) {
  const OrganizeTasksBody body = read_organize_body(request);
  auto job = [window = body.window_days](const jobs::MineContext& ctx) {
    // The gate passed a named kind; it travels as its JSON name.
    const ProviderKind kind =
        core_miner::provider::from_json_name(ctx.provider_kind).value_or(ProviderKind::OfflineHeuristic);
    return org::organize_semantic_task_cards(ctx, kind, window);
  };
  // Lives in the coroutine frame because opts.client points into it, and must outlast the co_await
  // below. Without a client the pointer is null.
  std::optional<jobs::ClientWatch> watch;
  if (client) watch.emplace(*client);
  jobs::JobOptions opts{.gate = std::optional<std::string>(body.provider), .lock = Lock::work,
                     .client = watch ? &*watch : nullptr};
  auto meta = co_await jobs::run(state.shared(), std::move(opts), std::move(job));
  if (!meta) co_return error_response(meta.error().error);
  co_return http::json_response(200, org::to_json(*meta));
}

}  // namespace quillmere_engine::routes::organize
