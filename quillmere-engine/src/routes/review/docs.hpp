// The JSON documents of a field-guide specimen: the case document (a case
// with its encounter and job), the encounter document (a kept dossier of one
// species) and the trace document (a case with its specimen and session).
// Keys come out in byte order (sorted objects); stored texts are copied as
// they are. The builders only read their input and never fail. Pure; any
// thread.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_miner/fieldguide_seed/catalog.hpp"
#include "core_store/fieldguide/records.hpp"

namespace quillmere_engine::routes::review {

using Json = nlohmann::json;

// The four rule slots of a stored slot text; all four empty when the text is
// not one object holding each of them exactly once as a text.
Json slots_json(std::string_view stored);
// The catalogue species of `key`, or the first of the catalogue.
core_miner::fieldguide_seed::SpeciesSeed species_seed_or_first(std::string_view key);

Json review_case_json(const core_store::fieldguide::ReviewEncounterDetail& detail);
Json encounter_json(const core_miner::fieldguide_seed::SpeciesSeed& species,
                    const core_store::fieldguide::BoundZividDossier& dossier);
Json specimen_zivid_json(const core_store::fieldguide::ZividWithSpecimen& trace);

// Each record through its builder, in order.
Json review_case_values(const std::vector<core_store::fieldguide::ReviewEncounterDetail>& details);
Json specimen_zivid_values(const std::vector<core_store::fieldguide::ZividWithSpecimen>& traces);
Json encounter_values(const core_miner::fieldguide_seed::SpeciesSeed& species,
                      const std::vector<core_store::fieldguide::BoundZividDossier>& dossiers);

}  // namespace quillmere_engine::routes::review
