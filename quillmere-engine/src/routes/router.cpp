#include "routes/router.hpp"

#include <exception>

#include "http/access.hpp"
#include "routes/assets.hpp"
#include "routes/coach.hpp"
#include "routes/deployment.hpp"
#include "routes/farm/farm.hpp"
#include "routes/farm/home.hpp"
#include "routes/farm/judge.hpp"
#include "routes/ingest.hpp"
#include "routes/live/coach_route.hpp"
#include "routes/live/scene.hpp"
#include "routes/live/sessions.hpp"
#include "routes/live/workshop_routes.hpp"
#include "routes/memory/dream.hpp"
#include "routes/memory/memory.hpp"
#include "routes/memory/playbooks.hpp"
#include "routes/organize.hpp"
#include "routes/providers.hpp"
#include "routes/review/cases.hpp"
#include "routes/review/run_route.hpp"
#include "routes/review/simulate.hpp"
#include "routes/review/views.hpp"
#include "routes/sessions.hpp"
#include "routes/settings.hpp"
#include "routes/tasks.hpp"
#include "runtime.hpp"

namespace quillmere_engine::routes {

namespace asio = boost::asio;
using frame::serve;
using http::Request;
using http::Response;

namespace {

// The complete API: exact, case-sensitive paths; the query takes no part.
// A row without a handler has not landed yet and answers 501; its columns
// are already those the body will run under. Every row that opens the store
// or reads files runs on the pool. Rows marked "own store" open it in their
// body because their open failure is not a 500; "kept view" rows open it only
// when their kept answer is not current (view_cache.hpp).
constexpr Route GET_ROUTES[] = {
    {.path = "/api/health", .handler = &serve<&health>},
    {.path = "/api/farm", .handler = &serve<&farm::farm_board>, .pool = true},  // kept view
    {.path = "/api/home", .handler = &serve<&farm::home>, .pool = true},  // kept view
    {.path = "/api/task",
     .handler = &serve<&tasks::read_report_query, &tasks::task_report>,
     .pool = true,
     .store = true},
    {.path = "/api/today", .handler = &serve<&farm::read_today_window, &farm::today>, .pool = true},  // kept view
    {.path = "/api/board", .handler = &serve<&tasks::board>, .pool = true},  // kept view
    {.path = "/api/tasks", .handler = &serve<&tasks::read_list_query, &tasks::list_tasks>, .pool = true},  // kept view
    {.path = "/api/mere", .handler = &serve<&live::mere_scene>, .pool = true},
    {.path = "/api/session",
     .handler = &serve<&sessions::read_session_page, &sessions::session>,
     .pool = true,
     .store = true},
    {.path = "/api/settings", .handler = &serve<&settings::get_settings>, .pool = true, .store = true},
    {.path = "/api/overview", .handler = &serve<&farm::overview>, .pool = true},  // kept view
    {.path = "/api/workshop",  // the acceptance lookup opens its own
     .handler = &serve<&live::workshop_today>,
     .pool = true,
     .read_key = true},
    {.path = "/api/providers", .handler = &serve<&providers::list_providers>, .pool = true},
    {.path = "/api/event/raw",
     .handler = &serve<&sessions::read_event_ref, &sessions::raw_event>,
     .pool = true,
     .store = true},
    {.path = "/api/playbooks",
     .handler = &serve<&memory::read_playbook_collections, &memory::playbooks>,
     .pool = true,
     .store = true},
    // Own store: its failures are the memory routes' own answers.
    {.path = "/api/memory/dream", .handler = &serve<&memory::read_dream_query, &memory::dream_state>, .pool = true},
    {.path = "/api/today/review",
     .handler = &serve<&farm::read_review_query, &farm::today_review>,
     .pool = true,
     .store = true},
    {.path = "/api/review/daily", .handler = &serve<&review::daily>, .pool = true},  // kept view
    {.path = "/api/session/strip",
     .handler = &serve<&sessions::read_session_ref, &sessions::session_strip>,
     .pool = true,
     .store = true},
    {.path = "/api/session/zivid",
     .handler = &serve<&sessions::read_session_ref, &sessions::session_zivid>,
     .pool = true,
     .store = true},
    {.path = "/api/live/messages",
     .handler = &serve<&live::read_messages_query, &live::messages>,
     .pool = true,
     .read_key = true},
    {.path = "/api/live/sessions", .handler = &serve<&live::sessions>},
    {.path = "/api/memory/overview",
     .handler = &serve<&memory::read_overview_query, &memory::memory_overview>,
     .pool = true,
     .store = true},
    {.path = "/api/fieldguide/atlas", .handler = &serve<&review::atlas>, .pool = true},  // kept view
};

constexpr Route POST_ROUTES[] = {
    {.path = "/api/ingest", .handler = &serve<&ingest::ingest>, .lock = Lock::work, .pool = true},
    {.path = "/api/recall",
     .handler = &serve<&memory::read_recall_body, &memory::recall>,
     .record = "RecallBody",
     .pool = true,
     .store = true},
    {.path = "/api/redact", .handler = &serve<&memory::read_redact_body, &memory::redact>, .record = "RedactBody"},
    // The handler takes the catch-up lock itself, only around the cache; the
    // brief is made by the job runner without a lock.
    {.path = "/api/catchup", .handler = &ingest::catchup, .record = "CatchupBody", .lock = Lock::catchup, .pool = true},
    {.path = "/api/settings",
     .handler = &serve<&settings::read_settings_update, &settings::save_settings>,
     .record = "SettingsBody",
     .lock = Lock::work,
     .pool = true,
     .store = true},
    {.path = "/api/live/ack", .handler = &serve<&live::read_ack, &live::ack>, .record = "AckBody"},
    {.path = "/api/board/task",
     .handler = &serve<&tasks::read_board_task_body, &tasks::board_task>,
     .record = "BoardTaskBody",
     .lock = Lock::work,
     .pool = true,
     .store = true},
    // The handler runs the judge without a lock and takes the work lock
    // itself for the save.
    {.path = "/api/farm/judge", .handler = &farm::judge, .record = "FarmJudgeBody", .lock = Lock::work, .pool = true},
    {.path = "/api/live/event", .handler = &serve<&live::read_event, &live::event>, .record = "LiveHookEventInput"},
    // The coach drafts through the job runner without a lock and takes the
    // work lock itself for the cue's insert.
    {.path = "/api/live/coach",
     .handler = &live::draft_whip_cue,
     .record = "LiveCoachBody",
     .lock = Lock::work,
     .pool = true},
    // The review run takes the work lock itself, after its own checks.
    {.path = "/api/review/run",
     .handler = &review::run_review,
     .record = "ReviewRunBody",
     .lock = Lock::work,
     .pool = true},
    {.path = "/api/wiki/export", .handler = &serve<&memory::export_wiki>, .pool = true, .store = true},
    {.path = "/api/farm/arrange",
     .handler = &serve<&farm::read_selection, &farm::arrange>,
     .record = "Selection",
     .lock = Lock::work,
     .pool = true,
     .store = true},
    // The consolidation runs through the job runner and opens its own store.
    {.path = "/api/memory/dream", .handler = &memory::dream_consolidate, .record = "Request", .pool = true},
    // The deploy planner opens the store itself when it needs the overview.
    {.path = "/api/deploy/apply",
     .handler = &serve<&deployment::read_deploy_body, &deployment::apply>,
     .record = "DeployBody",
     .lock = Lock::work,
     .pool = true},
    {.path = "/api/live/suggest",  // the candidates open their own
     .handler = &live::suggest,
     .record = "Input",
     .pool = true},
    {.path = "/api/deploy/revert",
     .handler = &serve<&deployment::read_deploy_body, &deployment::revert>,
     .record = "DeployBody",
     .lock = Lock::work,
     .pool = true},
    {.path = "/api/providers/test",
     .handler = &serve<&providers::read_test_body, &providers::test_provider>,
     .record = "ProviderTestBody",
     .pool = true},
    // Gate, work lock and the organiser through the job runner.
    {.path = "/api/tasks/organize",
     .handler = &organize::organize_tasks,
     .record = "OrganizeTasksBody",
     .lock = Lock::work,
     .pool = true},
    {.path = "/api/playbooks/save",
     .handler = &serve<&memory::read_save_playbook_body, &memory::save_playbook>,
     .record = "SavePlaybookBody",
     .lock = Lock::work,
     .pool = true,
     .store = true},
    {.path = "/api/skills/package", .handler = &coach::package_skill, .record = "PackageSkillBody", .pool = true},
    {.path = "/api/skills/install",
     .handler = &serve<&deployment::read_install_skill_body, &deployment::install_skill>,
     .record = "InstallSkillBody",
     .lock = Lock::work,
     .pool = true},
    {.path = "/api/deploy/preview",
     .handler = &serve<&deployment::read_deploy_body, &deployment::preview>,
     .record = "DeployBody",
     .pool = true},
    // Own store: its open failure is answered 400.
    {.path = "/api/session/verdict",
     .handler = &serve<&farm::read_verdict_body, &farm::session_verdict>,
     .record = "SessionVerdictBody",
     .lock = Lock::work,
     .pool = true},
    // Own store: its open failure is answered 400.
    {.path = "/api/playbooks/scope",
     .handler = &serve<&memory::read_scope_body, &memory::scope_playbook>,
     .record = "Body",
     .lock = Lock::work,
     .pool = true},
    {.path = "/api/review/settings",
     .handler = &serve<&review::read_schedule_body, &review::save_review_schedule>,
     .record = "ReviewSchedule",
     .lock = Lock::work,
     .pool = true,
     .store = true},
    // Through the job runner, no lock.
    {.path = "/api/review/simulate", .handler = &review::simulate_review, .record = "Experiment", .pool = true},
    {.path = "/api/providers/status",
     .handler = &serve<&providers::read_status_body, &providers::check_provider_status>,
     .record = "ProviderTestBody",
     .pool = true},
    // Own store: its open failure is answered 400.
    {.path = "/api/playbooks/review",
     .handler = &serve<&memory::read_review_body, &memory::review_playbook>,
     .record = "ReviewBody",
     .lock = Lock::work,
     .pool = true},
    {.path = "/api/memory/dream/auto",
     .handler = &serve<&memory::read_dream_request, &memory::dream_auto>,
     .record = "Request",
     .pool = true},
    {.path = "/api/providers/redetect",
     .handler = &serve<&providers::read_redetect_consent, &providers::redetect_providers>,
     .pool = true},
    {.path = "/api/memory/dream/export",
     .handler = &serve<&memory::read_dream_request, &memory::dream_export>,
     .record = "Request",
     .pool = true},
    {.path = "/api/live/event/workbuddy",
     .handler = &serve<&live::read_event, &live::event>,
     .record = "LiveHookEventInput"},
};

// In the order `match_case_route` tries them; the body reads the id from
// the path.
constexpr Route CASE_ROUTES[] = {
    {.path = "/api/review/cases/{id}/reveal",
     .handler = &serve<&review::read_case_id, &review::reveal_case>,
     .lock = Lock::work,
     .pool = true,
     .store = true},
    {.path = "/api/review/cases/{id}/decision",
     .handler = &serve<&review::read_decision_body, &review::decide_case>,
     .record = "ReviewDecisionBody",
     .lock = Lock::work,
     .pool = true,
     .store = true},
};

// No I/O thread waits on SQLite: a row that opens the store is a pool row.
constexpr bool store_rows_on_pool(std::span<const Route> rows) {
  for (const auto& r : rows)
    if (r.store && !r.pool) return false;
  return true;
}
static_assert(store_rows_on_pool(GET_ROUTES) && store_rows_on_pool(POST_ROUTES) && store_rows_on_pool(CASE_ROUTES));

const Route* find_route(std::span<const Route> table, std::string_view path) {
  for (const auto& r : table)
    if (r.path == path) return &r;
  return nullptr;
}

// The asset router of the embedded web UI answers every other GET path; it
// may read the override folder and the disk-only pictures, so on the pool.
asio::awaitable<Response> serve_asset(AppState& state, std::string_view path) {
  auto job = [&state, path] { return assets::serve_asset(state, path); };
  Response response = co_await run_blocking(state.blocking(), std::move(job));
  co_return response;
}

}  // namespace

std::span<const Route> get_routes() { return GET_ROUTES; }
std::span<const Route> post_routes() { return POST_ROUTES; }
std::span<const Route> case_routes() { return CASE_ROUTES; }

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

asio::awaitable<Response> dispatch(Request request, std::shared_ptr<AppState> state, uint16_t port,
                                   http::Socket* client) {
  if (!http::is_local_request(request, port)) co_return http::json_error(403, LOOPBACK_ONLY);
  // No handler is reachable without the access token either.
  if (http::needs_token(request) && !http::has_valid_token(request, state->access_token))
    co_return http::token_refusal();

  try {
    const Route* row = nullptr;
    if (request.method == "GET") {
      row = find_route(GET_ROUTES, request.path);
      if (!row) {
        Response asset = co_await serve_asset(*state, request.path);
        co_return asset;
      }
    } else if (request.method == "POST") {
      row = find_route(POST_ROUTES, request.path);
      if (!row) {
        if (auto match = match_case_route(request.path))
          row = &CASE_ROUTES[match->route == CaseRoute::reveal ? 0 : 1];
      }
    }
    if (!row) co_return http::json_error(404, NOT_FOUND);
    Response response = co_await run(*row, *state, request, client);
    co_return response;
  } catch (const std::exception& e) {
    co_return http::json_error(500, e.what());
  }
}

}  // namespace quillmere_engine::routes
