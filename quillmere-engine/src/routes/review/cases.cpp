/*
 * Checks the review field guide's writing requests and applies them to the store. The read
 * functions turn path and body into a checked value or a ready refusal without touching the store,
 * so a malformed request costs no query. The matching action then takes that value, makes its
 * store call and builds the JSON answer from what the call returns. Failures of the case actions
 * pass through one mapping, which gives a missing case its own text.
 */
#include "routes/review/cases.hpp"

#include "routes/body.hpp"
#include "routes/review/docs.hpp"
#include "routes/router.hpp"

namespace quillmere_engine::routes::review {

namespace fg = core_store::fieldguide;
using core_store::StoreError;

namespace {

constexpr std::string_view SCHEDULE_INVALID = "请选择自动复盘开关和频率。";
constexpr std::string_view CADENCE_INVALID = "复盘频率只支持每天或每三天一次。";
constexpr std::string_view CASE_ID_MISSING = "缺少 case_id";
constexpr std::string_view DECISION_INVALID = "无效判定，仅支持 collect、keep、skip、undo";
// Stored case ids are short printable texts; anything longer or with a
// control byte cannot name one.
constexpr std::size_t CASE_ID_MAX = 200;

// The decision body as sent. `reason` and `release_reason` stay apart here, and read_decision_body
// picks between them.
struct DecisionRequest {
  std::string decision;
  std::optional<std::string> rule_summary;
  std::optional<std::string> reason;
  std::optional<std::string> release_reason;
  std::optional<std::string> scope_key;
};

// Returns a view into the same bytes, so the source must outlive the result. Without the early
// return an all-blank text would reach substr with npos and throw. For " a b " the ends are 1 and
// 3, so three bytes remain.
std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

RouteError case_store_error(const StoreError& e) {
  if (e.kind() == StoreError::Kind::NotFound) return RouteError::not_found(CASE_NOT_FOUND);
  return RouteError(e);
}

constexpr auto record_table(core_model::fields::Tag<DecisionRequest>) {
  namespace f = core_model::fields;
  using R = DecisionRequest;
  return f::table("ReviewDecisionBody", false, f::field("decision", &R::decision),
                  f::field("rule_summary", &R::rule_summary, f::Presence::DefaultNone),
                  f::field("reason", &R::reason, f::Presence::DefaultNone),
                  f::field("release_reason", &R::release_reason, f::Presence::DefaultNone),
                  f::field("scope_key", &R::scope_key, f::Presence::DefaultNone));
}

}  // namespace

// Only 1 and 3 pass; a cadence of 2 is refused, not rounded. The cadence has its own text, so it
// is tested after the record has been read.
RouteResult<ReviewSchedule> read_schedule_body(const http::Request& request) {
  auto s = body::read_record<ReviewSchedule>(request.body);
  if (!s) return std::unexpected(RouteError::bad_request(SCHEDULE_INVALID));
  if (s->cadenceDays != 1 && s->cadenceDays != 3) return std::unexpected(RouteError::bad_request(CADENCE_INVALID));
  return *s;
}

RouteResult<Answer> save_review_schedule(Call& call, const ReviewSchedule& schedule) {
  auto saved = call.store().set_meta(SCHEDULE_META_KEY, schedule_text(schedule));
  if (!saved) return std::unexpected(RouteError(saved.error()));
  Answer out = Answer::object();
  out["idleEnabled"] = schedule.idleEnabled;
  out["cadenceDays"] = schedule.cadenceDays;
  return out;
}

RouteResult<std::string> read_case_id(const http::Request& request) {
  auto match = match_case_route(request.path);
  // A path that matches no case route becomes the same empty view as a blank id, so both end in
  // the 400 below.
  const std::string_view id = match ? trim(match->id) : std::string_view{};
  if (id.empty()) return std::unexpected(RouteError::bad_request(CASE_ID_MISSING));
  // The limit counts bytes, not characters: 200 bytes pass, 201 do not.
  if (id.size() > CASE_ID_MAX) return std::unexpected(RouteError::not_found(CASE_NOT_FOUND));
  // The unsigned type matters: where char is signed, UTF-8 bytes from 0x80 up would be negative
  // and fail the test against 0x20.
  for (unsigned char ch : id)
    if (ch < 0x20 || ch == 0x7f) return std::unexpected(RouteError::not_found(CASE_NOT_FOUND));
  return std::string(id);
}

RouteResult<Answer> reveal_case(Call& call, const std::string& case_id) {
  auto detail = call.store().reveal_encounter(case_id);
  if (!detail) return std::unexpected(case_store_error(detail.error()));
  Json doc{{"case_id", detail->case_.case_id},
           {"encounter", review_case_json(*detail)},
           {"ok", true},
           {"revealed", detail->encounter.revealed}};
  return Answer(doc);
}

// The id is checked first, then the JSON, then the decision word; the first failure decides the
// answer.
RouteResult<CaseDecision> read_decision_body(const http::Request& request) {
  auto id = read_case_id(request);
  if (!id) return std::unexpected(id.error());
  auto v = body::read_record<DecisionRequest>(request.body);
  if (!v) return std::unexpected(RouteError::bad_request(body::INVALID_JSON));
  auto decision = fg::ReviewDecision::parse(v->decision);
  if (!decision) return std::unexpected(RouteError::bad_request(DECISION_INVALID));
  // Only presence is tested, so a `reason` given as an empty text still wins over
  // `release_reason`.
  return CaseDecision{std::move(*id), *decision, std::move(v->rule_summary),
                      v->reason ? std::move(v->reason) : std::move(v->release_reason), std::move(v->scope_key)};
}

RouteResult<Answer> decide_case(Call& call, const CaseDecision& d) {
  auto& store = call.store();
  // Filled by position, with three optional texts side by side: a changed member order could still
  // compile and mix them up.
  fg::ReviewDecisionRequest req{d.case_id, d.rule_summary, d.reason, d.scope_key, d.decision};
  auto result = store.decide_review_case(req);
  if (!result) {
    const auto& e = result.error();
    if (e.kind() == StoreError::Kind::Invalid) return std::unexpected(RouteError::bad_request(e.detail()));
    return std::unexpected(case_store_error(e));
  }
  // Listed after the decision, so the species count in the answer reflects it.
  auto aggregates = store.list_atlas_aggregates();
  if (!aggregates) return std::unexpected(case_store_error(aggregates.error()));
  const auto& c = result->detail.case_;
  Json doc{{"case_id", c.case_id},
           {"collected_species_count", aggregates->size()},
           {"decision", c.user_decision},
           {"encounter", review_case_json(result->detail)},
           {"ok", true},
           {"pity", result->pity_count},
           {"playbook_card_id", c.playbook_card_id       ? Json(*c.playbook_card_id)
                                 : result->playbook_card_id ? Json(*result->playbook_card_id)
                                                            : Json(nullptr)},
           {"release_reason", c.release_reason}};
  return Answer(doc);
}

}  // namespace quillmere_engine::routes::review
