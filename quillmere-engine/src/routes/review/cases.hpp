// The writing field-guide routes: the review schedule (POST
// /api/review/settings) and the user's hand on one case (POST
// /api/review/cases/{id}/reveal and /decision). The frame holds the work
// lock and opens the store; readers check the path and body first.
#pragma once

#include <optional>
#include <string>

#include "core_store/fieldguide/records.hpp"
#include "routes/frame.hpp"
#include "routes/review/schedule.hpp"

namespace quillmere_engine::routes::review {

inline constexpr std::string_view CASE_NOT_FOUND = "找不到该复盘案例";

RouteResult<ReviewSchedule> read_schedule_body(const http::Request& request);
RouteResult<Answer> save_review_schedule(Call& call, const ReviewSchedule& schedule);

// The case id of a case path: trimmed, not blank (400), and of a form a
// stored id can have (404 without a query).
RouteResult<std::string> read_case_id(const http::Request& request);
RouteResult<Answer> reveal_case(Call& call, const std::string& case_id);

struct CaseDecision {
  std::string case_id;
  core_store::fieldguide::ReviewDecision decision;
  std::optional<std::string> rule_summary;
  std::optional<std::string> reason;  // `reason`, else `release_reason`
  std::optional<std::string> scope_key;
};
RouteResult<CaseDecision> read_decision_body(const http::Request& request);
RouteResult<Answer> decide_case(Call& call, const CaseDecision& decision);

}  // namespace quillmere_engine::routes::review
