/*
 * Finds sessions that still have no verdict, condenses them into redacted digests for a model to
 * label, and stores the labels that come back. Store::unjudged_sessions picks the candidates,
 * Store::judge_digests loads the chosen ids and passes each session's moments and last summary to
 * make_judge_digest, and Store::save_ai_verdicts writes each label with a note from
 * ai_verdict_note. Digests are numbered by their place in the output, so their short ids run S1,
 * S2 and so on without gaps.
 */
#include "core_store/tasks/judge.hpp"

#include <fmt/format.h>

#include "core_model/json.hpp"
#include "core_model/saturating.hpp"
#include "core_model/redact.hpp"
#include "core_model/unicode.hpp"
#include "core_store/tasks/farm.hpp"
#include "core_store/tasks/folders.hpp"
#include "core_store/tasks/text.hpp"
#include "core_model/try.hpp"
#include "core_store/analytics/strip.hpp"
#include "core_store/db/store.hpp"
#include "core_store/tasks/verdicts.hpp"

namespace core_store::tasks {

nlohmann::ordered_json to_json(const AiVerdict& v) {
  return {{"session_id", v.session_id}, {"label", v.label},       {"score", v.score},
          {"reason", v.reason},         {"quote", v.quote},       {"event_id", v.event_id}};
}

// Session id and label are not in the note, because save_ai_verdicts hands them to set_llm_verdict
// as arguments of their own.
std::string ai_verdict_note(const AiVerdict& v, std::string_view model) {
  const nlohmann::ordered_json note{{"event_id", v.event_id}, {"model", std::string(model)}, {"quote", v.quote},
                                    {"reason", v.reason},     {"score", v.score}};
  return core_model::json::dump_compact(note);
}

JudgeDigest make_judge_digest(std::size_t number, const core_model::types::SessionRecord& s,
                              std::span<const JudgeMoment> moments, const std::optional<std::string>& last_summary) {
  JudgeDigest d;
  d.short_id = fmt::format("S{}", number);
  d.session_id = s.session_id;
  d.agent_id = s.agent_id;
  d.folder_name = text::derive_task_folder(s).folder_name;
  for (const auto& m : moments) {
    // Blank quotes are dropped before numbering, so step ids stay consecutive: if the second of
    // three moments is blank, digest S2 holds S2.1 and S2.2.
    if (core_model::unicode::trim(m.quote).empty()) continue;
    // Redaction comes before the cut to 200, since a secret cut in half might no longer be
    // recognised.
    d.steps.push_back({fmt::format("{}.{}", d.short_id, d.steps.size() + 1), m.label,
                       text::clamp_chars(core_model::redact::redact_text(m.quote).redacted, 200), m.event_id});
  }
  d.last_line = last_summary ? core_model::redact::redact_text(*last_summary).redacted : std::string();
  d.messages = core_model::sat_add(s.turn_count, s.queued_count);
  d.corrections = s.user_correction_count;
  d.interrupts = s.user_interrupt_count;
  d.active_minutes = farm_active_secs(s) / 60;
  return d;
}

}  // namespace core_store::tasks

namespace core_store {

StoreResult<std::vector<std::pair<std::string, int64_t>>> Store::unjudged_sessions(int64_t from_ms, int64_t to_ms) {
  QM_ASSIGN_OR_RETURN(const auto sessions, list_all_sessions(from_ms, false));
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& s : sessions) {
    // The upper bound is inclusive: a session that ended exactly at to_ms stays in.
    if (s.ended_at_ms > to_ms || !tasks::text::is_counted_session(s)) continue;
    // A session that a model or a person has judged is left out even if its label is "unknown", so
    // it is not offered again.
    if (s.verdict_source == "llm" || s.verdict_source == "human") continue;
    if (tasks::text::effective_verdict_label(s) != "unknown") continue;
    out.emplace_back(s.session_id, s.ended_at_ms);
  }
  return out;
}

StoreResult<std::vector<tasks::JudgeDigest>> Store::judge_digests(std::span<const std::string> session_ids) {
  std::vector<tasks::JudgeDigest> out;
  for (const auto& id : session_ids) {
    QM_ASSIGN_OR_RETURN(const auto session, get_session(id));
    if (!session) continue;  // unknown keys take no number
    QM_ASSIGN_OR_RETURN(auto strip, build_session_strip(*session, "", ""));
    std::vector<tasks::JudgeMoment> moments;
    moments.reserve(strip.pins.size());
    for (auto& pin : strip.pins) moments.push_back({std::move(pin.label), std::move(pin.quote), std::move(pin.event_id)});
    QM_ASSIGN_OR_RETURN(const auto last, last_clean_assistant_summary(session->session_id));
    out.push_back(tasks::make_judge_digest(out.size() + 1, *session, moments, last));
  }
  return out;
}

StoreResult<uint64_t> Store::save_ai_verdicts(std::span<const tasks::AiVerdict> verdicts, std::string_view model) {
  // Verdict by verdict, no transaction: those saved before an error stay.
  for (const auto& v : verdicts) {
    const std::string note = tasks::ai_verdict_note(v, model);
    QM_TRY(set_llm_verdict(v.session_id, v.label, tasks::kAiVerdictConfidence, note));
  }
  // An error returns from inside the loop, so reaching this line means that the whole span was
  // stored.
  return static_cast<uint64_t>(verdicts.size());
}

}  // namespace core_store
