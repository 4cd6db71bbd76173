/*
 * Builds the JSON documents of field-guide specimens from store records. Each builder starts with
 * the shared case keys, adds the shared encounter keys and then sets what differs for its record
 * type; the plural functions run a builder over a list. The shared parts are templates that go by
 * member names alone, so a record type passed to them must carry those names. Stored slot and
 * preview texts are read by one strict reader, and fixed defaults replace a text it refuses, so
 * the document keeps its shape.
 */
#include "routes/review/docs.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace quillmere_engine::routes::review {

namespace fg = core_store::fieldguide;
namespace seed = core_miner::fieldguide_seed;

namespace {

// The text members `names` of one JSON object, each given exactly once;
// other members are ignored. None when anything is off.
std::optional<std::map<std::string, std::string>> text_members(std::string_view text,
                                                               std::initializer_list<std::string_view> names) {
  // The parsed object holds one member per key and would hide a repeat, so keys are counted while
  // parsing. {"do":"a","do":"b"} counts `do` twice and is refused below.
  std::multiset<std::string> seen;
  auto note_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Keys of the outermost object are reported at depth 1; deeper ones are left out, so a nested
    // `do` does not count as a repeat. Returning true keeps the parsed value in the document.
    if (depth == 1 && event == Json::parse_event_t::key) seen.insert(parsed.get<std::string>());
    return true;
  };
  // With exceptions off, a syntax error gives a discarded value, which is no object, so the next
  // check covers broken text as well as arrays and plain values.
  Json doc = Json::parse(text.begin(), text.end(), note_keys, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto name : names) {
    const std::string key(name);
    if (seen.count(key) != 1) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    out[key] = it->get<std::string>();
  }
  return out;
}

// NaN and infinity have no JSON form, so the document itself holds null for them.
Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

template <class T>
Json optional_value(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Goes through text, so the catalogue's members land in this Json type whatever type to_json
// returns.
Json species_value(const seed::SpeciesSeed& s) { return Json::parse(seed::to_json(s).dump()); }

// Present facts are parsed back from their text so that they nest as a value instead of appearing
// as an escaped string.
Json facts_value(const std::optional<fg::ReviewFacts>& facts) {
  if (!facts) return nullptr;
  return Json::parse(facts->to_json());
}

// One bad member drops all three, as text_members gives all or nothing. The fallback of `json_out`
// is the text "{}", which still parses as JSON.
Json prompt_preview_value(std::string_view stored) {
  if (auto m = text_members(stored, {"seed_text", "prompt_text", "json_out"}))
    return Json{{"json_out", (*m)["json_out"]}, {"prompt_text", (*m)["prompt_text"]}, {"seed_text", (*m)["seed_text"]}};
  return Json{{"json_out", "{}"}, {"prompt_text", ""}, {"seed_text", ""}};
}

// The 34 keys every specimen document carries; `R` is a case-bearing record
// with the case columns under their own names.
template <class R>
Json case_core(const R& c) {
  // Absent optionals are written as null, not left out, so the key set does not depend on the
  // record.
  return Json{
      {"agent", c.agent},
      {"biome", c.biome},
      {"case_id", c.case_id},
      {"did_well", c.did_well},
      {"did_wrong", c.did_wrong},
      {"evidence_kind", c.evidence_kind},
      {"evidence_label", c.evidence_label},
      {"evidence_text", c.evidence_text},
      {"facts", facts_value(c.facts)},
      {"from_whip", c.from_whip},
      {"playbook_card_id", optional_value(c.playbook_card_id)},
      {"rule_summary", c.rule_summary},
      {"session_id", c.session_id},
      {"session_ref", c.session_ref},
      {"severity", c.severity},
      {"skill_diff", c.skill_diff},
      {"slots", slots_json(c.slots_json)},
      {"target_skill", c.target_skill},
      {"task_title", c.task_title},
  };
}

template <class E>
void add_encounter(Json& doc, const E& e) {
  doc["caught_at_ms"] = e.caught_at;
  doc["encounter_caption"] = e.encounter_caption;
  doc["encounter_id"] = e.encounter_id;
  doc["is_new_species"] = e.is_new_species;
  doc["is_size_record"] = e.is_size_record;
  doc["size_val"] = number_or_null(e.size_val);
  doc["species_bio"] = e.species_bio;
  doc["time_id"] = e.time_id;
  doc["weather_id"] = e.weather_id;
}

}  // namespace

