/*
 * Answers the home page's reads by asking the store for one view and turning it into JSON. The
 * atlas, the today view and the overview go through the view cache, each under its own key and
 * with a builder that opens a store. The contrast review is not cached: it uses the frame's store
 * and picks one of three sources from the query.
 */
#include "routes/farm/home.hpp"

#include "core_model/try.hpp"
#include "core_store/analytics/strip.hpp"
#include "core_store/db/counters.hpp"
#include "core_store/db/store.hpp"
#include "core_store/home/atlas.hpp"
#include "core_store/home/today.hpp"
#include "core_store/tasks/report.hpp"
#include "routes/memory/memory.hpp"
#include "routes/query.hpp"

namespace quillmere_engine::routes::farm {

using http::Json;

RouteResult<int64_t> read_today_window(const http::Request& request) { return query::window_days(request.query); }

RouteResult<ReviewQuery> read_review_query(const http::Request& request) {
  const auto& q = request.query;
  ReviewQuery out;
  out.bad = query::text(q, "bad");
  out.good = query::text(q, "good");
  out.task_id = query::text(q, "task_id");
  // "window_days" decides whenever it is there; the value is not clamped.
  const std::string_view key = query::find(q, "window_days") ? "window_days" : "days";
  // With window_days=3 and days=9 the result is 3, with days=9 alone it is 9, and with neither it
  // is 7. A number that does not read ends the reader with its error.
  QM_ASSIGN_OR_RETURN(out.days, query::signed_number(q, key, DEFAULT_REVIEW_DAYS));
  return out;
}

RouteResult<http::Response> home(Call& call) {
  return call.state.views.get_or_build(call.state.db_path, "/api/home", [&]() -> RouteResult<Answer> {
    const auto wiki = memory::wiki_location(call.state.db_path);
    QM_ASSIGN_OR_RETURN(auto store, core_store::Store::open(call.state.db_path));
    // When the wiki's location is not known, the atlas is still built, with an empty path in its
    // place.
    QM_ASSIGN_OR_RETURN(const auto atlas, store.home_atlas(wiki.value_or(std::filesystem::path())));
    return core_store::home::taxonomy::to_json(atlas);
  });
}

RouteResult<http::Response> today(Call& call, const int64_t& window_days) {
  // The window is part of the key, so the views for 7 and 30 days are kept apart. Without it one
  // window could be answered with the other's view.
  const std::string key = "/api/today?window=" + std::to_string(window_days);
  return call.state.views.get_or_build(call.state.db_path, key, [&]() -> RouteResult<Answer> {
    QM_ASSIGN_OR_RETURN(auto store, core_store::Store::open(call.state.db_path));
    QM_ASSIGN_OR_RETURN(const auto summary, store.today_summary(window_days));
    return core_store::home::today::to_json(summary);
  });
}

RouteResult<Answer> today_review(Call& call, const ReviewQuery& q) {
  core_store::Store& store = call.store();
  // Stays null when the chosen source has no pair, which is a normal answer and not an error.
  Json contrast = nullptr;
  // Both ids are needed. With `bad` alone the query falls through to the task, or to the today
  // view when no task is named either. A pair that is not found does not fall through.
  if (q.bad && q.good) {
    QM_ASSIGN_OR_RETURN(const auto pair, store.build_contrast_review_for_ids(*q.bad, *q.good, ""));
    if (pair) contrast = Json(core_store::analytics::to_json(*pair));
  } else if (q.task_id) {
    QM_ASSIGN_OR_RETURN(const auto report, store.task_report(*q.task_id, q.days));
    if (report && report->contrast_pair) contrast = Json(*report->contrast_pair);
  } else {
    QM_ASSIGN_OR_RETURN(const auto summary, store.today_summary(q.days));
    if (summary.featured_contrast) contrast = Json(core_store::analytics::to_json(*summary.featured_contrast));
  }
  Json doc = Json::object();
  doc["contrast"] = std::move(contrast);
  return doc;
}

RouteResult<http::Response> overview(Call& call) {
  return call.state.views.get_or_build(call.state.db_path, "/api/overview", [&]() -> RouteResult<Answer> {
    QM_ASSIGN_OR_RETURN(auto store, core_store::Store::open(call.state.db_path));
    QM_ASSIGN_OR_RETURN(const auto stats, store.overview_stats());
    return core_store::db::to_json(stats);
  });
}

}  // namespace quillmere_engine::routes::farm
