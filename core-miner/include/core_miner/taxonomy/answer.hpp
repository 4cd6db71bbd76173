// Role discovery's answer record: the work roles the provider proposes, each
// with the folder names it copied back from the prompt. Read with
// `provider::decode_answer`.
#pragma once

#include <string>
#include <vector>

#include "core_model/fields.hpp"

namespace core_miner::taxonomy {

struct LlmRoleEntry {
  std::string role_id;
  std::string role_title;
  std::string role_subtitle;
  std::string plot_label;
  std::vector<std::string> folder_names;
  std::vector<std::string> keywords;
};

struct LlmTaxonomyOutput {
  std::vector<LlmRoleEntry> roles;
};

constexpr auto record_table(core_model::fields::Tag<LlmRoleEntry>) {
  namespace f = core_model::fields;
  using R = LlmRoleEntry;
  return f::table("LlmRoleEntry", false, f::field("role_id", &R::role_id), f::field("role_title", &R::role_title),
                  f::field("role_subtitle", &R::role_subtitle), f::field("plot_label", &R::plot_label),
                  f::field("folder_names", &R::folder_names), f::field("keywords", &R::keywords));
}

constexpr auto record_table(core_model::fields::Tag<LlmTaxonomyOutput>) {
  namespace f = core_model::fields;
  return f::table("LlmTaxonomyOutput", false, f::field("roles", &LlmTaxonomyOutput::roles));
}

}  // namespace core_miner::taxonomy
