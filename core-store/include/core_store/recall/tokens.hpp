// A cheap token estimate of a text, used by recall and outside it (skill
// packages, the resident profile, the deploy plan). Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace core_store::recall {

// Characters of the CJK punctuation, extension A, unified ideograph and
// full-width blocks count one each; every run of ASCII letters, digits, '_'
// and '-' counts 1.3; the sum is rounded up. Other characters count nothing
// and end a run.
uint64_t estimate_tokens(std::string_view text);

}  // namespace core_store::recall
