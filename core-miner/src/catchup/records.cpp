/*
 * Serializes a catch-up brief to JSON from the outside in: the brief writes its own fields and
 * passes each item to a helper, which passes each suggestion to another. An unset optional field
 * is left out rather than written as null, so a reader must test for the key.
 */
#include "core_miner/catchup/records.hpp"

namespace core_miner::catchup {

namespace {

using J = nlohmann::json;  // objects keep their keys sorted

J strings(const std::vector<std::string>& v) {
  // A default-constructed J is null, so starting from an explicit array makes an empty list come
  // out as [] instead of null.
  J out = J::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

J action_json(const CatchupAction& a) {
  return J{{"label", a.label}, {"why", a.why}, {"prompt", a.prompt}, {"kind", a.kind}};
}

J item_json(const CatchupItem& i) {
  J j = J::object();
  j["session_id"] = i.session_id;
  j["agent_id"] = i.agent_id;
  j["agent_label"] = i.agent_label;
  j["project_name"] = i.project_name;
  if (i.directory) j["directory"] = *i.directory;
  j["title"] = i.title;
  j["state"] = i.state;
  j["state_label"] = i.state_label;
  j["minutes_ago"] = i.minutes_ago;
  j["where_you_left_off"] = i.where_you_left_off;
  if (i.memory_hint) j["memory_hint"] = *i.memory_hint;
  j["edited_files"] = strings(i.edited_files);
  J actions = J::array();
  for (const auto& a : i.suggestions) actions.push_back(action_json(a));
  j["suggestions"] = std::move(actions);
  return j;
}

}  // namespace

nlohmann::json to_json(const CatchupBrief& b) {
  J j = J::object();
  j["generated_at_ms"] = b.generated_at_ms;
  j["away_minutes"] = b.away_minutes;
  j["provider"] = b.provider;
  j["model"] = b.model;
  j["ai_powered"] = b.ai_powered;
  if (b.fallback_reason) j["fallback_reason"] = *b.fallback_reason;
  j["headline"] = b.headline;
  J items = J::array();
  for (const auto& i : b.items) items.push_back(item_json(i));
  j["items"] = std::move(items);
  return j;
}

}  // namespace core_miner::catchup
