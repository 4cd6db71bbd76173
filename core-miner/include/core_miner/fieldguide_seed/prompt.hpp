// The one-shot review: one prompt that carries the answer schema, the rolled
// species, the thread's facts and its numbered evidence (E1, E2, … by list
// position; context lines take a number without showing it), and the schema
// the answer must follow. The stored preview folds a long prompt; the
// provider always receives the whole one.
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core_miner/fieldguide_seed/answer.hpp"
#include "core_miner/fieldguide_seed/catalog.hpp"
#include "core_miner/review_engine/candidates.hpp"
#include "core_store/fieldguide/review_docs.hpp"

namespace core_miner::fieldguide_seed {

using review_engine::ReviewMatter;

// The preview stored with a case: the species text, the folded prompt and
// the JSON of the accepted answer. All three required when read.
struct PromptPreview {
  std::string seed_text;
  std::string prompt_text;
  std::string json_out;

  // Compact JSON, keys seed_text, prompt_text, json_out.
  std::string to_json_text() const;
};

constexpr auto record_table(core_model::fields::Tag<PromptPreview>) {
  namespace f = core_model::fields;
  using R = PromptPreview;
  return f::table("PromptPreview", false, f::field("seed_text", &R::seed_text),
                  f::field("prompt_text", &R::prompt_text), f::field("json_out", &R::json_out));
}

// An accepted one-shot review, owned by whoever stores it.
struct OneShotReview {
  OneShotCaseOutput case_;  // "case", cleaned
  SpecimenFlavorOutput specimen_flavor;
  PromptPreview preview;
  core_store::fieldguide::ReviewFacts facts;
};

struct OneShotPrompt {
  std::string seed_text;    // the species text (four lines)
  std::string prompt_text;  // the whole prompt
};

// Previews longer than this many characters are folded.
inline constexpr std::size_t kPreviewFoldAbove = 2400;

// The answer schema (keys sort when written).
nlohmann::json one_shot_review_schema();
// The schema as the prompt prints it: compact, keys in byte order.
std::string one_shot_review_schema_text();

// The species text and the prompt for `matter`, the rolled species and its
// measured size.
OneShotPrompt build_one_shot_review_prompt(const ReviewMatter& matter, const SpeciesSeed& species, double size);

// The prompt as stored in a preview: unchanged up to 2400 characters, else
// its first 1500 characters, a fold line with the full count and its last
// 700 characters.
std::string fold_prompt_preview(std::string_view prompt);

}  // namespace core_miner::fieldguide_seed
