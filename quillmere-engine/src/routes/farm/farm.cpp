/*
 * Serves the farm board, the moving of sessions between places and the user's verdict on a
 * session. The two readers first decode a body into a private wire record, then apply the rules a
 * field table cannot express, and give the public record only when both steps pass. The writes
 * then call the store and turn its errors into 400 or 500, while the board goes through the view
 * cache.
 */
#include "routes/farm/farm.hpp"

#include <algorithm>
#include <unordered_set>

#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/store.hpp"
#include "core_store/tasks/farm.hpp"
#include "live/state.hpp"
#include "routes/body.hpp"

namespace quillmere_engine::routes::farm {

using core_store::Store;
using core_store::tasks::FarmPlace;
using http::Json;

namespace {

// The selection as sent; the place is read by its own rules below.
struct SelectionWire {
  std::vector<std::string> ids;
  // Held as any JSON value because a place has two shapes, a bare name or an object with one key.
  // The field is required, so a missing or null place already fails in the record reader.
  body::Json place;
};

constexpr auto record_table(core_model::fields::Tag<SelectionWire>) {
  namespace f = core_model::fields;
  using R = SelectionWire;
  return f::table("Selection", false, f::field("ids", &R::ids), f::field("place", &R::place));
}

struct VerdictWire {
  std::string session_id;
  std::string label;
  std::optional<std::string> note;
};

constexpr auto record_table(core_model::fields::Tag<VerdictWire>) {
  namespace f = core_model::fields;
  using R = VerdictWire;
  return f::table("SessionVerdictBody", false, f::field("session_id", &R::session_id), f::field("label", &R::label),
                  f::field("note", &R::note, f::Presence::DefaultNone));
}

constexpr std::string_view VERDICT_LABELS[] = {"smooth", "recovered", "ongoing", "failed", "unknown"};

// "hide" and "reset" as a bare name or {name: null}; "task" and "bed" only
// as {name: text}. Anything else does not read.
std::optional<FarmPlace> read_place(const body::Json& v) {
  if (v.is_string()) {
    const auto& name = v.get_ref<const std::string&>();
    if (name == "hide") return FarmPlace::hide();
    if (name == "reset") return FarmPlace::reset();
    return std::nullopt;
  }
  // The size check must come before `begin()`: an empty object has no first entry to look at. It
  // also refuses two places at once, such as {"hide": null, "bed": "x"}.
  if (!v.is_object() || v.size() != 1) return std::nullopt;
  const std::string& name = v.begin().key();
  const body::Json& value = v.begin().value();
  // A null value fits only the names that carry no text, so {"task": null} does not read. In the
  // same way {"hide": "x"} passes the string check below but matches neither name there.
  if (value.is_null()) {
    if (name == "hide") return FarmPlace::hide();
    if (name == "reset") return FarmPlace::reset();
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  if (name == "task") return FarmPlace::task(value.get<std::string>());
  if (name == "bed") return FarmPlace::bed(value.get<std::string>());
  return std::nullopt;
}

// Sessions the user may be about to look at keep their place on the farm.
std::unordered_set<std::string> busy_live_sessions(AppState& state) {
  std::unordered_set<std::string> ids;
  // Without a live table the set is empty, and no session is held in place on its account.
  if (!state.live) return ids;
  for (const auto& row : state.live->snapshot().sessions) {
    // One condition is enough: an unread session is kept whatever its status.
    if (row.status == live::LiveStatus::needs_input || row.status == live::LiveStatus::working || row.unread)
      ids.insert(row.session_id);
  }
  return ids;
}

}  // namespace

RouteResult<Selection> read_selection(const http::Request& request) {
  auto v = body::read_record<SelectionWire>(request.body);
  if (!v) return std::unexpected(RouteError::bad_request(UNREADABLE_SELECTION));
  auto place = read_place(v->place);
  if (!place) return std::unexpected(RouteError::bad_request(UNREADABLE_SELECTION));
  return Selection{std::move(v->ids), std::move(*place)};
}

RouteResult<VerdictBody> read_verdict_body(const http::Request& request) {
  auto v = body::read_record<VerdictWire>(request.body);
  if (!v) return std::unexpected(RouteError::bad_request(body::INVALID_JSON));
  // The strings are moved out of `v`, so the checks below must look at `out`.
  VerdictBody out{std::move(v->session_id), std::move(v->label), std::move(v->note)};
  const bool known = std::find(std::begin(VERDICT_LABELS), std::end(VERDICT_LABELS), out.label) !=
                     std::end(VERDICT_LABELS);
  // Trimming serves the test alone. A session id of three spaces is refused, while " s1 " passes
  // and goes on with its spaces.
  if (!known || core_model::unicode::trim(out.session_id).empty())
    return std::unexpected(RouteError::bad_request(BAD_VERDICT_LABEL));
  return out;
}

RouteResult<http::Response> farm_board(Call& call) {
  // The builder captures `call` by reference, so it must not be kept beyond this request.
  return call.state.views.get_or_build(call.state.db_path, "/api/farm", [&]() -> RouteResult<Answer> {
    QM_ASSIGN_OR_RETURN(auto store, Store::open(call.state.db_path));
    QM_ASSIGN_OR_RETURN(const auto board, store.farm_board());
    return core_store::tasks::to_json(board);
  });
}

RouteResult<Answer> arrange(Call& call, const Selection& selection) {
  const auto keep = busy_live_sessions(call.state);
  auto places = call.store().arrange_farm(selection.ids, selection.place, keep);
  if (!places) {
    const auto& e = places.error();
    // Only the kind Invalid is blamed on the request and becomes 400. Other store errors go
    // through RouteError's conversion and become 500.
    if (e.kind() == core_store::StoreError::Kind::Invalid) return std::unexpected(RouteError::bad_request(e.message()));
    return std::unexpected(RouteError(e));
  }
  Json doc = Json::object();
  doc["places"] = Json(core_store::tasks::farm_places_json(*places));
  return doc;
}

RouteResult<Answer> session_verdict(Call& call, const VerdictBody& b) {
  // Passed to both store steps below, because the implicit conversion would make their errors 500.
  auto refused = [](const core_store::StoreError& e) { return RouteError::bad_request(e.message()); };
  QM_ASSIGN_OR_RETURN_MAP(auto store, Store::open(call.state.db_path), refused);
  // The view borrows the text in `b`, which outlives the store call. A missing note stays none and
  // is distinct from an empty one.
  const std::optional<std::string_view> note = b.note ? std::optional<std::string_view>(*b.note) : std::nullopt;
  QM_ASSIGN_OR_RETURN_MAP(const auto session, store.set_human_verdict(b.session_id, b.label, note), refused);
  Json doc = Json::object();
  doc["ok"] = true;
  doc["session_id"] = session.session_id;
  doc["verdict_label"] = session.verdict_label;
  doc["verdict_source"] = session.verdict_source;
  doc["verdict_confidence"] = session.verdict_confidence;
  return doc;
}

}  // namespace quillmere_engine::routes::farm
