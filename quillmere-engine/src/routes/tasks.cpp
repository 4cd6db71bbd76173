/*
 * Serves the task list, the board and the report of one task, and stores a user's settings for a
 * task. The list and the board go through `call.state.views` with a key and a builder that opens
 * its own store, while the report and the settings write use the call's store. Whatever changes
 * the list's rows has to be part of its key, or two different queries would share one view.
 */
#include "routes/tasks.hpp"

#include <algorithm>

#include "core_model/try.hpp"
#include "core_store/db/store.hpp"
#include "core_store/tasks/ai_cards.hpp"
#include "core_store/tasks/board.hpp"
#include "core_store/tasks/groups.hpp"
#include "core_store/tasks/report.hpp"
#include "routes/body.hpp"
#include "routes/query.hpp"

namespace quillmere_engine::routes::tasks {

using core_store::Store;
using http::Json;

namespace {

// The body as sent: the four settings are optional, not defaulted, so the
// array form holds all five.
struct BoardTaskWire {
  std::string task_id;
  std::optional<std::string> stage, posture, energy, ack_sig;
};

constexpr auto record_table(core_model::fields::Tag<BoardTaskWire>) {
  namespace f = core_model::fields;
  using R = BoardTaskWire;
  return f::table("BoardTaskBody", false, f::field("task_id", &R::task_id),
                  f::field("stage", &R::stage, f::Presence::Optional),
                  f::field("posture", &R::posture, f::Presence::Optional),
                  f::field("energy", &R::energy, f::Presence::Optional),
                  f::field("ack_sig", &R::ack_sig, f::Presence::Optional));
}

// The key of a cached view: its route and query as one JSON text.
std::string cache_key(const Json& parts) { return parts.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A store refusal of the request is the user's to fix; anything else is ours.
RouteError store_refusal(const core_store::StoreError& e) {
  if (e.kind() == core_store::StoreError::Kind::Invalid) return RouteError::bad_request(e.message());
  return RouteError(e);
}

}  // namespace

RouteResult<ListQuery> read_list_query(const http::Request& request) {
  const auto& q = request.query;
  ListQuery out;
  out.role = query::text(q, "role");
  QM_ASSIGN_OR_RETURN(out.window_days, query::window_days(q));
  QM_ASSIGN_OR_RETURN(const uint64_t limit, query::unsigned_number(q, "limit", DEFAULT_LIST_LIMIT));
  // A limit above the maximum is lowered, not refused. As this happens before the cache key is
  // made, all oversized limits of an otherwise equal query share one view.
  out.limit = std::min(limit, MAX_LIST_LIMIT);
  // The mode is not checked here; `build_list` treats a name it does not know as the folder list.
  if (const std::string* mode = query::find(q, "mode")) out.mode = *mode;
  return out;
}

RouteResult<ReportQuery> read_report_query(const http::Request& request) {
  const std::string* id = query::find(request.query, "id");
  if (!id) return std::unexpected(RouteError::bad_request(MISSING_TASK_ID));
  ReportQuery out;
  out.id = *id;
  QM_ASSIGN_OR_RETURN(out.window_days, query::window_days(request.query));
  return out;
}

// Only the shape of the body is checked here. Whether the values are acceptable is left to
// `set_task_settings`, whose Invalid refusal `board_task` turns into a 400.
RouteResult<BoardTaskBody> read_board_task_body(const http::Request& request) {
  auto v = body::read_record<BoardTaskWire>(request.body);
  if (!v) return std::unexpected(RouteError::bad_request(body::INVALID_JSON));
  BoardTaskBody out;
  out.task_id = std::move(v->task_id);
  out.update.stage = std::move(v->stage);
  out.update.posture = std::move(v->posture);
  out.update.energy = std::move(v->energy);
  out.update.ack_sig = std::move(v->ack_sig);
  return out;
}

namespace {

RouteResult<Answer> build_list(Store& store, const ListQuery& q) {
  // Read before the rows because "auto" depends on the count, and because the answer reports the
  // AI cards' count, time and provider in either mode.
  QM_ASSIGN_OR_RETURN(const auto meta, store.ai_task_cards_meta());
  // Exact, case-sensitive modes: "auto" lists the AI cards only once some exist.
  const bool ai = q.mode == "ai" || (q.mode == "auto" && meta.count > 0);
  const std::optional<std::string_view> role = q.role ? std::optional<std::string_view>(*q.role) : std::nullopt;
  auto rows = ai ? store.list_ai_task_groups_windowed(role, q.window_days, q.limit)
                 : store.list_task_groups_windowed(role, q.window_days, q.limit);
  if (!rows) return std::unexpected(RouteError(rows.error()));
  Json list = Json::array();
  for (const auto& r : *rows) list.push_back(Json(core_store::tasks::to_json(r)));
  Json doc = Json::object();
  doc["window_days"] = q.window_days;
  // Names the list that was used, not the mode requested: "auto" with a count of 0 answers
  // "folder", with a count of 3 "ai". "AI" in capitals also answers "folder".
  doc["mode"] = ai ? "ai" : "folder";
  doc["tasks"] = std::move(list);
  doc["ai_cards_count"] = meta.count;
  doc["ai_cards_updated_at_ms"] = meta.updated_at_ms;
  doc["ai_cards_provider"] = meta.provider;
  return doc;
}

}  // namespace

RouteResult<http::Response> list_tasks(Call& call, const ListQuery& q) {
  // Becomes a JSON array: no role, 7 days, limit 20 and mode "auto" give
  // ["/api/tasks",null,7,20,"auto"]. A missing role is null and so stays distinct from an empty
  // one, and JSON quoting keeps a role containing commas or quotes from running into the next
  // part. A new query field that affects the rows must be added here.
  const Json key = {"/api/tasks", q.role ? Json(*q.role) : Json(nullptr), q.window_days, q.limit, q.mode};
  return call.state.views.get_or_build(call.state.db_path, cache_key(key), [&]() -> RouteResult<Answer> {
    // The store is opened inside the builder, so a request answered without running it opens none
    // here.
    QM_ASSIGN_OR_RETURN(auto store, Store::open(call.state.db_path));
    return build_list(store, q);
  });
}

RouteResult<http::Response> board(Call& call) {
  // The board takes no query, so a fixed key is enough; it cannot equal a list key, since those
  // start with "[".
  return call.state.views.get_or_build(call.state.db_path, "/api/board", [&]() -> RouteResult<Answer> {
    QM_ASSIGN_OR_RETURN(auto store, Store::open(call.state.db_path));
    QM_ASSIGN_OR_RETURN(const auto b, store.task_board());
    return core_store::tasks::to_json(b);
  });
}

RouteResult<Answer> task_report(Call& call, const ReportQuery& q) {
  QM_ASSIGN_OR_RETURN(const auto report, call.store().task_report(q.id, q.window_days));
  // An empty result is not a store error: the lookup worked but gave no report for this id and
  // window, hence 404, while a failed lookup has already returned above.
  if (!report) return std::unexpected(RouteError::not_found(TASK_NOT_IN_WINDOW));
  return core_store::tasks::to_json(*report);
}

RouteResult<Answer> board_task(Call& call, const BoardTaskBody& b) {
  auto stored = call.store().set_task_settings(b.task_id, b.update);
  // Goes through `store_refusal` and not QM_ASSIGN_OR_RETURN, so that a value the store rejects is
  // told apart from a failure of the store.
  if (!stored) return std::unexpected(store_refusal(stored.error()));
  // The answer is built from what the store returned, not from the request, so the client sees the
  // settings as the store reports them.
  return core_store::tasks::to_json(*stored);
}

}  // namespace quillmere_engine::routes::tasks
