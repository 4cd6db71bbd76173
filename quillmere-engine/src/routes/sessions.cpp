#include "routes/sessions.hpp"

#include <charconv>

#include "core_store/analytics/strip.hpp"
#include "core_store/db/store.hpp"
#include "core_store/payload/raw.hpp"
#include "core_store/tasks/session_facts.hpp"
#include "core_store/zivid/trace.hpp"

namespace quillmere_engine::routes::sessions {

using core_store::Store;
using http::Json;

namespace {

const std::string* param(const Query& query, std::string_view key) {
  auto it = query.find(std::string(key));
  return it == query.end() ? nullptr : &it->second;
}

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
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

http::Response session(const std::string& db_path, const Query& query) {
  const std::string* id = param(query, "id");
  if (!id) return http::json_error(400, MISSING_SESSION_ID);
  const std::string* prefix = param(query, "prefix");
  const uint64_t limit = number_or(query, "limit", DEFAULT_PAGE);
  const uint64_t offset = number_or(query, "offset", 0);
  auto store = Store::open(db_path);
  if (!store) return http::json_error(500, store.error().message());
  auto record = store->get_session(*id);
  if (!record) return http::json_error(500, record.error().message());
  auto events = store->get_session_events(
      *id, prefix ? std::optional<std::string_view>(*prefix) : std::nullopt, limit, offset);
  if (!events) return http::json_error(500, events.error().message());
  Json doc = Json::object();
  doc["session"] = *record ? Json(core_model::types::to_json(**record)) : Json(nullptr);
  Json list = Json::array();
  for (const auto& e : *events) list.push_back(Json(core_model::types::to_json(e)));
  doc["events"] = std::move(list);
  return http::json_response(200, doc);
}

http::Response raw_event(const std::string& db_path, const Query& query) {
  const std::string* id = param(query, "id");
  if (!id) return http::json_error(400, MISSING_EVENT_ID);
  auto store = Store::open(db_path);
  if (!store) return http::json_error(500, store.error().message());
  auto event = store->get_event(*id);
  if (!event) return http::json_error(500, event.error().message());
  if (!*event) return http::json_error(404, EVENT_NOT_FOUND);
  auto raw = core_store::payload::read_raw_payload((*event)->pointer);
  if (!raw) return http::json_error(404, raw.error().message());
  Json doc = Json::object();
  doc["event_id"] = *id;
  doc["raw"] = std::move(*raw);
  return http::json_response(200, doc);
}

http::Response session_strip(const std::string& db_path, const Query& query) {
  const std::string* id = param(query, "id");
  if (!id) return http::json_error(400, MISSING_SESSION_ID);
  auto store = Store::open(db_path);
  if (!store) return http::json_error(500, store.error().message());
  auto record = store->get_session(*id);
  if (!record) return http::json_error(500, record.error().message());
  if (!*record) return http::json_error(404, SESSION_NOT_FOUND);
  // The side key and label are only filled by the contrast review.
  auto strip = store->build_session_strip(**record, "", "");
  if (!strip) return http::json_error(500, strip.error().message());
  auto files = store->session_written_files(*id, 6);
  if (!files) return http::json_error(500, files.error().message());
  http::OrderedJson doc = http::OrderedJson::object();
  doc["strip"] = core_store::analytics::to_json(*strip);
  http::OrderedJson list = http::OrderedJson::array();
  for (const auto& f : *files) list.push_back(core_store::tasks::to_json(f));
  doc["files"] = std::move(list);
  return http::json_response(200, doc);
}

http::Response session_zivid(const std::string& db_path, const Query& query) {
  const std::string* id = param(query, "id");
  if (!id) return http::json_error(400, MISSING_SESSION_ID);
  const std::string* focus = param(query, "focus");
  auto store = Store::open(db_path);
  if (!store) return http::json_error(500, store.error().message());
  auto record = store->get_session(*id);
  if (!record) return http::json_error(500, record.error().message());
  if (!*record) return http::json_error(404, SESSION_NOT_FOUND);
  auto trace = store->build_session_zivid(**record, focus ? std::optional<std::string_view>(*focus) : std::nullopt);
  if (!trace) return http::json_error(500, trace.error().message());
  auto files = store->session_written_files(*id, 8);
  if (!files) return http::json_error(500, files.error().message());
  Json doc = Json::object();
  doc["session"] = Json(core_model::types::to_json(**record));
  doc["zivid"] = Json(core_store::zivid::to_json(*trace));
  doc["files"] = files_json(*files);
  return http::json_response(200, doc);
}

}  // namespace quillmere_engine::routes::sessions
