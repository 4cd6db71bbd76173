/*
 * Redacts arbitrary bytes and aborts unless the response keeps the input, its count of invalid
 * units and well-formed matches, then serialises it to JSON.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core_model/redact.hpp"
#include "fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto resp = core_model::redact::redact_text(text);
  qm_fuzz::require(resp.original == text, "original is the input");
  qm_fuzz::require(qm_fuzz::invalid_units(resp.redacted) == qm_fuzz::invalid_units(text),
                   "invalid bytes survive redaction");
  for (const auto& hit : resp.hits) {
    qm_fuzz::require(!hit.matched.empty(), "no empty match");
    // Invalid bytes count as non-characters to the rules, so no match may contain one.
    qm_fuzz::require(core_model::unicode::is_valid_utf8(hit.matched), "matches hold valid UTF-8");
  }
  // The JSON form never throws on any input.
  (void)core_model::redact::to_json(resp).dump();
  return 0;
}
