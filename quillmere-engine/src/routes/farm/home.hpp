// The home page's read routes: the role atlas (GET /api/home), the today
// view (GET /api/today), its contrast of a rough and a smooth session (GET
// /api/today/review) and the database overview (GET /api/overview).
//
// Route bodies of the frame (routes/frame.hpp): each reads its query first,
// then asks the store for one view and answers it as the store built it.
// The atlas, the today view and the overview are kept views
// (view_cache.hpp): their own store is opened only when the kept answer is
// not current. Nothing is written and no lock is taken. Blocking; the pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "routes/frame.hpp"

namespace quillmere_engine::routes::farm {

// The today review's window when the query names none.
inline constexpr int64_t DEFAULT_REVIEW_DAYS = 7;

// The query of GET /api/today/review: a pair of sessions, else a task, else
// the today view's own pick.
struct ReviewQuery {
  std::optional<std::string> bad, good, task_id;  // present and not empty
  int64_t days = DEFAULT_REVIEW_DAYS;            // "window_days", else "days"; may be negative
};

// The window of GET /api/today; a bad number is 400 with its message.
RouteResult<int64_t> read_today_window(const http::Request& request);
RouteResult<ReviewQuery> read_review_query(const http::Request& request);

// GET /api/home: the home atlas; its `wiki_dir` is where the wiki export
// writes (nothing is created here).
RouteResult<http::Response> home(Call& call);
// GET /api/today: the today view of the window, members in declared order.
RouteResult<http::Response> today(Call& call, const int64_t& window_days);
// GET /api/today/review: {contrast}, the review as a document, or null when
// the sessions, the task or a pair is not found.
RouteResult<Answer> today_review(Call& call, const ReviewQuery& query);
// GET /api/overview: the counters of the whole database.
RouteResult<http::Response> overview(Call& call);

}  // namespace quillmere_engine::routes::farm
