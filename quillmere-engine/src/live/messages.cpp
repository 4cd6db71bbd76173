#include "live/messages.hpp"

#include "core_model/json.hpp"

namespace quillmere_engine::live {

Json to_json(const LiveMessage& m) {
  Json j = Json::object();
  j["message_key"] = m.message_key;
  j["role"] = m.role;
  j["text"] = m.text;
  j["ts_ms"] = m.ts_ms;
  j["phase"] = m.phase;
  j["truncated"] = m.truncated;
  return j;
}

Json to_json(const LiveMessagePage& p) {
  Json j = Json::object();
  j["session_id"] = p.session_id;
  j["coverage"] = p.coverage;
  Json items = Json::array();
  for (const auto& m : p.items) items.push_back(to_json(m));
  j["items"] = std::move(items);
  j["before"] = core_model::json::or_null<Json>(p.before);
  j["stream_id"] = core_model::json::or_null<Json>(p.stream_id);
  return j;
}

LiveMessagePage unavailable_page(std::string session_id) {
  LiveMessagePage p;
  p.session_id = std::move(session_id);
  p.coverage = "unavailable";
  return p;
}

}  // namespace quillmere_engine::live
