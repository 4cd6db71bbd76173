/*
 * Feeds arbitrary bytes to the memory redaction and aborts when the output holds a different
 * number of invalid UTF-8 units than the input.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core_model/redact.hpp"
#include "fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = core_model::redact::redact_memory(text);
  qm_fuzz::require(qm_fuzz::invalid_units(out) == qm_fuzz::invalid_units(text),
                   "invalid bytes survive memory redaction");
  return 0;
}
