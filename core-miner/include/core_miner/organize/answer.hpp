// Task organising's answer record: the task cards the provider proposes for
// the numbered session briefs. Read with `provider::decode_answer`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core_model/fields.hpp"

namespace core_miner::organize {

// One proposed task card; `session_indices` are the briefs' numbers.
struct LlmTaskCardEntry {
  std::string slug;
  std::string title;
  std::string summary;
  std::string role_id;
  std::string status;
  std::vector<uint64_t> session_indices;
  std::string latest_deliverable;
};

struct LlmOrganizeOutput {
  std::vector<LlmTaskCardEntry> tasks;
};

constexpr auto record_table(core_model::fields::Tag<LlmTaskCardEntry>) {
  namespace f = core_model::fields;
  using R = LlmTaskCardEntry;
  return f::table("LlmTaskCardEntry", false, f::field("slug", &R::slug), f::field("title", &R::title),
                  f::field("summary", &R::summary), f::field("role_id", &R::role_id), f::field("status", &R::status),
                  f::field("session_indices", &R::session_indices),
                  f::field("latest_deliverable", &R::latest_deliverable));
}

constexpr auto record_table(core_model::fields::Tag<LlmOrganizeOutput>) {
  namespace f = core_model::fields;
  return f::table("LlmOrganizeOutput", false, f::field("tasks", &LlmOrganizeOutput::tasks));
}

}  // namespace core_miner::organize
