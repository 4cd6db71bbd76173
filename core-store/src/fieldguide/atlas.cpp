// The species atlas (kept encounters grouped by species) and the newest
// reviewed traces with their specimens.
#include <algorithm>
#include <cmath>
#include <map>

#include "core_store/fieldguide/records.hpp"
#include "db/rows.hpp"
#include "fieldguide/query.hpp"

namespace core_store {

namespace fg = fieldguide;
using fg::query::bound;

namespace {

// One step of the medal scale; `min_count` is inclusive.
struct Medal {
  uint64_t min_count;
  const char* medal;
  const char* label;
};
// Highest threshold first.
constexpr Medal kMedals[] = {{3, "gold", "金章"}, {2, "silver", "银章"}, {0, "bronze", "铜章"}};

// Takes the first threshold that `count` reaches, which is why the table must stay in descending
// order: 5 gives gold, 2 silver, 1 bronze. With the 0 entry first, everything would be bronze.
const Medal& medal_for(uint64_t count) {
  for (const Medal& m : kMedals)
    if (count >= m.min_count) return m;
  return kMedals[2];
}

// Reads columns by position, so the numbers must follow the select list in list_atlas_aggregates.
// They start at 1 because column 0, the species key, belongs to atlas_row_from_row. The facts
// arrive already parsed, as `facts`.
StoreResult<fg::BoundZividDossier> dossier_from_row(const db::sqlite::Statement& st,
                                                    std::optional<fg::ReviewFacts> facts) {
  db::rows::Reader r(st, "atlas");
  fg::BoundZividDossier d;
  // SQLite has no boolean type, so the flags are read as integers and turned into bool once the
  // reader has reported no error.
  int64_t from_whip = 0, is_new = 0, is_record = 0;
  r.text(1, d.case_id);
  r.text(2, d.encounter_id);
  r.text(3, d.session_id);
  r.text(4, d.session_ref);
  r.text(5, d.agent);
  r.text(6, d.task_title);
  r.text(7, d.biome);
  r.i64(8, d.severity);
  r.text(9, d.did_well);
  r.text(10, d.did_wrong);
  r.text(11, d.evidence_kind);
  r.text(12, d.evidence_label);
  r.text(13, d.evidence_text);
  r.text(14, d.rule_summary);
  r.text(15, d.slots_json);
  r.text(16, d.target_skill);
  r.text(17, d.skill_diff);
  r.i64(18, from_whip);
  r.f64(19, d.size_val);
  r.text(20, d.time_id);
  r.text(21, d.weather_id);
  r.i64(22, is_new);
  r.i64(23, is_record);
  r.text(24, d.species_bio);
  r.text(25, d.encounter_caption);
  r.i64(26, d.caught_at);
  r.opt_text(27, d.playbook_card_id);
  // One check covers all the reads above; a half-filled dossier never leaves this function.
  if (r.error()) return std::unexpected(*r.error());
  d.from_whip = from_whip != 0;
  d.is_new_species = is_new != 0;
  d.is_size_record = is_record != 0;
  d.facts = std::move(facts);
  return d;
}

// Same scheme as dossier_from_row, but with no species column in front, so positions start at 0.
// Inserting a column into the query of list_traces_with_specimens shifts every number after it,
// including the facts index passed there.
StoreResult<fg::ZividWithSpecimen> trace_from_row(const db::sqlite::Statement& st,
                                                  std::optional<fg::ReviewFacts> facts) {
  db::rows::Reader r(st, "traces");
  fg::ZividWithSpecimen z;
  int64_t from_whip = 0, is_new = 0, is_record = 0, revealed = 0;
  r.text(0, z.case_id);
  r.text(1, z.encounter_id);
  r.text(2, z.session_id);
  r.text(3, z.session_ref);
  r.text(4, z.agent);
  r.text(5, z.task_title);
  r.text(6, z.biome);
  r.i64(7, z.severity);
  r.text(8, z.did_well);
  r.text(9, z.did_wrong);
  r.text(10, z.evidence_kind);
  r.text(11, z.evidence_label);
  r.text(12, z.evidence_text);
  r.text(13, z.rule_summary);
  r.text(14, z.slots_json);
  r.text(15, z.target_skill);
  r.text(16, z.skill_diff);
  r.i64(17, from_whip);
  r.text(18, z.user_decision);
  r.text(19, z.release_reason);
  r.opt_text(20, z.playbook_card_id);
  r.text(21, z.species_key);
  r.f64(22, z.size_val);
  r.text(23, z.time_id);
  r.text(24, z.weather_id);
  r.i64(25, is_new);
  r.i64(26, is_record);
  r.text(27, z.species_bio);
  r.text(28, z.encounter_caption);
  r.i64(29, revealed);
  r.text(30, z.status);
  r.i64(31, z.caught_at);
  r.i64(32, z.created_at);
  // The last three columns come from the LEFT JOIN on sessions and are NULL when the case has no
  // session row, hence the optional reads.
  r.opt_text(33, z.directory);
  r.opt_i64(34, z.ended_at_ms);
  r.opt_text(35, z.verdict_label);
  if (r.error()) return std::unexpected(*r.error());
  z.from_whip = from_whip != 0;
  z.is_new_species = is_new != 0;
  z.is_size_record = is_record != 0;
  z.revealed = revealed != 0;
  z.facts = std::move(facts);
  return z;
}

using SpeciesDossier = std::pair<std::string, fg::BoundZividDossier>;

// One atlas row: its species key (column 0) and the dossier.
StoreResult<SpeciesDossier> atlas_row_from_row(const db::sqlite::Statement& row,
                                               std::optional<fg::ReviewFacts> facts) {
  db::rows::Reader r(row, "atlas");
  std::string species;
  r.text(0, species);
  if (r.error()) return std::unexpected(*r.error());
  // Reads the same row again through a second reader, which takes the columns from 1 on.
  QM_ASSIGN_OR_RETURN(auto d, dossier_from_row(row, std::move(facts)));
  return SpeciesDossier{std::move(species), std::move(d)};
}

}  // namespace

StoreResult<std::vector<fg::SpeciesAtlasAggregate>> Store::list_atlas_aggregates() {
  // A specimen counts only when both its own status and the user's decision on its case are
  // 'keep'. Each fact column's place in this list is fixed by dossier_from_row, and facts_json is
  // column 28, the index passed to the row reader below.
  QM_ASSIGN_OR_RETURN(
      auto st,
      bound(*this,
            "SELECT e.species_key, c.case_id, e.encounter_id, c.session_id, c.session_ref, c.agent, c.task_title, "
            "c.biome, c.severity, c.did_well, c.did_wrong, c.evidence_kind, c.evidence_label, c.evidence_text, "
            "c.rule_summary, c.slots_json, c.target_skill, c.skill_diff, c.from_whip, e.size_val, e.time_id, "
            "e.weather_id, e.is_new_species, e.is_size_record, e.species_bio, e.encounter_caption, e.caught_at, "
            "c.playbook_card_id, c.facts_json "
            "FROM specimen_encounters e JOIN review_cases c ON c.case_id = e.case_id "
            "WHERE e.status = 'keep' AND c.user_decision = 'keep' "
            "ORDER BY e.caught_at DESC, e.encounter_id DESC"));
  // An ordered map, so the result comes out sorted by species key and not by date.
  std::map<std::string, std::vector<fg::BoundZividDossier>> by_species;
  QM_ASSIGN_OR_RETURN(auto dossiers, (fg::query::read_skipping_unreadable_facts<SpeciesDossier>(st, 28, "species atlas",
                                                                                    atlas_row_from_row)));
  // Appending keeps the order of the query, so each species lists its newest catch first.
  for (auto& [species, d] : dossiers) by_species[species].push_back(std::move(d));

  std::vector<fg::SpeciesAtlasAggregate> out;
  out.reserve(by_species.size());
  for (auto& [species, list] : by_species) {
    fg::SpeciesAtlasAggregate a;
    a.species_key = species;
    a.count = list.size();
    const Medal& m = medal_for(a.count);
    a.medal = m.medal;
    a.medal_label = m.label;
    // Both times start from a real dossier, because a minimum started at 0 would stay at 0.
    // front() is valid here: a species enters the map only together with a dossier. Catches at
    // 300, 200 and 100 give first 100 and last 300.
    a.first_caught_at_ms = list.front().caught_at;
    a.last_caught_at_ms = list.front().caught_at;
    for (const auto& d : list) {
      // A specimen whose size is NaN is left out of the best size but still counts towards the
      // medal and the dates.
      if (!std::isnan(d.size_val)) a.best_size = std::max(a.best_size, d.size_val);
      a.first_caught_at_ms = std::min(a.first_caught_at_ms, d.caught_at);
      a.last_caught_at_ms = std::max(a.last_caught_at_ms, d.caught_at);
    }
    // Moved only now, since the count and the loop above still needed the list.
    a.dossiers = std::move(list);
    out.push_back(std::move(a));
  }
  return out;
}

StoreResult<std::vector<fg::ZividWithSpecimen>> Store::list_traces_with_specimens(uint64_t limit) {
  // The inner joins drop cases that have no specimen or no job, and cases of superseded jobs are
  // filtered out; a missing session only leaves its columns NULL. A case with several specimens
  // yields one row for each, and the limit counts those rows. A limit of 0 means 100 and not an
  // empty list.
  QM_ASSIGN_OR_RETURN(
      auto st,
      bound(*this,
            "SELECT c.case_id, e.encounter_id, c.session_id, c.session_ref, c.agent, c.task_title, c.biome, "
            "c.severity, c.did_well, c.did_wrong, c.evidence_kind, c.evidence_label, c.evidence_text, "
            "c.rule_summary, c.slots_json, c.target_skill, c.skill_diff, c.from_whip, c.user_decision, "
            "c.release_reason, c.playbook_card_id, e.species_key, e.size_val, e.time_id, e.weather_id, "
            "e.is_new_species, e.is_size_record, e.species_bio, e.encounter_caption, e.revealed, e.status, "
            "e.caught_at, c.created_at, s.directory, s.ended_at_ms, s.verdict_label, c.facts_json "
            "FROM review_cases c JOIN specimen_encounters e ON e.case_id = c.case_id "
            "JOIN review_jobs j ON j.job_id = c.job_id LEFT JOIN sessions s ON s.session_id = c.session_id "
            "WHERE j.status != 'superseded' ORDER BY c.created_at DESC, e.caught_at DESC LIMIT ?1",
            static_cast<int64_t>(limit == 0 ? 100 : limit)));
  // 36 is the position of facts_json, right after the 36 columns (0 to 35) that trace_from_row
  // reads.
  return fg::query::read_skipping_unreadable_facts<fg::ZividWithSpecimen>(st, 36, "trace list", trace_from_row);
}

}  // namespace core_store
