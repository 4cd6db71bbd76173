#include "routes/router.hpp"

#include <exception>
#include <span>

#include <fmt/format.h>

#include "http/access.hpp"
#include "ingest_jobs.hpp"
#include "routes/live_routes.hpp"
#include "routes/providers.hpp"
#include "routes/read_handlers.hpp"
#include "routes/assets.hpp"
#include "workshop.hpp"

namespace quillmere_engine::routes {

namespace asio = boost::asio;
using http::Json;
using http::Request;
using http::Response;

namespace {

using Handler = asio::awaitable<Response> (*)(std::shared_ptr<AppState>&, Request&);

struct Route {
  std::string_view path;
  Handler handler;
  bool needs_read_key = false;  // the workshop routes that expose live messages
};

// GET /api/health: whether the engine is up. No store, no lock.
asio::awaitable<Response> health(std::shared_ptr<AppState>&, Request&) {
  Json doc = Json::object();
  doc["ok"] = true;
  doc["review_policy"] = std::string(REVIEW_POLICY);
  doc["service"] = std::string(SERVICE_ID);
  co_return http::json_response(200, doc);
}

// POST /api/ingest: one incremental ingest run under the job permit.
asio::awaitable<Response> ingest(std::shared_ptr<AppState>& state, Request&) {
  auto permit = co_await state->job_permit.acquire();
  auto job = [db = state->db_path] { return ingest_jobs::ingest_on_request(db); };
  EngineResult<http::OrderedJson> result;
  std::string failure;
  try {
    result = co_await run_blocking(state->blocking(), std::move(job));
  } catch (const std::exception& e) {
    failure = fmt::format("ingest job failed: {}", e.what());
  }
  if (!failure.empty()) co_return http::json_error(500, failure);
  if (!result) co_return http::json_error(500, result.error().message());
  co_return http::json_response(200, *result);
}

// A route whose subsystem is not part of this engine yet; its row names
// NOT_BUILT and answers 501 with its path until its handler lands.
constexpr Handler NOT_BUILT = nullptr;

Response not_built(std::string_view path) {
  return http::json_error(501, fmt::format("该功能尚未接入本引擎：{}", path));
}

// The complete API. Exact, case-sensitive paths; the query takes no part.
constexpr Route GET_ROUTES[] = {
    {"/api/health", &health},
    {"/api/farm", NOT_BUILT},
    {"/api/home", NOT_BUILT},
    {"/api/task", NOT_BUILT},
    {"/api/today", NOT_BUILT},
    {"/api/board", NOT_BUILT},
    {"/api/tasks", NOT_BUILT},
    {"/api/mere", &handlers::mere_scene},
    {"/api/session", &handlers::session},
    {"/api/settings", &handlers::get_settings},
    {"/api/overview", NOT_BUILT},
    {"/api/workshop", NOT_BUILT, true},
    {"/api/providers", &providers::list_providers},
    {"/api/event/raw", &handlers::raw_event},
    {"/api/playbooks", &handlers::playbooks},
    {"/api/memory/dream", NOT_BUILT},
    {"/api/today/review", NOT_BUILT},
    {"/api/review/daily", NOT_BUILT},
    {"/api/session/strip", &handlers::session_strip},
    {"/api/session/zivid", &handlers::session_zivid},
    {"/api/live/messages", NOT_BUILT, true},
    {"/api/live/sessions", &live_routes::sessions},
    {"/api/memory/overview", &handlers::memory_overview},
    {"/api/fieldguide/atlas", NOT_BUILT},
};

constexpr Route POST_ROUTES[] = {
    {"/api/ingest", &ingest},
    {"/api/recall", &handlers::recall},
    {"/api/redact", &handlers::redact},
    {"/api/catchup", NOT_BUILT},
    {"/api/settings", &handlers::save_settings},
    {"/api/live/ack", &live_routes::ack},
    {"/api/board/task", NOT_BUILT},
    {"/api/farm/judge", NOT_BUILT},
    {"/api/live/event", &live_routes::event},
    {"/api/live/coach", NOT_BUILT},
    {"/api/review/run", NOT_BUILT},
    {"/api/wiki/export", &handlers::export_wiki},
    {"/api/farm/arrange", NOT_BUILT},
    {"/api/memory/dream", NOT_BUILT},
    {"/api/deploy/apply", NOT_BUILT},
    {"/api/live/suggest", NOT_BUILT},
    {"/api/deploy/revert", NOT_BUILT},
    {"/api/providers/test", &providers::test_provider},
    {"/api/tasks/organize", NOT_BUILT},
    {"/api/playbooks/save", NOT_BUILT},
    {"/api/skills/package", NOT_BUILT},
    {"/api/skills/install", NOT_BUILT},
    {"/api/deploy/preview", NOT_BUILT},
    {"/api/session/verdict", NOT_BUILT},
    {"/api/playbooks/scope", NOT_BUILT},
    {"/api/review/settings", NOT_BUILT},
    {"/api/review/simulate", NOT_BUILT},
    {"/api/providers/status", &providers::check_provider_status},
    {"/api/playbooks/review", NOT_BUILT},
    {"/api/memory/dream/auto", NOT_BUILT},
    {"/api/providers/redetect", &providers::redetect_providers},
    {"/api/memory/dream/export", NOT_BUILT},
    {"/api/live/event/workbuddy", &live_routes::event},
};

const Route* find_route(std::span<const Route> table, std::string_view path) {
  for (const auto& r : table)
    if (r.path == path) return &r;
  return nullptr;
}

// The asset router of the embedded web UI answers every other GET path.
asio::awaitable<Response> serve_asset(std::shared_ptr<AppState>& state, std::string_view path) {
  co_return assets::serve_asset(*state, path);
}

asio::awaitable<Response> run(const Route& route, std::shared_ptr<AppState>& state, Request& request) {
  if (route.needs_read_key && !workshop::has_read_key(request)) co_return http::json_error(403, READ_KEY_REFUSED);
  if (route.handler == NOT_BUILT) co_return not_built(route.path);
  co_return co_await route.handler(state, request);
}

}  // namespace

std::optional<CaseMatch> match_case_route(std::string_view path) {
  constexpr std::string_view prefix = "/api/review/cases/";
  constexpr std::string_view reveal = "/reveal";
  constexpr std::string_view decision = "/decision";
  if (!path.starts_with(prefix)) return std::nullopt;
  auto id_between = [&](std::string_view suffix) {
    return http::percent_decode(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
  };
  if (path.size() >= 25 && path.ends_with(reveal)) return CaseMatch{CaseRoute::reveal, id_between(reveal)};
  if (path.size() >= 27 && path.ends_with(decision)) return CaseMatch{CaseRoute::decision, id_between(decision)};
  return std::nullopt;
}

asio::awaitable<Response> dispatch(Request request, std::shared_ptr<AppState> state, uint16_t port) {
  if (!http::is_local_request(request, port)) co_return http::json_error(403, LOOPBACK_ONLY);
  // No handler is reachable without the access token either.
  if (http::needs_token(request) && !http::has_valid_token(request, state->access_token))
    co_return http::token_refusal();

  try {
    if (request.method == "GET") {
      if (const Route* r = find_route(GET_ROUTES, request.path)) co_return co_await run(*r, state, request);
      co_return co_await serve_asset(state, request.path);
    }
    if (request.method == "POST") {
      if (const Route* r = find_route(POST_ROUTES, request.path)) co_return co_await run(*r, state, request);
      if (auto match = match_case_route(request.path)) {
        // Wiring point: the review-case reveal and decision handlers take
        // `match->id`; until they exist both answer as not built.
        co_return not_built(request.path);
      }
      co_return http::json_error(404, NOT_FOUND);
    }
    co_return http::json_error(404, NOT_FOUND);
  } catch (const std::exception& e) {
    co_return http::json_error(500, e.what());
  }
}

}  // namespace quillmere_engine::routes
