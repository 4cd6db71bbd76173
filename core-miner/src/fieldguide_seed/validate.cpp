/*
 * Decides whether a model's answer becomes a stored review. The answer is decoded, its texts are
 * redacted, clipped and tested for species names, and then its claims are checked against the
 * evidence they cite. Cleaning has to come first, because the evidence check compares and copies
 * the cleaned texts. An undecodable answer is an error, whereas a skip, a rejection and an
 * acceptance are all ordinary verdicts. An accepted review also carries a preview of the prompt
 * and of the cleaned answer.
 */
#include "core_miner/fieldguide_seed/validate.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "core_model/fields_json.hpp"
#include "core_model/redact.hpp"
#include "core_model/unicode.hpp"
#include "fieldguide_seed/citation.hpp"

namespace core_miner::fieldguide_seed {

namespace {

namespace unicode = core_model::unicode;
using core_store::fieldguide::ReviewClaim;
using core_store::fieldguide::ReviewEvidence;
using core_store::fieldguide::ReviewFacts;
using core_store::fieldguide::ReviewPoint;
using core_store::fieldguide::ReviewRole;

constexpr std::size_t kPointChars = 120;
constexpr std::size_t kSkipChars = 80;
constexpr std::size_t kBioChars = 180;
constexpr std::size_t kCaptionChars = 140;
constexpr std::size_t kMinRuleChars = 6;
// These two limits are also stated in the prompt's instructions, so a change belongs in both
// places.
constexpr std::size_t kMaxRefs = 4;
constexpr std::size_t kMaxOpenGoals = 3;

constexpr std::array<std::string_view, 10> kUserStopWords = {"停手", "停下",   "先停",   "停止", "别再",
                                                             "不用继续", "不要再", "别继续", "叫停", "stop"};
constexpr std::array<std::string_view, 5> kUserClaimWords = {"用户", "你要求", "你指出", "你说", "被叫停"};
constexpr std::array<std::string_view, 6> kStopClaimWords = {"用户叫停", "用户喊停", "被叫停",
                                                             "用户要求停止", "用户打断", "用户中止"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  // Plain substring search: a word counts wherever it stands in the text, and case matters.
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// Trimmed, redacted, then clipped to `n` characters.
std::string clean(std::string_view text, std::size_t n) {
  // Redaction runs before the cut, since a sensitive string cut in half might no longer be
  // recognised.
  return clip_chars(core_model::redact::redact_text(unicode::trim(text)).redacted, n);
}

void clean_in_place(std::string& text, std::size_t n) { text = clean(text, n); }

// Holds references into the case under check, so it must not outlive that case.
struct Claim {
  ReviewClaim kind;
  const std::string& text;
  const std::vector<std::string>& refs;
};

bool has_claim(const ReviewEvidence& e, ReviewClaim c) {
  return std::find(e.claims.begin(), e.claims.end(), c) != e.claims.end();
}

// The species leak test over the case's work texts; step 5's swap first.
std::optional<std::string_view> clean_case(OneShotCaseOutput& c, const SpeciesSeed& species) {
  // The case is changed in place. A text of nothing but blanks becomes empty here, and later
  // checks treat it as not given.
  clean_in_place(c.decision.text, kPointChars);
  if (mentions_species(c.decision.text, species)) return msg::kSpeciesLeak;
  for (auto& goal : c.open_goals) {
    clean_in_place(goal.text, kPointChars);
    if (mentions_species(goal.text, species)) return msg::kSpeciesLeak;
  }
  const std::array<std::pair<std::string*, std::size_t>, 11> fields = {{
      {&c.task_title, 48},
      {&c.result, 120},
      {&c.did_well, 140},
      {&c.did_wrong, 140},
      {&c.rule_summary, 140},
      {&c.slots.when, 120},
      {&c.slots.do_, 160},
      {&c.slots.avoid, 120},
      {&c.slots.except, 100},
      {&c.target_skill, 48},
      {&c.skill_diff, 360},
  }};
  // Every field is cleaned before the swap below, so the action slot that may replace the rule is
  // already redacted and clipped.
  for (const auto& [text, limit] : fields) clean_in_place(*text, limit);
  // A rule that names the animal falls back on its action slot.
  if (mentions_species(c.rule_summary, species)) c.rule_summary = c.slots.do_;
  // Runs after the swap, so a rule replaced by an action slot that also names the species is still
  // refused.
  for (const auto& [text, limit] : fields)
    if (mentions_species(*text, species)) return msg::kSpeciesLeak;
  // Either did_well or did_wrong is enough. slots.avoid, target_skill, skill_diff and the decision
  // may stay empty.
  const bool complete = !c.task_title.empty() && !c.result.empty() && (!c.did_wrong.empty() || !c.did_well.empty()) &&
                        unicode::char_count(c.rule_summary) >= kMinRuleChars && !c.slots.when.empty() &&
                        !c.slots.do_.empty() && !c.slots.except.empty();
  if (!complete) return msg::kIncomplete;
  return std::nullopt;
}

// Copies into nlohmann::json, which orders object keys alphabetically, at every depth. Arrays keep
// their order.
nlohmann::json sorted(const nlohmann::ordered_json& v) {
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, member] : v.items()) out[k] = sorted(member);
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(sorted(e));
    return out;
  }
  return nlohmann::json(v);
}

}  // namespace

