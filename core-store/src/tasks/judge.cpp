#include "core_store/tasks/judge.hpp"

#include "core_model/json.hpp"
#include "core_model/try.hpp"
#include "core_store/db/store.hpp"
#include "core_store/tasks/verdicts.hpp"

namespace core_store::tasks {

nlohmann::ordered_json to_json(const AiVerdict& v) {
  return {{"session_id", v.session_id}, {"label", v.label},       {"score", v.score},
          {"reason", v.reason},         {"quote", v.quote},       {"event_id", v.event_id}};
}

std::string ai_verdict_note(const AiVerdict& v, std::string_view model) {
  const nlohmann::ordered_json note{{"event_id", v.event_id}, {"model", std::string(model)}, {"quote", v.quote},
                                    {"reason", v.reason},     {"score", v.score}};
  return core_model::json::dump_compact(note);
}

}  // namespace core_store::tasks

namespace core_store {

StoreResult<std::vector<std::pair<std::string, int64_t>>> Store::unjudged_sessions(int64_t from_ms, int64_t to_ms) {
  QM_ASSIGN_OR_RETURN(const auto sessions, list_all_sessions(from_ms, false));
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& s : sessions) {
    if (s.ended_at_ms > to_ms || !tasks::text::is_counted_session(s)) continue;
    if (s.verdict_source == "llm" || s.verdict_source == "human") continue;
    if (tasks::text::effective_verdict_label(s) != "unknown") continue;
    out.emplace_back(s.session_id, s.ended_at_ms);
  }
  return out;
}

StoreResult<uint64_t> Store::save_ai_verdicts(std::span<const tasks::AiVerdict> verdicts, std::string_view model) {
  // Verdict by verdict, no transaction: those saved before an error stay.
  for (const auto& v : verdicts) {
    const std::string note = tasks::ai_verdict_note(v, model);
    QM_TRY(set_llm_verdict(v.session_id, v.label, tasks::kAiVerdictConfidence, note));
  }
  return static_cast<uint64_t>(verdicts.size());
}

}  // namespace core_store
