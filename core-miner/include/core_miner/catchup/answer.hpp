// The catch-up brief's answer records: one item per session (`s` is its
// number in the prompt) with the suggested next actions. Every member but
// `s` defaults to empty. Read with `provider::decode_answer`.
#pragma once

#include <string>
#include <vector>

#include "core_model/fields.hpp"

namespace core_miner::catchup {

// Declares the plain records a catch-up answer is read into, and for each a table that ties JSON
// names to members. The nesting runs from the output through its items to their suggestions, and
// the reader picks each table by its Tag overload. Struct and table must change together.
struct RawCatchupAction {
  std::string label;
  std::string why;
  std::string prompt;
  std::string kind;
};

struct RawCatchupItem {
  // Held as text although the prompt shows a number, so compare it as a string.
  std::string s;
  std::string title;
  std::string state;
  std::string where_you_left_off;
  std::string memory_hint;
  std::vector<RawCatchupAction> suggestions;
};

// The whole answer.
struct RawCatchupOutput {
  std::string headline;
  std::vector<RawCatchupItem> items;
};

// The false marks the record as open, as in the other two tables here.
constexpr auto record_table(core_model::fields::Tag<RawCatchupAction>) {
  namespace f = core_model::fields;
  using R = RawCatchupAction;
  constexpr auto kDefault = f::Presence::Default;
  return f::table("RawCatchupAction", false, f::field("label", &R::label, kDefault),
                  f::field("why", &R::why, kDefault), f::field("prompt", &R::prompt, kDefault),
                  f::field("kind", &R::kind, kDefault));
}

// s is the one field without a default: it ties the item to its session, so an item lacking it
// does not read.
constexpr auto record_table(core_model::fields::Tag<RawCatchupItem>) {
  namespace f = core_model::fields;
  using R = RawCatchupItem;
  constexpr auto kDefault = f::Presence::Default;
  return f::table("RawCatchupItem", false, f::field("s", &R::s), f::field("title", &R::title, kDefault),
                  f::field("state", &R::state, kDefault),
                  f::field("where_you_left_off", &R::where_you_left_off, kDefault),
                  f::field("memory_hint", &R::memory_hint, kDefault),
                  f::field("suggestions", &R::suggestions, kDefault));
}

// With both fields defaulted, an empty object reads as an answer with no items.
constexpr auto record_table(core_model::fields::Tag<RawCatchupOutput>) {
  namespace f = core_model::fields;
  using R = RawCatchupOutput;
  constexpr auto kDefault = f::Presence::Default;
  return f::table("RawCatchupOutput", false, f::field("headline", &R::headline, kDefault),
                  f::field("items", &R::items, kDefault));
}

}  // namespace core_miner::catchup
