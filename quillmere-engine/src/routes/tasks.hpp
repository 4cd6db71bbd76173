// The task routes: the task groups of a window (GET /api/tasks), the report
// of one group (GET /api/task), the day-by-day task board (GET /api/board)
// and the user's board settings of one card (POST /api/board/task).
//
// Route bodies of the frame (routes/frame.hpp): each reads its query or body
// first (a refusal is the answer, before any lock), then works on the store.
// The list and the board are kept views (view_cache.hpp): they open their
// own store only when the kept answer is not current. The reads take no
// lock; the settings write runs under the work lock its row names, as one
// statement. Blocking; the pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core_store/tasks/settings.hpp"
#include "routes/frame.hpp"

namespace quillmere_engine::routes::tasks {

inline constexpr std::string_view MISSING_TASK_ID = "缺少 task id";
inline constexpr std::string_view TASK_NOT_IN_WINDOW = "当前时间窗内找不到该任务分组";

// Groups listed when no limit is sent, and the most one request can ask for
// (a larger limit is clamped to it).
inline constexpr uint64_t DEFAULT_LIST_LIMIT = 80;
inline constexpr uint64_t MAX_LIST_LIMIT = 500;

// The query of GET /api/tasks.
struct ListQuery {
  std::optional<std::string> role;  // absent or empty: every role
  int64_t window_days = 30;
  uint64_t limit = DEFAULT_LIST_LIMIT;
  std::string mode = "folder";  // "ai", "auto" or anything else (folders)
};
// The query of GET /api/task.
struct ReportQuery {
  std::string id;
  int64_t window_days = 30;
};
// The request record of POST /api/board/task ("BoardTaskBody").
struct BoardTaskBody {
  std::string task_id;
  core_store::tasks::TaskSettingsUpdate update;
};

// The readers; a bad number is 400 with its message, a missing id 400
// "缺少 task id", an unreadable body 400 "请求 JSON 格式无效".
RouteResult<ListQuery> read_list_query(const http::Request& request);
RouteResult<ReportQuery> read_report_query(const http::Request& request);
RouteResult<BoardTaskBody> read_board_task_body(const http::Request& request);

// GET /api/tasks: {ai_cards_count, ai_cards_provider, ai_cards_updated_at_ms,
// mode, tasks, window_days} (a document: keys sorted, inside the rows too).
RouteResult<http::Response> list_tasks(Call& call, const ListQuery& query);
// GET /api/board: the task board, members in declared order.
RouteResult<http::Response> board(Call& call);
// GET /api/task: the task report; 404 when the group has no session in the
// window.
RouteResult<Answer> task_report(Call& call, const ReportQuery& query);
// POST /api/board/task: the stored settings of the card; the store's
// refusals (an unknown setting value, a blank task id) are 400.
RouteResult<Answer> board_task(Call& call, const BoardTaskBody& body);

}  // namespace quillmere_engine::routes::tasks
