// The farm judge's answer records: one verdict per session (`s` is the
// session's number in the prompt). `status` is free text here; the judge
// interprets it. Read with `provider::decode_answer`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core_model/fields.hpp"

namespace core_miner::judge {

struct RawVerdict {
  std::string s;
  std::string status;
  bool detour = false;
  int64_t score = 0;
  std::string reason;
  std::string cite;
};

// The whole answer.
struct RawOutput {
  std::vector<RawVerdict> verdicts;
};

constexpr auto record_table(core_model::fields::Tag<RawVerdict>) {
  namespace f = core_model::fields;
  using R = RawVerdict;
  constexpr auto kDefault = f::Presence::Default;
  return f::table("RawVerdict", false, f::field("s", &R::s), f::field("status", &R::status),
                  f::field("detour", &R::detour, kDefault), f::field("score", &R::score, kDefault),
                  f::field("reason", &R::reason, kDefault), f::field("cite", &R::cite, kDefault));
}

constexpr auto record_table(core_model::fields::Tag<RawOutput>) {
  namespace f = core_model::fields;
  return f::table("RawOutput", false, f::field("verdicts", &RawOutput::verdicts));
}

}  // namespace core_miner::judge
