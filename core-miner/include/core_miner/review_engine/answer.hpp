// The whip-cue draft's answer record: the nudge prompt and the mascot's bark,
// both empty when the provider left them out. Read with
// `provider::decode_answer`.
#pragma once

#include <string>

#include "core_model/fields.hpp"

namespace core_miner::review_engine {

struct RawWhipLlmOutput {
  std::string prompt;
  std::string shiba_bark;
};

constexpr auto record_table(core_model::fields::Tag<RawWhipLlmOutput>) {
  namespace f = core_model::fields;
  using R = RawWhipLlmOutput;
  constexpr auto kDefault = f::Presence::Default;
  return f::table("RawWhipLlmOutput", false, f::field("prompt", &R::prompt, kDefault),
                  f::field("shiba_bark", &R::shiba_bark, kDefault));
}

}  // namespace core_miner::review_engine