std::expected<ReviewFacts, std::string> verified_evidence(const OneShotCaseOutput& c,
                                                          std::span<const ReviewEvidence> evidence) {
  const auto fail = [](std::string_view m) { return std::unexpected(std::string(m)); };
  const std::optional<std::span<const ReviewEvidence>> list = evidence;
  // Position → the clipped copy with the claims that cite it.
  std::map<std::size_t, ReviewEvidence> verified;

  const std::array<Claim, 4> claims = {{{ReviewClaim::result, c.result, c.refs.result},
                                        {ReviewClaim::did_well, c.did_well, c.refs.did_well},
                                        {ReviewClaim::did_wrong, c.did_wrong, c.refs.did_wrong},
                                        {ReviewClaim::rule, c.rule_summary, c.refs.rule}}};
  for (const Claim& claim : claims) {
    // A claim has both text and references or neither. A did_well text with an empty list is
    // refused, and so is a list without text.
    if (claim.text.empty() != claim.refs.empty() || claim.refs.size() > kMaxRefs) return fail(msg::kRefsMismatch);
    bool user_cited = false, user_stop = false;
    for (const auto& ref : claim.refs) {
      auto hit = resolve_event_ref(list, ref);
      if (!hit) return fail(hit.error());
      const auto [index, item] = *hit;
      if (item->role == ReviewRole::user) {
        user_cited = true;
        // Searches the full evidence text and not the clipped copy, so a stop word after the first
        // 320 characters still counts.
        if (contains_any(item->text, kUserStopWords)) user_stop = true;
      }
      // Keyed by position, so an item cited by several claims is kept once and gathers their
      // kinds.
      auto [it, fresh] = verified.try_emplace(index);
      // clip_evidence clears the claims, so the copy ends up with just those made by this answer.
      if (fresh) it->second = clip_evidence(*item);
      // Listing E3 twice under one claim adds its kind once, though both entries count toward the
      // limit of four.
      if (!has_claim(it->second, claim.kind)) it->second.claims.push_back(claim.kind);
    }
    // A rule may mention the user without citing a user event, because it is advice and not an
    // account of what happened. The stop test below has no such exception.
    if (claim.kind != ReviewClaim::rule && !user_cited && contains_any(claim.text, kUserClaimWords))
      return fail(msg::kNoUserWords);
    if (!user_stop && contains_any(claim.text, kStopClaimWords)) return fail(msg::kNoUserStop);
  }

  std::optional<ReviewPoint> decision;
  // Leaving both fields empty means no decision. With only one filled, an empty source fails to
  // resolve and an empty text is refused below.
  if (!c.decision.text.empty() || !c.decision.source.empty()) {
    auto hit = resolve_event_ref(list, c.decision.source);
    if (!hit) return fail(hit.error());
    const auto [at, source] = *hit;
    const auto later_support = [&](const auto& entry) {
      const auto& [pos, e] = entry;
      // The signal must come before something cited for did_well or result, so a decision cannot
      // rest on the final outcome. At equal times the position decides: for a source at position
      // 1, an item at position 4 is later and one at position 0 is not.
      const bool after = e.ts_ms > source->ts_ms || (e.ts_ms == source->ts_ms && pos > at);
      return after && (has_claim(e, ReviewClaim::did_well) || has_claim(e, ReviewClaim::result));
    };
    if (c.decision.text.empty() || source->role == ReviewRole::assistant ||
        std::none_of(verified.begin(), verified.end(), later_support))
      return fail(msg::kBadDecision);
    decision = ReviewPoint{c.decision.text, clip_evidence(*source)};
  }

  if (c.open_goals.size() > kMaxOpenGoals) return fail(msg::kTooManyGoals);
  std::vector<ReviewPoint> goals;
  for (const auto& goal : c.open_goals) {
    auto hit = resolve_event_ref(list, goal.source);
    if (!hit) return fail(hit.error());
    if (hit->second->role != ReviewRole::user || goal.text.empty()) return fail(msg::kGoalWithoutUser);
    // Goal sources, like the decision's source, are kept beside their text and do not join the
    // verified items, so they cannot help to satisfy the outcome checks below.
    goals.push_back(ReviewPoint{goal.text, clip_evidence(*hit->second)});
  }

  std::vector<ReviewEvidence> items;
  // The map yields items by position and the stable sort keeps that order for equal times,
  // matching the tie rule used for the decision. The items are moved out, so the decision check
  // has to run before this.
  for (auto& [pos, e] : verified) items.push_back(std::move(e));
  std::stable_sort(items.begin(), items.end(),
                   [](const ReviewEvidence& a, const ReviewEvidence& b) { return a.ts_ms < b.ts_ms; });

  if (std::all_of(items.begin(), items.end(), [](const auto& e) { return e.role == ReviewRole::assistant; }))
    return fail(msg::kOnlyAssistant);
  const auto passed_result = [](const ReviewEvidence& e) {
    return e.role == ReviewRole::passed && has_claim(e, ReviewClaim::result);
  };
  if (c.outcome == CaseOutcome::success || c.outcome == CaseOutcome::recovered) {
    if (std::none_of(items.begin(), items.end(), passed_result)) return fail(msg::kNoPassed);
  }
  if (c.outcome == CaseOutcome::recovered) {
    // Finds the last passing result; base() - 1 turns the reverse iterator into a forward one at
    // the same item. The check above guarantees that one exists.
    const auto p = std::find_if(items.rbegin(), items.rend(), passed_result).base() - 1;
    const auto wrong = std::find_if(items.begin(), p, [](const auto& e) { return has_claim(e, ReviewClaim::did_wrong); });
    if (wrong == p) return fail(msg::kNoDeviation);
    // Looks strictly between the first deviation and that pass. Did_wrong, did_well, passed is
    // accepted, while did_wrong directly followed by passed has no fix. User, error and passed
    // events do not count as the corrective action.
    const bool fixed = std::any_of(wrong + 1, p, [](const ReviewEvidence& e) {
      const bool acting =
          e.role == ReviewRole::assistant || e.role == ReviewRole::tool || e.role == ReviewRole::observation;
      return acting && has_claim(e, ReviewClaim::did_well);
    });
    if (!fixed) return fail(msg::kNoFix);
  }
  if (c.outcome == CaseOutcome::failed) {
    // An error cited only under did_wrong is not enough; it must support the result. An unverified
    // outcome has no such test of its own.
    const bool failed = std::any_of(items.begin(), items.end(), [](const ReviewEvidence& e) {
      return e.role == ReviewRole::error && has_claim(e, ReviewClaim::result);
    });
    if (!failed) return fail(msg::kNoFailure);
  }

  ReviewFacts facts;
  // The cast carries the number over, so both enums must give the same values to the same
  // outcomes.
  facts.outcome = static_cast<core_store::fieldguide::ReviewOutcome>(c.outcome);
  facts.result = c.result;
  facts.evidence = std::move(items);
  facts.open_goals = std::move(goals);
  facts.decision = std::move(decision);
  return facts;
}

