// The one-shot field-guide review's answer records: whether the session is
// worth a review, the review case with its rule slots and evidence
// references, and the flavour texts of the encounter. Read with
// `provider::decode_answer`.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core_model/fields.hpp"

namespace core_miner::fieldguide_seed {

// A stated point and the place it comes from (an event reference).
struct PointRef {
  std::string text;
  // Held as plain text, so decoding alone does not show that it names a real event; messages.hpp
  // has separate rejections for a bad reference and for one without an event.
  std::string source;
};

struct ReviewRuleSlots {
  std::string when;
  // The trailing underscore avoids the C++ keyword; the JSON key is "do", as set in the record
  // table.
  std::string do_;
  std::string avoid;
  std::string except;
};

// The evidence references behind each claim of a case.
struct ClaimRefs {
  std::vector<std::string> result;
  std::vector<std::string> did_well;
  std::vector<std::string> did_wrong;
  std::vector<std::string> rule;
};

// The order is tied to kCaseOutcomeNames by position: failed has value 2 and its name is at index
// 2. Insert or reorder in both places together.
enum class CaseOutcome { success, recovered, failed, unverified };

inline constexpr std::array<std::string_view, 4> kCaseOutcomeNames = {"success", "recovered", "failed", "unverified"};
// The span points into a constant with static storage, so it stays valid after the return.
inline std::span<const std::string_view> enum_names(core_model::fields::Tag<CaseOutcome>) {
  return kCaseOutcomeNames;
}

struct OneShotCaseOutput {
  std::string task_title;
  PointRef decision;
  // The type sets no upper limit; the answer check has a rejection text for more than three goals.
  std::vector<PointRef> open_goals;
  std::string did_well;
  std::string did_wrong;
  std::string rule_summary;
  ReviewRuleSlots slots;
  CaseOutcome outcome = CaseOutcome::success;
  std::string result;
  // Its lists run parallel to the claims of this record: result, did_well and did_wrong share
  // their names, while rule backs the rule texts.
  ClaimRefs refs;
  std::string target_skill;
  std::string skill_diff;
};

struct SpecimenFlavorOutput {
  std::string species_bio;
  std::string encounter_caption;
};

// The field-guide texts sit beside the case, not inside it; the answer check has a rejection for
// the two being mixed.
struct RawOneShotLlmOutput {
  bool worth_reviewing = false;
  std::string skip_reason;
  OneShotCaseOutput case_;
  SpecimenFlavorOutput specimen_flavor;
};

// Passes true where the open records pass false, so this record is closed to keys other than its
// two.
constexpr auto record_table(core_model::fields::Tag<PointRef>) {
  namespace f = core_model::fields;
  return f::table("PointRef", true, f::field("text", &PointRef::text), f::field("source", &PointRef::source));
}

constexpr auto record_table(core_model::fields::Tag<ReviewRuleSlots>) {
  namespace f = core_model::fields;
  using R = ReviewRuleSlots;
  return f::table("ReviewRuleSlots", false, f::field("when", &R::when), f::field("do", &R::do_),
                  f::field("avoid", &R::avoid), f::field("except", &R::except));
}

// Closed like PointRef. No field has Presence::Default, so a claim without references still needs
// its key, with an empty list.
constexpr auto record_table(core_model::fields::Tag<ClaimRefs>) {
  namespace f = core_model::fields;
  using R = ClaimRefs;
  return f::table("ClaimRefs", true, f::field("result", &R::result), f::field("did_well", &R::did_well),
                  f::field("did_wrong", &R::did_wrong), f::field("rule", &R::rule));
}

constexpr auto record_table(core_model::fields::Tag<OneShotCaseOutput>) {
  namespace f = core_model::fields;
  using R = OneShotCaseOutput;
  return f::table("OneShotCaseOutput", false, f::field("task_title", &R::task_title),
                  f::field("decision", &R::decision), f::field("open_goals", &R::open_goals),
                  f::field("did_well", &R::did_well), f::field("did_wrong", &R::did_wrong),
                  f::field("rule_summary", &R::rule_summary), f::field("slots", &R::slots),
                  f::field("outcome", &R::outcome), f::field("result", &R::result), f::field("refs", &R::refs),
                  f::field("target_skill", &R::target_skill), f::field("skill_diff", &R::skill_diff));
}

constexpr auto record_table(core_model::fields::Tag<SpecimenFlavorOutput>) {
  namespace f = core_model::fields;
  using R = SpecimenFlavorOutput;
  return f::table("SpecimenFlavorOutput", false, f::field("species_bio", &R::species_bio),
                  f::field("encounter_caption", &R::encounter_caption));
}

constexpr auto record_table(core_model::fields::Tag<RawOneShotLlmOutput>) {
  namespace f = core_model::fields;
  using R = RawOneShotLlmOutput;
  // Only skip_reason may be absent, leaving an empty string. "case" and "specimen_flavor" are
  // required even when worth_reviewing is false, so a skip answer must still carry both objects.
  return f::table("RawOneShotLlmOutput", false, f::field("worth_reviewing", &R::worth_reviewing),
                  f::field("skip_reason", &R::skip_reason, f::Presence::Default), f::field("case", &R::case_),
                  f::field("specimen_flavor", &R::specimen_flavor));
}

}  // namespace core_miner::fieldguide_seed
