// The farm routes: the farm board (GET /api/farm), moving plants between
// places (POST /api/farm/arrange) and the user's own verdict on a session
// (POST /api/session/verdict).
//
// Route bodies of the frame (routes/frame.hpp). The farm board is a kept
// view (view_cache.hpp) that opens its own store only when the kept answer
// is not current. The two writes read and check their body before the work
// lock their rows name, and each changes the store in one transaction of the
// store's own. Blocking; the pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_store/tasks/farm_places.hpp"
#include "routes/frame.hpp"

namespace quillmere_engine::routes::farm {

inline constexpr std::string_view UNREADABLE_SELECTION = "无法读取农田选择";
inline constexpr std::string_view BAD_VERDICT_LABEL =
    "无效参数：label 必须为 smooth | recovered | ongoing | failed | unknown";

// The request record of POST /api/farm/arrange ("Selection").
struct Selection {
  std::vector<std::string> ids;
  core_store::tasks::FarmPlace place;
};
// The request record of POST /api/session/verdict ("SessionVerdictBody"),
// its label already checked.
struct VerdictBody {
  std::string session_id;  // as sent: only the check trims it
  std::string label;
  std::optional<std::string> note;
};

// The readers: 400 "无法读取农田选择" for a selection that does not read;
// 400 "请求 JSON 格式无效" for a verdict body that does not read, and the
// label message for a label that is not one of the five (exact case) or a
// session id that is blank.
RouteResult<Selection> read_selection(const http::Request& request);
RouteResult<VerdictBody> read_verdict_body(const http::Request& request);

// GET /api/farm: the farm board, members in declared order.
RouteResult<http::Response> farm_board(Call& call);
// POST /api/farm/arrange: {places} (a document: ids in ascending order).
// Sessions the live table shows waiting for the user, working or unread
// keep their place. The store's refusals are 400.
RouteResult<Answer> arrange(Call& call, const Selection& selection);
// POST /api/session/verdict: {ok, session_id, verdict_confidence,
// verdict_label, verdict_source} of the session as stored. Opens its own
// store: every store failure, opening it included, is 400.
RouteResult<Answer> session_verdict(Call& call, const VerdictBody& body);

}  // namespace quillmere_engine::routes::farm
