// The review simulation's answer record: one decision with its action and the
// check that would confirm it. Read with `provider::decode_answer`.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "core_model/fields.hpp"

namespace core_miner::review_simulation {

enum class Choice { inspect, change, ask, deliver, wait };

inline constexpr std::array<std::string_view, 5> kChoiceNames = {"inspect", "change", "ask", "deliver", "wait"};
inline std::span<const std::string_view> enum_names(core_model::fields::Tag<Choice>) { return kChoiceNames; }

struct Decision {
  Choice choice = Choice::inspect;
  std::string action;
  std::string check;
};

constexpr auto record_table(core_model::fields::Tag<Decision>) {
  namespace f = core_model::fields;
  return f::table("Decision", true, f::field("choice", &Decision::choice), f::field("action", &Decision::action),
                  f::field("check", &Decision::check));
}

}  // namespace core_miner::review_simulation
