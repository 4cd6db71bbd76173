/*
 * Answers reads about one stored session or event as JSON. A reader turns the query map into a
 * small struct, or into a 400 when the id is absent; a body then looks that id up in the call's
 * store and builds the document. Store lookups come before any JSON is begun, so a store error
 * leaves through QM_ASSIGN_OR_RETURN with nothing half written. An unknown id is a normal answer
 * for `session`, while the other three bodies turn it into 404.
 */
#include "routes/sessions.hpp"

#include <charconv>

#include "core_model/try.hpp"
#include "core_store/analytics/strip.hpp"
#include "core_store/db/store.hpp"
#include "core_store/payload/raw.hpp"
#include "core_store/tasks/session_facts.hpp"
#include "core_store/zivid/trace.hpp"
#include "routes/zivid_body.hpp"

namespace quillmere_engine::routes::sessions {

using core_store::Store;
using http::Json;

namespace {

// Null means the key is absent. A key held with an empty value gives a pointer to an empty string,
// so an empty id passes the readers' checks and goes on to the store lookup. The pointer leads
// into the query map, so callers copy the text before the request goes away.
const std::string* param(const Query& query, std::string_view key) {
  auto it = query.find(std::string(key));
  return it == query.end() ? nullptr : &it->second;
}

// An unreadable number counts as an absent one and is not refused: with a fallback of 250, "abc",
// "-1" and a value past 64 bits all give 250.
uint64_t number_or(const Query& query, std::string_view key, uint64_t fallback) {
  const std::string* v = param(query, key);
  if (!v) return fallback;
  return parse_unsigned(*v).value_or(fallback);
}

Json files_json(const std::vector<core_store::tasks::WrittenFile>& files) {
  Json list = Json::array();
  for (const auto& f : files) list.push_back(Json(core_store::tasks::to_json(f)));
  return list;
}

}  // namespace

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  // std::from_chars accepts no plus sign, so one is dropped first: "+250" gives 250, while "++250"
  // still starts with a sign and gives none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow shows up in `ec`, trailing text in `end`: "12x" parses as 12 but stops before the x,
  // so the whole text is rejected and not cut to its leading digits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

RouteResult<SessionPage> read_session_page(const http::Request& request) {
  const Query& query = request.query;
  const std::string* id = param(query, "id");
  if (!id) return std::unexpected(RouteError::bad_request(MISSING_SESSION_ID));
  SessionPage page;
  page.id = *id;
  if (const std::string* prefix = param(query, "prefix")) page.prefix = *prefix;
  page.limit = number_or(query, "limit", DEFAULT_PAGE);
  page.offset = number_or(query, "offset", 0);
  return page;
}

RouteResult<SessionRef> read_session_ref(const http::Request& request) {
  const std::string* id = param(request.query, "id");
  if (!id) return std::unexpected(RouteError::bad_request(MISSING_SESSION_ID));
  SessionRef ref{*id, std::nullopt};
  if (const std::string* focus = param(request.query, "focus")) ref.focus = *focus;
  return ref;
}

// Reuses SessionRef with an event's id in `id`; `focus` stays empty because `raw_event` does not
// use it.
RouteResult<SessionRef> read_event_ref(const http::Request& request) {
  const std::string* id = param(request.query, "id");
  if (!id) return std::unexpected(RouteError::bad_request(MISSING_EVENT_ID));
  return SessionRef{*id, std::nullopt};
}

RouteResult<Answer> session(Call& call, const SessionPage& page) {
  Store& store = call.store();
  QM_ASSIGN_OR_RETURN(auto record, store.get_session(page.id));
  // The events are read whether or not the record was found, which is why an unknown id needs no
  // branch of its own here.
  QM_ASSIGN_OR_RETURN(auto events, store.get_session_events(
                                       page.id, page.prefix ? std::optional<std::string_view>(*page.prefix) : std::nullopt,
                                       page.limit, page.offset));
  Json doc = Json::object();
  doc["session"] = record ? Json(core_model::types::to_json(*record)) : Json(nullptr);
  Json list = Json::array();
  for (const auto& e : events) list.push_back(Json(core_model::types::to_json(e)));
  doc["events"] = std::move(list);
  return doc;
}

RouteResult<Answer> raw_event(Call& call, const SessionRef& event) {
  QM_ASSIGN_OR_RETURN(auto found, call.store().get_event(event.id));
  if (!found) return std::unexpected(RouteError::not_found(EVENT_NOT_FOUND));
  // The event row holds only a pointer to its payload, so the raw record takes a second read. When
  // that read fails, the 404 carries the reader's own message and not EVENT_NOT_FOUND, which tells
  // the two cases apart.
  auto raw = core_store::payload::read_raw_payload(found->pointer);
  if (!raw) return std::unexpected(RouteError::not_found(raw.error().message()));
  Json doc = Json::object();
  doc["event_id"] = event.id;
  doc["raw"] = std::move(*raw);
  return doc;
}

RouteResult<Answer> session_strip(Call& call, const SessionRef& ref) {
  Store& store = call.store();
  QM_ASSIGN_OR_RETURN(auto record, store.get_session(ref.id));
  // This check has to stay ahead of the strip: `build_session_strip` is given the dereferenced
  // record.
  if (!record) return std::unexpected(RouteError::not_found(SESSION_NOT_FOUND));
  // The side key and label are only filled by the contrast review.
  QM_ASSIGN_OR_RETURN(auto strip, store.build_session_strip(*record, "", ""));
  QM_ASSIGN_OR_RETURN(auto files, store.session_written_files(ref.id, 6));
  // The ordered document keeps insertion order, so "strip" is written before "files"; the sorted
  // Json used by the other bodies would put "files" first.
  http::OrderedJson doc = http::OrderedJson::object();
  doc["strip"] = core_store::analytics::to_json(strip);
  http::OrderedJson list = http::OrderedJson::array();
  for (const auto& f : files) list.push_back(core_store::tasks::to_json(f));
  doc["files"] = std::move(list);
  return doc;
}

RouteResult<Reply> session_zivid(Call& call, const SessionRef& ref) {
  Store& store = call.store();
  QM_ASSIGN_OR_RETURN(auto record, store.get_session(ref.id));
  if (!record) return std::unexpected(RouteError::not_found(SESSION_NOT_FOUND));
  QM_ASSIGN_OR_RETURN(auto trace, store.build_session_zivid(
                                      *record, ref.focus ? std::optional<std::string_view>(*ref.focus) : std::nullopt));
  QM_ASSIGN_OR_RETURN(auto files, store.session_written_files(ref.id, 8));
  // {"files","session","zivid"} as the generic document would write it; the
  // trace, nearly all of the answer, is written without a tree.
  try {
    // The keys are written by hand in alphabetical order to match the sorted document built at the
    // end; a new key has to go in at its sorted place here and be added there too. `dump` throws
    // on text that is not UTF-8, and since `r` lives inside the try block, a partly filled body is
    // dropped with it.
    http::Response r;
    r.body = R"({"files":)";
    r.body += files_json(files).dump();
    r.body += R"(,"session":)";
    r.body += Json(core_model::types::to_json(*record)).dump();
    r.body += R"(,"zivid":)";
    write_zivid_json(r.body, trace);
    r.body += '}';
    return r;
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8: the document's own path answers the error.
  }
  // The order of these assignments does not matter, because Json sorts its keys: the result is
  // files, session, zivid, as in the text above.
  Json doc = Json::object();
  doc["session"] = Json(core_model::types::to_json(*record));
  doc["zivid"] = Json(core_store::zivid::to_json(trace));
  doc["files"] = files_json(files);
  return Answer(doc);
}

}  // namespace quillmere_engine::routes::sessions
