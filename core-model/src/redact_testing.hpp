// Redaction with a match failure forced, so tests can reach the path a
// PCRE2 resource limit takes on a pathological text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core_model/redact.hpp"

namespace core_model::redact::testing {

// Every scan of every rule that starts at byte `offset` or later fails.
RedactResponse redact_text_failing_from(std::string_view text, std::size_t offset);
std::string redact_memory_failing_from(std::string_view text, std::size_t offset);

}  // namespace core_model::redact::testing