Json slots_json(std::string_view stored) {
  // A single missing, repeated or non-text slot empties all four: {"when":"x"} alone does not keep
  // its "x".
  if (auto m = text_members(stored, {"when", "do", "avoid", "except"}))
    return Json{{"avoid", (*m)["avoid"]}, {"do", (*m)["do"]}, {"except", (*m)["except"]}, {"when", (*m)["when"]}};
  return Json{{"avoid", ""}, {"do", ""}, {"except", ""}, {"when", ""}};
}

// Returns by value, so the result does not depend on the catalogue entry. The fallback needs a
// catalogue with at least one species, since front() of an empty one is undefined.
seed::SpeciesSeed species_seed_or_first(std::string_view key) {
  if (auto s = seed::get_species_seed(key)) return std::move(*s);
  return seed::species_catalog().front();
}

// `status` and `user_decision` both carry the user's decision; the encounter's own status goes
// under `encounter_status`, and the two can differ.
Json review_case_json(const fg::ReviewEncounterDetail& detail) {
  const auto& c = detail.case_;
  const auto& e = detail.encounter;
  Json doc = case_core(c);
  add_encounter(doc, e);
  doc["created_at_ms"] = c.created_at;
  doc["encounter_status"] = e.status;
  doc["job_id"] = c.job_id;
  doc["prompt_preview"] = prompt_preview_value(e.prompt_preview_json);
  doc["release_reason"] = c.release_reason;
  doc["revealed"] = e.revealed;
  doc["species"] = species_value(species_seed_or_first(e.species_key));
  doc["species_key"] = e.species_key;
  doc["status"] = c.user_decision;
  doc["updated_at_ms"] = c.updated_at;
  doc["user_decision"] = c.user_decision;
  return doc;
}

// The species comes from the caller, so no key is looked up and no fallback species can appear
// here.
Json encounter_json(const seed::SpeciesSeed& species, const fg::BoundZividDossier& d) {
  Json doc = case_core(d);
  add_encounter(doc, d);
  // Dossiers hold kept specimens only.
  doc["release_reason"] = "";
  doc["revealed"] = true;
  doc["species"] = species_value(species);
  doc["species_key"] = species.key;
  doc["status"] = "keep";
  doc["user_decision"] = "keep";
  return doc;
}

// Here case, encounter and session fields all sit in one flat record, so `t` feeds both shared
// parts. Session values that are absent become null.
Json specimen_zivid_json(const fg::ZividWithSpecimen& t) {
  Json doc = case_core(t);
  add_encounter(doc, t);
  doc["created_at_ms"] = t.created_at;
  doc["encounter_status"] = t.status;
  doc["release_reason"] = t.release_reason;
  doc["revealed"] = t.revealed;
  doc["session_directory"] = optional_value(t.directory);
  doc["session_ended_at_ms"] = optional_value(t.ended_at_ms);
  doc["session_verdict_label"] = optional_value(t.verdict_label);
  doc["species"] = species_value(species_seed_or_first(t.species_key));
  doc["species_key"] = t.species_key;
  doc["status"] = t.user_decision;
  doc["user_decision"] = t.user_decision;
  return doc;
}

Json review_case_values(const std::vector<fg::ReviewEncounterDetail>& details) {
  // Starts as an array because a default Json is null; an empty list must come out as [].
  Json out = Json::array();
  for (const auto& d : details) out.push_back(review_case_json(d));
  return out;
}

Json specimen_zivid_values(const std::vector<fg::ZividWithSpecimen>& traces) {
  Json out = Json::array();
  for (const auto& t : traces) out.push_back(specimen_zivid_json(t));
  return out;
}

// All dossiers must belong to `species`, since it is written into each document unchecked.
Json encounter_values(const seed::SpeciesSeed& species, const std::vector<fg::BoundZividDossier>& dossiers) {
  Json out = Json::array();
  for (const auto& d : dossiers) out.push_back(encounter_json(species, d));
  return out;
}

}  // namespace quillmere_engine::routes::review