std::string one_shot_json_out(const OneShotCaseOutput& c, const SpecimenFlavorOutput& flavor) {
  nlohmann::json out = nlohmann::json::object();
  // Fixed values, as the validator calls this only after the case has passed its checks.
  out["worth_reviewing"] = true;
  out["skip_reason"] = "";
  out["case"] = sorted(core_model::fields::record_to_json(c));
  out["specimen_flavor"] = sorted(core_model::fields::record_to_json(flavor));
  try {
    return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return std::string();  // only allocation failure is left
  }
}

std::expected<OneShotVerdict, provider::DecodeError> parse_and_validate_one_shot_llm_output(
    std::string_view answer, const ReviewMatter& matter, const SpeciesSeed& species, double size) {
  auto raw = provider::decode_answer<RawOneShotLlmOutput>(answer);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (!raw->worth_reviewing) {
    // The reason goes through redaction too, and one left empty gets the default text.
    std::string reason = clean(raw->skip_reason, kSkipChars);
    if (reason.empty()) reason = msg::kDefaultSkip;
    return Skipped{std::move(reason)};
  }
  OneShotCaseOutput c = std::move(raw->case_);
  if (auto refused = clean_case(c, species)) return Rejected{std::string(*refused)};
  auto facts = verified_evidence(c, matter.evidence);
  if (!facts) return Rejected{std::move(facts.error())};

  // Rebuilt from the same inputs as the request, so the preview can show the prompt without it
  // being passed in.
  const OneShotPrompt prompt = build_one_shot_review_prompt(matter, species, size);
  const SpecimenFlavorOutput fallback =
      default_specimen_flavor(c.task_title, biome_meta(matter.biome).name, species, size);
  SpecimenFlavorOutput flavor;
  // The flavour texts are cleaned but skip the species test, since they are where the animal is
  // meant to appear. Each falls back on its default separately.
  flavor.species_bio = clean(raw->specimen_flavor.species_bio, kBioChars);
  if (flavor.species_bio.empty()) flavor.species_bio = fallback.species_bio;
  flavor.encounter_caption = clean(raw->specimen_flavor.encounter_caption, kCaptionChars);
  if (flavor.encounter_caption.empty()) flavor.encounter_caption = fallback.encounter_caption;

  OneShotReview review;
  review.preview.seed_text = prompt.seed_text;
  review.preview.prompt_text = fold_prompt_preview(prompt.prompt_text);
  // Must come before the moves below, which leave c and flavor without their contents.
  review.preview.json_out = one_shot_json_out(c, flavor);
  review.case_ = std::move(c);
  review.specimen_flavor = std::move(flavor);
  review.facts = std::move(*facts);
  return Accepted{std::move(review)};
}

}  // namespace core_miner::fieldguide_seed
