#include "routes/frame.hpp"

#include <optional>

#include <fmt/format.h>

#include "core_store/db/store.hpp"
#include "runtime.hpp"
#include "workshop.hpp"

namespace quillmere_engine::routes {

namespace asio = boost::asio;

namespace {

// Step 5 without the pool: open the store when the row says, run the body,
// build the answer. The store closes before the answer leaves.
http::Response answer(const Route& row, AppState& state, const http::Request& request, frame::Work& work) {
  std::optional<core_store::Store> store;
  if (row.store) {
    auto opened = core_store::Store::open(state.db_path);
    if (!opened) return error_response(opened.error());
    store.emplace(std::move(*opened));
  }
  Call call{state, request, store ? &*store : nullptr};
  RouteResult<Reply> result = work(call);
  if (!result) return error_response(result.error());
  if (auto* kept = std::get_if<http::Response>(&*result)) return std::move(*kept);
  return http::json_response(200, std::get<Answer>(*result));
}

}  // namespace

http::Response not_built(std::string_view path) {
  return http::json_error(501, fmt::format("该功能尚未接入本引擎：{}", path));
}

asio::awaitable<http::Response> run(const Route& row, AppState& state, http::Request& request,
                                    http::Socket* client) {
  if (row.read_key && !workshop::has_read_key(request)) co_return http::json_error(403, READ_KEY_REFUSED);
  if (!row.handler) co_return not_built(request.path);
  http::Response response = co_await row.handler(row, state, request, client);
  co_return response;
}

namespace frame {

asio::awaitable<http::Response> apply(const Route& row, AppState& state, const http::Request& request, Work work) {
  AsyncSemaphore::Permit permit;
  if (AsyncSemaphore* lock = state.semaphore(row.lock)) {
    AsyncSemaphore::Permit taken = co_await lock->acquire();
    permit = std::move(taken);
  }
  if (!row.pool) co_return answer(row, state, request, work);
  // The coroutine frame outlives the job, so the job may hold references.
  auto job = [&row, &state, &request, &work] { return answer(row, state, request, work); };
  http::Response response = co_await run_blocking(state.blocking(), std::move(job));
  co_return response;
}

}  // namespace frame

}  // namespace quillmere_engine::routes
