// The coach's answer records: the evidence review (points and candidate
// cards citing (session id, event id) pairs of the evidence packet) and the
// skill package (the three texts the provider writes). Every record is open:
// keys it does not name are skipped. Read with `provider::decode_answer`.
#pragma once

#include <string>
#include <vector>

#include "core_model/fields.hpp"

namespace core_miner::coach {

// One citation of an event of the evidence packet.
struct LlmRefInput {
  std::string session_id;
  std::string event_id;
};

// One judged point.
struct LlmPointInput {
  std::string text;
  std::vector<LlmRefInput> refs;
};

// One proposed card; its citations are under `evidence_refs`.
struct LlmCandidateCardInput {
  std::string title;
  std::string when_to_use;
  std::string do_this;
  std::string avoid;
  std::string dont_use_when;
  std::vector<LlmRefInput> evidence_refs;
};

// The whole evidence review answer; every key may be absent.
struct LlmEvidenceReviewOutput {
  std::vector<LlmPointInput> good_points;
  std::vector<LlmPointInput> bad_points;
  std::vector<std::string> human_takeaways;
  std::string human_prompt_upgrade;
  std::vector<LlmCandidateCardInput> candidate_cards;
};

// The skill package answer; all three texts are required.
struct LlmSkillPackageOutput {
  std::string skill_name;
  std::string skill_markdown;
  std::string ai_context_block;
};

constexpr auto record_table(core_model::fields::Tag<LlmRefInput>) {
  namespace f = core_model::fields;
  using R = LlmRefInput;
  return f::table("LlmRefInput", false, f::field("session_id", &R::session_id), f::field("event_id", &R::event_id));
}

constexpr auto record_table(core_model::fields::Tag<LlmPointInput>) {
  namespace f = core_model::fields;
  using R = LlmPointInput;
  return f::table("LlmPointInput", false, f::field("text", &R::text),
                  f::field("refs", &R::refs, f::Presence::Default));
}

constexpr auto record_table(core_model::fields::Tag<LlmCandidateCardInput>) {
  namespace f = core_model::fields;
  using R = LlmCandidateCardInput;
  return f::table("LlmCandidateCardInput", false, f::field("title", &R::title),
                  f::field("when_to_use", &R::when_to_use), f::field("do_this", &R::do_this),
                  f::field("avoid", &R::avoid), f::field("dont_use_when", &R::dont_use_when),
                  f::field("evidence_refs", &R::evidence_refs, f::Presence::Default));
}

constexpr auto record_table(core_model::fields::Tag<LlmEvidenceReviewOutput>) {
  namespace f = core_model::fields;
  using R = LlmEvidenceReviewOutput;
  constexpr auto kDefault = f::Presence::Default;
  return f::table("LlmEvidenceReviewOutput", false, f::field("good_points", &R::good_points, kDefault),
                  f::field("bad_points", &R::bad_points, kDefault),
                  f::field("human_takeaways", &R::human_takeaways, kDefault),
                  f::field("human_prompt_upgrade", &R::human_prompt_upgrade, kDefault),
                  f::field("candidate_cards", &R::candidate_cards, kDefault));
}

constexpr auto record_table(core_model::fields::Tag<LlmSkillPackageOutput>) {
  namespace f = core_model::fields;
  using R = LlmSkillPackageOutput;
  return f::table("LlmSkillPackageOutput", false, f::field("skill_name", &R::skill_name),
                  f::field("skill_markdown", &R::skill_markdown), f::field("ai_context_block", &R::ai_context_block));
}

}  // namespace core_miner::coach
