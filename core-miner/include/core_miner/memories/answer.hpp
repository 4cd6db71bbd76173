// Memory consolidation's answer records: the consolidated summary, and the
// per-session rollout (the store's record, read here in its answer shape).
// Read with `provider::decode_answer`.
#pragma once

#include <string>

#include "core_model/fields.hpp"
#include "core_store/memories/rollouts.hpp"

namespace core_miner::memories {

struct Consolidated {
  std::string memory_summary;
};

constexpr auto record_table(core_model::fields::Tag<Consolidated>) {
  namespace f = core_model::fields;
  return f::table("Consolidated", true, f::field("memory_summary", &Consolidated::memory_summary));
}

}  // namespace core_miner::memories

// The rollout is the store's record; its answer table lives with the reader
// of the answer, beside the tag it is looked up by.
namespace core_model::fields {

constexpr auto record_table(Tag<core_store::memories::Rollout>) {
  using R = core_store::memories::Rollout;
  return table("Rollout", true, field("rollout_summary", &R::rollout_summary), field("rollout_slug", &R::rollout_slug));
}

}  // namespace core_model::fields
