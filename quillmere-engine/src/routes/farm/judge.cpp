#include "routes/farm/judge.hpp"

#include <unordered_set>

#include "core_model/json.hpp"

namespace quillmere_engine::routes::farm {

namespace cj = core_model::json;

AutoJudge parse_auto_judge(std::string_view text) {
  auto doc = cj::parse_strict(text);
  if (!doc || !doc->is_object()) return {};
  auto next = cj::required<int64_t>(*doc, "next_ms");
  auto tried = cj::required<cj::Json>(*doc, "tried");
  if (!next || !tried || !tried->is_object()) return {};
  AutoJudge out;
  out.next_ms = *next;
  for (auto it = tried->begin(); it != tried->end(); ++it) {
    auto v = cj::required<int64_t>(*tried, it.key());
    if (!v) return {};
    out.tried[it.key()] = *v;
  }
  return out;
}

std::string auto_judge_to_json(const AutoJudge& record) {
  cj::Json doc = cj::Json::object();
  doc["next_ms"] = record.next_ms;
  cj::Json tried = cj::Json::object();
  for (const auto& [id, ended] : record.tried) tried[id] = ended;
  doc["tried"] = std::move(tried);
  return cj::dump_compact(doc);
}

Unjudged auto_judge_candidates(const Unjudged& unjudged, const std::map<std::string, int64_t>& tried,
                               std::size_t limit) {
  Unjudged out;
  for (const auto& [id, ended] : unjudged) {
    if (out.size() >= limit) break;
    if (auto it = tried.find(id); it != tried.end() && it->second == ended) continue;
    out.emplace_back(id, ended);
  }
  return out;
}

std::vector<std::string> candidate_session_ids(const Unjudged& candidates) {
  std::vector<std::string> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) out.push_back(c.first);
  return out;
}

std::set<std::string> judged_id_set(const std::vector<std::string>& verdict_session_ids) {
  return {verdict_session_ids.begin(), verdict_session_ids.end()};
}

void record_auto_judge_attempts(std::map<std::string, int64_t>& tried, const Unjudged& unjudged,
                                const Unjudged& candidates, const std::set<std::string>& judged) {
  std::unordered_set<std::string> still_unjudged;
  for (const auto& u : unjudged) still_unjudged.insert(u.first);
  std::erase_if(tried, [&](const auto& entry) {
    return judged.contains(entry.first) || !still_unjudged.contains(entry.first);
  });
  for (const auto& [id, ended] : candidates)
    if (!judged.contains(id)) tried[id] = ended;
}

}  // namespace quillmere_engine::routes::farm
